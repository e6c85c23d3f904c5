#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/tempdir.h"
#include "util/filesys.h"

namespace
{

void touch(const std::string &path)
{
	std::ofstream(path) << "x";
}

bool runningAsRoot()
{
	return geteuid() == 0;
}

std::vector<std::pair<std::string, bool>> sortedEntries(const std::vector<fs::DirEntry> &list)
{
	std::vector<std::pair<std::string, bool>> out;
	for (const fs::DirEntry &e : list)
		out.emplace_back(e.name, e.dir);
	std::sort(out.begin(), out.end());
	return out;
}

// Gives a directory its permissions back at the end, so the temporary tree can be removed.
class ModeRestorer
{
public:
	ModeRestorer(const std::string &path, mode_t mode) : m_path(path)
	{
		chmod(m_path.c_str(), mode);
	}
	~ModeRestorer() { chmod(m_path.c_str(), 0755); }

private:
	std::string m_path;
};

} // namespace

using FsListTest = TempDirTest;

TEST_F(FsListTest, EmptyDirectoryHasNoDotEntries)
{
	std::vector<fs::DirEntry> out{{"stale", false}};
	EXPECT_TRUE(fs::listDirectory(tmp.path(), out));
	EXPECT_TRUE(out.empty());
}

TEST_F(FsListTest, NamesAndDirectoryFlags)
{
	touch(tmp.sub("file"));
	ASSERT_EQ(mkdir(tmp.sub("dir").c_str(), 0755), 0);
	ASSERT_EQ(symlink(tmp.sub("dir").c_str(), tmp.sub("link").c_str()), 0);
	std::string long_name(200, 'n');
	touch(tmp.sub(long_name));

	std::vector<std::pair<std::string, bool>> expected = {
	    {"dir", true}, {"file", false}, {"link", true}, {long_name, false}};
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(sortedEntries(fs::listDirectory(tmp.path())), expected);
}

TEST_F(FsListTest, MissingDirectoryIsReportedAndFails)
{
	std::vector<fs::DirEntry> out;
	testing::internal::CaptureStdout();
	EXPECT_FALSE(fs::listDirectory(tmp.sub("missing"), out));
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid file handle. Error is 2.\n");
	EXPECT_TRUE(out.empty());

	testing::internal::CaptureStdout();
	EXPECT_TRUE(fs::listDirectory(tmp.sub("missing")).empty());
	testing::internal::GetCapturedStdout();
}

using FsCreateTest = TempDirTest;

TEST_F(FsCreateTest, CreateDirectory)
{
	touch(tmp.sub("file"));
	EXPECT_TRUE(fs::createDirectory(tmp.sub("new")));
	EXPECT_TRUE(fs::pathExists(tmp.sub("new")));
	EXPECT_TRUE(fs::createDirectory(tmp.sub("new")));
	EXPECT_FALSE(fs::createDirectory(tmp.sub("file")));
	EXPECT_FALSE(fs::createDirectory(tmp.sub("missing/child")));
}

TEST_F(FsCreateTest, CreateAllDirectoriesBelowAnExistingOne)
{
	ASSERT_TRUE(fs::createDirectory(tmp.sub("a")));
	EXPECT_TRUE(fs::createAllDirectories(tmp.sub("a/b/c")));
	EXPECT_TRUE(fs::pathExists(tmp.sub("a/b")));
	EXPECT_TRUE(fs::pathExists(tmp.sub("a/b/c")));
	EXPECT_TRUE(fs::createAllDirectories(tmp.sub("a/b/c")));
}

TEST_F(FsCreateTest, CreateAllDirectoriesFailures)
{
	// No existing prefix and no separator to cut at: nothing is created.
	EXPECT_FALSE(fs::createAllDirectories("voxelund-no-such-dir"));
	EXPECT_FALSE(fs::pathExists("voxelund-no-such-dir"));

	touch(tmp.sub("file"));
	EXPECT_FALSE(fs::createAllDirectories(tmp.sub("file/b")));

	if (runningAsRoot())
		GTEST_SKIP() << "root may write into read-only directories";
	ASSERT_TRUE(fs::createDirectory(tmp.sub("ro")));
	ModeRestorer restore(tmp.sub("ro"), 0555);
	EXPECT_FALSE(fs::createAllDirectories(tmp.sub("ro/b/c")));
	EXPECT_FALSE(fs::pathExists(tmp.sub("ro/b")));
}

