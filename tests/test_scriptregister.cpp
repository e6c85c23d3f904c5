/*
 * Feeds Lua registration calls to the script core and checks what ends up in the C++ definition
 * managers, the Lua tables and the log. A test loads a snippet under a mod name, takes an empty
 * string as success and error text as a refusal, then reads the outcome back through the server's
 * managers or by evaluating a Lua expression. Snippets within a test share one Lua state, so later
 * ones see the tables, names and defaults left by earlier ones. The last test calls the same
 * functions with no mod name set and expects them to be refused.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/craftdef.h"
#include "content/craftitemdef.h"
#include "content/nodedef.h"
#include "content/tooldef.h"
#include "script/scriptcore.h"
#include "support/logcapture.h"
#include "support/scriptfixture.h"

namespace
{

// Runs Lua text as the script of a mod, so registrations are allowed.
class Registration : public ScriptFixture
{
protected:
	// The scope object lives until run() has returned, so the mod name is set for this snippet
	// alone. Calling run() directly, as the last test does, leaves the name unset.
	std::string load(const std::string &code, const std::string &modname = "mymod")
	{
		CurrentModNameScope scope(L, modname);
		return run(code);
	}

	// Looks the name up on every call, so a test that registers a name twice sees the newer
	// record.
	const ContentFeatures &node(const std::string &name)
	{
		return server.gamedef.ndef->get(name);
	}
};

// The definition is the inside of a Lua table without its braces; check gets the record that the
// registration produced.
struct NodeCase {
	const char *definition;
	std::function<void(const ContentFeatures &)> check;
};

// Each case registers a node name of its own, "mymod:n0", "mymod:n1" and so on, so no case can
// pass on what an earlier one stored.
TEST_F(Registration, NodeDefinitionsBecomeRecords)
{
	using Box = irr::core::aabbox3d<f32>;
	const std::vector<NodeCase> cases = {
	    {"tile_images = {'a'}",
	     [](const ContentFeatures &f) {
		     // A single name is spread over every face.
		     for (const std::string &t : f.tile_images)
			     EXPECT_EQ(t, "a");
	     }},
	    {"tile_images = {'a', 'b'}",
	     [](const ContentFeatures &f) {
		     EXPECT_EQ(f.tile_images[0], "a");
		     // The last name given fills the remaining faces, so 'a', 'b' becomes a, b, b, b, b,
		     // b.
		     for (int i = 1; i < 6; i++)
			     EXPECT_EQ(f.tile_images[i], "b");
	     }},
	    {"tile_images = {'1', '2', '3', '4', '5', '6', '7', '8'}",
	     [](const ContentFeatures &f) {
		     // Eight names are given but there are six faces: "1" to "6" are kept in order, and
		     // "7" and "8" must cause no error.
		     for (int i = 0; i < 6; i++)
			     EXPECT_EQ(f.tile_images[i], std::to_string(i + 1));
	     }},
	    {"tile_images = {'a', 5}",
	     [](const ContentFeatures &f) { EXPECT_EQ(f.tile_images[1], "5"); }},
	    {"tile_images = {'a', true}",
	     [](const ContentFeatures &f) {
		     EXPECT_EQ(f.tile_images[0], "a");
		     // Lua converts the number 5 to text but not a boolean, so true reads as an empty
		     // name. As the last entry, that empty name also fills the later faces.
		     for (int i = 1; i < 6; i++)
			     EXPECT_EQ(f.tile_images[i], "");
	     }},
	    {"tile_images = {}",
	     [](const ContentFeatures &f) {
		     // An empty list still leaves a visible texture on the faces and in the inventory
		     // image.
		     for (const std::string &t : f.tile_images)
			     EXPECT_EQ(t, "unknown_block.png");
		     EXPECT_EQ(f.inventory_image, "unknown_block.png");
	     }},
	    {"paramtype = 'light'",
	     [](const ContentFeatures &f) { EXPECT_TRUE(f.light_propagates); }},
	    {"drawtype = 'Normal', liquidtype = 'source'",
	     [](const ContentFeatures &f) {
		     EXPECT_EQ(f.drawtype, NDT_NORMAL);
		     EXPECT_EQ(f.liquid_type, 2);
	     }},
	    {"drawtype = 'plantlike', alpha = 300, walkable = 0",
	     [](const ContentFeatures &f) {
		     EXPECT_EQ(f.drawtype, NDT_PLANTLIKE);
		     // Alpha wraps to eight bits: 300 - 256 = 44.
		     EXPECT_EQ(f.alpha, 44);
		     // In Lua only nil and false count as false, so walkable = 0 means true.
		     EXPECT_TRUE(f.walkable);
	     }},
	    {"",
	     [](const ContentFeatures &f) {
		     // Without a material table the node cannot be dug, while the empty table in the next
		     // case makes it normally diggable.
		     EXPECT_EQ(f.material.diggability, DIGGABLE_NOT);
		     EXPECT_FALSE(f.light_propagates);
		     EXPECT_EQ(f.extra_dug_item_rarity, 2);
		     EXPECT_FLOAT_EQ(f.furnace_burntime, -1.0f);
	     }},
	    {"material = {}",
	     [](const ContentFeatures &f) { EXPECT_EQ(f.material.diggability, DIGGABLE_NORMAL); }},
	    {"material = {diggability = 'constant', constant_time = 2, weight = 3}",
	     [](const ContentFeatures &f) {
		     EXPECT_EQ(f.material.diggability, DIGGABLE_CONSTANT);
		     EXPECT_FLOAT_EQ(f.material.constant_time, 2);
		     EXPECT_FLOAT_EQ(f.material.weight, 3);
	     }},
	    {"selection_box = {type = 'fixed', fixed = {-0.5, -0.5, -0.5, 0.5, 0, 0.5}}",
	     [](const ContentFeatures &f) {
		     EXPECT_EQ(f.selection_box.type, NODEBOX_FIXED);
		     // Script boxes are in node units and are stored times 10, so -0.5 becomes -5.
		     EXPECT_EQ(f.selection_box.fixed, Box(-5, -5, -5, 5, 0, 5));
		     // Only the fixed box was given; the wall boxes keep their defaults.
		     EXPECT_EQ(f.selection_box.wall_top, NodeBox().wall_top);
	     }},
	    {"special_materials = {{image = 'x'}, {image = 'y', backface_culling = false}}",
	     [](const ContentFeatures &f) {
		     EXPECT_EQ(f.special_material_specs[0].image, "x");
		     EXPECT_TRUE(f.special_material_specs[0].backface_culling);
		     EXPECT_EQ(f.special_material_specs[1].image, "y");
		     EXPECT_FALSE(f.special_material_specs[1].backface_culling);
	     }},
	    {"liquid_viscosity = 7, light_source = 13, damage_per_second = 8.9, "
	     "post_effect_color = {a = 1, r = 2, g = 3, b = 4}, metadata_name = 'chest'",
	     [](const ContentFeatures &f) {
		     EXPECT_EQ(f.liquid_viscosity, 7);
		     EXPECT_EQ(f.light_source, 13);
		     // The fraction is cut off, not rounded: 8.9 gives 8.
		     EXPECT_EQ(f.damage_per_second, 8u);
		     // SColor takes alpha first, so the arguments follow a, r, g, b.
		     EXPECT_EQ(f.post_effect_color, irr::video::SColor(1, 2, 3, 4));
		     EXPECT_EQ(f.metadata_name, "chest");
	     }},
	};
	for (size_t i = 0; i < cases.size(); i++) {
		SCOPED_TRACE(cases[i].definition);
		const std::string name = "mymod:n" + std::to_string(i);
		// A failed registration ends the test here, because the check below would otherwise look
		// at a record that was never made.
		ASSERT_EQ(
		    load("voxelund.register_node('" + name + "', {" + cases[i].definition + "})"),
		    "");
		cases[i].check(node(name));
		// No case sets what the node drops, so it must drop one of itself, under its full name
		// with the mod prefix.
		EXPECT_EQ(node(name).dug_item, "NodeItem \"" + name + "\" 1");
	}
}

TEST_F(Registration, DeprecatedAndSurplusFieldsAreLogged)
{
	LogCapture log(LOGLEVEL_INFO);
	ASSERT_EQ(load("voxelund.register_node(':lamp', {paramtype = 'light', "
	               "light_propagates = false})"),
	          "");
	// The value derived from paramtype wins over the explicit false.
	EXPECT_TRUE(node("lamp").light_propagates);
	const std::vector<std::string> texts = log.texts();
	auto warning = std::find(texts.begin(), texts.end(),
	                         "WARNING: field \"light_propagates\": deprecated: determined "
	                         "from paramtype");
	ASSERT_NE(warning, texts.end());
	// Searching only up to the warning proves that a stack traceback was logged before it.
	EXPECT_TRUE(std::any_of(texts.begin(), warning, [](const std::string &text) {
		return text.find("stack traceback:") != std::string::npos;
	}));

	// Lines from the first half must not satisfy the checks below.
	log.clear();
	ASSERT_EQ(load("voxelund.register_node(':three', {special_materials = "
	               "{{image = 'a'}, {image = 'b'}, {image = 'c'}}})"),
	          "");
	EXPECT_EQ(node("three").special_material_specs[1].image, "b");
	EXPECT_TRUE(log.has(LOGLEVEL_INFO,
	                    "WARNING: field \"special_materials\": only 2 entries are used"));
	// A surplus entry is only logged, but an entry that is not a table fails the whole
	// registration.
	EXPECT_NE(load("voxelund.register_node(':bad', {special_materials = {5}})"), "");
}

TEST_F(Registration, DefaultsReadThroughOnlyWithTheirIndex)
{
	// A Lua metatable passes on missing fields only through its __index. The first defaults table
	// points __index at itself and so supplies walkable = false; the second has no __index and
	// supplies nothing.
	ASSERT_EQ(load("local d = {walkable = false} d.__index = d "
	               "voxelund.register_nodedef_defaults(d) "
	               "voxelund.register_node(':soft', {}) "
	               "voxelund.register_nodedef_defaults({walkable = false}) "
	               "voxelund.register_node(':hard', {})"),
	          "");
	EXPECT_FALSE(node("soft").walkable);
	EXPECT_TRUE(node("hard").walkable);
	EXPECT_EQ(eval("voxelund.registered_nodes.hard.walkable"), "nil");
	ASSERT_EQ(load("local d = {climbable = true} d.__index = d "
	               "voxelund.register_nodedef_defaults(d) "
	               "voxelund.register_node(':ladder', {})"),
	          "");
	EXPECT_EQ(eval("voxelund.registered_nodes.ladder.climbable"), "true");
	// rawget ignores the metatable, which shows that the default is looked up when read and not
	// copied into the definition.
	EXPECT_EQ(eval("rawget(voxelund.registered_nodes.ladder, 'climbable')"), "nil");
}

TEST_F(Registration, NodeNamesIdsAndAliases)
{
	ASSERT_EQ(load("voxelund.register_node(':rock', {tile_images = {'a'}})"), "");
	const u16 id = server.gamedef.ndef->getId("rock");
	ASSERT_EQ(load("voxelund.register_node(':rock', {tile_images = {'b'}})"), "");
	// Registering a name again replaces its definition but keeps its id, so content already stored
	// under that id stays valid.
	EXPECT_EQ(server.gamedef.ndef->getId("rock"), id);
	EXPECT_EQ(node("rock").tile_images[0], "b");

	ASSERT_EQ(load("voxelund.alias_node('pebble', 'rock')"), "");
	EXPECT_EQ(server.gamedef.ndef->getId("pebble"), id);

	const char *const refused[] = {
	    "voxelund.register_node(5)",
	    "voxelund.register_node(':x', 5)",
	    "voxelund.register_nodedef_defaults('x')",
	    "voxelund.alias_node('a')",
	    "voxelund.register_node('bar', {})",
	    "voxelund.register_node('', {})",
	};
	// Wrong argument types, a missing argument, a name without prefix and an empty name must all
	// come back as error text.
	for (const char *code : refused)
		EXPECT_NE(load(code), "") << code;
	EXPECT_NE(load("voxelund.register_node('bar', {})").find("\"modname:\" or \":\" prefix"),
	          std::string::npos);
}

TEST_F(Registration, ToolsCraftItemsAndEntities)
{
	ASSERT_EQ(load("voxelund.register_tool(':pick', {image = 5, basetime = 0.25, "
	               "dt_weight = 'x'})"),
	          "");
	const ToolDefinition *tool = server.gamedef.tdef->getToolDefinition("pick");
	ASSERT_NE(tool, nullptr);
	// The image number is converted to text, but 'x' is not a number, so dt_weight stays at 0.
	EXPECT_EQ(tool->imagename, "5");
	EXPECT_FLOAT_EQ(tool->properties.basetime, 0.25f);
	EXPECT_FLOAT_EQ(tool->properties.dt_weight, 0);

	ASSERT_EQ(load("voxelund.register_craftitem(':drop', {on_drop = function() end, "
	               "dropcount = 5}) "
	               "voxelund.register_craftitem(':use', {on_use = function() end}) "
	               "voxelund.register_craftitem(':nouse', {on_use = function() end, "
	               "usable = false}) "
	               "voxelund.register_craftitem(':plain', {})"),
	          "");
	ICraftItemDefManager *cidef = server.gamedef.cidef.get();
	// An on_drop callback forces the drop count to 1, whatever the script asked for.
	EXPECT_EQ(cidef->getCraftItemDefinition("drop")->dropcount, 1);
	EXPECT_TRUE(cidef->getCraftItemDefinition("use")->usable);
	// An on_use callback makes an item usable unless the script says usable = false.
	EXPECT_FALSE(cidef->getCraftItemDefinition("nouse")->usable);
	EXPECT_EQ(cidef->getCraftItemDefinition("plain")->dropcount, -1);
	EXPECT_EQ(cidef->getCraftItemDefinition("plain")->stack_max, 99);
	EXPECT_FALSE(cidef->getCraftItemDefinition("plain")->usable);
	EXPECT_EQ(eval("type(voxelund.registered_craftitems.drop.on_drop)"), "function");

	ASSERT_EQ(load("t = {} voxelund.register_entity(':foo', t)"), "");
	// The script's own table is stored, not a copy, so later changes to t also reach the
	// registered entity.
	EXPECT_EQ(eval("voxelund.registered_entities.foo == t"), "true");
	// The table key loses the leading colon, but the name field keeps it as written.
	EXPECT_EQ(eval("t.name"), ":foo");
	EXPECT_EQ(eval("t.__index == t"), "true");
	EXPECT_EQ(eval("getmetatable(t) == debug.getregistry()['voxelund.entity']"), "true");

	ASSERT_EQ(load("voxelund.alias_tool('old_pick', 'pick') "
	               "voxelund.alias_craftitem('old_drop', 'drop')"),
	          "");
	EXPECT_NE(server.gamedef.tdef->getToolDefinition("old_pick"), nullptr);
	EXPECT_NE(cidef->getCraftItemDefinition("old_drop"), nullptr);
}

TEST_F(Registration, RecipesAreCheckedRowByRow)
{
	LogCapture log(LOGLEVEL_INFO);
	// Counts log lines that begin with the text: rfind from position 0 can match only at the
	// start, and the comparison adds 0 or 1.
	auto registered = [&log]() {
		int count = 0;
		for (const std::string &text : log.texts())
			count += text.rfind("registerCraft: registering", 0) == 0;
		return count;
	};
	ASSERT_EQ(load("voxelund.register_craft({output = 'node \"b\" 1', "
	               "recipe = {{'node \"a\" 1', ''}, {'', 'node \"a\" 1'}}})"),
	          "");
	EXPECT_EQ(registered(), 1);

	// Rows must be equally wide; here the widths are 2, 2 and 3.
	EXPECT_NE(load("voxelund.register_craft({output = 'x', recipe = {{'a', 'b'}, {'a', "
	               "'b'}, {'a', 'b', 'c'}}})")
	              .find("Invalid crafting recipe (output=\"x\")"),
	          std::string::npos);
	EXPECT_NE(
	    load("voxelund.register_craft({output = 5, recipe = {{'a'}}})").find("bad argument #1"),
	    std::string::npos);
	EXPECT_NE(load("voxelund.register_craft({output = 'x', recipe = {{'a', 1}}})"), "");
	// None of the three refused recipes reached the manager.
	EXPECT_EQ(registered(), 1);

	// A row of four is well formed, so the script sees no error. The recipe is dropped later, with
	// only a log line to show for it.
	ASSERT_EQ(load("voxelund.register_craft({output = 'x', recipe = {{'a', 'b', 'c', 'd'}}})"),
	          "");
	EXPECT_TRUE(log.textContains("registerCraft: input size is larger than 3x3, ignoring"));
}

TEST_F(Registration, BlockModifierRulesTakeTheLowestFreeId)
{
	LogCapture log(LOGLEVEL_INFO);
	// Ids 1 to 3 are taken and 2 is then freed, so the fourth rule gets 2 and not 4.
	ASSERT_EQ(load("for i = 1, 3 do voxelund.register_abm({}) end "
	               "voxelund.registered_abms[2] = nil "
	               "voxelund.register_abm({mark = true})"),
	          "");
	for (const char *line : {"register_abm: id=1", "register_abm: id=2", "register_abm: id=3"})
		EXPECT_TRUE(log.has(LOGLEVEL_INFO, line)) << line;
	EXPECT_EQ(eval("voxelund.registered_abms[2].mark"), "true");
	EXPECT_NE(load("voxelund.register_abm(5)"), "");
}

TEST_F(Registration, EveryFunctionIsRefusedOutsideLoading)
{
	const char *const calls[] = {
	    "register_nodedef_defaults({})",
	    "register_entity(':e', {})",
	    "register_tool(':t', {})",
	    "register_craftitem(':c', {})",
	    "register_node(':n', {})",
	    "register_craft({output = 'x', recipe = {}})",
	    "register_abm({})",
	    "alias_node('a', 'b')",
	    "alias_tool('a', 'b')",
	    "alias_craftitem('a', 'b')",
	};
	for (const char *call : calls) {
		const std::string function =
		    std::string(call).substr(0, std::string(call).find('('));
		// The error names the function that was called: the text before the bracket, such as
		// alias_node for "alias_node('a', 'b')".
		EXPECT_NE(run(std::string("voxelund.") + call)
		              .find(function + ": registrations are only allowed while mods load"),
		          std::string::npos)
		    << call;
	}
	// The refusals must also leave nothing behind: the node name has no id, and next() gives nil
	// on an empty table.
	EXPECT_EQ(server.gamedef.ndef->getId("n"), CONTENT_IGNORE);
	EXPECT_EQ(eval("next(voxelund.registered_abms)"), "nil");
	EXPECT_EQ(eval("next(voxelund.registered_entities)"), "nil");
}

} // namespace
