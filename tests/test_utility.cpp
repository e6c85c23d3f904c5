/*
 * Pins the results of the random number generator, the angle wrapping, the conversions between
 * world, node and block positions, and the block visibility test. Most tests run a table of inputs
 * chosen at the edges where rounding, sign or clamping changes the answer. The generator has one
 * state shared by the whole process, so tests that depend on its values seed it first.
 */
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/log.h"
#include "util/utility.h"

TEST(MyRand, SequenceFromSeedOne)
{
	mysrand(1);
	for (int expected : {16838, 5758, 10113, 17515, 31051})
		EXPECT_EQ(myrand(), expected);
}

TEST(MyRand, RangeBounds)
{
	mysrand(7);
	for (int i = 0; i < 1000; i++) {
		EXPECT_EQ(myrand_range(5, 5), 5);
		// This is the widest span allowed; one more, 0 to 32768, aborts in the death test below.
		int full = myrand_range(0, 32767);
		EXPECT_TRUE(full >= 0 && full <= 32767) << full;
		int small = myrand_range(-2, 1);
		EXPECT_TRUE(small >= -2 && small <= 1) << small;
	}
}

TEST(MyRandDeathTest, BadRangesDie)
{
	EXPECT_DEATH(
	    {
		    StderrLogOutput err;
		    registerLogOutput(&err, LOGLEVEL_ERROR);
		    myrand_range(0, 32768);
	    },
	    "WARNING: myrand_range: max-min > MYRAND_MAX(.|\n)*Assertion");
	EXPECT_DEATH(myrand_range(5, 4), "Assertion");
}

// Every draw advances the one shared sequence exactly once, whatever the threads.
TEST(MyRand, ConcurrentDrawsShareOneSequence)
{
	const int threads = 4;
	const int draws = 20000;
	mysrand(12345);
	std::vector<int> serial;
	// Draws 80001 values, one more than the workers take together, so the last is what the next
	// draw after them must return.
	for (int i = 0; i < threads * draws + 1; i++)
		serial.push_back(myrand());

	mysrand(12345);
	std::vector<std::thread> workers;
	std::vector<int> out_of_range(threads, 0);
	for (int t = 0; t < threads; t++) {
		// t is captured by value because the loop changes it. Each worker writes only its own
		// slot, so the counts need no lock.
		workers.emplace_back([&, t] {
			for (int i = 0; i < draws; i++) {
				int v = myrand_range(-3, 7);
				out_of_range[t] += (v < -3 || v > 7) ? 1 : 0;
			}
		});
	}
	for (std::thread &w : workers)
		w.join();
	for (int t = 0; t < threads; t++)
		EXPECT_EQ(out_of_range[t], 0);
	// A lost or doubled draw would shift the sequence and give another value here.
	EXPECT_EQ(myrand(), serial.back());
}

TEST(Angles, WrapDegrees)
{
	// The result keeps the sign of the input: -365.5 becomes -5.5, not 354.5.
	const std::pair<f32, f32> cases[] = {
	    {720.5f, 0.5f}, {-365.5f, -5.5f}, {-0.5f, -0.5f}, {359.0f, 359.0f}, {0, 0}};
	for (auto c : cases)
		EXPECT_FLOAT_EQ(wrapDegrees(c.first), c.second) << c.first;
	// Beyond the int range the sign is still kept and the result still in range.
	f32 huge = wrapDegrees(-1e20f);
	EXPECT_TRUE(huge <= 0 && huge > -360) << huge;
}

TEST(Angles, WrapDegreesAroundZero)
{
	// The range includes -180 but not 180, so 180 maps to -180. The tiny inputs must come back
	// intact; adding and subtracting 180 in f32 would round them away.
	const std::pair<f32, f32> cases[] = {
	    {190, -170}, {-190, 170},      {180, -180},    {-540, -180},    {-539.5f, -179.5f},
	    {0, 0},      {179.5f, 179.5f}, {1e-6f, 1e-6f}, {-1e-6f, -1e-6f}};
	for (auto c : cases)
		EXPECT_FLOAT_EQ(wrapDegreesAroundZero(c.first), c.second) << c.first;
	for (f32 f = -1000; f < 1000; f += 0.37f) {
		f32 r = wrapDegreesAroundZero(f);
		EXPECT_TRUE(r >= -180 && r < 180) << f << " -> " << r;
	}
}

