// The rules every piece of the scripting layer follows: how errors travel between C++ and
// Lua, how engine entry points guard the Lua stack, and which mod a running script belongs
// to. The Lua state is the C++ build of Lua 5.1, so a Lua error unwinds C++ frames.
//
// Threads: a state is used by one thread at a time, the one holding the server's environment
// mutex. Nothing here takes a lock.
#pragma once

#include <string>
#include <type_traits>

#include <lua.hpp>

class IScriptServer;

// Registry keys the layer reads and writes.
constexpr const char *REGISTRY_SERVER = "voxelund_server";
constexpr const char *REGISTRY_NODEDEF_DEFAULT = "voxelund_nodedef_default";
constexpr const char *REGISTRY_CURRENT_MODNAME = "voxelund_current_modname";
constexpr const char *REGISTRY_ENV = "voxelund_env";

// Engine entry points refuse a stack that holds this many values or more.
constexpr int SCRIPT_STACK_SANITY_LIMIT = 30;
// Room every entry point reserves before it pushes anything.
constexpr int SCRIPT_ENTRY_STACK_ROOM = 20;
// Longest message throw_script_error keeps, in bytes.
constexpr int SCRIPT_ERROR_MESSAGE_MAX = 9999;

// The server of the registry entry "voxelund_server"; a Lua error when it is missing.
IScriptServer *get_server(lua_State *L);

// Formats like printf, keeps at most SCRIPT_ERROR_MESSAGE_MAX bytes and throws LuaError.
// For engine code after a protected call has returned, never inside a Lua-called function.
[[noreturn]] void throw_script_error(lua_State *L, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The error value at `index` as text: strings and numbers as they are, anything else as
// "(error object is a <type> value)".
std::string luaErrorText(lua_State *L, int index);

// Message handler of protected calls: the message (made text as by luaErrorText) followed by
// debug.traceback from the failing function on, or the message alone without a usable
// debug.traceback.
int script_error_handler(lua_State *L);

// Pushes the one copy of script_error_handler that the state keeps in its registry.
void pushScriptErrorHandler(lua_State *L);

// Throws LuaError "Stack is over 30 (reality check)" when the stack holds 30 or more values,
// after writing a dump of them to dstream.
void check_stack_sanity(lua_State *L);

// Sets the stack top back to where it was at construction, also while an exception passes.
class LuaStackRestorer
{
public:
	explicit LuaStackRestorer(lua_State *L) : m_L(L), m_top(lua_gettop(L)) {}
	~LuaStackRestorer() { lua_settop(m_L, m_top); }
	LuaStackRestorer(const LuaStackRestorer &) = delete;
	LuaStackRestorer &operator=(const LuaStackRestorer &) = delete;

private:
	lua_State *m_L;
	int m_top;
};

// Names the mod whose script runs, for the lifetime of the scope; the name is cleared after.
class CurrentModNameScope
{
public:
	CurrentModNameScope(lua_State *L, const std::string &modname);
	~CurrentModNameScope();
	CurrentModNameScope(const CurrentModNameScope &) = delete;
	CurrentModNameScope &operator=(const CurrentModNameScope &) = delete;

private:
	lua_State *m_L;
};

// The name of the mod whose script runs; "" while none does.
std::string get_current_modname(lua_State *L);

// For Lua-called registration functions: raises the Lua error "<function_name>:
// registrations are only allowed while mods load" unless a mod script runs.
void checkRegistrationsAllowed(lua_State *L, const char *function_name);

// For Lua-called registration functions: checks a registered name against the running mod's
// name and may strip a leading ":"; raises a Lua error for a refused name.
void check_modname_prefix(lua_State *L, std::string &name);

// Loads and runs a Lua file under script_error_handler; false (after error lines) when it
// does not load or fails.
bool script_load_file(lua_State *L, const std::string &path);

// Runs `f`; a std::exception it throws leaves its text on the stack and false. The caller
// raises the Lua error once this has returned, so no C++ scope is skipped.
bool callCatching(lua_CFunction f, lua_State *L, int &results);

// The one way a C++ function is handed to Lua (API functions, methods, collectors): C++
// exceptions become Lua errors with the same text instead of crossing the interpreter.
// Code on the Lua path catches std::exception only: "catch (...)" would also stop the
// interpreter's own unwinding.
template <lua_CFunction F> int adapted(lua_State *L)
{
	int results = 0;
	if (callCatching(F, L, results))
		return results;
	return lua_error(L);
}

// What an entry frame runs: a function and the context it is called with.
struct ScriptFrameBody {
	void (*call)(lua_State *L, void *context);
	void *context;
};

// The frame of every engine entry point: the stack check, room for 20 values, the stack top
// restored on return, and `body` run as a protected Lua call with script_error_handler. Any
// failure inside leaves as LuaError with `format` (one "%s": the error text and traceback).
void runEntryFrame(lua_State *L, const char *format, const ScriptFrameBody &body);

// runEntryFrame for a callable taking the state. The body starts on an empty stack of its own.
template <typename F> void scriptEntryFrame(lua_State *L, const char *format, F &&body)
{
	using Body = std::remove_reference_t<F>;
	auto call = [](lua_State *state, void *context) { (*static_cast<Body *>(context))(state); };
	runEntryFrame(L, format, ScriptFrameBody{call, &body});
}
