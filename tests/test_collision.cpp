/*
 * Checks how a box moves among nodes: in one move, in a long move cut into sub-steps, and how that
 * cutting is done. The fixture loads eight blocks of air, tests lay floors or a wall in them, and
 * move() changes position and speed in place while returning the contacts. Nodes are 10 units wide
 * and centred on multiples of 10, so their faces lie at values ending in 5.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/content_mapnode.h"
#include "content/nodedef.h"
#include "map/collision.h"
#include "map/map.h"
#include "map/mapblock.h"
#include "support/fakegamedef.h"
#include "support/testmap.h"
#include "util/utility.h"

namespace
{

typedef irr::core::aabbox3d<f32> Box;

void addAirBlock(TestMap &map, const v3s16 &bp)
{
	MapBlock *block = map.addBlock(bp);
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
			for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
				block->setNode(x, y, z, MapNode(CONTENT_AIR));
}

// Splits p into a block and a place within it: −1 gives block −1 and place 15. The block is used
// without a check, so p must lie in a loaded one.
void setNodeAt(TestMap &map, const v3s16 &p, const MapNode &n)
{
	const v3s16 bp = containerPosOf(p, MAP_BLOCKSIZE);
	map.findBlock(bp)->setNode(p - bp * MAP_BLOCKSIZE, n);
}

// Blocks −1 to 0 on every axis are loaded with air (nodes −16 to 15); everything beyond is
// unloaded. A box of ±3 units.
class CollisionTest : public ::testing::Test
{
protected:
	CollisionTest() : map(&gamedef), box(-3, -3, -3, 3, 3, 3)
	{
		defineBuiltinNodes(gamedef.ndef.get());
		for (s16 z = -1; z <= 0; z++)
			for (s16 y = -1; y <= 0; y++)
				for (s16 x = -1; x <= 0; x++)
					addAirBlock(map, v3s16(x, y, z));
	}

	MapNode node(const std::string &name) { return MapNode(gamedef.ndef->getId(name)); }

	// A layer at node y = 0 over x and z from −16 to 15: its top is at 5 units.
	void floorOf(const std::string &name)
	{
		for (s16 z = -16; z < 16; z++)
			for (s16 x = -16; x < 16; x++)
				setNodeAt(map, v3s16(x, 0, z), node(name));
	}

	CollisionResult move(f32 dtime, v3f &pos, v3f &speed)
	{
		return moveWithCollision(&map, &gamedef, box, dtime, pos, speed);
	}

	FakeGameDef gamedef;
	TestMap map;
	Box box;
};

TEST_F(CollisionTest, BoxStopsOnFloor)
{
	floorOf("stone");
	// Bottom at 6 units falls to 4, into the floor.
	v3f pos(0, 9, 0), speed(1, -20, 0);
	const CollisionResult r = move(0.1f, pos, speed);
	EXPECT_TRUE(r.collides);
	EXPECT_TRUE(r.touching_ground);
	// Y goes back to the start, not down to the contact at 8, while X still moves its 0.1.
	EXPECT_FLOAT_EQ(pos.Y, 9);
	EXPECT_FLOAT_EQ(speed.Y, 0);
	EXPECT_FLOAT_EQ(pos.X, 0.1f);
	EXPECT_FLOAT_EQ(speed.X, 1);
}

TEST_F(CollisionTest, TouchingGroundWithinToleranceOfFloorTop)
{
	floorOf("stone");
	struct Case {
		f32 bottom;
		bool touching;
	};
	// Ground counts as touched up to a limit between 1.4 and 1.6 units above the floor top; 3.6 is
	// 1.4 below it and counts too. With no speed, nothing collides.
	const Case cases[] = {
	    {5.0f, true}, {6.4f, true}, {3.6f, true}, {6.6f, false}, {8.0f, false}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.bottom);
		v3f pos(0, c.bottom + 3, 0), speed(0, 0, 0);
		const CollisionResult r = move(0.1f, pos, speed);
		EXPECT_EQ(r.touching_ground, c.touching);
		EXPECT_FALSE(r.collides);
	}
}

TEST_F(CollisionTest, SlidingAlongWallKeepsParallelSpeed)
{
	// A wall at node x = 3 (from 25 units), two nodes high on the floor.
	floorOf("stone");
	for (s16 z = -16; z < 16; z++)
		for (s16 y = 1; y <= 3; y++)
			setNodeAt(map, v3s16(3, y, z), node("stone"));
	// The side of the box would go from 24 to 26, past the wall at 25, so X is undone; Z is free
	// and goes 3 + 30 · 0.1 = 6. The bottom, at 17, is well above the floor.
	v3f pos(21, 20, 3), speed(20, 0, 30);
	const CollisionResult r = move(0.1f, pos, speed);
	EXPECT_TRUE(r.collides);
	EXPECT_FALSE(r.touching_ground);
	EXPECT_FLOAT_EQ(pos.X, 21);
	EXPECT_FLOAT_EQ(speed.X, 0);
	EXPECT_FLOAT_EQ(pos.Z, 6);
	EXPECT_FLOAT_EQ(speed.Z, 30);
}

TEST_F(CollisionTest, UnloadedBlockStopsLikeSolid)
{
	// Node x = 16 (from 155 units) lies in the unloaded block 1.
	v3f pos(150, 20, 0), speed(30, 0, 0);
	// The side would go from 153 to 156, past the 155 where the loaded nodes end.
	const CollisionResult r = move(0.1f, pos, speed);
	EXPECT_TRUE(r.collides);
	EXPECT_FLOAT_EQ(pos.X, 150);
	EXPECT_FLOAT_EQ(speed.X, 0);

	// Well inside the loaded blocks the same move goes through.
	pos = v3f(50, 20, 0);
	speed = v3f(30, 0, 0);
	EXPECT_FALSE(move(0.1f, pos, speed).collides);
	EXPECT_FLOAT_EQ(pos.X, 53);
}

TEST_F(CollisionTest, NonWalkableNodesNeverStop)
{
	for (const char *name : {"air", "water_source", "water_flowing", "junglegrass"}) {
		SCOPED_TRACE(name);
		floorOf(name);
		// The bottom goes from 6 to 4, into the layer: a fall that stone would stop.
		v3f pos(0, 9, 0), speed(0, -20, 0);
		const CollisionResult r = move(0.1f, pos, speed);
		EXPECT_FALSE(r.collides);
		EXPECT_FALSE(r.touching_ground);
		EXPECT_FLOAT_EQ(pos.Y, 7);
		EXPECT_FLOAT_EQ(speed.Y, -20);
	}
}

TEST_F(CollisionTest, SteppedFallComesToRestOnFloor)
{
	floorOf("stone");
	v3f pos(0, 33, 0), speed(0, -50, 0);
	const CollisionResult r = moveWithCollisionStepped(&map, &gamedef, box, 1.0f, pos, speed);
	EXPECT_TRUE(r.collides);
	EXPECT_TRUE(r.touching_ground);
	EXPECT_FLOAT_EQ(speed.Y, 0);
	// Set back to the last position above the floor top; a sub-step travels 0.5 units.
	EXPECT_GE(pos.Y - 3, 5.0f);
	EXPECT_LT(pos.Y - 3, 5.5f);
}

TEST_F(CollisionTest, SteppedMoveIsCappedAtTwoSeconds)
{
	// 10 units/s for 2 s give 20. The full 5 s would give 50, still inside the loaded blocks, so
	// no collision could hide a missing cap.
	v3f pos(0, 20, 0), speed(0, 0, 10);
	const CollisionResult r = moveWithCollisionStepped(&map, &gamedef, box, 5.0f, pos, speed);
	EXPECT_FALSE(r.collides);
	EXPECT_NEAR(pos.Z, 20, 0.01f);
}

std::vector<f32> subSteps(f32 dtime, const v3f &speed)
{
	std::vector<f32> parts;
	CollisionSubSteps steps(dtime, speed);
	f32 part;
	while (steps.next(part))
		parts.push_back(part);
	return parts;
}

TEST(CollisionSubSteps, SizesAndCount)
{
	struct Case {
		const char *what;
		f32 dtime;
		v3f speed;
		f32 step;
		size_t count;
		f32 last;
	};
	// A rest of 0.005 becomes a shorter last part, but the 0.0005 left of 0.0305 is dropped. A
	// whole step of 0.0005, or of 0, still gives one part. At 100 units/s the part is still 0.01;
	// 300 and 400 combine to 500 and bring it to 0.005.
	const Case cases[] = {
	    {"at rest", 0.05f, v3f(0, 0, 0), 0.01f, 5, 0.01f},
	    {"500 units/s", 0.02f, v3f(300, 0, 400), 0.005f, 4, 0.005f},
	    {"slow", 0.025f, v3f(0, 100, 0), 0.01f, 3, 0.005f},
	    {"short", 0.0005f, v3f(0, 0, 0), 0.0005f, 1, 0.0005f},
	    {"zero", 0.0f, v3f(0, 0, 0), 0.0f, 1, 0.0f},
	    {"remainder dropped", 0.0305f, v3f(0, 0, 0), 0.01f, 3, 0.01f},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		const std::vector<f32> parts = subSteps(c.dtime, c.speed);
		ASSERT_EQ(parts.size(), c.count);
		for (size_t i = 0; i + 1 < parts.size(); i++)
			EXPECT_NEAR(parts[i], c.step, 1e-6f);
		EXPECT_NEAR(parts.back(), c.last, 1e-5f);
	}
}

TEST(CollisionSubSteps, LongStepSimulatesTwoSeconds)
{
	const std::vector<f32> parts = subSteps(5.0f, v3f(0, 0, 0));
	f32 total = 0;
	for (f32 part : parts) {
		EXPECT_LE(part, 0.01f + 1e-6f);
		total += part;
	}
	// Float errors add up over some 200 parts, hence the wider tolerance.
	EXPECT_NEAR(total, 2.0f, 0.002f);
}

} // namespace
