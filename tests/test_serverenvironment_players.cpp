/*
 * Tests how players are written to and read from the files in the world's players directory. The
 * fixture either adds players and lets savePlayers write them, or writes the files itself, and
 * then compares directory listing, file texts, player list and log. What ties a file to a player
 * is the name inside it, not the name of the file. The last test follows a player's object
 * instead, from being cleared to being added again.
 */
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "support/envworld.h"
#include "support/filesizelimit.h"
#include "support/filetext.h"
#include "support/logcapture.h"
#include "support/testplayer.h"
#include "util/constants.h"
#include "util/filesys.h"

namespace
{

class PlayerFilesTest : public ::testing::Test
{
protected:
	std::string dir() const { return world.worldDir() + DIR_DELIM + "players"; }
	std::string file(const std::string &name) const { return dir() + DIR_DELIM + name; }
	// Peer id 0 stands for a player who is not connected. The player is handed to the environment
	// and the tests just keep the pointer.
	ServerRemotePlayer *add(const char *name, u16 peer_id = 0)
	{
		auto *player = new ServerRemotePlayer(&world.env(), v3f(0, 150, 0), peer_id, name);
		world.env().addPlayer(player);
		return player;
	}
	// The text of a player file for `name` standing at x.
	std::string playerFile(const std::string &name, float x = 0)
	{
		// A player of its own, not added to the environment, so producing a text does not change
		// what savePlayers would write.
		TestPlayer p(&world.gamedef);
		p.updateName(name.c_str());
		p.setPosition(v3f(x, 0, 0));
		std::ostringstream os(std::ios::binary);
		p.serialize(os);
		return os.str();
	}
	void writePlayers(const std::vector<std::pair<std::string, std::string>> &files)
	{
		// A failed ASSERT leaves only the function it stands in, which must return void; the
		// calling test would go on.
		ASSERT_TRUE(fs::createAllDirectories(dir()));
		for (const auto &f : files)
			writeFile(file(f.first), f.second);
	}
	std::vector<std::string> listing()
	{
		std::vector<std::string> names;
		for (const fs::DirEntry &e : fs::listDirectory(dir()))
			names.push_back(e.name);
		// The order of a directory listing is not fixed, so it is sorted to be comparable.
		std::sort(names.begin(), names.end());
		return names;
	}
	// Reads the name stored in the file, which may differ from the file's own name.
	std::string nameIn(const std::string &filename)
	{
		TestPlayer p(&world.gamedef);
		std::istringstream is(readFile(file(filename)), std::ios::binary);
		p.deSerialize(is);
		return p.getName();
	}
	std::vector<std::string> playerNames()
	{
		std::vector<std::string> names;
		for (Player *p : world.env().getPlayers())
			names.push_back(p->getName());
		return names;
	}

