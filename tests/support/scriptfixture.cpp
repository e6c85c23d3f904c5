/*
 * Runs Lua text and C++ callables on one Lua state inside protected calls, so that a Lua error
 * comes back as a string and the stack is left as it was.
 */
#include "support/scriptfixture.h"

#include "script/scriptcore.h"

namespace
{
int callBody(lua_State *L)
{
	auto *body = static_cast<const std::function<void(lua_State *)> *>(lua_touserdata(L, 1));
	// Takes the pointer off, so the body starts on an empty stack.
	lua_pop(L, 1);
	(*body)(L);
	return 0;
}

// The message of a failed call, popped.
std::string popError(lua_State *L)
{
	const char *text = lua_tostring(L, -1);
	std::string message = text ? text : "(not a string)";
	lua_pop(L, 1);
	return message;
}
} // namespace

ScriptFixture::ScriptFixture() : state(createLuaState()), L(state.get())
{
	scriptapi_export(L, &server);
}

std::string ScriptFixture::run(const std::string &code)
{
	if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0)
		return popError(L);
	return "";
}

std::string ScriptFixture::eval(const std::string &expression)
{
	const std::string code = "return tostring(" + expression + ")";
	if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0)
		return "error: " + popError(L);
	// Used as a plain pop here: the chunk left one string, the result of tostring().
	return popError(L);
}

std::string ScriptFixture::protect(const std::function<void(lua_State *)> &body)
{
	if (lua_cpcall(L, adapted<callBody>,
	               const_cast<std::function<void(lua_State *)> *>(&body)) != 0)
		return popError(L);
	return "";
}
