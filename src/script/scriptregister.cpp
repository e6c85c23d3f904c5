/*
 * Turns the tables and names that Lua scripts register into C++ definitions and hands them to the
 * server's writable managers for nodes, tools, craft items and recipes. Each registration function
 * first has checkRegistrationsAllowed decide whether it may run, then checks its arguments, and
 * after that reads the fields over preset defaults. Tables of nodes, craft items, entities and
 * ABMs are also kept under `voxelund`, where scripts can reach them; entities and ABMs go nowhere
 * else from here. Nodes are linked to the table stored by register_nodedef_defaults, so that
 * function has to run before the nodes that rely on it.
 */
#include "script/scriptregister.h"

#include <string>
#include <vector>

#include "content/craftdef.h"
#include "content/craftitemdef.h"
#include "content/nodedef.h"
#include "content/tooldef.h"
#include "script/scriptconvert.h"
#include "script/scriptcore.h"
#include "script/scriptserver.h"
#include "util/constants.h"
#include "util/log.h"

namespace
{

// Set on every face before tile_images is read, so it stays in place for a node that names no
// images.
const char UNKNOWN_BLOCK_TEXTURE[] = "unknown_block.png";

// Pairs the words a script may write with enum values for get_enum_field. The entry with the null
// string ends the table, so new words go before it; the same holds for the four tables that
// follow.
const EnumString DRAWTYPES[] = {
    {NDT_NORMAL, "normal"},
    {NDT_AIRLIKE, "airlike"},
    {NDT_LIQUID, "liquid"},
    {NDT_FLOWINGLIQUID, "flowingliquid"},
    {NDT_GLASSLIKE, "glasslike"},
    {NDT_ALLFACES, "allfaces"},
    {NDT_ALLFACES_OPTIONAL, "allfaces_optional"},
    {NDT_TORCHLIKE, "torchlike"},
    {NDT_SIGNLIKE, "signlike"},
    {NDT_PLANTLIKE, "plantlike"},
    {NDT_FENCELIKE, "fencelike"},
    {NDT_RAILLIKE, "raillike"},
    {0, nullptr},
};

// The choice made here also settles light_propagates: "light" turns it on, the other words leave
// it off.
const EnumString PARAMTYPES[] = {
    {CPT_NONE, "none"},
    {CPT_LIGHT, "light"},
    {CPT_MINERAL, "mineral"},
    {CPT_FACEDIR_SIMPLE, "facedir_simple"},
    {0, nullptr},
};

const EnumString LIQUIDTYPES[] = {
    {LIQUID_NONE, "none"},
    {LIQUID_FLOWING, "flowing"},
    {LIQUID_SOURCE, "source"},
    {0, nullptr},
};

const EnumString NODEBOX_TYPES[] = {
    {NODEBOX_REGULAR, "regular"},
    {NODEBOX_FIXED, "fixed"},
    {NODEBOX_WALLMOUNTED, "wallmounted"},
    {0, nullptr},
};

const EnumString DIGGABILITIES[] = {
    {DIGGABLE_NOT, "not"},
    {DIGGABLE_NORMAL, "normal"},
    {DIGGABLE_CONSTANT, "constant"},
    {0, nullptr},
};

// Copies by length and not up to the first zero byte, so binary text survives. A value that is
// neither string nor number raises an argument error.
std::string checkString(lua_State *L, int narg)
{
	size_t length = 0;
	const char *text = luaL_checklstring(L, narg, &length);
	return std::string(text, length);
}

// A string or number at `index` as text, anything else as "".
std::string textOrEmpty(lua_State *L, int index)
{
	if (!lua_isstring(L, index))
		return "";
	// lua_tolstring turns a number on the stack into a string in place. That does no harm to a
	// value, but would confuse lua_next if it were done to a key, so pass values here during a
	// traversal.
	size_t length = 0;
	const char *text = lua_tolstring(L, index, &length);
	return std::string(text, length);
}

// The registered name of argument 1 after the prefix rule; argument 2 must be a table.
std::string checkNameAndTable(lua_State *L)
{
	std::string name = checkString(L, 1);
	check_modname_prefix(L, name);
	luaL_checktype(L, 2, LUA_TTABLE);
	return name;
}

// voxelund[list][name] = the value at `index`.
void storeRegistered(lua_State *L, const char *list, const std::string &name, int index)
{
	push_voxelund_table(L, list);
	lua_pushlstring(L, name.data(), name.size());
	// `index` must be absolute, since two values have been pushed by now and a negative index
	// would point elsewhere. What is stored is the script's own table, not a copy, so later
	// changes to it are seen through voxelund.
	lua_pushvalue(L, index);
	lua_settable(L, -3);
	lua_pop(L, 1);
}

// get_bool_field writes through its reference and leaves it alone for a missing field, which is
// why the default is put there first.
bool getBool(lua_State *L, int table, const char *field, bool default_value)
{
	bool result = default_value;
	get_bool_field(L, table, field, result);
	return result;
}

void readTileImages(lua_State *L, int def, ContentFeatures &f)
{
	lua_getfield(L, def, "tile_images");
	const int table = lua_gettop(L);
	if (lua_istable(L, table)) {
		u16 count = 0;
		std::string last;
		lua_pushnil(L);
		// The count is tested before lua_next, so a seventh image is never fetched. When the loop
		// stops that way, the last key is still on the stack; the final lua_settop removes it.
		while (count < 6 && lua_next(L, table) != 0) {
			last = textOrEmpty(L, -1);
			f.setTexture(count++, last);
			lua_pop(L, 1);
		}
		// The last image fills the remaining faces: with "a.png" and "b.png", face 0 gets the
		// first and faces 1 to 5 the second. An empty table leaves count at 0, and the textures
		// set earlier remain.
		for (; count > 0 && count < 6; count++)
			f.setTexture(count, last);
	}
	lua_settop(L, table - 1);
}

void readSpecialMaterials(lua_State *L, int def, ContentFeatures &f)
{
	lua_getfield(L, def, "special_materials");
	const int table = lua_gettop(L);
	if (lua_istable(L, table)) {
		size_t count = 0;
		lua_pushnil(L);
		while (lua_next(L, table) != 0) {
			// Reached with one entry too many already on the stack. The break leaves its key and
			// value there, and the lua_settop at the end clears both.
			if (count == CF_SPECIAL_COUNT) {
				infostream << "WARNING: field \"special_materials\": only "
				           << CF_SPECIAL_COUNT << " entries are used" << std::endl;
				break;
			}
			const int entry = lua_gettop(L);
			lua_getfield(L, entry,
			             "image"); // raises for an entry that cannot be indexed
			lua_pop(L, 1);
			const std::string image = get_string_field_default(L, entry, "image", "");
			const bool culling = getBool(L, entry, "backface_culling", true);
			f.setSpecialMaterial(count++, SpecialMaterialSpec(image, culling));
			lua_pop(L, 1);
		}
	}
	lua_settop(L, table - 1);
}

// The definition's traceback goes first, so the warning shows which script still sets it.
void warnLightPropagates(lua_State *L, int def)
{
	// The field is read for the warning and for nothing else, since readBehaviour has already
	// derived the setting from paramtype. Any value other than nil counts as present, false
	// included.
	lua_getfield(L, def, "light_propagates");
	const bool present = !lua_isnil(L, -1);
	lua_pop(L, 1);
	if (!present)
		return;
	lua_getglobal(L, "debug");
	if (lua_istable(L, -1)) {
		lua_getfield(L, -1, "traceback");
		if (lua_isfunction(L, -1)) {
			lua_call(L, 0, 1);
			infostream << textOrEmpty(L, -1) << std::endl;
		}
	}
	lua_pop(L, 2);
	infostream << "WARNING: field \"light_propagates\": deprecated: determined from paramtype"
	           << std::endl;
}

// A field that is missing or not a table leaves `box` with the value it had.
void readBoxField(lua_State *L, int table, const char *field, irr::core::aabbox3d<f32> &box)
{
	lua_getfield(L, table, field);
	if (lua_istable(L, -1))
		box = read_box(L, -1, BS);
	lua_pop(L, 1);
}

void readSelectionBox(lua_State *L, int def, NodeBox &box)
{
	lua_getfield(L, def, "selection_box");
	const int table = lua_gettop(L);
	if (lua_istable(L, table)) {
		// The type and the boxes are read independently: all four are taken if given, whichever
		// type is chosen, and a missing type means "regular".
		box.type = static_cast<NodeBoxType>(
		    get_enum_field(L, table, "type", NODEBOX_TYPES, NODEBOX_REGULAR));
		readBoxField(L, table, "fixed", box.fixed);
		readBoxField(L, table, "wall_top", box.wall_top);
		readBoxField(L, table, "wall_bottom", box.wall_bottom);
		readBoxField(L, table, "wall_side", box.wall_side);
	}
	lua_pop(L, 1);
}

// Joins a script field name to a pointer to the member it fills, so that one loop reads all the
// float properties. A new float property needs just a new line in the table below.
struct MaterialField {
	const char *name;
	f32 MaterialProperties::*member;
};

const MaterialField MATERIAL_FIELDS[] = {
    {"constant_time", &MaterialProperties::constant_time},
    {"weight", &MaterialProperties::weight},
    {"crackiness", &MaterialProperties::crackiness},
    {"crumbliness", &MaterialProperties::crumbliness},
    {"cuttability", &MaterialProperties::cuttability},
    {"flammability", &MaterialProperties::flammability},
};

void readMaterial(lua_State *L, int def, MaterialProperties &m)
{
	lua_getfield(L, def, "material");
	const int table = lua_gettop(L);
	if (lua_istable(L, table)) {
		m.diggability = static_cast<Diggability>(
		    get_enum_field(L, table, "diggability", DIGGABILITIES, DIGGABLE_NORMAL));
		// `field.member` binds before `.*`, so this picks the member of `m` that the table entry
		// names; absent fields keep their preset values.
		for (const MaterialField &field : MATERIAL_FIELDS)
			get_float_field(L, table, field.name, m.*field.member);
	}
	lua_pop(L, 1);
}

// The fields from drawtype to post_effect_color.
void readLooks(lua_State *L, int def, ContentFeatures &f)
{
	f.drawtype = static_cast<NodeDrawType>(get_enum_field(L, def, "drawtype", DRAWTYPES, 0));
	get_float_field(L, def, "visual_scale", f.visual_scale);
	readTileImages(L, def, f);
	get_string_field(L, def, "inventory_image", f.inventory_image);
	readSpecialMaterials(L, def, f);
	// The cast to u8 keeps the low eight bits, so values from 0 to 255 arrive unchanged and 256
	// becomes 0.
	f.alpha = static_cast<u8>(get_int_field_default(L, def, "alpha", 255));
	lua_getfield(L, def, "post_effect_color");
	// Without this field the colour preset in ContentFeatures stays.
	if (!lua_isnil(L, -1))
		f.post_effect_color = read_argb8(L, -1);
	lua_pop(L, 1);
}

// The same arrangement as MaterialField, for the yes-or-no properties of a node.
struct BoolField {
	const char *name;
	bool ContentFeatures::*member;
};

const BoolField NODE_BOOL_FIELDS[] = {
    {"is_ground_content", &ContentFeatures::is_ground_content},
    {"sunlight_propagates", &ContentFeatures::sunlight_propagates},
    {"walkable", &ContentFeatures::walkable},
    {"pointable", &ContentFeatures::pointable},
    {"diggable", &ContentFeatures::diggable},
    {"climbable", &ContentFeatures::climbable},
    {"buildable_to", &ContentFeatures::buildable_to},
    {"wall_mounted", &ContentFeatures::wall_mounted},
    {"often_contains_mineral", &ContentFeatures::often_contains_mineral},
};

// The fields from paramtype to often_contains_mineral.
void readBehaviour(lua_State *L, int def, ContentFeatures &f)
{
	f.paramtype =
	    static_cast<ContentParamType>(get_enum_field(L, def, "paramtype", PARAMTYPES, 0));
	// Has to follow the reading of paramtype, its sole source; a script's own light_propagates
	// merely causes the warning below.
	f.light_propagates = f.paramtype == CPT_LIGHT;
	warnLightPropagates(L, def);
	for (const BoolField &field : NODE_BOOL_FIELDS)
		get_bool_field(L, def, field.name, f.*field.member);
}

// The fields from dug_item to the end.
void readItemsAndLiquids(lua_State *L, int def, ContentFeatures &f)
{
	get_string_field(L, def, "dug_item", f.dug_item);
	get_string_field(L, def, "extra_dug_item", f.extra_dug_item);
	// The number used when the script names no rarity; it is filled in even if extra_dug_item is
	// absent.
	f.extra_dug_item_rarity = get_int_field_default(L, def, "extra_dug_item_rarity", 2);
	get_string_field(L, def, "metadata_name", f.metadata_name);
	f.liquid_type =
	    static_cast<LiquidType>(get_enum_field(L, def, "liquidtype", LIQUIDTYPES, 0));
	get_string_field(L, def, "liquid_alternative_flowing", f.liquid_alternative_flowing);
	get_string_field(L, def, "liquid_alternative_source", f.liquid_alternative_source);
	f.liquid_viscosity = static_cast<u8>(get_int_field_default(L, def, "liquid_viscosity", 0));
	f.light_source = static_cast<u8>(get_int_field_default(L, def, "light_source", 0));
	f.damage_per_second =
	    static_cast<u32>(get_int_field_default(L, def, "damage_per_second", 0));
	readSelectionBox(L, def, f.selection_box);
	readMaterial(L, def, f.material);
	get_string_field(L, def, "cookresult_itemstring", f.cookresult_itemstring);
	get_float_field(L, def, "furnace_cooktime", f.furnace_cooktime);
	get_float_field(L, def, "furnace_burntime", f.furnace_burntime);
}

// Presets come first and the readers overwrite them, so the order matters: setting the textures or
// dug_item after the readers would erase what the script gave. By default a node drops itself: for
// the name "default:stone", dug_item starts as NodeItem "default:stone" 1.
ContentFeatures readNodeDefinition(lua_State *L, int def, const std::string &name)
{
	ContentFeatures f;
	f.dug_item = "NodeItem \"" + name + "\" 1";
	f.setAllTextures(UNKNOWN_BLOCK_TEXTURE);
	f.name = name;
	readLooks(L, def, f);
	readBehaviour(L, def, f);
	readItemsAndLiquids(L, def, f);
	return f;
}

// Missing fields read through to the defaults, for this reader and for scripts later.
void linkToDefaults(lua_State *L, int def)
{
	// Pointing `__index` at the definition itself lets the definition serve as a metatable in its
	// turn.
	lua_pushvalue(L, def);
	lua_setfield(L, def, "__index");
	lua_getfield(L, LUA_REGISTRYINDEX, REGISTRY_NODEDEF_DEFAULT);
	lua_setmetatable(L, def);
}

// The table is kept by reference in the Lua registry. A second call replaces it for nodes
// registered afterwards, while nodes already linked stay with the earlier table.
int l_register_nodedef_defaults(lua_State *L)
{
	checkRegistrationsAllowed(L, "register_nodedef_defaults");
	luaL_checktype(L, 1, LUA_TTABLE);
	lua_pushvalue(L, 1);
	lua_setfield(L, LUA_REGISTRYINDEX, REGISTRY_NODEDEF_DEFAULT);
	return 0;
}

int l_register_node(lua_State *L)
{
	checkRegistrationsAllowed(L, "register_node");
	const std::string name = checkNameAndTable(L);
	IWritableNodeDefManager *ndef = get_server(L)->getWritableNodeDefManager();
	// The link must be made before readNodeDefinition runs, because the reader looks up its fields
	// through it.
	linkToDefaults(L, 2);
	storeRegistered(L, "registered_nodes", name, 2);
	// CONTENT_IGNORE is the manager's answer when it could not assign an id, and it ends the
	// registration with a Lua error.
	if (ndef->set(name, readNodeDefinition(L, 2, name)) == CONTENT_IGNORE)
		luaL_error(L, "register_node: no content id left for \"%s\"", name.c_str());
	return 0;
}

// The definition goes to the tool manager alone; unlike nodes and craft items, its table is not
// stored under voxelund here.
int l_register_tool(lua_State *L)
{
	checkRegistrationsAllowed(L, "register_tool");
	const std::string name = checkNameAndTable(L);
	get_server(L)->getWritableToolDefManager()->registerTool(name, read_tool_definition(L, 2));
	return 0;
}

// Tests for nil and not for truth, so a field set to false counts as present.
bool hasField(lua_State *L, int table, const char *field)
{
	lua_getfield(L, table, field);
	const bool present = !lua_isnil(L, -1);
	lua_pop(L, 1);
	return present;
}

int l_register_craftitem(lua_State *L)
{
	checkRegistrationsAllowed(L, "register_craftitem");
	const std::string name = checkNameAndTable(L);
	const bool has_on_drop = hasField(L, 2, "on_drop");
	CraftItemDefinition def;
	get_string_field(L, 2, "image", def.imagename);
	get_string_field(L, 2, "cookresult_itemstring", def.cookresult_item);
	get_float_field(L, 2, "furnace_cooktime", def.furnace_cooktime);
	get_float_field(L, 2, "furnace_burntime", def.furnace_burntime);
	// An item with on_use is usable unless the script says otherwise: `usable = false` wins over
	// the presence of on_use.
	def.usable = getBool(L, 2, "usable", hasField(L, 2, "on_use"));
	get_bool_field(L, 2, "liquids_pointable", def.liquids_pointable);
	// The value preset in CraftItemDefinition is passed as the default, so a missing field leaves
	// it as it was; stack_max works likewise.
	def.dropcount = static_cast<s16>(get_int_field_default(L, 2, "dropcount", def.dropcount));
	def.stack_max = static_cast<u16>(get_int_field_default(L, 2, "stack_max", def.stack_max));
	// Comes after dropcount is read, because on_drop overrides it: an item with on_drop and
	// dropcount 5 ends up with 1.
	if (has_on_drop)
		def.dropcount = 1;
	get_server(L)->getWritableCraftItemDefManager()->registerCraftItem(name, def);
	storeRegistered(L, "registered_craftitems", name, 2);
	return 0;
}

// The argument error unless field `field` of argument 1 has type `type`.
void checkRecipeField(lua_State *L, const char *field, int type)
{
	// The value under test is on top of the stack. lua_type is exact where lua_isstring would
	// accept numbers, so the number 5 as an output is refused with "string expected, got number".
	if (lua_type(L, -1) == type)
		return;
	const char *message = lua_pushfstring(L, "field \"%s\": %s expected, got %s", field,
	                                      lua_typename(L, type), luaL_typename(L, -1));
	luaL_argerror(L, 1, message);
}

// Appends the strings of the row on top of the stack; returns how many there were.
u32 readRecipeRow(lua_State *L, std::vector<std::string> &items)
{
	// The row stays on top of the stack on return, as the caller's own lua_next loop needs its key
	// right beneath. An empty cell must be written as a string such as "", because a nil cell is
	// not visited and would make the row count shorter.
	checkRecipeField(L, "recipe", LUA_TTABLE);
	const int row = lua_gettop(L);
	u32 count = 0;
	lua_pushnil(L);
	while (lua_next(L, row) != 0) {
		checkRecipeField(L, "recipe", LUA_TSTRING);
		items.emplace_back(lua_tostring(L, -1), lua_strlen(L, -1));
		count++;
		lua_pop(L, 1);
	}
	return count;
}

// Flattens the rows into one list and keeps their common length as the width. The recipe
// {{"a","b"},{"c","d"}} gives width 2 and the items a, b, c, d, from which the rows can be told
// apart again.
int l_register_craft(lua_State *L)
{
	checkRegistrationsAllowed(L, "register_craft");
	luaL_checktype(L, 1, LUA_TTABLE);
	IWritableCraftDefManager *craftdef = get_server(L)->getWritableCraftDefManager();
	lua_getfield(L, 1, "output");
	checkRecipeField(L, "output", LUA_TSTRING);
	const std::string output(lua_tostring(L, -1), lua_strlen(L, -1));
	lua_getfield(L, 1, "recipe");
	checkRecipeField(L, "recipe", LUA_TTABLE);
	const int recipe = lua_gettop(L);
	std::vector<std::string> items;
	u32 width = 0;
	bool first = true;
	lua_pushnil(L);
	while (lua_next(L, recipe) != 0) {
		const u32 count = readRecipeRow(L, items);
		// Rows of unequal length would make the flat list ambiguous, so {{"a","b"},{"c"}} fails at
		// its second row with 1 against 2. `first` is needed because width starts at 0, which an
		// empty row could also have.
		if (!first && count != width)
			luaL_error(L, "Invalid crafting recipe (output=\"%s\")", output.c_str());
		width = count;
		first = false;
		lua_pop(L, 1);
	}
	craftdef->registerCraft(CraftDefinition(output, width, items));
	return 0;
}

int l_register_entity(lua_State *L)
{
	checkRegistrationsAllowed(L, "register_entity");
	const std::string name = checkNameAndTable(L);
	storeRegistered(L, "registered_entities", name, 2);
	lua_pushvalue(L, 1);
	lua_setfield(L, 2, "name");
	// With `__index` set to itself, the definition can be the metatable of entity tables, which
	// then find its fields.
	lua_pushvalue(L, 2);
	lua_setfield(L, 2, "__index");
	// The lookup chain goes on from the definition to the shared voxelund.entity metatable, which
	// is its own `__index`. Setting that again on each registration changes nothing.
	luaL_getmetatable(L, "voxelund.entity");
	lua_pushvalue(L, -1);
	lua_setfield(L, -2, "__index");
	lua_setmetatable(L, 2);
	return 0;
}

int l_register_abm(lua_State *L)
{
	checkRegistrationsAllowed(L, "register_abm");
	luaL_checktype(L, 1, LUA_TTABLE);
	push_voxelund_table(L, "registered_abms");
	const int abms = lua_gettop(L);
	// Takes the first free number from 1 upward: with entries 1 to 3 present the new one becomes
	// 4, and a gap would be filled first. The raw reads bypass any metatable of the list.
	int id = 1;
	for (;; id++) {
		lua_rawgeti(L, abms, id);
		const bool free = lua_isnil(L, -1);
		lua_pop(L, 1);
		if (free)
			break;
	}
	infostream << "register_abm: id=" << id << std::endl;
	lua_pushvalue(L, 1);
	lua_rawseti(L, abms, id);
	return 0;
}

// The alias functions differ only in the manager they reach.
template <typename Manager, Manager *(IScriptServer::*get)()>
int setAlias(lua_State *L, const char *function_name)
{
	checkRegistrationsAllowed(L, function_name);
	// Both names are taken as the script wrote them, without the prefix rule that
	// checkNameAndTable applies to new registrations.
	const std::string name = checkString(L, 1);
	const std::string convert_to = checkString(L, 2);
	(get_server(L)->*get)()->setAlias(name, convert_to);
	return 0;
}

int l_alias_node(lua_State *L)
{
	return setAlias<IWritableNodeDefManager, &IScriptServer::getWritableNodeDefManager>(
	    L, "alias_node");
}

int l_alias_tool(lua_State *L)
{
	return setAlias<IWritableToolDefManager, &IScriptServer::getWritableToolDefManager>(
	    L, "alias_tool");
}

int l_alias_craftitem(lua_State *L)
{
	return setAlias<IWritableCraftItemDefManager,
	                &IScriptServer::getWritableCraftItemDefManager>(L, "alias_craftitem");
}

} // namespace

