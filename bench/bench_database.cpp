// Block rows through map.sqlite against plain SQLite doing the same prepared work, plus the
// whole save and load with serialisation for information.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "content/content_mapnode.h"
#include "content/craftitemdef.h"
#include "content/gamedef.h"
#include "content/nodedef.h"
#include "content/tooldef.h"
#include "map/database.h"
#include "map/map.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "ratio_reporter.h"

namespace
{

// This bounds blockPos: with 10000 rows i / 512 reaches 19, so Z runs from -10 to 9.
// PlainDatabase::selectAll reads exactly this many keys, so rows() has to produce the same count.
constexpr int ROW_BLOCKS = 10000;
// Whole blocks in memory are large; the rate is what is reported.
constexpr int WHOLE_BLOCKS = 2000;

// Supplies what blocks need to be filled, written and parsed: real node, tool and craft item
// managers. The craft and texture getters return null, so code run from here must not depend on
// them.
class BenchGameDef : public IGameDef
{
public:
	BenchGameDef() { defineBuiltinNodes(&ndef); }
	IToolDefManager *getToolDefManager() override { return &tdef; }
	INodeDefManager *getNodeDefManager() override { return &ndef; }
	ICraftDefManager *getCraftDefManager() override { return nullptr; }
	ICraftItemDefManager *getCraftItemDefManager() override { return &cidef; }
	ITextureSource *getTextureSource() override { return nullptr; }
	// An id name that the node definitions don't know gets a dummy definition under that name, so
	// parsing can go on with a usable id.
	u16 allocateUnknownNodeId(const std::string &name) override
	{
		return ndef.allocateDummy(name);
	}

	CToolDefManager tdef;
	CNodeDefManager ndef;
	CCraftItemDefManager cidef;
};

// Built on first use and then shared, so every block in the run resolves node names to the same
// ids.
BenchGameDef &gamedef()
{
	static BenchGameDef g;
	return g;
}

// One temporary folder for the whole run, so both sides share its file system.
const std::string &tempRoot()
{
	static const std::string root = [] {
		std::string pattern =
		    (std::filesystem::temp_directory_path() / "voxelund-bench-XXXXXX").string();
		// mkdtemp replaces the trailing X characters in place, so it needs a writable buffer, and
		// pattern holds the real folder name afterwards.
		if (!mkdtemp(&pattern[0]))
			throw std::runtime_error("mkdtemp failed");
		std::atexit([] { std::filesystem::remove_all(tempRoot()); });
		return pattern;
	}();
	return root;
}

// Deletes whatever an earlier iteration left under the same name, so each call yields an empty
// folder. Close any database or map still using that folder before calling this.
std::string freshDir(const char *name)
{
	const std::string dir = tempRoot() + "/" + name;
	std::filesystem::remove_all(dir);
	std::filesystem::create_directories(dir);
	return dir;
}

// Maps an index to a distinct position by filling X first (32 wide), then Y (16 high), then Z. For
// example, i = 9999 gives 15 - 16 = -1, 8 - 8 = 0 and 19 - 10 = 9. Distinct positions matter
// because the key made from them is the primary key.
v3s16 blockPos(int i)
{
	return v3s16(i % 32 - 16, (i / 32) % 16 - 8, i / 512 - 10);
}

// Fills the block with bands of four node kinds whose slope along X depends on salt. With salt 1
// the node at (15, 15, 15) gets (15 + 45 + 15) / 7 = 10, and 10 % 4 = 2 picks dirt. The salt must
// not be negative, or the index into kinds could be too.
void fillBlock(MapBlock *block, int salt)
{
	const INodeDefManager *ndef = &gamedef().ndef;
	const u16 kinds[] = {CONTENT_AIR, ndef->getId("stone"), ndef->getId("dirt"),
	                     ndef->getId("water_source")};
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
			for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
				block->setNode(x, y, z,
				               MapNode(kinds[(x * salt + y * 3 + z) / 7 % 4]));
}

// The stored record of ROW_BLOCKS blocks, sixteen distinct ones repeated.
const std::vector<std::string> &rows()
{
	static const std::vector<std::string> all = [] {
		Map map(&gamedef());
		std::vector<std::string> distinct;
		// Salts run from 1 to 16, because a salt of 0 would cancel X out of the pattern.
		for (int salt = 0; salt < 16; salt++) {
			MapBlock block(&map, v3s16(0, 0, 0), &gamedef());
			fillBlock(&block, salt + 1);
			std::ostringstream os(std::ios::binary);
			// The version byte goes first, ahead of the block body and the disk-only tail.
			os.put((char)STORED_BLOCK_VERSION);
			block.serialize(os, STORED_BLOCK_VERSION);
			block.serializeDiskExtra(os, STORED_BLOCK_VERSION);
			distinct.push_back(os.str());
		}
		std::vector<std::string> out;
		for (int i = 0; i < ROW_BLOCKS; i++)
			out.push_back(distinct[i % distinct.size()]);
		return out;
	}();
	return all;
}

// Call this after the timing loop, when the iteration count is final. kIsRate divides the total by
// the measured time, so 3 iterations of 10000 rows count as 30000 blocks over that time.
void countBlocks(benchmark::State &state, int per_iteration)
{
	state.counters["blocks/s"] = benchmark::Counter(
	    static_cast<double>(state.iterations()) * per_iteration, benchmark::Counter::kIsRate);
}

// The baseline: it opens the file, creates the table and prepares both statements once, so the
// timed calls only bind, step and reset.
class PlainDatabase
{
public:
	explicit PlainDatabase(const std::string &path)
	{
		sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
		                nullptr);
		sqlite3_exec(m_db,
		             "CREATE TABLE IF NOT EXISTS `blocks` (`pos` INT NOT NULL PRIMARY "
		             "KEY,`data` BLOB);",
		             nullptr, nullptr, nullptr);
		sqlite3_prepare_v2(m_db, "INSERT INTO `blocks` VALUES(?, ?)", -1, &m_insert,
		                   nullptr);
		sqlite3_prepare_v2(m_db, "SELECT `data` FROM `blocks` WHERE `pos`=?", -1, &m_select,
		                   nullptr);
	}
	~PlainDatabase()
	{
		// Statements are finalized before the close, since sqlite3_close refuses to close a
		// connection that still has prepared statements.
		sqlite3_finalize(m_insert);
		sqlite3_finalize(m_select);
		sqlite3_close(m_db);
	}

