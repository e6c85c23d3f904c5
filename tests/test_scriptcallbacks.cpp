// The engine's entry points into the scripts, the script block modifiers and the catches
// that keep a script failure to its unit of work, on a server environment in a temporary
// world running the shipped builtin.lua and a fixture mod that records what it is given.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "content/content_mapnode.h"
#include "content/inventory.h"
#include "environment/blockmodifierrun.h"
#include "environment/luaentity_sao.h"
#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "script/luaabm.h"
#include "script/scriptapi.h"
#include "script/scriptcallbacks.h"
#include "script/scripterrorlog.h"
#include "script/scriptrefs.h"
#include "server/emerge.h"
#include "support/datapaths.h"
#include "support/fakeemerger.h"
#include "support/fakescriptserver.h"
#include "support/filetext.h"
#include "support/logcapture.h"
#include "support/serverfixture.h"
#include "support/tempdir.h"
#include "support/testobjects.h"
#include "util/constants.h"
#include "util/defaultsettings.h"
#include "util/exceptions.h"
#include "util/filesys.h"
#include "util/porting.h"

namespace
{

// Records into the global list `log`; `rec` is what the fixture mod's callbacks call.
const char RECORDER[] = R"(
log = {}
function rec(...) table.insert(log, table.concat({...}, " ")) end
function pos(p) return p.x .. "," .. p.y .. "," .. p.z end
function node(n) return n.name .. " " .. n.param1 .. " " .. n.param2 end
function isref(o) return tostring(o ~= nil and o == voxelund.object_refs[pid]) end
)";

// Brings up scripting in two stages: the constructor lays out the directories and node
// definitions, and start() writes the mod, runs the scripts and attaches a server environment. `L`
// is null until start() has loaded the scripts, so a test calls start() before the helpers that
// run Lua or add objects.
class ScriptWorld : public TempDirTest
{
protected:
	ScriptWorld() : m_paths(tmp.sub("data"), tmp.sub("user"))
	{
		fs::createAllDirectories(tmp.sub("world"));
		fs::createAllDirectories(tmp.sub("data"));
		writeFile(tmp.sub("data") + DIR_DELIM + "builtin.lua",
		          readFile(std::string(VOXELUND_SOURCE_DIR) + "/data/builtin.lua"));
		defineBuiltinNodes(server.gamedef.ndef.get());
		fillDefaultSettings();
	}

	~ScriptWorld() override
	{
		// The environment works with the raw pointer `L`, so it has to go before the Lua state is
		// closed. Resetting both here, rather than leaving it to the members, also lets them go
		// while m_paths, declared last and so destroyed first, is still in force.
		env.reset();
		state.reset();
	}

	// The fixture mod "fix": the recorder, then `code`.
	void mod(const std::string &code)
	{
		const std::string dir = tmp.sub("data") + DIR_DELIM + "mods" + DIR_DELIM + "fix";
		fs::createAllDirectories(dir);
		// The recorder's functions are globals, so `code` can call them, and so can the Lua that a
		// test runs later through run() or eval().
		writeFile(dir + DIR_DELIM + "init.lua", RECORDER + code);
	}

	// Loads the mods and adds the environment; "" or the error text.
	std::string start(const std::string &code)
	{
		mod(code);
		try {
			state = startScripting(&server, tmp.sub("world"), server.mods);
			L = state.get();
			env.reset(
			    new ServerEnvironment(new ServerMap(tmp.sub("world"), &server.gamedef),
			                          L, &server.gamedef, &emerger));
			// Needs the finished environment, because this step adds the rules that scripts
			// registered to its block modifiers. An exception from here is returned as text like
			// one from loading.
			scriptapi_add_environment(L, env.get());
		} catch (const std::exception &e) {
			return e.what();
		}
		return "";
	}

	std::string run(const std::string &code)
	{
		if (luaL_dostring(L, code.c_str()) == 0)
			return "";
		// Copied into a std::string before the pop, since the characters belong to Lua and may be
		// collected once the value has left the stack.
		std::string message = lua_tostring(L, -1);
		lua_pop(L, 1);
		return message;
	}

	std::string eval(const std::string &expression)
	{
		// tostring turns nil, booleans and numbers into text that can be compared. A failing
		// expression is recorded as a test failure, and its error message is then returned in
		// place of a value.
		if (luaL_dostring(L, ("return tostring(" + expression + ")").c_str()) != 0)
			ADD_FAILURE() << lua_tostring(L, -1);
		std::string text = lua_tostring(L, -1);
		lua_pop(L, 1);
		return text;
	}

	// The recorded calls joined by "|", and a fresh record.
	std::string takeLog()
	{
		// rec looks up the global `log` on each call, so once the table is replaced, later calls
		// go into the new one.
		const std::string text = eval("table.concat(log, '|')");
		run("log = {}");
		return text;
	}