// Links the names scripts use to the functions above, each wrapped in `adapted`. The null pair
// marks the end, so new entries go before it.
const luaL_Reg REGISTRATION_FUNCTIONS[] = {
    {"register_nodedef_defaults", adapted<l_register_nodedef_defaults>},
    {"register_entity", adapted<l_register_entity>},
    {"register_tool", adapted<l_register_tool>},
    {"register_craftitem", adapted<l_register_craftitem>},
    {"register_node", adapted<l_register_node>},
    {"register_craft", adapted<l_register_craft>},
    {"register_abm", adapted<l_register_abm>},
    {"alias_node", adapted<l_alias_node>},
    {"alias_tool", adapted<l_alias_tool>},
    {"alias_craftitem", adapted<l_alias_craftitem>},
    {nullptr, nullptr},
};

// Leaves exactly one value, the table, on the stack for the caller to pop. A missing `voxelund` or
// field raises a Lua error, so callers can index the result without testing it.
void push_voxelund_table(lua_State *L, const char *field)
{
	lua_getglobal(L, "voxelund");
	if (!lua_istable(L, -1))
		luaL_error(L, "voxelund is not a table");
	lua_getfield(L, -1, field);
	if (!lua_istable(L, -1))
		luaL_error(L, "voxelund.%s is not a table", field);
	// Takes out the `voxelund` table beneath the result, which would otherwise remain as a second
	// value.
	lua_remove(L, -2);
}
