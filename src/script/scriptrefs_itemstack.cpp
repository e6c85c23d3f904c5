// The methods of ItemStack and its global constructor.
#include <limits>

#include "content/inventory.h"
#include "script/scriptconvert.h"
#include "script/scriptrefs.h"
#include "script/scriptserver.h"

namespace
{

IGameDef *gamedef(lua_State *L)
{
	return get_server(L)->getGameDef();
}

// Takes one unit of `item` into the stack: the first unit of an empty stack (a tool as it
// is), one more of the same kind otherwise. A full count cannot grow.
bool putOne(ItemStack *stack, std::unique_ptr<InventoryItem> item)
{
	InventoryItem *held = stack->getItem();
	if (held == nullptr) {
		if (item->getName() != std::string("ToolItem"))
			item->setCount(1);
		stack->setItem(std::move(item));
		return true;
	}
	if (!item->addableTo(held) || held->getCount() == std::numeric_limits<u16>::max())
		return false;
	held->setCount(held->getCount() + 1);
	return true;
}

int l_peek_item(lua_State *L)
{
	push_stack_item(L, ItemStack::checkobject(L, 1)->getItem());
	return 1;
}

int l_take_item(lua_State *L)
{
	ItemStack *stack = ItemStack::checkobject(L, 1);
	InventoryItem *item = stack->getItem();
	push_stack_item(L, item);
	if (item == nullptr)
		return 1;
	if (item->getCount() > 1)
		item->setCount(item->getCount() - 1);
	else
		stack->setItem(nullptr);
	return 1;
}

int l_put_item(lua_State *L)
{
	ItemStack *stack = ItemStack::checkobject(L, 1);
	std::unique_ptr<InventoryItem> item = check_stack_item(L, 2, gamedef(L));
	lua_pushboolean(L, item == nullptr || putOne(stack, std::move(item)));
	return 1;
}

int l_put_stackstring(lua_State *L)
{
	ItemStack *stack = ItemStack::checkobject(L, 1);
	std::unique_ptr<InventoryItem> item = parse_item_string(check_string_arg(L, 2), gamedef(L));
	lua_pushboolean(L, item != nullptr && putOne(stack, std::move(item)));
	return 1;
}

} // namespace

int ItemStack::create(lua_State *L)
{
	std::unique_ptr<InventoryItem> item;
	if (lua_isstring(L, 1) && lua_strlen(L, 1) > 0)
		item = parse_item_string(check_string_arg(L, 1), gamedef(L));
	push(L, std::unique_ptr<ItemStack>(new ItemStack(std::move(item))));
	return 1;
}

const luaL_Reg ItemStack::methods[] = {
    {"peek_item", adapted<l_peek_item>},
    {"take_item", adapted<l_take_item>},
    {"put_item", adapted<l_put_item>},
    {"put_stackstring", adapted<l_put_stackstring>},
    {nullptr, nullptr},
};
