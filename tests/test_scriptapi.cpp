/*
 * Starts the Lua scripting of a fake server with small mods written on the spot, and questions the
 * functions that scripts find in the table voxelund. The startup tests let their scripts append
 * lines to a report file, so what ran, and in which order, can be read back even when the start
 * failed and returned no Lua state. LogCapture holds the log text of the same start for
 * comparison. The later fixtures skip the startup and work on the ready Lua state of
 * ScriptFixture, reading what the fake server recorded after each script call.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "script/mods.h"
#include "script/scriptapi.h"
#include "script/scriptcore.h"
#include "support/filetext.h"
#include "support/logcapture.h"
#include "support/scriptfixture.h"
#include "support/tempdir.h"
#include "util/constants.h"
#include "util/exceptions.h"
#include "util/filesys.h"
#include "util/porting.h"
#include "util/settings.h"

namespace
{

// A data directory, a world and a user-data directory in a temporary directory, with
// scripts that report to one file through io.
class ScriptStartup : public TempDirTest
{
protected:
	// The initializers copy the global paths before the body overwrites them; the destructor needs
	// these copies to put them back.
	ScriptStartup() : m_saved_data(porting::path_data), m_saved_userdata(porting::path_userdata)
	{
		porting::path_data = tmp.sub("data");
		porting::path_userdata = tmp.sub("user");
		fs::createAllDirectories(tmp.sub("data"));
		fs::createAllDirectories(tmp.sub("world"));
		writeBuiltin(report("'builtin'"));
	}

	// The porting paths are global to the process, so tests that run later would otherwise look
	// into this test's temporary directory.
	~ScriptStartup() override
	{
		porting::path_data = m_saved_data;
		porting::path_userdata = m_saved_userdata;
	}

	// Lua that appends the value of `expression` and a line end to the report file.
	std::string report(const std::string &expression) const
	{
		// Append mode keeps the lines of earlier scripts, and closing at once puts the text on
		// disk even if the script fails on its next line. The do block keeps f local, so several
		// reports can follow each other in one script. Long brackets take the backslashes of a
		// path literally, and tostring lets nil or a boolean be reported.
		return "do local f = io.open([[" + tmp.sub("report.txt") +
		       "]], 'a') f:write(tostring(" + expression + "), '\\n') f:close() end\n";
	}

	std::string reported() const { return readFile(tmp.sub("report.txt")); }

	std::string builtinPath() const { return tmp.sub("data") + DIR_DELIM + "builtin.lua"; }

	void writeBuiltin(const std::string &code) const { writeFile(builtinPath(), code); }

	std::string modsPath(int search_path) const
	{
		// The index is not checked, so search_path must be below the number of search paths; the
		// tests here use 0 to 2.
		return getModSearchPaths(tmp.sub("world"))[search_path];
	}

	std::string initPath(const std::string &name, int search_path = 0) const
	{
		return modsPath(search_path) + DIR_DELIM + name + DIR_DELIM + "init.lua";
	}

	// A mod whose init.lua reports its name, then runs `code`.
	void writeMod(const std::string &name, const std::string &code = "",
	              const std::string &depends = "", int search_path = 0) const
	{
		const std::string dir = modsPath(search_path) + DIR_DELIM + name;
		fs::createAllDirectories(dir);
		writeFile(dir + DIR_DELIM + "init.lua", report("'" + name + "'") + code);
		if (!depends.empty())
			writeFile(dir + DIR_DELIM + "depends.txt", depends);
	}

	// Starts scripting; the ModError text, or "" when it succeeded.
	std::string start()
	{
		// A ModError alone becomes text; another exception type leaves this function and fails the
		// test. On a throw the assignment does not happen, so `state` keeps its former value.
		try {
			state = startScripting(&server, tmp.sub("world"), server.mods);
		} catch (const ModError &e) {
			return e.what();
		}
		return "";
	}

	// Declared before `state` and therefore destroyed after it: the scripting was started with a
	// pointer to this server, which has to stay valid until the Lua state is closed.
	FakeScriptServer server;
	LuaStatePtr state;

private:
	std::string m_saved_data;
	std::string m_saved_userdata;
};

TEST_F(ScriptStartup, LogsLoadsInDependencyOrderAndExports)
{
	// "a" comes first by name but depends on "z", so a correct load order has to move it behind.
	// Its two extra reports show that a mod can already ask for its own path, and that the
	// registry holds its name, while its init.lua runs.
	writeMod("a",
	         report("voxelund.get_modpath('a')") +
	             report("debug.getregistry().voxelund_current_modname"),
	         "z\n");
	writeMod("z");
	writeMod("solo", "", "", 2);
	LogCapture log(LOGLEVEL_INFO);
	ASSERT_EQ(start(), "");

	std::vector<std::string> startup_lines;
	// Keeps the info lines and drops the "Loading and running" ones, so the comparison below
	// covers the startup steps themselves, in order.
	for (const LogCapture::Entry &e : log.entries()) {
		if (e.level == LOGLEVEL_INFO &&
		    e.text.find("Loading and running") == std::string::npos)
			startup_lines.push_back(e.text);
	}
	const std::vector<std::string> expected = {
	    "Mod search paths:",
	    "    " + modsPath(0),
	    "    " + modsPath(1),
	    "    " + modsPath(2),
	    "Server: Initializing scripting",
	    "scriptapi_export",
	    "Server: Loading builtin Lua stuff from \"" + builtinPath() + "\"",
	    "Server: Loading mod \"z\"",
	    "Server: Loading mod \"solo\"",
	    "Server: Loading mod \"a\"",
	};
	EXPECT_EQ(startup_lines, expected);
	EXPECT_EQ(reported(), "builtin\nz\nsolo\na\n" + modsPath(0) + DIR_DELIM + "a\na\n");
	// The list handed to the start now stands in load order, which puts "a" at index 2, behind "z"
	// and "solo".
	ASSERT_EQ(server.mods.size(), 3u);
	EXPECT_EQ(server.mods[2].path, modsPath(0) + DIR_DELIM + "a");

	lua_State *L = state.get();
	// Lists what voxelund offers as "tables | functions". No mod here registers anything, so each
	// table must still be empty, which next(v) == nil checks. The names are sorted because pairs()
	// visits keys in no fixed order.
	const char *check = R"(
		local tables, functions = {}, {}
		for k, v in pairs(voxelund) do
			if type(v) == 'table' then
				assert(next(v) == nil, k)
				table.insert(tables, k)
			elseif type(v) == 'function' then
				table.insert(functions, k)
			end
		end
		table.sort(tables)
		table.sort(functions)
		return table.concat(tables, ' ') .. ' | ' .. table.concat(functions, ' ')
	)";
	ASSERT_EQ(luaL_dostring(L, check), 0) << lua_tostring(L, -1);
	EXPECT_STREQ(lua_tostring(L, -1),
	             "luaentities object_refs registered_abms registered_craftitems "
	             "registered_entities registered_nodes | alias_craftitem alias_node alias_tool "
	             "chat_send_all chat_send_player get_inventory get_modpath get_player_privs "
	             "register_abm register_craft register_craftitem register_entity register_node "
	             "register_nodedef_defaults register_tool setting_get setting_getbool");
	lua_pop(L, 1);
	EXPECT_EQ(get_current_modname(L), "");
	for (const char *name :
	     {"ItemStack", "InvRef", "NodeMetaRef", "ObjectRef", "EnvRef", "voxelund.entity"}) {
		// An unknown name pushes nil instead of failing, so the table check tells whether the
		// metatable was registered. One value is pushed in both cases, hence the unconditional
		// pop.
		luaL_getmetatable(L, name);
		EXPECT_TRUE(lua_istable(L, -1)) << name;
		lua_pop(L, 1);
	}
}

TEST_F(ScriptStartup, BrokenScriptsStopTheStartWithModError)
{
	// `error_lines` is compared with the start of the log, and `ran` shows how far the scripts
	// came. A bad mod name or a syntax error stops the mod before its first line, leaving
	// "builtin"; a run-time error comes after the mod's own report, leaving "builtin" and "bad".
	// "zz" must not appear in any case.
	const struct {
		const char *title;
		const char *builtin; // nullptr: the reporting one
		const char *modname;
		const char *init;
		std::vector<std::string> error_lines; // "<path>" is the failing script's path
		const char *ran;
	} cases[] = {
	    {"capital letter",
	     nullptr,
	     "Foo",
	     "",
	     {"Error loading mod \"Foo\": modname does not follow naming conventions: Only "
	      "chararacters [a-z0-9_] are allowed.",
	      "Server: Failed to load and run <path>"},
	     "builtin\n"},
	    {"hyphen",
	     nullptr,
	     "my-mod",
	     "",
	     {"Error loading mod \"my-mod\": modname does not follow naming conventions: Only "
	      "chararacters [a-z0-9_] are allowed.",
	      "Server: Failed to load and run <path>"},
	     "builtin\n"},
	    {"syntax error",
	     nullptr,
	     "bad",
	     "x = = 1\n",
	     {"Failed to load and run script from <path>:", "[LUA] ",
	      "[LUA] <path>:2: unexpected symbol near '='", "[LUA] ",
	      "Server: Failed to load and run <path>"},
	     "builtin\n"},
	    {"error object",
	     nullptr,
	     "bad",
	     "error({})\n",
	     {"Failed to load and run script from <path>:", "[LUA] ",
	      "[LUA] (error object is a table value)"},
	     "builtin\nbad\n"},
	    {"registration without prefix",
	     nullptr,
	     "bad",
	     "voxelund.register_node('bar', {})\n",
	     {"Failed to load and run script from <path>:", "[LUA] ",
	      "[LUA] <path>:2: Name \"bar\" does not follow naming conventions: \"modname:\" or "
	      "\":\" "
	      "prefix required)"},
	     "builtin\nbad\n"},
	    {"broken builtin",
	     "error('no builtin')",
	     "aa",
	     "",
	     {"Failed to load and run script from <path>:", "[LUA] ", "[LUA] <path>:1: no builtin"},
	     ""},
	};
	for (const auto &c : cases) {
		// The report file is opened for appending and old mods would be found again, so each case
		// has to begin with an empty directory.
		fs::removeDirectoryContents(tmp.path());
		fs::createAllDirectories(tmp.sub("data"));
		fs::createAllDirectories(tmp.sub("world"));
		writeBuiltin(c.builtin ? c.builtin : report("'builtin'"));
		writeMod(c.modname, c.init);
		writeMod("zz");
		const std::string path = c.builtin ? builtinPath() : initPath(c.modname);
		LogCapture log(LOGLEVEL_ERROR);
		EXPECT_EQ(start(), "ModError: Failed to load and run " + path) << c.title;
		EXPECT_EQ(reported(), c.ran) << c.title;
		const std::vector<std::string> lines = log.texts();
		// Has to be an ASSERT: the loop below indexes `lines` up to the size of error_lines.
		ASSERT_GE(lines.size(), c.error_lines.size()) << c.title;
		for (size_t i = 0; i < c.error_lines.size(); i++) {
			std::string expected = c.error_lines[i];
			// Replaces until no placeholder is left; 6 is the length of "<path>". The loop ends
			// because the inserted path does not contain the placeholder itself.
			for (size_t at; (at = expected.find("<path>")) != std::string::npos;)
				expected.replace(at, 6, path);
			EXPECT_EQ(lines[i], expected) << c.title;
		}
		EXPECT_EQ(lines.back(), "Server: Failed to load and run " + path) << c.title;
	}
}

TEST_F(ScriptStartup, RunTimeErrorIsLoggedWithItsTraceback)
{
	writeMod("bad", "local function f() error('boom') end\nf()\n");
	LogCapture log(LOGLEVEL_ERROR);
	EXPECT_EQ(start(), "ModError: Failed to load and run " + initPath("bad"));
	const std::vector<std::string> lines = log.texts();
	// The six are the header, an empty "[LUA] " line, the message, "stack traceback:", the closing
	// "[LUA] " and the final server line. The number of stack frames varies, so the closing line
	// is counted from the end.
	ASSERT_GE(lines.size(), 6u);
	EXPECT_EQ(lines[2], "[LUA] " + initPath("bad") + ":2: boom");
	EXPECT_EQ(lines[3], "stack traceback:");
	EXPECT_EQ(lines[lines.size() - 2], "[LUA] ");
}

TEST_F(ScriptStartup, UnsatisfiedDependenciesStopBeforeAnyModRuns)
{
	// The missing names are written as r, q but reported as "q" "r". The builtin has run by then,
	// while "a", which needs nothing, has not: dependencies are settled after the builtin and
	// before the first mod.
	writeMod("p", "", "r\nq\n");
	writeMod("a");
	EXPECT_EQ(start(), "ModError: mod \"p\" has unsatisfied dependencies: \"q\" \"r\".\n");
	EXPECT_EQ(reported(), "builtin\n");
}

class ModScriptRun : public ScriptFixture
{
protected:
	TempDir dir;
};

TEST_F(ModScriptRun, ModNameIsSetOnlyWhileTheScriptRuns)
{
	// The three cases are a clean run, a failing script and a refused name. The last script would
	// set `seen` to 'ran', so finding "a_1" there at the end proves that it was not executed.
	const struct {
		const char *modname;
		const char *code;
		bool ok;
	} cases[] = {
	    {"a_1", "seen = debug.getregistry().voxelund_current_modname", true},
	    {"a_1", "error('x')", false},
	    {"A", "seen = 'ran'", false},
	};
	for (const auto &c : cases) {
		const std::string path = dir.sub("script.lua");
		writeFile(path, c.code);
		EXPECT_EQ(scriptapi_run_mod_script(L, path, c.modname), c.ok) << c.code;
		EXPECT_EQ(eval("debug.getregistry().voxelund_current_modname"), "nil") << c.code;
	}
	EXPECT_EQ(eval("seen"), "a_1");
}

class ScriptQueries : public ScriptFixture
{
protected:
	ScriptQueries()
	{
		// Set as a default without a value of its own, to show that setting_get falls back to
		// defaults. The capitals and the trailing space of "YES " below check that setting_getbool
		// tolerates both.
		g_settings.setDefault("scriptapi_only_default", "the default");
		g_settings.set("scriptapi_yes", "YES ");
		g_settings.set("scriptapi_no", "no");
		g_settings.set("name", "localguy");
		// Two bits are set, and the query below must turn them into exactly two names, interact
		// and shout.
		server.privs["stored"] = 0x21;
		server.inventories.players["bob"].addList("main", 4);
		ModSpec mod;
		mod.name = "a";
		mod.path = "/mods/a";
		server.mods.push_back(mod);
		// Turns the privilege table into one sorted string, since pairs() gives no fixed order to
		// compare with. A player without privileges yields an empty string.
		run("function privs(name)\n"
		    "  local names = {}\n"
		    "  for k, v in pairs(voxelund.get_player_privs(name)) do\n"
		    "    table.insert(names, k .. '=' .. tostring(v))\n"
		    "  end\n"
		    "  table.sort(names)\n"
		    "  return table.concat(names, ',')\n"
		    "end");
	}
	// g_settings outlives the fixture, and a name left there would still give "localguy" all
	// privileges in later tests.
	~ScriptQueries() override { g_settings.set("name", ""); }
};

TEST_F(ScriptQueries, AnswerFromTheServerAndTheSettings)
{
	// For inventories, getmetatable must show a script the table stored as __index. The separate
	// type check is needed because the comparison would also hold if both sides were nil.
	const struct {
		const char *expression;
		const char *result;
	} cases[] = {
	    {"voxelund.setting_get('scriptapi_only_default')", "the default"},
	    {"voxelund.setting_get('scriptapi_missing')", "nil"},
	    {"voxelund.setting_getbool('scriptapi_yes')", "true"},
	    {"voxelund.setting_getbool('scriptapi_no')", "false"},
	    {"voxelund.setting_getbool('scriptapi_missing')", "nil"},
	    {"privs('localguy')", "ban=true,give=true,interact=true,password=true,privs=true,"
	                          "settime=true,shout=true,teleport=true"},
	    {"privs('stored')", "interact=true,shout=true"},
	    {"privs('nobody')", ""},
	    {"voxelund.get_modpath('a')", "/mods/a"},
	    {"voxelund.get_modpath('__builtin')", "nil"},
	    {"voxelund.get_modpath('zz')", "nil"},
	    {"voxelund.get_inventory({type = 'player', name = 'nobody'})", "nil"},
	    {"voxelund.get_inventory({type = 'detached', name = 'bob'})", "nil"},
	    {"getmetatable(voxelund.get_inventory({type = 'player', name = 'bob'})) == "
	     "debug.getregistry().InvRef.__index",
	     "true"},
	    {"type(getmetatable(voxelund.get_inventory({type = 'player', name = 'bob'})))",
	     "table"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(eval(c.expression), c.result) << c.expression;
	// One query per privs() call, in call order; the player named in the settings is asked about
	// like the others.
	EXPECT_EQ(server.privs_queried, (std::vector<std::string>{"localguy", "stored", "nobody"}));
}

TEST_F(ScriptQueries, InventoryLocationsAreChecked)
{
	const struct {
		const char *location;
		const char *error; // nullptr: no error
	} cases[] = {
	    {"5", "table expected, got number"},
	    {"{}", "field \"type\": string expected, got nil"},
	    {"{type = {}}", "field \"type\": string expected, got table"},
	    {"{type = 'player'}", "field \"name\": string expected, got nil"},
	    {"{type = 'node', pos = {x = 1, y = 2}}", "field \"z\": number expected, got nil"},
	    {"{type = 'node', pos = {x = 1.5, y = 2, z = -3.5}}", nullptr},
	};
	for (const auto &c : cases) {
		// A failing call stops before the assignment, so `inv` stays nil. The one valid location
		// names a node without an inventory, which gives nil as well.
		const std::string error =
		    run(std::string("inv = voxelund.get_inventory(") + c.location + ")");
		if (c.error == nullptr) {
			EXPECT_EQ(error, "") << c.location;
		} else {
			EXPECT_NE(error.find("bad argument"), std::string::npos) << error;
			EXPECT_NE(error.find(c.error), std::string::npos) << error;
		}
	}
	EXPECT_EQ(eval("inv"), "nil");
	ASSERT_FALSE(server.inventories.queried.empty());
	const InventoryAddress node = server.inventories.queried.back();
	EXPECT_EQ(node.kind, INVENTORY_ADDRESS_NODEMETA);
	// Halves are rounded away from zero: 1.5 becomes 2 and -3.5 becomes -4. Cutting off the
	// fraction would give 1 and -3.
	EXPECT_EQ(node.position, v3s16(2, 2, -4));
	server.inventories.nodes[std::make_tuple(2, 2, -4)].addList("main", 1);
	EXPECT_EQ(eval("getmetatable(voxelund.get_inventory({type = 'node', pos = {x = 1.5, y = "
	               "2, z = -3.5}})) == debug.getregistry().InvRef.__index"),
	          "true");
}

TEST_F(ScriptQueries, ChatReachesTheServerAsWideText)
{
	// Lua's decimal escapes 195 169 are the UTF-8 bytes of U+00E9. A lone byte 255 is not valid
	// UTF-8; the message is still sent, with a placeholder as its text.
	ASSERT_EQ(run("voxelund.chat_send_all('hi there')\n"
	              "voxelund.chat_send_all('\\195\\169')\n"
	              "voxelund.chat_send_all('\\255')\n"
	              "voxelund.chat_send_player('bob', 'psst')"),
	          "");
	EXPECT_EQ(server.broadcasts, (std::vector<std::wstring>{L"hi there", L"\u00e9",
	                                                        L"<invalid multibyte string>"}));
	ASSERT_EQ(server.told.size(), 1u);
	EXPECT_EQ(server.told[0].first, "bob");
	EXPECT_EQ(server.told[0].second, L"psst");
	EXPECT_NE(run("voxelund.chat_send_player('bob')").find("string expected, got no value"),
	          std::string::npos);
}

} // namespace
