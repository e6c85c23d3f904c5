// The entry points by which the world model calls into the mods' Lua code. Every one runs on
// a server thread with the environment mutex held, on the Lua state the environment holds.
// A failing script callback makes the entry point throw LuaError.
#pragma once

#include <string>

#include "util/irrlichttypes.h"
#include "util/pointedthing.h"

struct lua_State;
class ServerActiveObject;
struct LuaEntityProperties;

// Craft item callbacks. `callback_exists` tells whether the item's definition has the
// callback; when it does, the result is whether the callback returned true. `pos` is in world
// units (the scripts receive node units).
bool scriptapi_craftitem_on_place_on_ground(lua_State *L, const std::string &name,
                                            ServerActiveObject *placer, v3f pos,
                                            bool &callback_exists);
bool scriptapi_craftitem_on_drop(lua_State *L, const std::string &name, ServerActiveObject *dropper,
                                 v3f pos, bool &callback_exists);
bool scriptapi_craftitem_on_use(lua_State *L, const std::string &name, ServerActiveObject *user,
                                const PointedThing &pointed, bool &callback_exists);

// Calls every registered global step function with the step time in seconds.
void scriptapi_environment_step(lua_State *L, f32 dtime);

// Creates the scripts' reference for an object that already has its id in the environment.
void scriptapi_add_object_reference(lua_State *L, ServerActiveObject *cobj);
// Empties and forgets the object's reference, just before the object is deleted or dropped.
void scriptapi_rm_object_reference(lua_State *L, ServerActiveObject *cobj);

// Scripted entities, by active-object id. luaentity_add returns false when no entity of
// that name is registered; `staticdata` may hold any bytes.
bool scriptapi_luaentity_add(lua_State *L, u16 id, const std::string &name,
                             const std::string &staticdata);
void scriptapi_luaentity_rm(lua_State *L, u16 id);
// The entity's state text to store; "" when it has no get_staticdata.
std::string scriptapi_luaentity_get_staticdata(lua_State *L, u16 id);
// Overwrites the fields the entity's definition gives; the others keep their values.
void scriptapi_luaentity_get_properties(lua_State *L, u16 id, LuaEntityProperties *prop);
void scriptapi_luaentity_step(lua_State *L, u16 id, f32 dtime);
void scriptapi_luaentity_punch(lua_State *L, u16 id, ServerActiveObject *puncher,
                               f32 time_from_last_punch);
void scriptapi_luaentity_rightclick(lua_State *L, u16 id, ServerActiveObject *clicker);
