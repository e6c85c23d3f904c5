// A second, plain SQLite connection to a world's block database, as another process would
// hold it: for tests that inspect rows or hold locks against the storage.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "util/irrlichttypes.h"

class OtherConnection
{
public:
	explicit OtherConnection(const std::string &path)
	{
		EXPECT_EQ(sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr),
		          SQLITE_OK);
	}
	~OtherConnection() { sqlite3_close(m_db); }
	OtherConnection(const OtherConnection &) = delete;
	OtherConnection &operator=(const OtherConnection &) = delete;

	int exec(const std::string &sql)
	{
		return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
	}

	// Whether there is a row under `key`; its blob goes to `data`.
	bool row(s64 key, std::string &data)
	{
		sqlite3_stmt *stmt = nullptr;
		sqlite3_prepare_v2(m_db, "SELECT `data` FROM `blocks` WHERE `pos`=?", -1, &stmt,
		                   nullptr);
		sqlite3_bind_int64(stmt, 1, key);
		const bool found = sqlite3_step(stmt) == SQLITE_ROW;
		if (found)
			data.assign((const char *)sqlite3_column_blob(stmt, 0),
			            sqlite3_column_bytes(stmt, 0));
		sqlite3_finalize(stmt);
		return found;
	}

	// The blob stored under `key` ("" without a row), with `found` telling which.
	std::string row(s64 key, bool *found = nullptr)
	{
		std::string data;
		const bool has_row = row(key, data);
		if (found)
			*found = has_row;
		return data;
	}

	void put(s64 key, const std::string &data)
	{
		sqlite3_stmt *stmt = nullptr;
		sqlite3_prepare_v2(m_db, "REPLACE INTO `blocks` VALUES(?, ?)", -1, &stmt, nullptr);
		sqlite3_bind_int64(stmt, 1, key);
		sqlite3_bind_blob(stmt, 2, data.data(), (int)data.size(), SQLITE_TRANSIENT);
		EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
		sqlite3_finalize(stmt);
	}

	// Each row of a query, its columns joined with '|'.
	std::vector<std::string> query(const std::string &sql)
	{
		std::vector<std::string> rows;
		sqlite3_stmt *stmt = nullptr;
		sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr);
		while (sqlite3_step(stmt) == SQLITE_ROW) {
			std::string line;
			for (int i = 0; i < sqlite3_column_count(stmt); i++) {
				const unsigned char *text = sqlite3_column_text(stmt, i);
				line +=
				    (i ? "|" : "") + std::string(text ? (const char *)text : "");
			}
			rows.push_back(line);
		}
		sqlite3_finalize(stmt);
		return rows;
	}

private:
	sqlite3 *m_db = nullptr;
};
