/*
 * Translates between Lua stack values and engine types in both directions. Readers first turn
 * their index into an absolute one where they push more than once, then fetch fields one at a time
 * and pop each, so the stack ends as it began. Numbers bound for integer types pass through
 * clampedInt, and wrong types either fall back to a default or raise an argument error that names
 * the field. Inventory lists are parsed and checked in full before the inventory is touched, so a
 * raised error leaves it unchanged.
 */
#include "script/scriptconvert.h"

#include <cmath>
#include <limits>
#include <vector>

#include "content/inventory.h"
#include "content/nodedef.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/logescape.h"
#include "util/pointedthing.h"

namespace
{

// A negative index shifts with every push, so it is resolved first: with 5 values on the stack, -1
// becomes 5. Pseudo-indexes such as the registry's do not depend on the top and pass through.
int absIndex(lua_State *L, int index)
{
	return index > 0 || index <= LUA_REGISTRYINDEX ? index : lua_gettop(L) + index + 1;
}

// Stricter than lua_isnumber, which also accepts strings that look like numbers, such as "12".
bool isNumber(lua_State *L, int index)
{
	return lua_type(L, index) == LUA_TNUMBER;
}

// Truncated toward zero and clamped: a script's number never converts out of range.
template <typename T> T clampedInt(lua_Number v)
{
	// NaN fails both comparisons below and would reach the cast, which is undefined for it.
	if (std::isnan(v))
		return 0;
	if (v <= static_cast<lua_Number>(std::numeric_limits<T>::min()))
		return std::numeric_limits<T>::min();
	// Must be >=, not >: the largest s64 rounds up to 2^63 as a double, and a value equal to that
	// would not fit the cast. For s16, 40000 gives 32767 and -2.9 gives -2.
	if (v >= static_cast<lua_Number>(std::numeric_limits<T>::max()))
		return std::numeric_limits<T>::max();
	return static_cast<T>(v);
}

// Goes through s64 so that negative and large values wrap by their bits instead of being clamped
// to a byte: 300 gives 44 and -1 gives 255.
u8 low8Bits(lua_Number v)
{
	return static_cast<u8>(clampedInt<s64>(v) & 0xff);
}

// The value at `index` when it is a number, else 0.
lua_Number numberOrZero(lua_State *L, int index)
{
	return isNumber(L, index) ? lua_tonumber(L, index) : 0;
}

// The field's number (0 when it is none), popped again.
lua_Number numberField(lua_State *L, int table, const char *field)
{
	lua_getfield(L, table, field);
	const lua_Number v = numberOrZero(L, -1);
	lua_pop(L, 1);
	return v;
}

// The argument error for the value on top, which came from `what` of the table at `table`.
void valueTypeError(lua_State *L, int table, const char *what, const char *expected)
{
	// The type name is taken while the offending value is still on top, before the message is
	// pushed. luaL_argerror does not return, so callers need no return after this call.
	const char *got = luaL_typename(L, -1);
	luaL_argerror(L, table, lua_pushfstring(L, "%s: %s expected, got %s", what, expected, got));
}

void fieldTypeError(lua_State *L, int table, const char *field, const char *expected)
{
	const std::string what = std::string("field \"") + field + "\"";
	valueTypeError(L, table, what.c_str(), expected);
}

// The table's index, or the argument error when the value there is no table.
int checkTable(lua_State *L, int index)
{
	index = absIndex(L, index);
	luaL_checktype(L, index, LUA_TTABLE);
	return index;
}

void pushItemTable(lua_State *L, const char *type, const std::string &name)
{
	lua_newtable(L);
	lua_pushstring(L, type);
	lua_setfield(L, -2, "type");
	lua_pushlstring(L, name.data(), name.size());
	lua_setfield(L, -2, "name");
}

// voxelund.object_refs[id], or nil when either table is missing.
void pushObjectRef(lua_State *L, u16 id)
{
	// If voxelund is not a table, the second test sees that same value and pushes nil. Whichever
	// path ran, the result is moved to top + 1 and the rest cut off, so exactly one value is
	// added.
	const int top = lua_gettop(L);
	lua_getglobal(L, "voxelund");
	if (lua_istable(L, -1))
		lua_getfield(L, -1, "object_refs");
	if (lua_istable(L, -1))
		lua_rawgeti(L, -1, id);
	else
		lua_pushnil(L);
	lua_replace(L, top + 1);
	lua_settop(L, top + 1);
}

// Ties a script's field name to a member of the spec. The reader and the writer walk the same
// array, so a new row serves both directions.
struct DiggingField {
	const char *name;
	f32 ToolDiggingSpec::*member;
};

const DiggingField DIGGING_FIELDS[] = {
    {"full_punch_interval", &ToolDiggingSpec::full_punch_interval},
    {"basetime", &ToolDiggingSpec::basetime},
    {"dt_weight", &ToolDiggingSpec::dt_weight},
    {"dt_crackiness", &ToolDiggingSpec::dt_crackiness},
    {"dt_crumbliness", &ToolDiggingSpec::dt_crumbliness},
    {"dt_cuttability", &ToolDiggingSpec::dt_cuttability},
    {"basedurability", &ToolDiggingSpec::basedurability},
    {"dd_weight", &ToolDiggingSpec::dd_weight},
    {"dd_crackiness", &ToolDiggingSpec::dd_crackiness},
    {"dd_crumbliness", &ToolDiggingSpec::dd_crumbliness},
    {"dd_cuttability", &ToolDiggingSpec::dd_cuttability},
};

// The strings of a list table in traversal order, at most INVENTORY_LIST_SIZE_MAX of them.
std::vector<std::string> listStrings(lua_State *L, int table)
{
	// Keys are not looked at, so gaps close up: {[1] = "a", [3] = "b"} gives two strings, which
	// land in neighbouring slots.
	std::vector<std::string> strings;
	lua_pushnil(L);
	while (lua_next(L, table) != 0) {
		// Numbers are refused too, unlike in get_string_field.
		if (lua_type(L, -1) != LUA_TSTRING)
			valueTypeError(L, table, "list entry", "string");
		// Tested before the append, so a list of exactly the maximum length passes and the next
		// string raises.
		if (strings.size() == INVENTORY_LIST_SIZE_MAX)
			luaL_error(L, "inventory list too large");
		strings.emplace_back(lua_tostring(L, -1), lua_strlen(L, -1));
		lua_pop(L, 1);
	}
	return strings;
}

// The item of a list string; none for "" and, with an error line, for a string that is no
// item.
std::unique_ptr<InventoryItem> parseListItem(const std::string &text, IGameDef *gamedef)
{
	if (text.empty())
		return nullptr;
	// The exception is caught here so that one bad string costs its own slot and the rest of the
	// list is still read.
	try {
		return std::unique_ptr<InventoryItem>(
		    InventoryItem::deSerializeFromString(text, gamedef));
	} catch (const SerializationError &) {
		errorstream << "inventory_set_list_from_table: invalid item string \""
		            << escapeLogField(text) << "\"" << std::endl;
	}
	return nullptr;
}

} // namespace

