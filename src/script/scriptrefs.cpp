/*
 * Holds what the script reference classes have in common: registering a class, making and checking
 * its userdata slot, and converting strings, items, vectors and yaw between scripts and engine.
 * registerReferenceClasses must run on a state before references are pushed, because a new slot
 * takes its metatable, and with it its collector, from the registry.
 */
#include "script/scriptrefs.h"

#include "content/inventory.h"
#include "script/scriptconvert.h"
#include "util/constants.h"
#include "util/exceptions.h"
#include "util/log.h"

namespace
{
// Degrees per radian the scripts' yaw is read with, and radians per degree it is given in.
constexpr lua_Number DEGREES_PER_RADIAN = 57.2957763671875;
// Not the exact inverse of the constant above, so a yaw that is set and read back can differ
// slightly; compare with a tolerance.
constexpr lua_Number RADIANS_PER_DEGREE = 0.017453292;
} // namespace

std::string check_string_arg(lua_State *L, int narg)
{
	size_t length = 0;
	const char *text = luaL_checklstring(L, narg, &length);
	return std::string(text, length);
}

void push_string_value(lua_State *L, const std::string &text)
{
	lua_pushlstring(L, text.data(), text.size());
}

std::unique_ptr<InventoryItem> parse_item_string(const std::string &text, IGameDef *gamedef,
                                                 std::string *error)
{
	// Only a parse failure becomes an empty result; other exceptions pass on to the caller.
	try {
		return std::unique_ptr<InventoryItem>(
		    InventoryItem::deSerializeFromString(text, gamedef));
	} catch (const SerializationError &e) {
		if (error != nullptr)
			*error = e.what();
	}
	return nullptr;
}

void push_object_vector(lua_State *L, v3f v)
{
	// A position of 25 world units reaches the script as 2.5 nodes.
	push_v3f(L, v * 0.1f);
}

v3f check_object_vector(lua_State *L, int index)
{
	return check_v3f(L, index) * BS;
}

f32 yaw_from_script(lua_Number radians)
{
	return static_cast<f32>(radians * DEGREES_PER_RADIAN);
}

lua_Number yaw_to_script(f32 degrees)
{
	return degrees * RADIANS_PER_DEGREE;
}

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
	// Tested separately because luaL_checkudata would name the class, not "userdata", for a value
	// of another type.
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

	// getmetatable now gives scripts the method table, which does not contain __gc.
	lua_pushvalue(L, methodtable);
	lua_setfield(L, metatable, "__metatable");
	lua_pushvalue(L, methodtable);
	lua_setfield(L, metatable, "__index");
	lua_pushcfunction(L, gc);
	lua_setfield(L, metatable, "__gc");

	// Without a library name luaL_register fills the table on top of the stack.
	lua_pushvalue(L, methodtable);
	luaL_register(L, nullptr, methods);
}

ItemStack::ItemStack(std::unique_ptr<InventoryItem> stack) : m_stack(std::move(stack)) {}
// Defined here because deleting the item needs the full InventoryItem type, which the header only
// declares.
ItemStack::~ItemStack() = default;

void ItemStack::setItem(std::unique_ptr<InventoryItem> stack)
{
	m_stack = std::move(stack);
}

const char ItemStack::className[] = "ItemStack";
const char InvRef::className[] = "InvRef";
const char NodeMetaRef::className[] = "NodeMetaRef";
const char ObjectRef::className[] = "ObjectRef";

EnvRef::EnvRef(ServerEnvironment *env) : m_env(env)
{
	infostream << "EnvRef created" << std::endl;
}

EnvRef::~EnvRef()
{
	infostream << "EnvRef destructing" << std::endl;
}

const char EnvRef::className[] = "EnvRef";

void registerReferenceClasses(lua_State *L)
{
	ItemStack::Register(L);
	lua_register(L, "ItemStack", adapted<ItemStack::create>);
	InvRef::Register(L);
	NodeMetaRef::Register(L);
	ObjectRef::Register(L);
	EnvRef::Register(L);
}
