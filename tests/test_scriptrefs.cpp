// What the five reference classes share: their method tables, the metatable scripts see,
// the argument check of their first argument, and the scales between engine and script
// units.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "script/scriptrefs.h"
#include "support/scriptworld.h"

namespace
{

// Builds one live reference of each class in the Lua table refs, keyed by class name, so tests can
// form expressions such as "refs.InvRef" from className. The global table also keeps the
// references from being collected during a test.
class ScriptRefs : public ScriptWorldTest
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(start(), "");
		// Must come before the script below, which looks up the player and her inventory by name.
		addPlayer("alice");
		ASSERT_EQ(
		    run("refs = {ItemStack = ItemStack(),\n"
		        "  InvRef = voxelund.get_inventory({type = 'player', name = 'alice'}),\n"
		        "  NodeMetaRef = voxelund.env:get_meta({x = 0, y = 0, z = 0}),\n"
		        "  ObjectRef = voxelund.env:get_player_by_name('alice'),\n"
		        "  EnvRef = voxelund.env}"),
		    "");
	}
};

std::vector<std::string> namesOf(const luaL_Reg *methods)
{
	std::vector<std::string> names;
	// A luaL_Reg list has no stored length; an entry with a null name ends it.
	for (const luaL_Reg *m = methods; m->name != nullptr; m++)
		names.push_back(m->name);
	return names;
}

TEST_F(ScriptRefs, MethodTablesHoldExactlyTheirMethodsInOrder)
{
	const struct {
		const char *class_name;
		const luaL_Reg *methods;
		std::vector<std::string> expected;
	} classes[] = {
	    {ItemStack::className,
	     ItemStack::methods,
	     {"peek_item", "take_item", "put_item", "put_stackstring"}},
	    {InvRef::className,
	     InvRef::methods,
	     {"get_size", "set_size", "get_stack", "set_stack", "get_list", "set_list",
	      "autoinsert_stack", "autoinsert_stackstring"}},
	    {NodeMetaRef::className,
	     NodeMetaRef::methods,
	     {"get_type", "allows_text_input", "set_text", "get_text", "get_owner", "set_infotext",
	      "get_inventory", "inventory_set_list", "inventory_get_list",
	      "set_inventory_draw_spec", "set_allow_text_input", "set_allow_removal",
	      "set_enforce_owner", "is_inventory_modified", "reset_inventory_modified",
	      "is_text_modified", "reset_text_modified", "set_string", "get_string"}},
	    {ObjectRef::className,
	     ObjectRef::methods,
	     {"remove",
	      "getpos",
	      "setpos",
	      "moveto",
	      "punch",
	      "right_click",
	      "get_wield_digging_properties",
	      "damage_wielded_item",
	      "add_to_inventory",
	      "add_to_inventory_later",
	      "set_hp",
	      "get_hp",
	      "setvelocity",
	      "getvelocity",
	      "setacceleration",
	      "getacceleration",
	      "setyaw",
	      "getyaw",
	      "settexturemod",
	      "setsprite",
	      "get_entity_name",
	      "get_luaentity",
	      "get_player_name",
	      "get_inventory",
	      "inventory_set_list",
	      "inventory_get_list",
	      "get_wielded_itemstring",
	      "get_wielded_item",
	      "get_look_dir",
	      "get_look_pitch",
	      "get_look_yaw"}},
	    {EnvRef::className,
	     EnvRef::methods,
	     {"add_node", "remove_node", "get_node", "get_node_or_nil", "get_node_light",
	      "add_entity", "add_item", "add_rat", "add_firefly", "get_meta", "get_player_by_name",
	      "get_objects_inside_radius"}},
	};
	// Compares each class from both sides: the C table against the expected names, then the table
	// that scripts reach through a reference. Vector equality makes order and length count, so a
	// new method must be added here at the same place.
	for (const auto &c : classes) {
		EXPECT_EQ(namesOf(c.methods), c.expected) << c.class_name;
		// getmetatable returns the __metatable field when one is set, so this sees what scripts
		// see, not necessarily the real metatable. The real one is fetched from the registry under
		// the class name.
		const std::string ref = std::string("refs.") + c.class_name;
		// The metatable scripts get is the method table, holding nothing else.
		EXPECT_EQ(eval("getmetatable(" + ref + ") == debug.getregistry()." + c.class_name +
		               ".__index"),
		          "true");
		// Returns the method count, or the key of an entry that is not a function, so a stray
		// field is named in the failure. For ItemStack the expected text is "4".
		EXPECT_EQ(eval("(function() local n = 0 for k, v in pairs(getmetatable(" + ref +
		               ")) do if type(v) ~= 'function' then return k end n = n + 1 end "
		               "return n end)()"),
		          std::to_string(c.expected.size()))
		    << c.class_name;
		// Looks each method up on the reference itself, which proves that indexing the userdata
		// leads to the method table.
		for (const std::string &name : c.expected)
			EXPECT_EQ(eval("type(" + ref + "." + name + ")"), "function") << name;
	}
}

