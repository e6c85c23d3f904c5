/*
 * Stores map blocks as rows of an SQLite table keyed by a number packed from the block position,
 * and translates between positions and the names of the older flat-file layouts. Saves, reads and
 * listings go through open(), which connects on first use, creates the table if needed and
 * prepares the statements that are reused until close(). beginSave and endSave bracket a group of
 * writes in one transaction; writes outside it commit one by one. The database calls that take a
 * DatabaseCall first ask `injected` for a substitute error.
 */
#include "map/database.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sqlite3.h>

#include "util/constants.h"
#include "util/debug.h"
#include "util/exceptions.h"
#include "util/filesys.h"
#include "util/log.h"

namespace
{

// The non-negative remainder.
s64 positiveModulo(s64 i, s64 mod)
{
	if (i >= 0)
		return i % mod;
	// A negative exact multiple gives `mod` itself: -4096 yields 4096, which wrapCoordinate then
	// turns into 0.
	return mod - ((-i) % mod);
}

// Maps a remainder back to a signed coordinate: 2047 stays, 2048 becomes -2048, 4095 becomes -1
// and 4096 becomes 0.
s16 wrapCoordinate(s64 v)
{
	return (s16)(v < 2048 ? v : v - 4096);
}

// Sign-extends a 12-bit sector coordinate of layout 2.
s16 signExtend12(unsigned int v)
{
	// Bit 11 is the sign: 0xfff is widened to 0xffff and read as -1, while 0x7ff stays 2047.
	if (v & 0x800)
		v |= 0xf000;
	return (s16)(u16)v;
}

bool isHexName(const std::string &name, size_t length)
{
	if (name.size() != length)
		return false;
	for (char c : name) {
		// The cast matters because isxdigit is undefined for negative values, which a plain char
		// may hold.
		if (!std::isxdigit((unsigned char)c))
			return false;
	}
	return true;
}

std::string positionText(v3s16 p)
{
	std::ostringstream os;
	os << "(" << p.X << ", " << p.Y << ", " << p.Z << ")";
	return os.str();
}

// An empty file succeeds with empty `out`: copying no characters sets the fail state on `os`, not
// on the file stream tested at the end.
bool readWholeFile(const std::string &path, std::string &out)
{
	std::ifstream is(path, std::ios::binary);
	if (!is.good())
		return false;
	std::ostringstream os;
	os << is.rdbuf();
	out = os.str();
	return !is.bad();
}

const char *const CREATE_SQL =
    "CREATE TABLE IF NOT EXISTS `blocks` (`pos` INT NOT NULL PRIMARY KEY,`data` BLOB);";
const char *const TABLE_EXISTS_SQL =
    "SELECT 1 FROM `sqlite_master` WHERE `type`='table' AND `name`='blocks'";

} // namespace

s64 blockKey(v3s16 p)
{
	// Z is widened to 64 bits before it is multiplied, as the product exceeds 32 bits from Z = 128
	// on. Keys are unique only while each coordinate lies in -2048..2047. For example, (-1, 2, 0)
	// gives 2 × 4096 - 1 = 8191.
	return (s64)p.Z * 16777216 + (s64)p.Y * 4096 + (s64)p.X;
}

// Undoes blockKey from the lowest coordinate up. For 8191 the remainder 4095 means X = -1, then
// (8191 + 1) / 4096 = 2 gives Y = 2, and Z is 0.
v3s16 blockFromKey(s64 key)
{
	v3s16 p;
	s64 rest = positiveModulo(key, 4096);
	p.X = wrapCoordinate(rest);
	// Subtracting X first makes the division exact; otherwise truncation would give the wrong Y
	// whenever X is negative.
	key = (key - p.X) / 4096;
	rest = positiveModulo(key, 4096);
	p.Y = wrapCoordinate(rest);
	key = (key - p.Y) / 4096;
	rest = positiveModulo(key, 4096);
	p.Z = wrapCoordinate(rest);
	return p;
}

std::string getSectorDir(const std::string &world_dir, v2s16 pos, int layout)
{
	char name[16];
	switch (layout) {
	case 1:
		// The u16 cast keeps negative values to four digits: (-1, 2) becomes "ffff0002".
		std::snprintf(name, sizeof(name), "%.4x%.4x", (unsigned)(u16)pos.X,
		              (unsigned)(u16)pos.Y);
		return world_dir + DIR_DELIM + "sectors" + DIR_DELIM + name;
	case 2:
		// Here X and Y are separate directory levels of three digits, so (-1, 2) becomes "fff",
		// the delimiter, then "002". Only the low 12 bits survive.
		std::snprintf(name, sizeof(name), "%.3x" DIR_DELIM "%.3x",
		              (unsigned)(pos.X & 0xfff), (unsigned)(pos.Y & 0xfff));
		return world_dir + DIR_DELIM + "sectors2" + DIR_DELIM + name;
	default:
		ASSERT(false);
		return "";
	}
}

