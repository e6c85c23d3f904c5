/*
 * Checks how item objects and the simpler test objects are created, stepped, serialized and
 * punched. Items are built directly or through ServerActiveObject::create, then driven by explicit
 * step calls, so each test decides exactly how much time passes. What an object would send
 * collects in its m_messages_out queue, and the tests pop from there to compare raw bytes. Item
 * tests need the environment from the fixture for collision and parsing, while the TestSAO tests
 * run with a null one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "environment/content_sao.h"
#include "environment/serverenvironment.h"
#include "support/logcapture.h"
#include "support/testobjects.h"
#include "support/testserverenv.h"
#include "util/exceptions.h"
#include "util/serialize.h"

namespace
{
// Thirteen characters long, which is why the stored forms below carry 13 as their length.
const std::string DIRT5 = "node \"dirt\" 5";

// Appending one byte at a time keeps zero bytes, where a plain C string literal would end at the
// first one.
std::string bytes(std::initializer_list<int> values)
{
	std::string s;
	for (int v : values)
		s.push_back(static_cast<char>(v));
	return s;
}

// Gives the 12 bytes of a position as the objects write it; with the leading zero byte, a position
// message is 13 bytes.
std::string milli(v3f p)
{
	std::ostringstream os(std::ios_base::binary);
	writeV3FMilli(os, p);
	return os.str();
}

class ItemSAOTest : public ServerEnvironmentTest
{
protected:
	// Stepped by hand: never added to the environment.
	std::unique_ptr<ItemSAO> item(v3f pos, const std::string &text = DIRT5)
	{
		return std::make_unique<ItemSAO>(env.get(), pos, text);
	}
};

TEST_F(ItemSAOTest, CreateTable)
{
	const v3f pos(1, 2, 3);
	// Stored item data is a version byte, a two-byte length with the high byte first, then the
	// text. An unknown version or empty data yields null, but a length of 5 followed by one
	// character throws.
	const struct {
		const char *what;
		u8 type;
		std::string data;
		bool object;
		bool throws;
	} cases[] = {
	    {"item", 2, bytes({0, 0, 13}) + DIRT5, true, false},
	    {"item version 1", 2, bytes({1, 0, 13}) + DIRT5, false, false},
	    {"item without data", 2, "", false, false},
	    {"item text cut short", 2, bytes({0, 0, 5, 'a'}), false, true},
	    {"test object", 1, "anything", true, false},
	    {"no factory", 99, bytes({0}), false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// A new capture per case keeps one case's output out of the exact comparison at the end.
		DstreamCapture dstream_capture;
		if (c.throws) {
			EXPECT_THROW(ServerActiveObject::create(c.type, env.get(), pos, c.data),
			             SerializationError);
			continue;
		}
		std::unique_ptr<ServerActiveObject> obj(
		    ServerActiveObject::create(c.type, env.get(), pos, c.data));
		ASSERT_EQ(obj != nullptr, c.object);
		if (obj) {
			EXPECT_EQ(obj->getType(), c.type);
			EXPECT_EQ(obj->getBasePosition(), pos);
			EXPECT_EQ(obj->getEnv(), env.get());
		}
		// Only the unregistered type prints a warning; the refused item data must stay silent
		// here.
		EXPECT_EQ(dstream_capture.text(),
		          c.type == 99 ? "WARNING: ServerActiveObject: No factory for type=99\n"
		                       : "");
	}
}

TEST_F(ItemSAOTest, CreateLogsTheItemText)
{
	LogCapture log;
	std::unique_ptr<ServerActiveObject> obj(ServerActiveObject::create(
	    ACTIVEOBJECT_TYPE_ITEM, env.get(), v3f(0, 0, 0), bytes({0, 0, 13}) + DIRT5));
	ASSERT_NE(obj, nullptr);
	EXPECT_EQ(static_cast<ItemSAO &>(*obj).getInventoryString(), DIRT5);
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "ItemSAO::create(): Creating item \"node \"dirt\" 5\""));
}

TEST_F(ItemSAOTest, StoredAndSentBytes)
{
	// 300 is 0x012C, so both length bytes are nonzero and a swapped or one-byte length would show.
	const std::string text(300, 'x');
	const v3f pos(1.5f, -2, 300);
	auto obj = item(pos, text);
	// The stored form leaves out the position, so create has to be given it again separately.
	const std::string data = obj->getStaticData();
	EXPECT_EQ(data, bytes({0, 1, 0x2C}) + text);
	std::unique_ptr<ServerActiveObject> again(
	    ServerActiveObject::create(ACTIVEOBJECT_TYPE_ITEM, env.get(), pos, data));
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(static_cast<ItemSAO &>(*again).getInventoryString(), text);

	// Clients do get the position: a zero byte, the position, then the text with its length.
	EXPECT_EQ(obj->getClientInitializationData(),
	          bytes({0}) + milli(pos) + bytes({1, 0x2C}) + text);
	EXPECT_EQ(obj->getMinimumSavedMovement(), 1.0f);
}

// The floor's top is at 5 units; an item at (0, 40, 0) is in open air.
TEST_F(ItemSAOTest, FallingMovesInFixedStepsAtTheSpeedCap)
{
	auto obj = item(v3f(0, 40, 0));
	obj->setId(3);
	// Time accumulates until 0.2 s is reached, so this step neither moves the item nor gives it
	// speed.
	obj->step(0.1f, true);
	EXPECT_EQ(obj->getBasePosition(), v3f(0, 40, 0));
	EXPECT_EQ(obj->getVelocity(), v3f(0, 0, 0));
	EXPECT_EQ(obj->m_messages_out.size(), 0u);

	obj->step(0.1f, true); // 0.2 s: one movement, capped at 2.5 units
	// 2.5 units in 0.2 s is 12.5 units per second.
	EXPECT_NEAR(obj->getVelocity().getLength(), 12.5f, 1e-4f);
	EXPECT_NEAR(obj->getBasePosition().Y, 37.5f, 1e-4f);
	ASSERT_EQ(obj->m_messages_out.size(), 1u);
	const ActiveObjectMessage m = obj->m_messages_out.popFront();
	EXPECT_EQ(m.id, 3);
	EXPECT_FALSE(m.reliable);
	EXPECT_EQ(m.data, bytes({0}) + milli(obj->getBasePosition()));
	EXPECT_EQ(m.data.size(), 13u);
}

TEST_F(ItemSAOTest, LongStepMovesOnceAndCarriesTheRest)
{
	auto obj = item(v3f(0, 100, 0));
	int moves = 0;
	f32 last_y = 100;
	// Compares with the height seen at the previous call and then stores the new one, so it must
	// be called exactly once after each step.
	const auto moved = [&] {
		const bool m = obj->getBasePosition().Y != last_y;
		last_y = obj->getBasePosition().Y;
		moves += m;
		return m;
	};
	obj->step(0.5f, true);
	EXPECT_TRUE(moved());
	EXPECT_NEAR(last_y, 97.5f, 1e-4f); // one movement, not two
	obj->step(0.15f, true);            // 0.3 carried: 0.45
	EXPECT_TRUE(moved());
	obj->step(0, true); // 0.25 left
	EXPECT_TRUE(moved());
	obj->step(0, true); // 0.05 left
	EXPECT_FALSE(moved());
	EXPECT_EQ(moves, 3);
}

TEST_F(ItemSAOTest, RestingWithoutSendingNeverMoves)
{
	const v3f resting(2, 5, 2);
	// Starts 0.3 above the floor's top. Over 20 steps, 5 s in total, a fall speed that was kept
	// between steps would show up in the velocity check.
	auto obj = item(resting + v3f(0, 0.3f, 0));
	for (int i = 0; i < 20; i++) {
		obj->step(0.25f, false);
		EXPECT_EQ(obj->getBasePosition(), resting + v3f(0, 0.3f, 0));
		EXPECT_EQ(obj->getVelocity().Y, 0.0f);
	}
	EXPECT_EQ(obj->m_messages_out.size(), 0u);
}

TEST_F(ItemSAOTest, SmallMovesWaitUntilTheyAddUp)
{
	// Rests on the floor and is sent once; then its position is nudged from outside.
	auto obj = item(v3f(2, 6, 2));
	obj->step(0.25f, true);
	ASSERT_EQ(obj->m_messages_out.size(), 1u);
	// Emptying the queue lets the later size checks count new messages only.
	obj->m_messages_out.popFront();
	const v3f landed = obj->getBasePosition();

	obj->setBasePosition(landed + v3f(0.3f, 0, 0));
	obj->step(0.25f, true); // 0.3 from the sent position
	EXPECT_EQ(obj->m_messages_out.size(), 0u);
	// Measured from the landing position, not from the previous nudge: the distance that counts is
	// the one to the position last sent, so small moves add up.
	obj->setBasePosition(landed + v3f(0.6f, 0, 0));
	obj->step(0.25f, true); // 0.6: applied and sent
	ASSERT_EQ(obj->m_messages_out.size(), 1u);
	EXPECT_EQ(obj->m_messages_out.popFront().data, bytes({0}) + milli(obj->getBasePosition()));
	EXPECT_NEAR(obj->getBasePosition().X, landed.X + 0.6f, 1e-4f);
}

TEST(ItemSAODeathTest, StepWithoutEnvironmentFails)
{
	// The threadsafe style runs the test binary again for the child instead of continuing from a
	// bare fork, which matters if other threads exist.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	ItemSAO obj(nullptr, v3f(0, 0, 0), DIRT5);
	EXPECT_DEATH(obj.step(0.5f, true), "m_env");
}

TEST_F(ItemSAOTest, PunchOffersTheItem)
{
	// The object is removed only if the puncher accepts. Text that does not parse is never
	// offered, so even a willing puncher leaves the object in place.
	const struct {
		const char *what;
		std::string text;
		bool accepts;
		int offered;
		bool removed;
	} cases[] = {
	    {"taken", DIRT5, true, 1, true},
	    {"refused", DIRT5, false, 1, false},
	    {"text does not parse", "bogus \"x\"", true, 0, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		auto obj = item(v3f(0, 40, 0), c.text);
		TestPuncher puncher(c.accepts);
		obj->punch(&puncher, 0.5f);
		EXPECT_EQ(puncher.offered, c.offered);
		EXPECT_EQ(puncher.taken.size(), c.removed ? 1u : 0u);
		EXPECT_EQ(obj->m_removed, c.removed);
		// The error line must appear exactly when nothing was offered.
		EXPECT_EQ(
		    log.has(LOGLEVEL_INFO, "ItemSAO::createInventoryItem: serialization error: "
		                           "m_inventorystring=\"" +
		                               c.text + "\""),
		    c.offered == 0);
	}
	auto obj = item(v3f(0, 40, 0));
	// A punch without a puncher has nobody to take the item, so the object stays.
	obj->punch(nullptr, 0.5f);
	EXPECT_FALSE(obj->m_removed);
}

TEST_F(ItemSAOTest, CreatedItemIsTheText)
{
	// The temporary object is gone after this statement, so the created item must not depend on
	// it.
	std::unique_ptr<InventoryItem> created(item(v3f(0, 0, 0))->createInventoryItem());
	ASSERT_NE(created, nullptr);
	std::ostringstream os;
	created->serialize(os);
	EXPECT_EQ(os.str(), DIRT5);
}
// Steps in exact binary fractions so that the boundaries do not depend on rounding.
TEST(TestSAO, RisesWrapsAndRemovesItself)
{
	TestSAO obj(nullptr, v3f(0, 0, 0));
	int steps = 0;
	// 32 steps of 0.125 s at 20 units per second reach exactly 80, which is still allowed.
	for (; steps < 32; steps++) // 4 s
		obj.step(0.125f, false);
	EXPECT_EQ(obj.getBasePosition().Y, 80.0f);
	// Another 2.5 would pass 80, so the height goes back to 20.
	obj.step(0.125f, false);
	EXPECT_EQ(obj.getBasePosition().Y, 20.0f);
	steps++;
	// The step limit ends the loop even if the object never removes itself.
	while (!obj.m_removed && steps < 1000) {
		obj.step(0.125f, false);
		steps++;
	}
	// The age first exceeds 10 s at the 81st step (10.125 s); that step does not move.
	EXPECT_EQ(steps, 81);
	EXPECT_EQ(obj.m_messages_out.size(), 0u);
}

TEST(TestSAO, SendsOnlyWhenRecommendedAtMostEveryEighthSecond)
{
	// At 0.03125 s, 16 steps last 0.5 s and hold four periods of 0.125 s. A step of 0.25 s spans
	// two periods but still sends one message.
	const struct {
		f32 dtime;
		bool send_recommended;
		int steps;
		u32 messages;
	} cases[] = {
	    {0.25f, false, 8, 0},    // never recommended
	    {0.25f, true, 8, 8},     // each step longer than the period
	    {0.0625f, true, 16, 8},  // every second step
	    {0.03125f, true, 16, 4}, // every fourth step
	};
	for (const auto &c : cases) {
		TestSAO obj(nullptr, v3f(0, 0, 0));
		for (int i = 0; i < c.steps; i++)
			obj.step(c.dtime, c.send_recommended);
		EXPECT_EQ(obj.m_messages_out.size(), c.messages) << c.dtime;
	}
}

TEST(TestSAO, PositionTextTruncatesTowardZero)
{
	TestSAO obj(nullptr, v3f(1.9f, -5.2f, 80.0f));
	obj.setId(4);
	obj.step(0.125f, true); // rises to (1.9, -2.7, 80)
	ASSERT_EQ(obj.m_messages_out.size(), 1u);
	const ActiveObjectMessage m = obj.m_messages_out.popFront();
	// -2.7 becomes -2; rounding down would give -3.
	EXPECT_EQ(m.data, "0 1 -2 80");
	EXPECT_EQ(m.id, 4);
	EXPECT_FALSE(m.reliable);
}
} // namespace
