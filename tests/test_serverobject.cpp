/*
 * Checks the base behaviour of ServerActiveObject: the type registry, the state of a new object,
 * the refusal of items, the outgoing message queue and creation by type number. Simple test
 * objects stand in for real ones, and a qualified call such as obj.ServerActiveObject::moveTo
 * reaches the base version past any override. Process-wide state, here the registry and the
 * dstream output, is read or captured inside the test that needs it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "environment/content_sao.h"
#include "environment/serverobject.h"
#include "support/fakegamedef.h"
#include "support/logcapture.h"
#include "support/testobjects.h"

namespace
{
TEST(ServerActiveObject, RegistryHoldsTheStorableKindsBeforeMain)
{
	// Read before anything here creates an object: static initialisation filled it.
	const std::vector<u16> ids = ServerActiveObject::registeredTypes();
	// The comparison covers order and count, so a kind registered twice or in another sequence
	// fails too.
	EXPECT_EQ(ids, (std::vector<u16>{ACTIVEOBJECT_TYPE_TEST, ACTIVEOBJECT_TYPE_ITEM,
	                                 ACTIVEOBJECT_TYPE_RAT, ACTIVEOBJECT_TYPE_OERKKI1,
	                                 ACTIVEOBJECT_TYPE_FIREFLY, ACTIVEOBJECT_TYPE_MOBV2,
	                                 ACTIVEOBJECT_TYPE_LUAENTITY}));
	// Constructing objects must leave the registry as it was, so the list is read again
	// afterwards.
	TestSAO second(nullptr, v3f(0, 0, 0));
	ItemSAO third(nullptr, v3f(0, 0, 0), "");
	EXPECT_EQ(ServerActiveObject::registeredTypes(), ids);
}

TEST(ServerActiveObject, NewObjectHasTheBaseRecordAndAnswers)
{
	TestObject obj(nullptr, v3f(1, 2, 3));
	EXPECT_EQ(obj.getId(), 0);
	EXPECT_EQ(obj.m_known_by_count, 0);
	EXPECT_FALSE(obj.m_removed);
	EXPECT_FALSE(obj.m_pending_deactivation);
	EXPECT_FALSE(obj.m_static_exists);
	EXPECT_EQ(obj.m_static_block, v3s16(1337, 1337, 1337));
	EXPECT_EQ(obj.getBasePosition(), v3f(1, 2, 3));
	EXPECT_EQ(obj.getEnv(), nullptr);

	EXPECT_EQ(obj.getMinimumSavedMovement(), 20.0f);
	EXPECT_TRUE(obj.isPeaceful());
	EXPECT_EQ(obj.getDescription(), "SAO");
	EXPECT_EQ(obj.getHP(), 0);
	EXPECT_TRUE(obj.environmentDeletes());
	EXPECT_FALSE(obj.unlimitedTransferDistance());
	EXPECT_EQ(obj.getClientInitializationData(), "");
	EXPECT_EQ(obj.getStaticData(), "");

	obj.ServerActiveObject::moveTo(v3f(4, 5, 6), true);
	EXPECT_EQ(obj.getBasePosition(), v3f(4, 5, 6));

	const ToolDiggingSpec spec = obj.getWieldDiggingProperties();
	EXPECT_EQ(spec.full_punch_interval, 2.0f);
	EXPECT_EQ(spec.basetime, 0.75f);
	EXPECT_EQ(spec.basedurability, 50.0f);
	for (f32 weight :
	     {spec.dt_weight, spec.dt_crackiness, spec.dt_crumbliness, spec.dt_cuttability,
	      spec.dd_weight, spec.dd_crackiness, spec.dd_crumbliness, spec.dd_cuttability})
		EXPECT_EQ(weight, 0.0f);
}

TEST(ServerActiveObject, BaseRefusesItemsAndLeavesThemWithTheCaller)
{
	FakeGameDef gamedef;
	TestObject obj;
	auto item = std::make_unique<MaterialItem>(&gamedef, 1, 1);
	// A refusal leaves ownership here: the unique_ptr frees the item once, and a delete inside
	// either call would make that a double free.
	EXPECT_FALSE(obj.ServerActiveObject::addToInventory(item.get()));
	obj.addToInventoryLater(item.get());
}

TEST(ServerActiveObject, MessagesComeOutOldestFirstAndUnreliable)
{
	TestObject obj;
	obj.setId(9);
	obj.send("first");
	obj.send("second");
	ASSERT_EQ(obj.m_messages_out.size(), 2u);
	for (const char *expected : {"first", "second"}) {
		const ActiveObjectMessage m = obj.m_messages_out.popFront();
		// The id set before the two sends travels with each message.
		EXPECT_EQ(m.id, 9);
		EXPECT_FALSE(m.reliable);
		EXPECT_EQ(m.data, expected);
	}
}

TEST(ServerActiveObjectDeathTest, StaticDataOfAnObjectNotStorableFails)
{
	// This style runs the test afresh in a new process instead of just forking, which matters once
	// threads exist.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	TestObject obj;
	obj.static_allowed = false;
	// The pattern is a regular expression, so the parentheses are escaped to match literally.
	EXPECT_DEATH(obj.getStaticData(), "isStaticAllowed\\(\\)");
}

TEST(ServerActiveObject, CreateWithoutFactoryWarnsOnDstream)
{
	DstreamCapture capture;
	EXPECT_EQ(ServerActiveObject::create(99, nullptr, v3f(0, 0, 0), "x"), nullptr);
	EXPECT_EQ(capture.text(), "WARNING: ServerActiveObject: No factory for type=99\n");
}

} // namespace
