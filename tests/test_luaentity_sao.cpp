/*
 * Drives LuaEntitySAO from creation to destruction and checks its stored and client bytes, its
 * calls into the scripts, and its movement. The shared fake script API answers for the scripts and
 * records the calls, so the registered names and the way properties are filled must be set before
 * addedEntity, which is when the entity asks. Tests then change or step the entity and take its
 * queued messages with drainMessages; since that empties the queue, each check sees only what is
 * new.
 */
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "environment/luaentity_sao.h"
#include "environment/serverenvironment.h"
#include "support/fakescriptapi.h"
#include "support/logcapture.h"
#include "support/objectmessages.h"
#include "support/objectworld.h"
#include "support/wirebytes.h"
#include "util/exceptions.h"

namespace
{

using LuaEntityTest = ObjectWorldTest;

const u16 ENTITY_ID = 9;

// An entity with its id, told it was added (the scripting side answers from the fake).
std::unique_ptr<LuaEntitySAO> addedEntity(ServerEnvironment &env, const std::string &name,
                                          v3f pos = v3f(0, 0, 0))
{
	auto entity = std::make_unique<LuaEntitySAO>(&env, pos, name, "xyz");
	// The id comes before the add, because the script calls made while being added already carry
	// it.
	entity->setId(ENTITY_ID);
	entity->addedToEnvironment();
	return entity;
}

// The scripts know `name`, and its definition makes it physical.
void registerPhysicalEntity(const std::string &name)
{
	fakeScriptApi().registered_entities = {name};
	fakeScriptApi().fill_properties = [](u16, LuaEntityProperties *prop) {
		prop->physical = true;
	};
}

void stepClickAndPunch(LuaEntitySAO &entity, ServerActiveObject *other)
{
	entity.step(0.1f, false);
	entity.rightClick(other);
	entity.punch(other, 0.5f);
}

std::vector<std::string> entries()
{
	std::vector<std::string> out;
	for (const FakeScriptCall &call : fakeScriptApi().calls)
		out.push_back(call.entry);
	return out;
}

// Interpolate and end-of-movement flags of a position message.
struct PositionFlags {
	bool interpolate;
	bool end;
};

PositionFlags flagsOf(const std::string &message)
{
	// Byte 0 is the command and byte 1 the interpolate flag; three vectors of 12 bytes and a yaw
	// of 4 follow, so the end flag is at 2 + 36 + 4 = 42. at() throws on a shorter message.
	return PositionFlags{message.at(1) != 0, message.at(42) != 0};
}

// Default properties as sent to clients, 76 bytes, which is the 00 00 00 4C expected in front of
// them. A change to the size of the defaults has to update both.
const char *const PROPERTY_BYTES_HEX =
    "00 00 00 00 13 88 FF FF FE 0C FF FF FE 0C FF FF FE 0C 00 00 01 F4 00 00 01 F4 00 00 01 F4"
    "00 06 73 70 72 69 74 65 00 00 03 E8 00 00 03 E8"
    "00 01 00 12 75 6E 6B 6E 6F 77 6E 5F 6F 62 6A 65 63 74 2E 70 6E 67 00 01 00 01 00 00 00 00";

TEST_F(LuaEntityTest, StaticData)
{
	auto unregistered = addedEntity(*env, "a");
	// Version 0, a 16-bit length with the name, then a 32-bit length with the state. An
	// unregistered entity gives back the "xyz" it was created with; a registered one asks the
	// script, here for "saved".
	EXPECT_EQ(hexOfBytes(unregistered->getStaticData()),
	          hexOfBytes(bytesFromHex("00 00 01 61 00 00 00 03 78 79 7A")));

	fakeScriptApi().registered_entities = {"b"};
	fakeScriptApi().staticdata[ENTITY_ID] = "saved";
	auto registered = addedEntity(*env, "b");
	EXPECT_EQ(hexOfBytes(registered->getStaticData()),
	          hexOfBytes(bytesFromHex("00 00 01 62 00 00 00 05") + "saved"));
}

TEST_F(LuaEntityTest, InitializationDataAndMessages)
{
	auto entity = addedEntity(*env, "a", v3f(1, 2, 3));
	entity->setYaw(45);
	EXPECT_EQ(hexOfBytes(entity->getClientInitializationData()),
	          hexOfBytes(std::string(1, '\0') + v3fBytes(v3f(1, 2, 3)) + f1000Bytes(45) +
	                     bytesFromHex("00 00 00 4C") + bytesFromHex(PROPERTY_BYTES_HEX)));

	// Neither setter queues a message; both values travel in the position message that moveTo
	// sends, so they must come first.
	entity->setVelocity(v3f(4, 5, 6));
	entity->setAcceleration(v3f(0, -10, 0));
	entity->moveTo(v3f(7, 8, 9), false);
	entity->setTextureMod("^[brighten");
	entity->setSprite(v2s16(2, 3), 4, 0.25f, true);
	const std::vector<std::string> messages = drainMessages(*entity);
	ASSERT_EQ(messages.size(), 3u);
	EXPECT_EQ(messages[0].size(), 47u);
	EXPECT_EQ(hexOfBytes(messages[0]),
	          hexOfBytes(bytesFromHex("00 01") + v3fBytes(v3f(7, 8, 9)) +
	                     v3fBytes(v3f(4, 5, 6)) + v3fBytes(v3f(0, -10, 0)) + f1000Bytes(45) +
	                     bytesFromHex("01 00 00 00 64")));
	EXPECT_EQ(hexOfBytes(messages[1]), hexOfBytes(bytesFromHex("01 00 0A") + "^[brighten"));
	EXPECT_EQ(hexOfBytes(messages[2]),
	          hexOfBytes(bytesFromHex("02 00 02 00 03 00 04 00 00 00 FA 01")));
	EXPECT_EQ(entity->getMinimumSavedMovement(), 1.0f);
	EXPECT_EQ(entity->getDescription(), "SAO");
	EXPECT_TRUE(entity->isPeaceful());
}

TEST_F(LuaEntityTest, CreateFromStoredData)
{
	LogCapture log;
	std::unique_ptr<ServerActiveObject> obj(
	    ServerActiveObject::create(ACTIVEOBJECT_TYPE_LUAENTITY, env.get(), v3f(1, 2, 3),
	                               bytesFromHex("00 00 01 61 00 00 00 03 78 79 7A")));
	auto *entity = dynamic_cast<LuaEntitySAO *>(obj.get());
	ASSERT_NE(entity, nullptr);
	EXPECT_EQ(entity->getName(), "a");
	EXPECT_EQ(entity->getBasePosition(), v3f(1, 2, 3));
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "LuaEntitySAO::create(name=\"a\" state=\"xyz\")"));

	// Empty data or a version byte other than 0 gives null, not an exception.
	for (const char *hex : {"", "01 00 01 61 00 00 00 03 78 79 7A"}) {
		SCOPED_TRACE(hex);
		EXPECT_EQ(ServerActiveObject::create(ACTIVEOBJECT_TYPE_LUAENTITY, env.get(), v3f(),
		                                     bytesFromHex(hex)),
		          nullptr);
	}
	// Here the version is accepted and the data ends too early, which throws: the second promises
	// a name of five bytes and has one, the third promises four bytes of state and has three.
	for (const char *hex : {"00", "00 00 05 61", "00 00 01 61 00 00 00 04 78 79 7A"}) {
		SCOPED_TRACE(hex);
		EXPECT_THROW(ServerActiveObject::create(ACTIVEOBJECT_TYPE_LUAENTITY, env.get(),
		                                        v3f(), bytesFromHex(hex)),
		             SerializationError);
	}
}

