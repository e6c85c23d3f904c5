/*
 * Checks the two halves of a local player's step: applyControl, which turns pressed keys, player
 * state and settings into a speed, and move, which carries the player through the map at that
 * speed. The control tests need no world and compare the speed after one or more calls. The move
 * tests put stone, water or ladders into loaded air, set position and speed, and then read back
 * position, speed, state flags and collision reports. World positions are in units of a tenth of a
 * node, with node n centred on 10 * n, so node 0 spans -5 to 5 and a player standing on it has y
 * 5.
 */
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "environment/localplayer.h"
#include "support/clientworld.h"
#include "util/settings.h"

namespace
{

// Compares with a small tolerance because turning by the yaw and dividing the walking speed leave
// rounding errors. The text names the table row that failed.
void expectNear(const v3f &actual, const v3f &expected, const std::string &what)
{
	EXPECT_NEAR(actual.X, expected.X, 1e-4) << what;
	EXPECT_NEAR(actual.Y, expected.Y, 1e-4) << what;
	EXPECT_NEAR(actual.Z, expected.Z, 1e-4) << what;
}

TEST(LocalPlayer, StartsWithoutHitPointsControlsOrSneakNode)
{
	LocalPlayer player(nullptr);
	EXPECT_EQ(player.hp, 0);
	// The largest s16 on each axis stands for no node at all. The flag next to it is what tells
	// whether the position may be used.
	EXPECT_EQ(player.m_sneak_node, v3s16(32767, 32767, 32767));
	EXPECT_FALSE(player.m_sneak_node_exists);
	const PlayerControl &c = player.control;
	EXPECT_FALSE(c.up || c.down || c.left || c.right || c.jump || c.aux1 || c.sneak);
	EXPECT_EQ(c.pitch, 0);
	EXPECT_EQ(c.yaw, 0);
	EXPECT_TRUE(player.isLocal());
}

// One row of the control table: the named settings are switched on, setup prepares a new player,
// applyControl runs calls times with dtime, and then speed and swimming_up are compared.
struct ControlCase {
	const char *name;
	std::vector<const char *> settings;
	std::function<void(LocalPlayer &)> setup;
	f32 dtime;
	int calls;
	v3f expected_speed;
	bool swimming_up;
};

TEST(LocalPlayer, ApplyControlTurnsKeysIntoSpeed)
{
	// Builds a setup function from a key setter and the player's state. The inner lambda captures
	// by value because it runs long after the arguments of this call are gone.
	const auto keys = [](std::function<void(PlayerControl &)> set, bool touching = false,
	                     bool water = false, bool climbing = false, f32 speed_y = 0) {
		return [=](LocalPlayer &p) {
			set(p.control);
			p.touching_ground = touching;
			p.in_water = water;
			p.is_climbing = climbing;
			p.setSpeed(v3f(0, speed_y, 0));
		};
	};
	const auto up = [](PlayerControl &c) { c.up = true; };
	const auto jump = [](PlayerControl &c) { c.jump = true; };
	const auto aux1 = [](PlayerControl &c) { c.aux1 = true; };
	const auto none = [](PlayerControl &) {};
	// Walking gains 400 per second up to 40, so 0.05 s gives 20 and 0.1 s gives 40, where further
	// calls leave it. Free fast movement gains 4000 per second: 40 after 0.01 s, 200 after five
	// such calls. Rows with a dtime of 1 reach their target in one call; for sneaking that is 40 /
	// 3. The first two jump rows set several states at once to fix the order: ground wins over
	// water and ladder, water wins over ladder.
	const std::vector<ControlCase> cases = {
	    {"up 0.05 s", {}, keys(up), 0.05f, 1, v3f(0, 0, 20), false},
	    {"up 0.1 s", {}, keys(up), 0.1f, 1, v3f(0, 0, 40), false},
	    {"up stays at walking speed", {}, keys(up), 0.1f, 5, v3f(0, 0, 40), false},
	    {"up at yaw 90",
	     {},
	     keys([](PlayerControl &c) { c.up = true, c.yaw = 90; }),
	     1.0f,
	     1,
	     v3f(-40, 0, 0),
	     false},
	    {"continuous forward",
	     {"continuous_forward"},
	     keys(up),
	     1.0f,
	     1,
	     v3f(0, 0, 200),
	     false},
	    {"sneak",
	     {},
	     keys([](PlayerControl &c) { c.up = c.sneak = true; }),
	     1.0f,
	     1,
	     v3f(0, 0, 13.333334f),
	     false},
	    {"left",
	     {},
	     keys([](PlayerControl &c) { c.left = true; }),
	     1.0f,
	     1,
	     v3f(-40, 0, 0),
	     false},
	    {"right",
	     {},
	     keys([](PlayerControl &c) { c.right = true; }),
	     1.0f,
	     1,
	     v3f(40, 0, 0),
	     false},
	    {"down",
	     {},
	     keys([](PlayerControl &c) { c.down = true; }),
	     1.0f,
	     1,
	     v3f(0, 0, -40),
	     false},
	    {"jump on ground", {}, keys(jump, true, true, true), 0.1f, 1, v3f(0, 65, 0), false},
	    {"jump in water", {}, keys(jump, false, true, true), 0.1f, 1, v3f(0, 15, 0), true},
	    {"jump climbing", {}, keys(jump, false, false, true), 0.1f, 1, v3f(0, 30, 0), false},
	    {"jump in the air",
	     {},
	     keys(jump, false, false, false, -7),
	     0.1f,
	     1,
	     v3f(0, -7, 0),
	     false},
	    {"jump free", {"free_move"}, keys(jump, true), 0.1f, 1, v3f(0, 40, 0), false},
	    {"jump free fast",
	     {"free_move", "fast_move"},
	     keys(jump),
	     0.1f,
	     1,
	     v3f(0, 200, 0),
	     false},
	    {"aux1 free", {"free_move"}, keys(aux1), 0.1f, 1, v3f(0, -40, 0), false},
	    {"aux1 free fast",
	     {"free_move", "fast_move"},
	     keys(aux1),
	     0.1f,
	     1,
	     v3f(0, -200, 0),
	     false},
	    {"aux1 climbing", {}, keys(aux1, false, false, true), 0.1f, 1, v3f(0, -30, 0), false},
	    {"aux1 fast walks fast",
	     {"fast_move"},
	     keys([](PlayerControl &c) { c.aux1 = c.up = true; }),
	     1.0f,
	     1,
	     v3f(0, 0, 200),
	     false},
	    {"free fast accelerates tenfold",
	     {"free_move", "fast_move"},
	     keys(up),
	     0.01f,
	     1,
	     v3f(0, 0, 40),
	     false},
	    {"free fast reaches 200",
	     {"free_move", "fast_move"},
	     keys(up),
	     0.01f,
	     5,
	     v3f(0, 0, 200),
	     false},
	    {"free move stops falling",
	     {"free_move"},
	     keys(none, false, false, false, -50),
	     0.1f,
	     1,
	     v3f(0, 0, 0),
	     false},
	    {"climbing stops falling",
	     {},
	     keys(none, false, false, true, -50),
	     0.1f,
	     1,
	     v3f(0, 0, 0),
	     false},
	    {"walking keeps falling",
	     {},
	     keys(none, false, false, false, -50),
	     0.1f,
	     1,
	     v3f(0, -50, 0),
	     false},
	};
	for (const ControlCase &c : cases) {
		MovementSettings settings;
		for (const char *name : c.settings)
			g_settings.set(name, "true");
		LocalPlayer player(nullptr);
		// Starts as true so that the rows expecting false prove that applyControl clears it,
		// rather than merely leaving it alone.
		player.swimming_up = true;
		c.setup(player);
		for (int i = 0; i < c.calls; i++)
			player.applyControl(c.dtime);
		expectNear(player.getSpeed(), c.expected_speed, c.name);
		EXPECT_EQ(player.swimming_up, c.swimming_up) << c.name;
	}
}

TEST(LocalPlayer, ApplyControlTakesTheLookAngles)
{
	MovementSettings settings;
	LocalPlayer player(nullptr);
	// Both angles are exactly representable as floats, so the copies can be compared without a
	// tolerance.
	player.control.pitch = 12.5f;
	player.control.yaw = -30;
	player.applyControl(0.1f);
	EXPECT_EQ(player.getPitch(), 12.5f);
	EXPECT_EQ(player.getYaw(), -30);
}

// Loaded nodes run from -16 to 31 on every axis; everything else is in unloaded blocks.
class LocalPlayerMoveTest : public ::testing::Test
{
protected:
	// The player is given the address of the world's game definition, so world has to be declared
	// before player.
	LocalPlayerMoveTest() : player(&world.gamedef)
	{
		world.addAirBlocks(v3s16(-1, -1, -1), v3s16(1, 1, 1));
	}