void push_v3f(lua_State *L, v3f p)
{
	lua_createtable(L, 0, 3);
	lua_pushnumber(L, p.X);
	lua_setfield(L, -2, "x");
	lua_pushnumber(L, p.Y);
	lua_setfield(L, -2, "y");
	lua_pushnumber(L, p.Z);
	lua_setfield(L, -2, "z");
}

void push_v3s16(lua_State *L, v3s16 p)
{
	push_v3f(L, v3f(p.X, p.Y, p.Z));
}

v3f read_v3f(lua_State *L, int index)
{
	index = checkTable(L, index);
	// C++ may evaluate these three calls in any order; that does no harm, as each leaves the stack
	// as it found it.
	return v3f(numberField(L, index, "x"), numberField(L, index, "y"),
	           numberField(L, index, "z"));
}

v3f check_v3f(lua_State *L, int index)
{
	index = checkTable(L, index);
	static const char *const components[] = {"x", "y", "z"};
	f32 v[3];
	for (int i = 0; i < 3; i++) {
		lua_getfield(L, index, components[i]);
		// The value is still on top here, which is where the error function reads its type.
		if (!isNumber(L, -1))
			fieldTypeError(L, index, components[i], "number");
		v[i] = lua_tonumber(L, -1);
		lua_pop(L, 1);
	}
	return v3f(v[0], v[1], v[2]);
}

