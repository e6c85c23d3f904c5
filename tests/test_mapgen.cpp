/*
 * Runs the terrain generator on prepared jobs and checks the nodes, flags, queued liquids and
 * light it leaves behind. The usual path is a job filled by the server map, optional preloading of
 * its manipulator, a reseed of the global random stream, the generation call and then a scan of
 * the 3x3x3 block area. Expected values come from replaying the same noise or random draws, so the
 * order of draws matters as much as their values. The last tests hand finished jobs back to a
 * server map and compare stored blocks with each other or with recorded digests.
 */
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "content/content_mapnode.h"
#include "content/nodedef.h"
#include "map/mapblock.h"
#include "map/mapgen.h"
#include "map/servermap.h"
#include "map/voxel.h"
#include "support/fakegamedef.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "util/settings.h"
#include "util/sha1.h"
#include "util/utility.h"

namespace
{

// Map seed shared by the fixture's world and the direct noise calls. Block positions picked in the
// tests below rely on the terrain of this seed, so changing it means choosing those positions
// again.
const u64 SEED = 12345;

// The caller owns the manager and has to keep it alive while a job holds the raw pointer taken
// from it.
std::unique_ptr<CNodeDefManager> builtinNodes()
{
	std::unique_ptr<CNodeDefManager> ndef(new CNodeDefManager());
	defineBuiltinNodes(ndef.get());
	return ndef;
}

// Both corners are inclusive, hence 15 rather than 16. Block (0, 1, 0) gives y 16 to 31, and a
// block coordinate of -3 gives -48 to -33.
VoxelArea blockArea(v3s16 bp)
{
	const v3s16 min = bp * MAP_BLOCKSIZE;
	return VoxelArea(min, min + v3s16(15, 15, 15));
}

// The block with its 26 neighbours, the area a job's manipulator covers. For block (0, 0, 0) each
// axis runs from -1 * 16 = -16 to 2 * 16 - 1 = 31, which is 48 nodes per side.
VoxelArea neighbourhoodArea(v3s16 bp)
{
	return VoxelArea((bp - v3s16(1, 1, 1)) * MAP_BLOCKSIZE,
	                 (bp + v3s16(2, 2, 2)) * MAP_BLOCKSIZE - v3s16(1, 1, 1));
}

// Visits both corners, with x changing fastest and z slowest. Code that collects nodes into a
// vector depends on this fixed order to compare two blocks. The counters are s16, so a corner at
// 32767 would keep the loop from ending.
void forBox(const VoxelArea &a, const std::function<void(v3s16)> &f)
{
	for (s16 z = a.min_corner.Z; z <= a.max_corner.Z; z++)
		for (s16 y = a.min_corner.Y; y <= a.max_corner.Y; y++)
			for (s16 x = a.min_corner.X; x <= a.max_corner.X; x++)
				f(v3s16(x, y, z));
}

// A manipulator over `area` holding `fill` everywhere, flags 0.
std::unique_ptr<ManualMapVoxelManipulator> filledManipulator(const VoxelArea &area, MapNode fill)
{
	std::unique_ptr<ManualMapVoxelManipulator> vm(new ManualMapVoxelManipulator(nullptr));
	// The area has to be added first, since that gives the data and flag arrays their size. It is
	// then the manipulator's whole area, so plain indices from 0 to the volume reach each node
	// once.
	vm->addArea(area);
	for (s32 i = 0; i < area.getVolume(); i++) {
		vm->m_data[i] = fill;
		vm->m_flags[i] = 0;
	}
	return vm;
}

// Returns a reference into the node array, so tests can also write through it. There is no
// containment check: p must lie inside the manipulator's current area.
MapNode &at(VoxelManipulator &vm, v3s16 p)
{
	return vm.m_data[vm.m_area.index(p)];
}

// Takes the queue by value and empties the copy, so the job's own queue stays intact and can be
// read again. The result keeps the order in which the queue hands out its entries.
std::vector<v3s16> queued(UniqueQueue<v3s16> queue)
{
	std::vector<v3s16> out;
	while (!queue.empty())
		out.push_back(queue.takeFirst());
	return out;
}

// The areas are compared first: only with equal areas does one index mean the same position in
// both arrays and stay within both. Flags are not part of the comparison.
bool sameNodes(const VoxelManipulator &a, const VoxelManipulator &b)
{
	if (a.m_area != b.m_area)
		return false;
	for (s32 i = 0; i < a.m_area.getVolume(); i++)
		if (a.m_data[i] != b.m_data[i])
			return false;
	return true;
}

// Repeats the generator's dungeon decision from the seed and block position alone, without
// touching a random stream. Noise of -0.97 maps to 0.015 and rolls a dungeon, while -0.95 maps to
// 0.025 and does not; the limit is -0.96. Tests use it to pick a dungeon block or to rule one out.
bool rollsDungeon(u64 seed, v3s16 bp)
{
	return (noise3d_lattice(bp.X, bp.Y, bp.Z, noise_seed(seed, 0)) + 1) / 2 < 0.02;
}

// A block below the ground that rolls a dungeon.
v3s16 undergroundDungeonBlock()
{
	for (s16 x = 0; x < 200; x++)
		if (rollsDungeon(SEED, v3s16(x, -4, 7)))
			return v3s16(x, -4, 7);
	// Reached when none of the 200 candidates rolls a dungeon. Callers assert rollsDungeon on the
	// result, so a failed search does not pass for a dungeon block.
	return v3s16(0, 0, 0);
}

// Every ground level the search can report for a column: its dither start decides which.
std::set<s16> possibleGroundLevels(u64 seed, v2s16 column)
{
	// At precision 4 the start is shifted by one of five values, -2 to 2, and 60 searches make it
	// very unlikely that one is missed. Each search draws from the global stream, so calling this
	// moves myrand on.
	std::set<s16> seen;
	for (int i = 0; i < 60; i++)
		seen.insert(mapgen::search_ground_level(seed, column, 4));
	return seen;
}

// Papyrus needs a ground level of at most 1, trees and cacti one of at least 4.
void expectPlantLevel(v3s16 p, bool papyrus)
{
	// The level the generator drew for this column is unknown, so the check asks whether some
	// possible level allows the plant. With levels 2 to 5 a tree is accepted because 5 is at least
	// 4, but papyrus is refused because the lowest, 2, is above 1.
	const std::set<s16> levels = possibleGroundLevels(SEED, v2s16(p.X, p.Z));
	if (papyrus) {
		EXPECT_LE(*levels.begin(), 1) << p.X << "," << p.Z;
	} else {
		EXPECT_GE(*levels.rbegin(), 4) << p.X << "," << p.Z;
	}
}

// Fixture with the built-in nodes, a world on the fixed seed and helpers that run one job. The
// settings and the myrand stream are global, so the constructor sets both before each test. Member
// order matters too: the map is declared last and is therefore destroyed before the game
// definition it points to.
class MapgenTest : public TempDirTest
{
protected:
	MapgenTest()
	{
		defineBuiltinNodes(gamedef.ndef.get());
		g_settings.set("fixed_map_seed", std::to_string(SEED));
		mysrand(1234);
	}
	// The settings object outlives the fixture, so the seed is cleared here to keep it from
	// reaching tests that run later.
	~MapgenTest() override { g_settings.set("fixed_map_seed", ""); }

	// The world is built on first use, after the constructor has set the fixed seed. Tests that
	// never ask for a map create no world directory through it, and repeated calls within a test
	// share one map.
	ServerMap &map()
	{
		if (!m_map)
			m_map.reset(new ServerMap(tmp.sub("world"), &gamedef));
		return *m_map;
	}

	// The world's seed is SEED; a job for another seed only differs in its seed field.
	void prepareJob(BlockMakeJob &job, v3s16 bp, u64 seed, const INodeDefManager *nodedef)
	{
		// This call fills in the whole job, including the manipulator, so seed and nodedef have to
		// be replaced after it. The node definitions passed here must outlive the job's use.
		map().initBlockMake(&job, bp);
		ASSERT_FALSE(job.no_op);
		ASSERT_EQ(job.vmanip->m_area, neighbourhoodArea(bp));
		job.seed = seed;
		job.nodedef = nodedef;
	}

	// Looks names up in the fixture's own definitions, even when a job was generated with another
	// manager. Comparisons stay valid only as long as both managers give a name the same id.
	u16 id(const char *name) const { return ndef->getId(name); }
	bool is(const MapNode &n, const char *name) const { return n.getContent() == id(name); }
	// What a column may show above its surface: sky, water, plants, unloaded.
	bool isOpen(const MapNode &n) const
	{
		for (const char *name : {"air", "water_source", "tree", "leaves", "apple",
		                         "jungletree", "junglegrass", "papyrus", "cactus"})
			if (is(n, name))
				return true;
		return n.getContent() == CONTENT_IGNORE;
	}

	// Generates bp for `seed` on a prepared job; `before` may preload nodes. myrand is
	// seeded after preparing, which draws from it only for blocks it creates.
	void generate(BlockMakeJob &job, v3s16 bp, u64 seed = SEED,
	              const std::function<void(VoxelManipulator &)> &before = nullptr,
	              const INodeDefManager *nodedef = nullptr)
	{
		// Preparing comes before the preload because it creates the manipulator that `before`
		// writes to. Results stay in the job and are not handed back to the map, so a second call
		// for the same block does not start from the first one's nodes.
		prepareJob(job, bp, seed, nodedef ? nodedef : ndef);
		if (before)
			before(*job.vmanip);
		mysrand(1234);
		mapgen::make_block(&job);
	}