// The length of the last path component tells the layouts apart: eight characters for layout 1,
// three for layout 2.
v2s16 getSectorPos(const std::string &dirname)
{
	const size_t spos = dirname.rfind(DIR_DELIM_CHAR);
	ASSERT(spos != std::string::npos);
	const std::string component = dirname.substr(spos + 1);
	unsigned int x = 0, y = 0;
	if (component.size() == 8) {
		const int r = std::sscanf(component.c_str(), "%4x%4x", &x, &y);
		ASSERT(r == 2);
		return v2s16((s16)(u16)x, (s16)(u16)y);
	}
	if (component.size() != 3 || dirname.size() < 7) {
		ASSERT(false);
	}
	// The last seven characters are three digits, the delimiter and three digits, so X comes from
	// the parent directory.
	const int r =
	    std::sscanf(dirname.substr(dirname.size() - 7).c_str(), "%3x" DIR_DELIM "%3x", &x, &y);
	ASSERT(r == 2);
	return v2s16(signExtend12(x), signExtend12(y));
}

std::string legacyBlockFileName(v3s16 p)
{
	char name[8];
	std::snprintf(name, sizeof(name), "%.4x", (unsigned)(u16)p.Y);
	return name;
}

// The sector's second coordinate is the block's Z; the file name supplies Y, with "ffff" meaning
// -1.
v3s16 legacyBlockPos(const std::string &sector_dir, const std::string &blockfile)
{
	const v2s16 p2d = getSectorPos(sector_dir);
	// Checked beforehand because strtoul would also accept signs, leading spaces and trailing
	// text.
	if (!isHexName(blockfile, 4))
		throw InvalidFilenameException("Invalid block filename");
	const unsigned long y = std::strtoul(blockfile.c_str(), nullptr, 16);
	return v3s16(p2d.X, (s16)(u16)y, p2d.Y);
}

void makeDirectories(const std::string &path)
{
	if (fs::createAllDirectories(path))
		return;
	errorstream << "ServerMap: Failed to create directory " << path << std::endl;
	throw BaseException("ServerMap failed to create directory");
}

BlockDatabase::BlockDatabase(const std::string &world_dir)
    : m_world_dir(world_dir), m_path(world_dir + DIR_DELIM + "map.sqlite")
{
}

BlockDatabase::~BlockDatabase()
{
	close();
}

// The answer turns false once open() has created the file, so it has to be asked before that.
bool BlockDatabase::usesLegacyFilesOnly() const
{
	return !m_db && !fs::pathExists(m_path);
}

// SQLITE_OK, also the answer without a hook, means that the real call goes ahead; another code is
// handled as if SQLite had returned it.
int BlockDatabase::injected(DatabaseCall call) const
{
	return m_fault_hook ? m_fault_hook(call) : SQLITE_OK;
}

// Statements go before the connection, since sqlite3_close refuses to close while any remain.
// Clearing the pointers makes repeated calls harmless and lets open() start afresh.
void BlockDatabase::close()
{
	// Finalising a null statement is a no-op, as is closing a null handle.
	sqlite3_finalize(m_stmt_read);
	sqlite3_finalize(m_stmt_write);
	sqlite3_finalize(m_stmt_list);
	m_stmt_read = m_stmt_write = m_stmt_list = nullptr;
	sqlite3_close(m_db);
	m_db = nullptr;
	m_transaction_started = false;
}

void BlockDatabase::open()
{
	if (m_db)
		return;
	makeDirectories(m_world_dir);
	if (sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
	                    nullptr) != SQLITE_OK) {
		infostream << "WARNING: Database failed to open: " << sqlite3_errmsg(m_db)
		           << std::endl;
		// SQLite usually hands back a handle even when opening fails. It is needed for the message
		// above and still has to be closed.
		close();
		throw FileNotGoodException("Cannot open database file");
	}
	try {
		// Whatever the file's history: a first save cut short leaves an empty file.
		if (!hasBlocksTable())
			createDatabase();
		prepare(&m_stmt_read, "SELECT `data` FROM `blocks` WHERE `pos`=? LIMIT 1",
		        "WARNING: Database read statment failed to prepare: ",
		        "Cannot prepare read statement");
		prepare(&m_stmt_write, "REPLACE INTO `blocks` VALUES(?, ?)",
		        "WARNING: Database write statment failed to prepare: ",
		        "Cannot prepare write statement");
		prepare(&m_stmt_list, "SELECT `pos` FROM `blocks`",
		        "WARNING: Database list statment failed to prepare: ", "");
	} catch (...) {
		// Without this, m_db would stay set and the next open() would return early with statements
		// missing.
		close();
		throw;
	}
	infostream << "Server: Database opened" << std::endl;
}

