// Stand-ins for the scripting entry points, so world-model tests run without Lua: every call
// is recorded in order, and the answers are the ones the test configured beforehand.
// Used from one thread; call reset() at the start of each test.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "script/scriptapi.h"

struct FakeScriptCall {
	// The entry point's name without the "scriptapi_" prefix, e.g. "luaentity_add".
	std::string entry;
	lua_State *L = nullptr;
	u16 id = 0;
	// Item or entity name.
	std::string name;
	// An entity's static data.
	std::string text;
	// The placer, dropper, user, puncher, clicker or referenced object.
	ServerActiveObject *object = nullptr;
	v3f pos;
	// Step time, or time from the last punch.
	f32 value = 0;
	PointedThing pointed;
	// A generated node range.
	v3s16 minp, maxp;
};

struct FakeCraftItemAnswer {
	bool callback_exists = false;
	bool result = false;
};

class FakeScriptApi
{
public:
	// By entry, e.g. "craftitem_on_drop"; an entry not listed has no callback.
	std::map<std::string, FakeCraftItemAnswer> craftitem_answers;
	// Names for which luaentity_add succeeds.
	std::set<std::string> registered_entities;
	// By object id; "" for an id not listed.
	std::map<u16, std::string> staticdata;
	// When set, luaentity_get_properties hands it the record to fill.
	std::function<void(u16 id, LuaEntityProperties *prop)> fill_properties;

	std::vector<FakeScriptCall> calls;

	void reset() { *this = FakeScriptApi(); }
};

// The one instance the entry points answer from.
FakeScriptApi &fakeScriptApi();