	// An object of the environment whose id the recorder's isref compares with.
	TestObject *addObject()
	{
		auto *object = new TestObject(env.get(), v3f(0, 0, 0));
		// The id is known only after the environment has taken the object. `pid` holds one id, so
		// isref recognises the object added last, unless a test sets `pid` itself.
		const u16 id = env->addActiveObject(object);
		run("pid = " + std::to_string(id));
		return object;
	}

	LuaEntitySAO *addEntity(const std::string &name, const std::string &state = "")
	{
		auto *sao = new LuaEntitySAO(env.get(), v3f(0, 0, 0), name, state);
		env->addActiveObject(sao);
		return sao;
	}

	FakeScriptServer server;
	FakeBackgroundBlockEmerger emerger;
	LuaStatePtr state;
	lua_State *L = nullptr;
	std::unique_ptr<ServerEnvironment> env;

private:
	DataPathsOverride m_paths;
};

// The first chat handler returns the global `first`, which lets a test decide between calls
// whether the message counts as taken. The first respawn handler returns true although a second
// one follows, to show that this list is run to its end all the same.
const char PLAYER_AND_NODE_CALLBACKS[] = R"(
voxelund.register_on_chat_message(function(name, msg) rec("chat1", name, msg) return first end)
voxelund.register_on_chat_message(function(name, msg) rec("chat2") end)
voxelund.register_on_respawnplayer(function(p) rec("respawn1", isref(p)) return true end)
voxelund.register_on_respawnplayer(function(p) rec("respawn2") end)
voxelund.register_on_newplayer(function(p) rec("new", isref(p)) end)
voxelund.register_on_dieplayer(function(p) rec("die", isref(p)) end)
voxelund.register_on_placenode(function(p, n, o) rec("place", pos(p), node(n), isref(o)) end)
voxelund.register_on_dignode(function(p, n, o) rec("dig", pos(p), node(n), isref(o)) end)
voxelund.register_on_punchnode(function(p, n, o) rec("punch", pos(p), node(n), isref(o)) end)
voxelund.register_on_generated(function(a, b) rec("gen", pos(a), pos(b)) end)
voxelund.register_globalstep(function(dtime) rec("step", dtime) end)
)";

TEST_F(ScriptWorld, EntryPointsCallTheirListsWithTheirArguments)
{
	ASSERT_EQ(start(PLAYER_AND_NODE_CALLBACKS), "");
	TestObject *player = addObject();
	const MapNode stone(server.gamedef.ndef->getId("stone"), 3, 4);
	// Entry points that return nothing are wrapped to return false, so that one loop can check all
	// of them.
	const struct {
		const char *title;
		std::function<bool()> call;
		bool result;
		const char *log;
	} cases[] = {
	    {"chat taken by the first",
	     [&] {
		     // A true result ends the chat list at once, so "chat2" is missing from the record.
		     // With nil, in the next case, both handlers run and the message counts as not taken.
		     run("first = true");
		     return scriptapi_on_chat_message(L, "ann", "hi");
	     },
	     true, "chat1 ann hi"},
	    {"chat taken by none",
	     [&] {
		     run("first = nil");
		     return scriptapi_on_chat_message(L, "ann", "hi");
	     },
	     false, "chat1 ann hi|chat2"},
	    {"respawn", [&] { return scriptapi_on_respawnplayer(L, player); }, true,
	     "respawn1 true|respawn2"},
	    {"new player",
	     [&] {
		     scriptapi_on_newplayer(L, player);
		     return false;
	     },
	     false, "new true"},
	    {"dying player",
	     [&] {
		     scriptapi_on_dieplayer(L, player);
		     return false;
	     },
	     false, "die true"},
	    {"place",
	     [&] {
		     scriptapi_environment_on_placenode(L, v3s16(1, -2, 3), stone, player);
		     return false;
	     },
	     false, "place 1,-2,3 stone 3 4 true"},
	    {"dig",
	     [&] {
		     scriptapi_environment_on_dignode(L, v3s16(0, 0, 0), stone, player);
		     return false;
	     },
	     false, "dig 0,0,0 stone 3 4 true"},
	    {"punch",
	     [&] {
		     scriptapi_environment_on_punchnode(L, v3s16(5, 5, 5), stone, player);
		     return false;
	     },
	     false, "punch 5,5,5 stone 3 4 true"},
	    {"generated block (1, 0, 0)",
	     [&] {
		     // Blocks are 16 nodes wide, so block 1 on the x axis covers nodes 16 to 31, and block
		     // 0 on the other axes covers 0 to 15.
		     scriptapi_environment_on_generated(L, v3s16(16, 0, 0), v3s16(31, 15, 15));
		     return false;
	     },
	     false, "gen 16,0,0 31,15,15"},
	    {"global step",
	     [&] {
		     scriptapi_environment_step(L, 0.5f);
		     return false;
	     },
	     false, "step 0.5"},
	};
	takeLog();
	for (const auto &c : cases) {
		// takeLog() leaves the stack as it found it, so a different height at the end of the round
		// would come from the entry point.
		const int top = lua_gettop(L);
		EXPECT_EQ(c.call(), c.result) << c.title;
		EXPECT_EQ(takeLog(), c.log) << c.title;
		EXPECT_EQ(lua_gettop(L), top) << c.title;
	}
}

