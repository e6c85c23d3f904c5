/*
 * Exercises the server map against a real directory and SQLite file: opening a world, saving and
 * loading blocks, moving blocks out of older file layouts, and generating new ones. The
 * ServerMapTest fixture supplies a temporary world path, a fixed seed and helpers that paint
 * recognisable blocks. Tests drive the map through its own calls, then judge much of the result
 * from outside it, through a second database connection, the files on disk and the captured log.
 * Failures are forced with a fault hook, a file size limit, a lock held by the second connection
 * or an obstacle in the directory.
 */
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "content/content_mapnode.h"
#include "map/database.h"
#include "map/mapblock.h"
#include "map/mapgen.h"
#include "map/mapsector.h"
#include "map/servermap.h"
#include "support/fakegamedef.h"
#include "support/filesizelimit.h"
#include "support/filetext.h"
#include "support/logcapture.h"
#include "support/otherconnection.h"
#include "support/tempdir.h"
#include "support/testmap.h"
#include "util/constants.h"
#include "util/exceptions.h"
#include "util/filesys.h"
#include "util/settings.h"
#include "util/utility.h"

namespace
{

const std::string DELIM = DIR_DELIM;

// Writes a file of the world, creating its directories first.
void writeWorldFile(const std::string &path, const std::string &data)
{
	// A failed ASSERT leaves only this helper, not the test that called it, so the test would run
	// on without the file.
	ASSERT_TRUE(fs::createAllDirectories(path.substr(0, path.rfind(DIR_DELIM_CHAR))));
	writeFile(path, data);
}

// Stores a copy of each event, so a test can examine it after the call that sent it has returned.
class RecordingReceiver : public MapEventReceiver
{
public:
	void receiveMapEditEvent(MapEditEvent *event) override { events.push_back(*event); }
	std::vector<MapEditEvent> events;
};

// Gives the tests a way to fill and drain the map's liquid queue directly.
class TestServerMap : public ServerMap
{
public:
	using ServerMap::ServerMap;
	UniqueQueue<v3s16> &liquidQueue() { return m_liquid_queue; }
};

// Lists the content ids with x running fastest, then y, then z. Light and other node data are left
// out, so two blocks that differ only in light compare as equal.
std::vector<u16> contentsOf(MapBlock *block)
{
	std::vector<u16> ids;
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
			for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
				ids.push_back(block->getNode(x, y, z).getContent());
	return ids;
}

// The stored record of a block: version byte, body, disk tail.
std::string recordOf(MapBlock *block, u8 version)
{
	std::ostringstream os(std::ios::binary);
	os.put((char)version);
	// The body has to come before the disk tail, since readers call deSerialize and then
	// deSerializeDiskExtra on the same stream.
	block->serialize(os, version);
	block->serializeDiskExtra(os, version);
	return os.str();
}

// The key is z * 4096 * 4096 + y * 4096 + x. Here that is 33554432 - 4096 - 1 = 33550335, so
// negative coordinates borrow from the higher ones.
const s64 KEY_M1_M1_2 = 33550335; // block (-1,-1,2)

// Fixture for the map tests. The world directory is a path below the temporary directory and does
// not exist until a test or the map creates it, which lets a test prepare its contents before
// calling openMap.
class ServerMapTest : public TempDirTest
{
protected:
	ServerMapTest()
	{
		defineBuiltinNodes(gamedef.ndef.get());
		// g_settings is shared by the whole process, so the destructor sets this entry again to
		// keep the seed from reaching later tests. A map without usable metadata of its own takes
		// 12345 as its seed.
		g_settings.set("fixed_map_seed", "12345");
		stone = gamedef.ndef->getId("stone");
	}
	~ServerMapTest() override { g_settings.set("fixed_map_seed", ""); }

	std::string world() const { return tmp.sub("world"); }
	std::string worldFile(const std::string &name) const { return world() + DELIM + name; }
	std::string dbPath() const { return worldFile("map.sqlite"); }
	std::unique_ptr<TestServerMap> openMap()
	{
		return std::make_unique<TestServerMap>(world(), &gamedef);
	}

	// All air, with a pattern of stone that tells blocks apart.
	MapBlock *paintedBlock(ServerMap &map, v3s16 p, int salt)
	{
		// The pattern depends on salt modulo 5, so salts that must be told apart may not differ by
		// a multiple of 5. With salt 2, node (1,2,0) is stone because 1 + 4 + 0 = 5; with salt 1
		// the sum is 3 and it is air.
		MapBlock *block = map.createBlock(p);
		for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
			for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
				for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
					block->setNode(x, y, z,
					               MapNode((x + y * salt + z) % 5 == 0
					                           ? stone
					                           : CONTENT_AIR));
		return block;
	}

	// The record of a painted block made in a scratch map.
	std::string paintedRecord(v3s16 p, int salt, u8 version)
	{
		TestMap scratch(&gamedef);
		// Stone goes on a line in the plane z = 3, at y = (x * salt) % 16. Tests probe one point
		// of it: salt 3 puts stone at (4,12,3), and salt 5 at (5,9,3), because 25 % 16 = 9.
		MapBlock *block = scratch.addBlock(p);
		for (s16 i = 0; i < MAP_BLOCKSIZE; i++)
			block->setNode(i, (i * salt) % 16, 3, MapNode(stone));
		return recordOf(block, version);
	}

	void unloadAll(ServerMap &map) { map.unloadIdleBlocks(100, 1); }

	// For table cases that each start from an absent world directory.
	void removeWorld()
	{
		if (fs::pathExists(world())) {
			// As in writeWorldFile, a failure here ends the helper but not the calling test.
			ASSERT_TRUE(fs::removeRecursive(world()));
		}
	}

