// The methods of NodeMetaRef. Every method looks the metadata up first; without it, getters
// give no value and setters do nothing, and arguments are not read.
#include "environment/serverenvironment.h"
#include "map/map.h"
#include "map/mapblock.h"
#include "map/nodemetadata.h"
#include "script/scriptconvert.h"
#include "script/scriptrefs.h"
#include "util/log.h"
#include "util/utility.h"

namespace
{

// The metadata at the reference's position at this moment; NULL when there is none.
NodeMetadata *lookupMeta(const NodeMetaRef *ref)
{
	// Callers fetch this pointer anew in each call and do not keep it, so metadata removed between
	// two script calls shows up as NULL and not as a stale pointer.
	return ref->getEnv()->getMap().getNodeMetadata(ref->getPosition());
}

// Tells the clients of the block's new metadata and has the block written.
void reportMetadataChange(const NodeMetaRef *ref)
{
	Map &map = ref->getEnv()->getMap();
	// Both the event and the write mark work on whole blocks, so the node position is reduced to
	// that of its block.
	const v3s16 blockpos = blockPosOfNode(ref->getPosition());
	MapEditEvent event;
	event.type = MEET_BLOCK_NODE_METADATA_CHANGED;
	event.position = blockpos;
	map.dispatchEvent(&event);
	// The block may not be found; the event has gone out by then, and just the write mark is
	// skipped.
	if (MapBlock *block = map.findBlock(blockpos))
		block->markModified(MapBlock::WRITE_NEEDED, "NodeMetaRef::reportMetadataChange");
}

// Runs `get` on the metadata, which pushes one value; no value without metadata.
template <typename Get> int getWith(lua_State *L, Get get)
{
	NodeMetadata *meta = lookupMeta(NodeMetaRef::checkobject(L, 1));
	if (meta == nullptr)
		return 0;
	get(meta);
	// `get` has to leave its value on top of the stack: Lua takes the one result from there and
	// drops the arguments beneath.
	return 1;
}

// Runs `set` on the metadata and reports the change; nothing without metadata.
template <typename Set> int setWith(lua_State *L, Set set)
{
	const NodeMetaRef *ref = NodeMetaRef::checkobject(L, 1);
	NodeMetadata *meta = lookupMeta(ref);
	if (meta == nullptr)
		return 0;
	set(meta);
	// The report comes after the change, so a listener that reads the metadata during the dispatch
	// finds the new value. It is sent even if `set` stored what was there before.
	reportMetadataChange(ref);
	return 0;
}

// The member function is a template argument, not a captured value, so each instance is a plain
// function that `adapted` can wrap for the method table.
template <bool (NodeMetadata::*Get)()> int l_get_flag(lua_State *L)
{
	return getWith(L, [L](NodeMetadata *meta) { lua_pushboolean(L, (meta->*Get)()); });
}

template <std::string (NodeMetadata::*Get)()> int l_get_text(lua_State *L)
{
	return getWith(L, [L](NodeMetadata *meta) { push_string_value(L, (meta->*Get)()); });
}

template <void (NodeMetadata::*Set)(const std::string &)> int l_set_text(lua_State *L)
{
	return setWith(L, [L](NodeMetadata *meta) { (meta->*Set)(check_string_arg(L, 2)); });
}

// `invert`: the method takes the opposite of the script's flag.
template <void (NodeMetadata::*Set)(bool), bool invert> int l_set_flag(lua_State *L)
{
	// For set_allow_removal `invert` is true: a script's true gives true != true, so
	// setRemovalDisabled receives false. A missing argument reads as false and therefore disables
	// removal.
	return setWith(L, [L](NodeMetadata *meta) {
		(meta->*Set)(static_cast<bool>(lua_toboolean(L, 2)) != invert);
	});
}

// Clearing a modified flag goes through setWith too, so it sends the event and marks the block
// like a change of content.
template <void (NodeMetadata::*Reset)()> int l_reset(lua_State *L)
{
	return setWith(L, [](NodeMetadata *meta) { (meta->*Reset)(); });
}

// Does not use getWith, because without metadata it returns one nil where the other getters return
// no value.
int l_get_type(lua_State *L)
{
	NodeMetadata *meta = lookupMeta(NodeMetaRef::checkobject(L, 1));
	if (meta == nullptr)
		lua_pushnil(L);
	else
		lua_pushstring(L, meta->typeName());
	return 1;
}

// The metadata is looked up just to learn whether it exists. The InvRef receives an address made
// of kind and position, not a pointer to the inventory.
int l_get_inventory(lua_State *L)
{
	const NodeMetaRef *ref = NodeMetaRef::checkobject(L, 1);
	if (lookupMeta(ref) == nullptr)
		return 0;
	InventoryAddress location;
	location.kind = INVENTORY_ADDRESS_NODEMETA;
	location.position = ref->getPosition();
	InvRef::push(L, std::unique_ptr<InvRef>(new InvRef(location)));
	return 1;
}

// Written out instead of using setWith, so that metadata without an inventory ends the call with
// no report.
int l_inventory_set_list(lua_State *L)
{
	infostream << "Deprecated: inventory_set_list" << std::endl;
	const NodeMetaRef *ref = NodeMetaRef::checkobject(L, 1);
	NodeMetadata *meta = lookupMeta(ref);
	if (meta == nullptr)
		return 0;
	const std::string listname = check_string_arg(L, 2);
	Inventory *inv = meta->getInventory();
	if (inv == nullptr)
		return 0;
	// The 3 is the stack index of the script's table of items.
	inventory_set_list_from_table(L, inv, listname, 3, ref->getEnv()->getGameDef());
	reportMetadataChange(ref);
	return 0;
}

// Two kinds of absence differ here: no metadata gives no value, while metadata without an
// inventory gives nil.
int l_inventory_get_list(lua_State *L)
{
	infostream << "Deprecated: inventory_get_list" << std::endl;
	return getWith(L, [L](NodeMetadata *meta) {
		const std::string listname = check_string_arg(L, 2);
		Inventory *inv = meta->getInventory();
		if (inv == nullptr)
			lua_pushnil(L);
		else
			inventory_get_list_to_table(L, inv, listname);
	});
}

int l_set_string(lua_State *L)
{
	return setWith(L, [L](NodeMetadata *meta) {
		const std::string name = check_string_arg(L, 2);
		// A value that is neither string nor number is stored as "", so passing nil blanks the
		// entry; lua_isstring accepts numbers as well.
		const std::string value = lua_isstring(L, 3) ? check_string_arg(L, 3) : "";
		meta->setString(name, value);
	});
}

int l_get_string(lua_State *L)
{
	return getWith(L, [L](NodeMetadata *meta) {
		push_string_value(L, meta->getString(check_string_arg(L, 2)));
	});
}

} // namespace

