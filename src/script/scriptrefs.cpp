#include "script/scriptrefs.h"

#include "content/inventory.h"
#include "util/log.h"

void **newReferenceSlot(lua_State *L, const char *class_name)
{
	void **slot = static_cast<void **>(lua_newuserdata(L, sizeof(void *)));
	*slot = nullptr;
	luaL_getmetatable(L, class_name);
	lua_setmetatable(L, -2);
	return slot;
}

void **checkReferenceSlot(lua_State *L, int narg, const char *class_name)
{
	if (lua_type(L, narg) != LUA_TUSERDATA)
		luaL_typerror(L, narg, "userdata");
	return static_cast<void **>(luaL_checkudata(L, narg, class_name));
}

void registerReferenceClass(lua_State *L, const char *class_name, const luaL_Reg *methods,
                            lua_CFunction gc)
{
	LuaStackRestorer restorer(L);
	lua_newtable(L);
	const int methodtable = lua_gettop(L);
	luaL_newmetatable(L, class_name);
	const int metatable = lua_gettop(L);

	lua_pushvalue(L, methodtable);
	lua_setfield(L, metatable, "__metatable");
	lua_pushvalue(L, methodtable);
	lua_setfield(L, metatable, "__index");
	lua_pushcfunction(L, gc);
	lua_setfield(L, metatable, "__gc");

	lua_pushvalue(L, methodtable);
	luaL_register(L, nullptr, methods);
}

ItemStack::ItemStack(std::unique_ptr<InventoryItem> stack) : m_stack(std::move(stack)) {}
ItemStack::~ItemStack() = default;
const char ItemStack::className[] = "ItemStack";
const luaL_Reg ItemStack::methods[] = {{nullptr, nullptr}};

const char InvRef::className[] = "InvRef";
const luaL_Reg InvRef::methods[] = {{nullptr, nullptr}};

const char NodeMetaRef::className[] = "NodeMetaRef";
const luaL_Reg NodeMetaRef::methods[] = {{nullptr, nullptr}};

const char ObjectRef::className[] = "ObjectRef";
const luaL_Reg ObjectRef::methods[] = {{nullptr, nullptr}};

EnvRef::EnvRef(ServerEnvironment *env) : m_env(env)
{
	infostream << "EnvRef created" << std::endl;
}

EnvRef::~EnvRef()
{
	infostream << "EnvRef destructing" << std::endl;
}

const char EnvRef::className[] = "EnvRef";
const luaL_Reg EnvRef::methods[] = {{nullptr, nullptr}};

void registerReferenceClasses(lua_State *L)
{
	ItemStack::Register(L);
	InvRef::Register(L);
	NodeMetaRef::Register(L);
	ObjectRef::Register(L);
	EnvRef::Register(L);
}
