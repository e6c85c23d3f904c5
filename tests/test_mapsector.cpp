/*
 * Checks how a map column stores its blocks, how its metadata is read and written, and how the map
 * finds nodes through sector and block. The first fixture works on one sector built directly, the
 * metadata tests feed byte streams to deSerialize(), and the last fixture goes through a TestMap.
 * Both the sector and the map remember their last successful lookup, so several tests repeat a
 * lookup on purpose to show that the remembered pointer is neither stale nor lost.
 */
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "map/map.h"
#include "map/mapblock.h"
#include "map/mapsector.h"
#include "support/fakegamedef.h"
#include "support/logcapture.h"
#include "support/testmap.h"
#include "util/debug.h"
#include "util/exceptions.h"

namespace
{

class MapSectorTest : public ::testing::Test
{
protected:
	MapSectorTest() : map(&gamedef), sector(&map, v2s16(2, -3), &gamedef) {}

	// Creation and insertion are separate steps. Once inserted, the block belongs to the sector,
	// so callers may compare the returned pointer but must not free it. The y must be unused, or
	// creation aborts.
	MapBlock *insertAt(s16 y)
	{
		MapBlock *block = sector.createBlankBlockNoInsert(y);
		sector.insertBlock(block);
		return block;
	}

	// Members are built in this order and destroyed in reverse, so the game definition and map
	// outlive the sector that points to them.
	FakeGameDef gamedef;
	TestMap map;
	ServerMapSector sector;
};

TEST_F(MapSectorTest, KindsAndNewBlockPosition)
{
	ClientMapSector client(&map, v2s16(0, 0), &gamedef);
	EXPECT_EQ(sector.getId(), 0u);
	EXPECT_EQ(client.getId(), 1u);
	EXPECT_FALSE(sector.meta_unsaved);

	// A block that was never inserted still belongs to the caller, hence the unique_ptr. The
	// sector's 2D position supplies x and z: (2, -3) with y 7 gives (2, 7, -3).
	std::unique_ptr<MapBlock> loose(sector.createBlankBlockNoInsert(7));
	EXPECT_EQ(loose->getPos(), v3s16(2, 7, -3));
	EXPECT_EQ(loose->getParent(), &map);
	EXPECT_EQ(sector.getBlockCached(7), nullptr);
}

TEST_F(MapSectorTest, MissingBlockIsNullUntilInserted)
{
	EXPECT_EQ(sector.getBlockCached(5), nullptr);
	// The repeated miss checks that a failed lookup is not remembered in a way that would hide the
	// block inserted next.
	EXPECT_EQ(sector.getBlockCached(5), nullptr);
	MapBlock *block = insertAt(5);
	EXPECT_EQ(sector.getBlockCached(5), block);
	EXPECT_EQ(sector.getBlockCached(5), block);
}

TEST_F(MapSectorTest, OccupiedYThrowsAndKeepsTheFirstBlock)
{
	MapBlock *first = insertAt(1);
	// Built by hand because createBlankBlockNoInsert() aborts on an occupied y. The refused insert
	// leaves ownership here, so the unique_ptr frees it.
	std::unique_ptr<MapBlock> second(new MapBlock(&map, v3s16(2, 1, -3), &gamedef));
	try {
		sector.insertBlock(second.get());
		FAIL() << "no exception";
	} catch (AlreadyExistsException &e) {
		EXPECT_STREQ(e.what(), "Block already exists");
	}
	EXPECT_EQ(sector.getBlockCached(1), first);
	std::vector<MapBlock *> blocks;
	sector.getBlocks(blocks);
	EXPECT_EQ(blocks, std::vector<MapBlock *>{first});
}

TEST_F(MapSectorTest, DeletingTheCachedBlockClearsTheCache)
{
	MapBlock *block = insertAt(0);
	MapBlock *other = insertAt(4);
	// This lookup makes block the cached one. If deleteBlock() left the cache alone, the next
	// lookup at y 0 would return a dangling pointer.
	ASSERT_EQ(sector.getBlockCached(0), block);
	sector.deleteBlock(block);
	EXPECT_EQ(sector.getBlockCached(0), nullptr);
	EXPECT_EQ(sector.getBlockCached(4), other);

	// The lookup just above cached the block at y 4, so deleting everything has to reset the cache
	// as well.
	sector.deleteBlocks();
	EXPECT_EQ(sector.getBlockCached(4), nullptr);
}

TEST_F(MapSectorTest, BlocksComeBackInAscendingY)
{
	MapBlock *b3 = insertAt(3);
	MapBlock *bm1 = insertAt(-1);
	MapBlock *b0 = insertAt(0);
	// The leading null shows that getBlocks() appends to the vector instead of replacing its
	// contents.
	std::vector<MapBlock *> blocks{nullptr};
	sector.getBlocks(blocks);
	EXPECT_EQ(blocks, (std::vector<MapBlock *>{nullptr, bm1, b0, b3}));
}

TEST_F(MapSectorTest, WrongColumnOrOccupiedCreateIsFatal)
{
	insertAt(0);
	EXPECT_DEATH(sector.createBlankBlockNoInsert(0), "getBlockBuffered\\(y\\) == 0");
	// Only the column is wrong here, z 3 instead of -3. Y 9 is free, so the occupied check cannot
	// be what stops it.
	EXPECT_DEATH(sector.insertBlock(new MapBlock(&map, v3s16(2, 9, 3), &gamedef)),
	             "p2d == m_pos");
}

// 0x15 is 21, the last accepted version. 0xff must be compared as 255, since as a signed byte it
// would be -1 and slip under the limit. An empty stream is refused too.
TEST(ServerMapSectorMeta, VersionsByByte)
{
	struct Case {
		std::string bytes;
		bool accepted;
	};
	const std::vector<Case> cases = {
	    {std::string(1, '\x15'), true},
	    {std::string(1, '\x00'), true},
	    {std::string(1, '\x16'), false},
	    {std::string(1, '\xff'), false},
	    {"", false},
	};
	FakeGameDef gamedef;
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "size " << c.bytes.size() << " first "
		                                << (c.bytes.empty() ? -1 : (u8)c.bytes[0]));
		// A new map per case keeps a sector accepted earlier from spoiling the check that a
		// refused record adds nothing.
		TestMap map(&gamedef);
		std::istringstream is(c.bytes);
		if (!c.accepted) {
			try {
				ServerMapSector::deSerialize(is, &map, v2s16(1, 2), map.sectors(),
				                             &gamedef);
				FAIL() << "no exception";
			} catch (VersionMismatchException &e) {
				EXPECT_STREQ(e.what(), "ERROR: MapSector format not supported");
			}
			EXPECT_TRUE(map.sectors().empty());
			continue;
		}
		ServerMapSector *sector =
		    ServerMapSector::deSerialize(is, &map, v2s16(1, 2), map.sectors(), &gamedef);
		ASSERT_NE(sector, nullptr);
		EXPECT_EQ(sector->getPos(), v2s16(1, 2));
		// deSerialize() enters the new sector in the table it was given, so the returned pointer
		// is not the caller's to free.
		EXPECT_EQ(map.findSector(v2s16(1, 2)), sector);
	}
}