	void place(std::initializer_list<v3s16> nodes, u16 content)
	{
		for (const v3s16 &p : nodes)
			world.setNode(p, content);
	}
	// One move of dtime from `pos` at `speed`, collecting the reports.
	void moveFrom(v3f pos, v3f speed, f32 dtime = 0.01f)
	{
		// Sets both position and speed first, so a move does not depend on where the last one
		// ended. Flags, controls and the sneak node do carry over between moves.
		player.setPosition(pos);
		player.setSpeed(speed);
		player.move(dtime, *world.map, 1.0f, &collisions);
	}

	MovementSettings settings;
	ClientWorld world;
	LocalPlayer player;
	// Reports pile up here over all the moves of a test, since moveFrom does not clear the list.
	std::vector<CollisionInfo> collisions;
};

TEST_F(LocalPlayerMoveTest, LandingOnAFloorStopsAndReportsTheFall)
{
	place({{0, 0, 0}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}}, world.ids.stone);
	// Falling 100 per second for 0.01 s would take the feet from 5.5 to 4.5, below the floor's top
	// at 5. The player is expected to stay at 5.5 and not to be set down on the top.
	moveFrom(v3f(0, 5.5f, 0), v3f(0, -100, 0));
	EXPECT_EQ(player.getSpeed().Y, 0);
	EXPECT_EQ(player.getPosition().Y, 5.5f);
	EXPECT_TRUE(player.touching_ground);
	ASSERT_EQ(collisions.size(), 1u);
	EXPECT_EQ(collisions[0].type, COLLISION_FALL);
	// The report gives the size of the speed lost, so a fall at -100 is reported as 100.
	EXPECT_FLOAT_EQ(collisions[0].speed, 100);
}

