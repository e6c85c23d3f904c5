/*
 * Checks how liquid spreads, falls, dries up and gives light when transformLiquids works through
 * the map's queue of node positions. A test carves air and liquid into a solid block, adds
 * positions to the queue by hand, then runs one call through step() or repeated calls through
 * settle(). Afterwards it compares nodes, the returned blocks or the queue itself with what it
 * expects. Block and queue belong to the fixture, which gtest builds anew for each test, so a
 * table test whose cases change nodes has to refill and drain between cases itself.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "content/content_mapnode.h"
#include "content/nodedef.h"
#include "map/liquid.h"
#include "map/map.h"
#include "map/mapblock.h"
#include "support/fakegamedef.h"
#include "support/logcapture.h"
#include "support/testmap.h"

namespace
{

// Takes from the front until nothing is left, so the result is in take order and the caller's own
// queue ends up empty. Tests use it to read the order and also to throw away leftovers.
template <typename T> std::vector<T> drain(UniqueQueue<T> &q)
{
	std::vector<T> values;
	while (!q.empty())
		values.push_back(q.takeFirst());
	return values;
}

TEST(UniqueQueue, RefusesDuplicatesAndKeepsArrivalOrder)
{
	UniqueQueue<v3s16> q;
	EXPECT_TRUE(q.empty());
	EXPECT_TRUE(q.add(v3s16(3, 0, 0)));
	EXPECT_TRUE(q.add(v3s16(-1, 2, 0)));
	// A refused duplicate must neither grow the queue nor move the value already waiting: the size
	// stays 3 and (3, 0, 0) still comes out first.
	EXPECT_FALSE(q.add(v3s16(3, 0, 0)));
	EXPECT_TRUE(q.add(v3s16(0, 0, 1)));
	EXPECT_EQ(q.size(), 3u);

	EXPECT_EQ(q.takeFirst(), v3s16(3, 0, 0));
	// Once taken, a value may come back, at the end.
	EXPECT_TRUE(q.add(v3s16(3, 0, 0)));
	EXPECT_EQ(drain(q), (std::vector<v3s16>{v3s16(-1, 2, 0), v3s16(0, 0, 1), v3s16(3, 0, 0)}));
	EXPECT_EQ(q.size(), 0u);
}

// Lends out the map's own liquid queue by reference, so that a test can seed it, empty it and look
// at what a call left behind.
class LiquidMap : public TestMap
{
public:
	using TestMap::TestMap;
	UniqueQueue<v3s16> &liquidQueue() { return m_liquid_queue; }
};

// One block of stone, clean, in which each test carves what it needs; its neighbours are
// not loaded.
class LiquidTest : public ::testing::Test
{
protected:
	LiquidTest() : map(&gamedef)
	{
		// Has to come before fill(), because id("stone") looks the name up among the registered
		// nodes.
		defineBuiltinNodes(gamedef.ndef.get());
		block = map.addBlock(v3s16(0, 0, 0));
		fill(MapNode(id("stone")));
	}

	u16 id(const std::string &name) { return gamedef.ndef->getId(name); }
	MapNode node(const std::string &name, u8 param2 = 0)
	{
		return MapNode(id(name), 0, param2);
	}

	// Writes through the block rather than through map.setNode, then marks the block clean, so
	// that a later modified state comes from what happened after the fill.
	void fill(const MapNode &n)
	{
		for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
			for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
				for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
					block->setNode(x, y, z, n);
		block->resetModified();
	}

	void put(const v3s16 &p, const MapNode &n) { map.setNode(p, n); }
	MapNode at(const v3s16 &p) { return map.getNodeOrIgnore(p); }

	// Starts from an empty map, so the result holds the blocks of this one call and nothing from
	// earlier ones.
	MapBlockPtrMap step()
	{
		MapBlockPtrMap modified;
		map.transformLiquids(modified);
		return modified;
	}

	// Calls until the queue is empty; false if it never empties.
	bool settle()
	{
		// The queue is looked at before each call, so an empty one returns true without stepping.
		// The limit keeps liquid that never comes to rest from hanging the run.
		for (int calls = 0; calls < 200; calls++) {
			if (map.liquidQueue().empty())
				return true;
			step();
		}
		return false;
	}

	// A straight channel of air along +x at y = 1, z = 1, x from 0 to 12, with a source at
	// its start.
	void channel(const std::string &source)
	{
		// The air goes on to x 12, past x 8 where water from x 0 should end, so a flow that runs
		// too far has room to show.
		for (s16 x = 0; x <= 12; x++)
			put(v3s16(x, 1, 1), node("air"));
		put(v3s16(0, 1, 1), node(source));
	}

	// Declared before map, which is given its address: members are built in this order and
	// destroyed in reverse, so gamedef outlives map.
	FakeGameDef gamedef;
	LiquidMap map;
	MapBlock *block;
};

TEST_F(LiquidTest, SourceSpreadsDownChannelToLevelZero)
{
	channel("water_source");
	map.liquidQueue().add(v3s16(0, 1, 1));
	ASSERT_TRUE(settle());
	// The level falls by one per node: 8 - 1 = 7 at x 1, down to 8 - 8 = 0 at x 8. Level 0 is
	// still a flow, but it feeds nothing beside it, so x 9 stays air.
	for (s16 x = 1; x <= 8; x++) {
		SCOPED_TRACE(x);
		EXPECT_EQ(at(v3s16(x, 1, 1)), node("water_flowing", 8 - x));
	}
	for (s16 x = 9; x <= 12; x++)
		EXPECT_EQ(at(v3s16(x, 1, 1)).getContent(), CONTENT_AIR);
	EXPECT_EQ(at(v3s16(0, 1, 1)), node("water_source"));
}

TEST_F(LiquidTest, OneCallHandlesAtMostThreeTimesTheQueue)
{
	// One queued position allows 3 steps: the source, x 1 and x 2. Two allow 6: the source, the
	// stone, x 1, x 2, then x 1 again and x 3.
	struct Case {
		std::vector<v3s16> queued;
		s16 last_flowing;
	};
	// The source and the stone count against the budget without changing, and each new
	// flow queues the one before it again.
	const Case cases[] = {
	    {{v3s16(0, 1, 1)}, 2},
	    {{v3s16(0, 1, 1), v3s16(5, 5, 5)}, 3},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.last_flowing);
		fill(node("stone"));
		channel("water_source");
		// Leftovers from the case before would raise the budget, so the queue must hold just this
		// case's positions when step() runs.
		drain(map.liquidQueue());
		for (const v3s16 &p : c.queued)
			map.liquidQueue().add(p);
		step();
		for (s16 x = 1; x <= 6; x++) {
			SCOPED_TRACE(x);
			EXPECT_EQ(at(v3s16(x, 1, 1)).getContent() == id("water_flowing"),
			          x <= c.last_flowing);
		}
		// Work must be left over, which shows that the call ended at its budget and not because
		// the liquid had settled.
		EXPECT_FALSE(map.liquidQueue().empty());
	}
}

TEST_F(LiquidTest, OneStepDecisions)
{
	typedef std::vector<std::pair<v3s16, MapNode>> Setup;
	// Positions in around are offsets from p0. Whatever is not listed there stays stone, so it can
	// neither feed p0 nor let it fall.
	struct Case {
		const char *what;
		MapNode start;
		Setup around;
		MapNode expected;
	};
	// In param2 the low three bits carry the level and 0x08 marks a falling flow. Under water the
	// expected levels fit adding 4 with a cap at 7: 2 + 4 = 6, while 5 + 4 = 9 becomes 7. Lava
	// instead starts at 0 even under level 7, since it gains one level per call.
	const Case cases[] = {
	    {"air between two sources",
	     node("air"),
	     {{v3s16(-1, 0, 0), node("water_source")}, {v3s16(1, 0, 0), node("water_source")}},
	     node("water_source", 0xF0)},
	    {"air under a source",
	     node("air"),
	     {{v3s16(0, 1, 0), node("water_source")}},
	     node("water_flowing", 7)},
	    {"air above a source",
	     node("air"),
	     {{v3s16(0, -1, 0), node("water_source")}},
	     node("air")},
	    {"fed flow above air falls",
	     node("air"),
	     {{v3s16(1, 0, 0), node("water_source")}, {v3s16(0, -1, 0), node("air")}},
	     node("water_flowing", 0x08 | 7)},
	    {"air under a level-2 flow",
	     node("air"),
	     {{v3s16(0, 1, 0), node("water_flowing", 2)}},
	     node("water_flowing", 6)},
	    {"air under a level-5 flow",
	     node("air"),
	     {{v3s16(0, 1, 0), node("water_flowing", 5)}},
	     node("water_flowing", 7)},
	    {"air beside a fed level-7 flow",
	     node("air"),
	     {{v3s16(1, 0, 0), node("water_flowing", 7)}, {v3s16(2, 0, 0), node("water_source")}},
	     node("water_flowing", 6)},
	    {"a falling flow beside feeds nothing",
	     node("air"),
	     {{v3s16(1, 0, 0), node("water_flowing", 0x08 | 3)}},
	     node("air")},
	    {"a level-0 flow beside feeds nothing",
	     node("air"),
	     {{v3s16(1, 0, 0), node("water_flowing", 0)}},
	     node("air")},
	    {"the first liquid met decides the kind",
	     node("air"),
	     {{v3s16(1, 0, 0), node("water_source")}, {v3s16(-1, 0, 0), node("lava_source")}},
	     node("water_flowing", 7)},
	    {"unfed flow dries up", node("water_flowing", 3), {}, node("air", 0xF0)},
	    {"viscous air under a level-7 flow",
	     node("air"),
	     {{v3s16(0, 1, 0), node("lava_flowing", 7)}},
	     node("lava_flowing", 0)},
	};
	const v3s16 p0(5, 5, 5);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		fill(node("stone"));
		drain(map.liquidQueue());
		put(p0, c.start);
		for (const auto &nb : c.around)
			put(p0 + nb.first, nb.second);
		map.liquidQueue().add(p0);
		step();
		EXPECT_EQ(at(p0), c.expected);
	}
}

TEST_F(LiquidTest, DriedUpFlowDrainsItsFlowingNeighbours)
{
	// None of the three neighbours feeds p0: one below, a falling one and one of level 0.
	const v3s16 p0(5, 5, 5);
	put(p0, node("water_flowing", 3));
	put(p0 + v3s16(1, 0, 0), node("water_flowing", 0));
	put(p0 + v3s16(0, -1, 0), node("water_flowing", 1));
	put(p0 + v3s16(-1, 0, 0), node("water_flowing", 0x08 | 3));
	// Just p0 is queued, so the other three can dry up only if the change at p0 gets them queued
	// in turn.
	map.liquidQueue().add(p0);
	ASSERT_TRUE(settle());
	for (const v3s16 &d : {v3s16(0, 0, 0), v3s16(1, 0, 0), v3s16(0, -1, 0), v3s16(-1, 0, 0)}) {
		// Gives each offset a number of its own in a failure message: 0, 10, -1 and -10.
		SCOPED_TRACE(d.X * 10 + d.Y);
		EXPECT_EQ(at(p0 + d).getContent(), CONTENT_AIR);
	}
}

TEST_F(LiquidTest, ViscousLiquidClimbsOneLevelPerCall)
{
	const v3s16 p0(5, 5, 5);
	put(p0, node("air"));
	put(p0 + v3s16(1, 0, 0), node("lava_flowing", 7));
	put(p0 + v3s16(2, 0, 0), node("lava_source"));
	// Added once for seven calls, so each call has to leave p0 queued for the next or the level
	// stops rising. It ends at 6, one below the level 7 beside it.
	map.liquidQueue().add(p0);
	for (u8 level = 0; level <= 6; level++) {
		SCOPED_TRACE(level);
		step();
		EXPECT_EQ(at(p0), node("lava_flowing", level));
	}
	ASSERT_TRUE(settle());
	EXPECT_EQ(at(p0), node("lava_flowing", 6));
	EXPECT_EQ(at(p0 + v3s16(1, 0, 0)), node("lava_flowing", 7));
}

TEST_F(LiquidTest, NothingToDoChangesNothing)
{
	const v3s16 p0(5, 5, 5);
	put(p0, node("water_flowing", 7));
	put(p0 + v3s16(1, 0, 0), node("water_source"));
	block->resetModified();

	// The cases share one world without a refill. That works because each must leave the nodes,
	// the block state and the queue as it found them.
	const std::vector<std::vector<v3s16>> queues = {
	    {},
	    {v3s16(7, 7, 7)},  // stone
	    {p0},              // already what its neighbours make it
	    {v3s16(40, 0, 0)}, // not loaded
	};
	for (const auto &queued : queues) {
		SCOPED_TRACE(queued.size());
		for (const v3s16 &p : queued)
			map.liquidQueue().add(p);
		EXPECT_TRUE(step().empty());
		EXPECT_TRUE(map.liquidQueue().empty());
		EXPECT_EQ(block->getModified(), MapBlock::CLEAN);
		EXPECT_EQ(at(p0), node("water_flowing", 7));
		EXPECT_EQ(at(v3s16(7, 7, 7)), node("stone"));
	}
}

TEST_F(LiquidTest, UndefinedAlternativeLeavesNodeAlone)
{
	// The source names oil_flowing as its flowing form, but no such node is registered. Air beside
	// it would have to turn into that form, so it must stay air.
	ContentFeatures oil;
	oil.name = "oil_source";
	oil.liquid_type = LIQUID_SOURCE;
	oil.liquid_alternative_flowing = "oil_flowing";
	oil.liquid_alternative_source = "oil_source";
	gamedef.ndef->set(oil.name, oil);

	const v3s16 p0(5, 5, 5);
	put(p0, node("air"));
	put(p0 + v3s16(1, 0, 0), node("oil_source"));
	block->resetModified();
	LogCapture log;
	map.liquidQueue().add(p0);
	EXPECT_TRUE(step().empty());
	EXPECT_EQ(at(p0), node("air"));
	EXPECT_FALSE(log.contains("CONTENT_IGNORE"));
}

TEST_F(LiquidTest, ChangedBlockIsReported)
{
	channel("water_source");
	map.liquidQueue().add(v3s16(0, 1, 1));
	const MapBlockPtrMap modified = step();
	// The channel lies wholly inside block (0, 0, 0), so one entry is expected, pointing at the
	// fixture's own block.
	EXPECT_EQ(modified, (MapBlockPtrMap{{v3s16(0, 0, 0), block}}));
	EXPECT_EQ(block->getModified(), MapBlock::WRITE_NEEDED);
}

TEST_F(LiquidTest, LavaLightsDarkRoom)
{
	// A closed room x 2..8, y 2..4, z 2..8, every node dark, lava at its -x wall.
	for (s16 z = 2; z <= 8; z++)
		for (s16 y = 2; y <= 4; y++)
			for (s16 x = 2; x <= 8; x++)
				put(v3s16(x, y, z), node("air"));
	const v3s16 source(2, 2, 5);
	put(source, node("lava_source"));
	map.liquidQueue().add(source);
	step();

	// Light drops by one per step from the 13 of a new flow: 13 - 1 = 12 right above it. The far
	// corner (8, 4, 8) is 5 + 2 + 3 = 10 steps from (3, 2, 5), which leaves 3.
	const INodeDefManager *ndef = gamedef.ndef.get();
	// New flow at (3,2,5); the node above it is two steps from the source, one from the flow.
	ASSERT_EQ(at(v3s16(3, 2, 5)), node("lava_flowing", 7));
	EXPECT_EQ(at(v3s16(3, 3, 5)).getLight(LIGHTBANK_NIGHT, ndef), 12);
	// Ten steps from the nearest new flow.
	EXPECT_EQ(at(v3s16(8, 4, 8)).getLight(LIGHTBANK_NIGHT, ndef), 13 - 10);
}

} // namespace