v2s16 read_v2s16(lua_State *L, int index)
{
	index = checkTable(L, index);
	return v2s16(clampedInt<s16>(numberField(L, index, "x")),
	             clampedInt<s16>(numberField(L, index, "y")));
}

v2f read_v2f(lua_State *L, int index)
{
	index = checkTable(L, index);
	return v2f(numberField(L, index, "x"), numberField(L, index, "y"));
}

v3s16 round_to_node_position(v3f p)
{
	// Adds half away from zero and lets the conversion truncate: 1.5 becomes 2.0 and gives 2, 1.4
	// becomes 1.9 and gives 1, -1.5 becomes -2.0 and gives -2.
	auto round = [](f32 v) { return clampedInt<s16>(v > 0 ? v + 0.5 : v - 0.5); };
	return v3s16(round(p.X), round(p.Y), round(p.Z));
}

void push_node(lua_State *L, const MapNode &n, INodeDefManager *ndef)
{
	const u16 content = n.getContent();
	lua_createtable(L, 0, 3);
	lua_pushstring(L, ndef->get(content).name.c_str());
	lua_setfield(L, -2, "name");
	lua_pushnumber(L, n.param1);
	lua_setfield(L, -2, "param1");
	// From content id 0x80 up, only the low four bits of param2 are shown: 0x35 reads as 5. Below
	// that, the whole byte is passed on.
	lua_pushnumber(L, content >= 0x80 ? n.param2 & 0x0f : n.param2);
	lua_setfield(L, -2, "param2");
}

MapNode read_node(lua_State *L, int index, INodeDefManager *ndef)
{
	index = checkTable(L, index);
	// The name is checked first, so a table without one raises before the other fields are read.
	const std::string name = get_string_field_required(L, index, "name");
	const u8 param1 = low8Bits(numberField(L, index, "param1"));
	const u8 param2 = low8Bits(numberField(L, index, "param2"));
	return MapNode(ndef->getId(name), param1, param2);
}

irr::video::SColor read_argb8(lua_State *L, int index)
{
	index = checkTable(L, index);
	return irr::video::SColor(
	    low8Bits(numberField(L, index, "a")), low8Bits(numberField(L, index, "r")),
	    low8Bits(numberField(L, index, "g")), low8Bits(numberField(L, index, "b")));
}

irr::core::aabbox3d<f32> read_box(lua_State *L, int index, f32 scale)
{
	index = checkTable(L, index);
	f32 v[6];
	for (int i = 0; i < 6; i++) {
		// Lua lists count from 1, so v[0] comes from entry 1. With a scale of 10, an entry of -0.5
		// becomes -5.
		lua_rawgeti(L, index, i + 1);
		v[i] = numberOrZero(L, -1) * scale;
		lua_pop(L, 1);
	}
	return irr::core::aabbox3d<f32>(v[0], v[1], v[2], v[3], v[4], v[5]);
}

bool get_string_field(lua_State *L, int table, const char *field, std::string &result)
{
	lua_getfield(L, table, field);
	const bool found = lua_isstring(L, -1);
	// For a number, lua_tostring converts the copy on the stack in place; the value in the
	// script's table stays a number.
	if (found)
		result.assign(lua_tostring(L, -1), lua_strlen(L, -1));
	lua_pop(L, 1);
	return found;
}

std::string get_string_field_default(lua_State *L, int table, const char *field,
                                     const std::string &default_value)
{
	std::string result = default_value;
	// The return value can be dropped: `result` already holds the default and is left alone when
	// the field doesn't fit.
	get_string_field(L, table, field, result);
	return result;
}

std::string get_string_field_required(lua_State *L, int table, const char *field)
{
	// The index is used again after pushes, so it has to be absolute.
	table = absIndex(L, table);
	std::string result;
	if (!get_string_field(L, table, field, result)) {
		// get_string_field has popped the value, so it is fetched again for the error message to
		// name its type.
		lua_getfield(L, table, field);
		fieldTypeError(L, table, field, "string");
	}
	return result;
}