TEST_F(LuaEntityTest, ScriptCallsOnlyForARegisteredEntity)
{
	registerPhysicalEntity("known");
	ToolPuncher puncher(v3f(0, 0, 0));

	auto known = addedEntity(*env, "known");
	EXPECT_TRUE(known->isRegistered());
	EXPECT_TRUE(known->getProperties().physical);
	stepClickAndPunch(*known, &puncher);
	EXPECT_FALSE(known->m_removed);
	// Destroyed before the list is read, because luaentity_rm is recorded on destruction.
	known.reset();
	EXPECT_EQ(entries(), (std::vector<std::string>{"luaentity_add", "luaentity_get_properties",
	                                               "luaentity_step", "luaentity_rightclick",
	                                               "luaentity_punch", "luaentity_rm"}));
	for (const FakeScriptCall &call : fakeScriptApi().calls) {
		EXPECT_EQ(call.L, L);
		EXPECT_EQ(call.id, ENTITY_ID);
	}
	EXPECT_EQ(fakeScriptApi().calls[0].name, "known");
	EXPECT_EQ(fakeScriptApi().calls[0].text, "xyz");
	EXPECT_EQ(fakeScriptApi().calls[4].object, &puncher);
	EXPECT_EQ(fakeScriptApi().calls[4].value, 0.5f);

	fakeScriptApi().calls.clear();
	auto unknown = addedEntity(*env, "unknown");
	EXPECT_FALSE(unknown->isRegistered());
	// `fill_properties` is still installed, so `physical` staying false shows that the script is
	// not asked.
	EXPECT_FALSE(unknown->getProperties().physical);
	stepClickAndPunch(*unknown, &puncher);
	EXPECT_TRUE(unknown->m_removed);
	unknown.reset();
	EXPECT_EQ(entries(), std::vector<std::string>{"luaentity_add"});
}

TEST_F(LuaEntityTest, RestingEntitySendsOnlySmallMovesAfterASecond)
{
	auto entity = addedEntity(*env, "a");
	entity->moveTo(v3f(0.3f, 0, 0), true); // a continuous move sends nothing by itself
	std::vector<size_t> sent_at;
	// Four steps add up to exactly 1.0 s, which is not yet past the limit, so the fifth is the
	// first to send. Sixteen steps run beyond the fifteenth, where a third send would show up.
	for (int i = 1; i <= 16; i++) {
		entity->step(0.25f, true);
		if (!drainMessages(*entity).empty())
			sent_at.push_back(i);
	}
	// Only once more than 1.0 s has passed is 0.3 units enough; that move is the last jump,
	// which counts once more a second later; then nothing has moved.
	EXPECT_EQ(sent_at, (std::vector<size_t>{5, 10}));
}