TEST_F(ScriptWorld, ListEntriesAndTablesOfTheWrongTypeRaiseLuaError)
{
	ASSERT_EQ(start(""), "");
	const struct {
		const char *setup;
		const char *message;
	} cases[] = {
	    {"table.insert(voxelund.registered_globalsteps, 5)", "holds a number value"},
	    {"voxelund.registered_globalsteps = 5",
	     "voxelund.registered_globalsteps is not a table"},
	    {"voxelund = nil", "voxelund is not a table"},
	};
	for (const auto &c : cases) {
		// The last case removes voxelund itself, so the table is kept under another global. The
		// repair below puts it back first and then gives it an empty list, since indexing voxelund
		// would fail while it is nil.
		ASSERT_EQ(run("saved = voxelund.registered_globalsteps saved_v = voxelund"), "");
		ASSERT_EQ(run(c.setup), "");
		try {
			scriptapi_environment_step(L, 0.1f);
			ADD_FAILURE() << c.setup;
		} catch (const LuaError &e) {
			EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
			    << e.what();
		}
		ASSERT_EQ(run("voxelund = saved_v voxelund.registered_globalsteps = {}"), "");
	}
	lua_settop(L, 0);
	// With the stack emptied first, the entry point starts at a height of exactly 30, which must
	// be refused as a sign of leaked values. The nils are still there after the throw and are
	// cleared below.
	for (int i = 0; i < 30; i++)
		lua_pushnil(L);
	try {
		scriptapi_environment_step(L, 0.1f);
		ADD_FAILURE() << "no reality check";
	} catch (const LuaError &e) {
		EXPECT_NE(std::string(e.what()).find("Stack is over 30 (reality check)"),
		          std::string::npos);
	}
	lua_settop(L, 0);
}

TEST_F(ScriptWorld, CraftItemCallbacks)
{
	// The leading colon lets a mod register a name without its own prefix, and the item is then
	// known as "x" or "y". "x" has a callback of the wrong type, "y" has working ones, and "w",
	// used below, is never registered.
	ASSERT_EQ(start(R"(
voxelund.register_craftitem(":x", {on_drop = 5})
voxelund.register_craftitem(":y", {
	on_drop = function(name, o, p) rec("drop", name, isref(o), pos(p)) end,
	on_place_on_ground = function(name, o, p) rec("place", pos(p)) return false end,
	on_use = function(name, o, pointed) rec("use", pointed.type) return 1 end,
})
)"),
	          "");
	TestObject *user = addObject();
	takeLog();
	// Starts as true so that the first call has to write false. `exists` tells whether a callback
	// was there to run, which the return value alone cannot say: it is false for a missing
	// callback and also for one that returns nothing.
	bool exists = true;
	LogCapture log;
	EXPECT_FALSE(scriptapi_craftitem_on_drop(L, "x", user, v3f(0, 0, 0), exists));
	EXPECT_FALSE(exists);
	EXPECT_TRUE(
	    log.has(LOGLEVEL_ERROR, "CraftItem name \"x\" callback \"on_drop is not a function"));
	EXPECT_FALSE(scriptapi_craftitem_on_use(L, "w", user, PointedThing(), exists));
	EXPECT_FALSE(exists);
	EXPECT_TRUE(log.has(LOGLEVEL_ERROR, "CraftItem name \"w\" not defined"));
	EXPECT_FALSE(scriptapi_craftitem_on_place_on_ground(L, "x", user, v3f(0, 0, 0), exists));
	EXPECT_FALSE(exists);

	// The callback runs but returns nothing, so the result is false while `exists` is true. on_use
	// returns 1, which is true by Lua's rules.
	EXPECT_FALSE(scriptapi_craftitem_on_drop(L, "y", user, v3f(10, 25, -30), exists));
	EXPECT_TRUE(exists);
	EXPECT_FALSE(scriptapi_craftitem_on_place_on_ground(L, "y", user, v3f(5, 0, 0), exists));
	EXPECT_TRUE(exists);
	EXPECT_TRUE(scriptapi_craftitem_on_use(L, "y", user, PointedThing(), exists));
	EXPECT_TRUE(exists);
	// Positions reach the scripts divided by 10: (10, 25, -30) arrives as 1,2.5,-3. A default
	// PointedThing shows up as type "nothing".
	EXPECT_EQ(takeLog(), "drop y true 1,2.5,-3|place 0.5,0,0|use nothing");
}

// The list a test's replace_slot() gives a new stack of 9 apples in slot 0.
InventoryList *g_replaced_list;
IGameDef *g_replaced_gamedef;

// Deletes the stack while its own callback is still running, as changeItem hands back the old
// item. The list and the game definition come from globals because the function is registered
// without upvalues.
int replaceSlot(lua_State *)
{
	delete g_replaced_list->changeItem(0, new CraftItem(g_replaced_gamedef, "apple", 9));
	return 0;
}