void BlockDatabase::prepare(sqlite3_stmt **stmt, const char *sql, const char *warning,
                            const char *exception_text)
{
	if (sqlite3_prepare(m_db, sql, -1, stmt, nullptr) == SQLITE_OK)
		return;
	infostream << warning << sqlite3_errmsg(m_db) << std::endl;
	throw FileNotGoodException(exception_text);
}

// A failed query also returns false; createDatabase then runs into the problem and reports it.
bool BlockDatabase::hasBlocksTable()
{
	sqlite3_stmt *stmt = nullptr;
	if (sqlite3_prepare_v2(m_db, TABLE_EXISTS_SQL, -1, &stmt, nullptr) != SQLITE_OK) {
		sqlite3_finalize(stmt);
		return false;
	}
	const bool found = sqlite3_step(stmt) == SQLITE_ROW;
	sqlite3_finalize(stmt);
	return found;
}

void BlockDatabase::createDatabase()
{
	int r = injected(DatabaseCall::Create);
	if (r == SQLITE_OK)
		r = sqlite3_exec(m_db, CREATE_SQL, nullptr, nullptr, nullptr);
	if (r != SQLITE_OK) {
		errorstream << "Server: Database structure could not be created: "
		            << sqlite3_errstr(r) << std::endl;
		throw FileNotGoodException("Could not create database structure");
	}
	infostream << "Server: Database structure was created" << std::endl;
}

bool BlockDatabase::runExec(const char *sql, DatabaseCall call)
{
	int r = injected(call);
	if (r == SQLITE_OK)
		r = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
	return r == SQLITE_OK;
}

// A false result does not prevent saving: each writeRow then commits by itself, which is slower.
bool BlockDatabase::beginSave()
{
	open();
	if (!runExec("BEGIN;", DatabaseCall::Begin)) {
		infostream << "WARNING: beginSave() failed, saving might be slow." << std::endl;
		return false;
	}
	m_transaction_started = true;
	return true;
}

bool BlockDatabase::endSave()
{
	open();
	// With no transaction begun, the rows were committed as they were written, so there is nothing
	// left to fail.
	if (!m_transaction_started)
		return true;
	m_transaction_started = false;
	// Some failed writes make SQLite roll the whole transaction back by itself.
	const bool still_open = !sqlite3_get_autocommit(m_db);
	if (still_open && runExec("COMMIT;", DatabaseCall::Commit))
		return true;
	errorstream << "WARNING: endSave() failed, map might not have saved." << std::endl;
	// A failed COMMIT can leave the transaction open, and the next BEGIN would then be refused.
	if (!sqlite3_get_autocommit(m_db))
		sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
	return false;
}

bool BlockDatabase::inTransaction() const
{
	// The flag alone is not enough, because SQLite may have ended the transaction after an error.
	return m_transaction_started && m_db && !sqlite3_get_autocommit(m_db);
}

bool BlockDatabase::bindWrite(v3s16 pos, const std::string &data)
{
	int r = injected(DatabaseCall::BindWriteKey);
	if (r == SQLITE_OK)
		r = sqlite3_bind_int64(m_stmt_write, 1, blockKey(pos));
	if (r != SQLITE_OK) {
		errorstream << "WARNING: Block position failed to bind: " << sqlite3_errstr(r)
		            << std::endl;
		return false;
	}
	r = injected(DatabaseCall::BindWriteData);
	// The length is passed as an int, so larger data is refused here before the cast could change
	// its size.
	if (r == SQLITE_OK && data.size() > (size_t)INT_MAX)
		r = SQLITE_TOOBIG;
	// SQLITE_STATIC makes SQLite keep the caller's pointer, so `data` must stay unchanged until
	// writeRow clears the bindings.
	if (r == SQLITE_OK)
		r = sqlite3_bind_blob(m_stmt_write, 2, data.data(), (int)data.size(),
		                      SQLITE_STATIC);
	if (r != SQLITE_OK) {
		errorstream << "WARNING: Block data failed to bind: " << sqlite3_errstr(r)
		            << std::endl;
		return false;
	}
	return true;
}