// The record is the version byte alone. The position is not in it, so the same byte can be read
// back as a sector at (4, 4).
TEST(ServerMapSectorMeta, WrittenRecordReadsBack)
{
	FakeGameDef gamedef;
	TestMap map(&gamedef);
	ServerMapSector sector(&map, v2s16(0, 0), &gamedef);
	std::ostringstream os;
	sector.serialize(os, 21);
	EXPECT_EQ(os.str(), std::string(1, '\x15'));
	std::istringstream is(os.str());
	EXPECT_NE(ServerMapSector::deSerialize(is, &map, v2s16(4, 4), map.sectors(), &gamedef),
	          nullptr);
}

TEST(ServerMapSectorMeta, ExistingSectorIsReturnedWithAWarning)
{
	FakeGameDef gamedef;
	TestMap map(&gamedef);
	MapSector *existing = map.addSector(v2s16(-5, 6));
	MapBlock *block = map.addBlock(v3s16(-5, 0, 6));
	std::istringstream is(std::string(1, '\x15'));
	// The capture has to exist before deSerialize() runs, or the warning would go elsewhere.
	DstreamCapture capture;
	ServerMapSector *sector =
	    ServerMapSector::deSerialize(is, &map, v2s16(-5, 6), map.sectors(), &gamedef);
	EXPECT_EQ(sector, existing);
	EXPECT_EQ(sector->getBlockCached(0), block);
	EXPECT_EQ(map.sectors().size(), 1u);
	EXPECT_EQ(capture.text(), "WARNING: deSerializing existent sectors not supported at the "
	                          "moment, because code hasn't been tested.\n");
}

class MapLookupTest : public ::testing::Test
{
protected:
	// ids depends on gamedef.ndef, so gamedef must stay declared before it.
	MapLookupTest() : ids(defineTestNodes(gamedef.ndef.get())), map(&gamedef) {}

