/*
 * Checks the conversions between Lua values and C++ types in both directions. On the way in, a Lua
 * expression is evaluated inside a protected call, a reader takes the value at stack index -1, and
 * its result, or the Lua error, is compared as text. On the way out, a push function leaves a
 * value on the stack, which a Lua function turns into one line with sorted keys. The inventory
 * tests also keep one inventory for the length of a test, so each step there starts from the lists
 * the previous step left.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/inventory.h"
#include "content/nodedef.h"
#include "script/scriptconvert.h"
#include "script/scriptcore.h"
#include "support/logcapture.h"
#include "support/scriptfixture.h"
#include "util/pointedthing.h"

namespace
{

// Pushes the value of a Lua expression; inside a protected call.
void pushExpr(lua_State *L, const std::string &expression)
{
	// Prefixing "return " turns the expression into a chunk that yields its value. On a syntax
	// error luaL_loadstring leaves the message on the stack, which is just what lua_error raises.
	if (luaL_loadstring(L, ("return " + expression).c_str()) != 0)
		lua_error(L);
	lua_call(L, 0, 1);
}

// A one-line text of the value on top, tables with their keys sorted; pops it.
std::string showTop(lua_State *L)
{
	lua_getglobal(L, "show");
	// The function was pushed above the value, but lua_call wants it below its argument, so it is
	// moved under.
	lua_insert(L, -2);
	lua_call(L, 1, 1);
	// Copied before the pop, because the pointer belongs to a Lua string that may be collected
	// once it is off the stack.
	std::string text = lua_tostring(L, -1);
	lua_pop(L, 1);
	return text;
}

// An item kind without a table form.
class OddItem : public InventoryItem
{
public:
	explicit OddItem(IGameDef *gamedef) : InventoryItem(gamedef, 1) {}
	const char *getName() const override { return "OddItem"; }
	void serialize(std::ostream &os) const override { os << "odd"; }
	InventoryItem *clone() const override { return new OddItem(m_gamedef); }
};

class ScriptConvert : public ScriptFixture
{
protected:
	ScriptConvert()
	{
		// Ids 2048 to 2053.
		for (const char *name : {"first", "second", "third", "fourth", "fifth", "sixth"}) {
			ContentFeatures f;
			f.name = name;
			ndef()->set(name, f);
		}
		ndef()->setAlias("old_first", "first");
		// Strings are quoted without escaping, so quotes inside them appear bare in the expected
		// texts. Keys are sorted by their text, which puts 10 before 2. Entries are appended by
		// index and not with table.insert, so a test can replace that function and still use show.
		run(R"(
			function show(v)
				if type(v) ~= 'table' then return type(v) == 'string' and '"' .. v .. '"' or tostring(v) end
				local keys = {}
				for k in pairs(v) do keys[#keys + 1] = k end
				table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
				local parts = {}
				for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. '=' .. show(v[k]) end
				return '{' .. table.concat(parts, ',') .. '}'
			end)");
	}

	IWritableNodeDefManager *ndef() { return server.gamedef.ndef.get(); }

	// The reader's result text of the value of `expression`, or the Lua error message.
	template <typename Reader> std::string readWith(const std::string &expression, Reader read)
	{
		std::string text;
		const std::string error = protect([&](lua_State *L) {
			pushExpr(L, expression);
			text = read(L);
		});
		// A failure gets the prefix "error: ", which keeps a message apart from a reader's
		// ordinary result.
		return error.empty() ? text : "error: " + error;
	}

	struct ReadCase {
		const char *value;
		const char *result;
	};
	// Each value read with `read` gives its result.
	template <typename Reader>
	void expectReads(std::initializer_list<ReadCase> cases, Reader read)
	{
		for (const ReadCase &c : cases)
			EXPECT_EQ(readWith(c.value, read), c.result) << c.value;
	}

	// What `push` leaves on the stack, shown.
	template <typename Pusher> std::string pushed(Pusher push)
	{
		std::string text;
		// An error raised by the push shows up as a failed comparison with its message, and the
		// returned text stays empty. The push must leave its value on top, since showTop formats
		// and pops just that one.
		EXPECT_EQ(protect([&](lua_State *L) {
			          push(L);
			          text = showTop(L);
		          }),
		          "");
		return text;
	}
};

// Default stream formatting drops trailing zeros, so 10.0 shows as "10" and 1.5 as "1.5".
std::string show(v3f v)
{
	std::ostringstream os;
	os << v.X << "," << v.Y << "," << v.Z;
	return os.str();
}

// The negative halves matter: floor(x + 0.5) would turn -1.5 into -1 instead of -2, and rounding
// to even would turn 2.5 into 2 instead of 3. Values beyond the s16 range stop at its ends, 32767
// and -32768.
TEST(ScriptConvertRounding, HalvesRoundAwayFromZero)
{
	const struct {
		f32 in;
		s16 out;
	} cases[] = {{0.5f, 1}, {-0.5f, -1},   {0.49f, 0},      {-1.5f, -2},
	             {2.5f, 3}, {1e9f, 32767}, {-1e9f, -32768}, {0, 0}};
	for (const auto &c : cases)
		EXPECT_EQ(round_to_node_position(v3f(c.in, c.in, c.in)), v3s16(c.out, c.out, c.out))
		    << c.in;
}

TEST_F(ScriptConvert, VectorsAndBoxes)
{
	auto v3 = [](lua_State *L) { return show(read_v3f(L, -1)); };
	auto checked = [](lua_State *L) { return show(check_v3f(L, -1)); };
	auto v2s = [](lua_State *L) {
		const v2s16 v = read_v2s16(L, -1);
		return std::to_string(v.X) + "," + std::to_string(v.Y);
	};
	// The last argument scales each coordinate, so {1, 2, 3, 4, 5} gives 10 to 50, and the missing
	// sixth number counts as 0.
	auto box10 = [](lua_State *L) {
		const auto b = read_box(L, -1, 10);
		return show(b.MinEdge) + ";" + show(b.MaxEdge);
	};
	auto box1 = [](lua_State *L) {
		const auto b = read_box(L, -1, 1);
		return show(b.MinEdge) + ";" + show(b.MaxEdge);
	};
	// read_v3f takes a field that is not a number as 0, while check_v3f raises an error naming the
	// field. A value that is no table at all is an error even for read_v3f.
	EXPECT_EQ(readWith("{x = 1.5, y = 'a', z = {}}", v3), "1.5,0,0");
	EXPECT_EQ(readWith("{x = 1, y = 2, z = -3}", checked), "1,2,-3");
	const std::string refused = readWith("{x = 1, y = 'a', z = 3}", checked);
	EXPECT_NE(refused.find("bad argument"), std::string::npos) << refused;
	EXPECT_NE(refused.find("field \"y\": number expected, got string"), std::string::npos);
	EXPECT_NE(readWith("5", v3).find("table expected, got number"), std::string::npos);
	// Fractions are cut toward zero here, -1.7 to -1, unlike the rounding of
	// round_to_node_position; 1e9 is clamped to 32767.
	EXPECT_EQ(readWith("{x = -1.7, y = 1e9}", v2s), "-1,32767");
	EXPECT_EQ(readWith("{}", v2s), "0,0");
	EXPECT_EQ(readWith("{1, 2, 3, 4, 5}", box10), "10,20,30;40,50,0");
	EXPECT_EQ(readWith("{-0.5, 0, 0.5, 1, 2, 3}", box1), "-0.5,0,0.5;1,2,3");
	EXPECT_EQ(pushed([](lua_State *L) { push_v3f(L, v3f(1.5f, -2, 0)); }), "{x=1.5,y=-2,z=0}");
	EXPECT_EQ(pushed([](lua_State *L) { push_v3s16(L, v3s16(1, -2, 3)); }), "{x=1,y=-2,z=3}");
}

TEST_F(ScriptConvert, Nodes)
{
	IWritableNodeDefManager *nodes = ndef();
	// For id 2053 just the low four bits of param2 come back, 7 out of 0x57. Air gives the whole
	// byte, 0x57 = 87.
	EXPECT_EQ(pushed([&](lua_State *L) { push_node(L, MapNode(2053, 3, 0x57), nodes); }),
	          "{name=\"sixth\",param1=3,param2=7}");
	EXPECT_EQ(pushed([&](lua_State *L) { push_node(L, MapNode(CONTENT_AIR, 0, 0x57), nodes); }),
	          "{name=\"air\",param1=0,param2=87}");

	auto node = [&](lua_State *L) {
		const MapNode n = read_node(L, -1, nodes);
		// Masked to the four bits that a node with such a high id reports as its param2.
		return std::to_string(n.getContent()) + " " + std::to_string(n.param1) + " " +
		       std::to_string(n.param2 & 0x0f);
	};
	// A param1 of 300 wraps modulo 256 to 44, an alias resolves to the id of its target, and an
	// unknown name gives id 127 without an error. A name of the wrong type does raise one.
	expectReads({{"{name = 'first'}", "2048 0 0"},
	             {"{name = 'first', param1 = 300, param2 = 9}", "2048 44 9"},
	             {"{name = 'old_first'}", "2048 0 0"},
	             {"{name = 'nothing like it'}", "127 0 0"}},
	            node);
	EXPECT_NE(
	    readWith("{name = true}", node).find("field \"name\": string expected, got boolean"),
	    std::string::npos);
}

TEST_F(ScriptConvert, Colours)
{
	auto colour = [](lua_State *L) {
		char text[16];
		snprintf(text, sizeof(text), "%08X", read_argb8(L, -1).color);
		return std::string(text);
	};
	// Alpha comes first in the hex text. A missing or non-numeric channel is 0, alpha included,
	// and 300 wraps to 44, which is 2C.
	expectReads({{"{r = 255}", "00FF0000"},
	             {"{a = 128, r = 1, g = 2, b = 3}", "80010203"},
	             {"{a = 'opaque', r = 300}", "002C0000"}},
	            colour);
}

TEST_F(ScriptConvert, FieldReaders)
{
	auto boolean = [](lua_State *L) {
		bool value = false;
		get_bool_field(L, -1, "f", value);
		return std::string(value ? "true" : "false");
	};
	// The starting value "kept" reveals whether the reader wrote anything: a table leaves it
	// alone, while the number 5 is converted to "5".
	auto text = [](lua_State *L) {
		std::string value = "kept";
		get_string_field(L, -1, "f", value);
		return value;
	};
	auto integer = [](lua_State *L) {
		return std::to_string(get_int_field_default(L, -1, "f", 9));
	};
	auto number = [](lua_State *L) {
		f32 value = 0.25f;
		get_float_field(L, -1, "f", value);
		return std::to_string(value);
	};
	// The entry with a null name ends the list. Being static, the array can be used in the lambda
	// below without a capture.
	static const EnumString kinds[] = {{1, "normal"}, {2, "liquid"}, {0, nullptr}};
	auto kind = [](lua_State *L) {
		// The fallback 7 is no value in kinds, so a 7 can only mean that nothing matched. Matching
		// is case-sensitive: 'Normal' falls back.
		return std::to_string(get_enum_field(L, -1, "f", kinds, 7));
	};
	// std::function lets lambdas of different types share one array. The rows show that 1 and
	// 'true' do not count as true, that -2.7 is cut to -2, and that 1e20 is clamped to the largest
	// 32-bit int.
	const struct {
		const char *table;
		std::function<std::string(lua_State *)> read;
		const char *result;
	} cases[] = {
	    {"{f = 1}", boolean, "false"},
	    {"{f = 'true'}", boolean, "false"},
	    {"{f = true}", boolean, "true"},
	    {"{f = 5}", text, "5"},
	    {"{f = {}}", text, "kept"},
	    {"{f = 'x'}", text, "x"},
	    {"{f = -2.7}", integer, "-2"},
	    {"{f = 'x'}", integer, "9"},
	    {"{f = 1e20}", integer, "2147483647"},
	    {"{f = 1.5}", number, "1.500000"},
	    {"{f = 'fast'}", number, "0.250000"},
	    {"{f = 'liquid'}", kind, "2"},
	    {"{f = 'Normal'}", kind, "7"},
	    {"{}", kind, "7"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(readWith(c.table, c.read), c.result) << c.table;
	auto required = [](lua_State *L) { return get_string_field_required(L, -1, "f"); };
	EXPECT_EQ(readWith("{f = 5}", required), "5");
	EXPECT_NE(readWith("{}", required).find("field \"f\": string expected, got nil"),
	          std::string::npos);
}

TEST_F(ScriptConvert, ItemTables)
{
	IGameDef *gamedef = &server.gamedef;
	// The counts 5 and 2 do not appear in the tables, and wear is pushed as a string, not a
	// number.
	const struct {
		std::shared_ptr<InventoryItem> item;
		const char *table;
	} pushes[] = {
	    {std::make_shared<MaterialItem>(gamedef, "first", 5), "{name=\"first\",type=\"node\"}"},
	    {std::make_shared<CraftItem>(gamedef, "lump", 2), "{name=\"lump\",type=\"craft\"}"},
	    {std::make_shared<ToolItem>(gamedef, "pick", 100),
	     "{name=\"pick\",type=\"tool\",wear=\"100\"}"},
	    {nullptr, "nil"},
	};
	for (const auto &c : pushes)
		EXPECT_EQ(pushed([&](lua_State *L) { push_stack_item(L, c.item.get()); }), c.table);
	// Has to exist before the push below, whose message it captures.
	LogCapture log(LOGLEVEL_ERROR);
	OddItem odd(gamedef);
	EXPECT_EQ(pushed([&](lua_State *L) { push_stack_item(L, &odd); }), "nil");
	EXPECT_TRUE(log.has(LOGLEVEL_ERROR, "push_stack_item: Unknown item name: \"OddItem\""));

	auto check = [&](lua_State *L) {
		std::unique_ptr<InventoryItem> item = check_stack_item(L, -1, gamedef);
		return item ? item->getItemString() : std::string("none");
	};
	// The wear field fills the last place of the item string whatever the type, so a craft item
	// with wear '3' becomes a stack of 3. Without it the number is 1. A numeric string works as
	// well as a number.
	expectReads({{"{type = 'tool', name = 'pick', wear = 100}", "tool \"pick\" 100"},
	             {"{type = 'node', name = 'first'}", "node \"first\" 1"},
	             {"{type = 'craft', name = 'lump', wear = '3'}", "craft \"lump\" 3"},
	             {"nil", "none"}},
	            check);
	const struct {
		const char *value;
		const char *error;
	} refused[] = {
	    {"5", "check_stack_item: Item not nil or table"},
	    {"{type = 'bogus'}", "check_stack_item: internal error (itemstring=\"bogus \"\" 1\")"},
	};
	for (const auto &c : refused) {
		const std::string error = readWith(c.value, check);
		// Only the start and the end are compared, which leaves room for position text that Lua
		// may put before the message.
		EXPECT_EQ(error.compare(0, 7, "error: "), 0) << error;
		EXPECT_EQ(error.substr(error.size() - strlen(c.error)), c.error) << error;
	}
}

class ScriptInventoryLists : public ScriptConvert
{
protected:
	// Sets inv's list "main" from the expression's value; the Lua error or "".
	std::string setList(const std::string &expression, int forcesize = -1)
	{
		return protect([&](lua_State *L) {
			pushExpr(L, expression);
			// The table just pushed is at index -1. With a forcesize of -1 the list takes its size
			// from the table.
			inventory_set_list_from_table(L, &inv, "main", -1, &server.gamedef,
			                              forcesize);
		});
	}

	std::string getList(const std::string &name = "main")
	{
		return pushed([&](lua_State *L) { inventory_get_list_to_table(L, &inv, name); });
	}

	Inventory inv;
};

TEST_F(ScriptInventoryLists, SetFromTables)
{
	const char *three = "{'node \"first\" 1', '', 'craft \"lump\" 4'}";
	// The forced size pads three entries to 32 slots. The empty string makes an empty slot, so two
	// are used, and Lua's entry 3 is slot 2 in C++.
	EXPECT_EQ(setList(three, 32), "");
	ASSERT_NE(inv.getList("main"), nullptr);
	EXPECT_EQ(inv.getList("main")->getSize(), 32u);
	EXPECT_EQ(inv.getList("main")->getUsedSlots(), 2u);
	EXPECT_EQ(inv.getList("main")->getItem(2)->getItemString(), "craft \"lump\" 4");

	EXPECT_EQ(setList(three), "");
	EXPECT_EQ(inv.getList("main")->getSize(), 3u);
	EXPECT_EQ(getList(), "{1=\"node \"first\" 1\",2=\"\",3=\"craft \"lump\" 4\"}");
	// Scripts can overwrite library functions, so inventory_get_list_to_table must build its
	// result without calling the global table.insert.
	EXPECT_EQ(run("table.insert = function() error('replaced') end"), "");
	EXPECT_EQ(getList(), "{1=\"node \"first\" 1\",2=\"\",3=\"craft \"lump\" 4\"}");
	EXPECT_EQ(getList("other"), "nil");

	EXPECT_EQ(setList("{'node \"second\" 1'}", 2), "");
	EXPECT_EQ(getList(), "{1=\"node \"second\" 1\",2=\"\"}");

	// Nil deletes the list itself, which differs from an empty table, as getList then returns a
	// null pointer.
	EXPECT_EQ(setList("nil"), "");
	EXPECT_EQ(inv.getList("main"), nullptr);
}

TEST_F(ScriptInventoryLists, RefusedTablesChangeNothing)
{
	ASSERT_EQ(setList("{'node \"first\" 1'}"), "");
	// Leaves room for exactly 10 more slots, since the limit covers all lists of the inventory
	// together. The list being replaced does not count: "main" already holds one slot, yet 10 are
	// accepted below and 11 refused.
	inv.addList("other", INVENTORY_SLOTS_MAX - 10);
	const struct {
		std::string table;
		int forcesize;
		const char *error;
	} cases[] = {
	    {"{'node \"first\" 1', 5}", -1, "string expected, got number"},
	    {"5", -1, "table expected, got number"},
	    {"(function() local t = {} for i = 1, 4097 do t[i] = '' end return t end)()", -1,
	     "inventory list too large"},
	    {"{}", 11, "inventory list too large"},
	};
	for (const auto &c : cases) {
		const std::string error = setList(c.table, c.forcesize);
		EXPECT_NE(error.find(c.error), std::string::npos) << c.table << ": " << error;
		// The old content must survive each refusal. The first case has a valid entry before the
		// bad one, so a list written while still being checked would show up here.
		EXPECT_EQ(getList(), "{1=\"node \"first\" 1\"}") << c.table;
	}
	EXPECT_EQ(setList("{}", 10), "");
	EXPECT_EQ(inv.getList("main")->getSize(), 10u);
}

TEST_F(ScriptInventoryLists, BadItemStringLeavesItsSlotEmpty)
{
	LogCapture log(LOGLEVEL_ERROR);
	// Lua turns the \n into a real newline, which the log shows escaped as \x0a. An unreadable
	// string costs only its own slot, whereas an entry of the wrong type refuses the whole table.
	EXPECT_EQ(setList("{'node \"first\" 1', 'garbage\\n', 'craft \"lump\" 2'}"), "");
	EXPECT_EQ(getList(), "{1=\"node \"first\" 1\",2=\"\",3=\"craft \"lump\" 2\"}");
	EXPECT_TRUE(log.has(LOGLEVEL_ERROR,
	                    "inventory_set_list_from_table: invalid item string \"garbage\\x0a\""));
}

TEST_F(ScriptConvert, ToolDefinitions)
{
	EXPECT_EQ(pushed([](lua_State *L) {
		          // push_tool_digging_spec fills the table on top of the stack and does not create
		          // one.
		          lua_newtable(L);
		          push_tool_digging_spec(L, ToolDiggingSpec());
	          }),
	          "{basedurability=50,basetime=0.75,dd_crackiness=0,dd_crumbliness=0,"
	          "dd_cuttability=0,dd_weight=0,dt_crackiness=0,dt_crumbliness=0,dt_cuttability=0,"
	          "dt_weight=0,full_punch_interval=2}");
	auto roundTrip = [](lua_State *L) {
		// Read before the new table is pushed, while index -1 still means the input.
		const ToolDefinition def = read_tool_definition(L, -1);
		lua_newtable(L);
		push_tool_digging_spec(L, def.properties);
		return def.imagename + " " + showTop(L);
	};
	// Fields that are missing or not numbers keep the defaults of ToolDiggingSpec, so 'fast'
	// leaves basetime at 0.75. The numeric image becomes the string "5".
	EXPECT_EQ(readWith("{image = 5, basetime = 'fast', dd_weight = 3, full_punch_interval = 1}",
	                   roundTrip),
	          "5 {basedurability=50,basetime=0.75,dd_crackiness=0,dd_crumbliness=0,"
	          "dd_cuttability=0,dd_weight=3,dt_crackiness=0,dt_crumbliness=0,dt_cuttability=0,"
	          "dt_weight=0,full_punch_interval=1}");
	// A table as image gives an empty name, so the text starts with the separating space.
	EXPECT_EQ(readWith("{image = {}}", roundTrip).substr(0, 2), " {");
}

TEST_F(ScriptConvert, PointedThings)
{
	// A plain string stands in the table of references under id 7, so the test can recognise what
	// was looked up without a real object.
	ASSERT_EQ(run("voxelund.object_refs[7] = 'ref of 7'"), "");
	PointedThing node;
	node.type = POINTEDTHING_NODE;
	node.node_under = v3s16(1, 2, 3);
	node.node_above = v3s16(1, 3, 3);
	PointedThing object;
	object.type = POINTEDTHING_OBJECT;
	object.object_id = 7;
	// Id 8 has no entry, so the lookup gives nil and the ref field is absent from the result.
	PointedThing absent = object;
	absent.object_id = 8;
	PointedThing odd;
	// A type outside the known ones is pushed as "nothing", just like a default PointedThing.
	odd.type = static_cast<PointedThingType>(9);
	const struct {
		PointedThing pointed;
		const char *table;
	} cases[] = {
	    {node, "{above={x=1,y=3,z=3},type=\"node\",under={x=1,y=2,z=3}}"},
	    {object, "{ref=\"ref of 7\",type=\"object\"}"},
	    {absent, "{type=\"object\"}"},
	    {odd, "{type=\"nothing\"}"},
	    {PointedThing(), "{type=\"nothing\"}"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(pushed([&](lua_State *L) { push_pointed_thing(L, c.pointed); }), c.table);
}

} // namespace