TEST_F(ScriptRefs, FirstArgumentMustBeTheClassesUserdata)
{
	// The calls use a dot, so the first argument is chosen freely. The check has two stages: a
	// value that is no userdata fails with "userdata expected", and a reference of another class
	// fails with the name of the class wanted.
	const struct {
		const char *call;
		const char *error;
	} cases[] = {
	    {"refs.InvRef.get_size(5, 'main')",
	     "bad argument #1 to 'get_size' (userdata expected, got number)"},
	    {"refs.InvRef.get_size(refs.EnvRef, 'main')",
	     "bad argument #1 to 'get_size' (InvRef expected, got userdata)"},
	    {"refs.InvRef.get_size(nil, 'main')", "userdata expected, got nil"},
	    {"refs.ObjectRef.getpos({})", "userdata expected, got table"},
	    {"refs.EnvRef.get_node(refs.ObjectRef, {x = 0, y = 0, z = 0})",
	     "EnvRef expected, got userdata"},
	    {"refs.NodeMetaRef.get_type(refs.ItemStack)", "NodeMetaRef expected, got userdata"},
	    {"refs.ItemStack.peek_item(refs.InvRef)", "ItemStack expected, got userdata"},
	};
	for (const auto &c : cases) {
		const std::string error = run(c.call);
		// Searched as a part of the text, so the position in front of the message does not matter.
		EXPECT_NE(error.find(c.error), std::string::npos) << c.call << ": " << error;
	}
}

// Runs both conversions inside a Lua call, because check_object_vector can raise an error. One
// vector leaves through the global pushed, the other arrives through the global given, which must
// be set beforehand.
int scalesOnTheStack(lua_State *L)
{
	push_object_vector(L, v3f(15, -5, 0));
	lua_setglobal(L, "pushed");
	lua_getglobal(L, "given");
	const v3f read = check_object_vector(L, -1);
	lua_pushnumber(L, read.X);
	lua_pushnumber(L, read.Y);
	lua_pushnumber(L, read.Z);
	// Only the top three values are returned; Lua drops the given table that still lies below
	// them.
	return 3;
}

TEST_F(ScriptRefs, ObjectUnitsAreNodesForScriptsAndYawIsRadians)
{
	ASSERT_EQ(run("given = {x = 1, y = 2.5, z = -3}"), "");
	lua_pushcfunction(L, adapted<scalesOnTheStack>);
	// Protected, so that an error in the conversion is reported as a failed assertion instead of
	// ending in the panic function.
	ASSERT_EQ(lua_pcall(L, 0, 3, 0), 0) << lua_tostring(L, -1);
	// X was pushed first and is therefore deepest, at -3. Script values grow tenfold on the way
	// in: 1, 2.5 and -3 become 10, 25 and -30.
	EXPECT_FLOAT_EQ(lua_tonumber(L, -3), 10);
	EXPECT_FLOAT_EQ(lua_tonumber(L, -2), 25);
	EXPECT_FLOAT_EQ(lua_tonumber(L, -1), -30);
	lua_pop(L, 3);
	// The opposite direction divides by ten: 15, -5 and 0 appear as 1.5, -0.5 and 0.
	EXPECT_EQ(eval("pushed.x .. ' ' .. pushed.y .. ' ' .. pushed.z"), "1.5 -0.5 0");
	// Pi radians correspond to 180 degrees in both directions; the tolerances allow for
	// floating-point rounding.
	EXPECT_NEAR(yaw_from_script(3.14159265358979), 180.0f, 1e-4);
	EXPECT_NEAR(yaw_to_script(180.0f), 3.14159265358979, 1e-6);
}

} // namespace
