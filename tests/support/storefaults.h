// Failure checks shared by the stores kept in one world file (the auth store, the ban
// list): constructed from the path, with save and isModified. The faults are a directory
// standing where a file must go, so they work for root as well.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "map/database.h"
#include "support/filetext.h"
#include "support/logcapture.h"
#include "util/exceptions.h"
#include "util/filesys.h"

// A file that exists but cannot be read stops the construction with `error` after the
// error line "<owner>: cannot read <path>", and nothing at the path is touched.
template <typename Store>
void expectUnreadableFileRefused(const std::string &path, const std::string &owner,
                                 const char *error)
{
	ASSERT_TRUE(fs::createDirectory(path));
	writeFile(path + "/inside", "kept");
	LogCapture log;
	try {
		Store store(path);
		ADD_FAILURE() << "constructed over a directory";
	} catch (const SerializationError &e) {
		EXPECT_STREQ(e.what(), error);
	}
	EXPECT_TRUE(log.has(LOGLEVEL_ERROR, owner + ": cannot read " + path));
	EXPECT_EQ(readFile(path + "/inside"), "kept");
	EXPECT_FALSE(fs::pathExists(temporaryPathFor(path)));
}

// `store` is modified and `path` holds `old_bytes`. A save that cannot create its
// temporary file, and one whose rename cannot replace the path, both throw `error`, keep
// what was there, leave no temporary file and keep the store modified; the next save that
// can succeed does.
template <typename Store>
void expectFailedSavesKeepTheOldFile(Store &store, const std::string &path,
                                     const std::string &owner, const char *error)
{
	const std::string old_bytes = readFile(path);
	ASSERT_TRUE(fs::createDirectory(temporaryPathFor(path)));
	{
		DstreamCapture capture;
		EXPECT_THROW(store.save(), SerializationError);
		EXPECT_NE(capture.text().find(owner + ": failed saving to " + path),
		          std::string::npos);
	}
	EXPECT_EQ(readFile(path), old_bytes);
	EXPECT_TRUE(store.isModified());
	ASSERT_TRUE(fs::removeRecursive(temporaryPathFor(path)));

	ASSERT_TRUE(fs::removeRecursive(path));
	ASSERT_TRUE(fs::createDirectory(path));
	writeFile(path + "/inside", "kept");
	try {
		store.save();
		ADD_FAILURE() << "saved over a directory";
	} catch (const SerializationError &e) {
		EXPECT_STREQ(e.what(), error);
	}
	EXPECT_TRUE(store.isModified());
	EXPECT_FALSE(fs::pathExists(temporaryPathFor(path)));
	EXPECT_EQ(readFile(path + "/inside"), "kept");

	ASSERT_TRUE(fs::removeRecursive(path));
	store.save();
	EXPECT_FALSE(store.isModified());
}
