// A test fixture holding a Lua state exported for a FakeScriptServer, with ways to run Lua
// text and C++ code on it inside a protected call.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "script/scriptapi.h"
#include "support/fakescriptserver.h"

class ScriptFixture : public ::testing::Test
{
protected:
	ScriptFixture();

	// Runs the chunk; "" on success, else the error message.
	std::string run(const std::string &code);
	// tostring() of the expression's value, or "error: " and the message.
	std::string eval(const std::string &expression);
	// Runs `body` in a protected call; "" or the Lua error message. The stack is as before.
	std::string protect(const std::function<void(lua_State *)> &body);

	FakeScriptServer server;
	LuaStatePtr state;
	lua_State *L;
};