TEST_F(LocalPlayerMoveTest, LandingOnAnUnloadedBlockReportsNothing)
{
	// Node y -1 at x 40 lies in an unloaded block; its top is at -5.
	moveFrom(v3f(400, -4.5f, 0), v3f(0, -100, 0));
	// The fall from -4.5 would end at -5.5, past that top, so the unloaded node stops the player
	// like a floor. The difference from a real landing is the missing report.
	EXPECT_TRUE(player.touching_ground);
	EXPECT_EQ(player.getSpeed().Y, 0);
	EXPECT_TRUE(collisions.empty());
}

TEST_F(LocalPlayerMoveTest, WalkingIntoAWallSlidesAlongIt)
{
	place({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1}}, world.ids.stone);
	place({{1, 1, 0}, {1, 2, 0}, {1, 1, 1}, {1, 2, 1}}, world.ids.stone);
	// Both axes ask for a step of 1. The one along x is refused, so x stays 1 and its speed
	// becomes 0, while z still goes from 0 to 1 at full speed.
	moveFrom(v3f(1, 5, 0), v3f(100, 0, 100));
	EXPECT_EQ(player.getSpeed().X, 0);
	EXPECT_EQ(player.getPosition().X, 1);
	EXPECT_EQ(player.getSpeed().Z, 100);
	EXPECT_FLOAT_EQ(player.getPosition().Z, 1);
	EXPECT_TRUE(player.touching_ground);
	EXPECT_TRUE(collisions.empty());
}