	// Writes blob i under the key of blockPos(i) inside a single transaction, which avoids a
	// commit per row. The insert doesn't replace existing rows, so the table must not already hold
	// these keys.
	void insertAll(const std::vector<std::string> &blobs)
	{
		sqlite3_exec(m_db, "BEGIN;", nullptr, nullptr, nullptr);
		for (size_t i = 0; i < blobs.size(); i++) {
			sqlite3_bind_int64(m_insert, 1, blockKey(blockPos((int)i)));
			// SQLITE_STATIC tells SQLite not to copy the bytes, so the blob must stay unchanged
			// until the step is done; the caller's vector outlives the loop.
			sqlite3_bind_blob(m_insert, 2, blobs[i].data(), (int)blobs[i].size(),
			                  SQLITE_STATIC);
			sqlite3_step(m_insert);
			sqlite3_reset(m_insert);
		}
		sqlite3_exec(m_db, "COMMIT;", nullptr, nullptr, nullptr);
	}

	// Copies each row into the same string, so its capacity is reused. The copy is made before the
	// reset because the column pointer is no longer valid after it. A key without a row leaves the
	// previous contents in data.
	void selectAll(std::string &data)
	{
		for (int i = 0; i < ROW_BLOCKS; i++) {
			sqlite3_bind_int64(m_select, 1, blockKey(blockPos(i)));
			if (sqlite3_step(m_select) == SQLITE_ROW)
				data.assign((const char *)sqlite3_column_blob(m_select, 0),
				            sqlite3_column_bytes(m_select, 0));
			sqlite3_reset(m_select);
		}
	}

private:
	sqlite3 *m_db = nullptr;
	sqlite3_stmt *m_insert = nullptr;
	sqlite3_stmt *m_select = nullptr;
};

// A world whose database holds every row, for the load benchmarks.
const std::string &filledWorld()
{
	static const std::string dir = [] {
		const std::string d = freshDir("filled");
		// The temporary database is destroyed at the end of this statement, so the file is closed
		// before either load benchmark opens it. Both then read the same file.
		PlainDatabase(d + "/map.sqlite").insertAll(rows());
		return d;
	}();
	return dir;
}

