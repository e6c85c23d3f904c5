#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "map/mapblock.h"
#include "support/fakegamedef.h"
#include "support/testmap.h"
#include "util/exceptions.h"

namespace
{

class MapBlockTest : public ::testing::Test
{
protected:
	MapBlockTest() : ids(defineTestNodes(gamedef.ndef.get())), map(&gamedef) {}

	const INodeDefManager *ndef() { return gamedef.ndef.get(); }

	// Every node of `block` set to `n` without touching the modified state.
	void fill(MapBlock &block, const MapNode &n)
	{
		VoxelManipulator v;
		v.addArea(
		    VoxelArea(block.getPosRelative(), block.getPosRelative() + v3s16(15, 15, 15)));
		for (s16 z = 0; z < 16; z++)
			for (s16 y = 0; y < 16; y++)
				for (s16 x = 0; x < 16; x++)
					v.setNode(block.getPosRelative() + v3s16(x, y, z), n);
		block.copyFrom(v);
	}

	// Every node of layer y set to `n` through the checked setter.
	void fillLayer(MapBlock &block, s16 y, const MapNode &n)
	{
		for (s16 z = 0; z < 16; z++)
			for (s16 x = 0; x < 16; x++)
				block.setNode(x, y, z, n);
	}

	u8 dayLight(const MapBlock &block, s16 x, s16 y, s16 z)
	{
		return block.getNode(x, y, z).getLight(LIGHTBANK_DAY, ndef());
	}

