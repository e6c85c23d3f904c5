// Conversions between values on the Lua stack and engine types: vectors, nodes, colours,
// boxes, table fields, items, inventory lists, pointed things and tool properties.
//
// Scales: object positions, speeds and accelerations are in world units (10 per node) in the
// engine and in nodes for scripts; callers scale. Node positions are never scaled.
//
// Readers take a stack index (negative ones count from the top) and raise Lua errors, so
// they run inside a Lua-called function or an entry frame. A reader that needs a table
// raises the argument error ("table expected, got ...") for any other value.
#pragma once

#include <memory>
#include <string>

#include <SColor.h>
#include <aabbox3d.h>
#include <lua.hpp>

#include "content/tooldef.h"
#include "map/mapnode.h"
#include "util/irrlichttypes.h"

class IGameDef;
class INodeDefManager;
class Inventory;
class InventoryItem;
struct PointedThing;

// New tables {x, y, z}.
void push_v3f(lua_State *L, v3f p);
void push_v3s16(lua_State *L, v3s16 p);
// A component that is not a number reads 0.
v3f read_v3f(lua_State *L, int index);
// Each component must be a number (argument error otherwise).
v3f check_v3f(lua_State *L, int index);
// {x, y}; a missing component reads 0. Integers are truncated toward zero and clamped to the
// type's range.
v2s16 read_v2s16(lua_State *L, int index);
v2f read_v2f(lua_State *L, int index);

// Halves round away from zero; clamped to the s16 range.
v3s16 round_to_node_position(v3f p);

// {name, param1, param2}: the definition's name of the content id, and param2 without the
// bits an extended content id keeps there.
void push_node(lua_State *L, const MapNode &n, INodeDefManager *ndef);
// `name` must be a string; an undefined name gives CONTENT_IGNORE, an alias resolves;
// param1 and param2 read 0 when absent and keep their low 8 bits.
MapNode read_node(lua_State *L, int index, INodeDefManager *ndef);

// {a, r, g, b}: each a number (0 when absent or not a number) keeping its low 8 bits.
irr::video::SColor read_argb8(lua_State *L, int index);
// A list of six numbers {x1, y1, z1, x2, y2, z2}, each times `scale`; missing ones read 0.
irr::core::aabbox3d<f32> read_box(lua_State *L, int index, f32 scale);

// Field readers of the table at `table`. They change `result` only when the field has the
// type they take and say so by their return value.
// Strings, and numbers as their text.
bool get_string_field(lua_State *L, int table, const char *field, std::string &result);
std::string get_string_field_default(lua_State *L, int table, const char *field,
                                     const std::string &default_value);
// The argument error unless the field is a string or a number.
std::string get_string_field_required(lua_State *L, int table, const char *field);
// Booleans only: 1 or "true" leave `result` alone.
bool get_bool_field(lua_State *L, int table, const char *field, bool &result);
// Numbers, truncated toward zero and clamped to the int range.
int get_int_field_default(lua_State *L, int table, const char *field, int default_value);
bool get_float_field(lua_State *L, int table, const char *field, f32 &result);

// One name of an enumeration; a list of them ends with an entry whose `str` is NULL.
struct EnumString {
	int num;
	const char *str;
};
// The value whose name equals the field's string exactly, else `default_value`.
int get_enum_field(lua_State *L, int table, const char *field, const EnumString *spec,
                   int default_value);

// {type = "node" | "craft" | "tool", name, wear (tools, as text)}; nil for no item, and nil
// with an error line for an item kind without a table form. The count is left out.
void push_stack_item(lua_State *L, const InventoryItem *item);
// The item of an item table, or none for nil. Raises a Lua error for any other value and
// for a table that names no valid item.
std::unique_ptr<InventoryItem> check_stack_item(lua_State *L, int index, IGameDef *gamedef);

// {type = "nothing"}, {type = "node", under, above} or {type = "object", ref}, `ref` being
// the object's entry of voxelund.object_refs (nil when there is none).
void push_pointed_thing(lua_State *L, const PointedThing &pointed);

// The slots of every list of `inv` but the first one called `name`, against
// INVENTORY_SLOTS_MAX.
u64 slotsOfOtherLists(const Inventory &inv, const std::string &name);
// The list as a table of item strings, "" for an empty slot; nil when there is no list.
void inventory_get_list_to_table(lua_State *L, Inventory *inv, const std::string &name);
// Sets the list from a table of item strings at `index`, or deletes it for nil. The list
// gets `forcesize` slots, or as many as the table has strings when `forcesize` is negative;
// strings beyond the size are ignored, slots beyond the strings emptied. A string that is no
// item leaves its slot empty and writes an error line. Raises the Lua error "inventory list
// too large", changing nothing, when the table holds more than INVENTORY_LIST_SIZE_MAX
// strings or the inventory would exceed INVENTORY_SLOTS_MAX slots.
void inventory_set_list_from_table(lua_State *L, Inventory *inv, const std::string &name, int index,
                                   IGameDef *gamedef, int forcesize = -1);

// The digging properties of a table; fields that are not numbers keep their defaults.
ToolDiggingSpec read_tool_digging_spec(lua_State *L, int index);
// Sets all eleven fields on the table on top of the stack.
void push_tool_digging_spec(lua_State *L, const ToolDiggingSpec &spec);
// `image` (a string or a number) and the digging properties.
ToolDefinition read_tool_definition(lua_State *L, int index);