TEST(Positions, WorldToNodeRoundsToNearestCentreAndClamps)
{
	const f32 nan = std::numeric_limits<f32>::quiet_NaN();
	// Nodes are 10 units apart and centred on their multiples, so 4.9 is in node 0 and 5.1 in node
	// 1. 327675 / 10 is 32767.5, which would round up past the s16 range and has to clamp; NaN
	// gives 0.
	const std::pair<f32, s16> cases[] = {{4.9f, 0},   {5.1f, 1},     {-4.9f, 0},
	                                     {-5.1f, -1}, {1e7f, 32767}, {-1e7f, -32768},
	                                     {nan, 0},    {0, 0},        {327675.0f, 32767}};
	for (auto c : cases)
		EXPECT_EQ(worldPosToNodePos(v3f(0, c.first, 0), 10), v3s16(0, c.second, 0))
		    << c.first;
	v3s16 p(-7, 0, 1937 * 16);
	EXPECT_EQ(worldPosToNodePos(nodePosToWorldPos(p), 10), p);
}

TEST(Positions, ContainerRoundsTowardMinusInfinity)
{
	// Plain integer division would put -1 in block 0; rounding down gives -1, and -17 gives -2.
	const std::pair<s16, s16> cases[] = {{15, 0},   {16, 1}, {-1, -1},      {-16, -1},
	                                     {-17, -2}, {0, 0},  {32767, 2047}, {-32768, -2048}};
	for (auto c : cases) {
		v3s16 b = containerPosOf(v3s16(c.first, 0, c.first), 16);
		EXPECT_EQ(b, v3s16(c.second, 0, c.second)) << c.first;
		EXPECT_EQ(blockPosOfNode(v3s16(0, c.first, 0)), v3s16(0, c.second, 0)) << c.first;
	}
}

namespace
{

const f32 fov = 1.2566f;

} // namespace

TEST(BlockInView, OwnBlockInEveryDirection)
{
	const v3f dirs[] = {v3f(1, 0, 0),  v3f(-1, 0, 0), v3f(0, 1, 0),
	                    v3f(0, -1, 0), v3f(0, 0, 1),  v3f(0, 0, -1)};
	// Near a corner of block (0,0,0), which spans -5 ... 155 world units on each axis.
	const v3f cam(0, 150, 1);
	// Looking along -X, the block's centre lies behind the camera, yet the block around the camera
	// must still count as visible.
	for (const v3f &dir : dirs)
		EXPECT_TRUE(isBlockInView(v3s16(0, 0, 0), cam, dir, fov, 30)) << dir.X << dir.Y;
}

TEST(BlockInView, BehindAndBeyondRange)
{
	f32 d = 0;
	// The distance runs to (80,80,80), so it is 280 - 80 = 200. It is filled in although the block
	// is rejected for lying behind the camera.
	EXPECT_FALSE(isBlockInView(v3s16(0, 0, 0), v3f(80, 80, 280), v3f(0, 0, 1), fov, 30, &d));
	EXPECT_FLOAT_EQ(d, 200);
	EXPECT_TRUE(isBlockInView(v3s16(0, 0, 0), v3f(80, 80, 280), v3f(0, 0, -1), fov, 30));

	// Range is in nodes: 320 units is beyond 30 nodes and within 40.
	const v3f cam(80, 80, 80);
	// The centre of block 2 is at 2 * 160 + 80 = 400, which is 320 from the camera; 30 nodes reach
	// 300 units and 40 reach 400.
	EXPECT_FALSE(isBlockInView(v3s16(0, 0, 2), cam, v3f(0, 0, 1), fov, 30, &d));
	EXPECT_FLOAT_EQ(d, 320);
	EXPECT_TRUE(isBlockInView(v3s16(0, 0, 2), cam, v3f(0, 0, 1), fov, 40, &d));
	EXPECT_FLOAT_EQ(d, 320);
}
