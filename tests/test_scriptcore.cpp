/*
 * Drives the script core's entry frames, exception adapter, stack guards and registration checks
 * with small C functions and Lua snippets. Errors cross the language border in both directions
 * here: an exception in an adapted function becomes a Lua error that pcall can catch, while a Lua
 * error inside an entry frame reaches C++ as a LuaError. The fixture registers its C functions as
 * Lua globals, so snippets reach them through run, which returns an empty text on success, and
 * eval, which returns a value as text. Stack heights are compared as absolute counts, so a test
 * that leaves values behind must clear them before the next comparison.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "script/scriptcore.h"
#include "support/filetext.h"
#include "support/logcapture.h"
#include "support/scriptfixture.h"
#include "support/tempdir.h"
#include "util/exceptions.h"

namespace
{

// The size test has to come first: the subtraction is unsigned and would wrap for a shorter text,
// and compare would then throw std::out_of_range.
bool endsWith(const std::string &text, const std::string &end)
{
	return text.size() >= end.size() &&
	       text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// compare cuts the length down to what text holds, so a text shorter than start is simply unequal
// and needs no size test.
bool startsWith(const std::string &text, const std::string &start)
{
	return text.compare(0, start.size(), start) == 0;
}

// An entry point built as the engine's are: calls every function of voxelund.test_callbacks
// with `arg`, checking the list's types as it goes.
void callTestCallbacks(lua_State *L, int arg)
{
	scriptEntryFrame(L, "error: %s", [arg](lua_State *L) {
		lua_getglobal(L, "voxelund");
		lua_getfield(L, -1, "test_callbacks");
		luaL_checktype(L, -1, LUA_TTABLE);
		// An absolute index, because the loop below pushes keys and values and -1 would no longer
		// mean the list.
		const int list = lua_gettop(L);
		lua_pushnil(L);
		while (lua_next(L, list) != 0) {
			luaL_checktype(L, -1, LUA_TFUNCTION);
			// The function is already on top as the value from lua_next. The call consumes it
			// together with the argument and leaves the key, which the next lua_next needs.
			lua_pushnumber(L, arg);
			lua_call(L, 1, 0);
		}
	});
}

int l_throws_serialization_error(lua_State *)
{
	throw SerializationError("x");
}

int l_check_string_while_one_lives(lua_State *L)
{
	// Holds a live destructor while luaL_checkstring may raise, the case in which an error that
	// jumped over C++ frames would skip the cleanup. A successful call returns 1000 characters
	// plus the argument.
	const std::string alive(1000, 'x');
	lua_pushstring(L, (alive + luaL_checkstring(L, 1)).c_str());
	return 1;
}

int l_prefix(lua_State *L)
{
	std::string name = luaL_checkstring(L, 1);
	// Works on name in place: ":bar" comes back as "bar", which is why the result is read from the
	// same variable afterwards.
	check_modname_prefix(L, name);
	lua_pushstring(L, name.c_str());
	return 1;
}

int l_register_thing(lua_State *L)
{
	checkRegistrationsAllowed(L, "register_thing");
	return 0;
}

class ScriptCore : public ScriptFixture
{
protected:
	ScriptCore()
	{
		// The wrapped function is a template argument, so each adapter is a plain C function that
		// Lua can register without an upvalue.
		lua_register(L, "throws_serialization_error",
		             adapted<l_throws_serialization_error>);
		lua_register(L, "check_string", adapted<l_check_string_while_one_lives>);
		lua_register(L, "prefix", adapted<l_prefix>);
		lua_register(L, "register_thing", adapted<l_register_thing>);
	}

	// The LuaError text of the test entry point, "" when it returned.
	std::string callbackError(int arg = 1)
	{
		// Only LuaError is caught. An exception of another type escapes and fails the test, so the
		// entry frame's conversion is checked too.
		try {
			callTestCallbacks(L, arg);
		} catch (const LuaError &e) {
			return e.what();
		}
		return "";
	}
};

TEST_F(ScriptCore, EntryFrameTurnsEveryFailureIntoLuaError)
{
	TempDir dir;
	const std::string path = dir.sub("callbacks.lua");
	writeFile(path, "voxelund.test_callbacks = {\n"
	                "  function(x) calls = calls + x end,\n"
	                "  function(x) if mode == 'boom' then error('boom')\n"
	                "    elseif mode == 'table' then error({}) end end,\n"
	                "}\n"
	                "calls = 0\n");
	ASSERT_TRUE(script_load_file(L, path));
	const struct {
		const char *setup;
		std::vector<std::string> parts;
	} cases[] = {
	    {"saved = voxelund.test_callbacks; voxelund.test_callbacks = 5",
	     {"table expected, got number"}},
	    {"voxelund.test_callbacks = {5}", {"function expected, got number"}},
	    {"mode = 'boom'", {path + ":3: boom", "stack traceback:"}},
	    {"mode = 'table'", {"(error object is a table value)", path + ":4: in function"}},
	};
	for (const auto &c : cases) {
		// Undoes the previous case before applying the next. On the first pass saved is still nil,
		// so the list is left alone; that case's own setup then stores it.
		ASSERT_EQ(run(std::string("if saved then voxelund.test_callbacks = saved end; ") +
		              "mode = nil; " + c.setup),
		          "");
		// A value already on the stack shows that a failing entry point removes what it pushed and
		// nothing below it.
		lua_pushstring(L, "sentinel");
		const std::string error = callbackError();
		EXPECT_TRUE(startsWith(error, "LuaError: error: ")) << error;
		for (const std::string &part : c.parts)
			EXPECT_NE(error.find(part), std::string::npos) << c.setup << "\n" << error;
		EXPECT_EQ(lua_gettop(L), 1) << c.setup;
		EXPECT_STREQ(lua_tostring(L, -1), "sentinel");
		lua_settop(L, 0);
	}
	// The boom and table cases ran the first callback before the second one failed, so calls must
	// return to 0. One call with 5 then gives exactly 5.
	ASSERT_EQ(run("voxelund.test_callbacks = saved; mode = nil; calls = 0"), "");
	EXPECT_EQ(callbackError(5), "");
	EXPECT_EQ(eval("calls"), "5");
}

TEST_F(ScriptCore, StackSanityRefusesThirtyValues)
{
	// Lua promises C code only 20 free slots by default, so the pushes up to 30 need room reserved
	// first.
	ASSERT_TRUE(lua_checkstack(L, 40));
	// 29 values are the highest accepted count; the second half of the test fills up to 30, the
	// lowest refused one.
	for (int i = 0; i < 29; i++)
		lua_pushnil(L);
	EXPECT_NO_THROW(check_stack_sanity(L));
	lua_settop(L, 0);

	// One value of each printed kind, bottom first, because the dump lists the stack in that order
	// and quotes strings.
	lua_pushboolean(L, 1);
	lua_pushnumber(L, 2.5);
	lua_pushstring(L, "x");
	lua_newtable(L);
	while (lua_gettop(L) < 30)
		lua_pushnil(L);
	DstreamCapture dump;
	std::string error;
	try {
		check_stack_sanity(L);
	} catch (const LuaError &e) {
		error = e.what();
	}
	EXPECT_TRUE(startsWith(error, "LuaError: Stack is over 30 (reality check)\n")) << error;
	EXPECT_TRUE(startsWith(dump.text(), "Stack is over 30:\ntrue 2.5 \"x\" table nil "))
	    << dump.text();
	EXPECT_TRUE(endsWith(dump.text(), "nil \n")) << dump.text();
	// The entry frame checks before its body runs.
	EXPECT_THROW(callTestCallbacks(L, 1), LuaError);
	// The refused entry neither adds to nor clears the caller's stack.
	EXPECT_EQ(lua_gettop(L), 30);
}

TEST_F(ScriptCore, StackRestorerResetsTheTopOnReturnAndThrow)
{
	lua_pushnil(L);
	{
		LuaStackRestorer restorer(L);
		lua_pushnil(L);
		lua_pushnil(L);
	}
	EXPECT_EQ(lua_gettop(L), 1);
	// The same guard during unwinding: its destructor runs before the handler is entered, so the
	// extra nil is gone by the check below.
	try {
		LuaStackRestorer restorer(L);
		lua_pushnil(L);
		throw std::runtime_error("passing");
	} catch (const std::runtime_error &) {
	}
	EXPECT_EQ(lua_gettop(L), 1);
}

TEST_F(ScriptCore, ScriptErrorKeepsAtMost9999Characters)
{
	std::string error;
	try {
		throw_script_error(L, "%s", std::string(20000, 'a').c_str());
	} catch (const LuaError &e) {
		error = e.what();
	}
	// The first match must start right after the prefix. With 10000 characters before the line
	// break, the match would begin one position later.
	EXPECT_EQ(error.find(std::string(9999, 'a') + "\n"), std::string("LuaError: ").size());
	EXPECT_EQ(error.find(std::string(10000, 'a')), std::string::npos);
}

TEST_F(ScriptCore, AdapterTurnsExceptionsIntoLuaErrors)
{
	EXPECT_EQ(run("ok, message = pcall(throws_serialization_error)"), "");
	EXPECT_EQ(eval("ok"), "false");
	EXPECT_EQ(eval("message"), "x");
	EXPECT_EQ(run("ok, message = pcall(check_string)"), "");
	EXPECT_EQ(eval("ok"), "false");
	EXPECT_NE(eval("message").find("string expected, got no value"), std::string::npos);
	// The success path of the same function: 1000 characters plus "y".
	EXPECT_EQ(eval("#check_string('y')"), "1001");
}

TEST_F(ScriptCore, ModnamePrefixRule)
{
	const struct {
		const char *modname;
		const char *name;
		const char *result;
	} cases[] = {
	    {"foo", "foo:bar", "foo:bar"},
	    {"foo", ":bar", "bar"},
	    {"foo", "bar",
	     "error: Name \"bar\" does not follow naming conventions: \"modname:\" or \":\" "
	     "prefix required)"},
	    {"foo", "foo:bar-1",
	     "error: Name \"foo:bar-1\" does not follow naming conventions: \"contains "
	     "unallowed characters"},
	    {"foo", "foo:", "foo:"},
	    {"foo", "foo:Bar_9", "foo:Bar_9"},
	    {"foo", "", "error: Name is empty"},
	    {"__builtin", "bar", "bar"},
	    {"__builtin", "x:y-z", "x:y-z"},
	    {"__builtin", "", "error: Name is empty"},
	    {nullptr, "foo:bar",
	     "error: check_modname_prefix: registrations are only allowed while mods load"},
	    {nullptr, ":bar",
	     "error: check_modname_prefix: registrations are only allowed while mods load"},
	};
	for (const auto &c : cases) {
		// A pointer, so that cases with a null modname run with no scope at all. It is destroyed
		// at the end of each pass, so no mod name leaks into the next case.
		std::unique_ptr<CurrentModNameScope> scope;
		if (c.modname)
			scope.reset(new CurrentModNameScope(L, c.modname));
		const std::string result = eval(std::string("prefix('") + c.name + "')");
		const std::string expected = c.result;
		if (startsWith(expected, "error: ")) {
			// The script position comes first.
			EXPECT_TRUE(startsWith(result, "error: [string "));
			// Skips the 7 characters of "error: ", since the position stands between that prefix
			// and the message; "Name is empty" is then compared as the ending.
			EXPECT_TRUE(endsWith(result, expected.substr(7))) << result;
		} else {
			EXPECT_EQ(result, expected) << c.name;
		}
	}
	EXPECT_EQ(get_current_modname(L), "");
}

TEST_F(ScriptCore, RegistrationsOnlyWhileModsLoad)
{
	EXPECT_NE(run("register_thing()")
	              .find("register_thing: registrations are only allowed while mods load"),
	          std::string::npos);
	{
		CurrentModNameScope scope(L, "foo");
		EXPECT_EQ(get_current_modname(L), "foo");
		EXPECT_EQ(run("register_thing()"), "");
	}
	// The registry field is gone after the scope ends, not merely set to an empty text.
	EXPECT_EQ(eval("debug.getregistry().voxelund_current_modname"), "nil");
	EXPECT_EQ(eval("1 + 1"), "2");
}

TEST(ScriptPanic, EndsThroughTheAssertionRoutine)
{
	// The statement runs in a child process whose stderr is matched against the pattern, so the
	// error log is routed to stderr first. lua_error outside a protected call invokes the panic
	// function.
	EXPECT_DEATH(
	    {
		    LuaStatePtr state = createLuaState();
		    StderrLogOutput out;
		    registerLogOutput(&out, LOGLEVEL_ERROR);
		    lua_pushstring(state.get(), "unprotected");
		    lua_error(state.get());
	    },
	    "Lua panic: unprotected");
}

} // namespace
