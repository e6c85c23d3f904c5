/*
 * Pins down how privilege text maps to bits and how AuthManager keeps its records in a text file.
 * The file tests share one pattern: write a file, let the constructor load it, change records in
 * memory, save, and compare the file's exact text. Changes raise the modified flag, while a load
 * or a successful save clears it. The later tests cover missing and unreadable files, failing
 * saves, the save made on destruction, and use from two threads.
 */
#include "server/auth.h"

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

TEST(PrivilegeText, TextToBits)
{
	// Interact is 0x1 and shout 0x20, together 0x21, and "build" gives the same bit as "interact".
	// Blanks around names and one trailing comma are accepted, but an unknown name, wrong case or
	// an empty name before a comma turns the whole result into PRIV_INVALID.
	const struct {
		const char *text;
		u64 bits;
	} cases[] = {
	    {"build, shout", 0x21},  {"interact,shout,", 0x21},         {"", 0},
	    {" privs ", 0x8},        {"\tban\r\n,give", 0xc0},          {"shout,foo", PRIV_INVALID},
	    {"Shout", PRIV_INVALID}, {"interact,,shout", PRIV_INVALID}, {",", PRIV_INVALID},
	};
	for (const auto &c : cases)
		EXPECT_EQ(privilegeTextToBits(c.text), c.bits) << '"' << c.text << '"';
}