TEST_F(ScriptWorld, CallbackReplacingTheSlotLeavesTheOldItemAlone)
{
	ASSERT_EQ(start(R"(
local function replace() replace_slot() return true end
voxelund.register_craftitem(":apple", {on_drop = replace, on_use = replace})
)"),
	          "");
	// Registering it after the start is early enough, because the mod's function looks up the
	// global when it is called and not when it is defined.
	lua_register(L, "replace_slot", replaceSlot);
	InventoryList list("main", 1);
	g_replaced_list = &list;
	g_replaced_gamedef = &server.gamedef;
	TestObject *player = addObject();
	for (bool use : {false, true}) {
		// A fresh stack of one for each round; in the second round the delete frees the 9 apples
		// that the first round left in the slot.
		delete list.changeItem(0, new CraftItem(&server.gamedef, "apple", 1));
		InventoryItem *item = list.getItem(0);
		// Taken before the call, since `item` may dangle afterwards. The weak pointer expires with
		// the item and can be asked without touching it.
		const std::weak_ptr<const void> alive = item->lifetime();
		// The callback deletes the item: it must not be written to nor reported used up.
		const bool used_up =
		    use ? item->use(env.get(), player, PointedThing())
		        : item->dropOrPlace(env.get(), player, v3f(0, 0, 0), false, 1);
		EXPECT_FALSE(used_up) << use;
		EXPECT_TRUE(alive.expired()) << use;
		ASSERT_NE(list.getItem(0), nullptr);
		// Still 9 and not 8: the use must not be charged to the stack that took the old one's
		// place.
		EXPECT_EQ(list.getItem(0)->getCount(), 9) << use;
	}
}

// The reference a script kept under the global `name`.
ObjectRef *keptRef(lua_State *L, const char *name)
{
	// The pointer outlives the pop because the global still refers to the userdata and keeps it
	// from being collected.
	lua_getglobal(L, name);
	ObjectRef *ref = to_objectref(L, -1);
	lua_pop(L, 1);
	return ref;
}

TEST_F(ScriptWorld, ObjectReferencesFollowTheirObjects)
{
	ASSERT_EQ(start(""), "");
	TestObject *kept = addObject();
	TestObject *replaced = addObject();
	// The ids are copied now because the objects must not be touched once the environment has
	// removed them.
	const std::string kept_id = std::to_string(kept->getId());
	const std::string replaced_id = std::to_string(replaced->getId());
	// The script overwrites the table entry of the second object but keeps the reference in `b`.
	// Removal must still detach `b`, so it cannot rely on what it finds in object_refs.
	ASSERT_EQ(run("a = voxelund.object_refs[" + kept_id + "] b = voxelund.object_refs[" +
	              replaced_id + "] voxelund.object_refs[" + replaced_id + "] = {}"),
	          "");
	ASSERT_NE(keptRef(L, "a"), nullptr);
	EXPECT_EQ(keptRef(L, "a")->getObject(), kept);

	kept->m_removed = true;
	replaced->m_removed = true;
	env->removeRemovedObjects();
	EXPECT_EQ(eval("voxelund.object_refs[" + kept_id + "]"), "nil");
	EXPECT_EQ(eval("voxelund.object_refs[" + replaced_id + "]"), "nil");
	EXPECT_EQ(keptRef(L, "a")->getObject(), nullptr);
	EXPECT_EQ(keptRef(L, "b")->getObject(), nullptr);

	// Bookkeeping never throws into the environment, whatever the scripts broke.
	ASSERT_EQ(run("voxelund.object_refs = nil"), "");
	LogCapture log;
	TestObject *late = addObject();
	EXPECT_TRUE(log.textContains("scriptapi_add_object_reference: id="));
	late->m_removed = true;
	env->removeRemovedObjects();
	EXPECT_TRUE(log.textContains("scriptapi_rm_object_reference: id="));
}

// Definitions chosen for their edges: no callbacks at all, saved data that is a number or nil,
// properties of the wrong type or incomplete, and an error in activation, saving and stepping, one
// entity for each.
const char ENTITIES[] = R"(
voxelund.register_entity(":plain", {})
voxelund.register_entity(":act", {
	on_activate = function(self, s) got = s end,
	get_staticdata = function(self) return 7 end,
})
voxelund.register_entity(":nilstate", {get_staticdata = function() return nil end})
voxelund.register_entity(":props", {physical = 1, visual = 5, textures = {1, "a"}, weight = 3,
	collisionbox = {-1, -2, -3, 1, 2, 3}, spritediv = {x = 2.7}, visual_size = {x = 2}})
voxelund.register_entity(":boom", {on_activate = function() error("no activation") end})
voxelund.register_entity(":badsave", {get_staticdata = function() error("no save") end})
voxelund.register_entity(":stepper", {on_step = function() error("no step") end})
voxelund.register_entity(":clicked", {
	on_punch = function(self, o, t) rec("punch", isref(o), t) end,
	on_rightclick = function(self, o) rec("click", isref(o)) end,
})
)";