bool get_bool_field(lua_State *L, int table, const char *field, bool &result)
{
	lua_getfield(L, table, field);
	const bool found = lua_type(L, -1) == LUA_TBOOLEAN;
	if (found)
		result = lua_toboolean(L, -1);
	lua_pop(L, 1);
	return found;
}

int get_int_field_default(lua_State *L, int table, const char *field, int default_value)
{
	lua_getfield(L, table, field);
	// The default stands in for a wrong type, not for an odd number: NaN gives 0, and a value too
	// large gives the largest int.
	const int result = isNumber(L, -1) ? clampedInt<int>(lua_tonumber(L, -1)) : default_value;
	lua_pop(L, 1);
	return result;
}

bool get_float_field(lua_State *L, int table, const char *field, f32 &result)
{
	lua_getfield(L, table, field);
	const bool found = isNumber(L, -1);
	if (found)
		result = lua_tonumber(L, -1);
	lua_pop(L, 1);
	return found;
}

int get_enum_field(lua_State *L, int table, const char *field, const EnumString *spec,
                   int default_value)
{
	const std::string name = get_string_field_default(L, table, field, "");
	// The first match wins when a name occurs twice in the list.
	for (const EnumString *e = spec; e->str != nullptr; e++) {
		if (name == e->str)
			return e->num;
	}
	return default_value;
}

void push_stack_item(lua_State *L, const InventoryItem *item)
{
	// Each branch leaves exactly one value, nil included, so callers can store the result without
	// checking the kind.
	if (item == nullptr) {
		lua_pushnil(L);
	} else if (auto *node = dynamic_cast<const MaterialItem *>(item)) {
		pushItemTable(L, "node", node->getNodeName());
	} else if (auto *craft = dynamic_cast<const CraftItem *>(item)) {
		pushItemTable(L, "craft", craft->getSubName());
	} else if (auto *tool = dynamic_cast<const ToolItem *>(item)) {
		pushItemTable(L, "tool", tool->getToolName());
		// Wear goes out as text; check_stack_item takes it back as it is, since its field reader
		// accepts strings and numbers alike.
		lua_pushstring(L, std::to_string(tool->getWear()).c_str());
		lua_setfield(L, -2, "wear");
	} else {
		errorstream << "push_stack_item: Unknown item name: \"" << item->getName() << "\""
		            << std::endl;
		lua_pushnil(L);
	}
}

std::unique_ptr<InventoryItem> check_stack_item(lua_State *L, int index, IGameDef *gamedef)
{
	index = absIndex(L, index);
	if (lua_isnil(L, index))
		return nullptr;
	if (!lua_istable(L, index))
		luaL_error(L, "check_stack_item: Item not nil or table");
	const std::string type = get_string_field_default(L, index, "type", "");
	const std::string name = get_string_field_default(L, index, "name", "");
	std::string wear = get_string_field_default(L, index, "wear", "_");
	// "_" marks a table without `wear`, which then gets "1". A table with type "node" and name
	// "dirt" becomes the item string node "dirt" 1.
	if (wear == "_")
		wear = "1";
	const std::string itemstring = type + " \"" + name + "\" " + wear;
	try {
		return std::unique_ptr<InventoryItem>(
		    InventoryItem::deSerializeFromString(itemstring, gamedef));
	} catch (const SerializationError &) {
	}
	// Raised after the handler has ended, because a Lua error may leave by a long jump, which must
	// not cut through a C++ catch block. The return below it is not reached.
	luaL_error(L, "check_stack_item: internal error (itemstring=\"%s\")", itemstring.c_str());
	return nullptr;
}

void push_pointed_thing(lua_State *L, const PointedThing &pointed)
{
	lua_newtable(L);
	if (pointed.type == POINTEDTHING_NODE) {
		lua_pushstring(L, "node");
		lua_setfield(L, -2, "type");
		push_v3s16(L, pointed.node_under);
		lua_setfield(L, -2, "under");
		push_v3s16(L, pointed.node_above);
		lua_setfield(L, -2, "above");
	} else if (pointed.type == POINTEDTHING_OBJECT) {
		// An id of 40000 is held as -25536 in the signed field, and the cast to u16 restores it
		// for the lookup.
		lua_pushstring(L, "object");
		lua_setfield(L, -2, "type");
		// Object ids are u16; the pointed thing carries them in 16 signed bits.
		pushObjectRef(L, static_cast<u16>(pointed.object_id));
		lua_setfield(L, -2, "ref");
	} else {
		lua_pushstring(L, "nothing");
		lua_setfield(L, -2, "type");
	}
}