bool BlockDatabase::writeRow(v3s16 pos, const std::string &data)
{
	open();
	// A failed bind must not step: a half-bound REPLACE would overwrite the good row.
	bool ok = bindWrite(pos, data);
	if (ok) {
		int r = injected(DatabaseCall::WriteStep);
		if (r == SQLITE_OK)
			r = sqlite3_step(m_stmt_write);
		ok = r == SQLITE_DONE;
		if (!ok)
			errorstream << "WARNING: Block failed to save " << positionText(pos) << " "
			            << sqlite3_errstr(r) << std::endl;
	}
	// Runs after failures too, so that the shared statement can be bound again for the next block.
	sqlite3_reset(m_stmt_write);
	// The blob was bound without a copy; drop the pointer before `data` goes.
	sqlite3_clear_bindings(m_stmt_write);
	return ok;
}

// Returns false, with `data` untouched, only when the row is absent. Errors throw, so a caller
// cannot mistake an unreadable block for one that was never saved.
bool BlockDatabase::readRow(v3s16 pos, std::string &data)
{
	open();
	int r = injected(DatabaseCall::BindReadKey);
	if (r == SQLITE_OK)
		r = sqlite3_bind_int64(m_stmt_read, 1, blockKey(pos));
	if (r != SQLITE_OK) {
		infostream << "WARNING: Could not bind block position for load: "
		           << sqlite3_errstr(r) << std::endl;
		sqlite3_reset(m_stmt_read);
		throw FileNotGoodException("Cannot read block row");
	}
	r = injected(DatabaseCall::ReadStep);
	if (r == SQLITE_OK)
		r = sqlite3_step(m_stmt_read);
	const bool found = r == SQLITE_ROW;
	if (found) {
		const char *blob = (const char *)sqlite3_column_blob(m_stmt_read, 0);
		const int len = sqlite3_column_bytes(m_stmt_read, 0);
		// Copied before the next step, which invalidates the pointer. SQLite gives a null pointer
		// for an empty blob, which becomes an empty string.
		data.assign(blob ? blob : "", blob ? (size_t)len : 0);
		sqlite3_step(m_stmt_read);
	}
	sqlite3_reset(m_stmt_read);
	if (!found && r != SQLITE_DONE) {
		errorstream << "WARNING: Block failed to load " << positionText(pos) << " "
		            << sqlite3_errstr(r) << std::endl;
		throw FileNotGoodException("Cannot read block row");
	}
	return found;
}

// Appends to `dst` without clearing it. If listing stops on an error, the positions found so far
// remain and only a log line tells.
void BlockDatabase::listAllLoadableBlocks(std::vector<v3s16> &dst)
{
	if (usesLegacyFilesOnly())
		errorstream << "Map::listAllLoadableBlocks(): Result will be missing "
		            << "all blocks that are stored in flat files" << std::endl;
	open();
	int r;
	while ((r = sqlite3_step(m_stmt_list)) == SQLITE_ROW)
		dst.push_back(blockFromKey(sqlite3_column_int64(m_stmt_list, 0)));
	sqlite3_reset(m_stmt_list);
	if (r != SQLITE_DONE)
		errorstream << "WARNING: Listing blocks stopped early: " << sqlite3_errstr(r)
		            << std::endl;
}

// On success `file` names the copy holding `data`, whether just written or already there. For key
// 8191 the names tried are 8191.bin, 8191.1.bin and so on up to 8191.999.bin; if all hold other
// data the result is false.
bool BlockDatabase::preserveCorruptRow(v3s16 pos, const std::string &data, std::string &file)
{
	const std::string dir = m_world_dir + DIR_DELIM + "corrupt_blocks";
	if (!fs::createAllDirectories(dir))
		return false;
	const std::string key = std::to_string(blockKey(pos));
	// A different corrupt copy of the same block from an earlier run is kept too.
	for (int n = 0; n < 1000; n++) {
		file = dir + DIR_DELIM + key + (n == 0 ? "" : "." + std::to_string(n)) + ".bin";
		std::string old;
		if (!fs::pathExists(file))
			return fs::writeFileReplacing(file, data);
		// An identical copy is reused, so meeting the same corrupt row again does not add files.
		if (readWholeFile(file, old) && old == data)
			return true;
	}
	return false;
}