TEST_F(ScriptWorld, ScriptedEntities)
{
	ASSERT_EQ(start(ENTITIES), "");
	LogCapture log(LOGLEVEL_INFO);
	// An unknown name still gives an object in the environment; it is merely not registered with
	// the scripts, and the log says so.
	EXPECT_FALSE(addEntity("x")->isRegistered());
	EXPECT_TRUE(log.has(LOGLEVEL_ERROR, "LuaEntity name \"x\" not defined"));

	LuaEntitySAO *plain = addEntity("plain");
	EXPECT_TRUE(plain->isRegistered());
	const std::string plain_entity =
	    "voxelund.luaentities[" + std::to_string(plain->getId()) + "]";
	EXPECT_EQ(eval("type(" + plain_entity + ")"), "table");
	EXPECT_EQ(eval(plain_entity + ".object == voxelund.object_refs[" +
	               std::to_string(plain->getId()) + "]"),
	          "true");
	EXPECT_EQ(scriptapi_luaentity_get_staticdata(L, plain->getId()), "");

	// The length is given because the state holds a zero byte, at which a plain C string would
	// end. The script must receive all three bytes.
	LuaEntitySAO *act = addEntity("act", std::string("a\0b", 3));
	EXPECT_EQ(eval("got == 'a\\0b'"), "true");
	EXPECT_EQ(scriptapi_luaentity_get_staticdata(L, act->getId()), "7");
	EXPECT_EQ(scriptapi_luaentity_get_staticdata(L, addEntity("nilstate")->getId()), "");

	const LuaEntityProperties &prop = addEntity("props")->getProperties();
	// Values of the wrong type are not errors: physical = 1 is no boolean and gives false, visual
	// = 5 becomes "5", and the number among the textures becomes an empty string that keeps its
	// place. spritediv x = 2.7 is cut to 2, and a missing y counts as 0.
	EXPECT_FALSE(prop.physical);
	EXPECT_EQ(prop.visual, "5");
	EXPECT_EQ(prop.textures, (std::vector<std::string>{"", "a"}));
	EXPECT_FLOAT_EQ(prop.weight, 3);
	EXPECT_EQ(prop.collisionbox, irr::core::aabbox3d<f32>(-1, -2, -3, 1, 2, 3));
	EXPECT_EQ(prop.spritediv, v2s16(2, 0));
	EXPECT_EQ(prop.visual_size, v2f(2, 0));
	EXPECT_EQ(prop.initial_sprite_basepos, v2s16(0, 0));

	// Drops the script's side of the entity alone. The object stays in the environment with its
	// entry in object_refs, which is why it can still serve as the puncher below.
	scriptapi_luaentity_rm(L, plain->getId());
	EXPECT_EQ(eval(plain_entity), "nil");
	EXPECT_TRUE(
	    log.has(LOGLEVEL_INFO, "scriptapi_luaentity_rm: id=" + std::to_string(plain->getId())));

	run("pid = " + std::to_string(plain->getId()));
	LuaEntitySAO *clicked = addEntity("clicked");
	takeLog();
	clicked->punch(plain, 0.25f);
	clicked->rightClick(plain);
	EXPECT_EQ(takeLog(), "punch true 0.25|click true");
}

TEST_F(ScriptWorld, FailingEntityCallsCostOnlyTheirCall)
{
	ASSERT_EQ(start(ENTITIES), "");
	LogCapture log;
	// A failed activation leaves no entry in luaentities, yet the state it was created with is
	// kept, so saving the object does not lose it.
	LuaEntitySAO *boom = addEntity("boom", "first state");
	EXPECT_FALSE(boom->isRegistered());
	EXPECT_EQ(eval("voxelund.luaentities[" + std::to_string(boom->getId()) + "]"), "nil");
	EXPECT_TRUE(log.textContains("Script error in LuaEntitySAO::activation:"));
	EXPECT_TRUE(log.textContains("no activation"));
	EXPECT_NE(boom->getStaticData().find("first state"), std::string::npos);

	// Here activation succeeds and saving fails. The stored data then falls back to the state
	// given at creation.
	LuaEntitySAO *badsave = addEntity("badsave", "kept state");
	EXPECT_TRUE(badsave->isRegistered());
	EXPECT_NE(badsave->getStaticData().find("kept state"), std::string::npos);
	EXPECT_TRUE(log.textContains("Script error in LuaEntitySAO::getStaticData:"));

	log.clear();
	std::vector<LuaEntitySAO *> steppers;
	for (int i = 0; i < 100; i++)
		steppers.push_back(addEntity("stepper"));
	const v3f start_pos = steppers[0]->getBasePosition();
	// The velocity shows that the engine's own part of the step goes on: the object must have
	// moved although its on_step raised an error.
	steppers[0]->setVelocity(v3f(10, 0, 0));
	for (LuaEntitySAO *sao : steppers)
		sao->step(0.1f, false);
	EXPECT_NE(steppers[0]->getBasePosition(), start_pos);
	int entries = 0;
	// rfind with position 0 matches at the start of the text only, and the boolean adds 1 or 0. A
	// hundred equal failures in quick succession must make one entry.
	for (const std::string &text : log.texts())
		entries += text.rfind("Script error in LuaEntitySAO::step:", 0) == 0;
	EXPECT_EQ(entries, 1);

	// Saving and shutdown store the initial states and never fail.
	env->deactivateFarObjects(true);
}

