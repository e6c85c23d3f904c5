/*
 * Runs the scripts' callback lists and turns engine objects into the references that scripts hold.
 * An entry point pushes its arguments, with objects going through objectref_get_or_create, and
 * call_each then hands copies of them to the functions of one list. References are told from other
 * userdata by their metatable.
 */
#include "script/scriptcallbacks.h"

#include "content/gamedef.h"
#include "environment/serverobject.h"
#include "script/scriptrefs.h"
#include "script/scriptregister.h"
#include "script/scriptserver.h"

namespace
{
// Its address is the registry key: no script-visible name can reach it.
char objectref_registry_key;
} // namespace

bool call_each(lua_State *L, const char *list, int nargs, CallbackRun run)
{
	// Absolute indexes are needed because the loop keeps pushing. With 5 values on the stack and
	// nargs 3, the arguments sit at 3, 4 and 5 and the list at 6.
	const int first_arg = lua_gettop(L) - nargs + 1;
	push_voxelund_table(L, list);
	const int table = lua_gettop(L);
	bool any_true = false;
	lua_pushnil(L);
	while (lua_next(L, table) != 0) {
		if (!lua_isfunction(L, -1))
			luaL_error(L, "voxelund.%s holds a %s value, not a function", list,
			           luaL_typename(L, -1));
		for (int i = 0; i < nargs; i++)
			lua_pushvalue(L, first_arg + i);
		lua_call(L, nargs, 1);
		const bool result = lua_toboolean(L, -1);
		lua_pop(L, 1); // the call took the function; the key stays for lua_next
		any_true = any_true || result;
		if (result && run == CallbackRun::UNTIL_TRUE)
			break;
	}
	// Drops the list and, after an early break, the key that lua_next left; the arguments stay for
	// the caller.
	lua_settop(L, table - 1);
	return any_true;
}

ObjectRef *to_objectref(lua_State *L, int index)
{
	void *slot = lua_touserdata(L, index);
	// lua_getmetatable pushes nothing when it fails, so this return leaves the stack balanced.
	// Comparing metatables before the slot is read keeps another kind of userdata from being taken
	// for an ObjectRef.
	if (slot == nullptr || !lua_getmetatable(L, index))
		return nullptr;
	luaL_getmetatable(L, ObjectRef::className);
	const bool is_ref = lua_rawequal(L, -1, -2);
	lua_pop(L, 2);
	return is_ref ? static_cast<ObjectRef *>(*static_cast<void **>(slot)) : nullptr;
}

void objectref_get_or_create(lua_State *L, ServerActiveObject *cobj)
{
	if (cobj == nullptr) {
		lua_pushnil(L);
		return;
	}
	if (cobj->getId() == 0) {
		ObjectRef::push(L, std::unique_ptr<ObjectRef>(new ObjectRef(cobj)));
		return;
	}
	push_voxelund_table(L, "object_refs");
	lua_rawgeti(L, -1, cobj->getId());
	// Takes out the table below the entry, so exactly one value is left, as on the other paths.
	lua_remove(L, -2);
	if (to_objectref(L, -1) == nullptr)
		luaL_error(L, "voxelund.object_refs[%d] is a %s value, not an ObjectRef",
		           static_cast<int>(cobj->getId()), luaL_typename(L, -1));
}

void push_objectref_registry(lua_State *L)
{
	lua_pushlightuserdata(L, &objectref_registry_key);
	lua_rawget(L, LUA_REGISTRYINDEX);
	if (lua_istable(L, -1))
		return;
	lua_pop(L, 1);
	lua_newtable(L);
	lua_pushlightuserdata(L, &objectref_registry_key);
	// lua_rawset consumes a key and a value; storing a copy leaves the new table on top as the
	// result.
	lua_pushvalue(L, -2);
	lua_rawset(L, LUA_REGISTRYINDEX);
}

INodeDefManager *script_ndef(lua_State *L)
{
	return get_server(L)->getGameDef()->getNodeDefManager();
}