	FakeGameDef gamedef;
	// Has to follow gamedef, since members are initialised in declaration order. The constructor
	// body later fills the manager through the same object, so this pointer sees the built-in
	// nodes.
	const CNodeDefManager *ndef = gamedef.ndef.get();

private:
	std::unique_ptr<ServerMap> m_map;
};

TEST(MineralTextureName, ConstantTable)
{
	// Indices 1 and 2 are the named minerals. Index 3 tests the first value past them and 255 one
	// far beyond.
	const struct {
		u32 index;
		const char *name;
	} rows[] = {{0, ""}, {1, "mineral_coal.png"}, {2, "mineral_iron.png"}, {3, ""}, {255, ""}};
	for (const auto &row : rows)
		EXPECT_EQ(mineralTextureName(row.index), row.name) << row.index;
}

// ---- estimators ----

TEST_F(MapgenTest, SearchGroundLevelLandsOnTheSurface)
{
	const v2s16 columns[] = {v2s16(0, 0), v2s16(37, -210), v2s16(-480, 160), v2s16(-470, -160),
	                         v2s16(1120, 1930)};
	u32 dither_seed = 100;
	for (const v2s16 &c : columns) {
		// Precision 1 finds the exact surface: the reported node is ground and the one above it is
		// not.
		const s16 fine = mapgen::search_ground_level(SEED, c, 1);
		EXPECT_TRUE(mapgen::ground_test(SEED, v3s16(c.X, fine, c.Y))) << c.X << "," << c.Y;
		EXPECT_FALSE(mapgen::ground_test(SEED, v3s16(c.X, fine + 1, c.Y)));
		// Precision 4 reports the middle of the last 4-node step. Every level the passes
		// visit lies a whole number of steps from the dithered start.
		mysrand(dither_seed);
		// Seeding twice with one value lets the test see the start shift that the search is about
		// to draw. The search must therefore take its dither as the first draw from the stream.
		const s32 dither = myrand_range(-2, 2);
		mysrand(dither_seed++);
		const s16 coarse = mapgen::search_ground_level(SEED, c, 4);
		// With a dither of 1 and a result of 11, 11 - 2 - 1 = 8 is a multiple of 4, and the
		// surface lies from 9 up to below 13. Adding 4 before the second modulo turns a negative
		// remainder, such as -6 % 4 = -2, into the range 0 to 3.
		EXPECT_EQ(((coarse - 2 - dither) % 4 + 4) % 4, 0) << c.X << "," << c.Y;
		EXPECT_TRUE(mapgen::ground_test(SEED, v3s16(c.X, coarse - 2, c.Y)));
		EXPECT_FALSE(mapgen::ground_test(SEED, v3s16(c.X, coarse + 2, c.Y)));
	}
}

// Heights of 1000 nodes up and down lie beyond the relief expected in these columns, so the answer
// must not depend on the local surface.
TEST(MapgenGroundTest, FarBelowIsGroundFarAboveIsNot)
{
	for (s16 x : {-3000, 0, 2500}) {
		EXPECT_TRUE(mapgen::ground_test(SEED, v3s16(x, -1000, 7)));
		EXPECT_FALSE(mapgen::ground_test(SEED, v3s16(x, 1000, 7)));
	}
}

TEST_F(MapgenTest, SectorEstimatesFoldTheirSearches)
{
	// Sector (-3, 5) starts at x = -3 * 16 = -48 and z = 5 * 16 = 80, and ends 15 nodes further on
	// each axis. The point 8 nodes in serves as its centre.
	const v2s16 sector(-3, 5);
	const s16 x0 = -48, z0 = 80, x1 = -33, z1 = 95;
	// The order of the points is part of the check. Each search draws its own dither from the
	// stream, so the replay only matches if it visits the points in the estimator's order.
	const v2s16 five[] = {v2s16(x0, z0), v2s16(x0, z1), v2s16(x1, z1), v2s16(x1, z0),
	                      v2s16(x0 + 8, z0 + 8)};
	const v2s16 nine[] = {v2s16(x0, z0),     v2s16(x0, z1),         v2s16(x1, z1),
	                      v2s16(x1, z0),     v2s16(x0 + 8, z0 + 8), v2s16(x0 + 8, z0),
	                      v2s16(x0 + 8, z1), v2s16(x0, z0 + 8),     v2s16(x1, z0 + 8)};

	// The same seed is set before the estimator and again before the replay, so both consume
	// identical dithers. Without the second call the replay would continue the stream and get
	// other levels.
	mysrand(99);
	const double mean = mapgen::sector_ground_mean(SEED, sector);
	mysrand(99);
	double sum = 0;
	for (const v2s16 &p : five)
		sum += mapgen::search_ground_level(SEED, p, 4);
	EXPECT_DOUBLE_EQ(mean, 0.2 * sum);

	mysrand(99);
	const double min = mapgen::sector_ground_min(SEED, sector);
	mysrand(99);
	// Starts above any ground level, so the first search always replaces it; the maximum below
	// starts at -31000 for the same reason.
	double expect_min = 31000;
	for (const v2s16 &p : nine)
		expect_min = std::min(expect_min, (double)mapgen::search_ground_level(SEED, p, 4));
	EXPECT_EQ(min, expect_min);

	mysrand(99);
	const double max = mapgen::sector_ground_max(SEED, sector);
	mysrand(99);
	double expect_max = -31000;
	// The maximum is folded from precision 1 searches, unlike the mean and the minimum, which use
	// precision 4.
	for (const v2s16 &p : nine)
		expect_max = std::max(expect_max, (double)mapgen::search_ground_level(SEED, p, 1));
	EXPECT_EQ(max, expect_max);
	// A coarse level can lie up to 2 above the exact surface, because it reports the middle of a
	// 4-node step. A flat sector at height 10 may thus give a minimum of 12 and a maximum of 10.
	EXPECT_LE(min, max + 2);
}

TEST(MapgenColumnFields, BeachDensityAndHumidityFollowTheirNoise)
{
	// The density sum of four octaves at persistence 0.66 stays below 1 + 0.66 + 0.66^2 +
	// 0.66^3.
	const double density_bound = 0.04 * (1 + 0.66 + 0.4356 + 0.287496 + 0.39) / 1.39;
	int beaches = 0, trees = 0, bare = 0, over = 0, columns = 0;
	double lowest_humidity = 1, highest_humidity = 0;
	// The odd steps of 97 and 89 keep the samples from falling on the same offset within their
	// blocks each time. They give 62 by 68, or 4216 columns.
	for (s16 x = -3000; x <= 3000; x += 97)
		for (s16 z = -3000; z <= 3000; z += 89) {
			const v2s16 c(x, z);
			columns++;
			// The scale factors are single precision: the products are formed in f32.
			const double beach =
			    noise2d_octaves((f32)x * 0.002f + 0.5, (f32)z * 0.002f + 0.5,
			                    noise_seed(SEED, 59420), 3, 0.5);
			EXPECT_EQ(mapgen::has_beach(SEED, c), beach > -0.15);
			beaches += mapgen::has_beach(SEED, c);

			const double v =
			    noise2d_octaves((f32)x * 0.008f + 0.5, (f32)z * 0.008f + 0.5,
			                    noise_seed(SEED, 2), 4, 0.66);
			const double density = mapgen::tree_density(SEED, c);
			// Noise from -0.39 to 1 is mapped linearly onto 0 to 0.04. For example 0.305 gives
			// 0.04 * 0.695 / 1.39 = 0.02, and -0.5 gives 0.
			EXPECT_DOUBLE_EQ(density, v < -0.39 ? 0.0 : 0.04 * (v + 0.39) / 1.39);
			EXPECT_GE(density, 0.0);
			// The scale maps noise up to 1 onto 0.04; the sums above 1 (about one
			// column in 22) run over it, unclamped.
			if (v <= 1.0) {
				EXPECT_LE(density, 0.04);
			}
			EXPECT_LT(density, density_bound);
			over += density > 0.04;
			(density == 0 ? bare : trees)++;

			const double humidity = mapgen::humidity_at(SEED, c);
			EXPECT_GE(humidity, 0.0);
			EXPECT_LE(humidity, 1.0);
			lowest_humidity = std::min(lowest_humidity, humidity);
			highest_humidity = std::max(highest_humidity, humidity);
		}
	// These counts show that the sampled columns reached both sides of each threshold. Without
	// them the checks in the loop could pass on a map where one case never occurs.
	EXPECT_GT(beaches, 0);
	EXPECT_LT(beaches, columns);
	EXPECT_GT(trees, 0);
	EXPECT_GT(bare, 0);
	EXPECT_GT(over, 0);
	EXPECT_LT(lowest_humidity, 0.2);
	EXPECT_GT(highest_humidity, 0.8);
}

// ---- make_block by block class ----

// A sector under deep sea, a flat lowland and one inland.
const v3s16 SEA_BLOCK(-30, 0, -10);
// Covers y 16 to 31, so sea level lies in the block below it.
const v3s16 SURFACE_BLOCK(0, 1, 0);
// Covers y -160 to -145, far under the ground of its sector.
const v3s16 DEEP_BLOCK(3, -10, 3);

TEST_F(MapgenTest, NoOpJobChangesNothing)
{
	BlockMakeJob job;
	prepareJob(job, SURFACE_BLOCK, SEED, ndef);
	// The flag is set after preparing, so the job is complete in other respects and the early
	// return is the one thing that can keep its nodes unchanged. The brick makes the comparison
	// notice lost content as well as added content.
	job.no_op = true;
	at(*job.vmanip, v3s16(3, 20, 3)) = MapNode(id("brick"));
	auto before = filledManipulator(job.vmanip->m_area, MapNode(CONTENT_IGNORE));
	at(*before, v3s16(3, 20, 3)) = MapNode(id("brick"));
	mapgen::make_block(&job);
	EXPECT_TRUE(sameNodes(*job.vmanip, *before));
	EXPECT_TRUE(job.liquid_queue.empty());

	// Over the map limit the server hands over a job without manipulator.
	BlockMakeJob over;
	// Block 1937 starts at y = 1937 * 16 = 30992. Generation has to test no_op before it looks at
	// the manipulator, or this job would fail the manipulator check.
	map().initBlockMake(&over, v3s16(0, 1937, 0));
	ASSERT_TRUE(over.no_op);
	mapgen::make_block(&over);
	EXPECT_TRUE(over.liquid_queue.empty());
}

// The death checks match the text of the failing assertion, so they depend on the expressions
// data->vmanip and data->nodedef as spelled in the generator. Each job leaves out one of the two.
// The threadsafe style starts a fresh process for each check instead of continuing from a fork of
// this one.
TEST(MapgenJob, WithoutManipulatorOrDefinitionsIsFatal)
{
	::testing::FLAGS_gtest_death_test_style = "threadsafe";
	const auto ndef = builtinNodes();
	BlockMakeJob no_vmanip;
	no_vmanip.nodedef = ndef.get();
	EXPECT_DEATH(mapgen::make_block(&no_vmanip), "data->vmanip");
	BlockMakeJob no_nodedef;
	no_nodedef.vmanip.reset(new ManualMapVoxelManipulator(nullptr));
	EXPECT_DEATH(mapgen::make_block(&no_nodedef), "data->nodedef");
}

TEST_F(MapgenTest, HighBlockIsOnlySeaAndSky)
{
	// The highest ground of the sector stays below y = -22, while the block starts at y = 0. No
	// column can bring land or a sea floor into it, which the exact node checks below rely on.
	ASSERT_LT(mapgen::sector_ground_max(SEED, v2s16(SEA_BLOCK.X, SEA_BLOCK.Z)), -20 - 2);
	// One brick lies at y = 0 among the water and one at y = 9 in the air. Both must survive,
	// since the fill replaces only nodes that are still unloaded.
	const v3s16 kept[] = {SEA_BLOCK * 16 + v3s16(1, 0, 1), SEA_BLOCK * 16 + v3s16(2, 9, 3)};
	BlockMakeJob job;
	generate(job, SEA_BLOCK, SEED, [&](VoxelManipulator &vm) {
		for (const v3s16 &p : kept)
			at(vm, p) = MapNode(id("brick"));
	});
	VoxelManipulator &vm = *job.vmanip;
	forBox(blockArea(SEA_BLOCK), [&](v3s16 p) {
		if (std::find(std::begin(kept), std::end(kept), p) != std::end(kept))
			EXPECT_EQ(at(vm, p), MapNode(id("brick")));
		else
			EXPECT_EQ(at(vm, p), MapNode(id(p.Y <= 1 ? "water_source" : "air")));
	});
	// Water fills y 0 and 1 here, but nothing is queued, not even where it stands over the kept
	// brick.
	EXPECT_TRUE(job.liquid_queue.empty());
	// Nothing reaches into the neighbours: no plants, no dungeons.
	int touched = 0;
	forBox(vm.m_area, [&](v3s16 p) {
		touched +=
		    !blockArea(SEA_BLOCK).contains(p) && at(vm, p).getContent() != CONTENT_IGNORE;
	});
	EXPECT_EQ(touched, 0);
}

// The contents a deep block may hold: stone and what the later passes make of it.
TEST_F(MapgenTest, DeepBlockHoldsOnlyStoneAndItsDerivatives)
{
	const char *allowed_names[] = {"stone",       "air",     "mese",           "dirt",
	                               "sand",        "gravel",  "lava_source",    "cobble",
	                               "mossycobble", "nyancat", "nyancat_rainbow"};
	std::set<u16> allowed;
	for (const char *name : allowed_names)
		allowed.insert(id(name));
	int lava = 0;
	for (const v3s16 &bp : {DEEP_BLOCK, v3s16(-7, -14, 2), v3s16(11, -20, -4)}) {
		// At least 40 nodes of rock must cover the top of the block. For DEEP_BLOCK the top is
		// -160 + 15 = -145, so the lowest ground estimate has to be above -105.
		ASSERT_GT(mapgen::sector_ground_min(SEED, v2s16(bp.X, bp.Z)) - (bp.Y * 16 + 15),
		          40);
		BlockMakeJob job;
		generate(job, bp);
		VoxelManipulator &vm = *job.vmanip;
		const std::vector<v3s16> queue = queued(job.liquid_queue);
		const std::set<v3s16> queue_set(queue.begin(), queue.end());
		// Checked over the whole neighbourhood, so water carried into an adjacent block would be
		// found too.
		forBox(vm.m_area, [&](v3s16 p) { EXPECT_FALSE(is(at(vm, p), "water_source")); });
		forBox(blockArea(bp), [&](v3s16 p) {
			const MapNode n = at(vm, p);
			EXPECT_TRUE(allowed.count(n.getContent())) << n.getContent();
			if (is(n, "stone")) {
				// For stone, param1 holds the mineral number, and iron is taken as the highest
				// one.
				EXPECT_LE(n.param1, MINERAL_IRON);
			}
			if (!is(n, "lava_source"))
				return;
			lava++;
			// Each lava node must have its full 3x3x3 surroundings queued, 27 positions with
			// itself. For lava on the block's edge some of these lie in a neighbouring block.
			forBox(VoxelArea(p - v3s16(1, 1, 1), p + v3s16(1, 1, 1)),
			       [&](v3s16 q) { EXPECT_TRUE(queue_set.count(q)); });
		});
	}
	EXPECT_GT(lava, 0);
}

TEST_F(MapgenTest, FillAndMineralPassesOnlyTouchWhatTheyMade)
{
	// Deep enough for many mese tries; no dungeon, which would carve through anything.
	const v3s16 bp(2, -60, 1);
	ASSERT_FALSE(rollsDungeon(SEED, bp));
	// A checkerboard: half of the 4096 nodes are preloaded and no two of them share a face. The
	// test for zero also works for negative sums, where an odd sum leaves -1.
	auto is_kept = [](v3s16 p) { return (p.X + p.Y + p.Z) % 2 == 0; };
	BlockMakeJob job;
	generate(job, bp, SEED, [&](VoxelManipulator &vm) {
		forBox(blockArea(bp), [&](v3s16 p) {
			if (is_kept(p))
				at(vm, p) = MapNode(id("brick"), 5, 6);
		});
	});
	int mese = 0, coal = 0, iron = 0;
	forBox(blockArea(bp), [&](v3s16 p) {
		const MapNode n = at(*job.vmanip, p);
		if (is_kept(p)) {
			// Params 5 and 6 are compared along with the id, so a pass that kept the brick but
			// wrote a mineral number into param1 would be caught.
			EXPECT_EQ(n, MapNode(id("brick"), 5, 6));
		}
		mese += is(n, "mese");
		coal += is(n, "stone") && n.param1 == MINERAL_COAL;
		iron += is(n, "stone") && n.param1 == MINERAL_IRON;
	});
	// The generator still has to place ore in the free half. Otherwise the brick check would hold
	// simply because the mineral passes did nothing.
	EXPECT_GT(mese, 0);
	EXPECT_GT(coal + iron, 0);
}

TEST_F(MapgenTest, ShallowBlockHasNoMese)
{
	// approx_depth = ground - bottom - 8 <= 3 when the ground lies within 11 of the bottom.
	int checked = 0;
	for (s16 x = -20; x <= 20; x++) {
		const v3s16 bp(x, 0, 0);
		const double ground = mapgen::sector_ground_mean(SEED, v2s16(x, 0));
		// The bottom is y = 0, so a ground mean of 9 gives a depth of 9 - 0 - 8 = 1. The mean is
		// dithered and the generator draws its own, possibly a little different one; stopping at 9
		// leaves two nodes to the limit of 11.
		if (ground < 2 || ground > 9)
			continue;
		BlockMakeJob job;
		generate(job, bp);
		int stone = 0;
		forBox(blockArea(bp), [&](v3s16 p) {
			EXPECT_FALSE(is(at(*job.vmanip, p), "mese"));
			stone += is(at(*job.vmanip, p), "stone");
		});
		// A block counts only if it contains stone, because elsewhere the absence of mese would
		// prove nothing.
		checked += stone > 0;
	}
	EXPECT_GT(checked, 0);
}

TEST_F(MapgenTest, SurfaceBlocksFollowTheSurfaceRules)
{
	// Land, coast and shallow sea (whose water runs end on the sea floor inside the block).
	const v3s16 blocks[] = {SURFACE_BLOCK,     v3s16(0, 0, 0),   v3s16(-20, 0, 0),
	                        v3s16(4, 0, 0),    v3s16(-14, 0, 0), v3s16(-8, 0, 0),
	                        v3s16(-10, -1, 0), v3s16(6, -1, 0),  v3s16(8, -1, 0),
	                        v3s16(-11, 0, 4),  v3s16(-8, 0, 4)};
	int grass = 0, sand = 0, clay = 0, queued_runs = 0;
	for (const v3s16 &bp : blocks) {
		BlockMakeJob job;
		generate(job, bp);
		VoxelManipulator &vm = *job.vmanip;
		const std::vector<v3s16> queue = queued(job.liquid_queue);
		const std::set<v3s16> queue_set(queue.begin(), queue.end());
		const VoxelArea block = blockArea(bp);
		forBox(block, [&](v3s16 p) {
			const MapNode n = at(vm, p);
			// After generation no node of the block itself may still be unloaded, whatever the
			// neighbours hold.
			EXPECT_NE(n.getContent(), CONTENT_IGNORE);
			if (is(n, "clay")) {
				clay++;
				EXPECT_GE(p.Y, -1);
				EXPECT_LE(p.Y, 1);
				EXPECT_TRUE(mapgen::has_beach(SEED, v2s16(p.X, p.Z)));
			}
		});
		for (s16 x = block.min_corner.X; x <= block.max_corner.X; x++)
			for (s16 z = block.min_corner.Z; z <= block.max_corner.Z; z++) {
				bool air = false, water = false, plants = false;
				// Covers the rows of the generator's surface walk: two above the block's top down
				// to three below its bottom. A different span here would judge nodes that the
				// generator never looked at, or miss some that it changed.
				for (s16 y = block.max_corner.Y + 2; y >= block.min_corner.Y - 3;
				     y--) {
					const MapNode n = at(vm, v3s16(x, y, z));
					plants |= isOpen(n) && !is(n, "air") &&
					          !is(n, "water_source") &&
					          n.getContent() != CONTENT_IGNORE;
					if (isOpen(n)) {
						air |= is(n, "air");
						water |= is(n, "water_source");
						continue;
					}
					// Solid nodes met before any air or water have nothing known above them. They
					// are passed over, because the generator does not treat them as a surface
					// either.
					if (!air && !water)
						continue;
					// The first solid node under open sky or water is the
					// depth-0 surface.
					const bool beach = mapgen::has_beach(SEED, v2s16(x, z));
					// The order of the cases matters. A beach column at y = 3 is sand or clay, a
					// non-beach column at y = 3 under air is grass, and a surface at y = 0 or
					// under water is dirt. Beach ground above 3 falls through to the later cases.
					if (beach && y <= 3) {
						EXPECT_TRUE(is(n, "sand") || is(n, "clay"))
						    << x << "," << y << "," << z;
						sand++;
					} else if (y >= 1 && !water) {
						EXPECT_TRUE(is(n, "dirt_with_grass"))
						    << x << "," << y << "," << z;
						grass++;
					} else {
						EXPECT_TRUE(is(n, "dirt"))
						    << x << "," << y << "," << z;
					}
					break;
				}
				// A plant standing in water splits the run seen here, so its visible ends need not
				// be the ones that were queued.
				if (plants)
					continue;
				// Every run of water inside the block is queued at its top and
				// bottom.
				bool in_run = false;
				// With water from y = -1 to -5 the top -1 is checked on entry, and the bottom -5
				// when y = -6 turns out not to be water. A run that continues through the block's
				// lowest row has only its top checked.
				for (s16 y = block.max_corner.Y; y >= block.min_corner.Y; y--) {
					const bool w = is(at(vm, v3s16(x, y, z)), "water_source");
					if (w && !in_run) {
						EXPECT_TRUE(queue_set.count(v3s16(x, y, z)));
					}
					if (!w && in_run) {
						EXPECT_TRUE(queue_set.count(v3s16(x, y + 1, z)));
						queued_runs++;
					}
					in_run = w;
				}
			}
		// Grass only where nothing but air and plants lies above, at y >= 1.
		forBox(block, [&](v3s16 p) {
			if (!is(at(vm, p), "dirt_with_grass"))
				return;
			EXPECT_GE(p.Y, 1);
			for (s16 y = p.Y + 1; y <= block.max_corner.Y + 2; y++)
				EXPECT_FALSE(is(at(vm, v3s16(p.X, y, p.Z)), "water_source"));
		});
	}
	// Each kind of surface and at least one complete water run must occur somewhere in the chosen
	// blocks, or the matching rule would go untested.
	EXPECT_GT(grass, 0);
	EXPECT_GT(sand, 0);
	EXPECT_GT(clay, 0);
	EXPECT_GT(queued_runs, 0);
}

TEST_F(MapgenTest, SurfaceWalkSpansTwoAboveToThreeBelowAndEndsAtDepthEight)
{
	const v3s16 bp = SURFACE_BLOCK;
	// A dungeon could carve through the hand-built columns and change nodes for reasons that have
	// nothing to do with the walk.
	ASSERT_FALSE(rollsDungeon(SEED, bp));
	const VoxelArea block = blockArea(bp);
	// For this block top is 31 and bottom is 16, so the walk runs from y = 33 down to y = 13.
	const s16 top = block.max_corner.Y, bottom = block.min_corner.Y;
	const s16 x0 = block.min_corner.X, z0 = block.min_corner.Z;
	const v3s16 above_start(x0, top + 2, z0);       // air over it at top + 3 is never seen
	const v3s16 first_visited(x0 + 1, top + 1, z0); // under air at top + 2
	const s16 cx = x0 + 2;                          // column of preloaded air and dirt
	const s16 bx = x0 + 3;                          // open column over stone below the block
	const s16 wx = x0 + 4;                          // as cx under water at the top
	BlockMakeJob job;
	generate(job, bp, SEED, [&](VoxelManipulator &vm) {
		at(vm, above_start + v3s16(0, 1, 0)) = MapNode(id("air"));
		at(vm, above_start) = MapNode(id("dirt"));
		at(vm, first_visited + v3s16(0, 1, 0)) = MapNode(id("air"));
		at(vm, first_visited) = MapNode(id("dirt"));
		// The preload ends at bottom - 4, one row below the last one visited, so the far end of
		// the walk can be seen. Columns cx and wx are air down to top - 3 and dirt from top - 4,
		// which is y = 27.
		for (s16 y = top + 2; y >= bottom - 4; y--) {
			at(vm, v3s16(cx, y, z0)) = MapNode(id(y > top - 4 ? "air" : "dirt"));
			at(vm, v3s16(bx, y, z0)) = MapNode(id(y >= bottom ? "air" : "stone"));
			at(vm, v3s16(wx, y, z0)) = at(vm, v3s16(cx, y, z0));
		}
		// Has to come after the loop, which would otherwise overwrite it with air. The walk meets
		// this water first and remembers it through the air below.
		at(vm, v3s16(wx, top + 2, z0)) = MapNode(id("water_source"));
	});
	VoxelManipulator &vm = *job.vmanip;
	EXPECT_TRUE(is(at(vm, above_start), "dirt"));
	// The walk starts on the air at y = 33 and then meets this dirt at 32, so it becomes grass.
	// The dirt of above_start lies in the starting row itself, and its air at 34 comes too late to
	// count.
	EXPECT_TRUE(is(at(vm, first_visited), "dirt_with_grass"));
	// Column of dirt from top - 4 down: depth 0 grass, 1-3 dirt, 4-7 stone, then untouched.
	const struct {
		s16 depth;
		const char *name;
	} column[] = {{0, "dirt_with_grass"}, {1, "dirt"}, {3, "dirt"}, {4, "stone"},
	              {7, "stone"},           {8, "dirt"}, {11, "dirt"}};
	// With the surface at 27, grass is at 27, stone runs from 23 to 20, and the dirt from 19 down
	// is as it was preloaded. Depth 11 is y = 16, the lowest row of the block.
	for (const auto &row : column)
		EXPECT_TRUE(is(at(vm, v3s16(cx, top - 4 - row.depth, z0)), row.name)) << row.depth;
	// Water seen above: the surface stays dirt.
	EXPECT_TRUE(is(at(vm, v3s16(wx, top - 4, z0)), "dirt"));
	// Depth 4 still turns to stone under water, so the water affects only the surface node and not
	// the layers below it.
	EXPECT_TRUE(is(at(vm, v3s16(wx, top - 8, z0)), "stone"));
	// Below the block: three nodes are visited, the fourth is not.
	EXPECT_TRUE(is(at(vm, v3s16(bx, bottom - 1, z0)), "dirt_with_grass"));
	EXPECT_TRUE(is(at(vm, v3s16(bx, bottom - 3, z0)), "dirt"));
	EXPECT_TRUE(is(at(vm, v3s16(bx, bottom - 4, z0)), "stone"));
}

// Beach sand prepared with its top at each level around the sea: clay forms only between
// y = -1 and 1, at depth 0 or 1.
TEST_F(MapgenTest, ClayOnlyNearSeaLevel)
{
	const v3s16 bp(-11, 0, 4);
	ASSERT_FALSE(rollsDungeon(SEED, bp));
	const VoxelArea block = blockArea(bp);
	int clay = 0;
	// The levels go one step past both ends of the clay range. With the sand's top at 2 only depth
	// 1, y = 1, may become clay; at 3 even depth 1 lies at 2, too high, and at -2 the top is
	// already too low.
	for (s16 top : {-2, -1, 0, 1, 2, 3}) {
		BlockMakeJob job;
		generate(job, bp, SEED, [&](VoxelManipulator &vm) {
			forBox(vm.m_area, [&](v3s16 p) {
				at(vm, p) = MapNode(id(p.Y <= top ? "sand" : "air"));
			});
		});
		// Scans three layers, one more than clay may occupy, so clay at depth 2 would fail the top
		// - 1 check.
		forBox(VoxelArea(v3s16(block.min_corner.X, top - 2, block.min_corner.Z),
		                 v3s16(block.max_corner.X, top, block.max_corner.Z)),
		       [&](v3s16 p) {
			       if (!is(at(*job.vmanip, p), "clay"))
				       return;
			       clay++;
			       EXPECT_GE(p.Y, -1) << top;
			       EXPECT_LE(p.Y, 1) << top;
			       EXPECT_GE(p.Y, top - 1) << top;
			       EXPECT_TRUE(mapgen::has_beach(SEED, v2s16(p.X, p.Z)));
		       });
	}
	EXPECT_GT(clay, 0);
}

TEST_F(MapgenTest, SameSeedsGiveSameBlocksAndAnotherMapSeedDiffers)
{
	const v3s16 blocks[] = {SURFACE_BLOCK, DEEP_BLOCK, v3s16(-8, 0, 0)};
	for (const v3s16 &bp : blocks) {
		// All three jobs start from the same unloaded map state, since none is handed back. The
		// third differs in its job seed alone while its myrand stream is the same, so the
		// difference must come from the map seed.
		BlockMakeJob a, b, c;
		generate(a, bp);
		generate(b, bp);
		generate(c, bp, SEED + 1);
		EXPECT_TRUE(sameNodes(*a.vmanip, *b.vmanip));
		EXPECT_EQ(queued(a.liquid_queue), queued(b.liquid_queue));
		EXPECT_FALSE(sameNodes(*a.vmanip, *c.vmanip));
	}
}

TEST_F(MapgenTest, UndefinedStoneIsWrittenAsIgnore)
{
	std::unique_ptr<CNodeDefManager> no_stone(new CNodeDefManager());
	// Copies definitions under their old ids, so the two managers agree on each name that both
	// define and is() can read either job. Air and ignore are skipped because these two ids are
	// reserved.
	for (u16 c = 0; c <= MAX_CONTENT; c++) {
		const ContentFeatures &f = ndef->get(c);
		if (!f.name.empty() && f.name != "stone" && c != CONTENT_AIR && c != CONTENT_IGNORE)
			no_stone->set(c, f);
	}
	ASSERT_EQ(no_stone->getId("stone"), CONTENT_IGNORE);
	const v3s16 bp = DEEP_BLOCK;
	ASSERT_FALSE(rollsDungeon(SEED, bp));
	BlockMakeJob full, missing;
	generate(full, bp);
	generate(missing, bp, SEED, nullptr, no_stone.get());
	int stone = 0;
	// The full job serves as a map of where stone belongs. Wherever it has stone, the job without
	// a definition must hold ignore, and other nodes are not compared.
	forBox(blockArea(bp), [&](v3s16 p) {
		if (!is(at(*full.vmanip, p), "stone"))
			return;
		stone++;
		EXPECT_EQ(at(*missing.vmanip, p).getContent(), CONTENT_IGNORE);
	});
	EXPECT_GT(stone, 0);

	// The IGNORE written for stone is not taken for stone by the surface pass, which would
	// then walk on into the unloaded block below.
	BlockMakeJob surface;
	generate(surface, SURFACE_BLOCK, SEED, nullptr, no_stone.get());
	const VoxelArea block = blockArea(SURFACE_BLOCK);
	// The three rows that the surface walk may enter under the block, y 13 to 15, have to remain
	// unloaded.
	forBox(VoxelArea(block.min_corner - v3s16(0, 3, 0),
	                 v3s16(block.max_corner.X, block.min_corner.Y - 1, block.max_corner.Z)),
	       [&](v3s16 p) { EXPECT_EQ(at(*surface.vmanip, p).getContent(), CONTENT_IGNORE); });
}

// ---- dungeons and the rare structure ----

TEST_F(MapgenTest, FillBoxSkipsAvoidedFlagsAndMarksTheRest)
{
	auto vm =
	    filledManipulator(VoxelArea(v3s16(0, 0, 0), v3s16(3, 3, 3)), MapNode(id("stone")));
	// The avoid mask names only the preserve flag. The node already flagged as inside is therefore
	// filled, while the preserved one keeps both its stone and its flags.
	const v3s16 inside_flagged(1, 1, 1), preserved(2, 1, 1), plain(1, 2, 2);
	vm->m_flags[vm->m_area.index(inside_flagged)] = DUNGEON_FLAG_INSIDE;
	vm->m_flags[vm->m_area.index(preserved)] = DUNGEON_FLAG_PRESERVE;
	// The box overhangs the area: the overhang is skipped, the area does not grow.
	mapgen::fill_box(*vm, v3s16(1, 1, 1), v3s16(5, 5, 5), DUNGEON_FLAG_PRESERVE,
	                 MapNode(id("cobble")), DUNGEON_FLAG_INSIDE);
	EXPECT_EQ(vm->m_area, VoxelArea(v3s16(0, 0, 0), v3s16(3, 3, 3)));
	const struct {
		v3s16 p;
		const char *name;
		u8 flags;
	} rows[] = {{inside_flagged, "cobble", DUNGEON_FLAG_INSIDE},
	            {preserved, "stone", DUNGEON_FLAG_PRESERVE},
	            {plain, "cobble", DUNGEON_FLAG_INSIDE},
	            {v3s16(0, 1, 1), "stone", 0}};
	// The last row lies at x = 0, just outside the box that starts at 1, and must have kept its
	// stone and zero flags.
	for (const auto &row : rows) {
		EXPECT_TRUE(is(at(*vm, row.p), row.name)) << row.p.X << row.p.Y << row.p.Z;
		EXPECT_EQ(vm->m_flags[vm->m_area.index(row.p)], row.flags);
	}
}

TEST_F(MapgenTest, BuildRoomWallsAvoidMarkedVoxelsAndCarvesItsInside)
{
	const VoxelArea area(v3s16(0, 0, 0), v3s16(9, 9, 9));
	auto vm = filledManipulator(area, MapNode(id("stone")));
	// The room spans (1, 1, 1) to (5, 4, 6) including its walls. One layer in on each side leaves
	// an inside of 3 x 2 x 4 nodes, from (2, 2, 2) to (4, 3, 5).
	const v3s16 place(1, 1, 1), size(5, 4, 6);
	const v3s16 marked_inside(1, 2, 3), marked_preserve(3, 1, 2); // on the x wall and floor
	vm->m_flags[area.index(marked_inside)] = DUNGEON_FLAG_INSIDE;
	vm->m_flags[area.index(marked_preserve)] = DUNGEON_FLAG_PRESERVE;
	mapgen::build_room(*vm, size, place, ndef);
	const VoxelArea room(place, place + size - v3s16(1, 1, 1));
	const VoxelArea inner(place + v3s16(1, 1, 1), place + size - v3s16(2, 2, 2));
	forBox(area, [&](v3s16 p) {
		const MapNode n = at(*vm, p);
		const u8 flags = vm->m_flags[area.index(p)];
		if (inner.contains(p)) {
			EXPECT_TRUE(is(n, "air"));
			// Carved space gets both flags. A later room's walls avoid either one, so they cannot
			// close off a room that is already open.
			EXPECT_EQ(flags, DUNGEON_FLAG_INSIDE | DUNGEON_FLAG_PRESERVE);
		} else if (p == marked_inside || p == marked_preserve || !room.contains(p)) {
			EXPECT_TRUE(is(n, "stone"));
		} else {
			EXPECT_TRUE(is(n, "cobble"));
			// Wall nodes carry no flag, which leaves them open to being carved by a later room or
			// corridor.
			EXPECT_EQ(flags, 0);
		}
	});
}

TEST_F(MapgenTest, PreservedOpenSpaceGetsNoWallsButRoomsStillCarve)
{
	const VoxelArea area = neighbourhoodArea(v3s16(0, 0, 0));
	int carved = 0;
	for (s32 seed = 0; seed < 8; seed++) {
		auto vm = filledManipulator(area, MapNode(id("air")));
		// Preserve flags on each node leave nowhere for walls to go. Since the space is air
		// already, carving shows only in the inside flag, and a wall would show as a node other
		// than air.
		for (s32 i = 0; i < area.getVolume(); i++)
			vm->m_flags[i] = DUNGEON_FLAG_PRESERVE;
		PseudoRandom random(seed);
		mapgen::build_dungeon(*vm, random, ndef);
		for (s32 i = 0; i < area.getVolume(); i++) {
			EXPECT_TRUE(is(vm->m_data[i], "air"));
			carved += (vm->m_flags[i] & DUNGEON_FLAG_INSIDE) != 0;
		}
	}
	EXPECT_GT(carved, 0);
}

// The dungeon pass itself marks air and water as preserved: a loaded neighbourhood of
// nothing else gets no walls, and its rooms still carve.
TEST_F(MapgenTest, DungeonPassWallsOffNoAirOrWater)
{
	const v3s16 bp = undergroundDungeonBlock();
	ASSERT_TRUE(rollsDungeon(SEED, bp));
	// The block covers y -64 to -49, so the two halves meet at -64 + 8 = -56. Water and air swap
	// halves between the rows.
	const s16 middle = bp.Y * MAP_BLOCKSIZE + 8;
	// The rooms are drawn alike in both, so each kind of space holds them once.
	const struct {
		const char *below, *above;
	} rows[] = {{"water_source", "air"}, {"air", "water_source"}};
	for (const auto &row : rows) {
		BlockMakeJob job;
		generate(job, bp, SEED, [&](VoxelManipulator &vm) {
			forBox(vm.m_area, [&](v3s16 p) {
				at(vm, p) = MapNode(id(p.Y < middle ? row.below : row.above));
			});
		});
		VoxelManipulator &vm = *job.vmanip;
		int walls = 0, carved = 0;
		forBox(vm.m_area, [&](v3s16 p) {
			// Both kinds of cobble count as walls, because the moss step may already have changed
			// some.
			walls += is(at(vm, p), "cobble") || is(at(vm, p), "mossycobble");
			// The flags are still in the manipulator after generation, which makes rooms visible
			// here even where they were cut into air.
			carved += (vm.m_flags[vm.m_area.index(p)] & DUNGEON_FLAG_INSIDE) != 0;
		});
		EXPECT_EQ(walls, 0) << row.below << " below " << row.above;
		EXPECT_GT(carved, 0) << row.below << " below " << row.above;
	}
}

TEST_F(MapgenTest, UnloadedNeighbourhoodGivesNoDungeonAfterHundredTries)
{
	const VoxelArea area = neighbourhoodArea(v3s16(0, 0, 0));
	auto vm = filledManipulator(area, MapNode(CONTENT_IGNORE));
	// Two generators with one seed. The second measures how many numbers the dungeon builder
	// consumed.
	PseudoRandom random(42), reference(42);
	mapgen::build_dungeon(*vm, random, ndef);
	for (s32 i = 0; i < area.getVolume(); i++) {
		EXPECT_EQ(vm->m_data[i].getContent(), CONTENT_IGNORE);
		EXPECT_EQ(vm->m_flags[i], 0);
	}
	// Six draws per try: the room size and its place.
	for (int i = 0; i < 600; i++)
		reference.next();
	// A try that drew more or fewer than six numbers, or a count of tries other than 100, would
	// leave the two streams at different positions.
	EXPECT_EQ(random.next(), reference.next());
}

TEST_F(MapgenTest, MossTurnsOnlyCobbleAndKeepsItsParams)
{
	const v3s16 bp = undergroundDungeonBlock();
	ASSERT_TRUE(rollsDungeon(SEED, bp));
	// The unusual params mark the preloaded nodes, so they can be told apart from cobble that the
	// dungeon writes itself.
	const MapNode marked_cobble(id("cobble"), 0x25, 0x03);
	const MapNode marked_brick(id("brick"), 0x25, 0x03);
	BlockMakeJob job;
	generate(job, bp, SEED, [&](VoxelManipulator &vm) {
		forBox(vm.m_area, [&](v3s16 p) {
			// Even columns get cobble and odd ones brick, so the moss step meets both across the
			// neighbourhood. The central block is left for the generator to fill.
			if (!blockArea(bp).contains(p))
				at(vm, p) = p.X % 2 == 0 ? marked_cobble : marked_brick;
		});
	});
	int mossy_marked = 0, cobble_marked = 0, dungeon = 0;
	forBox(job.vmanip->m_area, [&](v3s16 p) {
		const MapNode n = at(*job.vmanip, p);
		// Extended ids keep their low id bits in param2's high nibble.
		const bool marked = n.param1 == 0x25 && (n.param2 & 0x0f) == 0x03;
		dungeon +=
		    (job.vmanip->m_flags[job.vmanip->m_area.index(p)] & DUNGEON_FLAG_INSIDE) != 0;
		if (blockArea(bp).contains(p) || !marked)
			return;
		if (p.X % 2 != 0) {
			EXPECT_TRUE(is(n, "brick"));
			return;
		}
		EXPECT_TRUE(is(n, "cobble") || is(n, "mossycobble"));
		mossy_marked += is(n, "mossycobble");
		cobble_marked += is(n, "cobble");
	});
	EXPECT_GT(dungeon, 0);
	// Both kinds must remain: the moss step has to change some of the marked cobble but not the
	// whole of it.
	EXPECT_GT(mossy_marked, 0);
	EXPECT_GT(cobble_marked, 0);
}

TEST(MapgenDirections, QuarterTurns)
{
	// An even t maps (x, y, z) to (z, y, -x), an odd one to (-z, y, x), and y never changes. The
	// row with -5 checks negative turns: -5 % 2 is -1, so oddness has to be tested as not zero
	// rather than as equal to 1.
	const struct {
		v3s16 dir;
		int t;
		v3s16 expect;
	} rows[] = {
	    {v3s16(1, 0, 0), 0, v3s16(0, 0, -1)},   {v3s16(0, 0, 1), 0, v3s16(1, 0, 0)},
	    {v3s16(1, 0, 0), 1, v3s16(0, 0, 1)},    {v3s16(0, 0, 1), 1, v3s16(-1, 0, 0)},
	    {v3s16(2, 7, -3), 0, v3s16(-3, 7, -2)}, {v3s16(2, 7, -3), -5, v3s16(3, 7, 2)},
	};
	for (const auto &row : rows)
		EXPECT_EQ(mapgen::turn_quarter_xz(row.dir, row.t), row.expect);
}

TEST(MapgenDirections, RandomAxisDirAndMaybeTurnFollowTheirDraws)
{
	std::set<v3s16> axis_seen;
	std::set<s32> turns_seen;
	for (s32 seed = 0; seed < 40; seed++) {
		PseudoRandom random(seed), replay(seed);
		// The first draw picks the axis and the second the sign. The replay has to take them in
		// this order, and draws both even though the axis alone decides which expected vector is
		// built.
		const s32 axis = replay.next(), sign = replay.next();
		const s16 s = sign % 2 == 0 ? 1 : -1;
		const v3s16 dir = mapgen::random_axis_dir(random);
		EXPECT_EQ(dir, axis % 2 == 0 ? v3s16(s, 0, 0) : v3s16(0, 0, s));
		axis_seen.insert(dir);

		const s32 r = replay.range(0, 2);
		const v3s16 turned = mapgen::maybe_turn(random, v3s16(1, 0, 0));
		// A draw of 0 keeps the direction, while 1 and 2 give the two opposite quarter turns of
		// (1, 0, 0).
		const v3s16 expect[] = {v3s16(1, 0, 0), v3s16(0, 0, -1), v3s16(0, 0, 1)};
		EXPECT_EQ(turned, expect[r]);
		turns_seen.insert(r);
		EXPECT_EQ(random.next(), replay.next()); // both advanced alike
	}
	EXPECT_EQ(axis_seen.size(), 4u);
	EXPECT_EQ(turns_seen.size(), 3u);
}

// A corridor of one part in open rock: it climbs when the stair draw is odd, descends when
// even, and stays level without stairs; the first step is never raised.
TEST_F(MapgenTest, CorridorStairsFollowTheirDraw)
{
	const VoxelArea area(v3s16(0, 0, 0), v3s16(47, 47, 47));
	const v3s16 door(10, 24, 24), dir(1, 0, 0);
	std::set<s16> stairs_seen;
	for (s32 seed = 0; seed < 200; seed++) {
		PseudoRandom replay(seed);
		const s32 length = replay.range(1, 13);
		const s32 partlength = replay.range(1, 13);
		s16 stairs = 0;
		// The draw stands on the left of && so that it is taken even when the part is too short
		// for stairs. Swapping the operands would put the replay out of step with the corridor.
		if (replay.next() % 2 == 0 && partlength >= 3)
			stairs = replay.next() % 2 != 0 ? 1 : -1;
		// With a single step the stairs would not show, and a corridor longer than its first part
		// would start another one with draws of its own.
		if (length < 2 || length > partlength)
			continue;
		stairs_seen.insert(stairs);

		auto vm = filledManipulator(area, MapNode(id("stone")));
		PseudoRandom random(seed);
		v3s16 end, end_dir;
		mapgen::dig_corridor(*vm, door, dir, end, end_dir, random, ndef);
		// With length 3 and rising stairs the air runs from door + (1, 0, 0) through (2, 1, 0) to
		// (3, 2, 0). The height is therefore stairs * (length - 1).
		EXPECT_EQ(end, door + v3s16(length, stairs * (length - 1), 0))
		    << "seed " << seed << " stairs " << stairs;
		for (s32 k = 1; k <= length; k++) {
			const v3s16 p = door + v3s16(k, stairs * (k - 1), 0);
			EXPECT_TRUE(is(at(*vm, p), "air")) << seed << " step " << k;
			EXPECT_TRUE(is(at(*vm, p + v3s16(0, 1, 0)), "air"))
			    << seed << " step " << k;
		}
	}
	// The skipped seeds must still leave corridors that rise, fall and stay level among those
	// checked.
	EXPECT_EQ(stairs_seen, (std::set<s16>{-1, 0, 1}));
}

TEST_F(MapgenTest, RareStructureIsAHeadWithATrailBehindIt)
{
	const VoxelArea area(v3s16(0, 0, 0), v3s16(47, 47, 47));
	const VoxelArea central(v3s16(16, 16, 16), v3s16(31, 31, 31));
	// Pairs each direction the head can face with the param1 stored for it. The trail lies on the
	// opposite side of the head.
	const struct {
		v3s16 dir;
		u8 facing;
	} heads[] = {
	    {v3s16(1, 0, 0), 3}, {v3s16(-1, 0, 0), 1}, {v3s16(0, 0, 1), 2}, {v3s16(0, 0, -1), 0}};
	std::set<u8> facings;
	for (s32 seed = 0; seed < 40; seed++) {
		auto vm = filledManipulator(area, MapNode(id("air")));
		PseudoRandom random(seed);
		mapgen::place_rare_structure(*vm, random, ndef);
		std::vector<v3s16> head;
		int trail = 0;
		forBox(area, [&](v3s16 p) {
			// The comparison serves as the insert count, 0 or 1, so the position is added only
			// when it holds the head.
			head.insert(head.end(), is(at(*vm, p), "nyancat"), p);
			trail += is(at(*vm, p), "nyancat_rainbow");
		});
		ASSERT_EQ(head.size(), 1u);
		EXPECT_TRUE(central.contains(head[0]));
		const MapNode h = at(*vm, head[0]);
		facings.insert(h.param1);
		bool matched = false;
		for (const auto &row : heads) {
			if (row.facing != h.param1)
				continue;
			matched = true;
			// The trail length was counted over the whole area, so finding that many nodes in one
			// line behind the head proves that there are no gaps and no stray pieces.
			for (int k = 1; k <= trail; k++)
				EXPECT_EQ(at(*vm, head[0] - row.dir * k),
				          MapNode(id("nyancat_rainbow")));
		}
		EXPECT_TRUE(matched) << (int)h.param1;
		// The head stays in the middle 16 nodes, so even a trail of 15 from coordinate 16 ends at
		// 1, still inside the area.
		EXPECT_GE(trail, 3);
		EXPECT_LE(trail, 15);
	}
	EXPECT_EQ(facings.size(), 4u);
}

// ---- trees and plants ----

s16 columnHeight(VoxelManipulator &vm, v3s16 p0, u16 content)
{
	s16 h = 0;
	while (vm.m_area.contains(p0 + v3s16(0, h, 0)) &&
	       vm.m_data[vm.m_area.index(p0 + v3s16(0, h, 0))].getContent() == content)
		h++;
	return h;
}

TEST_F(MapgenTest, TreeTrunkReplacesAnythingLeavesOnlyFillAirInsideTheArea)
{
	const VoxelArea area(v3s16(0, 0, 0), v3s16(10, 11, 10));
	const v3s16 p0(5, 1, 5);
	int apples_without = 0, apples_with = 0;
	for (u32 seed = 0; seed < 20; seed++) {
		for (bool apple_tree : {false, true}) {
			auto vm = filledManipulator(area, MapNode(id("air")));
			for (s16 y = 1; y <= 6; y++)
				at(*vm, v3s16(5, y, 5)) =
				    MapNode(id("leaves"));              // an earlier tree's leaves
			at(*vm, v3s16(6, 5, 5)) = MapNode(id("stone")); // solid inside the crown
			// Both variants run from the same seed, so plain and apple trees are compared over the
			// same set of streams.
			mysrand(seed);
			mapgen::place_tree(*vm, p0, apple_tree, ndef);
			const s16 h = columnHeight(*vm, p0, id("tree"));
			// Height is counted from y = 1 through nodes that were leaves before, so a trunk that
			// stopped at existing leaves would come out too short.
			EXPECT_GE(h, 4);
			EXPECT_LE(h, 5);
			EXPECT_TRUE(is(at(*vm, v3s16(6, 5, 5)), "stone"));
			int apples = 0;
			forBox(area, [&](v3s16 p) { apples += is(at(*vm, p), "apple"); });
			(apple_tree ? apples_with : apples_without) += apples;
		}
	}
	EXPECT_EQ(apples_without, 0);
	EXPECT_GT(apples_with, 0);

	// At the border the crown is cut: nothing outside the area, which does not grow.
	const VoxelArea narrow(v3s16(0, 0, 0), v3s16(1, 9, 1));
	// This area is unloaded rather than air, yet (1, 3, 1) must get leaves, so the crown treats
	// ignore as free space too.
	auto vm = filledManipulator(narrow, MapNode(CONTENT_IGNORE));
	mapgen::place_tree(*vm, v3s16(0, 0, 0), false, ndef);
	EXPECT_EQ(vm->m_area, narrow);
	EXPECT_TRUE(is(at(*vm, v3s16(1, 3, 1)), "leaves"));
}

TEST_F(MapgenTest, JungleTreeHasATallTrunkAndRoots)
{
	const VoxelArea area(v3s16(0, 0, 0), v3s16(10, 18, 10));
	const v3s16 p0(5, 2, 5);
	for (u32 seed = 0; seed < 20; seed++) {
		auto vm = filledManipulator(area, MapNode(id("air")));
		// Air below half the root positions, stone below the others.
		forBox(VoxelArea(v3s16(4, 1, 4), v3s16(6, 1, 6)), [&](v3s16 p) {
			if (p.X == 4)
				at(*vm, p) = MapNode(id("stone"));
		});
		mysrand(seed);
		mapgen::place_jungle_tree(*vm, p0, ndef);
		// The trunk starts at y = 2, so the tallest one ends at 2 + 12 - 1 = 13, well inside the
		// area. Its height is not cut off by the border.
		const s16 h = columnHeight(*vm, p0, id("jungletree"));
		EXPECT_GE(h, 8);
		EXPECT_LE(h, 12);
		forBox(area, [&](v3s16 p) {
			// Jungle wood at y = 2 or lower is the trunk's foot or a root; these have to stay
			// within one node of the trunk on both axes.
			if (p.Y > 2 || !is(at(*vm, p), "jungletree"))
				return;
			EXPECT_LE(std::abs(p.X - 5), 1);
			EXPECT_LE(std::abs(p.Z - 5), 1);
			if (p.Y == 1) {
				EXPECT_NE(p.X, 4); // roots only go down into air
			}
		});
		forBox(VoxelArea(v3s16(4, 1, 4), v3s16(4, 1, 6)),
		       [&](v3s16 p) { EXPECT_TRUE(is(at(*vm, p), "stone")); });
	}
}

TEST_F(MapgenTest, PapyrusAndCactusHeights)
{
	// Both plants share one function signature, so a table can drive them. Equal minimum and
	// maximum mean a fixed height.
	const struct {
		void (*place)(VoxelManipulator &, v3s16, const INodeDefManager *);
		const char *name;
		s16 min, max;
	} rows[] = {{mapgen::place_papyrus, "papyrus", 2, 3},
	            {mapgen::place_cactus, "cactus", 3, 3}};
	for (const auto &row : rows) {
		std::set<s16> heights;
		for (u32 seed = 0; seed < 20; seed++) {
			auto vm =
			    filledManipulator(VoxelArea(v3s16(0, 0, 0), v3s16(0, 5, 0)),
			                      MapNode(id("stone"))); // replaced whatever it is
			mysrand(seed);
			row.place(*vm, v3s16(0, 1, 0), ndef);
			heights.insert(columnHeight(*vm, v3s16(0, 1, 0), id(row.name)));
		}
		// The lowest and highest results must both be reached within the 20 seeds, so a papyrus
		// that always grew 2 high would fail.
		EXPECT_EQ(*heights.begin(), row.min) << row.name;
		EXPECT_EQ(*heights.rbegin(), row.max) << row.name;
	}
}

TEST_F(MapgenTest, BareBlockGrowsNoPlants)
{
	const v3s16 bp(2, 0, 0);
	// Density is sampled 8 nodes into the block on both axes, here at column (40, 8).
	ASSERT_EQ(mapgen::tree_density(SEED, v2s16(bp.X * 16 + 8, bp.Z * 16 + 8)), 0.0);
	BlockMakeJob job;
	generate(job, bp);
	// The whole neighbourhood is scanned because crowns can reach beyond the block that grew them.
	forBox(job.vmanip->m_area, [&](v3s16 p) {
		for (const char *name :
		     {"tree", "leaves", "apple", "jungletree", "papyrus", "cactus", "junglegrass"})
			EXPECT_FALSE(is(at(*job.vmanip, p), name)) << name;
	});
}

// Prepared ground under water or air across the whole neighbourhood: the plant chosen for a
// column follows its ground node and its ground level.
TEST_F(MapgenTest, PlantRulesOnPreparedGround)
{
	// Each row fills the neighbourhood with `ground` up to `top` and with `over` above it. The
	// natural ground level still comes from the noise, so the many positions supply columns with
	// different levels under the same prepared surface.
	const struct {
		v3s16 bp;
		const char *ground;
		s16 top;
		const char *over;
		bool grows;
	} rows[] = {
	    {v3s16(-52, 0, -4), "dirt", 5, "water_source", true},
	    {v3s16(-51, 0, -4), "dirt", 5, "water_source", true},
	    {v3s16(-23, 0, 4), "dirt", 5, "water_source", true},
	    {v3s16(-29, 0, -4), "dirt", 5, "water_source", true},
	    {v3s16(-15, 0, 4), "dirt", 5, "water_source", true},
	    {v3s16(-1, 0, 4), "dirt", 5, "water_source", true},
	    {v3s16(25, 0, -2), "dirt", 5, "water_source", true},
	    {v3s16(13, 0, 8), "dirt", 5, "water_source", true},
	    {v3s16(24, 0, 0), "sand", 3, "air", true},
	    {v3s16(25, 0, 0), "sand", 3, "air", true},
	    {v3s16(-2, 0, -4), "sand", 3, "air", true},
	    // Ground below y = 1 grows nothing, whatever lies there.
	    {v3s16(6, -1, 0), "dirt", -8, "water_source", false},
	};
	int papyrus = 0, trees = 0, cacti = 0;
	for (const auto &row : rows) {
		ASSERT_FALSE(rollsDungeon(SEED, row.bp));
		BlockMakeJob job;
		generate(job, row.bp, SEED, [&](VoxelManipulator &vm) {
			forBox(vm.m_area, [&](v3s16 p) {
				at(vm, p) = MapNode(id(p.Y <= row.top ? row.ground : row.over));
			});
		});
		VoxelManipulator &vm = *job.vmanip;
		const VoxelArea block = blockArea(row.bp);
		int here = 0;
		// Only the layer directly above the prepared ground is read, since a plant's lowest node
		// stands there. The rest of its stem is thus not counted again.
		forBox(VoxelArea(v3s16(block.min_corner.X, row.top + 1, block.min_corner.Z),
		                 v3s16(block.max_corner.X, row.top + 1, block.max_corner.Z)),
		       [&](v3s16 p) {
			       const MapNode n = at(vm, p);
			       const bool p_papyrus = is(n, "papyrus");
			       const bool p_tree = is(n, "tree");
			       const bool p_cactus = is(n, "cactus");
			       if (!p_papyrus && !p_tree && !p_cactus)
				       return;
			       here++;
			       papyrus += p_papyrus;
			       trees += p_tree;
			       cacti += p_cactus;
			       const MapNode below = at(vm, p - v3s16(0, 1, 0));
			       if (p_papyrus) {
				       EXPECT_TRUE(is(below, "dirt"));
			       }
			       if (p_cactus) {
				       EXPECT_TRUE(is(below, "sand"));
			       }
			       expectPlantLevel(p, p_papyrus);
		       });
		if (!row.grows) {
			EXPECT_EQ(here, 0);
		}
	}
	// The totals run over the rows together, as one block need not offer a suitable level for each
	// kind of plant.
	EXPECT_GT(papyrus, 0);
	EXPECT_GT(trees, 0);
	EXPECT_GT(cacti, 0);
}

// On generated terrain each plant's base, its ground node and the column's ground level
// agree with the plant rules; jungles grow jungle trees and jungle grass instead of trees.
TEST_F(MapgenTest, PlantsGrowOnTheirGroundAtTheirLevel)
{
	const v3s16 blocks[] = {SURFACE_BLOCK,    v3s16(-6, 1, 0),    v3s16(-4, 1, 0),
	                        v3s16(-20, 0, 0), v3s16(-8, 0, 0),    v3s16(4, 0, 0),
	                        v3s16(16, 0, 0),  v3s16(-60, 0, -80), v3s16(140, 1, 120)};
	int trees = 0, jungle_trees = 0, jungle_grass = 0;
	for (const v3s16 &bp : blocks) {
		const v2s16 c(bp.X * 16 + 8, bp.Z * 16 + 8);
		// One humidity value, taken at the block's centre column, decides for the whole block
		// whether it is jungle.
		const bool jungle = mapgen::humidity_at(SEED, c) > 0.75;
		BlockMakeJob job;
		generate(job, bp);
		VoxelManipulator &vm = *job.vmanip;
		// Finds the lowest node of a stem: the node has the name and the one below it does not.
		// Higher parts of the same plant are skipped, as their support is not ground.
		auto base_of = [&](v3s16 p, const char *name) {
			return is(at(vm, p), name) && !is(at(vm, p - v3s16(0, 1, 0)), name);
		};
		// Plants of this block stand within six nodes of its columns' ground.
		const VoxelArea block = blockArea(bp);
		const VoxelArea reach(block.min_corner - v3s16(0, 5, 0),
		                      block.max_corner + v3s16(0, 7, 0));
		forBox(reach, [&](v3s16 p) {
			const MapNode below = at(vm, p - v3s16(0, 1, 0));
			if (base_of(p, "papyrus")) {
				EXPECT_TRUE(is(below, "dirt"));
				expectPlantLevel(p, true);
			}
			if (base_of(p, "tree")) {
				trees++;
				EXPECT_FALSE(jungle);
				EXPECT_TRUE(is(below, "dirt") || is(below, "dirt_with_grass"));
				expectPlantLevel(p, false);
			}
			if (base_of(p, "cactus")) {
				EXPECT_TRUE(is(below, "sand"));
				expectPlantLevel(p, false);
			}
			if (is(at(vm, p), "jungletree"))
				jungle_trees += jungle;
			if (is(at(vm, p), "junglegrass")) {
				jungle_grass++;
				EXPECT_TRUE(jungle);
				EXPECT_TRUE(ndef->get(below).is_ground_content);
			}
		});
	}
	EXPECT_GT(trees, 0);
	EXPECT_GT(jungle_trees, 0);
	EXPECT_GT(jungle_grass, 0);
}

// A jungle block on prepared flat ground: jungle trees, five times the tree count of them
// and no normal trees; jungle grass only on ground content with air above it.
TEST_F(MapgenTest, JunglePlantsOnPreparedGround)
{
	const v3s16 bp(-140, 0, -17);
	const v2s16 c(bp.X * 16 + 8, bp.Z * 16 + 8);
	ASSERT_GT(mapgen::humidity_at(SEED, c), 0.75);
	// A block has 16 * 16 = 256 columns. A density of 0.02 gives 5.12, cut to a count of 5.
	const s32 count = (s32)(mapgen::tree_density(SEED, c) * 256);
	ASSERT_GT(count, 0);
	ASSERT_FALSE(rollsDungeon(SEED, bp));
	const s16 top = 6; // within six of every ground level the search reports here
	const struct {
		const char *ground;
		const char *over;
		bool trees;
		bool grass;
	} rows[] = {
	    {"dirt", "air", true, true},
	    {"dirt", "water_source", true, false},
	    {"leaves", "air", false, false}, // no ground content within reach
	};
	for (const auto &row : rows) {
		BlockMakeJob job;
		generate(job, bp, SEED, [&](VoxelManipulator &vm) {
			forBox(vm.m_area, [&](v3s16 p) {
				at(vm, p) = MapNode(id(p.Y <= top ? row.ground : row.over));
			});
		});
		VoxelManipulator &vm = *job.vmanip;
		const VoxelArea block = blockArea(bp);
		// Roots are one node high; a trunk is at least eight.
		int trunks = 0;
		// Looks at columns of the central block, right above the prepared ground. A height of at
		// least 8 separates trunks from the roots around them.
		for (s16 x = block.min_corner.X; x <= block.max_corner.X; x++)
			for (s16 z = block.min_corner.Z; z <= block.max_corner.Z; z++)
				trunks +=
				    columnHeight(vm, v3s16(x, top + 1, z), id("jungletree")) >= 8;
		int grass = 0;
		forBox(vm.m_area, [&](v3s16 p) {
			EXPECT_FALSE(is(at(vm, p), "tree")) << row.ground << " " << row.over;
			if (!is(at(vm, p), "junglegrass"))
				return;
			grass++;
			EXPECT_TRUE(ndef->get(at(vm, p - v3s16(0, 1, 0))).is_ground_content);
		});
		if (row.trees) {
			// Five times the count are tried, but some may fall on the same column, so the check
			// asks only for more than the count.
			EXPECT_GT(trunks, count) << row.ground << " " << row.over;
		} else {
			EXPECT_EQ(trunks, 0) << row.ground << " " << row.over;
		}
		// Water over the ground stops the grass but not the trees, because grass needs air above
		// its ground. The leaves row stops both.
		EXPECT_EQ(grass > 0, row.grass) << row.ground << " " << row.over;
	}
}

// ---- the server map's generation hand-off ----

class EventRecorder : public MapEventReceiver
{
public:
	// Stores the type alone and does not hold on to the event pointer beyond the call.
	void receiveMapEditEvent(MapEditEvent *event) override { types.push_back(event->type); }
	std::vector<MapEditEventType> types;
};

// Takes positions relative to the block, 0 to 15, and returns 4096 nodes in the fixed order of
// forBox. Equal vectors therefore mean equal nodes at equal positions.
std::vector<MapNode> nodesOf(const MapBlock &block)
{
	std::vector<MapNode> nodes;
	forBox(VoxelArea(v3s16(0, 0, 0), v3s16(15, 15, 15)),
	       [&](v3s16 p) { nodes.push_back(block.getNode(p)); });
	return nodes;
}

TEST_F(MapgenTest, EmergeGeneratesALitBlockThatTheNextSaveKeeps)
{
	const v3s16 p(0, 3, 0); // open sky
	// Declared outside the inner scope so that it outlives the world, which keeps a pointer to it.
	EventRecorder events;
	std::vector<MapNode> generated;
	{
		ServerMap world(tmp.sub("sky"), &gamedef);
		world.registerReceiver(&events);
		MapBlock *block = world.emergeBlock(p, true);
		ASSERT_NE(block, nullptr);
		EXPECT_TRUE(block->isGenerated());
		EXPECT_FALSE(block->getLightingExpired());
		// One event for the whole emerge, not one for each changed block or node.
		EXPECT_EQ(events.types, std::vector<MapEditEventType>{MEET_OTHER});
		generated = nodesOf(*block);
		for (const MapNode &n : generated) {
			ASSERT_TRUE(is(n, "air"));
			ASSERT_EQ(n.getLight(LIGHTBANK_DAY, ndef), SUNLIGHT_LEVEL);
		}
		ASSERT_TRUE(world.save(MOD_STATE_WRITE_NEEDED));

		// A second map on the same directory reads what the save wrote.
		ServerMap reader(tmp.sub("sky"), &gamedef);
		// Passing false asks for no generation, so a block with the same nodes must have been read
		// from the directory.
		MapBlock *loaded = reader.emergeBlock(p, false);
		ASSERT_NE(loaded, nullptr);
		EXPECT_TRUE(loaded->isGenerated());
		EXPECT_EQ(nodesOf(*loaded), generated);
	}
}

// Lava is a light source: after the hand-off's relight, the air beside it has night light,
// whether the generator put the lava there or it was placed in the job.
TEST_F(MapgenTest, LavaInTheCentralBlockLightsItsNeighboursAtNight)
{
	const v3s16 sides[] = {v3s16(1, 0, 0),  v3s16(-1, 0, 0), v3s16(0, 1, 0),
	                       v3s16(0, -1, 0), v3s16(0, 0, 1),  v3s16(0, 0, -1)};
	size_t generated_pairs = 0;
	// Deep blocks where caves meet lava pockets.
	for (const v3s16 &bp : {v3s16(-3, -8, 0), v3s16(3, -12, -4)}) {
		BlockMakeJob job;
		generate(job, bp);
		const VoxelArea block = blockArea(bp);
		std::vector<v3s16> beside_lava;
		forBox(block, [&](v3s16 p) {
			if (!is(at(*job.vmanip, p), "lava_source"))
				return;
			// Only air nodes inside the block are collected. One that touches several lava nodes
			// is listed more than once, which just repeats its check.
			for (const v3s16 &d : sides)
				if (block.contains(p + d) && is(at(*job.vmanip, p + d), "air"))
					beside_lava.push_back(p + d);
		});
		generated_pairs += beside_lava.size();
		const v3s16 placed = block.min_corner + v3s16(8, 8, 8);
		// Placed before the hand-off so that the relight sees it. This pair gives each block a
		// case to check even if the generator made none.
		job.vmanip->setNode(placed, MapNode(id("lava_source")));
		job.vmanip->setNode(placed + v3s16(1, 0, 0), MapNode(id("air")));
		beside_lava.push_back(placed + v3s16(1, 0, 0));

		MapBlockPtrMap changed;
		// Light is read through the map afterwards, so the check covers the nodes and light copied
		// back, not the job's own buffer.
		ASSERT_NE(map().finishBlockMake(&job, changed), nullptr);
		for (const v3s16 &p : beside_lava)
			EXPECT_EQ(map().getNode(p).getLight(LIGHTBANK_NIGHT, ndef), 12)
			    << p.X << "," << p.Y << "," << p.Z;
	}
	EXPECT_GT(generated_pairs, 0u);
}

TEST_F(MapgenTest, TwoWorldsWithTheSameSeedsHoldIdenticalBlocks)
{
	std::vector<MapNode> nodes[2];
	for (int w = 0; w < 2; w++) {
		// Seeded before the world is built, so draws during its construction are also the same in
		// both rounds. Separate directories keep the second world from loading the first one's
		// block.
		mysrand(77);
		ServerMap world(tmp.sub(w == 0 ? "a" : "b"), &gamedef);
		MapBlockPtrMap modified;
		MapBlock *block = world.generateBlock(SURFACE_BLOCK, modified);
		ASSERT_NE(block, nullptr);
		nodes[w] = nodesOf(*block);
	}
	EXPECT_TRUE(nodes[0] == nodes[1]);
}

// What one hand-off leaves behind, reduced to a digest: every changed block's stored form
// (nodes, both light banks, flags, metadata, the id table), its modified state and reason,
// and the liquid positions the job queued.
std::string handOffDigest(const MapBlockPtrMap &changed, const UniqueQueue<v3s16> &liquids)
{
	std::ostringstream os;
	for (const auto &entry : changed) {
		const MapBlock &block = *entry.second;
		// Position, state and reason are written ahead of the stored form, so a block changed for
		// another reason gives another digest even with equal nodes. The digest also depends on
		// the order of blocks in the map and of positions in the queue.
		os << "(" << entry.first.X << "," << entry.first.Y << "," << entry.first.Z << ")"
		   << block.getModified() << block.getModifiedReason() << block.isGenerated();
		block.serialize(os, MAPBLOCK_SER_VER_HIGHEST);
		block.serializeDiskExtra(os, MAPBLOCK_SER_VER_HIGHEST);
	}
	for (const v3s16 &p : queued(liquids))
		os << p.X << "," << p.Y << "," << p.Z << ";";
	SHA1 sha;
	const std::string bytes = os.str();
	sha.addBytes(bytes.data(), bytes.size());
	const Sha1Digest digest = sha.getDigest();
	std::string hex;
	// Keeps the first 8 bytes as 16 hex digits, the length of the recorded strings. The buffer
	// holds two digits and the terminator, and the zero padding keeps a byte such as 6 as "06".
	for (size_t i = 0; i < 8; i++) {
		char text[3];
		std::snprintf(text, sizeof(text), "%02x", digest[i]);
		hex += text;
	}
	return hex;
}

// The lines a world's generation logged, with the timings (which vary) left out.
std::vector<std::string> untimedLines(const LogCapture &log)
{
	std::vector<std::string> lines;
	// Removes the lines containing " took " and keeps the others in the order they were logged.
	for (const std::string &text : log.texts())
		if (text.find(" took ") == std::string::npos)
			lines.push_back(text);
	return lines;
}

// A block to generate and the digest its hand-off must give. The digest belongs to its place in
// the list as well as to its position.
struct ReferenceBlock {
	v3s16 pos;
	const char *digest;
};

struct ReferenceWorld {
	u64 seed;
	std::vector<ReferenceBlock> blocks;
};

// Recorded from the generator as first built; any change to terrain, light, flags, modified
// reasons or queued liquids shows here. Blocks of one world are generated in turn, so later
// ones meet neighbours that are already generated.
const ReferenceWorld REFERENCE_WORLDS[] = {
    {12345,
     {{v3s16(0, -1, 0), "acdc5a8c26bfac06"},
      {v3s16(0, 0, 0), "2ef132e85cf9cad4"},
      {v3s16(0, 1, 0), "8da3282c9a6b0823"},
      {v3s16(0, 2, 0), "ad85a7da19a90199"},
      {v3s16(-30, 0, -10), "06415b73a76ca185"},
      {v3s16(3, -10, 3), "3dc5da7fbb7db3e8"},
      {v3s16(-3, -8, 0), "1933d19a5360861c"},
      {v3s16(10, 8, 10), "77123ea10ff43e25"},
      {v3s16(2, 1, 7), "3fe05cd232c9c07b"},
      {v3s16(-6, 0, 5), "7db54594c78ebc57"},
      {v3s16(7, 0, -5), "6aa218261e7e820f"},
      {v3s16(-12, 0, -9), "5502ef269e44ee8f"},
      {v3s16(-20, -2, -6), "2e37a515f7c1307d"},
      {v3s16(-19, -2, -8), "08a8a96e2d3e3e85"},
      {v3s16(-57, -3, 11), "ddd47233bf6508ae"},
      {v3s16(-60, 0, 25), "4dcc34e0a86a41f6"},
      {v3s16(-60, 0, 26), "b709ce50b3ce2825"}}},
    {1,
     {{v3s16(0, -1, 0), "aec1319c52175188"},
      {v3s16(0, 0, 0), "a0949e0f7ff7f3ec"},
      {v3s16(0, 1, 0), "3f9f5e0b8cd19780"},
      {v3s16(4, 0, 4), "22464291b7a92c2e"},
      {v3s16(-9, 0, 3), "ec9bda44248290fc"},
      {v3s16(3, -12, -4), "551a6325db17cb5a"},
      {v3s16(1, 5, 1), "8527e433a39da37c"},
      {v3s16(-4, -3, 6), "27c0bc321d104765"},
      {v3s16(-20, -2, -17), "77161be5cd04856c"},
      {v3s16(-42, -3, -15), "41ff623473fb34ad"},
      {v3s16(-58, 0, -15), "8bfa07df86a96628"},
      {v3s16(-58, 0, 11), "503d152bf83bafc4"}}},
    {987654321,
     {{v3s16(0, 0, 0), "2cdffe12d484245d"},
      {v3s16(1, 0, 0), "82c8853a58f88cfe"},
      {v3s16(0, 1, 0), "2b7462d86e6e37d5"},
      {v3s16(-15, 0, 12), "06fe472e3d344caa"},
      {v3s16(20, -2, -20), "d964fe540a00dded"},
      {v3s16(5, -6, 5), "7dbed37d3119e2e9"},
      {v3s16(-2, 3, -2), "c509e0b9fa17a9fd"}}},
    {0xdeadbeefcafe1234ull,
     {{v3s16(0, 0, 0), "b35cdaf9b7d78f61"},
      {v3s16(0, -1, 0), "0613b7c2e92f9ff5"},
      {v3s16(8, 1, -8), "98031dbd700f0c5c"},
      {v3s16(-20, 0, 20), "8ec1b11c38d083d6"},
      {v3s16(2, -7, 2), "26f8f8a275f6323c"},
      {v3s16(0, 9, 0), "ece80f7adc1aeaed"}}},
};

// Does not set a seed or make a map, unlike the other fixture, because the test builds one world
// for each recorded seed. Its destructor resets both global settings, also when an assertion ends
// the test early.
class MapgenReferenceTest : public TempDirTest
{
protected:
	MapgenReferenceTest() { defineBuiltinNodes(gamedef.ndef.get()); }
	~MapgenReferenceTest() override
	{
		g_settings.set("fixed_map_seed", "");
		g_settings.set("enable_mapgen_debug_info", "false");
	}

