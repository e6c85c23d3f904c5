/*
 * Tests the two fakes that take the place of the block emerger and the script interface. Both
 * record each call in order with its arguments, and the script fake also answers as the test has
 * configured it. That fake is one object shared by the whole process, so it is reset before each
 * test.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fakeemerger.h"
#include "support/fakescriptapi.h"

TEST(FakeEmerger, RecordsRequestsInOrder)
{
	FakeBackgroundBlockEmerger emerger;
	// The requests go in through the interface and are read back from the fake behind it.
	IBackgroundBlockEmerger &iface = emerger;
	iface.requestBlockEmerge(v3s16(1, -2, 3), false);
	iface.requestBlockEmerge(v3s16(0, 0, 0), true);
	ASSERT_EQ(emerger.requests.size(), 2u);
	EXPECT_EQ(emerger.requests[0].blockpos, v3s16(1, -2, 3));
	EXPECT_FALSE(emerger.requests[0].allow_generate);
	EXPECT_EQ(emerger.requests[1].blockpos, v3s16(0, 0, 0));
	EXPECT_TRUE(emerger.requests[1].allow_generate);
}

class FakeScriptApiTest : public ::testing::Test
{
protected:
	void SetUp() override { api.reset(); }
	FakeScriptApi &api = fakeScriptApi();
	int state_storage = 0;
	// This and `obj` are bare addresses to be compared with what was recorded; neither points to a
	// real object, so nothing may read through them.
	lua_State *L = reinterpret_cast<lua_State *>(&state_storage);
	ServerActiveObject *obj = reinterpret_cast<ServerActiveObject *>(&state_storage);
};

TEST_F(FakeScriptApiTest, CraftItemCallbacksAnswerAsConfigured)
{
	// The first value is what `exists` becomes and the second is what the call returns: {true,
	// false} gives false with `exists` still true.
	api.craftitem_answers["craftitem_on_drop"] = {true, true};
	api.craftitem_answers["craftitem_on_use"] = {true, false};
	bool exists = true;

	EXPECT_TRUE(scriptapi_craftitem_on_drop(L, "apple", obj, v3f(10, 20, 30), exists));
	EXPECT_TRUE(exists);
	EXPECT_FALSE(scriptapi_craftitem_on_use(L, "apple", obj, PointedThing(), exists));
	EXPECT_TRUE(exists);
	// No answer is configured for this one, so it returns false and clears `exists`.
	EXPECT_FALSE(scriptapi_craftitem_on_place_on_ground(L, "apple", obj, v3f(1, 2, 3), exists));
	EXPECT_FALSE(exists);

	ASSERT_EQ(api.calls.size(), 3u);
	EXPECT_EQ(api.calls[0].entry, "craftitem_on_drop");
	EXPECT_EQ(api.calls[0].L, L);
	EXPECT_EQ(api.calls[0].name, "apple");
	EXPECT_EQ(api.calls[0].object, obj);
	EXPECT_EQ(api.calls[0].pos, v3f(10, 20, 30));
	EXPECT_EQ(api.calls[1].entry, "craftitem_on_use");
	EXPECT_EQ(api.calls[2].entry, "craftitem_on_place_on_ground");
}

TEST_F(FakeScriptApiTest, EntitiesAnswerAsConfigured)
{
	api.registered_entities.insert("mob");
	// The length is given because the text holds a zero character, at which the literal alone
	// would end.
	api.staticdata[7] = std::string("a\0b", 3);
	std::vector<u16> filled;
	api.fill_properties = [&](u16 id, LuaEntityProperties *) { filled.push_back(id); };

	EXPECT_TRUE(scriptapi_luaentity_add(L, 7, "mob", "state"));
	EXPECT_FALSE(scriptapi_luaentity_add(L, 8, "unknown", ""));
	EXPECT_EQ(scriptapi_luaentity_get_staticdata(L, 7), std::string("a\0b", 3));
	EXPECT_EQ(scriptapi_luaentity_get_staticdata(L, 8), "");
	// The null pointer goes straight to the callback, which here uses the id alone.
	scriptapi_luaentity_get_properties(L, 7, nullptr);
	EXPECT_EQ(filled, std::vector<u16>{7});
	scriptapi_luaentity_punch(L, 7, obj, 0.5f);

	// Calls that were refused or found nothing are recorded too: two adds, two static data reads,
	// one properties call and one punch.
	ASSERT_EQ(api.calls.size(), 6u);
	EXPECT_EQ(api.calls[0].entry, "luaentity_add");
	EXPECT_EQ(api.calls[0].id, 7);
	EXPECT_EQ(api.calls[0].text, "state");
	EXPECT_EQ(api.calls[5].entry, "luaentity_punch");
	EXPECT_EQ(api.calls[5].object, obj);
	EXPECT_FLOAT_EQ(api.calls[5].value, 0.5f);

	api.reset();
	EXPECT_TRUE(api.calls.empty());
	// "mob" was registered before the reset and is unknown after it, so configured answers go
	// along with the calls.
	EXPECT_FALSE(scriptapi_luaentity_add(L, 7, "mob", ""));
}