	FakeGameDef gamedef;
	u16 stone = 0;
};

// One starting state of the world directory and what opening it must lead to. The entries of lines
// are pieces of text that have to occur in the log; other output is allowed.
struct WorldCase {
	const char *name;
	std::function<void(const std::string &world)> prepare;
	std::vector<std::string> lines;
	// Expected answer of isSavingEnabled once the map is open.
	bool saving;
	u64 seed;
	// map_meta.txt is written by the constructor.
	bool new_map;
};

TEST_F(ServerMapTest, WorldDirectoryIsAcceptedOrRefused)
{
	const std::string dir = world();
	const std::string meta = worldFile("map_meta.txt");
	// Metadata that exists but lacks its end line or seed turns saving off, and the seed falls
	// back to 12345. A directory with other contents and no metadata file is still accepted with
	// saving on, but the constructor does not write the missing file.
	const WorldCase cases[] = {
	    {"absent", [](const std::string &) {}, {"Initializing new map."}, true, 12345, true},
	    {"empty",
	     [](const std::string &w) { fs::createDirectory(w); },
	     {"Server: Empty save directory is valid.", "Initializing new map."},
	     true,
	     12345,
	     true},
	    {"valid meta",
	     [&](const std::string &) { writeWorldFile(meta, "seed = 777\n[end_of_params]\n"); },
	     {"Server: Successfully loaded map and chunk metadata from " + dir +
	      ", assuming valid save directory."},
	     true,
	     777,
	     false},
	    {"no end line",
	     [&](const std::string &) { writeWorldFile(meta, "seed = 777\n"); },
	     {"WARNING: Server: Failed to load map from " + dir +
	          ", exception: ServerMap::loadMapMeta(): [end_of_params] not found",
	      "Please remove the map or fix it.", "WARNING: Map saving will be disabled."},
	     false,
	     12345,
	     false},
	    {"no seed",
	     [&](const std::string &) { writeWorldFile(meta, "other = 1\n[end_of_params]\n"); },
	     {"WARNING: Map saving will be disabled."},
	     false,
	     12345,
	     false},
	    {"not empty, no meta",
	     [&](const std::string &) { writeWorldFile(worldFile("players"), ""); },
	     {"ERROR: ServerMap::loadMapMeta(): could not open" + meta,
	      "WARNING: Could not load map metadata",
	      "Server: Successfully loaded map and chunk metadata from " + dir +
	          ", assuming valid save directory."},
	     true,
	     12345,
	     false},
	};
	for (const WorldCase &c : cases) {
		SCOPED_TRACE(c.name);
		removeWorld();
		c.prepare(dir);
		// Read before the map is opened, so that a rewrite by the constructor or by a later save
		// shows up as a difference.
		const std::string meta_before = readFile(meta);
		// The capture must start before openMap, because the expected lines are logged by the
		// constructor, and must outlive the map, whose destructor logs the farewell.
		LogCapture log;
		{
			auto map = openMap();
			for (const std::string &line : c.lines)
				EXPECT_TRUE(log.contains(line)) << line;
			EXPECT_EQ(map->isSavingEnabled(), c.saving);
			EXPECT_EQ(map->mapSeed(), c.seed);
			EXPECT_EQ(readFile(meta),
			          c.new_map ? "seed = 12345\n[end_of_params]\n" : meta_before);
			// With a block waiting to be written, the absence of the database file further down
			// shows that disabled saving really held the data back.
			paintedBlock(*map, v3s16(0, 0, 0), 1);
			map->save(0);
		}
		// The inner scope has ended, so the map is destroyed and its closing message is in the
		// log.
		const std::string farewell =
		    c.saving ? "Server: saved map to " + dir : std::string("Server: map not saved");
		EXPECT_TRUE(log.contains(farewell));
		if (!c.saving) {
			EXPECT_TRUE(log.contains("WARNING: Not saving map, saving disabled."));
			EXPECT_EQ(readFile(meta), meta_before);
			EXPECT_FALSE(fs::pathExists(dbPath()));
		}
	}
}

TEST_F(ServerMapTest, RandomSeedComesFromFourDraws)
{
	g_settings.set("fixed_map_seed", "");
	// Seeding with the same number twice gives the test and the map the same run of random
	// numbers. The first draw fills the lowest 16 bits: draws of 1, 2, 0 and 0 would make 1 + 2 *
	// 65536 = 131073.
	mysrand(4711);
	u64 expected = 0;
	for (int shift = 0; shift < 64; shift += 16)
		expected += (u64)(myrand() % 65535) << shift;
	// The reseed must come directly before openMap, since the constructor draws the seed. A
	// further myrand call in between would shift the sequence.
	mysrand(4711);
	auto map = openMap();
	EXPECT_EQ(map->mapSeed(), expected);
	EXPECT_EQ(readFile(worldFile("map_meta.txt")),
	          "seed = " + std::to_string(expected) + "\n[end_of_params]\n");
}

TEST_F(ServerMapTest, SaveWritesBlocksAtOrAboveTheLevel)
{
	auto map = openMap();
	// Three blocks in three states: this one is reset to clean, the second is reset and then
	// touched by setTimestamp, and the third keeps the modified state that painting gave it.
	MapBlock *clean = paintedBlock(*map, v3s16(0, 0, 0), 1);
	MapBlock *at_unload = paintedBlock(*map, v3s16(0, 1, 0), 2);
	paintedBlock(*map, v3s16(3, 0, 0), 3);
	clean->resetModified();
	at_unload->resetModified();
	at_unload->setTimestamp(10);
	// With the file removed, its return or absence tells whether a save wrote the metadata.
	ASSERT_TRUE(fs::removeRecursive(worldFile("map_meta.txt")));

	LogCapture log;
	map->save(MOD_STATE_WRITE_AT_UNLOAD);
	// A separate connection sees committed rows only, so a row found here has really left the
	// map's own transaction.
	OtherConnection other(dbPath());
	std::string data;
	EXPECT_FALSE(other.row(blockKey(v3s16(0, 0, 0)), data));
	EXPECT_TRUE(other.row(blockKey(v3s16(0, 1, 0)), data));
	EXPECT_TRUE(other.row(blockKey(v3s16(3, 0, 0)), data));
	EXPECT_EQ(at_unload->getModified(), MOD_STATE_CLEAN);
	// The metadata was not dirty.
	EXPECT_FALSE(fs::pathExists(worldFile("map_meta.txt")));
	EXPECT_FALSE(fs::pathExists(world() + DELIM + "sectors2"));

	log.clear();
	// Level 0 takes in clean blocks and clean metadata too, so the block skipped above is written
	// now and the removed file comes back.
	map->save(0);
	EXPECT_TRUE(other.row(blockKey(v3s16(0, 0, 0)), data));
	EXPECT_EQ(readFile(worldFile("map_meta.txt")), "seed = 12345\n[end_of_params]\n");
	// Blocks (0,0,0) and (0,1,0) share sector (0,0), which is why three blocks give two sector
	// files. The content is the single byte 0x15, which is 21.
	for (v2s16 s : {v2s16(0, 0), v2s16(3, 0)})
		EXPECT_EQ(readFile(map->getSectorDir(s, 2) + DELIM + "meta"), "\x15") << s.X;
	EXPECT_TRUE(log.contains("ServerMap: Saving whole map, this can take time."));
	EXPECT_TRUE(log.contains("ServerMap: Written: 2 sector metadata files, 3 block files, 3 "
	                         "blocks in memory."));
}

TEST_F(ServerMapTest, SavedRowIsVersionBodyAndTail)
{
	auto map = openMap();
	MapBlock *block = paintedBlock(*map, v3s16(-1, -1, 2), 3);
	block->setTimestamp(1234);
	// Taken before the save, so the stored row is compared with the block as it was when it was
	// handed over.
	const std::string expected = recordOf(block, 21);
	const std::vector<u16> nodes = contentsOf(block);
	map->save(MOD_STATE_WRITE_NEEDED);

	std::string data;
	ASSERT_TRUE(OtherConnection(dbPath()).row(KEY_M1_M1_2, data));
	ASSERT_GE(data.size(), 4u);
	EXPECT_EQ((u8)data[0], 0x15);
	// 0x78 0x9c is a usual zlib stream header. It starts at offset 2, after the version byte and
	// one more byte of the body.
	EXPECT_EQ((u8)data[2], 0x78);
	EXPECT_EQ((u8)data[3], 0x9c);
	EXPECT_EQ(data, expected);

	// The plain row gives the same block back, in a map of its own.
	TestMap scratch(&gamedef);
	MapBlock *copy = scratch.addBlock(v3s16(-1, -1, 2));
	// The version byte is cut off because both readers get the version as an argument. They must
	// run in this order on one stream, as the tail follows the body.
	std::istringstream is(data.substr(1), std::ios::binary);
	copy->deSerialize(is, 21);
	copy->deSerializeDiskExtra(is, 21);
	EXPECT_EQ(contentsOf(copy), nodes);
	EXPECT_EQ(copy->getTimestamp(), 1234u);
}

TEST_F(ServerMapTest, SaveAndLoadRoundTripInsideATransaction)
{
	auto map = openMap();
	MapBlock *block = paintedBlock(*map, v3s16(2, 3, 4), 2);
	const std::vector<u16> stored = contentsOf(block);
	map->beginSave();
	ASSERT_TRUE(map->saveBlock(block));
	// Makes memory differ from the row just written. Node (1,1,1) was air, since 1 + 1 * 2 + 1 = 4
	// is not a multiple of 5.
	block->setNode(1, 1, 1, MapNode(stone));
	block->setNode(2, 1, 1, MapNode(stone));
	// The row is not committed yet, so the load has to read it within the open transaction. It
	// brings back the saved nodes and drops the two later edits.
	MapBlock *loaded = map->loadBlock(v3s16(2, 3, 4));
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(contentsOf(loaded), stored);
	EXPECT_EQ(loaded->getModified(), MOD_STATE_CLEAN);
	EXPECT_EQ(map->findBlock(v3s16(2, 3, 4)), loaded);
	EXPECT_TRUE(map->endSave());
}

TEST_F(ServerMapTest, LevelThatWritesNothingOpensNoTransaction)
{
	auto map = openMap();
	paintedBlock(*map, v3s16(0, 0, 0), 1)->resetModified();
	std::vector<DatabaseCall> calls;
	// The hook notes the kind of each database call and answers SQLITE_OK, so no fault is
	// injected.
	map->database().setFaultHook([&](DatabaseCall c) {
		calls.push_back(c);
		return SQLITE_OK;
	});
	map->save(MOD_STATE_WRITE_AT_UNLOAD);
	// The one block is clean, so the save must reach its end without touching the database at all.
	EXPECT_TRUE(calls.empty());

	paintedBlock(*map, v3s16(1, 0, 0), 1);
	map->save(MOD_STATE_WRITE_AT_UNLOAD);
	EXPECT_EQ(std::count(calls.begin(), calls.end(), DatabaseCall::Begin), 1);
	EXPECT_EQ(std::count(calls.begin(), calls.end(), DatabaseCall::Commit), 1);
}

TEST_F(ServerMapTest, FailedMetaWriteKeepsOldFileAndStaysDirty)
{
	const std::string meta = worldFile("map_meta.txt");
	writeWorldFile(meta, "seed = 777\n[end_of_params]\n");
	auto map = openMap();
	ASSERT_TRUE(map->isSavingEnabled());
	// Metadata loaded from a file starts out dirty, whereas a new map has just written its own.
	// This is why the save below tries to write the file although there are no blocks.
	EXPECT_TRUE(map->isMetaDirty());

	LogCapture log;
	{
		// The limit applies until the end of this scope. The write fails inside it, and the same
		// save succeeds afterwards.
		FileSizeLimit full(0);
		EXPECT_FALSE(map->save(MOD_STATE_WRITE_AT_UNLOAD));
	}
	EXPECT_TRUE(log.contains("ERROR: ServerMap::saveMapMeta(): could not open" + meta));
	EXPECT_TRUE(log.contains("Cannot open chunk metadata"));
	// The old text must survive the failed write, because the seed in it exists nowhere else on
	// disk.
	EXPECT_EQ(readFile(meta), "seed = 777\n[end_of_params]\n");
	EXPECT_TRUE(map->isMetaDirty());

	EXPECT_TRUE(map->save(MOD_STATE_WRITE_AT_UNLOAD));
	EXPECT_FALSE(map->isMetaDirty());
	EXPECT_EQ(readFile(meta), "seed = 777\n[end_of_params]\n");
}

TEST_F(ServerMapTest, FailedSectorMetaWriteStaysUnsaved)
{
	auto map = openMap();
	ServerMapSector *sector = map->createSector(v2s16(-1, 2));
	// Set by hand, so that the test does not depend on the state in which createSector leaves the
	// flag.
	sector->meta_unsaved = true;
	const std::string meta = map->getSectorDir(v2s16(-1, 2), 2) + DELIM + "meta";
	{
		FileSizeLimit full(0);
		// The direct call lets the exception out, while save turns the same failure into a false
		// result.
		EXPECT_THROW(map->saveSectorMeta(sector), FileNotGoodException);
		EXPECT_FALSE(map->save(MOD_STATE_WRITE_AT_UNLOAD));
	}
	// The flag may be cleared only after a successful write. Were it cleared earlier, the next
	// save would skip this sector and its file would stay missing.
	EXPECT_TRUE(sector->meta_unsaved);
	EXPECT_TRUE(map->save(MOD_STATE_WRITE_AT_UNLOAD));
	EXPECT_FALSE(sector->meta_unsaved);
	EXPECT_EQ(readFile(meta), "\x15");
}

// One set of old-style files, as pairs of path and contents, and what loading block (-1,-1,2) from
// them must lead to.
struct LegacyCase {
	const char *name;
	// Relative to the world directory.
	std::vector<std::pair<std::string, std::string>> files;
	bool loads;
	// Relative path of the block file, which must be gone after the load.
	std::string block_file;
	// The sector's meta is found in the sectors2 layout afterwards.
	bool sectors2_meta;
};

TEST_F(ServerMapTest, LegacyBlocksMoveIntoTheDatabase)
{
	const v3s16 p(-1, -1, 2);
	// Layout 1 joins x and z as four hex digits each, so (-1,2) becomes ffff0002.
	const std::string s1 = "sectors" + DELIM + "ffff0002";
	// Layout 2 uses three hex digits for each and a directory level between them: fff/002. In both
	// layouts the block file is named after y in four digits, so y = -1 is ffff.
	const std::string s2 = "sectors2" + DELIM + "fff" + DELIM + "002";
	const std::string v17 = paintedRecord(p, 3, 17);
	const std::string v21 = paintedRecord(p, 3, 21);
	const LegacyCase cases[] = {
	    {"layout 1, version 17",
	     {{s1 + DELIM + "meta", "\x15"}, {s1 + DELIM + "ffff", v17}},
	     true,
	     s1 + DELIM + "ffff",
	     true},
	    {"layout 2, version 21",
	     {{s2 + DELIM + "meta", "\x15"}, {s2 + DELIM + "ffff", v21}},
	     true,
	     s2 + DELIM + "ffff",
	     true},
	    {"no block file",
	     {{s2 + DELIM + "meta", "\x15"}, {s2 + DELIM + "0000", v21}},
	     false,
	     "",
	     true},
	    {"no meta", {{s2 + DELIM + "ffff", v21}}, true, s2 + DELIM + "ffff", false},
	};
	for (const LegacyCase &c : cases) {
		SCOPED_TRACE(c.name);
		removeWorld();
		for (const auto &file : c.files)
			writeWorldFile(worldFile(file.first), file.second);
		auto map = openMap();
		// Nothing has created a database yet, so the load has to go to the files.
		ASSERT_TRUE(map->usesLegacyFilesOnly());
		MapBlock *block = map->loadBlock(p);
		if (!c.loads) {
			EXPECT_EQ(block, nullptr);
			// The file in this case is 0000, which belongs to y = 0, so there is nothing for y =
			// -1 to load.
			continue;
		}
		ASSERT_NE(block, nullptr);
		// This is the point of the painted line at x = 4, where y = 4 * 3 = 12.
		EXPECT_EQ(block->getNode(4, 12, 3).getContent(), stone);
		EXPECT_EQ(block->getModified(), MOD_STATE_CLEAN);
		ASSERT_NE(map->findSector(v2s16(-1, 2)), nullptr);
		EXPECT_FALSE(map->findSector(v2s16(-1, 2))->meta_unsaved);
		std::string row;
		EXPECT_TRUE(OtherConnection(dbPath()).row(KEY_M1_M1_2, row));
		// The row is in version 21 even when the file was version 17, so moving a block also
		// converts it.
		EXPECT_EQ(row, recordOf(block, 21));
		EXPECT_FALSE(fs::pathExists(worldFile(c.block_file)));
		EXPECT_EQ(fs::pathExists(worldFile(s2 + DELIM + "meta")), c.sectors2_meta);
		if (c.sectors2_meta) {
			EXPECT_EQ(readFile(worldFile(s2 + DELIM + "meta")), "\x15");
		}
	}
}

TEST_F(ServerMapTest, LegacyFileStaysUnlessItsRowIsCommitted)
{
	const v3s16 p(-1, -1, 2);
	const std::string file =
	    worldFile("sectors2" + DELIM + "fff" + DELIM + "002" + DELIM + "ffff");
	const std::string sectordir = file.substr(0, file.rfind(DIR_DELIM_CHAR));
	auto map = openMap();

	// Not parseable: kept in place.
	writeWorldFile(file, std::string("\x15\x00garbage", 9));
	LogCapture log;
	EXPECT_EQ(map->loadBlock(p), nullptr);
	EXPECT_TRUE(log.contains("WARNING: Invalid block data on disk fullpath=" + file));
	EXPECT_TRUE(fs::pathExists(file));

	// The row write fails.
	writeWorldFile(file, paintedRecord(p, 3, 21));
	// Only the step that writes the row fails; other database calls go through.
	map->database().setFaultHook(
	    [](DatabaseCall c) { return c == DatabaseCall::WriteStep ? SQLITE_FULL : SQLITE_OK; });
	// The block is still returned, since it was read correctly. Its file must stay, because it
	// remains the only stored copy.
	EXPECT_NE(map->loadBlock(p), nullptr);
	EXPECT_TRUE(fs::pathExists(file));

	// Inside a transaction the file waits for the commit, and a failed commit keeps it.
	map->database().setFaultHook(
	    [](DatabaseCall c) { return c == DatabaseCall::Commit ? SQLITE_BUSY : SQLITE_OK; });
	map->beginSave();
	EXPECT_NE(map->loadBlock(p), nullptr);
	EXPECT_TRUE(fs::pathExists(file));
	// Deleting the file when the row was written, rather than when it was committed, would lose
	// the block here.
	EXPECT_FALSE(map->endSave());
	EXPECT_TRUE(fs::pathExists(file));

	map->database().setFaultHook(nullptr);
	map->beginSave();
	// Each loadBlock call goes back to storage even though the block is already in memory, which
	// is what lets the same file be tried again.
	EXPECT_NE(map->loadBlock(p), nullptr);
	EXPECT_TRUE(fs::pathExists(file));
	EXPECT_TRUE(map->endSave());
	EXPECT_FALSE(fs::pathExists(file));

	// A block file name has to be a hex number, and "zz" is not one. The sector passed in exists
	// because of the loads above.
	EXPECT_THROW(map->loadBlock(sectordir, "zz", map->findSector(v2s16(-1, 2)), true),
	             InvalidFilenameException);
}

// One way to damage a row. make receives a valid version 21 record and returns the damaged bytes;
// exception is the type name that the log must mention.
struct CorruptCase {
	const char *name;
	std::function<std::string(const std::string &good)> make;
	const char *exception;
};

TEST_F(ServerMapTest, CorruptRowsAreReportedCopiedAndRegenerated)
{
	const v3s16 p(-1, -1, 2);
	const v3s16 good_pos(5, 0, 5);
	// The garbled record has a plausible start, so the failure comes from unpacking it. The last
	// case changes only the first byte to 0x16, which is 22, one above the version the map writes.
	const CorruptCase cases[] = {
	    {"garbled",
	     [](const std::string &) { return std::string("\x15\x03\x78\x9cnot zlib at all", 19); },
	     "SerializationError"},
	    {"truncated", [](const std::string &good) { return good.substr(0, good.size() / 2); },
	     "SerializationError"},
	    {"version 22", [](const std::string &good) { return "\x16" + good.substr(1); },
	     "VersionMismatchException"},
	};
	for (const CorruptCase &c : cases) {
		SCOPED_TRACE(c.name);
		removeWorld();
		auto map = openMap();
		// Creates the database file and its table now, so that the other connection has somewhere
		// to put its rows.
		map->openDatabase();
		const std::string corrupt = c.make(paintedRecord(p, 3, 21));
		{
			OtherConnection other(dbPath());
			other.put(KEY_M1_M1_2, corrupt);
			// A sound row beside the damaged one shows that the failed load does not spoil later
			// loads.
			other.put(blockKey(good_pos), paintedRecord(good_pos, 5, 21));
		}
		LogCapture log;
		EXPECT_EQ(map->loadBlock(p), nullptr);
		EXPECT_TRUE(log.contains(std::string("WARNING: Invalid block data in database  (") +
		                         c.exception + "). what()="));
		const std::string copy =
		    worldFile("corrupt_blocks" + DELIM + std::to_string(KEY_M1_M1_2) + ".bin");
		// The copy must match byte for byte and is named after the row's key, so the damaged data
		// can still be studied after the row is replaced.
		EXPECT_EQ(readFile(copy), corrupt);
		EXPECT_TRUE(log.contains(copy));

		MapBlock *good = map->loadBlock(good_pos);
		ASSERT_NE(good, nullptr);
		// Salt 5 puts stone at y = 25 % 16 = 9 for x = 5.
		EXPECT_EQ(good->getNode(5, 9, 3).getContent(), stone);

		// Regeneration replaces the row only now that the copy exists.
		ASSERT_NE(map->emergeBlock(p, true), nullptr);
		map->save(MOD_STATE_WRITE_NEEDED);
		std::string row;
		ASSERT_TRUE(OtherConnection(dbPath()).row(KEY_M1_M1_2, row));
		EXPECT_NE(row, corrupt);
		// Saving the regenerated block must leave the copy as it was and not store the new data
		// over it.
		EXPECT_EQ(readFile(copy), corrupt);
	}
}

TEST_F(ServerMapTest, CorruptRowIsNeverReplacedBeforeItIsCopied)
{
	const v3s16 p(-1, -1, 2);
	auto map = openMap();
	const std::string corrupt("\x15garbage", 8);
	map->openDatabase();
	OtherConnection(dbPath()).put(KEY_M1_M1_2, corrupt);
	// A file where the copy's folder must go.
	writeWorldFile(worldFile("corrupt_blocks"), "");

	// Although generation is allowed, emerging throws. A freshly generated block would otherwise
	// be saved over data that has no copy yet.
	EXPECT_THROW(map->emergeBlock(p, true), FileNotGoodException);
	// Another block in the same place must not take the row either.
	MapBlock *block = map->createBlock(p);
	EXPECT_FALSE(map->saveBlock(block));
	std::string row;
	ASSERT_TRUE(OtherConnection(dbPath()).row(KEY_M1_M1_2, row));
	EXPECT_EQ(row, corrupt);

	// Once the obstacle is gone, the same saveBlock call first makes the copy and then writes the
	// row.
	ASSERT_TRUE(fs::removeRecursive(worldFile("corrupt_blocks")));
	EXPECT_TRUE(map->saveBlock(block));
	EXPECT_EQ(readFile(worldFile("corrupt_blocks" + DELIM + "33550335.bin")), corrupt);
}

TEST_F(ServerMapTest, LockedDatabaseKeepsBlocksModifiedAndInMemory)
{
	auto map = openMap();
	const v3s16 p(1, 2, 3);
	MapBlock *block = paintedBlock(*map, p, 4);
	const std::string reason = block->getModifiedReason();
	// The database is opened before the lock is taken, so the failures below come from writing and
	// not from opening.
	map->openDatabase();
	{
		OtherConnection other(dbPath());
		// An exclusive transaction keeps other connections from writing until the COMMIT below.
		ASSERT_EQ(other.exec("BEGIN EXCLUSIVE;"), SQLITE_OK);
		EXPECT_FALSE(map->saveBlock(block));
		// State and reason must look as if the save had not been tried. Marked clean, the block
		// would be skipped by later saves and its changes lost.
		EXPECT_EQ(block->getModified(), MOD_STATE_WRITE_NEEDED);
		EXPECT_EQ(block->getModifiedReason(), reason);
		// Unloading has to write a modified block first. As that fails, the block must stay in
		// memory, at the same address.
		unloadAll(*map);
		ASSERT_EQ(map->findBlock(p), block);
		LogCapture log;
		EXPECT_FALSE(map->save(MOD_STATE_WRITE_NEEDED));
		EXPECT_TRUE(log.contains("1 blocks not written"));
		ASSERT_EQ(other.exec("COMMIT;"), SQLITE_OK);
	}
	EXPECT_TRUE(map->save(MOD_STATE_WRITE_NEEDED));
	EXPECT_EQ(block->getModified(), MOD_STATE_CLEAN);
	std::string row;
	EXPECT_TRUE(OtherConnection(dbPath()).row(blockKey(p), row));
}

TEST_F(ServerMapTest, FailedCommitRaisesTheBatchAgain)
{
	auto map = openMap();
	MapBlock *a = paintedBlock(*map, v3s16(0, 0, 0), 1);
	MapBlock *b = paintedBlock(*map, v3s16(0, 1, 0), 2);
	const v3s16 gone_pos(7, 0, 7);
	// The nodes are copied out because the block itself is deleted before the comparison.
	const std::vector<u16> gone_nodes = contentsOf(paintedBlock(*map, gone_pos, 3));
	map->openDatabase();
	{
		OtherConnection other(dbPath());
		// The SELECT inside an open transaction holds a shared lock. The map can still write rows
		// into its own transaction but cannot commit them.
		ASSERT_EQ(other.exec("BEGIN; SELECT count(*) FROM blocks;"), SQLITE_OK);
		map->beginSave();
		ASSERT_TRUE(map->saveBlock(a));
		ASSERT_TRUE(map->saveBlock(b));
		ASSERT_TRUE(map->saveBlock(map->findBlock(gone_pos)));
		// This one leaves memory before the commit.
		map->deleteSectors({v2s16(7, 7)});
		EXPECT_FALSE(map->endSave());
		ASSERT_EQ(other.exec("COMMIT;"), SQLITE_OK);
	}
	// saveBlock had already succeeded for these blocks, so the failed commit must mark them again,
	// or the next save would pass them over.
	for (MapBlock *block : {a, b}) {
		EXPECT_EQ(block->getModified(), MOD_STATE_WRITE_NEEDED);
		EXPECT_EQ(block->getModifiedReason(), "endSave failed");
	}
	std::string row;
	OtherConnection other(dbPath());
	// The row did not reach the database, so the block emerged next can only come from what the
	// map itself has kept.
	EXPECT_FALSE(other.row(blockKey(gone_pos), row));
	// The block that left memory comes back from what was written, still to be saved.
	MapBlock *gone = map->emergeBlock(gone_pos, false);
	ASSERT_NE(gone, nullptr);
	EXPECT_EQ(contentsOf(gone), gone_nodes);
	EXPECT_EQ(gone->getModifiedReason(), "endSave failed");

	// With the reader gone, one ordinary save writes the whole batch, including the block that had
	// left memory.
	EXPECT_TRUE(map->save(MOD_STATE_WRITE_NEEDED));
	for (v3s16 p : {v3s16(0, 0, 0), v3s16(0, 1, 0), gone_pos})
		EXPECT_TRUE(other.row(blockKey(p), row)) << p.X << "," << p.Y;
}

struct LimitCase {
	const char *name;
	std::function<void(ServerMap &)> call;
	const char *message;
};

TEST_F(ServerMapTest, PositionsBeyondTheLimitAreRefused)
{
	auto map = openMap();
	MapBlockPtrMap modified;
	// 1937 is the last accepted block coordinate in both directions and 1938 the first refused.
	// The cases put the excess on different axes and signs, and the calls after the loop check the
	// accepted edge.
	const LimitCase cases[] = {
	    {"sector", [](ServerMap &m) { m.createSector(v2s16(1938, 0)); },
	     "createSector(): pos. over limit"},
	    {"sector z", [](ServerMap &m) { m.createSector(v2s16(0, -1938)); },
	     "createSector(): pos. over limit"},
	    {"block", [](ServerMap &m) { m.createBlock(v3s16(0, 1938, 0)); },
	     "createBlock(): pos. over limit"},
	    {"generate", [&](ServerMap &m) { m.generateBlock(v3s16(-1938, 0, 0), modified); },
	     "generateBlock(): pos. over limit"},
	};
	for (const LimitCase &c : cases) {
		try {
			c.call(*map);
			ADD_FAILURE() << c.name << ": no exception";
		} catch (const InvalidPositionException &e) {
			EXPECT_STREQ(e.what(), c.message) << c.name;
		}
	}
	EXPECT_NE(map->createSector(v2s16(1937, -1937)), nullptr);
	EXPECT_NE(map->createBlock(v3s16(1937, -1937, 1937)), nullptr);
}

TEST_F(ServerMapTest, InitBlockMakeAtTheEdge)
{
	auto map = openMap();
	BlockMakeJob inside;
	// Making a block also needs its direct neighbours. For y = 1936 the highest is 1937, which is
	// still allowed; for y = 1937 it would be 1938.
	map->initBlockMake(&inside, v3s16(0, 1936, 0));
	EXPECT_FALSE(inside.no_op);
	EXPECT_NE(inside.vmanip, nullptr);
	EXPECT_EQ(inside.block_pos, v3s16(0, 1936, 0));
	EXPECT_EQ(inside.seed, 12345u);
	EXPECT_EQ(inside.nodedef, gamedef.ndef.get());

	BlockMakeJob edge;
	map->initBlockMake(&edge, v3s16(0, 1937, 0));
	EXPECT_TRUE(edge.no_op);
	EXPECT_EQ(edge.vmanip, nullptr);
	MapBlockPtrMap changed;
	// A job marked no_op carries no voxel data, so finishing it returns null and reports no
	// changed blocks.
	EXPECT_EQ(map->finishBlockMake(&edge, changed), nullptr);
	EXPECT_TRUE(changed.empty());
}

TEST_F(ServerMapTest, EmergeAnswersFromMemoryThenStorageThenGeneration)
{
	auto map = openMap();
	RecordingReceiver receiver;
	map->registerReceiver(&receiver);
	const v3s16 stored(2, 0, 2);
	MapBlock *in_memory = paintedBlock(*map, stored, 2);
	const std::vector<u16> stored_nodes = contentsOf(in_memory);
	map->save(MOD_STATE_WRITE_NEEDED);

	// This edit is newer than the saved row. Getting the same pointer back shows that memory wins
	// over storage.
	in_memory->setNode(0, 0, 0, MapNode(CONTENT_IGNORE));
	EXPECT_EQ(map->emergeBlock(stored, false), in_memory);

	// A dummy in memory is read from storage.
	map->deleteSectors({v2s16(2, 2)});
	map->createSector(v2s16(2, 2))
	    ->insertBlock(new MapBlock(map.get(), stored, &gamedef, true));
	MapBlock *loaded = map->emergeBlock(stored, false);
	ASSERT_NE(loaded, nullptr);
	EXPECT_FALSE(loaded->isDummy());
	// The original nodes are back, so deleteSectors dropped the unsaved edit at (0,0,0) instead of
	// writing it.
	EXPECT_EQ(contentsOf(loaded), stored_nodes);
	EXPECT_EQ(loaded->getModified(), MOD_STATE_CLEAN);

	const v3s16 missing(-3, 1, 4);
	EXPECT_EQ(map->emergeBlock(missing, false), nullptr);
	// A failed lookup must not leave a placeholder block behind.
	EXPECT_EQ(map->findBlock(missing), nullptr);
	EXPECT_TRUE(receiver.events.empty());

	MapBlock *generated = map->emergeBlock(missing, true);
	ASSERT_NE(generated, nullptr);
	EXPECT_TRUE(generated->isGenerated());
	// Generation sends one event for the whole set of changed blocks, not one per block. The
	// earlier loads from storage sent none.
	ASSERT_EQ(receiver.events.size(), 1u);
	const MapEditEvent &event = receiver.events[0];
	EXPECT_EQ(event.type, MEET_OTHER);
	EXPECT_EQ(event.changed_blocks.count(missing), 1u);
	for (const auto &entry : event.changed_blocks) {
		// Changes may reach one block away on each axis, which is the 3x3x3 neighbourhood used for
		// generation.
		const v3s16 d = entry.first - missing;
		EXPECT_TRUE(std::abs(d.X) <= 1 && std::abs(d.Y) <= 1 && std::abs(d.Z) <= 1);
		ASSERT_NE(map->findBlock(entry.first), nullptr);
		EXPECT_EQ(map->findBlock(entry.first)->getModified(), MOD_STATE_WRITE_NEEDED);
	}
	// Once in memory, no second generation and no second event.
	EXPECT_EQ(map->emergeBlock(missing, true), generated);
	EXPECT_EQ(receiver.events.size(), 1u);
}

TEST_F(ServerMapTest, InitBlockMakeCreatesTheNeighbourhood)
{
	auto map = openMap();
	const v3s16 center(0, -2, 0);
	MapBlock *existing = paintedBlock(*map, center + v3s16(1, 0, 0), 2);
	// Lighting flag and modified state are reset, so that what initBlockMake does to a block that
	// already existed can be seen by itself.
	existing->setLightingExpired(false);
	existing->resetModified();
	const std::vector<u16> existing_nodes = contentsOf(existing);

	BlockMakeJob job;
	map->initBlockMake(&job, center);
	for (s16 x = -1; x <= 1; x++)
		for (s16 y = -1; y <= 1; y++)
			for (s16 z = -1; z <= 1; z++) {
				const v3s16 p = center + v3s16(x, y, z);
				MapBlock *block = map->findBlock(p);
				ASSERT_NE(block, nullptr) << x << y << z;
				EXPECT_TRUE(block->getLightingExpired());
				if (block == existing)
					continue;
				// New blocks get their underground flag here. The existing block is skipped
				// because it keeps what it had.
				EXPECT_NE(block->getModifiedReason().find("setIsUnderground"),
				          std::string::npos);
				const double ground_min =
				    mapgen::sector_ground_min(12345, v2s16(p.X, p.Z));
				// A block counts as underground when the lowest ground of its sector is at or
				// above the block's top. For y = -3 the nodes run from -48 to -33, so the ground
				// must be at least (-3 + 1) * 16 = -32.
				EXPECT_EQ(block->getIsUnderground(), ground_min >= (p.Y + 1) * 16);
			}
	EXPECT_EQ(contentsOf(existing), existing_nodes);
	// The exact reason shows that expiring the light was the one change made to this block.
	EXPECT_EQ(existing->getModifiedReason(), "setLightingExpired");
}

TEST_F(ServerMapTest, FinishBlockMakeWritesBackRelightsAndMarks)
{
	auto map = openMap();
	const v3s16 center(4, 0, 4);
	const INodeDefManager *ndef = gamedef.ndef.get();
	// All 27 blocks of air; one stale light value in the centre and one in a far corner
	// that no light from the central block can reach.
	for (s16 x = -1; x <= 1; x++)
		for (s16 y = -1; y <= 1; y++)
			for (s16 z = -1; z <= 1; z++) {
				MapBlock *block = map->createBlock(center + v3s16(x, y, z));
				// The index is split with x fastest: i = 273 gives x = 1, y = 1, z = 1.
				for (s16 i = 0; i < MAP_BLOCK_NODECOUNT; i++)
					block->setNode(i % 16, (i / 16) % 16, i / 256,
					               MapNode(CONTENT_AIR));
			}
	const v3s16 corner_pos = center + v3s16(1, 1, 1);
	// Puts a day light value of 9 straight into a node without relighting, so the value stays
	// wrong until something recomputes it.
	auto stale = [&](v3s16 blockpos, v3s16 rel) {
		MapBlock *block = map->findBlock(blockpos);
		MapNode n = block->getNode(rel);
		n.setLight(LIGHTBANK_DAY, 9, ndef);
		block->setNode(rel, n);
	};
	stale(center, v3s16(8, 8, 8));
	stale(corner_pos, v3s16(15, 15, 15));
	// The setup itself has modified the blocks, so their state is reset before the job. Marks
	// found later then come from the job.
	for (s16 x = -1; x <= 1; x++)
		for (s16 y = -1; y <= 1; y++)
			for (s16 z = -1; z <= 1; z++)
				map->findBlock(center + v3s16(x, y, z))->resetModified();

	BlockMakeJob job;
	map->initBlockMake(&job, center);
	// Whatever a generator writes: here one stone node of the central block.
	const v3s16 stone_pos = center * MAP_BLOCKSIZE + v3s16(3, 3, 3);
	// This goes into the job's own voxel buffer. It shows in the map after finishBlockMake has
	// written the buffer back.
	job.vmanip->setNode(stone_pos, MapNode(stone));
	// The three positions lie in the central block, which spans 64 to 79 in x and z and 0 to 15 in
	// y. Their order is deliberately not sorted.
	const std::vector<v3s16> liquids = {v3s16(70, 2, 70), v3s16(65, 1, 66), v3s16(72, 0, 64)};
	for (v3s16 p : liquids)
		job.liquid_queue.add(p);
	// An entry already waiting in the map's queue shows that the job's entries are added behind
	// it.
	map->liquidQueue().add(v3s16(0, 0, 0));

	MapBlockPtrMap changed;
	MapBlock *block = map->finishBlockMake(&job, changed);
	ASSERT_EQ(block, map->findBlock(center));
	EXPECT_TRUE(block->isGenerated());
	EXPECT_EQ(map->getNode(stone_pos).getContent(), stone);
	// The stale value in the centre has to be recomputed, while the one in the far corner may
	// stay, which shows how far the relighting reaches.
	EXPECT_NE(block->getNode(8, 8, 8).getLight(LIGHTBANK_DAY, ndef), 9);
	EXPECT_EQ(map->findBlock(corner_pos)->getNode(15, 15, 15).getLight(LIGHTBANK_DAY, ndef), 9);

	EXPECT_EQ(changed.count(center), 1u);
	for (const auto &entry : changed) {
		EXPECT_EQ(entry.second->getModified(), MOD_STATE_WRITE_NEEDED);
		EXPECT_NE(
		    entry.second->getModifiedReason().find("finishBlockMake updateDayNightDiff"),
		    std::string::npos);
	}
	// initBlockMake had expired the light of the whole neighbourhood, so finishing has to clear
	// the flag in all 27 blocks, changed or not.
	for (s16 x = -1; x <= 1; x++)
		for (s16 y = -1; y <= 1; y++)
			for (s16 z = -1; z <= 1; z++)
				EXPECT_FALSE(
				    map->findBlock(center + v3s16(x, y, z))->getLightingExpired());
	EXPECT_TRUE(job.liquid_queue.empty());
	// One entry that was waiting plus three from the job. They must come out first in, first out.
	ASSERT_EQ(map->liquidQueue().size(), 4u);
	EXPECT_EQ(map->liquidQueue().takeFirst(), v3s16(0, 0, 0));
	for (v3s16 p : liquids)
		EXPECT_EQ(map->liquidQueue().takeFirst(), p);
}

// Covers in one call what the tests above do by hand: preparing the job, filling it and finishing
// it, with the result placed in the map and listed in modified.
TEST_F(ServerMapTest, GenerateBlockRunsTheWholeHandOff)
{
	auto map = openMap();
	MapBlockPtrMap modified;
	const v3s16 p(0, 0, -5);
	MapBlock *block = map->generateBlock(p, modified);
	ASSERT_NE(block, nullptr);
	EXPECT_EQ(block, map->findBlock(p));
	EXPECT_TRUE(block->isGenerated());
	EXPECT_FALSE(block->getLightingExpired());
	EXPECT_EQ(modified.count(p), 1u);
	// Nothing of the central block is left unknown.
	for (u16 c : contentsOf(block))
		ASSERT_NE(c, CONTENT_IGNORE);
}

} // namespace
