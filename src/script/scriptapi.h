// The server's scripting: the Lua state that runs builtin.lua and the mods, and the entry
// points by which the engine calls into the mods' Lua code. Every one runs on a server
// thread with the environment mutex held (or in the server's construction, before other
// threads use the state); the scripting layer takes no lock of its own. A failing script
// makes an entry point throw LuaError.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "map/mapnode.h"
#include "util/irrlichttypes.h"
#include "util/pointedthing.h"

struct lua_State;
class IScriptServer;
class ServerActiveObject;
struct LuaEntityProperties;
struct ModSpec;

struct LuaStateCloser {
	void operator()(lua_State *L) const;
};
// Closing the state runs the collectors of every reference still alive.
typedef std::unique_ptr<lua_State, LuaStateCloser> LuaStatePtr;

// A new state with every standard library open. A Lua error outside any protected call
// (which no code should let happen) writes "Lua panic: " and the message to the error log
// and stops through the assertion routine.
LuaStatePtr createLuaState();

// The mod search paths of a world, in priority order: the data directory's "mods", the
// world's "worldmods", the user-data directory's "usermods".
std::vector<std::string> getModSearchPaths(const std::string &world_dir);

// The scripting part of the server's construction: a new state, the exported API, then
// builtin.lua and every mod's init.lua in dependency order. `mods` (the list the server's
// findMod reads) is filled before the first mod runs. Throws ModError for a broken script,
// mod name or dependency list; mods after a failed one do not run.
LuaStatePtr startScripting(IScriptServer *server, const std::string &world_dir,
                           std::vector<ModSpec> &mods);

// Prepares a fresh state for `server` (borrowed for the state's lifetime): registry keys,
// the global table voxelund and the reference classes.
void scriptapi_export(lua_State *L, IScriptServer *server);

// Runs one script file as the given mod; false, after error lines, for a mod name outside
// [a-z0-9_] or a script that fails to load or run.
bool scriptapi_run_mod_script(lua_State *L, const std::string &scriptpath,
                              const std::string &modname);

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

// The server's callbacks into the mods.
class Player;
class ServerEnvironment;

// Hands the world to the scripts (voxelund.env) once it exists and adds the scripts' block
// modifier rules to it, before the built-in ones.
void scriptapi_add_environment(lua_State *L, ServerEnvironment *env);
// A player joined for the first time.
void scriptapi_on_newplayer(lua_State *L, ServerActiveObject *player);
// A player's hit points reached 0.
void scriptapi_on_dieplayer(lua_State *L, ServerActiveObject *player);
// True when a callback placed the respawning player itself.
bool scriptapi_on_respawnplayer(lua_State *L, ServerActiveObject *player);
// Replaces the player's "main" list by voxelund.creative_inventory, 32 slots. Runs
// protected but without the stack check, restoring the stack it found.
void scriptapi_fill_creative_inventory(lua_State *L, Player *player);
// A chat line from a player; true when a callback took it, so the server does nothing more.
bool scriptapi_on_chat_message(lua_State *L, const std::string &name, const std::string &message);
// A player placed, dug or punched the node at p (node position); the node is the new one,
// the old one and the punched one.
void scriptapi_environment_on_placenode(lua_State *L, v3s16 p, MapNode newnode,
                                        ServerActiveObject *placer);
void scriptapi_environment_on_dignode(lua_State *L, v3s16 p, MapNode oldnode,
                                      ServerActiveObject *digger);
void scriptapi_environment_on_punchnode(lua_State *L, v3s16 p, MapNode node,
                                        ServerActiveObject *puncher);
// The map generator made the nodes from `minp` to `maxp` (node positions, inclusive).
void scriptapi_environment_on_generated(lua_State *L, v3s16 minp, v3s16 maxp);