TEST_F(LuaEntityTest, JumpsAreSentAtOnceAndAgainInTheNextStep)
{
	auto entity = addedEntity(*env, "a");
	entity->setBasePosition(v3f(5, 0, 0));
	std::vector<std::string> messages = drainMessages(*entity);
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_FALSE(flagsOf(messages[0]).interpolate);
	EXPECT_TRUE(flagsOf(messages[0]).end);

	// The jump is reported once more as an ordinary move, with both flags reversed, and the step
	// after it has nothing left to send.
	entity->step(0.1f, true);
	messages = drainMessages(*entity);
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_TRUE(flagsOf(messages[0]).interpolate);
	EXPECT_FALSE(flagsOf(messages[0]).end);
	entity->step(0.1f, true);
	EXPECT_TRUE(drainMessages(*entity).empty());

	entity->moveTo(v3f(50, 0, 0), false);
	messages = drainMessages(*entity);
	ASSERT_EQ(messages.size(), 1u);
	EXPECT_TRUE(flagsOf(messages[0]).interpolate);
	EXPECT_TRUE(flagsOf(messages[0]).end);
}

TEST_F(LuaEntityTest, HeadingAndSpeedChangesAreSentByThreshold)
{
	struct Case {
		const char *what;
		int quiet_steps; // of 0.25 s each, before the change
		f32 yaw;
		f32 speed;
		bool sent;
	};
	// Pairs on both sides of each limit: the longer nothing was sent, the smaller the speed change
	// that counts, from about 2 at once to 0.5 and then 0.1. The final step adds 0.05 s, so four
	// quiet steps give 1.05 s, just past one second.
	const Case cases[] = {
	    {"yaw 1.5", 0, 1.5f, 0, true},
	    {"yaw 0.9", 0, 0.9f, 0, false},
	    {"speed 2.1 at once", 0, 0, 2.1f, true},
	    {"speed 1.9 at once", 0, 0, 1.9f, false},
	    {"speed 0.6 after 0.2 s", 1, 0, 0.6f, true},
	    {"speed 0.4 after 0.2 s", 1, 0, 0.4f, false},
	    {"speed 0.15 after 1.0 s", 4, 0, 0.15f, true},
	    {"speed 0.05 after 1.0 s", 4, 0, 0.05f, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		auto entity = addedEntity(*env, "a");
		for (int i = 0; i < c.quiet_steps; i++)
			entity->step(0.25f, true);
		// Anything sent here would restart the waiting time and spoil the case.
		ASSERT_TRUE(drainMessages(*entity).empty());
		entity->setYaw(c.yaw);
		entity->setVelocity(v3f(c.speed, 0, 0));
		entity->step(0.05f, true);
		EXPECT_EQ(drainMessages(*entity).size(), c.sent ? 1u : 0u);
		entity->setYaw(c.yaw);
		entity->step(0.05f, false);
		EXPECT_TRUE(drainMessages(*entity).empty()); // never without the recommendation
	}
}

TEST_F(LuaEntityTest, MovesByVelocityAndAcceleration)
{
	auto entity = addedEntity(*env, "a", v3f(1, 2, 3));
	entity->setVelocity(v3f(1, 2, 3));
	entity->setAcceleration(v3f(0, -10, 4));
	entity->step(0.5f, false);
	// Position uses the velocity from before the step plus a*t*t/2: Y is 2 + 2*0.5 - 10*0.25/2 =
	// 1.75. Velocity ends at 2 - 10*0.5 = -3.
	const v3f p = entity->getBasePosition();
	EXPECT_FLOAT_EQ(p.X, 1 + 0.5f);
	EXPECT_FLOAT_EQ(p.Y, 2 + 1 - 1.25f);
	EXPECT_FLOAT_EQ(p.Z, 3 + 1.5f + 0.5f);
	EXPECT_EQ(entity->getVelocity(), v3f(1, -3, 5));
}

TEST_F(LuaEntityTest, PhysicalEntityLandsOnTheFloor)
{
	registerPhysicalEntity("ball");
	auto ball = addedEntity(*env, "ball", v3f(0, 50, 0));
	ball->setAcceleration(v3f(0, -100, 0));
	// Two seconds, in which a free fall would cover 100*2*2/2 = 200 units, so the ball has time to
	// come to rest.
	for (int i = 0; i < 40; i++)
		ball->step(0.05f, false);
	// The box reaches half a node below the position.
	const f32 y = ball->getBasePosition().Y;
	EXPECT_GE(y, WORLD_FLOOR_Y + 5);
	EXPECT_LT(y, WORLD_FLOOR_Y + 5 + 2.5f);
	ball->step(0.05f, false);
	EXPECT_EQ(ball->getBasePosition().Y, y);
}

} // namespace
