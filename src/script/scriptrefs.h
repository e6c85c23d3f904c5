// The scripts' reference classes ItemStack, InvRef, NodeMetaRef, ObjectRef and EnvRef: each a
// Lua full userdata holding a pointer to a small heap object that it owns, with a class
// metatable in the registry (named after the class) whose method table scripts see as the
// metatable. The collector deletes the heap object. Each class's methods live in a file of
// their own: scriptrefs_itemstack, _invref, _nodemeta, _object and _env.
#pragma once

#include <memory>
#include <string>

#include <lua.hpp>

#include "content/inventorymanager.h"
#include "script/scriptcore.h"
#include "util/irrlichttypes.h"

class IGameDef;
class InventoryItem;
class ServerActiveObject;
class ServerEnvironment;

// Pushes a new userdata of the class with an empty slot; the caller stores the object.
void **newReferenceSlot(lua_State *L, const char *class_name);
// The slot of a full userdata carrying the class's metatable at `narg`; otherwise the
// argument error naming "userdata" (not a full userdata) or the class (another class).
void **checkReferenceSlot(lua_State *L, int narg, const char *class_name);
// Creates the class metatable and its method table; every method and the collector are
// handed to Lua through the adapter by the caller.
void registerReferenceClass(lua_State *L, const char *class_name, const luaL_Reg *methods,
                            lua_CFunction gc);

// Helpers of the classes' methods, which run as Lua-called functions.

// A string argument (numbers count as text), embedded zero bytes included.
std::string check_string_arg(lua_State *L, int narg);
// Pushes the bytes of `text`, embedded zero bytes included.
void push_string_value(lua_State *L, const std::string &text);
// The item an item string names; none for a text that is no item, with the parser's message
// in `error` when given.
std::unique_ptr<InventoryItem> parse_item_string(const std::string &text, IGameDef *gamedef,
                                                 std::string *error = nullptr);

// Object positions, velocities and accelerations: world units in the engine, nodes for the
// scripts. Pushes a vector of `v` times 0.1; reads a vector of three numbers times 10.
void push_object_vector(lua_State *L, v3f v);
v3f check_object_vector(lua_State *L, int index);
// Entity yaw: degrees in the engine, radians for the scripts.
f32 yaw_from_script(lua_Number radians);
lua_Number yaw_to_script(f32 degrees);

// The operations every reference class shares; T names its class and lists its methods.
template <typename T> class LuaReference
{
public:
	// Pushes a new reference owning `object`.
	static void push(lua_State *L, std::unique_ptr<T> object)
	{
		void **slot = newReferenceSlot(L, T::className);
		*slot = object.release();
	}

	// The object of the reference at `narg`, or the argument error. A reference whose
	// collector already ran (reachable through the debug library) is an argument error too.
	static T *checkobject(lua_State *L, int narg)
	{
		void *object = *checkReferenceSlot(L, narg, T::className);
		if (object == nullptr)
			luaL_argerror(L, narg, "reference already collected");
		return static_cast<T *>(object);
	}

	static void Register(lua_State *L)
	{
		registerReferenceClass(L, T::className, T::methods, adapted<gc_object>);
	}

private:
	// Clears the slot, so a second call deletes nothing.
	static int gc_object(lua_State *L)
	{
		void **slot = checkReferenceSlot(L, 1, T::className);
		T *object = static_cast<T *>(*slot);
		*slot = nullptr;
		delete object;
		return 0;
	}
};

// A free-standing stack of one item kind; none means an empty stack.
class ItemStack : public LuaReference<ItemStack>
{
public:
	explicit ItemStack(std::unique_ptr<InventoryItem> stack);
	~ItemStack();
	InventoryItem *getItem() const { return m_stack.get(); }
	// Replaces the stack, deleting the previous item.
	void setItem(std::unique_ptr<InventoryItem> stack);

	// The global constructor ItemStack(item string): an empty stack for anything that is
	// not a string naming an item.
	static int create(lua_State *L);

	static const char className[];
	static const luaL_Reg methods[];

private:
	std::unique_ptr<InventoryItem> m_stack;
};

// An inventory named by its location; the inventory is looked up again at every use.
class InvRef : public LuaReference<InvRef>
{
public:
	explicit InvRef(const InventoryAddress &location) : m_location(location) {}
	const InventoryAddress &getLocation() const { return m_location; }

	static const char className[];
	static const luaL_Reg methods[];

private:
	InventoryAddress m_location;
};

// The metadata of one node, looked up again at every use.
class NodeMetaRef : public LuaReference<NodeMetaRef>
{
public:
	// `env` is borrowed; the environment outlives the scripts' state.
	NodeMetaRef(v3s16 p, ServerEnvironment *env) : m_p(p), m_env(env) {}
	v3s16 getPosition() const { return m_p; }
	ServerEnvironment *getEnv() const { return m_env; }

	static const char className[];
	static const luaL_Reg methods[];

private:
	v3s16 m_p;
	ServerEnvironment *m_env;
};

// One active object; the object pointer is cleared when the environment drops the object.
class ObjectRef : public LuaReference<ObjectRef>
{
public:
	explicit ObjectRef(ServerActiveObject *object) : m_object(object) {}
	ServerActiveObject *getObject() const { return m_object; }
	void clearObject() { m_object = nullptr; }

	static const char className[];
	static const luaL_Reg methods[];

private:
	ServerActiveObject *m_object;
};

// The server's world. Creation and collection are logged.
class EnvRef : public LuaReference<EnvRef>
{
public:
	explicit EnvRef(ServerEnvironment *env);
	~EnvRef();
	ServerEnvironment *getEnv() const { return m_env; }

	static const char className[];
	static const luaL_Reg methods[];

private:
	ServerEnvironment *m_env;
};

// Registers the five classes, ItemStack first.
void registerReferenceClasses(lua_State *L);