TEST_F(ScriptWorld, CreativeInventoryKeepsTheStack)
{
	ASSERT_EQ(start("voxelund.creative_inventory = {'node \"stone\" 1', 'node \"dirt\" 5'}"),
	          "");
	std::unique_ptr<ServerRemotePlayer> player(new ServerRemotePlayer(env.get()));
	const int top = lua_gettop(L);
	// Repeated so that even one value left on the stack per call would add up. The second slot
	// still holds 5 afterwards, so filling replaces the contents instead of adding to them.
	for (int i = 0; i < 100; i++)
		scriptapi_fill_creative_inventory(L, player.get());
	EXPECT_EQ(lua_gettop(L), top);
	InventoryList *main = player->inventory.getList("main");
	ASSERT_NE(main, nullptr);
	EXPECT_EQ(main->getSize(), 32u);
	ASSERT_NE(main->getItem(1), nullptr);
	EXPECT_EQ(main->getItem(1)->getCount(), 5);

	ASSERT_EQ(run("voxelund.creative_inventory = 5"), "");
	EXPECT_THROW(scriptapi_fill_creative_inventory(L, player.get()), LuaError);
	// The height must also be right after the throw, so the function has to restore the stack on
	// its error path.
	EXPECT_EQ(lua_gettop(L), top);
}

// The first rule gives names as a plain string and leaves out interval and chance; the second uses
// a list and a fractional chance. The third fails and stands before the fourth on the same node,
// to show whether the fourth still gets its turn.
const char RULES[] = R"(
voxelund.register_abm({nodenames = "stone", action = function(p, n, a, w)
	rec("rule1", pos(p), node(n), a, w) end})
voxelund.register_abm({nodenames = {"stone"}, neighbors = "air", interval = 3, chance = 1.9,
	action = function() rec("rule2") end})
voxelund.register_abm({nodenames = {"dirt"}, chance = 1, action = function() error("rule3") end})
voxelund.register_abm({nodenames = {"dirt"}, chance = 1, action = function() rec("rule4") end})
)";

TEST_F(ScriptWorld, ScriptRulesJoinTheEnvironment)
{
	ASSERT_EQ(start(RULES), "");
	const std::vector<ABMWithState> &abms = env->blockModifiers();
	ASSERT_EQ(abms.size(), 4u);
	ActiveBlockModifier *first = abms[0].abm;
	ActiveBlockModifier *second = abms[1].abm;
	EXPECT_EQ(first->getTriggerNodeNames(), std::set<std::string>{"stone"});
	EXPECT_EQ(second->getTriggerNodeNames(), std::set<std::string>{"stone"});
	EXPECT_TRUE(first->getRequiredNeighbors().empty());
	EXPECT_EQ(second->getRequiredNeighbors(), std::set<std::string>{"air"});
	// A rule without its own values gets an interval of 10 and a chance of 50. The given chance of
	// 1.9 is cut to 1, not rounded to 2.
	EXPECT_FLOAT_EQ(first->getTriggerInterval(), 10);
	EXPECT_EQ(first->getTriggerChance(), 50u);
	EXPECT_FLOAT_EQ(second->getTriggerInterval(), 3);
	EXPECT_EQ(second->getTriggerChance(), 1u);

	const MapNode stone(server.gamedef.ndef->getId("stone"), 1, 2);
	takeLog();
	first->trigger(env.get(), v3s16(1, 2, 3), stone, 4, 9);
	EXPECT_EQ(takeLog(), "rule1 1,2,3 stone 1 2 4 9");
	// The action is looked up in registered_abms at each trigger, so a replacement takes effect at
	// once. Index 1 in Lua is the rule at index 0 here.
	ASSERT_EQ(run("voxelund.registered_abms[1].action = function() rec('replaced') end"), "");
	first->trigger(env.get(), v3s16(1, 2, 3), stone, 0, 0);
	EXPECT_EQ(takeLog(), "replaced");
	ASSERT_EQ(run("voxelund.registered_abms[1] = nil"), "");
	LogCapture log;
	// With its entry gone the rule does nothing, and does so silently. An action that is not a
	// function, tried below, raises LuaError instead.
	first->trigger(env.get(), v3s16(1, 2, 3), stone, 0, 0);
	EXPECT_EQ(takeLog(), "");
	EXPECT_TRUE(log.texts().empty());
	ASSERT_EQ(run("voxelund.registered_abms[2].action = 5"), "");
	EXPECT_THROW(second->trigger(env.get(), v3s16(1, 2, 3), stone, 0, 0), LuaError);
}