void BM_SaveRowsOurs(benchmark::State &state)
{
	// Fetched before the loop, so building and serialising the records isn't timed.
	const std::vector<std::string> &blobs = rows();
	for (auto _ : state) {
		state.PauseTiming();
		auto db = std::make_unique<BlockDatabase>(freshDir("ours"));
		db->open();
		state.ResumeTiming();
		// The timed span runs from beginSave to endSave, matching the BEGIN to COMMIT span in
		// insertAll.
		db->beginSave();
		for (int i = 0; i < ROW_BLOCKS; i++)
			db->writeRow(blockPos(i), blobs[i]);
		db->endSave();
		state.PauseTiming();
		// Closing is left out of the time here and in the SQLite benchmark, and it has to happen
		// before freshDir deletes the folder in the next iteration.
		db.reset();
		state.ResumeTiming();
	}
	countBlocks(state, ROW_BLOCKS);
}
BENCHMARK(BM_SaveRowsOurs)->Unit(benchmark::kMillisecond);

void BM_SaveRowsSqlite(benchmark::State &state)
{
	const std::vector<std::string> &blobs = rows();
	for (auto _ : state) {
		state.PauseTiming();
		auto db = std::make_unique<PlainDatabase>(freshDir("plain") + "/map.sqlite");
		state.ResumeTiming();
		db->insertAll(blobs);
		state.PauseTiming();
		db.reset();
		state.ResumeTiming();
	}
	countBlocks(state, ROW_BLOCKS);
}
BENCHMARK(BM_SaveRowsSqlite)->Unit(benchmark::kMillisecond);

void BM_LoadRowsOurs(benchmark::State &state)
{
	// Opened once outside the loop, so an iteration is just ROW_BLOCKS reads into one reused
	// string.
	BlockDatabase db(filledWorld());
	db.open();
	std::string data;
	for (auto _ : state) {
		for (int i = 0; i < ROW_BLOCKS; i++)
			db.readRow(blockPos(i), data);
		benchmark::DoNotOptimize(data);
	}
	countBlocks(state, ROW_BLOCKS);
}
BENCHMARK(BM_LoadRowsOurs)->Unit(benchmark::kMillisecond);

void BM_LoadRowsSqlite(benchmark::State &state)
{
	PlainDatabase db(filledWorld() + "/map.sqlite");
	std::string data;
	for (auto _ : state) {
		db.selectAll(data);
		benchmark::DoNotOptimize(data);
	}
	countBlocks(state, ROW_BLOCKS);
}
BENCHMARK(BM_LoadRowsSqlite)->Unit(benchmark::kMillisecond);

// With serialisation and parsing; for information, no target.
std::unique_ptr<ServerMap> mapWithBlocks(const char *name, std::vector<MapBlock *> &blocks)
{
	auto map = std::make_unique<ServerMap>(freshDir(name), &gamedef());
	for (int i = 0; i < WHOLE_BLOCKS; i++) {
		blocks.push_back(map->createBlock(blockPos(i)));
		// Gives salts 1 to 16 in turn, the same sixteen patterns that rows() stores.
		fillBlock(blocks.back(), i % 16 + 1);
	}
	return map;
}

void BM_WholeSave(benchmark::State &state)
{
	for (auto _ : state) {
		state.PauseTiming();
		std::vector<MapBlock *> blocks;
		auto map = mapWithBlocks("whole-save", blocks);
		state.ResumeTiming();
		map->beginSave();
		for (MapBlock *block : blocks)
			map->saveBlock(block);
		map->endSave();
		state.PauseTiming();
		// The block pointers came from this map and aren't used after this point; the next
		// iteration fills a new vector.
		map.reset();
		state.ResumeTiming();
	}
	countBlocks(state, WHOLE_BLOCKS);
}
BENCHMARK(BM_WholeSave)->Unit(benchmark::kMillisecond);

void BM_WholeLoad(benchmark::State &state)
{
	std::vector<MapBlock *> blocks;
	auto map = mapWithBlocks("whole-load", blocks);
	// Saved once before the loop, so only the loadBlock calls are timed.
	map->beginSave();
	for (MapBlock *block : blocks)
		map->saveBlock(block);
	map->endSave();
	for (auto _ : state) {
		for (int i = 0; i < WHOLE_BLOCKS; i++)
			benchmark::DoNotOptimize(map->loadBlock(blockPos(i)));
	}
	countBlocks(state, WHOLE_BLOCKS);
}
BENCHMARK(BM_WholeLoad)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	// Benchmarks are paired by name, so renaming a function means changing its string here too.
	// The whole-block benchmarks are absent because they have no target.
	return runWithTargets(argc, argv,
	                      {{"BM_SaveRowsOurs", "BM_SaveRowsSqlite", 0.8},
	                       {"BM_LoadRowsOurs", "BM_LoadRowsSqlite", 0.8}});
}
