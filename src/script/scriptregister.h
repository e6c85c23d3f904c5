// The functions by which mods define content while they load: nodes and their defaults,
// tools, craft items, recipes, scripted entities, block modifier rules and aliases. Each
// refuses to run once loading is over, raising a Lua error that names it.
#pragma once

#include <lua.hpp>

// The ten functions in the order they join the global table voxelund, ending with an entry
// whose name is NULL. Each is already wrapped by the adapter.
extern const luaL_Reg REGISTRATION_FUNCTIONS[];

// Pushes voxelund[field]; a Lua error unless voxelund and that field are tables.
void push_voxelund_table(lua_State *L, const char *field);