TEST_F(ScriptWorld, FailingRuleCostsOnlyItsNode)
{
	ASSERT_EQ(start(RULES), "");
	MapBlock *block = env->getServerMap().createBlock(v3s16(0, 0, 0));
	const MapNode dirt(server.gamedef.ndef->getId("dirt"));
	for (s16 x = 0; x < 4; x++)
		block->setNode(x, 0, 0, dirt);
	std::vector<ABMWithState> rules = {ABMWithState(env->blockModifiers()[2].abm),
	                                   ABMWithState(env->blockModifiers()[3].abm)};
	takeLog();
	LogCapture log;
	// The 10 seconds passed in match the default interval of 10, and a chance of 1 leaves nothing
	// to luck, so both rules are due on all four dirt nodes.
	BlockModifierRun run_(rules, 10.0f, env.get(), false);
	run_.apply(block);
	// Four times: the third rule's error on a node stops neither the fourth rule there nor the
	// work on the remaining nodes. The four failures share one log entry.
	EXPECT_EQ(takeLog(), "rule4|rule4|rule4|rule4");
	int entries = 0;
	for (const std::string &text : log.texts()) {
		if (text.rfind("Script error in ActiveBlockModifier::trigger:", 0) != 0)
			continue;
		entries++;
	}
	EXPECT_EQ(entries, 1);
	EXPECT_TRUE(log.textContains("LuaError: "));
	EXPECT_TRUE(log.textContains("fix" DIR_DELIM "init.lua:"));
}

TEST_F(ScriptWorld, BadRuleNamesFailTheEnvironmentsArrival)
{
	EXPECT_NE(
	    start("voxelund.register_abm({nodenames = {true}, action = print})").find("LuaError: "),
	    std::string::npos);
}

TEST_F(ScriptWorld, RegistrationsAfterLoadingAreRefusedAtTheStep)
{
	// The step callback is registered in time, while the mod loads, and calls whatever the globals
	// `late` and `late_args` name at that moment. The loop below changes both to try one function
	// after another.
	ASSERT_EQ(start("voxelund.register_globalstep(function() voxelund[late](late_args()) end)"),
	          "");
	const char *const calls[][2] = {
	    {"register_nodedef_defaults", "{}"},
	    {"register_entity", "':e', {}"},
	    {"register_tool", "':t', {}"},
	    {"register_craftitem", "':c', {}"},
	    {"register_node", "':n', {}"},
	    {"register_craft", "{output = 'x', recipe = {}}"},
	    {"register_abm", "{}"},
	    {"alias_node", "'a', 'stone'"},
	    {"alias_tool", "'a', 'b'"},
	    {"alias_craftitem", "'a', 'b'"},
	};
	for (const auto &call : calls) {
		ASSERT_EQ(run(std::string("late = '") + call[0] + "' function late_args() return " +
		              call[1] + " end"),
		          "");
		LogCapture log;
		// The environment catches the error itself, so nothing is thrown here. The text contains
		// the name of the function, which makes it new each time, so it is not held back as a
		// repeat.
		env->step(0.1f);
		EXPECT_TRUE(log.textContains("Script error in ServerEnvironment::step:"))
		    << call[0];
		EXPECT_TRUE(log.textContains(std::string(call[0]) +
		                             ": registrations are only allowed while mods load"))
		    << call[0];
	}
	// CONTENT_IGNORE is the answer for an unknown name, so neither the node nor the alias was
	// stored before the refusal.
	EXPECT_EQ(server.gamedef.ndef->getId("n"), CONTENT_IGNORE);
	EXPECT_EQ(server.gamedef.ndef->getId("a"), CONTENT_IGNORE);
	EXPECT_EQ(eval("next(voxelund.registered_abms)"), "nil");
	EXPECT_EQ(eval("voxelund.registered_entities.e"), "nil");
}

TEST(ScriptErrorLog, RepeatsWithinASecondAreCounted)
{
	// The time is passed in with each report, so the five seconds pass without waiting.
	ScriptErrorLog errors;
	LogCapture log;
	// 100 failures every 50 ms for 5 s, and one other text and unit in between.
	for (u64 ms = 1000; ms < 6000; ms += 50) {
		for (int i = 0; i < 100; i++)
			errors.report("unit", "LuaError: same", ms);
		if (ms == 3000) {
			errors.report("unit", "LuaError: other", ms);
			errors.report("other unit", "LuaError: same", ms);
		}
	}
	std::vector<std::string> headers;
	for (const std::string &text : log.texts())
		if (text.rfind("Script error in ", 0) == 0)
			headers.push_back(text);
	ASSERT_GE(headers.size(), 5u);
	// One entry a second for the repeated text makes about five, at 1000 to 5000 ms. The two
	// differing reports at 3000 ms may add a few, hence a range.
	EXPECT_LE(headers.size(), 9u);
	EXPECT_EQ(headers[0], "Script error in unit:");
	// The very first report is written. The other 99 at 1000 ms and 100 at each of the 19 ticks
	// from 1050 to 1950 ms are counted, 1999 in all, and appear in the entry at 2000 ms.
	EXPECT_EQ(headers[1], "Script error in unit: (1999 more since the last entry)");
	EXPECT_TRUE(log.has(LOGLEVEL_ERROR, "Script error in other unit:"));
}