	FakeGameDef gamedef;
	TestNodeIds ids;
	TestMap map;
};

// Blocks are 16 nodes wide and positions round down, so node -1 lies in block -1 at local 15;
// rounding toward zero would pick block 0. A node never set in an existing block reads as
// CONTENT_IGNORE.
TEST_F(MapLookupTest, NodesByPositionAcrossBlocks)
{
	MapBlock *west = map.addBlock(v3s16(-1, 0, 0));
	west->setNode(15, 0, 0, MapNode(ids.stone, 0, 0x03));
	map.addBlock(v3s16(0, -1, 0))->setNode(0, 15, 0, MapNode(ids.glass));

	EXPECT_EQ(map.getNode(v3s16(-1, 0, 0)), MapNode(ids.stone, 0, 0x03));
	EXPECT_EQ(map.getNodeOrIgnore(v3s16(-1, 0, 0)), MapNode(ids.stone, 0, 0x03));
	EXPECT_EQ(map.getNode(v3s16(0, -1, 0)), MapNode(ids.glass));
	EXPECT_EQ(map.getNode(v3s16(-16, 15, 15)), MapNode(CONTENT_IGNORE));

	// The first position has a sector but no block at that height; the other two lack the sector
	// itself. Both cases must end the same way.
	for (const v3s16 &p : {v3s16(0, 0, 0), v3s16(-17, 0, 0), v3s16(0, 0, -1)}) {
		SCOPED_TRACE(testing::Message() << p.X << "," << p.Y << "," << p.Z);
		EXPECT_EQ(map.getNodeOrIgnore(p), MapNode(CONTENT_IGNORE));
		try {
			map.getNode(p);
			FAIL() << "no exception";
		} catch (InvalidPositionException &e) {
			EXPECT_STREQ(
			    e.what(),
			    "Somebody tried to get/set something in a nonexistent position.");
		}
	}
}

// The last constructor argument makes a block without node data. Node 48 is 3 * 16, the block's
// first. getNodeOrIgnore() covers an absent block but not this one, so it throws as well.
TEST_F(MapLookupTest, DummyBlockIsFoundButItsNodesThrow)
{
	MapSector *sector = map.addSector(v2s16(3, 3));
	sector->insertBlock(new MapBlock(&map, v3s16(3, 0, 3), &gamedef, true));
	EXPECT_NE(map.findBlock(v3s16(3, 0, 3)), nullptr);
	EXPECT_THROW(map.getNodeOrIgnore(v3s16(48, 0, 48)), InvalidPositionException);
	EXPECT_THROW(map.getNode(v3s16(48, 0, 48)), InvalidPositionException);
}

TEST_F(MapLookupTest, SectorAndBlockLookups)
{
	MapBlock *block = map.addBlock(v3s16(1, 2, 3));
	EXPECT_EQ(map.findBlock(v3s16(1, 2, 3)), block);
	EXPECT_EQ(map.findBlockOrThrow(v3s16(1, 2, 3)), block);
	EXPECT_EQ(map.findBlock(v3s16(1, 3, 3)), nullptr);
	// With x and z swapped the lookup must miss, which catches mixed-up axes in the sector
	// position.
	EXPECT_EQ(map.findBlock(v3s16(3, 2, 1)), nullptr);
	EXPECT_THROW(map.findBlockOrThrow(v3s16(1, 3, 3)), InvalidPositionException);
	EXPECT_THROW(map.findSectorOrThrow(v2s16(9, 9)), InvalidPositionException);
	std::ostringstream os;
	map.printInfo(os);
	EXPECT_EQ(os.str(), "Map: ");
}

// A miss at (2, 2) must not overwrite the remembered sector (1, 1).
TEST_F(MapLookupTest, FailedLookupKeepsTheCachedSector)
{
	MapSector *sector = map.addSector(v2s16(1, 1));
	ASSERT_EQ(map.findSector(v2s16(1, 1)), sector);
	EXPECT_EQ(map.findSector(v2s16(2, 2)), nullptr);
	// Take the sector out of the table behind the cache's back: only the cache can answer.
	std::unique_ptr<MapSector> held = std::move(map.sectors()[v2s16(1, 1)]);
	// Moving the pointer out left a null entry, and clearing removes it. held keeps the sector
	// alive, so the cached pointer stays valid for the last lookup.
	map.sectors().clear();
	EXPECT_EQ(map.findSector(v2s16(1, 1)), sector);
}

} // namespace
