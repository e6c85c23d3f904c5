/*
 * Tests the Environment base class through a small concrete subclass: the time of day with its
 * light ratio, the lookup of players, and their ownership. An added player belongs to the
 * environment, which deletes it in its destructor. Peer id 0 means not connected, so several
 * players may share it, while names and other peer ids must be unique.
 */
#include <gtest/gtest.h>

#include <vector>

#include "environment/environment.h"
#include "support/fakegamedef.h"
#include "support/testmap.h"
#include "support/testplayer.h"

namespace
{
// Counts the players deleted with it.
class CountedPlayer : public TestPlayer
{
public:
	CountedPlayer(const char *name, u16 peer, int &deleted)
	    : TestPlayer(nullptr, name, peer), m_deleted(deleted)
	{
	}
	~CountedPlayer() override { m_deleted++; }

private:
	// Refers to the test's counter, which therefore has to outlive the environment.
	int &m_deleted;
};

class TestEnvironment : public Environment
{
public:
	void step(f32 /*dtime*/) override {}
	Map &getMap() override { return map; }

	FakeGameDef gamedef;
	// Declared after `gamedef` because it is built with that address. Both members are gone by the
	// time the base destructor deletes the players.
	TestMap map{&gamedef};
};

TEST(Environment, TimeOfDayAndRatio)
{
	TestEnvironment env;
	EXPECT_EQ(env.getTimeOfDay(), 9000u);
	EXPECT_EQ(env.getDayNightRatio(), 1000u);
	// The rows test both sides of each change of ratio. Times from 24000 on wrap for the ratio
	// only: 30000 counts as 6000 and gives 1000, while getTimeOfDay still returns 30000.
	const struct {
		u32 time;
		u32 ratio;
	} cases[] = {{0, 350},      {4499, 350},   {4500, 750},       {5999, 750},  {6000, 1000},
	             {17999, 1000}, {18000, 750},  {19499, 750},      {19500, 350}, {23999, 350},
	             {24000, 350},  {30000, 1000}, {4294967295u, 350}};
	for (const auto &c : cases) {
		env.setTimeOfDay(c.time);
		EXPECT_EQ(env.getTimeOfDay(), c.time);
		EXPECT_EQ(env.getDayNightRatio(), c.ratio) << c.time;
	}
}

TEST(Environment, PlayersAreFoundExactlyAndDeletedWithIt)
{
	int deleted = 0;
	{
		TestEnvironment env;
		Player *sam = new CountedPlayer("Sam", 0, deleted);
		Player *ann = new CountedPlayer("Ann", 0, deleted);
		env.addPlayer(sam);
		env.addPlayer(ann);
		// Both players have id 0; the one added first is returned.
		EXPECT_EQ(env.getPlayer(u16(0)), sam);
		EXPECT_TRUE(env.getConnectedPlayers().empty());
		EXPECT_EQ(env.getPlayer("Sam"), sam);
		EXPECT_EQ(env.getPlayer("sam"), nullptr);
		EXPECT_EQ(env.getPlayer("Sa"), nullptr);

		Player *bob = new CountedPlayer("Bob", 7, deleted);
		env.addPlayer(bob);
		EXPECT_EQ(env.getPlayer(u16(7)), bob);
		EXPECT_EQ(env.getPlayer(u16(8)), nullptr);
		EXPECT_EQ(env.getPlayers(), (std::vector<Player *>{sam, ann, bob}));
		EXPECT_EQ(env.getConnectedPlayers(), (std::vector<Player *>{bob}));

		std::vector<Player *> copy = env.getPlayers();
		// Emptying the returned vector must neither shrink the environment's list nor delete a
		// player.
		copy.clear();
		EXPECT_EQ(env.getPlayers().size(), 3u);
		EXPECT_EQ(deleted, 0);
	}
	EXPECT_EQ(deleted, 3);
}

TEST(EnvironmentDeathTest, DuplicatePlayersFailTheAssertion)
{
	// This style runs the test binary anew for each death check instead of going on in a plain
	// fork.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const auto addTwo = [](const char *name1, u16 peer1, const char *name2, u16 peer2) {
		TestEnvironment env;
		env.addPlayer(new TestPlayer(nullptr, name1, peer1));
		env.addPlayer(new TestPlayer(nullptr, name2, peer2));
	};
	// The shared id 0 is allowed, so here the name check fails; the next line has different names
	// and fails on id 5.
	EXPECT_DEATH(addTwo("Sam", 0, "Sam", 0), "getPlayer\\(player->getName\\(\\)\\) == 0");
	EXPECT_DEATH(addTwo("Sam", 5, "Ann", 5), "getPlayer\\(player->peer_id\\) == 0");
}
} // namespace
