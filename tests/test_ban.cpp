/*
 * Pins down BanManager, which maps addresses to names and keeps them as "address|name" lines. The
 * tests load hand-written files or add entries in memory, then check lookups, the modified flag
 * and the exact saved text. An empty query to getBanDescription lists every entry in address
 * order, so it serves as a dump of the whole store. Failure cases and use from two threads follow.
 */
#include "server/ban.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/filetext.h"
#include "support/logcapture.h"
#include "support/storefaults.h"
#include "support/tempdir.h"
#include "util/exceptions.h"
#include "util/filesys.h"

namespace
{

class BanFileTest : public TempDirTest
{
protected:
	std::string path = tmp.sub("ipban.txt");
};

TEST_F(BanFileTest, ReadsLines)
{
	writeFile(path, "   10.0.0.5| bob \r\n"
	                "10.0.0.6|first\n"
	                "10.0.0.6|second\n"
	                "|x\n"
	                "\n"
	                "10.0.0.9\n"
	                "a|b|c\n"
	                "10.0.0.8|last");
	BanManager bans(path);
	EXPECT_FALSE(bans.isModified());
	EXPECT_EQ(bans.getBanDescription(""),
	          "10.0.0.5|bob, 10.0.0.6|second, 10.0.0.8|last, 10.0.0.9|, a|b");
	EXPECT_EQ(bans.getBanName("10.0.0.5"), "bob");
	EXPECT_TRUE(bans.isIpBanned("10.0.0.9"));
	EXPECT_FALSE(bans.isIpBanned(""));
}

TEST_F(BanFileTest, LookupsAndRemoval)
{
	BanManager bans(path);
	bans.add("10.0.0.5", "bob");
	bans.add("10.0.0.7", "amy");
	bans.add("10.0.0.8", "bob");
	bans.add("Host", "cat");
	// A query must equal a whole address or a whole name, and a name may match several addresses.
	const struct {
		const char *query;
		const char *description;
	} cases[] = {
	    {"", "10.0.0.5|bob, 10.0.0.7|amy, 10.0.0.8|bob, Host|cat"},
	    {"amy", "10.0.0.7|amy"},
	    {"bob", "10.0.0.5|bob, 10.0.0.8|bob"},
	    {"10.0.0.8", "10.0.0.8|bob"},
	    {"x", ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(bans.getBanDescription(c.query), c.description) << c.query;

	EXPECT_TRUE(bans.isIpBanned("Host"));
	// Addresses are compared as exact text: case counts and a trailing blank is not trimmed.
	EXPECT_FALSE(bans.isIpBanned("host"));
	EXPECT_FALSE(bans.isIpBanned("10.0.0.5 "));
	EXPECT_EQ(bans.getBanName("10.0.0.6"), "");

	bans.save();
	bans.remove("nobody");
	// save() has just cleared the flag, so this shows that remove() raises it even when nothing
	// matches.
	EXPECT_TRUE(bans.isModified());
	// Removing by name drops both of bob's addresses; the later call removes amy by address.
	bans.remove("bob");
	EXPECT_EQ(bans.getBanDescription(""), "10.0.0.7|amy, Host|cat");
	bans.remove("10.0.0.7");
	EXPECT_EQ(bans.getBanDescription(""), "Host|cat");
	bans.add("Host", "dan");
	EXPECT_EQ(bans.getBanName("Host"), "dan");
}

TEST_F(BanFileTest, SavesInAddressOrderOnlyWhenAsked)
{
	writeFile(path, "10.0.0.5|bob\n");
	BanManager bans(path);
	bans.add("10.0.0.10", "amy");
	EXPECT_TRUE(bans.isModified());
	EXPECT_EQ(readFile(path), "10.0.0.5|bob\n");
	bans.save();
	EXPECT_FALSE(bans.isModified());
	EXPECT_EQ(readFile(path), "10.0.0.10|amy\n10.0.0.5|bob\n");

	// An entry only in memory survives a reload.
	bans.add("10.0.0.1", "cat");
	writeFile(path, "10.0.0.5|eve\n");
	bans.load();
	EXPECT_FALSE(bans.isModified());
	// The reload replaced bob with eve under the same address and kept the entries the file lacks.
	EXPECT_EQ(bans.getBanDescription(""), "10.0.0.1|cat, 10.0.0.10|amy, 10.0.0.5|eve");
}

TEST_F(BanFileTest, MissingFileStartsEmpty)
{
	DstreamCapture capture;
	BanManager bans(path);
	EXPECT_NE(capture.text().find("BanManager: failed loading from " + path +
	                              "\n"
	                              "WARNING: BanManager: creating " +
	                              path + "\n"),
	          std::string::npos);
	EXPECT_EQ(bans.getBanDescription(""), "");
	// Saving an empty store still creates a file, with no content.
	bans.save();
	EXPECT_EQ(readFile(path), "");
	EXPECT_TRUE(fs::pathExists(path));
}

TEST_F(BanFileTest, UnreadableFileRefusesToStart)
{
	expectUnreadableFileRefused<BanManager>(path, "BanManager", "BanManager: cannot read file");
}

TEST_F(BanFileTest, FailedSaveKeepsOldFileAndStaysModified)
{
	writeFile(path, "10.0.0.5|bob\n");
	BanManager bans(path);
	bans.add("10.0.0.6", "amy");
	expectFailedSavesKeepTheOldFile(bans, path, "BanManager",
	                                "BanManager::save(): Couldn't open file");
	EXPECT_EQ(readFile(path), "10.0.0.5|bob\n10.0.0.6|amy\n");
}

TEST_F(BanFileTest, DestructorLogsAFailedSave)
{
	// The parent directory does not exist, so the store starts empty and its save cannot open the
	// file.
	const std::string unwritable = tmp.sub("missing-dir") + "/ipban.txt";
	LogCapture log;
	{
		BanManager bans(unwritable);
		bans.add("10.0.0.5", "bob");
	}
	EXPECT_TRUE(log.has(LOGLEVEL_ERROR, "BanManager: final save of " + unwritable +
	                                        " failed: BanManager::save(): Couldn't open file"));
}

TEST_F(BanFileTest, ConcurrentUseLeavesAConsistentFile)
{
	BanManager bans(path);
	// Each thread has its own first number, so neither touches the other's addresses and a ban
	// must be visible right after add(), even while the other thread saves.
	auto worker = [&bans](int prefix) {
		for (int i = 0; i < 200; i++) {
			const std::string ip = std::to_string(prefix) + ".0.0." + std::to_string(i);
			bans.add(ip, "p" + std::to_string(i));
			EXPECT_TRUE(bans.isIpBanned(ip));
			if (i % 50 == 0)
				bans.save();
		}
	};
	std::thread a(worker, 1), b(worker, 2);
	a.join();
	b.join();
	// Run after both joins, so the file holds all 400 entries whatever the earlier saves caught.
	bans.save();

	BanManager reread(path);
	for (int prefix : {1, 2})
		for (int i = 0; i < 200; i++)
			EXPECT_EQ(
			    reread.getBanName(std::to_string(prefix) + ".0.0." + std::to_string(i)),
			    "p" + std::to_string(i));
}

} // namespace