TEST_F(LocalPlayerMoveTest, ProbesForWaterAndLadders)
{
	struct Case {
		const char *name;
		u16 content; // placed at node (0, 1, 0), world y 5 to 15
		f32 feet_y;
		bool was_in_water;
		bool in_water, in_water_stable, is_climbing;
	};
	const u16 water = world.ids.water, ladder = world.ids.ladder;
	// With feet at 0.5 the dry probe is at 5.5, inside the node, but the one used once in water is
	// at 1.5, below it. For the ladder, feet at 16.5 put the lower probe at 14.5, still inside,
	// and 17.5 puts it at 15.5, just above.
	const std::vector<Case> cases = {
	    {"head probe 5 above the feet", water, 0.5f, false, true, false, false},
	    {"once in water the probe is 1 above", water, 0.5f, true, false, false, false},
	    {"feet in water", water, 6, false, true, true, false},
	    {"ladder at +5", ladder, 1, false, false, false, true},
	    {"ladder at -2", ladder, 16.5f, false, false, false, true},
	    {"above the ladder's reach", ladder, 17.5f, false, false, false, false},
	};
	for (const Case &c : cases) {
		place({{0, 1, 0}}, c.content);
		// This is an input as well as a result: its value before the move decides how high the
		// water probe sits.
		player.in_water = c.was_in_water;
		moveFrom(v3f(0, c.feet_y, 0), v3f(0, 0, 0));
		EXPECT_EQ(player.in_water, c.in_water) << c.name;
		EXPECT_EQ(player.in_water_stable, c.in_water_stable) << c.name;
		EXPECT_EQ(player.is_climbing, c.is_climbing) << c.name;
	}
}

TEST_F(LocalPlayerMoveTest, ProbesInUnloadedBlocksFindNothing)
{
	// All three start as true, so the test shows that a probe at node x 100, where nothing is
	// loaded, clears them instead of keeping the old values.
	player.in_water = player.in_water_stable = player.is_climbing = true;
	moveFrom(v3f(1000, 0, 0), v3f(0, 0, 0));
	EXPECT_FALSE(player.in_water);
	EXPECT_FALSE(player.in_water_stable);
	EXPECT_FALSE(player.is_climbing);
}

TEST_F(LocalPlayerMoveTest, SneakingKeepsThePlayerOnALedge)
{
	place({{0, 0, 0}}, world.ids.stone);
	player.control.sneak = true;
	// This move at rest finds the sneak node, which has to exist before the moves below can be
	// held to it.
	moveFrom(v3f(0, 5, 0), v3f(0, 0, 0));
	ASSERT_TRUE(player.m_sneak_node_exists);
	EXPECT_EQ(player.m_sneak_node, v3s16(0, 0, 0));
	for (int i = 0; i < 30; i++) {
		// The speed along x and z is renewed for each move, as the clamp may have changed it; y is
		// left as the last move made it. Thirty steps of 1 would reach 30, but the player stops at
		// 9, which is 4 past the node's edge at 5.
		player.setSpeed(v3f(100, player.getSpeed().Y, -100));
		player.move(0.01f, *world.map, 1.0f, &collisions);
		ASSERT_LE(player.getPosition().X, 9.0f);
	}
	EXPECT_EQ(player.getPosition().X, 9.0f);
	EXPECT_EQ(player.getPosition().Z, -9.0f);
	EXPECT_EQ(player.getPosition().Y, 5.0f);

	// Past the node's side nothing holds the player but the clamp to the top.
	moveFrom(v3f(8, 5, 0), v3f(0, -50, 0));
	// A step of -0.5 would leave the feet at 4.5; the clamp lifts them back to the node's top at 5
	// and ends the fall.
	EXPECT_EQ(player.getPosition().Y, 5.0f);
	EXPECT_EQ(player.getSpeed().Y, 0);
	EXPECT_TRUE(player.touching_ground);
}

TEST_F(LocalPlayerMoveTest, WithoutSneakingThePlayerFallsOffTheLedge)
{
	place({{0, 0, 0}}, world.ids.stone);
	// The same move as at the end of the sneaking test, now without the clamp: 5 - 0.5 = 4.5. The
	// speed stays at -50, so move adds no gravity of its own.
	moveFrom(v3f(8, 5, 0), v3f(0, -50, 0));
	EXPECT_EQ(player.getPosition().Y, 4.5f);
	EXPECT_EQ(player.getSpeed().Y, -50);
}