TEST(FsSafety, RefusesEmptyAndRootPaths)
{
	TempDir tmp;
	ASSERT_EQ(symlink("/", tmp.sub("to-root").c_str()), 0);
	struct Case {
		std::string path;
		bool safe;
	};
	const Case cases[] = {
	    {"", false},
	    {"/", false},
	    {"//", false},
	    {"/..", false},
	    {tmp.path() + "/../../../../../../../../..", false},
	    {tmp.sub("to-root"), false},
	    {tmp.path(), true},
	    {tmp.sub("not-yet-there"), true},
	};
	for (const Case &c : cases)
		EXPECT_EQ(fs::isSafeToRemove(c.path), c.safe) << '"' << c.path << '"';
}

using FsRemoveTest = TempDirTest;

TEST_F(FsRemoveTest, RemoveRecursiveDeletesTreeButNotLinkTargets)
{
	ASSERT_TRUE(fs::createAllDirectories(tmp.sub("tree/sub/deeper")));
	touch(tmp.sub("tree/file"));
	touch(tmp.sub("tree/sub/deeper/file"));
	ASSERT_TRUE(fs::createDirectory(tmp.sub("outside")));
	touch(tmp.sub("outside/keep"));
	ASSERT_EQ(symlink(tmp.sub("outside").c_str(), tmp.sub("tree/sub/link").c_str()), 0);

	ASSERT_EQ(symlink(tmp.sub("outside").c_str(), tmp.sub("top-link").c_str()), 0);

	testing::internal::CaptureStderr();
	EXPECT_TRUE(fs::removeRecursive(tmp.sub("top-link/")));
	EXPECT_TRUE(fs::removeRecursive(tmp.sub("tree")));
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "Removing \"" + tmp.sub("top-link/") +
	                                                      "\"\nRemoving \"" + tmp.sub("tree") +
	                                                      "\"\n");
	EXPECT_FALSE(fs::pathExists(tmp.sub("top-link")));
	EXPECT_FALSE(fs::pathExists(tmp.sub("tree")));
	EXPECT_TRUE(fs::pathExists(tmp.sub("outside/keep")));
}

TEST_F(FsRemoveTest, RemoveRecursiveOfAMissingPathFails)
{
	testing::internal::CaptureStderr();
	EXPECT_FALSE(fs::removeRecursive(tmp.sub("missing")));
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          "Removing \"" + tmp.sub("missing") + "\"\nremove returned 2\n");
}

TEST_F(FsRemoveTest, RemoveDirectoryContentsKeepsTheDirectory)
{
	ASSERT_TRUE(fs::createAllDirectories(tmp.sub("world/players")));
	touch(tmp.sub("world/players/p1"));
	touch(tmp.sub("world/map.sqlite"));

	testing::internal::CaptureStderr();
	EXPECT_TRUE(fs::removeDirectoryContents(tmp.sub("world")));
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(err.rfind("Removing content of \"" + tmp.sub("world") + "\"\n", 0), 0u) << err;
	EXPECT_TRUE(fs::pathExists(tmp.sub("world")));
	EXPECT_TRUE(fs::listDirectory(tmp.sub("world")).empty());
}

TEST_F(FsRemoveTest, RemoveDirectoryContentsFailures)
{
	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
	EXPECT_FALSE(fs::removeDirectoryContents(tmp.sub("missing")));
	testing::internal::GetCapturedStderr();
	testing::internal::GetCapturedStdout();

	if (runningAsRoot())
		GTEST_SKIP() << "root may delete inside read-only directories";
	ASSERT_TRUE(fs::createAllDirectories(tmp.sub("world/locked")));
	touch(tmp.sub("world/locked/file"));
	ModeRestorer restore(tmp.sub("world/locked"), 0555);

	testing::internal::CaptureStderr();
	EXPECT_FALSE(fs::removeDirectoryContents(tmp.sub("world")));
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("Removing \"" + tmp.sub("world/locked") + "\" failed\n"),
	          std::string::npos)
	    << err;
	EXPECT_TRUE(fs::pathExists(tmp.sub("world/locked/file")));
}
