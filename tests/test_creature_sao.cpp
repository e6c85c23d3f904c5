/*
 * Drives rats, fireflies and oerkkis through a small test world and checks what they store, send
 * and do. A test adds players, steps a creature by hand and then looks at its position, velocity,
 * removal flag and drained messages. The first step is usually wake(), because only an awake step
 * walks, turns or acts on a nearby player. Tests that depend on a random turn seed the shared
 * generator right before that step, since an extra draw in between would shift the results.
 */
#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "content/materials.h"
#include "environment/creature_sao.h"
#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "support/logcapture.h"
#include "support/objectmessages.h"
#include "support/objectworld.h"
#include "support/wirebytes.h"
#include "util/utility.h"

namespace
{

// Players and creatures are placed relative to these two points; from IN_AIR a creature falls for
// the whole of a test without meeting the floor.
const v3f ON_FLOOR(0, WORLD_FLOOR_Y, 0);
const v3f IN_AIR(0, 100, 0);

// A creature of the kind restored from stored data, or NULL when the factory refused it.
template <typename T>
std::unique_ptr<T> restored(ServerEnvironment &env, u8 type, v3f pos, const std::string &hex)
{
	// The factory hands over a raw pointer. An object of another kind is deleted here, and a
	// refusal passes through as an empty pointer.
	ServerActiveObject *obj = ServerActiveObject::create(type, &env, pos, bytesFromHex(hex));
	T *kind = dynamic_cast<T *>(obj);
	if (!kind)
		delete obj;
	return std::unique_ptr<T>(kind);
}

// A seed after which the first random turn waits at least `seconds`.
u32 seedForTurnTimer(f32 seconds)
{
	// The wait is a draw modulo 100 times 0.03 s, so at most 2.97 s; a larger request would loop
	// forever. The generator is left one draw past the seed, so callers must seed it again.
	for (u32 seed = 1;; seed++) {
		mysrand(seed);
		if ((myrand() % 100) * 0.03f >= seconds)
			return seed;
	}
}

using CreatureTest = ObjectWorldTest;
using OerkkiTest = ObjectWorldTest;
using RatTest = ObjectWorldTest;

// What stepping a creature until it wakes queues; the first step of a sleeper is always
// awake when it lasts 0.5 s.
void wake(CreatureSAO &creature, bool send_recommended = false)
{
	creature.step(0.5f, send_recommended);
}

TEST_F(CreatureTest, WireForms)
{
	// The third argument tells a connected player (1) from a disconnected one (0). Only a
	// connected one keeps a creature awake.
	addPlayer("near", v3f(50, 100, 0), 1);
	const v3f pos(1.5f, 100, -2);
	struct Case {
		u8 type;
		const char *static_hex;
	};
	// Stored data starts with a version byte of 0; the oerkki adds one byte of hit points.
	const Case cases[] = {
	    {ACTIVEOBJECT_TYPE_RAT, "00"},
	    {ACTIVEOBJECT_TYPE_FIREFLY, "00"},
	    {ACTIVEOBJECT_TYPE_OERKKI1, "00 07"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(int(c.type));
		auto creature = restored<CreatureSAO>(*env, c.type, pos, c.static_hex);
		ASSERT_NE(creature, nullptr);
		EXPECT_EQ(creature->getType(), c.type);
		EXPECT_EQ(hexOfBytes(creature->getStaticData()),
		          hexOfBytes(bytesFromHex(c.static_hex)));
		EXPECT_EQ(hexOfBytes(creature->getClientInitializationData()),
		          hexOfBytes(std::string(1, '\0') + v3fBytes(pos)));

		wake(*creature, true);
		const std::vector<std::string> messages = drainMessages(*creature);
		ASSERT_EQ(messages.size(), 1u);
		// A type byte, three 4-byte coordinates and a 4-byte yaw: 1 + 12 + 4 = 17.
		EXPECT_EQ(messages[0].size(), 17u);
		EXPECT_EQ(hexOfBytes(messages[0]),
		          hexOfBytes(std::string(1, '\0') + v3fBytes(creature->getBasePosition()) +
		                     f1000Bytes(creature->getYaw())));
	}
}

TEST_F(CreatureTest, FactoriesRefuseOtherVersionsAndShortData)
{
	// The lone "00" for the oerkki has the right version but lacks the hit points, so it counts as
	// short data although the same byte is complete for a rat.
	const struct {
		u8 type;
		const char *hex;
	} refused[] = {
	    {ACTIVEOBJECT_TYPE_RAT, "01"},        {ACTIVEOBJECT_TYPE_RAT, ""},
	    {ACTIVEOBJECT_TYPE_FIREFLY, "01"},    {ACTIVEOBJECT_TYPE_FIREFLY, ""},
	    {ACTIVEOBJECT_TYPE_OERKKI1, "01 07"}, {ACTIVEOBJECT_TYPE_OERKKI1, ""},
	    {ACTIVEOBJECT_TYPE_OERKKI1, "00"},
	};
	for (const auto &c : refused) {
		SCOPED_TRACE(std::to_string(c.type) + " [" + c.hex + "]");
		EXPECT_EQ(
		    ServerActiveObject::create(c.type, env.get(), ON_FLOOR, bytesFromHex(c.hex)),
		    nullptr);
	}
	// Counterpart to the refusals: the same factory accepts version 0 with hit points, and the
	// second byte arrives as their number.
	auto oerkki = restored<Oerkki1SAO>(*env, ACTIVEOBJECT_TYPE_OERKKI1, ON_FLOOR, "00 07");
	ASSERT_NE(oerkki, nullptr);
	EXPECT_EQ(oerkki->hitPoints(), 7);
}

TEST_F(CreatureTest, OnlyTheOerkkiIsHostile)
{
	EXPECT_TRUE(RatSAO(env.get(), ON_FLOOR).isPeaceful());
	EXPECT_TRUE(FireflySAO(env.get(), ON_FLOOR).isPeaceful());
	EXPECT_FALSE(Oerkki1SAO(env.get(), ON_FLOOR).isPeaceful());
}

TEST_F(CreatureTest, SleepsWithoutAConnectedPlayerNearAndWakesEveryHalfSecond)
{
	// Neither player may wake the rat: one is 10 units away but disconnected, the other connected
	// but 100 units away.
	addPlayer("disconnected", IN_AIR + v3f(10, 0, 0), 0);
	addPlayer("far", IN_AIR + v3f(100, 0, 0), 1);
	RatSAO rat(env.get(), IN_AIR);
	rat.setVelocity(v3f(3, 0, 4));
	std::vector<int> moved_steps;
	// The remainder of the timer is carried over. Step 3 reaches 0.6 s and leaves 0.1 s, so step 5
	// reaches 0.5 s again; a timer restarted from 0 would move the rat in steps 3 and 6.
	for (int i = 1; i <= 6; i++) {
		const v3f before = rat.getBasePosition();
		rat.step(0.2f, false);
		if (rat.getBasePosition() != before)
			moved_steps.push_back(i);
		EXPECT_FALSE(rat.isActive());
	}
	// 0.6 s and 1.0 s of accumulated time reached.
	EXPECT_EQ(moved_steps, (std::vector<int>{3, 5}));
	// Sleeping takes away the sideways speed of 3 and 4. The vertical speed is left out because
	// the rat is falling.
	EXPECT_EQ(rat.getVelocity().X, 0);
	EXPECT_EQ(rat.getVelocity().Z, 0);
}

TEST_F(CreatureTest, AwakeCreaturesWalkAlongTheirHeading)
{
	struct Case {
		const char *what;
		bool firefly;
		f32 speed;
		f32 gravity;
	};
	// At 30 degrees a rat gets about 17.3 along X and 10 along Z, a firefly about 4.3 and 2.5.
	const Case cases[] = {{"rat", false, 20, 98.1f}, {"firefly", true, 5, 30}};
	addPlayer("near", IN_AIR + v3f(0, 0, 50), 1);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::unique_ptr<CreatureSAO> creature;
		if (c.firefly)
			creature = std::make_unique<FireflySAO>(env.get(), IN_AIR);
		else
			creature = std::make_unique<RatSAO>(env.get(), IN_AIR);
		wake(*creature);
		ASSERT_TRUE(creature->isActive());
		// Heading and velocity are set after waking, as that step may turn the creature and lets
		// it fall. Starting from zero, the vertical speed below is the gravity of one 0.1 s step:
		// -9.81 for the rat, -3 for the firefly.
		creature->setYaw(30);
		creature->setVelocity(v3f(0, 0, 0));
		const v3f before = creature->getBasePosition();
		creature->step(0.1f, false);
		const v3f v = creature->getVelocity();
		EXPECT_NEAR(v.X, std::cos(30 * irr::core::DEGTORAD) * c.speed, 1e-4);
		EXPECT_NEAR(v.Z, std::sin(30 * irr::core::DEGTORAD) * c.speed, 1e-4);
		EXPECT_NEAR(v.Y, -c.gravity * 0.1f, 1e-4);
		// The move uses the velocity already updated in this step, not the one from before it.
		const v3f moved = creature->getBasePosition() - before;
		EXPECT_NEAR(moved.X, v.X * 0.1f, 1e-3);
		EXPECT_NEAR(moved.Y, v.Y * 0.1f, 1e-3);
	}
}

TEST_F(CreatureTest, NoStepMovesMoreThanAQuarterNode)
{
	addPlayer("near", IN_AIR + v3f(0, 0, 50), 1);
	RatSAO rat(env.get(), IN_AIR);
	for (int i = 0; i < 4; i++) {
		const v3f before = rat.getBasePosition();
		rat.step(1.0f, false);
		// A node is 10 units wide. Without the limit, one second of gravity would give the rat a
		// speed of 98.1 and carry it far beyond 2.5 units; the small extra allows for rounding.
		EXPECT_LE(rat.getBasePosition().getDistanceFrom(before), 2.5f + 1e-4);
	}
}

TEST_F(CreatureTest, RandomTurnSetsTheTimerAndTheWrappedHeading)
{
	addPlayer("near", IN_AIR + v3f(0, 0, 50), 1);
	RatSAO rat(env.get(), IN_AIR);
	// Starting at 170 makes wrapping likely: a second draw of 150 modulo 200 turns by 50 × 1.8 =
	// 90 degrees, to 260 before wrapping.
	rat.setYaw(170);
	const u32 seed = seedForTurnTimer(0.7f);
	mysrand(seed);
	// Draws what the step is about to draw, in the same order: first the timer, then the turn.
	// Seeding again afterwards replays both numbers for the rat.
	const int r1 = myrand();
	const int r2 = myrand();
	mysrand(seed);
	wake(rat);
	const f32 expected = wrapDegrees(170 + ((r2 % 200) - 100) * 0.01f * 180);
	EXPECT_NEAR(rat.getYaw(), expected, 1e-3);
	// The timer was 0: it runs out again only after (r1 mod 100) × 0.03 s.
	EXPECT_GE((r1 % 100) * 0.03f - 0.5f, 0.1f);
	// At least 0.2 s of the timer is left, so this 0.1 s step must keep the heading.
	rat.step(0.1f, false);
	EXPECT_NEAR(rat.getYaw(), expected, 1e-3);
}

TEST_F(CreatureTest, StuckOnTheGroundJumps)
{
	// Close enough to the wall that walking along +X is blocked at once.
	const v3f at_wall(WORLD_WALL_X - 4, WORLD_FLOOR_Y, 0);
	addPlayer("near", at_wall + v3f(0, 0, 50), 1);
	RatSAO rat(env.get(), at_wall);
	wake(rat); // a long fall onto the floor, too far from it to count as resting
	const v3f stuck = rat.getBasePosition();
	rat.setYaw(0); // into the wall: it stays where it is, now on the ground
	rat.step(0.05f, false);
	ASSERT_EQ(rat.getBasePosition(), stuck);
	ASSERT_EQ(rat.getVelocity().Y, 0);
	// Stuck, it jumps (in a step short enough for the speed cap to leave the jump speed
	// alone).
	rat.step(0.04f, false);
	// Walking at 20 and rising at 50 gives about 53.9 per second, or 2.15 units in 0.04 s, below
	// the 2.5 limit; 0.05 s would give 2.69 and cut the speed. Gravity takes nothing off in the
	// step of the jump.
	EXPECT_EQ(rat.getVelocity().Y, 50);
	EXPECT_GT(rat.getBasePosition().Y, WORLD_FLOOR_Y);
}

TEST_F(CreatureTest, PositionGoesOutOnlyWhenRecommendedAndMovedFarEnough)
{
	// With no player added, both rats sleep, yet each 0.5 s step is long enough to run as an awake
	// one.
	RatSAO rat(env.get(), v3f(0, 50, 0));
	wake(rat, false); // falls 2.5 units
	EXPECT_TRUE(drainMessages(rat).empty());
	wake(rat, true);
	EXPECT_EQ(drainMessages(rat).size(), 1u);

	RatSAO resting(env.get(), ON_FLOOR);
	wake(resting, true); // the first position
	EXPECT_EQ(drainMessages(resting).size(), 1u);
	// Lying on the floor it has not moved since the position just sent, so even a recommended send
	// stays silent.
	wake(resting, true);
	EXPECT_TRUE(drainMessages(resting).empty());
}

TEST_F(OerkkiTest, EndsOnContactAndWithAge)
{
	addPlayer("close", ON_FLOOR + v3f(5.9f, 0, 0), 1);
	auto touched = std::make_unique<Oerkki1SAO>(env.get(), ON_FLOOR);
	// Contact ends the step before a position is sent, although sending was recommended.
	wake(*touched, true);
	EXPECT_TRUE(touched->m_removed);
	EXPECT_TRUE(drainMessages(*touched).empty());

	// 175 units from the player: not near.
	auto old = std::make_unique<Oerkki1SAO>(env.get(), v3f(-100, WORLD_FLOOR_Y, -140));
	// Age grows by the full step time even while asleep: 119.9 s leaves the oerkki alive, 120.1 s
	// removes it.
	old->step(119.9f, false);
	EXPECT_FALSE(old->m_removed);
	old->step(0.2f, false);
	EXPECT_TRUE(old->m_removed);
}

TEST_F(OerkkiTest, TurnsAndSpeedsUpTowardsTheNearestPlayer)
{
	addPlayer("target", ON_FLOOR + v3f(0, 0, 100), 1);
	auto oerkki = std::make_unique<Oerkki1SAO>(env.get(), ON_FLOOR);
	// The first step's turn sets the turn timer; the next three steps must not turn again.
	mysrand(seedForTurnTimer(1.0f));
	wake(*oerkki); // not on the ground before this step: no walking yet
	ASSERT_TRUE(oerkki->isActive());
	// Clears what the waking step left, so the speeds below are the gain of single steps.
	oerkki->setVelocity(v3f(0, 0, 0));
	oerkki->setYaw(0);
	oerkki->step(0.1f, false);
	EXPECT_NEAR(oerkki->getYaw(), 4.5f, 1e-3); // 5 % of the way to 90 degrees
	// Stuck on the ground, it also jumped: more than 40 off, so 80 per second.
	v3f before = oerkki->getVelocity();
	// 80 per second over 0.1 s changes the velocity by 8. The hypot covers X and Z only, which
	// keeps gravity and the jump out of the sum.
	EXPECT_NEAR(std::hypot(before.X, before.Z), 8.0f, 1e-3);

	// In the air after the jump it still steers: 40 per second when close to the target.
	oerkki->step(0.1f, false);
	v3f after = oerkki->getVelocity();
	EXPECT_NEAR(std::hypot(after.X - before.X, after.Z - before.Z), 4.0f, 1e-3);

	// Moving away at 60 puts the oerkki more than 40 off its wanted velocity again, so the
	// stronger 80 per second applies in the air too.
	before = v3f(-60, after.Y, 0);
	oerkki->setVelocity(before);
	oerkki->step(0.1f, false);
	after = oerkki->getVelocity();
	EXPECT_NEAR(std::hypot(after.X - before.X, after.Z - before.Z), 8.0f, 1e-3);
}

TEST_F(OerkkiTest, HardLandingHurts)
{
	addPlayer("target", ON_FLOOR + v3f(0, 0, 100), 1);
	const struct {
		f32 speed_y;
		const char *log_line;
		const char *message_hex;
	} cases[] = {
	    {-700, "oerkki damage: 200", "01 C8"},
	    // The amount saturates; the message carries at most 255.
	    {-1e7f, "oerkki damage: 65535", "01 FF"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.speed_y);
		// One unit above the floor, so the fall ends within the first step.
		auto oerkki = std::make_unique<Oerkki1SAO>(env.get(), ON_FLOOR + v3f(0, 1, 0));
		oerkki->setVelocity(v3f(0, c.speed_y, 0));
		LogCapture log;
		wake(*oerkki);
		EXPECT_TRUE(log.has(LOGLEVEL_INFO, c.log_line));
		EXPECT_EQ(oerkki->hitPoints(), 0);
		EXPECT_TRUE(oerkki->m_removed);
		// The damage message is the only one: a fatal landing sends no position after it.
		EXPECT_EQ(drainMessages(*oerkki),
		          std::vector<std::string>{bytesFromHex(c.message_hex)});
		EXPECT_GE(oerkki->getBasePosition().Y, WORLD_FLOOR_Y); // stopped by the floor
	}
}

TEST_F(OerkkiTest, DamageMessageCarriesAtMost255)
{
	const struct {
		u16 amount;
		// 200 is C8 in hex. 300 is 12C, and cutting it to one byte would send 2C; FF shows that
		// the amount is limited instead.
		const char *hex;
	} cases[] = {{200, "01 C8"}, {300, "01 FF"}};
	for (const auto &c : cases) {
		auto oerkki = std::make_unique<Oerkki1SAO>(env.get(), ON_FLOOR);
		oerkki->doDamage(c.amount);
		EXPECT_EQ(oerkki->hitPoints(), 0);
		EXPECT_EQ(drainMessages(*oerkki), std::vector<std::string>{bytesFromHex(c.hex)});
	}
	auto oerkki = std::make_unique<Oerkki1SAO>(env.get(), ON_FLOOR);
	oerkki->doDamage(5);
	// A new oerkki has 20 hit points, so 5 of damage leave 15.
	EXPECT_EQ(oerkki->hitPoints(), 15);
	EXPECT_FALSE(oerkki->m_removed);
}

TEST_F(OerkkiTest, PunchKnocksBackHurtsAndWearsTheTool)
{
	auto oerkki = std::make_unique<Oerkki1SAO>(env.get(), ON_FLOOR);
	ToolPuncher puncher(ON_FLOOR - v3f(10, 0, 0));
	puncher.tool = toolOfPunchTime(0.2f);
	// The puncher stands 10 units towards -X, so the knock goes along +X. The damage of 20 (hex
	// 14) uses up all hit points.
	oerkki->punch(&puncher, 10);
	EXPECT_TRUE(oerkki->m_removed);
	EXPECT_EQ(drainMessages(*oerkki), std::vector<std::string>{bytesFromHex("01 14")});
	EXPECT_EQ(oerkki->getVelocity(), v3f(120, 0, 0));
	// The wear must equal that of digging a node of this material with the same tool after the
	// same 10 s, so the expected number is computed, not written down.
	MaterialProperties body;
	body.diggability = DIGGABLE_NORMAL;
	body.crackiness = -1;
	body.cuttability = 1;
	EXPECT_EQ(puncher.wear,
	          std::vector<u16>{getDiggingProperties(body, puncher.tool, 10).wear});

	auto untouched = std::make_unique<Oerkki1SAO>(env.get(), ON_FLOOR);
	// Without a puncher the punch has no effect: no damage and no message.
	untouched->punch(nullptr, 10);
	EXPECT_EQ(untouched->hitPoints(), 20);
	EXPECT_TRUE(drainMessages(*untouched).empty());
}

TEST_F(OerkkiTest, FastOerkkiSendsWithoutRecommendation)
{
	const struct {
		f32 speed_y;
		bool send_recommended;
		size_t messages;
	} cases[] = {{-40, false, 1}, {0, false, 0}, {0, true, 1}};
	addPlayer("target", IN_AIR + v3f(0, 0, 100), 1);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.speed_y);
		auto oerkki = std::make_unique<Oerkki1SAO>(env.get(), IN_AIR);
		// The first position always goes out, so it is sent and drained here; otherwise it would
		// be counted in the cases below.
		wake(*oerkki, true);
		drainMessages(*oerkki);
		oerkki->setVelocity(v3f(0, c.speed_y, 0));
		oerkki->step(0.1f, c.send_recommended);
		EXPECT_EQ(drainMessages(*oerkki).size(), c.messages);
	}
}

TEST_F(RatTest, PunchOffersTheRatAsAnItem)
{
	TestPuncher taker(true);
	RatSAO taken(env.get(), ON_FLOOR);
	taken.punch(&taker, 1);
	ASSERT_EQ(taker.taken.size(), 1u);
	const auto *item = dynamic_cast<const CraftItem *>(taker.taken[0].get());
	ASSERT_NE(item, nullptr);
	EXPECT_EQ(item->getSubName(), "rat");
	EXPECT_EQ(item->getCount(), 1);
	EXPECT_TRUE(taken.m_removed);

	TestPuncher refuser(false);
	RatSAO refused(env.get(), ON_FLOOR);
	// The rat leaves the world only if the puncher accepts the item. A refusal still counts as one
	// offer.
	refused.punch(&refuser, 1);
	EXPECT_EQ(refuser.offered, 1);
	EXPECT_FALSE(refused.m_removed);

	RatSAO unpunched(env.get(), ON_FLOOR);
	unpunched.punch(nullptr, 1);
	EXPECT_FALSE(unpunched.m_removed);
}

} // namespace
