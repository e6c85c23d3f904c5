/*
 * Checks how the program's exception classes hold their text and by which base they can be caught.
 * The simple classes keep just the pointer they are given, so their text must outlive them, while
 * ModError and LuaError build a string of their own. LuaError also asks the Lua state for a
 * traceback, and has to cope with a state that cannot give one.
 */
#include <exception>
#include <string>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "script/scriptapi.h"
#include "util/exceptions.h"

namespace
{
template <typename E> class ExceptionFamily : public ::testing::Test
{
};

// Each type listed here runs through the typed test below; a new class of this kind joins by being
// added.
typedef ::testing::Types<BaseException, SerializationError, SettingNotFoundException,
                         InvalidPositionException, VersionMismatchException, ItemNotFoundException,
                         AlreadyExistsException, FileNotGoodException, InvalidFilenameException,
                         FatalSystemException, AuthNotFoundException, UnknownKeycode,
                         SocketException, ResolveError, SendFailedException>
    Members;
TYPED_TEST_SUITE(ExceptionFamily, Members);

TYPED_TEST(ExceptionFamily, CopiesShareTheTextAndCatchAsBase)
{
	static const char text[] = "some failure";
	const TypeParam original(text);
	const TypeParam copy(original);
	// Compares the pointers, not the characters, so a copy that duplicated the text would fail.
	EXPECT_EQ(copy.what(), text);
	try {
		throw copy;
	} catch (const BaseException &e) {
		EXPECT_EQ(e.what(), text);
	}
}

TEST(Exceptions, SerializationErrorCaughtAsStandardException)
{
	try {
		throw SerializationError("bad record");
	} catch (const std::exception &e) {
		EXPECT_STREQ(e.what(), "bad record");
	}
}

TEST(Exceptions, InvalidPositionDefaultText)
{
	EXPECT_STREQ(InvalidPositionException().what(),
	             "Somebody tried to get/set something in a nonexistent position.");
}
TEST(Exceptions, ModErrorOwnsItsPrefixedText)
{
	std::string text = "Failed to load and run init.lua";
	const ModError error(text);
	// Emptying the source shows that the exception does not refer to it.
	text.clear();
	EXPECT_STREQ(error.what(), "ModError: Failed to load and run init.lua");
	// Binding to a const reference keeps the temporary copy alive until the end of the test.
	const std::exception &base = ModError(error);
	EXPECT_STREQ(base.what(), "ModError: Failed to load and run init.lua");
}

TEST(Exceptions, LuaErrorAppendsATracebackWhenTheStateHasOne)
{
	// With the debug library intact the traceback varies, so just the start is compared. With the
	// library gone, or a traceback function that is no function, fails or returns a table, the
	// plain message and its newline remain.
	const struct {
		const char *setup;
		std::string prefix;
		bool exact;
	} cases[] = {
	    {"", "LuaError: msg\nstack traceback:", false},
	    {"debug = nil", "LuaError: msg\n", true},
	    {"debug = {traceback = 5}", "LuaError: msg\n", true},
	    {"debug.traceback = function() error('broken') end", "LuaError: msg\n", true},
	    {"debug.traceback = function() return {} end", "LuaError: msg\n", true},
	};
	for (const auto &c : cases) {
		LuaStatePtr state = createLuaState();
		lua_State *L = state.get();
		ASSERT_EQ(luaL_dostring(L, c.setup), 0) << c.setup;
		lua_pushstring(L, "kept");
		const LuaError error(L, "msg");
		const std::string text = error.what();
		if (c.exact)
			EXPECT_EQ(text, c.prefix) << c.setup;
		else
			EXPECT_EQ(text.compare(0, c.prefix.size(), c.prefix), 0) << text;
		// Only "kept" may remain: the constructor must leave the stack as it was, even after a
		// failed traceback call.
		EXPECT_EQ(lua_gettop(L), 1) << c.setup;
	}
}

} // namespace
