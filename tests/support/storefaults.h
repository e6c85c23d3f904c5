// Failure checks shared by the stores kept in one world file (the auth store, the ban
// list): constructed from the path, with save and isModified. The faults are a full disk and
// a directory standing where a file must go, so they work for root as well.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/filesizelimit.h"
#include "support/filetext.h"
#include "support/logcapture.h"
#include "util/exceptions.h"
#include "util/filesys.h"

// No temporary file of a replacing write of `path` is left in its folder.
inline void expectNoTemporaryBeside(const std::string &path)
{
	const std::filesystem::path file(path);
	const std::string prefix = file.filename().string() + ".";
	for (const auto &entry : std::filesystem::directory_iterator(file.parent_path())) {
		const std::string name = entry.path().filename().string();
		const bool temporary = name.rfind(prefix, 0) == 0 && name.size() > 4 &&
		                       name.compare(name.size() - 4, 4, ".tmp") == 0;
		EXPECT_FALSE(temporary) << "left behind: " << name;
	}
}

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
	expectNoTemporaryBeside(path);
}

// `store` is modified and `path` holds `old_bytes`. A save that cannot write its
// temporary file, and one whose rename cannot replace the path, both throw `error`, keep
// what was there, leave no temporary file and keep the store modified; the next save that
// can succeed does.
template <typename Store>
void expectFailedSavesKeepTheOldFile(Store &store, const std::string &path,
                                     const std::string &owner, const char *error)
{
	const std::string old_bytes = readFile(path);
	{
		DstreamCapture capture;
		FileSizeLimit full(0);
		EXPECT_THROW(store.save(), SerializationError);
		EXPECT_NE(capture.text().find(owner + ": failed saving to " + path),
		          std::string::npos);
	}
	EXPECT_EQ(readFile(path), old_bytes);
	EXPECT_TRUE(store.isModified());
	expectNoTemporaryBeside(path);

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
	expectNoTemporaryBeside(path);
	EXPECT_EQ(readFile(path + "/inside"), "kept");

	ASSERT_TRUE(fs::removeRecursive(path));
	store.save();
	EXPECT_FALSE(store.isModified());
}
