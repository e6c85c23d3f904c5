/*
 * Lets the engine and its Lua scripts call each other while keeping errors and the Lua stack in
 * order. Engine calls enter through runEntryFrame, which checks the stack, runs the body as a
 * protected call and rethrows a failure as LuaError; in the other direction callCatching turns a
 * C++ exception into the text of a Lua error. Entry frames and script files share one message
 * handler kept in the registry. The registry also holds the server pointer and the running mod's
 * name, which has to be set before the registration checks can pass.
 */
#include "script/scriptcore.h"

#include <cstdarg>
#include <cstdio>
#include <exception>

#include "util/debug.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/string.h"

namespace
{

// Addresses as registry keys: no script-visible name can collide with them.
char error_handler_key;
char frame_trampoline_key;

const char REGISTERED_NAME_CHARS[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";

// Leaves one value, the function, on the stack on either path: the first call for a key stores it
// and later calls find it. The storing path needs three free slots for a moment; rawset then takes
// the key and the copy and leaves the original.
void pushRegistryFunction(lua_State *L, char *key, lua_CFunction f)
{
	lua_pushlightuserdata(L, key);
	lua_rawget(L, LUA_REGISTRYINDEX);
	if (lua_isfunction(L, -1))
		return;
	lua_pop(L, 1);
	lua_pushcfunction(L, f);
	lua_pushlightuserdata(L, key);
	lua_pushvalue(L, -2);
	lua_rawset(L, LUA_REGISTRYINDEX);
}

// One value of the stack dump: booleans and numbers as text, strings quoted, else the type.
void dumpValue(lua_State *L, int index, std::ostream &os)
{
	char number[64];
	switch (lua_type(L, index)) {
	case LUA_TBOOLEAN:
		os << (lua_toboolean(L, index) ? "true" : "false");
		return;
	case LUA_TNUMBER:
		// Formatted from its value, since lua_tostring would turn the stack slot itself into a
		// string.
		snprintf(number, sizeof(number), "%g", lua_tonumber(L, index));
		os << number;
		return;
	case LUA_TSTRING:
		os << '"' << lua_tostring(L, index) << '"';
		return;
	default:
		os << lua_typename(L, lua_type(L, index));
	}
}

// The frame's protected body: argument 1 is the ScriptFrameBody.
int frameTrampoline(lua_State *L)
{
	const ScriptFrameBody *body = static_cast<const ScriptFrameBody *>(lua_touserdata(L, 1));
	// The pointer has to be read before this clears it away. Whatever the body leaves on the stack
	// is dropped by returning 0.
	lua_settop(L, 0);
	body->call(L, body->context);
	return 0;
}

} // namespace

IScriptServer *get_server(lua_State *L)
{
	lua_getfield(L, LUA_REGISTRYINDEX, REGISTRY_SERVER);
	IScriptServer *server = lua_islightuserdata(L, -1)
	                            ? static_cast<IScriptServer *>(lua_touserdata(L, -1))
	                            : nullptr;
	lua_pop(L, 1);
	if (server == nullptr)
		luaL_error(L, "the scripts have no server");
	return server;
}

void throw_script_error(lua_State *L, const char *format, ...)
{
	char buffer[SCRIPT_ERROR_MESSAGE_MAX + 1];
	va_list args;
	va_start(args, format);
	// vsnprintf cuts longer text and still ends it with a zero: a message of 12000 bytes keeps its
	// first 9999.
	vsnprintf(buffer, sizeof(buffer), format, args);
	va_end(args);
	throw LuaError(L, buffer);
}

std::string luaErrorText(lua_State *L, int index)
{
	// Also true for a number, which lua_tolstring then converts in its stack slot. Using the
	// length keeps embedded zero bytes.
	if (lua_isstring(L, index)) {
		size_t length = 0;
		const char *text = lua_tolstring(L, index, &length);
		return std::string(text, length);
	}
	return std::string("(error object is a ") + luaL_typename(L, index) + " value)";
}

int script_error_handler(lua_State *L)
{
	// debug.traceback returns a message that is not a string unchanged, so an error table is made
	// text first to get a trace as well.
	if (!lua_isstring(L, 1)) {
		const std::string text = luaErrorText(L, 1);
		lua_pushlstring(L, text.data(), text.size());
		lua_replace(L, 1);
	}
	lua_settop(L, 1);
	lua_getglobal(L, "debug");
	if (!lua_istable(L, -1))
		return 1;
	lua_getfield(L, -1, "traceback");
	if (!lua_isfunction(L, -1)) {
		lua_settop(L, 1);
		return 1;
	}
	lua_pushvalue(L, 1);
	// Level 1 would be this handler; level 2 starts the trace at the function that was running
	// when the error was raised.
	lua_pushinteger(L, 2);
	lua_call(L, 2, 1);
	return 1;
}

void pushScriptErrorHandler(lua_State *L)
{
	pushRegistryFunction(L, &error_handler_key, script_error_handler);
}

void check_stack_sanity(lua_State *L)
{
	const int top = lua_gettop(L);
	if (top < SCRIPT_STACK_SANITY_LIMIT)
		return;
	dstream << "Stack is over 30:" << std::endl;
	for (int i = 1; i <= top; i++) {
		dumpValue(L, i, dstream);
		dstream << " ";
	}
	dstream << std::endl;
	throw_script_error(L, "Stack is over 30 (reality check)");
}

CurrentModNameScope::CurrentModNameScope(lua_State *L, const std::string &modname) : m_L(L)
{
	lua_pushlstring(L, modname.data(), modname.size());
	lua_setfield(L, LUA_REGISTRYINDEX, REGISTRY_CURRENT_MODNAME);
}

// Clears the name instead of restoring an earlier one, so scopes must not be nested: the inner one
// would leave the outer script without a name.
CurrentModNameScope::~CurrentModNameScope()
{
	lua_pushnil(m_L);
	lua_setfield(m_L, LUA_REGISTRYINDEX, REGISTRY_CURRENT_MODNAME);
}

std::string get_current_modname(lua_State *L)
{
	lua_getfield(L, LUA_REGISTRYINDEX, REGISTRY_CURRENT_MODNAME);
	std::string name;
	if (lua_type(L, -1) == LUA_TSTRING)
		name.assign(lua_tostring(L, -1), lua_strlen(L, -1));
	lua_pop(L, 1);
	return name;
}

void checkRegistrationsAllowed(lua_State *L, const char *function_name)
{
	// Tests the entry itself and not the result of get_current_modname, where an empty name and no
	// name look the same.
	lua_getfield(L, LUA_REGISTRYINDEX, REGISTRY_CURRENT_MODNAME);
	const bool loading = lua_type(L, -1) == LUA_TSTRING;
	lua_pop(L, 1);
	if (!loading)
		luaL_error(L, "%s: registrations are only allowed while mods load", function_name);
}

// With the mod "default" running, "default:stone" passes: the prefix is 8 characters long and only
// "stone" is compared with the allowed characters. ":other:thing" becomes "other:thing" without
// further checks, and "__builtin" skips the prefix and character tests. A refusal raises a Lua
// error and does not return, so each step relies on the tests above it.
void check_modname_prefix(lua_State *L, std::string &name)
{
	checkRegistrationsAllowed(L, "check_modname_prefix");
	if (name.empty())
		luaL_error(L, "Name is empty");
	if (name[0] == ':') {
		name.erase(0, 1);
		return;
	}
	const std::string modname = get_current_modname(L);
	if (modname == "__builtin")
		return;
	const std::string prefix = modname + ":";
	if (name.compare(0, prefix.size(), prefix) != 0)
		luaL_error(L,
		           "Name \"%s\" does not follow naming conventions: "
		           "\"modname:\" or \":\" prefix required)",
		           name.c_str());
	if (!allCharsAllowed(name.substr(prefix.size()), REGISTERED_NAME_CHARS))
		luaL_error(L,
		           "Name \"%s\" does not follow naming conventions: "
		           "\"contains unallowed characters",
		           name.c_str());
}

bool script_load_file(lua_State *L, const std::string &path)
{
	infostream << "Loading and running script from " << path << std::endl;
	LuaStackRestorer restorer(L);
	pushScriptErrorHandler(L);
	// An absolute index, because the chunk pushed next would shift a relative one.
	const int handler = lua_gettop(L);
	int status = luaL_loadfile(L, path.c_str());
	// A file that does not load skips the call. Either failure leaves its message on top, but a
	// load failure has not been through the handler and so has no traceback.
	if (status == 0)
		status = lua_pcall(L, 0, 0, handler);
	if (status == 0)
		return true;
	errorstream << "Failed to load and run script from " << path << ":" << std::endl;
	errorstream << "[LUA] " << std::endl;
	errorstream << "[LUA] " << luaErrorText(L, -1) << std::endl;
	errorstream << "[LUA] " << std::endl;
	return false;
}

bool callCatching(lua_CFunction f, lua_State *L, int &results)
{
	try {
		results = f(L);
		return true;
	} catch (const std::exception &e) {
		// The function's own values go: the error is all that is left to raise.
		lua_settop(L, 0);
		// Lua copies the text, so it outlives the exception. `results` keeps the caller's value on
		// this path.
		lua_pushstring(L, e.what());
	}
	return false;
}

void runEntryFrame(lua_State *L, const char *format, const ScriptFrameBody &body)
{
	// Comes before anything is pushed, so a refusal leaves the stack as it was found.
	check_stack_sanity(L);
	if (!lua_checkstack(L, SCRIPT_ENTRY_STACK_ROOM))
		assertionFailed("lua_checkstack(L, 20)", __FILE__, __LINE__, "runEntryFrame");
	LuaStackRestorer restorer(L);
	pushScriptErrorHandler(L);
	const int handler = lua_gettop(L);
	// Through the adapter a C++ exception from the body becomes a Lua error, which the protected
	// call below can catch and trace.
	pushRegistryFunction(L, &frame_trampoline_key, adapted<frameTrampoline>);
	// Lua gets only the address; `body` belongs to the caller and outlives the protected call.
	lua_pushlightuserdata(L, const_cast<ScriptFrameBody *>(&body));
	// The message is copied out of Lua before the throw unwinds `restorer`, which then removes it
	// from the stack.
	if (lua_pcall(L, 1, 0, handler) != 0)
		throw_script_error(L, format, luaErrorText(L, -1).c_str());
}
