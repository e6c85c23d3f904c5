#include "util/exceptions.h"

#include <lua.hpp>

namespace
{

// Runs under lua_cpcall: a failing or replaced debug.traceback cannot end the process.
int tracebackCall(lua_State *L)
{
	std::string *out = static_cast<std::string *>(lua_touserdata(L, 1));
	lua_getglobal(L, "debug");
	if (!lua_istable(L, -1))
		return 0;
	lua_getfield(L, -1, "traceback");
	if (!lua_isfunction(L, -1))
		return 0;
	lua_call(L, 0, 1);
	if (lua_type(L, -1) == LUA_TSTRING)
		out->assign(lua_tostring(L, -1), lua_strlen(L, -1));
	return 0;
}

std::string lua_traceback_text(lua_State *L)
{
	std::string text;
	if (!lua_checkstack(L, 2))
		return text;
	if (lua_cpcall(L, tracebackCall, &text) != 0) {
		lua_pop(L, 1);
		return "";
	}
	return text;
}

} // namespace

// Out of line so the vtable has one home.
BaseException::~BaseException() = default;

ModError::ModError(const std::string &text) : m_text("ModError: " + text) {}

ModError::~ModError() = default;

LuaError::LuaError(lua_State *L, const std::string &message)
    : m_text("LuaError: " + message + "\n" + lua_traceback_text(L))
{
}

LuaError::~LuaError() = default;