	EnvWorld world;
	LogCapture log;
};

TEST_F(PlayerFilesTest, SavingNamesFilesAfterThePlayers)
{
	ServerRemotePlayer *bob = add("Bob_2");
	world.env().savePlayers(world.worldDir());
	EXPECT_EQ(listing(), std::vector<std::string>{"Bob_2"});
	bob->hp = 7;
	// The second save finds the file that already holds Bob_2 and overwrites it instead of picking
	// a new name.
	world.env().savePlayers(world.worldDir());
	EXPECT_EQ(listing(), std::vector<std::string>{"Bob_2"});
	EXPECT_NE(readFile(file("Bob_2")).find("hp = 7\n"), std::string::npos);

	// These names have characters that cannot be used for a file, so the name player is taken, and
	// for the next one player0 because player is in use. The player without a name is not saved:
	// three players, two files.
	EnvWorld other;
	auto *spaced = new ServerRemotePlayer(&other.env(), v3f(), 0, "a b");
	auto *shout = new ServerRemotePlayer(&other.env(), v3f(), 0, "hey!");
	auto *nameless = new ServerRemotePlayer(&other.env(), v3f(), 0, "");
	other.env().addPlayer(spaced);
	other.env().addPlayer(shout);
	other.env().addPlayer(nameless);
	other.env().savePlayers(other.worldDir());
	const std::string other_dir = other.worldDir() + DIR_DELIM + "players" + DIR_DELIM;
	EXPECT_EQ(fs::listDirectory(other_dir).size(), 2u);
	EXPECT_NE(readFile(other_dir + "player").find("name = a b\n"), std::string::npos);
	EXPECT_NE(readFile(other_dir + "player0").find("name = hey!\n"), std::string::npos);
}

TEST_F(PlayerFilesTest, AFileOfAnUnknownPlayerIsLeftAlone)
{
	const std::string alice = playerFile("Alice");
	// The file called Bob holds Alice, whom the environment does not know. Overwriting it would
	// lose her, so Bob moves on to the free name Bob0.
	writePlayers({{"Bob", alice}});
	add("Bob");
	world.env().savePlayers(world.worldDir());
	EXPECT_EQ(readFile(file("Bob")), alice);
	EXPECT_EQ(nameIn("Bob0"), "Bob");
	EXPECT_TRUE(
	    log.has(LOGLEVEL_INFO, "Didn't find matching player, ignoring file " + file("Bob")));
}

TEST_F(PlayerFilesTest, UnreadableFilesAndLeftoversAreSkipped)
{
	// The text stops before the PlayerArgsEnd line, which the reader needs to accept a file.
	const std::string broken = "name = Carl\npitch = 0\n";
	writePlayers(
	    {{"Carl", broken}, {"Bob", playerFile("Bob")}, {"Eve.tmp", playerFile("Eve")}});
	world.env().loadPlayers(world.worldDir());
	EXPECT_EQ(playerNames(), std::vector<std::string>{"Bob"});
	EXPECT_TRUE(
	    log.has(LOGLEVEL_ERROR, "Skipping unreadable player file " + file("Carl") +
	                                ": Player::deSerialize(): PlayerArgsEnd not found"));
	// A file ending in .tmp is passed over without a word, while a broken one is logged as an
	// error.
	EXPECT_FALSE(log.textContains("Eve"));

	add("Dan");
	world.env().savePlayers(world.worldDir());
	EXPECT_EQ(readFile(file("Carl")), broken);
	EXPECT_EQ(readFile(file("Eve.tmp")), playerFile("Eve"));
	EXPECT_EQ(listing(), (std::vector<std::string>{"Bob", "Carl", "Dan", "Eve.tmp"}));
}

TEST_F(PlayerFilesTest, AFailedWriteKeepsTheOldFileAndMakesNoSecond)
{
	ServerRemotePlayer *bob = add("Bob");
	world.env().savePlayers(world.worldDir());
	const std::string old = readFile(file("Bob"));
	// Makes the new text differ from the old, so that a half-done or successful write would show.
	bob->hp = 3;
	log.clear();
	{
		// No file can grow while this object lives; the braces end the limit before the checks.
		// The failed save may leave neither a damaged Bob nor a second or temporary file.
		FileSizeLimit full(0);
		world.env().savePlayers(world.worldDir());
	}
	EXPECT_EQ(readFile(file("Bob")), old);
	EXPECT_TRUE(log.has(LOGLEVEL_ERROR, "Failed to overwrite " + file("Bob")));
	EXPECT_EQ(listing(), std::vector<std::string>{"Bob"});
}

TEST_F(PlayerFilesTest, LoadingAddsValidDisconnectedPlayers)
{
	writePlayers({{"Bob", playerFile("Bob", 30)}, {"spaced", playerFile("a b")}});
	world.env().loadPlayers(world.worldDir());
	ASSERT_EQ(playerNames(), std::vector<std::string>{"Bob"});
	auto *bob = static_cast<ServerRemotePlayer *>(world.env().getPlayer("Bob"));
	EXPECT_EQ(bob->peer_id, 0);
	// The last good position starts from the loaded one, with age 0, so movement checks have a
	// valid starting point.
	EXPECT_EQ(bob->m_last_good_position, v3f(30, 0, 0));
	EXPECT_EQ(bob->m_last_good_position_age, 0.0f);
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Not loading player with invalid name: a b"));
}

TEST_F(PlayerFilesTest, FilesOfOneNameMeetInOnePlayer)
{
	// Two 25-byte names sharing their first 19 bytes are one player name.
	const std::string long_a = "abcdefghijklmnopqrsAAAAAA";
	// Only the first 19 bytes of a name are kept, so both end up as abcdefghijklmnopqrs. Four
	// files thus give two players.
	const std::string long_b = "abcdefghijklmnopqrsBBBBBB";
	writePlayers({{"one", playerFile("Bob", 10)},
	              {"two", playerFile("Bob", 20)},
	              {"long_a", playerFile(long_a)},
	              {"long_b", playerFile(long_b)}});
	world.env().loadPlayers(world.worldDir());
	EXPECT_EQ(world.env().getPlayers().size(), 2u);
	ASSERT_NE(world.env().getPlayer("abcdefghijklmnopqrs"), nullptr);
	// A later file overwrites the player an earlier one made. Which of the two comes last depends
	// on the directory order, so the test reads that order itself, and expects x = 10 if it is the
	// file one and 20 otherwise.
	std::string last_bob_file;
	for (const fs::DirEntry &e : fs::listDirectory(dir()))
		if (e.name == "one" || e.name == "two")
			last_bob_file = e.name;
	EXPECT_EQ(world.env().getPlayer("Bob")->getPosition().X, last_bob_file == "one" ? 10 : 20);
}

TEST_F(PlayerFilesTest, AClearedPlayerKnownElsewhereComesBackAlive)
{
	ServerRemotePlayer *bob = add("Bob", 1);
	world.env().addActiveObject(bob);
	// As long as a client knows the object, the first half-second step must leave it in place; the
	// next one, with the count at 0, takes it out but does not delete the player.
	bob->m_known_by_count = 1;
	world.env().clearAllObjects();
	world.env().step(0.5f);
	EXPECT_EQ(world.env().getActiveObject(bob->getId()), bob);
	bob->m_known_by_count = 0;
	world.env().step(0.5f);
	EXPECT_EQ(world.env().getActiveObject(bob->getId()), nullptr);

	// What the server does for a player without its object in the world.
	bob->m_removed = false;
	// Id 0 asks the environment for a new id, and a result other than 0 means that the object was
	// accepted.
	bob->setId(0);
	ASSERT_NE(world.env().addActiveObject(bob), 0);
	bob->setPosition(v3f(1, 2, 3));
	// Empties the queue, so that the next message can only come from the step below.
	while (world.env().getActiveObjectMessage().id != 0) {
	}
	// An eighth of a second is enough for sending to be recommended. A pending flag left over from
	// the clearing would keep the object from being stepped, and no message would come.
	world.env().step(0.125f);
	EXPECT_EQ(world.env().getActiveObjectMessage().id, bob->getId());
}

} // namespace
