/*
 * Checks the SQLite store for map blocks and the naming rules of the older one-file-per-block
 * layout. A block position is packed into one integer key, which serves as primary key and as file
 * name for corrupt rows. Most tests write through BlockDatabase and look at the result through a
 * second connection, which sees only committed data and can hold locks against the first. Failures
 * are provoked by such locks, by a hook that replaces the result of a chosen database call, or by
 * files placed in the way.
 */
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "map/database.h"
#include "support/filetext.h"
#include "support/logcapture.h"
#include "support/otherconnection.h"
#include "support/tempdir.h"
#include "util/constants.h"
#include "util/exceptions.h"
#include "util/filesys.h"

namespace
{

struct KeyCase {
	v3s16 pos;
	s64 key;
};

TEST(BlockKey, EncodesAndDecodes)
{
	// The key is z × 16777216 + y × 4096 + x: for (1, 2, 3) that is 50331648 + 8192 + 1 =
	// 50339841. A negative coordinate borrows from the next one up: (-1, -1, 2) gives 33554432 -
	// 4096 - 1 = 33550335.
	const KeyCase cases[] = {
	    {v3s16(0, 0, 0), 0},        {v3s16(-1, 0, 0), -1},        {v3s16(0, -1, 0), -4096},
	    {v3s16(1, 2, 3), 50339841}, {v3s16(-1, -1, 2), 33550335},
	};
	for (const KeyCase &c : cases) {
		EXPECT_EQ(blockKey(c.pos), c.key) << c.pos.X << "," << c.pos.Y << "," << c.pos.Z;
		EXPECT_EQ(blockFromKey(c.key), c.pos) << c.key;
	}
}

TEST(BlockKey, EveryCoordinateAndCornerComesBack)
{
	// Each coordinate has 4096 values, -2048 to 2047. Decoding has to take the signed remainder
	// and remove it before dividing, or a negative x would shift y by one.
	for (int v = -2048; v <= 2047; v++) {
		const s16 c = (s16)v;
		// The last probe mixes signs; -c - 1 instead of -c keeps -2048 in range, as it becomes
		// 2047.
		const v3s16 ps[] = {v3s16(c, 0, 0), v3s16(0, c, 0), v3s16(0, 0, c),
		                    v3s16(c, (s16)-c - 1, c)};
		for (v3s16 p : ps)
			ASSERT_EQ(blockFromKey(blockKey(p)), p) << v;
	}
	// The three low bits of the counter choose the sign of each axis, which gives all eight
	// corners.
	for (int corner = 0; corner < 8; corner++) {
		const v3s16 p(corner & 1 ? 1937 : -1937, corner & 2 ? 1937 : -1937,
		              corner & 4 ? 1937 : -1937);
		EXPECT_EQ(blockFromKey(blockKey(p)), p) << corner;
	}
}

TEST(LegacyPaths, SectorDirectoriesAndBack)
{
	const std::string world = "w";
	// Layout 1 puts x and z as four hex digits each into one directory name; layout 2 nests two
	// directories of three digits. getSectorPos has to tell them apart from the path alone.
	const std::string d1 = getSectorDir(world, v2s16(-1, 2), 1);
	const std::string d2 = getSectorDir(world, v2s16(-1, 2), 2);
	EXPECT_EQ(d1, world + DIR_DELIM + "sectors" + DIR_DELIM + "ffff0002");
	EXPECT_EQ(d2, world + DIR_DELIM + "sectors2" + DIR_DELIM + "fff" + DIR_DELIM + "002");
	EXPECT_EQ(getSectorPos(d1), v2s16(-1, 2));
	EXPECT_EQ(getSectorPos(d2), v2s16(-1, 2));
	const std::string far =
	    world + DIR_DELIM + "sectors2" + DIR_DELIM + "86f" + DIR_DELIM + "86f";
	// Three digits are a 12-bit signed number: 86f is 2159, and 2159 - 4096 = -1937.
	EXPECT_EQ(getSectorPos(far), v2s16(-1937, -1937));
	EXPECT_EQ(getSectorDir(world, v2s16(-1937, 1937), 2),
	          world + DIR_DELIM + "sectors2" + DIR_DELIM + "86f" + DIR_DELIM + "791");
}

TEST(LegacyPaths, BlockFileNames)
{
	const std::string dir = getSectorDir("w", v2s16(-1, 2), 1);
	// The file name holds only y; x and z come from the sector directory, which is why
	// legacyBlockPos needs both.
	EXPECT_EQ(legacyBlockFileName(v3s16(5, -1, 7)), "ffff");
	EXPECT_EQ(legacyBlockFileName(v3s16(0, 10, 0)), "000a");
	EXPECT_EQ(legacyBlockPos(dir, "ffff"), v3s16(-1, -1, 2));
	EXPECT_EQ(legacyBlockPos(dir, "000A"), v3s16(-1, 10, 2));
	// The name must be exactly four hex digits. "-fff", " fff" and "0x1f" have the right length
	// and would pass a strtol-style parser, so each character needs checking.
	for (const char *bad : {"", "fff", "fffff", "12zz", "-fff", " fff", "meta", "0x1f"}) {
		try {
			legacyBlockPos(dir, bad);
			ADD_FAILURE() << "accepted \"" << bad << "\"";
		} catch (const InvalidFilenameException &e) {
			EXPECT_STREQ(e.what(), "Invalid block filename");
		}
	}
}

class BlockDatabaseTest : public TempDirTest
{
protected:
	std::string world() const { return tmp.sub("world"); }
};

TEST_F(BlockDatabaseTest, FirstOpenCreatesOnlyTheBlocksTable)
{
	// Constructing the object does not open the database; until open() the world counts as having
	// legacy files only.
	BlockDatabase db(world());
	EXPECT_TRUE(db.usesLegacyFilesOnly());
	EXPECT_EQ(db.path(), world() + DIR_DELIM + "map.sqlite");
	db.open();
	EXPECT_TRUE(db.isOpen());
	EXPECT_FALSE(db.usesLegacyFilesOnly());

	OtherConnection other(db.path());
	// The automatic index exists because the key column is declared INT. SQLite treats only
	// INTEGER PRIMARY KEY as the row id itself.
	EXPECT_EQ(other.query("SELECT type, name FROM sqlite_master"),
	          std::vector<std::string>({"table|blocks", "index|sqlite_autoindex_blocks_1"}));
	// cid|name|type|notnull|default|pk
	EXPECT_EQ(other.query("PRAGMA table_info(blocks)"),
	          std::vector<std::string>({"0|pos|INT|1||1", "1|data|BLOB|0||0"}));
}

TEST_F(BlockDatabaseTest, RowsRoundTripInsideATransaction)
{
	BlockDatabase db(world());
	// The length is given because the second byte is zero and would end a plain C string.
	const std::string bytes("\x15\x00\x78\x9c\x01\xff", 6);
	// beginSave() opens the database itself; no test has to call open() before saving.
	ASSERT_TRUE(db.beginSave());
	EXPECT_TRUE(db.inTransaction());
	ASSERT_TRUE(db.writeRow(v3s16(-1, -1, 2), bytes));
	std::string back;
	ASSERT_TRUE(db.readRow(v3s16(-1, -1, 2), back));
	EXPECT_EQ(back, bytes);
	// A missing row is reported as false, without an exception.
	EXPECT_FALSE(db.readRow(v3s16(0, 0, 0), back));
	ASSERT_TRUE(db.endSave());
	EXPECT_FALSE(db.inTransaction());

	OtherConnection other(db.path());
	EXPECT_EQ(other.row(33550335), bytes);
	// An empty blob is a row too.
	ASSERT_TRUE(db.writeRow(v3s16(1, 2, 3), ""));
	EXPECT_TRUE(db.readRow(v3s16(1, 2, 3), back));
	EXPECT_EQ(back, "");
}

TEST_F(BlockDatabaseTest, ListGivesEveryKeyAndWarnsForLegacyOnlyWorlds)
{
	const std::string warning = "Map::listAllLoadableBlocks(): Result will be missing all "
	                            "blocks that are stored in flat files";
	{
		LogCapture log;
		BlockDatabase db(world());
		std::vector<v3s16> none;
		db.listAllLoadableBlocks(none);
		EXPECT_TRUE(none.empty());
		EXPECT_TRUE(log.contains(warning));
	}
	// A new capture and a new object, so the warning of the first half cannot reach the check at
	// the end.
	LogCapture log;
	BlockDatabase db(world());
	const std::vector<v3s16> positions = {v3s16(0, 0, 0), v3s16(-1, -1, 2),
	                                      v3s16(1937, -1937, 5)};
	for (v3s16 p : positions)
		ASSERT_TRUE(db.writeRow(p, "x"));
	std::vector<v3s16> listed;
	db.listAllLoadableBlocks(listed);
	// Compared as sets, since the order of the listing is not part of the rule.
	EXPECT_EQ(std::set<v3s16>(listed.begin(), listed.end()),
	          std::set<v3s16>(positions.begin(), positions.end()));
	EXPECT_FALSE(log.contains(warning));
}

TEST_F(BlockDatabaseTest, FailedBindWritesNothingAndKeepsTheOldRow)
{
	BlockDatabase db(world());
	ASSERT_TRUE(db.writeRow(v3s16(1, 2, 3), "good"));
	for (DatabaseCall call :
	     {DatabaseCall::BindWriteKey, DatabaseCall::BindWriteData, DatabaseCall::WriteStep}) {
		// The hook is asked at each database call and its result stands in for that call's;
		// SQLITE_OK lets the call go on. One step of the write fails per round.
		db.setFaultHook(
		    [call](DatabaseCall c) { return c == call ? SQLITE_NOMEM : SQLITE_OK; });
		EXPECT_FALSE(db.writeRow(v3s16(1, 2, 3), "bad")) << (int)call;
		// Taken out before reading, so that the check below runs without interference.
		db.setFaultHook(nullptr);
		std::string back;
		ASSERT_TRUE(db.readRow(v3s16(1, 2, 3), back));
		EXPECT_EQ(back, "good") << (int)call;
	}
	// The statement is usable again afterwards.
	EXPECT_TRUE(db.writeRow(v3s16(1, 2, 3), "new"));
	EXPECT_EQ(OtherConnection(db.path()).row(50339841), "new");
}

TEST_F(BlockDatabaseTest, ExclusiveLockFailsWritesAndReadsUntilReleased)
{
	BlockDatabase db(world());
	ASSERT_TRUE(db.writeRow(v3s16(0, 0, 0), "old"));
	OtherConnection other(db.path());
	ASSERT_EQ(other.exec("BEGIN EXCLUSIVE;"), SQLITE_OK);

	// A failed write is reported as false, a failed read by an exception, because false from
	// readRow already means that there is no such row.
	EXPECT_FALSE(db.writeRow(v3s16(0, 0, 0), "new"));
	// A locked row is not a missing row: nobody may generate over it.
	std::string back;
	EXPECT_THROW(db.readRow(v3s16(0, 0, 0), back), FileNotGoodException);

	ASSERT_EQ(other.exec("COMMIT;"), SQLITE_OK);
	EXPECT_TRUE(db.writeRow(v3s16(0, 0, 0), "new"));
	ASSERT_TRUE(db.readRow(v3s16(0, 0, 0), back));
	EXPECT_EQ(back, "new");
}

TEST_F(BlockDatabaseTest, FailedCommitRollsTheBatchBack)
{
	BlockDatabase db(world());
	ASSERT_TRUE(db.writeRow(v3s16(0, 0, 0), "old"));
	OtherConnection other(db.path());
	// A reader holding its shared lock keeps COMMIT from taking the exclusive one.
	ASSERT_EQ(other.exec("BEGIN; SELECT count(*) FROM blocks;"), SQLITE_OK);

	LogCapture log;
	ASSERT_TRUE(db.beginSave());
	ASSERT_TRUE(db.writeRow(v3s16(0, 0, 0), "new"));
	ASSERT_TRUE(db.writeRow(v3s16(5, 0, 0), "added"));
	// SQLite keeps a transaction open when COMMIT finds the database busy. endSave() therefore has
	// to roll back itself, or the next beginSave() would fail inside the old transaction.
	EXPECT_FALSE(db.endSave());
	EXPECT_TRUE(log.contains("WARNING: endSave() failed, map might not have saved."));
	EXPECT_FALSE(db.inTransaction());
	ASSERT_EQ(other.exec("COMMIT;"), SQLITE_OK);

	bool found = true;
	// Both changes are gone, the replaced row and the added one: a batch is saved as a whole or
	// not at all.
	EXPECT_EQ(other.row(0), "old");
	other.row(5, &found);
	EXPECT_FALSE(found);
	// The next transaction works again.
	ASSERT_TRUE(db.beginSave());
	ASSERT_TRUE(db.writeRow(v3s16(5, 0, 0), "added"));
	EXPECT_TRUE(db.endSave());
	EXPECT_EQ(other.row(5), "added");
}

TEST_F(BlockDatabaseTest, EndSaveWithoutTransactionCommitsNothing)
{
	BlockDatabase db(world());
	db.setFaultHook(
	    [](DatabaseCall c) { return c == DatabaseCall::Begin ? SQLITE_BUSY : SQLITE_OK; });
	LogCapture log;
	EXPECT_FALSE(db.beginSave());
	EXPECT_TRUE(log.contains("WARNING: beginSave() failed, saving might be slow."));
	// Rows are committed as they are written, so the end of the save has nothing to lose.
	ASSERT_TRUE(db.writeRow(v3s16(0, 0, 0), "row"));
	// SQLite reports an error for COMMIT outside a transaction, so endSave() must notice that none
	// was started and still succeed.
	EXPECT_TRUE(db.endSave());
	EXPECT_EQ(OtherConnection(db.path()).row(0), "row");
}

TEST_F(BlockDatabaseTest, OpenFailures)
{
	{
		BlockDatabase db(world());
		db.setFaultHook([](DatabaseCall c) {
			return c == DatabaseCall::Create ? SQLITE_IOERR : SQLITE_OK;
		});
		try {
			db.open();
			ADD_FAILURE() << "no exception";
		} catch (const FileNotGoodException &e) {
			EXPECT_STREQ(e.what(), "Could not create database structure");
		}
		// A failed table creation closes the connection again, so the object does not look usable.
		EXPECT_FALSE(db.isOpen());
	}
	// A file where the world directory must be.
	const std::string blocked = tmp.sub("blocked");
	writeFile(blocked, "x");
	BlockDatabase nowhere(blocked);
	EXPECT_THROW(nowhere.open(), BaseException);
}

// What a first save cut short (a kill, a crash, a power cut) leaves behind.
TEST_F(BlockDatabaseTest, LeftoversOfAnInterruptedFirstSaveOpenAndSave)
{
	const std::string db_file = world() + DIR_DELIM + "map.sqlite";
	// SQLite accepts a zero-length file as an empty database. That the file exists therefore says
	// nothing about the table, which open() has to create when it is absent.
	const struct {
		const char *name;
		std::function<void()> leave;
	} cases[] = {
	    {"an empty file", [&] { writeFile(db_file, ""); }},
	    {"an empty file and an empty journal",
	     [&] {
		     writeFile(db_file, "");
		     writeFile(db_file + "-journal", "");
	     }},
	    {"a database without the table",
	     [&] {
		     writeFile(db_file, "");
		     OtherConnection(db_file).exec("CREATE TABLE `other` (`x` INT)");
	     }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case starts from an empty world directory; the files of the previous one would hide
		// its effect.
		fs::removeRecursive(world());
		ASSERT_TRUE(fs::createDirectory(world()));
		c.leave();
		{
			// The inner scope closes the database before the second connection reads the row.
			BlockDatabase db(world());
			ASSERT_NO_THROW(db.open());
			ASSERT_TRUE(db.beginSave());
			ASSERT_TRUE(db.writeRow(v3s16(1, 2, 3), "row"));
			ASSERT_TRUE(db.endSave());
		}
		EXPECT_EQ(OtherConnection(db_file).row(blockKey(v3s16(1, 2, 3))), "row");
	}
}

TEST_F(BlockDatabaseTest, CorruptRowIsPreservedOnceByKey)
{
	BlockDatabase db(world());
	// Ten bytes with a zero among them, which the copy must keep.
	const std::string bytes("\x15\x00\x01garbage", 10);
	std::string file;
	ASSERT_TRUE(db.preserveCorruptRow(v3s16(-1, -1, 2), bytes, file));
	const std::string expected =
	    world() + DIR_DELIM + "corrupt_blocks" + DIR_DELIM + "33550335.bin";
	EXPECT_EQ(file, expected);
	EXPECT_EQ(readFile(expected), bytes);

	// Saving the same bytes again reuses the existing file, so a block that is read repeatedly
	// does not pile up copies.
	ASSERT_TRUE(db.preserveCorruptRow(v3s16(-1, -1, 2), bytes, file));
	EXPECT_EQ(file, expected);
	// Other bytes of the same block never replace the first copy.
	ASSERT_TRUE(db.preserveCorruptRow(v3s16(-1, -1, 2), "other", file));
	EXPECT_NE(file, expected);
	EXPECT_EQ(readFile(file), "other");
	EXPECT_EQ(readFile(expected), bytes);

	// A file where the folder must be makes the copy fail.
	BlockDatabase blocked(tmp.sub("w2"));
	ASSERT_TRUE(fs::createDirectory(tmp.sub("w2")));
	writeFile(tmp.sub("w2") + DIR_DELIM + "corrupt_blocks", "x");
	EXPECT_FALSE(blocked.preserveCorruptRow(v3s16(0, 0, 0), bytes, file));
}

} // namespace