TEST_F(LocalPlayerMoveTest, SneakNodeSearch)
{
	struct Case {
		const char *name;
		std::vector<v3s16> stones;
		v3f feet;
		bool sneak;
		bool had_node; // a sneak node at (0, 0, 0) before the move
		v3s16 expected;
		bool exists;
	};
	const v3s16 none(32767, 32767, 32767);
	const std::vector<v3s16> pair = {{0, 0, 0}, {1, 0, 0}};
	// Distance is measured to the node's centre: with feet at x 6, node 1 is 4 away and node 0 is
	// 6 away, and at x 5 both are 5 away. When nothing is found without sneaking, the old position
	// stays and just the flag is cleared, so the position means nothing without the flag.
	const std::vector<Case> cases = {
	    {"the nearest", pair, {6, 5, 0}, false, false, {1, 0, 0}, true},
	    {"room above needed",
	     {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}},
	     {6, 5, 0},
	     false,
	     false,
	     {0, 0, 0},
	     true},
	    {"a later one wins a tie", pair, {5, 5, 0}, false, false, {1, 0, 0}, true},
	    {"a later one wins a tie along z",
	     {{0, 0, 0}, {0, 0, 1}},
	     {0, 5, 5},
	     false,
	     false,
	     {0, 0, 1},
	     true},
	    {"beyond reach", {{0, 0, 0}}, {10.5f, 5, 0}, false, false, none, false},
	    // Node y -17 is unloaded, the loaded air of y -16 above it.
	    {"unloaded blocks skipped", {}, {0, -165, 0}, false, false, none, false},
	    {"nothing found, not sneaking", {}, {0, 5, 0}, false, true, {0, 0, 0}, false},
	    {"kept while sneaking", {}, {0, 5, 0}, true, true, {0, 0, 0}, true},
	};
	for (const Case &c : cases) {
		// Each case gets its own world and player, so stones and a sneak node from an earlier row
		// cannot affect the search.
		ClientWorld w;
		w.addAirBlocks(v3s16(-1, -1, -1), v3s16(1, 1, 1));
		for (const v3s16 &p : c.stones)
			w.setNode(p, w.ids.stone);
		LocalPlayer p(&w.gamedef);
		p.control.sneak = c.sneak;
		if (c.had_node) {
			p.m_sneak_node = v3s16(0, 0, 0);
			p.m_sneak_node_exists = true;
		}
		p.setPosition(c.feet);
		p.move(0.01f, *w.map, 1.0f, nullptr);
		EXPECT_EQ(p.m_sneak_node, c.expected) << c.name;
		EXPECT_EQ(p.m_sneak_node_exists, c.exists) << c.name;
	}
}

TEST_F(LocalPlayerMoveTest, FreeMovePassesThroughWallsAndKeepsTheFlags)
{
	g_settings.set("free_move", "true");
	place({{1, 1, 0}, {1, 2, 0}}, world.ids.stone);
	// Neither flag fits this place, which has no ground below and no water, so a move that probed
	// the surroundings would clear them. Free movement has to leave them as they are.
	player.touching_ground = player.in_water = true;
	moveFrom(v3f(1, 5, 0), v3f(100, 0, 0));
	// The same start and x speed as in the wall test, where x stayed at 1; here the step of 1 goes
	// through to 2.
	EXPECT_FLOAT_EQ(player.getPosition().X, 2);
	EXPECT_EQ(player.getSpeed(), v3f(100, 0, 0));
	EXPECT_TRUE(player.touching_ground);
	EXPECT_TRUE(player.in_water);
}

TEST_F(LocalPlayerMoveTest, MovesOfMoreThanTheToleranceAreRefused)
{
	// The statement runs in a child process that must die with this text on its error output, so
	// the fixture's player is not changed. The other tests pass 1.0, which the check accepts.
	EXPECT_DEATH(player.move(0.01f, *world.map, 1.5f, nullptr), "d > pos_max_d");
}

} // namespace
