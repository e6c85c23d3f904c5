/*
 * Loads blocks of a map into a voxel buffer, changes nodes there, writes them back and compares
 * the result with the map. The fixture supplies an in-memory map and two node values. A test adds
 * blocks, loads an area with emerge or initialEmerge, stores nodes with setNode, then calls
 * blitBack or blitBackAll. The buffer records for each block position it loads whether the map had
 * the block. That record decides what a later load copies and what blitBackAll writes, so the
 * order of map changes and loads matters in these tests.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "content/content_mapnode.h"
#include "content/nodedef.h"
#include "map/map.h"
#include "map/mapblock.h"
#include "map/mapsector.h"
#include "map/mapvoxelmanipulator.h"
#include "support/fakegamedef.h"
#include "support/logcapture.h"
#include "support/testmap.h"

namespace
{

// Sectors are found by X and Z, and blocks within a sector by Y. The sector must exist, because
// the pointer is used unchecked.
void removeBlock(TestMap &map, const v3s16 &bp)
{
	MapSector *sector = map.findSector(v2s16(bp.X, bp.Z));
	sector->deleteBlock(sector->getBlockCached(bp.Y));
}

// Exposes the record of blocks dealt with.
template <typename Base> class Inspected : public Base
{
public:
	using Base::Base;
	// The base class depends on the template parameter, so its members are only found through
	// this->.
	const std::map<v3s16, bool> &loadedBlocks() const { return this->m_loaded_blocks; }
	// The position must lie inside m_area, as the index is used without a range check here.
	u8 flagsAt(const v3s16 &p) const { return this->m_flags[this->m_area.index(p)]; }
};

class MapVoxelManipulatorTest : public ::testing::Test
{
protected:
	MapVoxelManipulatorTest() : map(&gamedef)
	{
		defineBuiltinNodes(gamedef.ndef.get());
		stone = MapNode(gamedef.ndef->getId("stone"));
		glass = MapNode(gamedef.ndef->getId("glass"));
	}

	// Every position of block `bp` has exactly `flags`.
	template <typename V> bool blockFlagsAre(const V &v, const v3s16 &bp, u8 flags)
	{
		// Multiplying gives the lowest corner for negative blocks too: block -1 starts at -16 and
		// the loops reach -1.
		const v3s16 base = bp * MAP_BLOCKSIZE;
		for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
			for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
				for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
					if (v.flagsAt(base + v3s16(x, y, z)) != flags)
						return false;
		return true;
	}

	// Must stay declared before map, which is constructed with its address and has to be destroyed
	// first.
	FakeGameDef gamedef;
	TestMap map;
	MapNode stone;
	MapNode glass;
};

TEST_F(MapVoxelManipulatorTest, EmergeCopiesEachBlockOnce)
{
	MapBlock *block = map.addFilledBlock(v3s16(0, 0, 0), stone);
	Inspected<MapVoxelManipulator> v(&map);

	// The request covers a few nodes of block 0, but the area grows to the whole block, 0 to 15 on
	// each axis.
	v.emerge(VoxelArea(v3s16(2, 3, 4), v3s16(5, 5, 5)));
	EXPECT_EQ(v.m_area, VoxelArea(v3s16(0, 0, 0), v3s16(15, 15, 15)));
	EXPECT_EQ(v.getNode(v3s16(15, 15, 15)), stone);
	EXPECT_TRUE(blockFlagsAre(v, v3s16(0, 0, 0), 0));

	// Changes the map after the copy was taken. Block 0 is recorded as loaded, so the second
	// emerge leaves the buffer's stone in place.
	block->setNode(1, 1, 1, glass);
	v.emerge(VoxelArea(v3s16(0, 0, 0), v3s16(1, 1, 1)));
	EXPECT_EQ(v.getNode(v3s16(1, 1, 1)), stone);
	EXPECT_EQ(v.loadedBlocks(), (std::map<v3s16, bool>{{v3s16(0, 0, 0), true}}));

	// Clearing drops the record along with the data, which is why the next emerge reads the map
	// again and sees the glass.
	v.clear();
	EXPECT_TRUE(v.loadedBlocks().empty());
	v.emerge(VoxelArea(v3s16(1, 1, 1), v3s16(1, 1, 1)));
	EXPECT_EQ(v.getNode(v3s16(1, 1, 1)), glass);
}

TEST_F(MapVoxelManipulatorTest, MissingBlockIsMarkedAndNeverWritten)
{
	map.addFilledBlock(v3s16(0, 0, 0), stone);
	Inspected<MapVoxelManipulator> v(&map);

	// Node -1 lies in block -1, which the map lacks.
	v.emerge(VoxelArea(v3s16(-1, 0, 0), v3s16(3, 0, 0)));
	// Both blocks are taken whole, so X runs from -16 to 15 although the request spans only -1 to
	// 3.
	EXPECT_EQ(v.m_area, VoxelArea(v3s16(-16, 0, 0), v3s16(15, 15, 15)));
	EXPECT_TRUE(blockFlagsAre(v, v3s16(-1, 0, 0), VOXEL_MISSING));
	EXPECT_TRUE(blockFlagsAre(v, v3s16(0, 0, 0), 0));
	// The absent block is recorded too, with false, which keeps "looked for and not found" apart
	// from "never asked for".
	EXPECT_EQ(v.loadedBlocks(),
	          (std::map<v3s16, bool>{{v3s16(-1, 0, 0), false}, {v3s16(0, 0, 0), true}}));

	// A block the map has gained since gets nothing from the positions left missing.
	MapBlock *late = map.addFilledBlock(v3s16(-1, 0, 0), stone);
	std::map<v3s16, MapBlock *> modified;
	v.blitBack(modified);
	EXPECT_TRUE(modified.empty());
	EXPECT_EQ(late->getModified(), MapBlock::CLEAN);
	// Block-relative X 15 is world X -1, since the block starts at -16.
	EXPECT_EQ(late->getNode(15, 0, 0), stone);
	// Takes the block away again, so that the next write has a stored node but no block to receive
	// it.
	removeBlock(map, v3s16(-1, 0, 0));

	// Even a node stored over a missing position finds no block to go to.
	v.setNode(v3s16(-5, 0, 0), glass);
	v.blitBack(modified);
	EXPECT_TRUE(modified.empty());
	// Writing back does not create blocks.
	EXPECT_EQ(map.findBlock(v3s16(-1, 0, 0)), nullptr);
}

TEST_F(MapVoxelManipulatorTest, BlitBackWritesOnlyChangedNodes)
{
	MapBlock *a = map.addFilledBlock(v3s16(0, 0, 0), stone);
	MapBlock *b = map.addFilledBlock(v3s16(1, 0, 0), stone);
	MapVoxelManipulator v(&map);
	v.emerge(VoxelArea(v3s16(0, 0, 0), v3s16(31, 15, 15)));

	std::map<v3s16, MapBlock *> modified;
	// World X 20 is X 4 of block 1. The stored node equals the one in the map, so nothing is
	// written and neither block is marked as modified.
	v.setNode(v3s16(20, 3, 4), stone);
	v.blitBack(modified);
	EXPECT_TRUE(modified.empty());
	EXPECT_EQ(a->getModified(), MapBlock::CLEAN);
	EXPECT_EQ(b->getModified(), MapBlock::CLEAN);

	v.setNode(v3s16(20, 3, 4), glass);
	v.blitBack(modified);
	EXPECT_EQ(modified, (std::map<v3s16, MapBlock *>{{v3s16(1, 0, 0), b}}));
	EXPECT_EQ(b->getNode(4, 3, 4), glass);
	EXPECT_EQ(b->getModified(), MapBlock::WRITE_NEEDED);
	// The write goes through the block's own setNode, which both marks the block and leaves its
	// name as the reason.
	EXPECT_EQ(b->getModifiedReason(), "setNode");
	EXPECT_EQ(a->getModified(), MapBlock::CLEAN);
}

TEST_F(MapVoxelManipulatorTest, BlitBackWithinABoxWritesOnlyTheBlocksItMeets)
{
	MapBlock *a = map.addFilledBlock(v3s16(0, 0, 0), stone);
	MapBlock *b = map.addFilledBlock(v3s16(1, 0, 0), stone);
	MapVoxelManipulator v(&map);
	v.emerge(VoxelArea(v3s16(0, 0, 0), v3s16(31, 15, 15)));
	// One pending change in each block, so the box alone decides which of them reaches the map.
	v.setNode(v3s16(3, 3, 3), glass);
	v.setNode(v3s16(20, 3, 4), glass);

	std::map<v3s16, MapBlock *> modified;
	// A default-constructed box meets no block, so both changes stay pending in the buffer.
	v.blitBack(modified, VoxelArea());
	EXPECT_TRUE(modified.empty());
	// A box reaching one node into block 1 takes in the whole block.
	v.blitBack(modified, VoxelArea(v3s16(16, 0, 0), v3s16(40, 2, 2)));
	EXPECT_EQ(modified, (std::map<v3s16, MapBlock *>{{v3s16(1, 0, 0), b}}));
	// Node (20,3,4) lies outside the box, whose Y and Z end at 2. It is written because the box
	// selects blocks, not nodes. The box may also run past the loaded area, here to X 40 where the
	// buffer ends at 31.
	EXPECT_EQ(b->getNode(4, 3, 4), glass);
	EXPECT_EQ(a->getNode(3, 3, 3), stone);
}

TEST_F(MapVoxelManipulatorTest, BlitBackSkipsBlocksGoneFromTheMap)
{
	map.addFilledBlock(v3s16(0, 0, 0), stone);
	MapBlock *kept = map.addFilledBlock(v3s16(1, 0, 0), stone);
	MapVoxelManipulator v(&map);
	v.emerge(VoxelArea(v3s16(0, 0, 0), v3s16(31, 0, 0)));
	v.setNode(v3s16(3, 0, 0), glass);
	v.setNode(v3s16(19, 0, 0), glass);
	// Block 0 goes after it was loaded, so the buffer still holds a changed node for a block the
	// map no longer has.
	removeBlock(map, v3s16(0, 0, 0));

	std::map<v3s16, MapBlock *> modified;
	v.blitBack(modified);
	// A gone block is passed over without ending the write: block 1, which comes after it, still
	// gets its node at 19 - 16 = 3.
	EXPECT_EQ(modified, (std::map<v3s16, MapBlock *>{{v3s16(1, 0, 0), kept}}));
	EXPECT_EQ(kept->getNode(3, 0, 0), glass);
}

// blitBack works a block at a time over a box that need not follow block borders.
TEST_F(MapVoxelManipulatorTest, BlitBackOverAnUnalignedBoxStoresEachChangedNode)
{
	MapBlock *left = map.addFilledBlock(v3s16(-1, 0, 0), stone);
	MapBlock *right = map.addFilledBlock(v3s16(0, 0, 0), stone);
	// The last argument makes this a dummy block. The glass stored at X 16 falls into it, and the
	// block must not show up in `modified`.
	map.addSector(v2s16(1, 0))->insertBlock(new MapBlock(&map, v3s16(1, 0, 0), &gamedef, true));
	MapVoxelManipulator v(&map);
	// From the last column of block -1 across block 0 into the dummy block 1; nothing
	// loaded, so only the nodes stored below hold data.
	v.addArea(VoxelArea(v3s16(-1, 2, 3), v3s16(17, 4, 5)));
	// The X values probe the block borders: -1 is the last column of block -1, 0 and 15 are the
	// first and last columns of block 0, and 16 is the first of block 1. A wrong offset at the
	// unaligned start would shift them.
	v.setNode(v3s16(-1, 2, 3), glass);
	v.setNode(v3s16(0, 4, 5), glass);
	v.setNode(v3s16(15, 4, 5), glass);
	v.setNode(v3s16(7, 3, 4), stone);
	v.setNode(v3s16(16, 2, 3), glass);

	std::map<v3s16, MapBlock *> modified;
	v.blitBack(modified);
	EXPECT_EQ(modified,
	          (std::map<v3s16, MapBlock *>{{v3s16(-1, 0, 0), left}, {v3s16(0, 0, 0), right}}));
	EXPECT_EQ(left->getNode(15, 2, 3), glass);
	EXPECT_EQ(right->getNode(0, 4, 5), glass);
	EXPECT_EQ(right->getNode(15, 4, 5), glass);
	EXPECT_EQ(right->getNode(7, 3, 4), stone);
	// One setNode per changed node: the unchanged stone adds nothing.
	EXPECT_EQ(left->getModifiedReason(), "setNode");
	EXPECT_EQ(right->getModifiedReason(), "setNode, setNode");
}

TEST_F(MapVoxelManipulatorTest, InitialEmergeLogsOnlyLargeAreas)
{
	struct Case {
		v3s16 last;
		std::string line;
	};
	// An area up to block 2 has 48 nodes a side, 110592 in all, and logs nothing. Up to block 9 it
	// has 160 a side, 4096000 in all, and logs one line.
	const Case cases[] = {
	    {v3s16(2, 2, 2), ""},
	    {v3s16(9, 9, 9),
	     "initialEmerge: area: (0,0,0)(159,159,159)=160x160x160=4096000 (16MB)"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.last.X);
		// Created anew for each case, so that lines from an earlier case can't be counted.
		LogCapture log;
		Inspected<ManualMapVoxelManipulator> v(&map);
		v.initialEmerge(v3s16(0, 0, 0), c.last);
		// initialEmerge takes block positions. The last node is (last + 1) * 16 - 1, so block 9
		// ends at 159.
		EXPECT_EQ(v.m_area, VoxelArea(v3s16(0, 0, 0),
		                              (c.last + v3s16(1, 1, 1)) * 16 - v3s16(1, 1, 1)));
		if (c.line.empty())
			EXPECT_TRUE(log.texts().empty());
		else
			EXPECT_TRUE(log.contains(c.line));
		const s32 side = c.last.X + 1;
		// The map is empty here, yet each block position gets an entry: 27 for the first case and
		// 1000 for the second.
		EXPECT_EQ(v.loadedBlocks().size(), (size_t)(side * side * side));
	}
}

// For this class emerge only extends the area by the exact box asked for, without rounding to
// blocks. Block 0 is in the map, yet its positions stay missing until initialEmerge is used.
TEST_F(MapVoxelManipulatorTest, ManualEmergeNeverReadsTheMap)
{
	map.addFilledBlock(v3s16(0, 0, 0), stone);
	Inspected<ManualMapVoxelManipulator> v(&map);
	v.emerge(VoxelArea(v3s16(0, 0, 0), v3s16(1, 1, 1)));
	EXPECT_EQ(v.m_area, VoxelArea(v3s16(0, 0, 0), v3s16(1, 1, 1)));
	EXPECT_EQ(v.flagsAt(v3s16(1, 1, 1)), VOXEL_MISSING);
	EXPECT_TRUE(v.loadedBlocks().empty());
}

TEST_F(MapVoxelManipulatorTest, BlitBackAllCopiesBlocksThatWereLoaded)
{
	MapBlock *kept = map.addFilledBlock(v3s16(0, 0, 0), stone);
	map.addFilledBlock(v3s16(2, 0, 0), stone);
	ManualMapVoxelManipulator v(&map);
	// Block 1 is missing when loaded; block 2 is deleted before the write.
	v.initialEmerge(v3s16(0, 0, 0), v3s16(2, 0, 0));
	removeBlock(map, v3s16(2, 0, 0));
	// Loaded into the map only after the manipulator recorded it missing.
	MapBlock *late = map.addFilledBlock(v3s16(1, 0, 0), stone);
	// Stores glass at X 5, 21 and 37, one node in each of the three blocks.
	for (s16 x = 0; x < 48; x += 16)
		v.setNode(v3s16(x + 5, 6, 7), glass);

	LogCapture log;
	std::map<v3s16, MapBlock *> modified;
	v.blitBackAll(&modified);

	EXPECT_EQ(modified, (std::map<v3s16, MapBlock *>{{v3s16(0, 0, 0), kept}}));
	EXPECT_EQ(kept->getNode(5, 6, 7), glass);
	// Unlike blitBack, blitBackAll leaves the block's modified state as it was. The result map is
	// how the caller learns which blocks changed.
	EXPECT_EQ(kept->getModified(), MapBlock::CLEAN);
	EXPECT_EQ(late->getNode(5, 6, 7), stone);
	// A block recorded as missing is skipped silently. Only one that was loaded and has since gone
	// draws the warning.
	EXPECT_FALSE(log.contains("got NULL block (1,0,0)"));
	EXPECT_TRUE(log.contains(
	    "WARNING: ManualMapVoxelManipulator::blitBackAll: got NULL block (2,0,0)"));

	// Without a result map the blocks are still written.
	v.setNode(v3s16(5, 6, 7), stone);
	v.blitBackAll(nullptr);
	EXPECT_EQ(kept->getNode(5, 6, 7), stone);

	// The gone block was forgotten: loading it again copies what the map holds now.
	map.addFilledBlock(v3s16(2, 0, 0), glass);
	v.initialEmerge(v3s16(2, 0, 0), v3s16(2, 0, 0));
	// This position held stone in the buffer before, as only (37,6,7) had been set to glass, so
	// glass here proves a fresh copy.
	EXPECT_EQ(v.getNode(v3s16(32, 0, 0)), glass);
}

} // namespace
