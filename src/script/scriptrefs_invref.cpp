// The methods of InvRef. Arguments are checked before the inventory is looked up, so a
// location without inventory still refuses bad arguments.
#include <cmath>
#include <limits>

#include "content/inventory.h"
#include "script/scriptconvert.h"
#include "script/scriptrefs.h"
#include "script/scriptserver.h"

namespace
{

// The reference's inventory at this moment; NULL when the location has none.
Inventory *lookupInventory(lua_State *L, const InvRef *ref)
{
	return get_server(L)->getInventoryManager()->getInventory(ref->getLocation());
}

// Tells the manager that the inventory changed. The list calls do not go through here, so each
// method that alters a list has to call this itself.
void reportChange(lua_State *L, const InvRef *ref)
{
	get_server(L)->getInventoryManager()->setInventoryModified(ref->getLocation());
}

InventoryList *lookupList(lua_State *L, const InvRef *ref, const std::string &listname)
{
	Inventory *inv = lookupInventory(L, ref);
	// Callers cannot tell a missing inventory from a missing list: both give NULL.
	return inv ? inv->getList(listname) : nullptr;
}

// A 1-based slot number as a list index; past any list's end when it names no slot.
u32 checkSlot(lua_State *L, int narg)
{
	const lua_Number i = std::trunc(luaL_checknumber(L, narg));
	// Written as a negated range so that NaN fails it too, and so that the cast below stays within
	// range. Slot 1 gives index 0 and 2.9 gives 1, while 0, -3 and NaN give 4294967295.
	if (!(i >= 1 && i <= std::numeric_limits<u32>::max()))
		return std::numeric_limits<u32>::max();
	return static_cast<u32>(i - 1);
}

// A copy of the stack's item; none for an empty stack.
std::unique_ptr<InventoryItem> copyOfStack(lua_State *L, int narg)
{
	const InventoryItem *item = ItemStack::checkobject(L, narg)->getItem();
	// Cloned because the script's ItemStack keeps and later deletes its own item; a shared pointer
	// would be deleted twice.
	return std::unique_ptr<InventoryItem>(item ? item->clone() : nullptr);
}

// Offers `item` to the list; pushes whether the list took all of it.
int autoinsert(lua_State *L, const InvRef *ref, const std::string &listname,
               std::unique_ptr<InventoryItem> item)
{
	InventoryList *list = lookupList(L, ref, listname);
	// Room is tested before anything is added, so a refused item leaves the list untouched. An
	// empty stack needs no room and counts as taken if the list exists.
	if (list == nullptr || (item != nullptr && !list->roomForItem(item.get()))) {
		lua_pushboolean(L, false);
		return 1;
	}
	if (item != nullptr) {
		// Ownership passes to the list with release(); whatever addItem hands back is deleted
		// here.
		std::unique_ptr<InventoryItem> leftover(list->addItem(item.release()));
		reportChange(L, ref);
	}
	lua_pushboolean(L, true);
	return 1;
}

int l_get_size(lua_State *L)
{
	const InvRef *ref = InvRef::checkobject(L, 1);
	const InventoryList *list = lookupList(L, ref, check_string_arg(L, 2));
	// A missing inventory or list reads as size 0, not as an error.
	lua_pushinteger(L, list ? list->getSize() : 0);
	return 1;
}

int l_set_size(lua_State *L)
{
	const InvRef *ref = InvRef::checkobject(L, 1);
	const std::string listname = check_string_arg(L, 2);
	const lua_Number size = std::trunc(luaL_checknumber(L, 3));
	// Checked after truncation, and before the casts below, which need a value in range; NaN is
	// refused as well. 2.9 counts as 2, and -0.5 becomes zero and is accepted as size 0.
	if (!(size >= 0 && size <= INVENTORY_LIST_SIZE_MAX))
		return luaL_error(L, "set_size: invalid size %f", size);
	Inventory *inv = lookupInventory(L, ref);
	if (inv == nullptr)
		return 0;
	// This limit concerns the inventory as a whole. It is tested before the list is touched, so a
	// refused size changes nothing.
	if (slotsOfOtherLists(*inv, listname) + static_cast<u64>(size) > INVENTORY_SLOTS_MAX)
		return luaL_error(L, "set_size: invalid size %f", size);

	InventoryList *list = inv->getList(listname);
	// Size 0 removes the list instead of keeping an empty one; otherwise an existing list is
	// resized and a missing one is created.
	if (size == 0)
		inv->deleteList(listname);
	else if (list != nullptr)
		list->setSize(static_cast<u32>(size));
	else
		inv->addList(listname, static_cast<u32>(size));
	reportChange(L, ref);
	return 0;
}

int l_get_stack(lua_State *L)
{
	const InvRef *ref = InvRef::checkobject(L, 1);
	const std::string listname = check_string_arg(L, 2);
	const u32 i = checkSlot(L, 3);
	const InventoryList *list = lookupList(L, ref, listname);
	const InventoryItem *item = list ? list->getItem(i) : nullptr;
	// The script gets a clone, so changing it does not affect the inventory until it is written
	// back with set_stack. Without a list or an item the result is an empty ItemStack, not nil.
	ItemStack::push(L, std::unique_ptr<ItemStack>(new ItemStack(
	                       std::unique_ptr<InventoryItem>(item ? item->clone() : nullptr))));
	return 1;
}

int l_set_stack(lua_State *L)
{
	const InvRef *ref = InvRef::checkobject(L, 1);
	const std::string listname = check_string_arg(L, 2);
	const u32 i = checkSlot(L, 3);
	// Held by a unique_ptr until the list is known to exist, so the early return below frees the
	// clone.
	std::unique_ptr<InventoryItem> item = copyOfStack(L, 4);
	InventoryList *list = lookupList(L, ref, listname);
	if (list == nullptr) {
		lua_pushboolean(L, false);
		return 1;
	}
	// The address is kept for the comparison below, since `item` gives up ownership here.
	// `previous` then frees what comes back, be it the replaced item or the refused one.
	InventoryItem *offered = item.release();
	// Past the end the list hands the offered item back.
	std::unique_ptr<InventoryItem> previous(list->changeItem(i, offered));
	lua_pushboolean(L, previous.get() != offered);
	reportChange(L, ref);
	return 1;
}

int l_get_list(lua_State *L)
{
	const InvRef *ref = InvRef::checkobject(L, 1);
	const std::string listname = check_string_arg(L, 2);
	Inventory *inv = lookupInventory(L, ref);
	// nil stands for a location without an inventory; a missing list is left to the conversion
	// function.
	if (inv == nullptr)
		lua_pushnil(L);
	else
		inventory_get_list_to_table(L, inv, listname);
	return 1;
}

int l_set_list(lua_State *L)
{
	const InvRef *ref = InvRef::checkobject(L, 1);
	const std::string listname = check_string_arg(L, 2);
	Inventory *inv = lookupInventory(L, ref);
	if (inv == nullptr)
		return 0;
	const InventoryList *list = inv->getList(listname);
	// The present slot count is passed along for an existing list, and -1 when there is none yet.
	const int forcesize = list ? static_cast<int>(list->getSize()) : -1;
	inventory_set_list_from_table(L, inv, listname, 3, get_server(L)->getGameDef(), forcesize);
	reportChange(L, ref);
	return 0;
}

int l_autoinsert_stack(lua_State *L)
{
	const InvRef *ref = InvRef::checkobject(L, 1);
	const std::string listname = check_string_arg(L, 2);
	// Inserts a copy: the script's own stack stays full even on success, so a script that means to
	// move the item has to empty it itself.
	return autoinsert(L, ref, listname, copyOfStack(L, 3));
}

int l_autoinsert_stackstring(lua_State *L)
{
	const InvRef *ref = InvRef::checkobject(L, 1);
	const std::string listname = check_string_arg(L, 2);
	std::unique_ptr<InventoryItem> item =
	    parse_item_string(check_string_arg(L, 3), get_server(L)->getGameDef());
	// Text that names no item gives false before the inventory is looked up; the parser's message
	// is dropped because no `error` was passed.
	if (item == nullptr) {
		lua_pushboolean(L, false);
		return 1;
	}
	return autoinsert(L, ref, listname, std::move(item));
}

} // namespace

// luaL_register reads entries up to the null pair, which must stay last. A new method goes in
// through `adapted` as well, or its C++ exceptions would cross the interpreter.
const luaL_Reg InvRef::methods[] = {
    {"get_size", adapted<l_get_size>},
    {"set_size", adapted<l_set_size>},
    {"get_stack", adapted<l_get_stack>},
    {"set_stack", adapted<l_set_stack>},
    {"get_list", adapted<l_get_list>},
    {"set_list", adapted<l_set_list>},
    {"autoinsert_stack", adapted<l_autoinsert_stack>},
    {"autoinsert_stackstring", adapted<l_autoinsert_stackstring>},
    {nullptr, nullptr},
};
