// Free item stacks in scripts: the global constructor and the four methods.
#include <string>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "content/inventory.h"
#include "script/scriptrefs.h"
#include "support/scriptworld.h"

namespace
{

// A script's item table as "type name[ wear]", "nil" for none.
const char DESCRIBE[] = R"(
function desc(t)
	if t == nil then return "nil" end
	return t.type .. " " .. t.name .. (t.wear and " " .. t.wear or "")
end
)";

class ScriptItemStack : public ScriptWorldTest
{
protected:
	void SetUp() override { ASSERT_EQ(start(DESCRIBE), ""); }

	// The item text of the ItemStack in global `s`; "" for an empty stack.
	std::string stackText()
	{
		lua_getglobal(L, "s");
		void **slot = static_cast<void **>(luaL_checkudata(L, -1, ItemStack::className));
		lua_pop(L, 1);
		const InventoryItem *item = static_cast<ItemStack *>(*slot)->getItem();
		return item ? item->getItemString() : "";
	}
};

TEST_F(ScriptItemStack, ConstructorAndMethods)
{
	const struct {
		const char *code; // sets `s` and `r`
		const char *result;
		const char *stack;
	} cases[] = {
	    {"s = ItemStack() r = s:peek_item()", "nil", ""},
	    {"s = ItemStack('') r = s:peek_item()", "nil", ""},
	    {"s = ItemStack({}) r = s:peek_item()", "nil", ""},
	    {"s = ItemStack('bogus') r = s:peek_item()", "nil", ""},
	    {"s = ItemStack('node \"dirt\" 2') r = desc(s:peek_item())", "node dirt",
	     "node \"dirt\" 2"},
	    {"s = ItemStack('craft \"apple\" 3') r = desc(s:peek_item())", "craft apple",
	     "craft \"apple\" 3"},
	    {"s = ItemStack('tool \"pick\" 300') r = desc(s:peek_item())", "tool pick 300",
	     "tool \"pick\" 300"},
	    {"s = ItemStack('node \"dirt\" 2') "
	     "r = desc(s:take_item()) .. '|' .. desc(s:take_item()) .. '|' .. desc(s:take_item())",
	     "node dirt|node dirt|nil", ""},
	    {"s = ItemStack() r = desc(s:take_item())", "nil", ""},
	    // One more unit, whatever count the table's third field gives.
	    {"s = ItemStack('node \"dirt\" 2') r = s:put_item({type = 'node', name = 'dirt', "
	     "wear = 5})",
	     "true", "node \"dirt\" 3"},
	    {"s = ItemStack('node \"dirt\" 2') r = s:put_stackstring('node \"dirt\" 9')", "true",
	     "node \"dirt\" 3"},
	    {"s = ItemStack('node \"dirt\" 2') r = s:put_item({type = 'node', name = 'stone'})",
	     "false", "node \"dirt\" 2"},
	    {"s = ItemStack('tool \"pick\" 0') r = s:put_item({type = 'tool', name = 'pick', "
	     "wear = 0})",
	     "false", "tool \"pick\" 0"},
	    {"s = ItemStack('node \"dirt\" 2') r = s:put_item(nil)", "true", "node \"dirt\" 2"},
	    {"s = ItemStack('node \"dirt\" 2') r = s:put_stackstring('bogus')", "false",
	     "node \"dirt\" 2"},
	    // An empty stack takes the first unit; a tool comes as it is.
	    {"s = ItemStack() r = s:put_item({type = 'node', name = 'dirt'})", "true",
	     "node \"dirt\" 1"},
	    {"s = ItemStack() r = s:put_stackstring('craft \"apple\" 7')", "true",
	     "craft \"apple\" 1"},
	    {"s = ItemStack() r = s:put_stackstring('tool \"pick\" 300')", "true",
	     "tool \"pick\" 300"},
	    // A full count does not wrap to 0.
	    {"s = ItemStack('node \"dirt\" 65535') r = s:put_item({type = 'node', name = 'dirt'})",
	     "false", "node \"dirt\" 65535"},
	};
	for (const auto &c : cases) {
		ASSERT_EQ(run(c.code), "") << c.code;
		EXPECT_EQ(eval("r"), c.result) << c.code;
		EXPECT_EQ(stackText(), c.stack) << c.code;
	}
}

TEST_F(ScriptItemStack, BadArgumentsRaise)
{
	const struct {
		const char *code;
		const char *error;
	} cases[] = {
	    {"ItemStack():put_item(5)", "check_stack_item: Item not nil or table"},
	    {"ItemStack():put_stackstring({})", "string expected, got table"},
	    {"ItemStack():put_stackstring()", "string expected, got no value"},
	};
	for (const auto &c : cases) {
		const std::string error = run(c.code);
		EXPECT_NE(error.find(c.error), std::string::npos) << c.code << ": " << error;
	}
}

} // namespace