TEST_F(ScriptWorld, FailingGeneratedCallbackKeepsTheBlock)
{
	ASSERT_EQ(start("voxelund.register_on_generated(function(a, b) rec('gen', pos(a)) "
	                "error('no generation') end)"),
	          "");
	JMutex env_mutex;
	QueuedBlockEmerge request;
	request.pos = v3s16(1, 0, 0);
	request.peer_ids[1] = 0; // a client waits: the block may be generated
	MapBlock *activated = nullptr;
	MapBlockPtrMap modified;
	LogCapture log;
	// The callback's error must not cost the block: it is still returned, passed to the activation
	// callback and not left as a dummy. The record below shows that the callback did run, for the
	// block whose first node is 16,0,0.
	MapBlock *block = emergeQueuedBlock(
	    *env, env_mutex, request, false, [&](MapBlock *b) { activated = b; }, modified);
	ASSERT_NE(block, nullptr);
	EXPECT_EQ(activated, block);
	EXPECT_FALSE(block->isDummy());
	EXPECT_EQ(takeLog(), "gen 16,0,0");
	EXPECT_TRUE(log.textContains("Script error in EmergeThread:"));
}

// A server on the shipped builtin.lua with the fixture mod "fix".
class ScriptServerTest : public ServerTest
{
protected:
	// The scripts are read during startServer(), so the files have to be in place before it.
	// `code` is written without the recorder, so rec and its helpers do not exist here.
	void startWithMod(const std::string &code)
	{
		writeFile(tmp.sub("data") + DIR_DELIM + "builtin.lua",
		          readFile(std::string(VOXELUND_SOURCE_DIR) + "/data/builtin.lua"));
		const std::string dir = tmp.sub("data") + DIR_DELIM + "mods" + DIR_DELIM + "fix";
		fs::createAllDirectories(dir);
		writeFile(dir + DIR_DELIM + "init.lua", code);
		startServer();
	}

	std::string eval(const std::string &expression)
	{
		lua_State *L = env().getLua();
		if (luaL_dostring(L, ("return tostring(" + expression + ")").c_str()) != 0)
			ADD_FAILURE() << lua_tostring(L, -1);
		std::string text = lua_tostring(L, -1);
		lua_pop(L, 1);
		return text;
	}
};

// Counts entries by the start of their text, up to the colon after the unit, so entries that go on
// with a repeat count are included.
int entriesOf(const LogCapture &log, const std::string &unit)
{
	int entries = 0;
	for (const std::string &text : log.texts())
		entries += text.rfind("Script error in " + unit + ":", 0) == 0;
	return entries;
}

TEST_F(ScriptServerTest, FailingCallbacksCostOnlyTheirUnitAndTheWorldIsSaved)
{
	startWithMod(R"(
voxelund.register_on_dieplayer(function(p) deaths = (deaths or 0) + 1 error("no death") end)
voxelund.register_globalstep(function() steps = (steps or 0) + 1 error("no step") end)
)");
	ServerRemotePlayer *ann = addPlayer("ann");
	ServerRemotePlayer *bob = addPlayer("bob");
	ann->hp = 0;
	bob->hp = 0;
	LogCapture log;
	runStep(0.1f);
	runStep(0.1f);
	// Two players in two steps make 4 calls: a failure for one player does not keep the other from
	// being handled, nor end the step. Being equal and close together, the four make a single log
	// entry.
	EXPECT_EQ(eval("deaths"), "4");
	EXPECT_EQ(eval("steps"), "2");
	EXPECT_EQ(entriesOf(log, "Server::HandlePlayerHP"), 1);
	EXPECT_EQ(entriesOf(log, "ServerEnvironment::step"), 1);
	EXPECT_TRUE(log.textContains("LuaError: "));
	EXPECT_TRUE(log.textContains("fix" DIR_DELIM "init.lua:2: no death"));

	// Destroying the server is what saves the world, so the files can be checked only after this.
	// The failures before it must not prevent the saving.
	server.reset();
	EXPECT_TRUE(fs::pathExists(world + DIR_DELIM + "env_meta.txt"));
	EXPECT_TRUE(fs::pathExists(world + DIR_DELIM + "players" + DIR_DELIM + "ann"));
}

TEST_F(ScriptServerTest, ScriptRulesComeBeforeTheBuiltInOnes)
{
	startWithMod("voxelund.register_abm({nodenames = 'stone', action = print})");
	const std::vector<ABMWithState> &abms = env().blockModifiers();
	ASSERT_GT(abms.size(), 1u);
	// dynamic_cast gives null for a modifier of another class, so the pair shows a script rule at
	// the front with one of the engine's own right behind it.
	EXPECT_NE(dynamic_cast<LuaABM *>(abms[0].abm), nullptr);
	EXPECT_EQ(dynamic_cast<LuaABM *>(abms[1].abm), nullptr);
}

} // namespace