u64 slotsOfOtherLists(const Inventory &inv, const std::string &name)
{
	// Compared as signed numbers, so a negative index matches no list and the slots of all lists
	// are counted.
	const s32 replaced = inv.getListIndex(name);
	u64 slots = 0;
	for (u32 i = 0; i < inv.getListCount(); i++) {
		if (static_cast<s32>(i) != replaced)
			slots += inv.getListAt(i)->getSize();
	}
	return slots;
}

void inventory_get_list_to_table(lua_State *L, Inventory *inv, const std::string &name)
{
	const InventoryList *list = inv->getList(name);
	if (list == nullptr) {
		lua_pushnil(L);
		return;
	}
	lua_createtable(L, static_cast<int>(list->getSize()), 0);
	for (u32 i = 0; i < list->getSize(); i++) {
		const InventoryItem *item = list->getItem(i);
		const std::string text = item ? item->getItemString() : "";
		lua_pushlstring(L, text.data(), text.size());
		// Slot 0 becomes entry 1. Empty slots are stored as strings rather than nil, so the table
		// has no holes and its length equals the list's size.
		lua_rawseti(L, -2, static_cast<int>(i) + 1);
	}
}

void inventory_set_list_from_table(lua_State *L, Inventory *inv, const std::string &name, int index,
                                   IGameDef *gamedef, int forcesize)
{
	index = absIndex(L, index);
	// Nil is handled before the type check, which would reject it.
	if (lua_isnil(L, index)) {
		inv->deleteList(name);
		return;
	}
	luaL_checktype(L, index, LUA_TTABLE);
	const std::vector<std::string> strings = listStrings(L, index);
	const u64 size = forcesize >= 0 ? static_cast<u64>(forcesize) : strings.size();
	// The list being replaced is left out of the sum because its slots give way to the new ones.
	// With 30 slots in other lists and a new size of 32, the limit is tested against 62.
	if (size > INVENTORY_LIST_SIZE_MAX ||
	    slotsOfOtherLists(*inv, name) + size > INVENTORY_SLOTS_MAX)
		luaL_error(L, "inventory list too large");

	// Filled before the inventory changes. Slots past the last string keep a null pointer, which
	// empties them below.
	std::vector<std::unique_ptr<InventoryItem>> items(static_cast<size_t>(size));
	for (size_t i = 0; i < items.size() && i < strings.size(); i++)
		items[i] = parseListItem(strings[i], gamedef);
	InventoryList *list = inv->addList(name, static_cast<u32>(size));
	// release() hands the new item to the slot, and changeItem gives back the one that was there,
	// which is deleted here so that it does not leak.
	for (u32 i = 0; i < list->getSize(); i++)
		delete list->changeItem(i, items[i].release());
}

ToolDiggingSpec read_tool_digging_spec(lua_State *L, int index)
{
	index = checkTable(L, index);
	ToolDiggingSpec spec;
	// The return value is ignored on purpose: an absent field leaves the member as
	// ToolDiggingSpec's constructor set it.
	for (const DiggingField &field : DIGGING_FIELDS)
		get_float_field(L, index, field.name, spec.*field.member);
	return spec;
}

void push_tool_digging_spec(lua_State *L, const ToolDiggingSpec &spec)
{
	for (const DiggingField &field : DIGGING_FIELDS) {
		lua_pushnumber(L, spec.*field.member);
		// At this point -2 is the caller's table, under the number just pushed; lua_setfield pops
		// the number, so the table is on top again for the next row.
		lua_setfield(L, -2, field.name);
	}
}

ToolDefinition read_tool_definition(lua_State *L, int index)
{
	index = checkTable(L, index);
	// Image and digging properties come from the same flat table, not from a nested one.
	return ToolDefinition(get_string_field_default(L, index, "image", ""),
	                      read_tool_digging_spec(L, index));
}
