// The world's block store: `map.sqlite` with one row per block keyed by position, and the
// names and paths of the older per-sector files that worlds may still hold. ServerMap
// drives it; it knows nothing about blocks beyond their key and bytes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/irrlichttypes.h"

struct sqlite3;
struct sqlite3_stmt;

// The serialisation version every row and meta record is written in.
constexpr u8 STORED_BLOCK_VERSION = 21;

// z·2²⁴ + y·2¹² + x in signed 64-bit arithmetic.
s64 blockKey(v3s16 p);
// The inverse of blockKey for every coordinate in −2048..2047.
v3s16 blockFromKey(s64 key);

// Sector directory inside the world directory: layout 1 is "sectors/%.4x%.4x", layout 2
// "sectors2/%.3x/%.3x" of the coordinates' low 12 bits. Any other layout is a programming
// error (assertion).
std::string getSectorDir(const std::string &world_dir, v2s16 pos, int layout);
// The sector position a directory built by getSectorDir names; any other path is a
// programming error (assertion).
v2s16 getSectorPos(const std::string &dirname);
// "%.4x" of the block's y as an unsigned 16-bit value.
std::string legacyBlockFileName(v3s16 p);
// The block a legacy file names. InvalidFilenameException "Invalid block filename" for a
// name other than four hex digits (file names come from disk).
v3s16 legacyBlockPos(const std::string &sector_dir, const std::string &blockfile);

// Creates every missing directory of the path; on failure logs and throws BaseException
// "ServerMap failed to create directory".
void makeDirectories(const std::string &path);

// The SQLite calls a test can make fail, each standing for the result of that call.
enum class DatabaseCall {
	Create,
	Begin,
	Commit,
	BindWriteKey,
	BindWriteData,
	WriteStep,
	BindReadKey,
	ReadStep,
};

// One world's `map.sqlite`. Opened lazily by the first operation that needs it, closed
// with the object. Not thread-safe: the server calls it under its environment lock only.
class BlockDatabase
{
public:
	// Answers an SQLite result code in place of the real call; SQLITE_OK lets the real
	// call run.
	using FaultHook = std::function<int(DatabaseCall)>;

	explicit BlockDatabase(const std::string &world_dir);
	~BlockDatabase();
	BlockDatabase(const BlockDatabase &) = delete;
	BlockDatabase &operator=(const BlockDatabase &) = delete;

	const std::string &path() const { return m_path; }
	bool isOpen() const { return m_db != nullptr; }
	// No database open and no `map.sqlite` in the world directory.
	bool usesLegacyFilesOnly() const;

	// Does nothing when open. Throws FileNotGoodException when the file cannot be opened,
	// the table cannot be created or a statement cannot be prepared (the handle is then
	// closed again), BaseException when the directory cannot be made.
	void open();
	// Runs the CREATE TABLE statement; any failure throws FileNotGoodException "Could not
	// create database structure".
	bool hasBlocksTable();
	void createDatabase();

	// Opens, then "BEGIN;". False (logged) when the transaction could not start; rows are
	// then committed one by one as they are written.
	bool beginSave();
	// "COMMIT;" of the transaction beginSave started. When it fails, or SQLite already
	// rolled the transaction back after a failed write, runs "ROLLBACK;" and returns
	// false: nothing written since beginSave is stored. True when no transaction was open.
	bool endSave();
	// Whether rows written now wait for endSave.
	bool inTransaction() const;

	// Writes one row. False after a failed bind (nothing stepped) or step, logged with the
	// block position; the statement is reset either way.
	bool writeRow(v3s16 pos, const std::string &data);
	// True and the row's bytes in `data` when the block has a row, false without one.
	// A failed read is logged and throws FileNotGoodException "Cannot read block row", so
	// that nobody takes an unreadable row for a missing one and overwrites it.
	bool readRow(v3s16 pos, std::string &data);
	// Every block that has a row.
	void listAllLoadableBlocks(std::vector<v3s16> &dst);

	// The row's bytes into "corrupt_blocks/<key>.bin" of the world directory (another free
	// name when that file holds other bytes). True with the file in `file` once the bytes
	// are on disk, also when an earlier call had put them there.
	bool preserveCorruptRow(v3s16 pos, const std::string &data, std::string &file);

	void setFaultHook(FaultHook hook) { m_fault_hook = std::move(hook); }

private:
	int injected(DatabaseCall call) const;
	void prepare(sqlite3_stmt **stmt, const char *sql, const char *warning,
	             const char *exception_text);
	void close();
	bool runExec(const char *sql, DatabaseCall call);
	bool bindWrite(v3s16 pos, const std::string &data);

	std::string m_world_dir;
	std::string m_path;
	sqlite3 *m_db = nullptr;
	sqlite3_stmt *m_stmt_read = nullptr;
	sqlite3_stmt *m_stmt_write = nullptr;
	sqlite3_stmt *m_stmt_list = nullptr;
	// BEGIN succeeded and neither COMMIT nor ROLLBACK has run since.
	bool m_transaction_started = false;
	FaultHook m_fault_hook;
};
