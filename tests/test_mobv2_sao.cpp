/*
 * Drives a server-side mob through creation, stepping, punching and shooting in a small test
 * world, then checks its stored text, position, log lines and messages. Helpers build a mob from a
 * property map without adding it to the environment, so tests step it by hand. Messages queue in
 * the mob until drainMessages takes them, and their first byte tells the kind: 0 for position, 1
 * for damage, 2 for an announced shot. Fireballs a mob shoots do join the environment, where a
 * helper finds them by id. Positions are in units of 10 per node.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "environment/mobv2_sao.h"
#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "map/map.h"
#include "support/logcapture.h"
#include "support/objectmessages.h"
#include "support/objectworld.h"
#include "support/wirebytes.h"
#include "util/compression.h"
#include "util/settings.h"
#include "util/utility.h"

namespace
{

// What a mob stores when created without properties, in key order. `looks` is absent until it is
// set.
const char *const FRESH_TEXT = "age = 0\n"
                               "die_age = -1\n"
                               "hp = 0\n"
                               "move_type = ground_nodes\n"
                               "pos = (0,0,0)\n"
                               "size = (1,2)\n"
                               "speed = (0,0,0)\n"
                               "version = 0\n"
                               "yaw = 0\n";

// Expected log lines spell this id out as 42, so the two must change together.
const u16 MOB_ID = 42;

// A mob with the given properties, its id set but not added to the environment.
std::unique_ptr<MobV2SAO> newMob(ServerEnvironment &env, v3f pos,
                                 const std::map<std::string, std::string> &properties = {})
{
	Settings settings;
	for (const auto &entry : properties)
		settings.set(entry.first, entry.second);
	auto mob = std::make_unique<MobV2SAO>(&env, pos, &settings);
	mob->setId(MOB_ID);
	return mob;
}

// A mob that neither walks nor falls: a "constant_speed" one at rest in the air.
std::unique_ptr<MobV2SAO> hoveringMob(ServerEnvironment &env,
                                      std::map<std::string, std::string> properties = {})
{
	// emplace keeps a move_type the caller has already given. The map is taken by value, so the
	// caller's copy stays unchanged.
	properties.emplace("move_type", "constant_speed");
	return newMob(env, v3f(0, 100, 0), properties);
}

std::unique_ptr<Settings> propertiesOf(const std::string &text)
{
	// Text without an end line, such as the stored text, is read to its end.
	std::istringstream is(text, std::ios::binary);
	auto settings = std::make_unique<Settings>();
	settings->parseLinesUntil(is, "MobArgsEnd");
	return settings;
}

// Messages whose first byte is `command`.
size_t countCommand(const std::vector<std::string> &messages, u8 command)
{
	size_t n = 0;
	// The empty check must come first, since m[0] is no message byte in an empty string.
	for (const std::string &m : messages)
		n += !m.empty() && static_cast<u8>(m[0]) == command;
	return n;
}

void stepFor(MobV2SAO &mob, f32 seconds, bool send_recommended = false)
{
	// Rounds up to whole quarter seconds: 4.75 gives 19 steps, with t running from 0 to 4.5. The
	// small margin keeps rounding from adding a step.
	for (f32 t = 0; t < seconds - 0.001f; t += 0.25f)
		mob.step(0.25f, send_recommended);
}

// The fireball mobs the environment holds, by their stored text.
std::vector<std::string> fireballs(ServerEnvironment &env)
{
	std::vector<std::string> texts;
	// Only ids 1 to 49 are looked at, which is enough while a test creates few objects. The mob
	// under test is not in the environment, so it isn't counted.
	for (u16 id = 1; id < 50; id++) {
		ServerActiveObject *obj = env.getActiveObject(id);
		if (obj && obj->getType() == ACTIVEOBJECT_TYPE_MOBV2)
			texts.push_back(obj->getStaticData());
	}
	return texts;
}

// A seed after which the first myrand_range (0, 3) gives 0.
u32 seedForDisturbance()
{
	// The check uses up the draw it tests, so the caller has to seed again with the result before
	// the step that should see the 0.
	for (u32 seed = 1;; seed++) {
		mysrand(seed);
		if (myrand_range(0, 3) == 0)
			return seed;
	}
}

using MobTest = ObjectWorldTest;

TEST_F(MobTest, StaticDataIsThePropertyText)
{
	EXPECT_EQ(newMob(*env, v3f(0, 0, 0))->getStaticData(), FRESH_TEXT);

	std::string with_looks = FRESH_TEXT;
	// Keys are stored in order, so `looks` belongs right before move_type.
	with_looks.insert(with_looks.find("move_type"), "looks = dungeon_master\n");
	EXPECT_EQ(newMob(*env, v3f(0, 0, 0), {{"looks", "dungeon_master"}})->getStaticData(),
	          with_looks);
}

TEST_F(MobTest, InitializationDataIsTheCompressedTextReadableByClients)
{
	auto mob = newMob(*env, v3f(0, 0, 0), {{"looks", "dungeon_master"}});
	const std::string data = mob->getClientInitializationData();
	ASSERT_GE(data.size(), 3u);
	// A zero byte comes first, then the two header bytes of a zlib stream. That is why
	// decompression starts at offset 1.
	EXPECT_EQ(hexOfBytes(data.substr(0, 3)), hexOfBytes(bytesFromHex("00 78 9C")));

	std::istringstream is(data.substr(1), std::ios::binary);
	std::ostringstream text(std::ios::binary);
	decompressZlib(is, text, 65536);
	EXPECT_EQ(text.str(), mob->getStaticData());
	const auto read = propertiesOf(text.str());
	EXPECT_EQ(read->get("looks"), "dungeon_master");
	EXPECT_EQ(read->get("size"), "(1,2)");
	EXPECT_EQ(read->get("move_type"), "ground_nodes");
}

TEST_F(MobTest, CreateRestoresFromAnyText)
{
	const v3f pos(10, 20, 30);
	struct Case {
		const char *what;
		const char *text;
		s32 hp;
		f32 yaw;
	};
	// Absent keys read as 0, nothing after MobArgsEnd counts, and lines without a usable key and
	// value are skipped without losing the ones that follow.
	const Case cases[] = {
	    {"stored", "hp = 7\nyaw = 45\n", 7, 45},
	    {"empty", "", 0, 0},
	    {"end line", "hp = 7\nMobArgsEnd\nyaw = 45\n", 7, 0},
	    {"unparsable lines", "garbage\n= 3\nhp = 9\n", 9, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::unique_ptr<ServerActiveObject> obj(
		    ServerActiveObject::create(ACTIVEOBJECT_TYPE_MOBV2, env.get(), pos, c.text));
		auto *mob = dynamic_cast<MobV2SAO *>(obj.get());
		// Stops the test if the factory made nothing or another type, as the pointer is used right
		// after.
		ASSERT_NE(mob, nullptr);
		EXPECT_EQ(mob->hitPoints(), c.hp);
		EXPECT_EQ(mob->getYaw(), c.yaw);
		// None of the texts has a position, so it comes from the argument to create.
		EXPECT_EQ(mob->getBasePosition(), pos);
	}
}

TEST_F(MobTest, NodeFigures)
{
	EXPECT_EQ(mobSizeInNodes(v2f(3, 2)), v3s16(3, 2, 3));
	EXPECT_EQ(mobCornerOffset(v2f(3, 2)), v3s16(-1, -1, 0));
	EXPECT_EQ(mobSizeInNodes(v2f(1, 2)), v3s16(1, 2, 1));
	EXPECT_EQ(mobCornerOffset(v2f(1, 2)), v3s16(0, 0, 0));
	// Each side is capped at 16 nodes, which keeps the result within s16 and bounds the loops that
	// walk it. NaN becomes 0, because converting it to an integer is undefined.
	EXPECT_EQ(mobSizeInNodes(v2f(1e9f, 1e9f)), v3s16(16, 16, 16));
	EXPECT_EQ(mobSizeInNodes(v2f(NAN, 1)), v3s16(0, 1, 0));
	EXPECT_EQ(mobWanderCandidates().size(), 16u);
	for (const v3s16 &d : mobWanderCandidates())
		EXPECT_FALSE(d.X == 0 && d.Y == 0) << d.X << "," << d.Y << "," << d.Z;
}

TEST_F(MobTest, IgnoreIsNeverFreeAndAlwaysAFloor)
{
	Map &m = map();
	EXPECT_TRUE(mobSpaceIsFree(&m, v3s16(0, 1, 0), v3s16(1, 2, 1)));
	// A box two nodes high starting at y 15 also needs y 16, which is not loaded.
	EXPECT_FALSE(mobSpaceIsFree(&m, v3s16(0, 15, 0), v3s16(1, 2, 1))); // reaches y 16
	// The floor is the node below the position: y 4 is air here, while y 0 in the next check is
	// ground.
	EXPECT_FALSE(mobHasFloor(&m, v3s16(0, 5, 0)));
	EXPECT_TRUE(mobHasFloor(&m, v3s16(0, 1, 0)));
	EXPECT_TRUE(mobHasFloor(&m, v3s16(0, 17, 0))); // y 16 is not loaded
	EXPECT_TRUE(mobHasFloor(&m, v3s16(0, -16, 0)));
	// Standing needs both free space and a floor, and at y 5 there is no floor.
	EXPECT_FALSE(mobCanStand(&m, v3s16(0, 5, 0), v3s16(1, 2, 1)));
	EXPECT_TRUE(mobCanStand(&m, v3s16(0, 1, 0), v3s16(1, 2, 1)));
	// A huge stored size is capped, so the test stays bounded.
	EXPECT_FALSE(mobSpaceIsFree(&m, v3s16(0, 1, 0), mobSizeInNodes(v2f(1e9f, 1e9f))));
}

TEST_F(MobTest, AgesOutOnlyWithADieAge)
{
	// A die_age of -1 means no limit: 400 steps leave the mob in place.
	auto immortal = hoveringMob(*env, {{"die_age", "-1"}});
	stepFor(*immortal, 100);
	EXPECT_FALSE(immortal->m_removed);

	auto mortal = hoveringMob(*env, {{"die_age", "5"}});
	// Nineteen steps bring the age to 4.75, just short of the limit. The single step after them
	// makes it 5 and removes the mob.
	stepFor(*mortal, 4.75f);
	EXPECT_FALSE(mortal->m_removed);
	mortal->step(0.25f, false);
	EXPECT_TRUE(mortal->m_removed);
}

TEST_F(MobTest, FallsNodeByNodeWithoutShooting)
{
	// Above the pit. Disturbed by a punch from above, which knocks it down to node row 2: it
	// would shoot after 3 s were it not falling.
	auto mob = newMob(*env, v3f(-40, 30, 0), {{"hp", "1000"}});
	ToolPuncher puncher(v3f(-40, 60, 0));
	mob->punch(&puncher, 100);
	ASSERT_EQ(mob->getBasePosition(), v3f(-40, 20, 0));
	// Drops the messages from the punch, so the count at the end covers the fall alone.
	drainMessages(*mob);
	mob->step(0.25f, false);
	EXPECT_TRUE(mob->isFalling());
	EXPECT_EQ(mob->getTargetNode(), v3s16(-4, 1, 0));
	// Two steps per node at 30 units per second, through the hole down to node row -16.
	for (int i = 2; i <= 37; i++) {
		EXPECT_TRUE(mob->isFalling()) << i;
		mob->step(0.25f, true);
	}
	EXPECT_EQ(countCommand(drainMessages(*mob), 2), 0u);
	EXPECT_FALSE(mob->isFalling());
	EXPECT_NEAR(mob->getBasePosition().Y, -160, 0.01f);
}

TEST_F(MobTest, RandomDisturbanceThenAimedShot)
{
	LogCapture log;
	auto mob = hoveringMob(*env, {{"shoot_y", "1.5"}, {"yaw", "90"}});
	// Node coordinates in the log are these divided by 10, hence (1.5,10,-2.5).
	mob->setBasePosition(v3f(15, 100, -25));
	addPlayer("Ann", v3f(115, 150, -25), 1); // ahead along +X, higher up
	stepFor(*mob, 4.75f);
	// Seeding right before the step that completes 5 s makes its first draw a 0, so the
	// disturbance is certain.
	mysrand(seedForDisturbance());
	mob->step(0.25f, false);
	EXPECT_TRUE(
	    log.has(LOGLEVEL_ACTION, "Mob id=42 at (1.5,10,-2.5) got randomly disturbed by Ann"));
	EXPECT_EQ(mob->getDisturber(), "Ann");
	// The reload time (3 s) has long passed: the shot is announced at once.
	std::vector<std::string> messages = drainMessages(*mob);
	ASSERT_FALSE(messages.empty());
	EXPECT_EQ(hexOfBytes(messages.back()), hexOfBytes(bytesFromHex("02 00 00 06 40 01")));
	// Yaw 0 faces +X, so the mob has turned from 90 towards Ann.
	EXPECT_NEAR(mob->getYaw(), 0, 1e-3);
	// The shot is only announced so far. The fireball appears 1.5 s later, after six more steps.
	EXPECT_TRUE(fireballs(*env).empty());

	stepFor(*mob, 1.5f);
	const std::vector<std::string> shots = fireballs(*env);
	ASSERT_EQ(shots.size(), 1u);
	const auto fireball = propertiesOf(shots[0]);
	// The aim is the height difference over the straight distance, 50 / 111.8 = 0.447. Normalising
	// (1, 0.447, 0) and scaling to 100 gives a speed of about (91.3, 40.8, 0).
	const f32 aim_y = 50 / std::sqrt(100.0f * 100 + 50 * 50);
	const v3f speed = v3f(1, aim_y, 0).normalize() * 100;
	EXPECT_NEAR(fireball->getV3F("speed").X, speed.X, 0.01);
	EXPECT_NEAR(fireball->getV3F("speed").Y, speed.Y, 0.01);
	// shoot_y is in nodes: 1.5 of them raise the start by 15 units, from 100 to 115.
	EXPECT_EQ(fireball->getV3F("pos"), v3f(15, 115, -25));
	const std::map<std::string, std::string> expected = {
	    {"looks", "fireball"},
	    {"die_age", "5"},
	    {"move_type", "constant_speed"},
	    {"hp", "1000"},
	    {"lock_full_brightness", "true"},
	    {"player_hit_damage", "9"},
	    {"player_hit_distance", "2"},
	    {"player_hit_interval", "1"},
	};
	for (const auto &entry : expected)
		EXPECT_EQ(fireball->get(entry.first), entry.second) << entry.first;
	EXPECT_TRUE(
	    log.textContains("MobV2SAO::step: Mob id=42 shooting fireball from (15,115,-25)"));
}

TEST_F(MobTest, ShootsOnlyWhenDisturbedOrEnraged)
{
	const struct {
		const char *rage;
		bool shoots;
	} cases[] = {{"false", false}, {"true", true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.rage);
		auto mob = hoveringMob(*env, {{"mindless_rage", c.rage}});
		stepFor(*mob, 70);
		EXPECT_EQ(countCommand(drainMessages(*mob), 2) > 0, c.shoots);
		EXPECT_EQ(!fireballs(*env).empty(), c.shoots);
	}
}

TEST_F(MobTest, UnknownTypesAreLogged)
{
	LogCapture log;
	auto wanderer = newMob(*env, v3f(0, 0, 0), {{"move_type", "x"}});
	wanderer->step(0.25f, false);
	wanderer->step(0.25f, false);
	size_t lines = 0;
	for (const std::string &text : log.texts())
		lines += text == "MobV2SAO::step(): id=42 unknown move_type=\"x\"";
	// The unknown type is logged on each step, not just once.
	EXPECT_EQ(lines, 2u);

	auto archer = hoveringMob(*env, {{"shoot_type", "arrow"}, {"mindless_rage", "true"}});
	stepFor(*archer, 17);
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "MobV2SAO::step: Mob id=42: Unknown shoot_type=arrow"));
	// An unknown shoot_type is reported, but nothing is launched.
	EXPECT_TRUE(fireballs(*env).empty());
}

class EventCounter : public MapEventReceiver
{
public:
	// Copies the event, so a test can examine it after the call has returned.
	void receiveMapEditEvent(MapEditEvent *event) override { events.push_back(*event); }
	std::vector<MapEditEvent> events;
};

TEST_F(MobTest, FireballBlastsAHoleWhereItHits)
{
	EventCounter counter;
	map().registerReceiver(&counter);
	auto fireball =
	    newMob(*env, v3f(10, 20, 0), {{"move_type", "constant_speed"}, {"speed", "(50,0,0)"}});
	std::vector<std::string> messages;
	// Each step moves the fireball 5 units. Four steps take it from X 10 to 30 with one message
	// each, and the fifth ends at the wall. The cap of 20 messages stops the loop if it never
	// hits.
	while (!fireball->m_removed && messages.size() < 20) {
		fireball->step(0.1f, true);
		for (const std::string &m : drainMessages(*fireball))
			messages.push_back(m);
		// The blast belongs to the removal: while the fireball flies, the map must not change.
		if (!fireball->m_removed) {
			EXPECT_TRUE(counter.events.empty());
		}
	}
	ASSERT_TRUE(fireball->m_removed);
	// It flew until its box reached the wall at node X 4; the last step sent nothing.
	EXPECT_EQ(messages.size(), 4u);
	// The blast clears one node in each direction around the height of impact, row 2, so rows 1 to
	// 3 and Z -1 to 1. The two positions checked afterwards lie just outside.
	for (s16 y = 1; y <= 3; y++)
		for (s16 z = -1; z <= 1; z++)
			EXPECT_TRUE(isAir(v3s16(4, y, z))) << y << "," << z;
	EXPECT_FALSE(isAir(v3s16(4, 4, 0)));
	EXPECT_FALSE(isAir(v3s16(4, 1, 2)));
	// The whole hole is reported as a single event that lists the changed blocks, not as one event
	// per node.
	ASSERT_EQ(counter.events.size(), 1u);
	EXPECT_EQ(counter.events[0].type, MEET_OTHER);
	EXPECT_EQ(counter.events[0].changed_blocks.count(v3s16(0, 0, 0)), 1u);
}

TEST_F(MobTest, FireballLeavesUnloadedNodesAlone)
{
	auto fireball =
	    newMob(*env, v3f(0, 140, 0), {{"move_type", "constant_speed"}, {"speed", "(0,50,0)"}});
	for (int i = 0; i < 10 && !fireball->m_removed; i++)
		fireball->step(0.1f, false);
	// Unloaded nodes above row 15 stop the fireball as a wall would, within ten steps of 5 units.
	ASSERT_TRUE(fireball->m_removed);
	// The blast must not create the unloaded block it touches.
	EXPECT_EQ(map().findBlock(v3s16(0, 1, 0)), nullptr);
}

TEST_F(MobTest, PunchByAPlayer)
{
	LogCapture log;
	ServerRemotePlayer *sam = addPlayer("Sam", v3f(0, 10, -20), 1);
	auto mob = newMob(*env, v3f(0, 10, 0), {{"hp", "12"}});
	mob->punch(sam, 100);
	EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "player Sam punches mob id=42 at (0,1,0)"));
	EXPECT_EQ(mob->getDisturber(), "player Sam");
	EXPECT_NEAR(mob->getYaw(), -90, 1e-3); // facing Sam
	// The punch pushes the mob one node directly away from Sam, who stands at Z -20.
	EXPECT_EQ(mob->getBasePosition(), v3f(0, 10, 10));
	EXPECT_EQ(mob->hitPoints(), 7); // bare hand, long gap: 5
	const std::vector<std::string> messages = drainMessages(*mob);
	ASSERT_EQ(messages.size(), 2u);
	// The position message goes first and already carries the new position and yaw. The damage
	// message, holding the 5, follows.
	EXPECT_EQ(hexOfBytes(messages[0]),
	          hexOfBytes(std::string(1, '\0') + v3fBytes(v3f(0, 10, 10)) + f1000Bytes(-90)));
	EXPECT_EQ(hexOfBytes(messages[1]), hexOfBytes(bytesFromHex("01 00 05")));

	// Sam stands on the -X side, so the push would lead to X 40, inside the wall, and the mob
	// stays put. The damage of 5 uses up its hp exactly.
	auto cornered = newMob(*env, v3f(30, 10, 0), {{"hp", "5"}});
	sam->setPosition(v3f(20, 10, 0));
	cornered->punch(sam, 100);
	EXPECT_EQ(cornered->getBasePosition(), v3f(30, 10, 0)); // the wall is behind it
	EXPECT_TRUE(cornered->m_removed);
	EXPECT_EQ(cornered->hitPoints(), 0);
	// This line gives the position in units, while the punch line above gives nodes.
	EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "A non-peaceful mob id=42 dies at (30,10,0)"));
}

TEST_F(MobTest, ShotsAfterAPunchKeepItsHeading)
{
	ServerRemotePlayer *sam = addPlayer("Sam", v3f(0, 100, -20), 1);
	auto mob = hoveringMob(*env, {{"hp", "1000"}});
	mob->punch(sam, 100);
	sam->setPosition(v3f(100, 100, 0)); // a disturber found by name would turn to it
	drainMessages(*mob);
	stepFor(*mob, 4.5f); // reloaded after 3 s, fired 1.5 s later
	const std::vector<std::string> shots = fireballs(*env);
	ASSERT_EQ(shots.size(), 1u);
	const v3f speed = propertiesOf(shots[0])->getV3F("speed");
	EXPECT_NEAR(mob->getYaw(), -90, 1e-3);
	EXPECT_NEAR(speed.X, 0, 0.01);
	// The aim lies between -0.3 and 0.1, so even the steepest shot keeps 100 / sqrt(1.09), about
	// 95.8, along -Z.
	EXPECT_LT(speed.Z, -90);
	// Random aim: myrand_range (-30, 10) hundredths.
	const f32 aim = speed.Y / -speed.Z;
	// Dividing Y by the forward speed cancels the normalising and the scaling, which leaves the
	// aim as it was drawn.
	EXPECT_GE(aim, -0.3f - 1e-3f);
	EXPECT_LE(aim, 0.1f + 1e-3f);
}

} // namespace