// The names on the left are what scripts call; the null pair ends the list, so new methods go
// above it.
const luaL_Reg NodeMetaRef::methods[] = {
    {"get_type", adapted<l_get_type>},
    {"allows_text_input", adapted<l_get_flag<&NodeMetadata::allowsTextInput>>},
    {"set_text", adapted<l_set_text<&NodeMetadata::setText>>},
    {"get_text", adapted<l_get_text<&NodeMetadata::getText>>},
    {"get_owner", adapted<l_get_text<&NodeMetadata::getOwner>>},
    {"set_infotext", adapted<l_set_text<&NodeMetadata::setInfoText>>},
    {"get_inventory", adapted<l_get_inventory>},
    {"inventory_set_list", adapted<l_inventory_set_list>},
    {"inventory_get_list", adapted<l_inventory_get_list>},
    {"set_inventory_draw_spec", adapted<l_set_text<&NodeMetadata::setInventoryDrawSpec>>},
    {"set_allow_text_input", adapted<l_set_flag<&NodeMetadata::setAllowTextInput, false>>},
    {"set_allow_removal", adapted<l_set_flag<&NodeMetadata::setRemovalDisabled, true>>},
    {"set_enforce_owner", adapted<l_set_flag<&NodeMetadata::setEnforceOwner, false>>},
    {"is_inventory_modified", adapted<l_get_flag<&NodeMetadata::isInventoryModified>>},
    {"reset_inventory_modified", adapted<l_reset<&NodeMetadata::resetInventoryModified>>},
    {"is_text_modified", adapted<l_get_flag<&NodeMetadata::isTextModified>>},
    {"reset_text_modified", adapted<l_reset<&NodeMetadata::resetTextModified>>},
    {"set_string", adapted<l_set_string>},
    {"get_string", adapted<l_get_string>},
    {nullptr, nullptr},
};