TEST(PrivilegeText, BitsToText)
{
	// Names come out in rising bit order. 0x1ff has nine bits but yields eight names, because
	// PRIV_SERVER has none.
	const std::string all_names = "interact,teleport,settime,privs,shout,ban,give,password";
	const struct {
		u64 bits;
		std::string text;
	} cases[] = {
	    {0x21, "interact,shout"},
	    {0x1ff, all_names},
	    {PRIV_ALL, all_names},
	    {PRIV_SERVER, ""},
	    {0, ""},
	    {PRIV_INVALID, ""},
	    {0x100, "password"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(privilegeBitsToText(c.bits), c.text) << std::hex << c.bits;
	EXPECT_EQ(privilegeBitsToNames(0x21), (std::set<std::string>{"interact", "shout"}));
	EXPECT_TRUE(privilegeBitsToNames(PRIV_SERVER | PRIV_INVALID).empty());
	// The text form round-trips every named bit and drops the rest.
	EXPECT_EQ(privilegeTextToBits(privilegeBitsToText(PRIV_ALL)), 0x1ffu & ~PRIV_SERVER);
}

class AuthFileTest : public TempDirTest
{
protected:
	std::string path = tmp.sub("auth.txt");
};

TEST_F(AuthFileTest, ReadsLinesAndWritesThemBack)
{
	// `saved` is the normal form of each input: missing fields become empty, a fourth field is
	// dropped, and the later of two lines for one name wins. An unknown privilege such as "fly"
	// reads as PRIV_INVALID, which has no named bits and so is written as nothing.
	const struct {
		const char *file;
		const char *name;
		const char *password;
		u64 privs;
		const char *saved;
	} cases[] = {
	    {"alice::interact,shout\n", "alice", "", 0x21, "alice::interact,shout\n"},
	    {"bob:HASH\n", "bob", "HASH", 0, "bob:HASH:\n"},
	    {"carol\n", "carol", "", 0, "carol::\n"},
	    {"dave::interact,fly\n", "dave", "", PRIV_INVALID, "dave::\n"},
	    {"eve:h:interact:junk\n", "eve", "h", 0x1, "eve:h:interact\n"},
	    {"x:1:shout\nx:2:give\n", "x", "2", 0x80, "x:2:give\n"},
	    {"last:p:ban", "last", "p", 0x40, "last:p:ban\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.file);
		writeFile(path, c.file);
		{
			AuthManager auth(path);
			ASSERT_TRUE(auth.exists(c.name));
			EXPECT_EQ(auth.getPassword(c.name), c.password);
			EXPECT_EQ(auth.getPrivs(c.name), c.privs);
			EXPECT_FALSE(auth.isModified());
			// Nothing was modified, yet save() still rewrites the file, which is how the normal
			// form gets there.
			auth.save();
		}
		EXPECT_EQ(readFile(path), c.saved);
	}
}

TEST_F(AuthFileTest, SavesInNameOrderWithoutEmptyNameOrUnnamedBits)
{
	writeFile(path, "zed:z:shout\n");
	AuthManager auth(path);
	// The text after the final LF is read as a record of the empty name.
	EXPECT_TRUE(auth.exists(""));
	auth.add("mia");
	auth.setPassword("mia", "hash:with:colons");
	auth.add("al");
	// Of these bits only ban has a name, so the line becomes "al::ban".
	auth.setPrivs("al", PRIV_SERVER | PRIV_BAN | PRIV_INVALID);
	EXPECT_TRUE(auth.isModified());
	auth.save();
	EXPECT_FALSE(auth.isModified());
	// Records are sorted by name, not by insertion: "al" was added last and comes first. The
	// record of the empty name is left out, and mia has the default privileges that add() gave
	// her.
	EXPECT_EQ(readFile(path), "al::ban\nmia:hash:with:colons:interact,shout\nzed:z:shout\n");

	// A record only in memory survives a reload, which clears the modified flag.
	auth.add("memo");
	writeFile(path, "zed:new:give\n");
	auth.load();
	EXPECT_FALSE(auth.isModified());
	EXPECT_TRUE(auth.exists("memo"));
	EXPECT_EQ(auth.getPassword("zed"), "new");
	EXPECT_EQ(auth.getPrivs("zed"), PRIV_GIVE);
}

TEST_F(AuthFileTest, Records)
{
	AuthManager auth(path);
	EXPECT_FALSE(auth.exists("ann"));
	EXPECT_THROW(auth.getPassword("ann"), AuthNotFoundException);
	EXPECT_THROW(auth.setPassword("ann", "x"), AuthNotFoundException);
	EXPECT_THROW(auth.getPrivs("ann"), AuthNotFoundException);
	EXPECT_THROW(auth.setPrivs("ann", 1), AuthNotFoundException);
	// Setters that throw leave the flag alone.
	EXPECT_FALSE(auth.isModified());

	auth.add("ann");
	auth.setPassword("ann", "secret");
	auth.setPrivs("ann", PRIV_BAN);
	// Adding a name again replaces its record, so the password is empty and the privileges are
	// back at the default.
	auth.add("ann");
	EXPECT_EQ(auth.getPassword("ann"), "");
	EXPECT_EQ(auth.getPrivs("ann"), PRIV_DEFAULT);
	EXPECT_TRUE(auth.isModified());
}

TEST_F(AuthFileTest, MissingFileStartsEmptyAndFirstSaveCreatesIt)
{
	DstreamCapture capture;
	{
		AuthManager auth(path);
		EXPECT_NE(capture.text().find("WARNING: AuthManager: creating " + path + "\n"),
		          std::string::npos);
		// With no file there is no text to read, hence no record of the empty name either.
		EXPECT_FALSE(auth.exists(""));
		EXPECT_FALSE(fs::pathExists(path));
		auth.add("ann");
		auth.save();
		EXPECT_EQ(readFile(path), "ann::interact,shout\n");
		// The constructor accepts a missing file, but an explicit load() throws.
		EXPECT_THROW(
		    {
			    fs::removeRecursive(path);
			    auth.load();
		    },
		    SerializationError);
	}
	// The file was removed above, so its return shows that the records outlived the failed load
	// and were saved by the destructor.
	EXPECT_EQ(readFile(path), "ann::interact,shout\n");
}

TEST_F(AuthFileTest, UnreadableFileRefusesToStart)
{
	expectUnreadableFileRefused<AuthManager>(path, "AuthManager",
	                                         "AuthManager: cannot read file");
}

TEST_F(AuthFileTest, FailedSaveKeepsOldFileAndStaysModified)
{
	writeFile(path, "old::shout\n");
	AuthManager auth(path);
	auth.add("new");
	expectFailedSavesKeepTheOldFile(auth, path, "AuthManager",
	                                "AuthManager::save(): Couldn't open file");
	EXPECT_EQ(readFile(path), "new::interact,shout\nold::shout\n");
}

TEST_F(AuthFileTest, DestructorLogsAFailedSave)
{
	// Outlives the inner scope, so it catches what the destructor logs.
	LogCapture log;
	{
		// Declared first, so the disk is still full when the store goes.
		FileSizeLimit full(0);
		AuthManager auth(path);
		auth.add("ann");
	}
	EXPECT_TRUE(
	    log.has(LOGLEVEL_ERROR, "AuthManager: final save of " + path +
	                                " failed: AuthManager::save(): Couldn't open file"));
	// The failed save leaves nothing at the path, not even an empty file.
	EXPECT_FALSE(fs::pathExists(path));
}

TEST_F(AuthFileTest, ConcurrentUseLeavesAConsistentFile)
{
	AuthManager auth(path);
	auto worker = [&auth](const std::string &prefix) {
		for (int i = 0; i < 200; i++) {
			const std::string name = prefix + std::to_string(i);
			auth.add(name);
			// Reading and writing the privileges are two separate calls, so an update is lost if
			// another thread changes the same record in between. The prefixes keep the threads on
			// different names.
			auth.setPrivs(name, auth.getPrivs(name) | PRIV_GIVE);
			if (i % 50 == 0)
				auth.save();
		}
	};
	std::thread a(worker, "a"), b(worker, "b");
	a.join();
	b.join();
	// Saves made during the run may hold just part of the records; this one, after both joins,
	// holds all 400.
	auth.save();

	AuthManager reread(path);
	for (const char *prefix : {"a", "b"})
		for (int i = 0; i < 200; i++)
			EXPECT_EQ(reread.getPrivs(prefix + std::to_string(i)),
			          PRIV_DEFAULT | PRIV_GIVE);
}

} // namespace