	FakeGameDef gamedef;
};

TEST_F(MapgenReferenceTest, HandOffGivesTheRecordedBlocksAndLogLines)
{
	g_settings.set("enable_mapgen_debug_info", "true");
	for (const ReferenceWorld &world : REFERENCE_WORLDS) {
		// The seed setting must be in place before the map is constructed, as the world takes its
		// seed from there.
		g_settings.set("fixed_map_seed", std::to_string(world.seed));
		ServerMap map(tmp.sub("w" + std::to_string(world.seed)), &gamedef);
		// Seeded once per world, after the map exists. The stream then runs on from block to
		// block, so adding, removing or reordering an entry can change the digests of the entries
		// after it.
		mysrand(4321);
		// Created after the map, so lines logged while the world was being built are not captured.
		LogCapture log;
		for (const ReferenceBlock &ref : world.blocks) {
			BlockMakeJob job;
			map.initBlockMake(&job, ref.pos);
			ASSERT_FALSE(job.no_op);
			mapgen::make_block(&job);
			// Copied before the hand-off receives the job, so the digest shows the queue exactly
			// as generation left it.
			const UniqueQueue<v3s16> liquids = job.liquid_queue;
			MapBlockPtrMap changed;
			ASSERT_NE(map.finishBlockMake(&job, changed), nullptr);
			EXPECT_EQ(handOffDigest(changed, liquids), ref.digest)
			    << world.seed << " (" << ref.pos.X << "," << ref.pos.Y << ","
			    << ref.pos.Z << ")";
		}
		std::vector<std::string> expected_lines;
		for (const ReferenceBlock &ref : world.blocks) {
			expected_lines.push_back("initBlockMake(): (" + std::to_string(ref.pos.X) +
			                         "," + std::to_string(ref.pos.Y) + "," +
			                         std::to_string(ref.pos.Z) + ")");
			// The hand-off reports 3 * 3 * 3 = 27 blocks, the generated one and its neighbours.
			// Each entry thus adds two expected lines, in the order of generation.
			expected_lines.push_back("finishBlockMake: changed_blocks.size()=27");
		}
		EXPECT_EQ(untimedLines(log), expected_lines) << world.seed;
	}
}

} // namespace
