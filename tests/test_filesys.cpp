/*
 * Runs the fs helpers for listing, creating, removing and replacing files against a real temporary
 * directory. The fixtures are aliases of TempDirTest, so a test builds a small tree under tmp,
 * makes the call, and then looks at the disk as well as the return value. Where a helper prints,
 * stdout or stderr is captured around the call, which makes the wording and the stream part of the
 * checked behaviour. Helpers that change process-wide or on-disk state undo it in their
 * destructors, before the fixture removes the tree.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/filesizelimit.h"
#include "support/filetext.h"
#include "support/tempdir.h"
#include "util/filesys.h"

namespace
{

void touch(const std::string &path)
{
	// The temporary stream closes at the end of the statement, so the one-byte file is complete
	// when touch returns.
	std::ofstream(path) << "x";
}

bool runningAsRoot()
{
	// Permission checks go by the effective user, and root passes them whatever the mode bits say,
	// so read-only directories cause no failure there.
	return geteuid() == 0;
}

// Directory order is not fixed, so the entries become sorted pairs that compare equal to a sorted
// expectation.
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
	// A local of the test body dies before the fixture's tmp, so the directory is writable again
	// by the time the tree is deleted.
	~ModeRestorer() { chmod(m_path.c_str(), 0755); }

private:
	std::string m_path;
};

} // namespace

using FsListTest = TempDirTest;

TEST_F(FsListTest, EmptyDirectoryHasNoDotEntries)
{
	// The leftover entry shows that listDirectory empties its output argument instead of appending
	// to it.
	std::vector<fs::DirEntry> out{{"stale", false}};
	EXPECT_TRUE(fs::listDirectory(tmp.path(), out));
	EXPECT_TRUE(out.empty());
}

TEST_F(FsListTest, NamesAndDirectoryFlags)
{
	touch(tmp.sub("file"));
	ASSERT_EQ(mkdir(tmp.sub("dir").c_str(), 0755), 0);
	// The link points to a directory and is expected with a true flag below, so the flag describes
	// the link's target, not the link.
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
	// The number is the errno value; 2 is ENOENT, no such file or directory.
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid file handle. Error is 2.\n");
	EXPECT_TRUE(out.empty());

	// This overload has no return flag, so a failure looks the same as an empty directory. The
	// capture only keeps the message out of the test output.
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
	// An existing directory counts as success, while a regular file of that name or a missing
	// parent does not.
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

// Makes a directory the working directory while it lives.
class WorkingDirectory
{
public:
	// The old path is saved in the initialiser, before the body changes directory. If the change
	// throws, the destructor does not run and there is nothing to undo.
	explicit WorkingDirectory(const std::string &dir) : m_old(std::filesystem::current_path())
	{
		std::filesystem::current_path(dir);
	}
	// Leaves the temporary directory before tmp is deleted, so later tests do not start in a
	// directory that is gone.
	~WorkingDirectory() { std::filesystem::current_path(m_old); }

private:
	std::filesystem::path m_old;
};

TEST_F(FsCreateTest, CreateAllDirectoriesOfRelativeAndAbsolutePaths)
{
	touch(tmp.sub("file"));
	// The relative cases resolve against tmp from here on, so the loop can look for their results
	// with tmp.sub.
	WorkingDirectory cwd(tmp.path());
	// The flag is both the expected return value and the choice whether to look for the directory
	// afterwards.
	const struct {
		std::string path;
		bool created;
	} cases[] = {
	    {"world", true},          {"a/b/c", true}, {"./x", true},         {"./x/y/", true},
	    {tmp.sub("abs/d"), true}, {"file", false}, {"file/below", false}, {"", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		EXPECT_EQ(fs::createAllDirectories(c.path), c.created);
		if (c.created) {
			EXPECT_TRUE(std::filesystem::is_directory(tmp.sub(c.path)));
		}
	}
	// The cases "file" and "file/below" must fail without replacing the regular file that is in
	// their way.
	EXPECT_TRUE(std::filesystem::is_regular_file(tmp.sub("file")));
}

TEST_F(FsCreateTest, CreateAllDirectoriesFailures)
{
	touch(tmp.sub("file"));
	// A file as a parent fails for root too, so this check comes before the skip, which ends the
	// test body.
	EXPECT_FALSE(fs::createAllDirectories(tmp.sub("file/b")));

	if (runningAsRoot())
		GTEST_SKIP() << "root may write into read-only directories";
	ASSERT_TRUE(fs::createDirectory(tmp.sub("ro")));
	// Mode 0555 keeps read and search but drops write: creating b fails, yet the directory can
	// still be searched for it.
	ModeRestorer restore(tmp.sub("ro"), 0555);
	EXPECT_FALSE(fs::createAllDirectories(tmp.sub("ro/b/c")));
	EXPECT_FALSE(fs::pathExists(tmp.sub("ro/b")));
}

TEST(FsSafety, RefusesEmptyAndRootPaths)
{
	TempDir tmp;
	// The name looks harmless, but it resolves to the root directory, so a check of the text alone
	// would accept it.
	ASSERT_EQ(symlink("/", tmp.sub("to-root").c_str()), 0);
	struct Case {
		std::string path;
		bool safe;
	};
	// The long run of ".." climbs past the top, where ".." of the root is the root again. A path
	// that does not exist yet still counts as removable.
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
	// With a trailing slash, path lookup follows the link to its target. The removal must still
	// delete the link and leave outside/keep alone.
	EXPECT_TRUE(fs::removeRecursive(tmp.sub("top-link/")));
	EXPECT_TRUE(fs::removeRecursive(tmp.sub("tree")));
	// One line is expected per call, with the path exactly as given, slash included, and none for
	// the nested entries.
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
	// rfind with position 0 can match only at the start, so this is a prefix test and leaves
	// whatever follows open.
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
	// Without write permission the file inside cannot be unlinked, so locked stays non-empty and
	// cannot be removed either.
	ModeRestorer restore(tmp.sub("world/locked"), 0555);

	testing::internal::CaptureStderr();
	EXPECT_FALSE(fs::removeDirectoryContents(tmp.sub("world")));
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("Removing \"" + tmp.sub("world/locked") + "\" failed\n"),
	          std::string::npos)
	    << err;
	EXPECT_TRUE(fs::pathExists(tmp.sub("world/locked/file")));
}

using FsReplaceTest = TempDirTest;

// Comparing all names in a directory also reveals temporary files that a replacement left behind.
std::vector<std::string> namesIn(const std::string &dir)
{
	std::vector<std::string> names;
	for (const fs::DirEntry &e : fs::listDirectory(dir))
		names.push_back(e.name);
	std::sort(names.begin(), names.end());
	return names;
}

TEST_F(FsReplaceTest, WritesReplacesAndKeepsThePermissions)
{
	const std::string path = tmp.sub("auth.txt");
	ASSERT_TRUE(fs::writeFileReplacing(path, "one"));
	EXPECT_EQ(readFile(path), "one");
	ASSERT_EQ(chmod(path.c_str(), 0600), 0);
	ASSERT_TRUE(fs::writeFileReplacing(path, std::string(100000, 'x')));
	EXPECT_EQ(readFile(path), std::string(100000, 'x'));
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	// The mask 07777 drops the file type bits. The mode set before the second write must survive
	// it.
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>({"auth.txt"}));
	EXPECT_FALSE(fs::writeFileReplacing(tmp.sub("missing/auth.txt"), "x"));
}

TEST_F(FsReplaceTest, FailedWriteKeepsTheOldFileAndLeavesNothing)
{
	const std::string path = tmp.sub("meta.txt");
	ASSERT_TRUE(fs::writeFileReplacing(path, "old"));
	{
		// The block ends the limit before the checks below, which need the old text and no
		// half-written extra file.
		FileSizeLimit full(0);
		EXPECT_FALSE(fs::writeFileReplacing(path, "new"));
	}
	EXPECT_EQ(readFile(path), "old");
	EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>({"meta.txt"}));
}

TEST_F(FsReplaceTest, LinksPlantedAtTemporaryNamesAreNeverFollowed)
{
	const std::string path = tmp.sub("voxelund.conf");
	const std::string victim = tmp.sub("victim");
	writeFile(victim, "precious");
	writeFile(path, "a = 0\n");
	// Both links sit at predictable temporary names, one plain and one with the process id.
	// Writing through either would overwrite victim.
	std::filesystem::create_symlink(victim, path + ".tmp");
	std::filesystem::create_symlink(victim, path + "." + std::to_string(getpid()) + ".tmp");

	ASSERT_TRUE(fs::writeFileReplacing(path, "a = 1\n"));
	EXPECT_EQ(readFile(path), "a = 1\n");
	EXPECT_EQ(readFile(victim), "precious");
	EXPECT_FALSE(std::filesystem::is_symlink(path));
	// The four names are the file, victim and the two links, so no further file was left over.
	EXPECT_EQ(namesIn(tmp.path()).size(), 4u);
}

TEST_F(FsReplaceTest, TwoWritersOfOneFileNeverMixTheirBytes)
{
	const std::string path = tmp.sub("map_meta.txt");
	// Different letters and lengths make a mixed or cut-off result differ from both texts.
	const std::string texts[] = {std::string(50000, 'a'), std::string(70000, 'b')};
	std::vector<std::thread> writers;
	// Each thread counts in its own element, and the sum is read only after both joins, so no lock
	// is needed.
	int failures[2] = {0, 0};
	// The lambda copies w because the loop changes it; the rest is captured by reference and
	// outlives the threads, which are joined below.
	for (int w = 0; w < 2; w++)
		writers.emplace_back([&, w] {
			for (int i = 0; i < 30; i++)
				failures[w] += !fs::writeFileReplacing(path, texts[w]);
		});
	for (std::thread &t : writers)
		t.join();
	EXPECT_EQ(failures[0] + failures[1], 0);
	const std::string result = readFile(path);
	EXPECT_TRUE(result == texts[0] || result == texts[1]) << result.size();
	EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>({"map_meta.txt"}));
}
