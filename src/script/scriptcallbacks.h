// What the engine's entry points into the scripts share: the callback lists of voxelund,
// the scripts' references of objects and the registry table that keeps every reference
// reachable by object id. Everything here raises Lua errors, so it runs inside an entry
// frame.
#pragma once

#include <lua.hpp>

#include "util/irrlichttypes.h"

class INodeDefManager;
class ObjectRef;
class ServerActiveObject;

// Whether call_each goes on after a callback returned true.
enum class CallbackRun {
	ALL,
	UNTIL_TRUE,
};

// Calls every function of the list voxelund[list] in traversal order with copies of the
// `nargs` values on top of the stack, which stay there. A value that is not a function
// raises. Returns whether a callback returned a true value.
bool call_each(lua_State *L, const char *list, int nargs, CallbackRun run);

// The ObjectRef at `index`, or NULL for any other value.
ObjectRef *to_objectref(lua_State *L, int index);

// Pushes the object's reference: its entry of voxelund.object_refs (which must be an
// ObjectRef) when its id is not 0, else a new reference stored nowhere; nil for no object.
void objectref_get_or_create(lua_State *L, ServerActiveObject *cobj);

// Pushes the registry's table of references by object id, created on first use. Scripts
// cannot replace it, so a reference is always emptied when its object goes.
void push_objectref_registry(lua_State *L);

// The server's node definitions.
INodeDefManager *script_ndef(lua_State *L);
