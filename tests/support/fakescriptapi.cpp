/*
 * Defines the scripting entry points so that each call is logged in one shared FakeScriptApi, and
 * those with a result answer from its settings. record appends the call and returns a reference,
 * through which the entry point fills in the arguments that apply to it. The shared instance
 * outlives a single test, so calls and answers carry over until reset.
 */
#include "support/fakescriptapi.h"

// The instance is built on first use, so it does not depend on the order in which static objects
// are initialised. reset assigns to it in place, which keeps references to the instance itself
// valid.
FakeScriptApi &fakeScriptApi()
{
	static FakeScriptApi api;
	return api;
}

namespace
{

// The reference points into the calls vector, and the next record may reallocate it. Fill in the
// fields before anything else is recorded, and don't keep the reference.
FakeScriptCall &record(const char *entry, lua_State *L)
{
	FakeScriptCall call;
	call.entry = entry;
	call.L = L;
	fakeScriptApi().calls.push_back(call);
	return fakeScriptApi().calls.back();
}

bool answerCraftItem(FakeScriptCall &call, bool &callback_exists)
{
	const auto &answers = fakeScriptApi().craftitem_answers;
	auto it = answers.find(call.entry);
	// An entry missing from the map gets the default answer, which is no callback and false.
	FakeCraftItemAnswer answer = it == answers.end() ? FakeCraftItemAnswer() : it->second;
	callback_exists = answer.callback_exists;
	// The configured result is ignored without a callback, so {false, true} still returns false.
	return answer.callback_exists && answer.result;
}

// Shared by the place and drop callbacks, which differ only in the entry name. That name is both
// the log label and the key into craftitem_answers, so it has to match what tests configure.
bool craftItemAtPosition(const char *entry, lua_State *L, const std::string &name,
                         ServerActiveObject *object, v3f pos, bool &callback_exists)
{
	FakeScriptCall &call = record(entry, L);
	call.name = name;
	call.object = object;
	call.pos = pos;
	return answerCraftItem(call, callback_exists);
}

FakeScriptCall &recordEntity(const char *entry, lua_State *L, u16 id)
{
	FakeScriptCall &call = record(entry, L);
	call.id = id;
	return call;
}

} // namespace

bool scriptapi_craftitem_on_place_on_ground(lua_State *L, const std::string &name,
                                            ServerActiveObject *placer, v3f pos,
                                            bool &callback_exists)
{
	return craftItemAtPosition("craftitem_on_place_on_ground", L, name, placer, pos,
	                           callback_exists);
}

bool scriptapi_craftitem_on_drop(lua_State *L, const std::string &name, ServerActiveObject *dropper,
                                 v3f pos, bool &callback_exists)
{
	return craftItemAtPosition("craftitem_on_drop", L, name, dropper, pos, callback_exists);
}

bool scriptapi_craftitem_on_use(lua_State *L, const std::string &name, ServerActiveObject *user,
                                const PointedThing &pointed, bool &callback_exists)
{
	FakeScriptCall &call = record("craftitem_on_use", L);
	call.name = name;
	call.object = user;
	call.pointed = pointed;
	return answerCraftItem(call, callback_exists);
}

void scriptapi_environment_step(lua_State *L, f32 dtime)
{
	record("environment_step", L).value = dtime;
}

void scriptapi_environment_on_generated(lua_State *L, v3s16 minp, v3s16 maxp)
{
	FakeScriptCall &call = record("environment_on_generated", L);
	call.minp = minp;
	call.maxp = maxp;
}

void scriptapi_add_object_reference(lua_State *L, ServerActiveObject *cobj)
{
	// Only the pointer is stored. The object may be gone by the time a test reads the log, so
	// compare the pointer rather than follow it.
	record("add_object_reference", L).object = cobj;
}

void scriptapi_rm_object_reference(lua_State *L, ServerActiveObject *cobj)
{
	record("rm_object_reference", L).object = cobj;
}

bool scriptapi_luaentity_add(lua_State *L, u16 id, const std::string &name,
                             const std::string &staticdata)
{
	FakeScriptCall &call = recordEntity("luaentity_add", L, id);
	call.name = name;
	call.text = staticdata;
	// Success depends on the name alone. A failed add is logged as well, and adding the same id
	// twice is not refused.
	return fakeScriptApi().registered_entities.count(name) > 0;
}

void scriptapi_luaentity_rm(lua_State *L, u16 id)
{
	// Removal is only logged: the static data configured for this id stays and is still returned
	// afterwards.
	recordEntity("luaentity_rm", L, id);
}

std::string scriptapi_luaentity_get_staticdata(lua_State *L, u16 id)
{
	recordEntity("luaentity_get_staticdata", L, id);
	// The answer comes from what the test configured, not from the text an earlier luaentity_add
	// received.
	const auto &data = fakeScriptApi().staticdata;
	auto it = data.find(id);
	return it == data.end() ? std::string() : it->second;
}

void scriptapi_luaentity_get_properties(lua_State *L, u16 id, LuaEntityProperties *prop)
{
	recordEntity("luaentity_get_properties", L, id);
	// Without a fill function the caller's record is left untouched, so it keeps the values it
	// came with.
	if (fakeScriptApi().fill_properties)
		fakeScriptApi().fill_properties(id, prop);
}

void scriptapi_luaentity_step(lua_State *L, u16 id, f32 dtime)
{
	recordEntity("luaentity_step", L, id).value = dtime;
}

void scriptapi_luaentity_punch(lua_State *L, u16 id, ServerActiveObject *puncher,
                               f32 time_from_last_punch)
{
	FakeScriptCall &call = recordEntity("luaentity_punch", L, id);
	call.object = puncher;
	call.value = time_from_last_punch;
}

void scriptapi_luaentity_rightclick(lua_State *L, u16 id, ServerActiveObject *clicker)
{
	recordEntity("luaentity_rightclick", L, id).object = clicker;
}
