// Until the mods can register callbacks, the engine's calls into them have nothing to call:
// every entry point here does nothing and reports that no callback acted.
#include "script/scriptapi.h"

// The flag is written as well as the result, so a caller may pass in a bool it has not set.
bool scriptapi_craftitem_on_place_on_ground(lua_State *, const std::string &, ServerActiveObject *,
                                            v3f, bool &callback_exists)
{
	callback_exists = false;
	return false;
}

bool scriptapi_craftitem_on_drop(lua_State *, const std::string &, ServerActiveObject *, v3f,
                                 bool &callback_exists)
{
	callback_exists = false;
	return false;
}

bool scriptapi_craftitem_on_use(lua_State *, const std::string &, ServerActiveObject *,
                                const PointedThing &, bool &callback_exists)
{
	callback_exists = false;
	return false;
}

void scriptapi_environment_step(lua_State *, f32) {}

void scriptapi_add_object_reference(lua_State *, ServerActiveObject *) {}

// Nothing to undo: the matching add above makes no reference.
void scriptapi_rm_object_reference(lua_State *, ServerActiveObject *) {}

// Creates no entity and reports that by false, so the other luaentity calls here have no state to
// look up for an id.
bool scriptapi_luaentity_add(lua_State *, u16, const std::string &, const std::string &)
{
	return false;
}

void scriptapi_luaentity_rm(lua_State *, u16) {}

std::string scriptapi_luaentity_get_staticdata(lua_State *, u16)
{
	return "";
}

// Writes nothing through the pointer, so the caller's properties keep the values they had before
// the call.
void scriptapi_luaentity_get_properties(lua_State *, u16, LuaEntityProperties *) {}

void scriptapi_luaentity_step(lua_State *, u16, f32) {}

void scriptapi_luaentity_punch(lua_State *, u16, ServerActiveObject *, f32) {}

void scriptapi_luaentity_rightclick(lua_State *, u16, ServerActiveObject *) {}

void scriptapi_add_environment(lua_State *, ServerEnvironment *) {}

void scriptapi_on_newplayer(lua_State *, ServerActiveObject *) {}

void scriptapi_on_dieplayer(lua_State *, ServerActiveObject *) {}

// False is also what call_each gives for an empty list, so a caller needs no special case.
bool scriptapi_on_respawnplayer(lua_State *, ServerActiveObject *)
{
	return false;
}

// Leaves the player's inventory as it was, without emptying or resizing its lists.
void scriptapi_fill_creative_inventory(lua_State *, Player *) {}

void scriptapi_environment_on_generated(lua_State *, v3s16, v3s16) {}