	FakeGameDef gamedef;
	TestNodeIds ids;
	TestMap map;
};

TEST_F(MapBlockTest, NewBlockIsAllIgnoreAndNeedsWriting)
{
	MapBlock block(&map, v3s16(1, -2, 3), &gamedef);
	for (s16 z = 0; z < 16; z++)
		for (s16 y = 0; y < 16; y++)
			for (s16 x = 0; x < 16; x++)
				ASSERT_EQ(block.getNode(x, y, z), MapNode(CONTENT_IGNORE));
	EXPECT_EQ(block.getModified(), MapBlock::WRITE_NEEDED);
	EXPECT_EQ(block.getModifiedReason(), "initial, reallocate");
	EXPECT_TRUE(block.getLightingExpired());
	EXPECT_FALSE(block.isDummy());
	EXPECT_FALSE(block.isGenerated());
	EXPECT_EQ(block.getTimestamp(), 0xFFFFFFFFu);
	EXPECT_EQ(block.getPosRelative(), v3s16(16, -32, 48));
}

TEST_F(MapBlockTest, OutsidePositionsThrowWhileNoExGivesIgnore)
{
	MapBlock block(&map, v3s16(0, 0, 0), &gamedef);
	fill(block, MapNode(CONTENT_AIR));
	for (const v3s16 &p : {v3s16(16, 0, 0), v3s16(0, -1, 0), v3s16(0, 0, 16)}) {
		SCOPED_TRACE(testing::Message() << p.X << "," << p.Y << "," << p.Z);
		EXPECT_THROW(block.getNode(p), InvalidPositionException);
		EXPECT_THROW(block.setNode(p, MapNode(CONTENT_AIR)), InvalidPositionException);
		EXPECT_EQ(block.getNodeNoEx(p), MapNode(CONTENT_IGNORE));
	}
	EXPECT_EQ(block.getNodeNoEx(v3s16(15, 15, 15)), MapNode(CONTENT_AIR));
}

TEST_F(MapBlockTest, DummyBlockThrowsOnEveryNodeAccess)
{
	MapBlock block(&map, v3s16(0, 0, 0), &gamedef, true);
	ASSERT_TRUE(block.isDummy());
	const v3s16 p(1, 2, 3);
	const MapNode n(CONTENT_AIR);
	VoxelManipulator v;
	v.addArea(VoxelArea(v3s16(0, 0, 0), v3s16(15, 15, 15)));
	VoxelPosSet sources;
	const std::vector<std::function<void()>> accesses = {
	    [&] { block.getNode(p); },
	    [&] { block.setNode(p, n); },
	    [&] { block.getNodeNoCheck(p); },
	    [&] { block.setNodeNoCheck(p, n); },
	    [&] { block.copyTo(v); },
	    [&] { block.copyFrom(v); },
	    [&] { block.propagateSunlight(sources); },
	};
	for (size_t i = 0; i < accesses.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_THROW(accesses[i](), InvalidPositionException);
	}
	EXPECT_EQ(block.getNodeNoEx(p), MapNode(CONTENT_IGNORE));
	block.updateDayNightDiff();
	EXPECT_FALSE(block.getDayNightDiff());
}

TEST_F(MapBlockTest, TimestampRaisesToWriteAtUnloadThenSetNodeToWriteNeeded)
{
	MapBlock block(&map, v3s16(0, 0, 0), &gamedef);
	block.resetModified();
	EXPECT_EQ(block.getModified(), MapBlock::CLEAN);
	EXPECT_EQ(block.getModifiedReason(), "none");

	block.setTimestamp(1234);
	EXPECT_EQ(block.getModified(), MapBlock::WRITE_AT_UNLOAD);
	EXPECT_EQ(block.getModifiedReason(), "setTimestamp");
	EXPECT_EQ(block.getTimestamp(), 1234u);
	EXPECT_EQ(block.getDiskTimestamp(), 1234u);

	// At the same state the disk timestamp stays where the raise left it.
	block.setTimestamp(99);
	EXPECT_EQ(block.getDiskTimestamp(), 1234u);
	EXPECT_EQ(block.getModifiedReason(), "setTimestamp, setTimestamp");

	block.setNode(0, 0, 0, MapNode(CONTENT_AIR));
	EXPECT_EQ(block.getModified(), MapBlock::WRITE_NEEDED);
	EXPECT_EQ(block.getModifiedReason(), "setNode");
	EXPECT_EQ(block.getDiskTimestamp(), 99u);
}

TEST_F(MapBlockTest, ReasonStopsGrowingAfterFortyCharacters)
{
	MapBlock block(&map, v3s16(0, 0, 0), &gamedef);
	block.resetModified();
	for (int i = 0; i < 6; i++)
		block.setNode(0, 0, 0, MapNode(CONTENT_AIR));
	const std::string cut = "setNode, setNode, setNode, setNode, setNode...";
	EXPECT_EQ(block.getModifiedReason(), cut);
	block.setNodeNoCheck(1, 1, 1, MapNode(CONTENT_AIR));
	block.markModified(MapBlock::WRITE_NEEDED, "other");
	EXPECT_EQ(block.getModifiedReason(), cut);

	block.resetModified();
	block.setNode(0, 0, 0, MapNode(CONTENT_AIR));
	EXPECT_EQ(block.getModifiedReason(), "setNode");
}

// Nodes changed in place leave the modified state and reason as many setNode calls would,
// from a clean block and after another reason, short of the cut and past it.
TEST_F(MapBlockTest, EditedNodesCountAsThatManySetNodeCalls)
{
	for (bool other_first : {false, true})
		for (s32 changed : {0, 1, 3, 40}) {
			SCOPED_TRACE(std::to_string(changed) +
			             (other_first ? " after another" : ""));
			MapBlock edited(&map, v3s16(0, 0, 0), &gamedef);
			MapBlock set(&map, v3s16(0, 0, 0), &gamedef);
			for (MapBlock *block : {&edited, &set}) {
				block->resetModified();
				if (other_first)
					block->markModified(MapBlock::WRITE_NEEDED, "other");
			}
			const MapNode stone(ids.stone);
			edited.editNodes([&](MapNode *nodes) {
				for (s32 i = 0; i < changed; i++)
					nodes[i] = stone;
				return changed;
			});
			for (s32 i = 0; i < changed; i++)
				set.setNode(i % 16, i / 16 % 16, i / 256, stone);
			EXPECT_EQ(edited.getModified(), set.getModified());
			EXPECT_EQ(edited.getModifiedReason(), set.getModifiedReason());
			EXPECT_EQ(std::memcmp(edited.nodesNoCheck(), set.nodesNoCheck(),
			                      MAP_BLOCK_NODECOUNT * sizeof(MapNode)),
			          0);
		}
}

TEST_F(MapBlockTest, SettersRaiseOnlyWhenTheyShould)
{
	struct Case {
		const char *name;
		std::function<void(MapBlock &)> act;
		u32 state;
		const char *reason;
	};
	const std::vector<Case> cases = {
	    {"lower raise", [](MapBlock &b) { b.markModified(MapBlock::CLEAN, "x"); },
	     MapBlock::WRITE_NEEDED, "initial, reallocate"},
	    {"lower raise after reset",
	     [](MapBlock &b) {
		     b.resetModified();
		     b.markModified(MapBlock::WRITE_AT_UNLOAD, "a");
		     b.markModified(MapBlock::CLEAN, "b");
	     },
	     MapBlock::WRITE_AT_UNLOAD, "a"},
	    {"higher raise replaces the reason",
	     [](MapBlock &b) {
		     b.resetModified();
		     b.markModified(MapBlock::WRITE_AT_UNLOAD, "a");
		     b.markModified(MapBlock::WRITE_NEEDED, "b");
	     },
	     MapBlock::WRITE_NEEDED, "b"},
	    {"lighting expired unchanged",
	     [](MapBlock &b) {
		     b.resetModified();
		     b.setLightingExpired(true);
	     },
	     MapBlock::CLEAN, "none"},
	    {"lighting expired changed",
	     [](MapBlock &b) {
		     b.resetModified();
		     b.setLightingExpired(false);
	     },
	     MapBlock::WRITE_NEEDED, "setLightingExpired"},
	    {"underground unchanged",
	     [](MapBlock &b) {
		     b.resetModified();
		     b.setIsUnderground(false);
	     },
	     MapBlock::WRITE_NEEDED, "setIsUnderground"},
	    {"generated unchanged",
	     [](MapBlock &b) {
		     b.resetModified();
		     b.setGenerated(false);
	     },
	     MapBlock::CLEAN, "none"},
	    {"generated changed",
	     [](MapBlock &b) {
		     b.resetModified();
		     b.setGenerated(true);
	     },
	     MapBlock::WRITE_NEEDED, "setGenerated"},
	    {"copyFrom leaves the state",
	     [](MapBlock &b) {
		     b.resetModified();
		     VoxelManipulator v;
		     v.addArea(VoxelArea(v3s16(0, 0, 0), v3s16(15, 15, 15)));
		     b.copyFrom(v);
	     },
	     MapBlock::CLEAN, "none"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		MapBlock block(&map, v3s16(0, 0, 0), &gamedef);
		c.act(block);
		EXPECT_EQ(block.getModified(), c.state);
		EXPECT_EQ(block.getModifiedReason(), c.reason);
	}
}

TEST_F(MapBlockTest, DayNightDifference)
{
	const MapNode air_lit(CONTENT_AIR, 0x0F);
	struct Case {
		const char *name;
		MapNode fill;
		bool with_glass;
		bool expected;
	};
	const std::vector<Case> cases = {
	    {"air with equal banks", MapNode(CONTENT_AIR, 0x33), false, false},
	    {"air with differing banks", air_lit, false, false},
	    {"one differing non-air node", air_lit, true, true},
	    {"stone ignores param1", MapNode(ids.stone, 0x0F), false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		MapBlock block(&map, v3s16(0, 0, 0), &gamedef);
		fill(block, c.fill);
		if (c.with_glass)
			block.setNode(3, 4, 5, MapNode(ids.glass, 0x0F));
		block.updateDayNightDiff();
		EXPECT_EQ(block.getDayNightDiff(), c.expected);
	}
}

TEST_F(MapBlockTest, DescribeMapBlock)
{
	EXPECT_EQ(describeMapBlock(nullptr), "NULL");

	MapBlock fresh(&map, v3s16(1, -2, 3), &gamedef);
	EXPECT_EQ(describeMapBlock(&fresh),
	          "( 1,-2, 3), WRITE_NEEDED,    is_gen [ ], is_ug [ ], "
	          "mesh_exp [ ], lighting_exp [X], content {IGNORE (full)}");

	MapBlock air(&map, v3s16(-10, 0, 100), &gamedef);
	fill(air, MapNode(CONTENT_AIR));
	air.setGenerated(true);
	air.setIsUnderground(true);
	air.setLightingExpired(false);
	air.setMeshExpired(true);
	air.resetModified();
	EXPECT_EQ(describeMapBlock(&air), "(-10, 0,100), CLEAN,           is_gen [X], is_ug [X], "
	                                  "mesh_exp [X], lighting_exp [ ], content {AIR (full)}");

	MapBlock mixed(&map, v3s16(0, 0, 0), &gamedef);
	mixed.setNode(0, 0, 0, MapNode(CONTENT_AIR));
	mixed.resetModified();
	mixed.setTimestamp(5);
	EXPECT_EQ(describeMapBlock(&mixed),
	          "( 0, 0, 0), WRITE_AT_UNLOAD, is_gen [ ], is_ug [ ], "
	          "mesh_exp [ ], lighting_exp [X], content {IGNORE, AIR}");

	MapBlock stone(&map, v3s16(0, 0, 0), &gamedef);
	fill(stone, MapNode(ids.stone));
	stone.markModified(7, "odd");
	EXPECT_EQ(describeMapBlock(&stone),
	          "( 0, 0, 0), unknown getModified()=7, is_gen [ ], "
	          "is_ug [ ], mesh_exp [ ], lighting_exp [X], content {}");

	MapBlock dummy(&map, v3s16(0, 0, 0), &gamedef, true);
	EXPECT_EQ(describeMapBlock(&dummy), "( 0, 0, 0), WRITE_NEEDED,    is_gen [ ], is_ug [ ], "
	                                    "mesh_exp [ ], lighting_exp [X], Dummy");
}

TEST_F(MapBlockTest, GetNodeParentReachesNeighboursThroughTheMap)
{
	MapBlock *block = map.addBlock(v3s16(0, 0, 0));
	MapBlock *west = map.addBlock(v3s16(-1, 0, 0));
	west->setNode(15, 0, 0, MapNode(ids.stone));
	block->setNode(0, 0, 0, MapNode(ids.glass));

	EXPECT_EQ(block->getNodeParent(v3s16(0, 0, 0)), MapNode(ids.glass));
	EXPECT_EQ(block->getNodeParent(v3s16(-1, 0, 0)), MapNode(ids.stone));
	EXPECT_THROW(block->getNodeParent(v3s16(16, 0, 0)), InvalidPositionException);
}

TEST_F(MapBlockTest, CopyToAndFromAManipulator)
{
	MapBlock block(&map, v3s16(1, 0, -1), &gamedef);
	block.setNode(2, 3, 4, MapNode(ids.stone));
	const v3s16 base = block.getPosRelative();
	VoxelManipulator v;
	v.addArea(VoxelArea(base - v3s16(1, 1, 1), base + v3s16(16, 16, 16)));
	block.copyTo(v);
	EXPECT_EQ(v.getNodeNoEx(base + v3s16(2, 3, 4)), MapNode(ids.stone));
	EXPECT_EQ(v.getNodeNoEx(base + v3s16(15, 15, 15)), MapNode(CONTENT_IGNORE));
	EXPECT_EQ(v.m_flags[v.m_area.index(base)], 0);
	EXPECT_EQ(v.m_flags[v.m_area.index(base - v3s16(1, 1, 1))], VOXEL_UNLOADED);

	v.setNode(base + v3s16(15, 0, 15), MapNode(ids.glass));
	block.copyFrom(v);
	EXPECT_EQ(block.getNode(15, 0, 15), MapNode(ids.glass));
	EXPECT_EQ(block.getNode(2, 3, 4), MapNode(ids.stone));
}

// Sunlight through one block at (0,0,0) of the test map, with optional blocks above and
// below. All nodes start at light 0.
class SunlightTest : public MapBlockTest
{
protected:
	SunlightTest() : block(map.addBlock(v3s16(0, 0, 0))) {}

	MapBlock *addAbove(const MapNode &bottom_layer)
	{
		MapBlock *above = map.addBlock(v3s16(0, 1, 0));
		fillLayer(*above, 0, bottom_layer);
		return above;
	}
	MapBlock *addBelow(const MapNode &top_layer)
	{
		MapBlock *below = map.addBlock(v3s16(0, -1, 0));
		fillLayer(*below, 15, top_layer);
		return below;
	}
	// Positions collected per layer y.
	std::vector<int> collectedPerLayer() const
	{
		std::vector<int> counts(16, 0);
		for (const auto &entry : sources)
			counts[entry.first.Y]++;
		return counts;
	}

	MapBlock *block;
	VoxelPosSet sources;
};

TEST_F(SunlightTest, OpenSkyLightsEverythingAndCollectsAll)
{
	fill(*block, MapNode(CONTENT_AIR));
	EXPECT_TRUE(block->propagateSunlight(sources));
	EXPECT_EQ(sources.size(), 4096u);
	for (s16 z = 0; z < 16; z++)
		for (s16 y = 0; y < 16; y++)
			for (s16 x = 0; x < 16; x++)
				ASSERT_EQ(dayLight(*block, x, y, z), 15);
	EXPECT_EQ(block->getNode(0, 0, 0).getLight(LIGHTBANK_NIGHT, ndef()), 0);
}

TEST_F(SunlightTest, OpaqueLayerStopsTheLight)
{
	// Lit air below the layer must keep its own light, not be darkened.
	fill(*block, MapNode(CONTENT_AIR, 0x03));
	fillLayer(*block, 8, MapNode(ids.stone, 0x0A));
	EXPECT_TRUE(block->propagateSunlight(sources));
	const std::vector<int> counts = collectedPerLayer();
	for (s16 y = 0; y < 16; y++)
		EXPECT_EQ(counts[y], y >= 9 ? 256 : 0) << "y=" << y;
	EXPECT_EQ(dayLight(*block, 5, 9, 5), 15);
	EXPECT_EQ(block->getNode(5, 8, 5), MapNode(ids.stone, 0x0A));
	EXPECT_EQ(dayLight(*block, 5, 7, 5), 3);
	// The sector position is part of each collected position.
	EXPECT_EQ(sources.count(v3s16(0, 15, 0)), 1u);
}

TEST_F(SunlightTest, UndergroundWithoutBlockAboveStaysDark)
{
	fill(*block, MapNode(CONTENT_AIR));
	block->setIsUnderground(true);
	EXPECT_TRUE(block->propagateSunlight(sources));
	EXPECT_TRUE(sources.empty());
	EXPECT_EQ(dayLight(*block, 0, 15, 0), 0);
}

TEST_F(SunlightTest, NoBlockAboveAndAnOpaqueTopMeansNoSun)
{
	fill(*block, MapNode(CONTENT_AIR));
	fillLayer(*block, 15, MapNode(ids.leaves));
	EXPECT_TRUE(block->propagateSunlight(sources));
	EXPECT_TRUE(sources.empty());
}

TEST_F(SunlightTest, BlockAboveDecidesWhetherSunEnters)
{
	struct Case {
		const char *name;
		MapNode above_bottom;
		bool underground;
		u8 expected_top;
	};
	const std::vector<Case> cases = {
	    {"sunlit air above", MapNode(CONTENT_AIR, 0x0F), true, 15},
	    {"dim air above", MapNode(CONTENT_AIR, 0x0E), false, 0},
	    {"ignore above", MapNode(CONTENT_IGNORE), false, 15},
	    {"ignore above underground", MapNode(CONTENT_IGNORE), true, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestMap m(&gamedef);
		MapBlock *b = m.addBlock(v3s16(0, 0, 0));
		MapBlock *above = m.addBlock(v3s16(0, 1, 0));
		fillLayer(*above, 0, c.above_bottom);
		fill(*b, MapNode(CONTENT_AIR));
		b->setIsUnderground(c.underground);
		VoxelPosSet s;
		b->propagateSunlight(s);
		EXPECT_EQ(dayLight(*b, 7, 15, 7), c.expected_top);
		EXPECT_EQ(dayLight(*b, 7, 0, 7), c.expected_top);
		EXPECT_EQ(s.size(), c.expected_top ? 4096u : 0u);
	}
}

TEST_F(SunlightTest, DimmedSunlightFadesDownTheColumn)
{
	addAbove(MapNode(CONTENT_AIR, 0x0F));
	fill(*block, MapNode(CONTENT_AIR));
	fillLayer(*block, 15, MapNode(ids.leaves));
	EXPECT_TRUE(block->propagateSunlight(sources));
	// 13 under the leaves, one less per node, 2 is the last collected level.
	for (s16 y = 15; y >= 0; y--) {
		const int expected = y >= 3 ? y - 2 : 0;
		EXPECT_EQ(dayLight(*block, 4, y, 4), expected) << "y=" << y;
	}
	const std::vector<int> counts = collectedPerLayer();
	for (s16 y = 0; y < 16; y++)
		EXPECT_EQ(counts[y], y >= 4 ? 256 : 0) << "y=" << y;
}

TEST_F(SunlightTest, OneOddNodeInASunlitColumn)
{
	// Column (3, 5) is air but for the node at y = 8, or all one kind that dims sunlight;
	// its neighbours stay plain air in full sun.
	struct Case {
		const char *name;
		MapNode odd;
		bool whole_column;
		std::vector<u8> day_from_top;
	};
	const std::vector<Case> cases = {
	    {"leaves all the way",
	     MapNode(ids.leaves),
	     true,
	     {13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0}},
	    {"one leaves node",
	     MapNode(ids.leaves),
	     false,
	     {15, 15, 15, 15, 15, 15, 15, 13, 12, 11, 10, 9, 8, 7, 6, 5}},
	    {"one stone node",
	     MapNode(ids.stone),
	     false,
	     {15, 15, 15, 15, 15, 15, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
	    {"one glass node", MapNode(ids.glass), false, std::vector<u8>(16, 15)},
	    // Alike in content but not in light: its night light must stay its own.
	    {"one air node lit at night", MapNode(CONTENT_AIR, 0x30), false,
	     std::vector<u8>(16, 15)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestMap m(&gamedef);
		MapBlock *b = m.addBlock(v3s16(0, 0, 0));
		fillLayer(*m.addBlock(v3s16(0, 1, 0)), 0, MapNode(CONTENT_AIR, 0x0F));
		fill(*b, MapNode(CONTENT_AIR));
		for (s16 y = 0; y < 16; y++)
			if (c.whole_column || y == 8)
				b->setNode(3, y, 5, c.odd);
		VoxelPosSet s;
		EXPECT_TRUE(b->propagateSunlight(s));
		size_t collected = 0;
		for (s16 y = 0; y < 16; y++) {
			const u8 expected = c.day_from_top[15 - y];
			EXPECT_EQ(dayLight(*b, 3, y, 5), expected) << "y=" << y;
			EXPECT_EQ(dayLight(*b, 4, y, 5), 15) << "y=" << y;
			collected += expected >= 2 ? 1 : 0;
		}
		EXPECT_EQ(s.size(), 255 * 16 + collected);
		const MapNode odd = b->getNode(3, 8, 5);
		EXPECT_EQ(odd.getContent(), c.odd.getContent());
		EXPECT_EQ(odd.getLight(LIGHTBANK_NIGHT, ndef()),
		          c.odd.getLight(LIGHTBANK_NIGHT, ndef()));
		EXPECT_EQ(b->getNode(3, 7, 5).getLight(LIGHTBANK_NIGHT, ndef()),
		          c.whole_column ? c.odd.getLight(LIGHTBANK_NIGHT, ndef()) : 0);
	}
}

TEST_F(SunlightTest, AnswerForTheBlockBelow)
{
	struct Case {
		const char *name;
		MapNode below_top;
		bool underground;
		bool expected;
	};
	const std::vector<Case> cases = {
	    {"sunlit below under sun", MapNode(CONTENT_AIR, 0x0F), false, true},
	    {"dark below under sun", MapNode(CONTENT_AIR, 0x00), false, false},
	    {"sunlit below under dark", MapNode(CONTENT_AIR, 0x0F), true, false},
	    {"dark below under dark", MapNode(CONTENT_AIR, 0x05), true, true},
	    {"opaque below", MapNode(ids.stone), false, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestMap m(&gamedef);
		MapBlock *b = m.addBlock(v3s16(0, 0, 0));
		MapBlock *below = m.addBlock(v3s16(0, -1, 0));
		fillLayer(*below, 15, c.below_top);
		fill(*b, MapNode(CONTENT_AIR));
		b->setIsUnderground(c.underground);
		VoxelPosSet s;
		EXPECT_EQ(b->propagateSunlight(s), c.expected);
	}
}

TEST_F(SunlightTest, OneDisagreeingColumnIsEnough)
{
	MapBlock *below = addBelow(MapNode(CONTENT_AIR, 0x0F));
	below->setNode(9, 15, 3, MapNode(CONTENT_AIR));
	fill(*block, MapNode(CONTENT_AIR));
	EXPECT_FALSE(block->propagateSunlight(sources));
	EXPECT_EQ(sources.size(), 4096u);
}

TEST_F(MapBlockTest, TempModsReportChanges)
{
	MapBlock block(&map, v3s16(0, 0, 0), &gamedef);
	const v3s16 p(1, 2, 3);
	const TempNodeMod crack{2, 3};
	EXPECT_TRUE(block.setTempMod(p, crack));
	EXPECT_FALSE(block.setTempMod(p, crack));
	EXPECT_TRUE(block.setTempMod(p, TempNodeMod{2, 4}));
	EXPECT_TRUE(block.setTempMod(p, TempNodeMod{1, 4}));
	// Positions just outside the block are valid keys.
	EXPECT_TRUE(block.setTempMod(v3s16(-1, 0, 16), crack));

	TempNodeModMap copy;
	copy[v3s16(9, 9, 9)] = crack;
	block.copyTempMods(copy);
	ASSERT_EQ(copy.size(), 2u);
	EXPECT_EQ(copy[p], (TempNodeMod{1, 4}));

	EXPECT_TRUE(block.clearTempMod(p));
	EXPECT_FALSE(block.clearTempMod(p));
	EXPECT_FALSE(block.clearTempMod(v3s16(5, 5, 5)));
}

class FakeMesh : public BlockMesh
{
};

class FakeMeshBuilder : public IBlockMeshBuilder
{
public:
	BlockMeshHandle buildBlockMesh(MapBlock &block, u32 daynight_ratio) override
	{
		blocks.push_back(&block);
		ratios.push_back(daynight_ratio);
		BlockMeshHandle mesh = std::make_shared<FakeMesh>();
		last = mesh;
		return mesh;
	}

	std::vector<MapBlock *> blocks;
	std::vector<u32> ratios;
	std::weak_ptr<BlockMesh> last;
};

TEST_F(MapBlockTest, UpdateMeshSwapsInTheNewMesh)
{
	FakeMeshBuilder builder;
	std::weak_ptr<BlockMesh> first;
	{
		MapBlock block(&map, v3s16(0, 0, 0), &gamedef);
		EXPECT_EQ(block.getMesh(), nullptr);

		block.setMeshExpired(true);
		block.updateMesh(600, builder);
		first = builder.last;
		EXPECT_EQ(block.getMesh(), first.lock());
		EXPECT_FALSE(block.getMeshExpired());

		block.setMeshExpired(true);
		block.updateMesh(1000, builder);
		EXPECT_TRUE(first.expired());
		EXPECT_EQ(block.getMesh(), builder.last.lock());
		EXPECT_FALSE(block.getMeshExpired());
		EXPECT_EQ(builder.blocks, (std::vector<MapBlock *>{&block, &block}));
		EXPECT_EQ(builder.ratios, (std::vector<u32>{600, 1000}));
		EXPECT_EQ(builder.last.use_count(), 1);
	}
	EXPECT_TRUE(builder.last.expired());
}

} // namespace
