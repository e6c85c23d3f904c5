// The methods of ObjectRef. On a reference whose object is gone, and for entity or player
// methods on another kind of object, a method gives no value and changes nothing; its
// arguments are read only after that test, except where a method says otherwise.
#include <algorithm>
#include <cmath>

#include "content/gamedef.h"
#include "content/inventory.h"
#include "environment/luaentity_sao.h"
#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "script/scriptconvert.h"
#include "script/scriptrefs.h"
#include "script/scriptregister.h"
#include "script/scriptserver.h"
#include "util/log.h"

namespace
{

// A time from the last punch long enough for a full punch.
constexpr f32 SCRIPT_PUNCH_INTERVAL = 1000000; // seconds
// Radians per degree of the player's look angles.
constexpr lua_Number LOOK_RADIANS_PER_DEGREE = 0.017453292;
// Player inventories set by scripts keep the size of "main".
constexpr int PLAYER_LIST_SIZE = 32;

// Resolves the ObjectRef at argument `narg`. NULL means that its object is gone, and callers test
// for that before they use the pointer.
ServerActiveObject *objectOf(lua_State *L, int narg)
{
	return ObjectRef::checkobject(L, narg)->getObject();
}

// NULL stands for both a vanished object and one of another kind. The type has to be compared
// before the static_cast, which checks nothing at run time.
LuaEntitySAO *entityOf(lua_State *L)
{
	ServerActiveObject *obj = objectOf(L, 1);
	if (obj == nullptr || obj->getType() != ACTIVEOBJECT_TYPE_LUAENTITY)
		return nullptr;
	return static_cast<LuaEntitySAO *>(obj);
}

// The counterpart of entityOf for players, with the same double meaning of NULL and the same need
// to test the type before the cast.
ServerRemotePlayer *playerOf(lua_State *L)
{
	ServerActiveObject *obj = objectOf(L, 1);
	if (obj == nullptr || obj->getType() != ACTIVEOBJECT_TYPE_PLAYER)
		return nullptr;
	return static_cast<ServerRemotePlayer *>(obj);
}

// A number truncated toward zero and held within [low, high].
template <typename T> T clampedInteger(lua_Number value)
{
	const lua_Number low = std::numeric_limits<T>::min();
	const lua_Number high = std::numeric_limits<T>::max();
	// NaN needs its own test: comparisons with it are false, so std::max and std::min would hand
	// it on unchanged, and casting it to an integer is undefined.
	if (std::isnan(value))
		return 0;
	// Clamping comes before the cast because casting a number outside the range of T is undefined
	// as well. For u16, 70000 gives 65535 and -3 gives 0; for s16, 12.9 gives 12.
	return static_cast<T>(std::trunc(std::min(std::max(value, low), high)));
}

// The item of an item string for an object's inventory: a count of 0 becomes 1.
std::unique_ptr<InventoryItem> parseGift(ServerActiveObject *obj, const std::string &text,
                                         std::string *error)
{
	// `error` is passed straight to the parser; add_to_inventory_later hands in nullptr because it
	// has no use for the text.
	std::unique_ptr<InventoryItem> item =
	    parse_item_string(text, obj->getEnv()->getGameDef(), error);
	if (item != nullptr && item->getCount() == 0)
		item->setCount(1);
	return item;
}

int l_remove(lua_State *L)
{
	ServerActiveObject *obj = objectOf(L, 1);
	if (obj == nullptr)
		return 0;
	infostream << "ObjectRef::l_remove(): id=" << obj->getId() << std::endl;
	// The object is marked and not deleted here, so the pointer stays valid for whoever is still
	// working with it during this call.
	obj->m_removed = true;
	return 0;
}

int l_getpos(lua_State *L)
{
	ServerActiveObject *obj = objectOf(L, 1);
	if (obj == nullptr)
		return 0;
	push_object_vector(L, obj->getBasePosition());
	return 1;
}

int l_setpos(lua_State *L)
{
	ServerActiveObject *obj = objectOf(L, 1);
	if (obj == nullptr)
		return 0;
	obj->setBasePosition(check_object_vector(L, 2));
	// A player also has to be told of the jump. SendMovePlayer receives the player but no
	// position, so the new position must be set first.
	if (obj->getType() == ACTIVEOBJECT_TYPE_PLAYER)
		get_server(L)->SendMovePlayer(static_cast<ServerRemotePlayer *>(obj));
	return 0;
}

// Leaves the movement to the object's own moveTo and, unlike setpos, sends no separate move
// message for players. A missing third argument reads as false.
int l_moveto(lua_State *L)
{
	ServerActiveObject *obj = objectOf(L, 1);
	if (obj == nullptr)
		return 0;
	const v3f pos = check_object_vector(L, 2);
	obj->moveTo(pos, lua_toboolean(L, 3));
	return 0;
}

// Both references are resolved before either is tested, so argument 2 must be an ObjectRef even
// when the punched object is gone. The punch takes place if both objects still exist.
int l_punch(lua_State *L)
{
	ServerActiveObject *obj = objectOf(L, 1);
	ServerActiveObject *puncher = objectOf(L, 2);
	if (obj != nullptr && puncher != nullptr)
		obj->punch(puncher, SCRIPT_PUNCH_INTERVAL);
	return 0;
}

// Follows the pattern of l_punch: argument 2 is the clicking object, and nothing happens unless
// both objects are present.
int l_right_click(lua_State *L)
{
	ServerActiveObject *obj = objectOf(L, 1);
	ServerActiveObject *clicker = objectOf(L, 2);
	if (obj != nullptr && clicker != nullptr)
		obj->rightClick(clicker);
	return 0;
}

int l_get_wield_digging_properties(lua_State *L)
{
	ServerActiveObject *obj = objectOf(L, 1);
	if (obj == nullptr)
		return 0;
	const ToolDiggingSpec spec = obj->getWieldDiggingProperties();
	lua_newtable(L);
	push_tool_digging_spec(L, spec);
	return 1;
}

int l_damage_wielded_item(lua_State *L)
{
	ServerActiveObject *obj = objectOf(L, 1);
	if (obj == nullptr)
		return 0;
	// Anything that is not a number counts as 0, and the call is still made with it. The clamp
	// turns -5 into 0 and 70000 into 65535, so a negative amount cannot wrap around to a huge one.
	const lua_Number amount = lua_isnumber(L, 2) ? lua_tonumber(L, 2) : 0;
	obj->damageWieldedItem(clampedInteger<u16>(amount));
	return 0;
}

// The item string is read before the object is tested. Scripts get true on success, false and a
// message on failure, and no value at all when the object is gone.
int l_add_to_inventory(lua_State *L)
{
	const std::string text = check_string_arg(L, 2);
	ServerActiveObject *obj = objectOf(L, 1);
	if (obj == nullptr)
		return 0;
	infostream << "ObjectRef::l_add_to_inventory(): id=" << obj->getId() << " itemstring=\""
	           << text << "\"" << std::endl;
	std::string error;
	std::unique_ptr<InventoryItem> item = parseGift(obj, text, &error);
	if (item == nullptr) {
		lua_pushboolean(L, false);
		push_string_value(L, "Invalid item: " + error);
		return 2;
	}
	// The object sees a borrowed pointer during the call and becomes the owner when it answers
	// true. On false, `item` keeps ownership and deletes the item on return, so releasing it
	// earlier would leak it.
	if (obj->addToInventory(item.get())) {
		item.release(); // the object owns it now
		lua_pushboolean(L, true);
		return 1;
	}
	lua_pushboolean(L, false);
	lua_pushstring(L, "failed to add item");
	return 2;
}

// Returns nothing to the script in any case, so an invalid item string is visible in the error log
// alone. The string is read before the object is tested, as in l_add_to_inventory.
int l_add_to_inventory_later(lua_State *L)
{
	const std::string text = check_string_arg(L, 2);
	ServerActiveObject *obj = objectOf(L, 1);
	if (obj == nullptr)
		return 0;
	infostream << "ObjectRef::l_add_to_inventory_later(): id=" << obj->getId()
	           << " itemstring=\"" << text << "\"" << std::endl;
	std::unique_ptr<InventoryItem> item = parseGift(obj, text, nullptr);
	if (item == nullptr) {
		errorstream << "ObjectRef::l_add_to_inventory_later(): invalid item string \""
		            << text << "\"" << std::endl;
		return 0;
	}
	// Only players keep what is queued; other objects leave the item with the caller.
	if (obj->getType() == ACTIVEOBJECT_TYPE_PLAYER)
		obj->addToInventoryLater(item.release());
	// For an object that is not a player, `item` was not released and is deleted here.
	return 0;
}

// The number is checked before the object, so a wrong argument raises an error even on a reference
// whose object is gone. Negative values within the s16 range reach setHP unchanged, while 40000
// becomes 32767; the log shows the value after clamping.
int l_set_hp(lua_State *L)
{
	const lua_Number hp = luaL_checknumber(L, 2);
	ServerActiveObject *obj = objectOf(L, 1);
	if (obj == nullptr)
		return 0;
	const s16 value = clampedInteger<s16>(hp);
	infostream << "ObjectRef::l_set_hp(): id=" << obj->getId() << " hp=" << value << std::endl;
	obj->setHP(value);
	return 0;
}

int l_get_hp(lua_State *L)
{
	ServerActiveObject *obj = objectOf(L, 1);
	if (obj == nullptr)
		return 0;
	const s16 hp = obj->getHP();
	infostream << "ObjectRef::l_get_hp(): id=" << obj->getId() << " hp=" << hp << std::endl;
	lua_pushnumber(L, hp);
	return 1;
}

// The entity methods that set or give one vector in world units.
template <void (LuaEntitySAO::*Set)(v3f)> int l_set_entity_vector(lua_State *L)
{
	LuaEntitySAO *entity = entityOf(L);
	if (entity != nullptr)
		(entity->*Set)(check_object_vector(L, 2));
	return 0;
}

template <v3f (LuaEntitySAO::*Get)() const> int l_get_entity_vector(lua_State *L)
{
	LuaEntitySAO *entity = entityOf(L);
	if (entity == nullptr)
		return 0;
	push_object_vector(L, (entity->*Get)());
	return 1;
}

// The angle passes through yaw_from_script here and through yaw_to_script in l_getyaw. A change to
// one conversion needs the matching change in the other, or a script could not write back the yaw
// it has read.
int l_setyaw(lua_State *L)
{
	LuaEntitySAO *entity = entityOf(L);
	if (entity != nullptr)
		entity->setYaw(yaw_from_script(luaL_checknumber(L, 2)));
	return 0;
}

int l_getyaw(lua_State *L)
{
	LuaEntitySAO *entity = entityOf(L);
	if (entity == nullptr)
		return 0;
	lua_pushnumber(L, yaw_to_script(entity->getYaw()));
	return 1;
}

int l_settexturemod(lua_State *L)
{
	LuaEntitySAO *entity = entityOf(L);
	if (entity != nullptr)
		entity->setTextureMod(check_string_arg(L, 2));
	return 0;
}

// Explicit nils take the defaults; omitted arguments read as the conversions give them.
int l_setsprite(lua_State *L)
{
	LuaEntitySAO *entity = entityOf(L);
	if (entity == nullptr)
		return 0;
	// lua_isnil is false for an argument that was not passed at all. An explicit nil for argument
	// 3 therefore gives 1 frame, while an omitted one is converted to 0; for argument 4 the
	// results are 0.2 and 0.
	const v2s16 p = lua_isnil(L, 2) ? v2s16(0, 0) : read_v2s16(L, 2);
	const u16 num_frames = lua_isnil(L, 3) ? 1 : clampedInteger<u16>(lua_tonumber(L, 3));
	const f32 framelength = lua_isnil(L, 4) ? 0.2f : static_cast<f32>(lua_tonumber(L, 4));
	// Nil and omitted arguments agree here, since lua_toboolean gives false for an absent one.
	const bool select_by_yaw = !lua_isnil(L, 5) && lua_toboolean(L, 5);
	entity->setSprite(p, num_frames, framelength, select_by_yaw);
	return 0;
}

int l_get_entity_name(lua_State *L)
{
	LuaEntitySAO *entity = entityOf(L);
	if (entity == nullptr)
		return 0;
	push_string_value(L, entity->getName());
	return 1;
}

// The entity's Lua table is found in voxelund.luaentities under the object's id. An id without an
// entry gives nil, whereas a reference to something other than an entity gives no value.
int l_get_luaentity(lua_State *L)
{
	LuaEntitySAO *entity = entityOf(L);
	if (entity == nullptr)
		return 0;
	push_voxelund_table(L, "luaentities");
	lua_rawgeti(L, -1, entity->getId());
	return 1;
}

// Gives nil for anything but a player, where the other player getters give no value, so a script
// can use the result directly as a test.
int l_get_player_name(lua_State *L)
{
	ServerRemotePlayer *player = playerOf(L);
	if (player == nullptr)
		lua_pushnil(L);
	else
		lua_pushstring(L, player->getName());
	return 1;
}

// The InvRef is given the player's name as its address and no pointer to the player or to the
// inventory.
int l_get_inventory(lua_State *L)
{
	ServerRemotePlayer *player = playerOf(L);
	if (player == nullptr)
		return 0;
	InventoryAddress location;
	location.kind = INVENTORY_ADDRESS_PLAYER;
	location.name = player->getName();
	InvRef::push(L, std::unique_ptr<InvRef>(new InvRef(location)));
	return 1;
}

int l_inventory_set_list(lua_State *L)
{
	infostream << "Deprecated: inventory_set_list" << std::endl;
	ServerRemotePlayer *player = playerOf(L);
	if (player == nullptr)
		return 0;
	const std::string listname = check_string_arg(L, 2);
	// The list is written straight into the player's inventory with a fixed size of 32, whatever
	// the length of the script's table.
	inventory_set_list_from_table(L, &player->inventory, listname, 3, player->getGameDef(),
	                              PLAYER_LIST_SIZE);
	// Since the inventory was changed directly, the mark that it has yet to be sent must be set
	// here as well.
	player->m_inventory_not_sent = true;
	return 0;
}

int l_inventory_get_list(lua_State *L)
{
	infostream << "Deprecated: inventory_get_list" << std::endl;
	ServerRemotePlayer *player = playerOf(L);
	if (player == nullptr)
		return 0;
	inventory_get_list_to_table(L, &player->inventory, check_string_arg(L, 2));
	return 1;
}

// Returns nil for a player with an empty hand and no value for anything that is not a player.
int l_get_wielded_itemstring(lua_State *L)
{
	ServerRemotePlayer *player = playerOf(L);
	if (player == nullptr)
		return 0;
	const InventoryItem *item = player->getWieldedItem();
	if (item == nullptr)
		lua_pushnil(L);
	else
		push_string_value(L, item->getItemString());
	return 1;
}

int l_get_wielded_item(lua_State *L)
{
	ServerRemotePlayer *player = playerOf(L);
	if (player == nullptr)
		return 0;
	// The pointer can be NULL for an empty hand, the case l_get_wielded_itemstring tests for; it
	// is handed on as it is.
	push_stack_item(L, player->getWieldedItem());
	return 1;
}

// The look angles in radians: pitch upward, yaw from the x axis toward z.
lua_Number lookPitch(const Player *player)
{
	// The sign is turned because the player's pitch grows downward: a pitch of 30 degrees gives
	// about -0.524.
	return -player->getPitch() * LOOK_RADIANS_PER_DEGREE;
}

lua_Number lookYaw(const Player *player)
{
	// The 90 degrees move the zero direction from the z axis to the x axis: a yaw of 0 gives about
	// 1.571, which points along z. The sum is not wrapped to one turn, so 350 gives 440 degrees,
	// about 7.679.
	return (player->getYaw() + 90) * LOOK_RADIANS_PER_DEGREE;
}

int l_get_look_dir(lua_State *L)
{
	ServerRemotePlayer *player = playerOf(L);
	if (player == nullptr)
		return 0;
	const lua_Number a = lookPitch(player);
	const lua_Number b = lookYaw(player);
	// Spherical coordinates with y upward. The length is 1 because cos²a · (cos²b + sin²b) + sin²a
	// = 1, so no normalizing is needed. With pitch and yaw 0, a is 0 and b a quarter turn, which
	// gives roughly (0, 0, 1).
	push_v3f(L, v3f(std::cos(a) * std::cos(b), std::sin(a), std::cos(a) * std::sin(b)));
	return 1;
}

int l_get_look_pitch(lua_State *L)
{
	ServerRemotePlayer *player = playerOf(L);
	if (player == nullptr)
		return 0;
	lua_pushnumber(L, lookPitch(player));
	return 1;
}

int l_get_look_yaw(lua_State *L)
{
	ServerRemotePlayer *player = playerOf(L);
	if (player == nullptr)
		return 0;
	lua_pushnumber(L, lookYaw(player));
	return 1;
}

} // namespace

// The velocity and acceleration entries are instances of the two entity vector templates. The null
// pair closes the list, so a method placed after it would not be registered.
const luaL_Reg ObjectRef::methods[] = {
    {"remove", adapted<l_remove>},
    {"getpos", adapted<l_getpos>},
    {"setpos", adapted<l_setpos>},
    {"moveto", adapted<l_moveto>},
    {"punch", adapted<l_punch>},
    {"right_click", adapted<l_right_click>},
    {"get_wield_digging_properties", adapted<l_get_wield_digging_properties>},
    {"damage_wielded_item", adapted<l_damage_wielded_item>},
    {"add_to_inventory", adapted<l_add_to_inventory>},
    {"add_to_inventory_later", adapted<l_add_to_inventory_later>},
    {"set_hp", adapted<l_set_hp>},
    {"get_hp", adapted<l_get_hp>},
    {"setvelocity", adapted<l_set_entity_vector<&LuaEntitySAO::setVelocity>>},
    {"getvelocity", adapted<l_get_entity_vector<&LuaEntitySAO::getVelocity>>},
    {"setacceleration", adapted<l_set_entity_vector<&LuaEntitySAO::setAcceleration>>},
    {"getacceleration", adapted<l_get_entity_vector<&LuaEntitySAO::getAcceleration>>},
    {"setyaw", adapted<l_setyaw>},
    {"getyaw", adapted<l_getyaw>},
    {"settexturemod", adapted<l_settexturemod>},
    {"setsprite", adapted<l_setsprite>},
    {"get_entity_name", adapted<l_get_entity_name>},
    {"get_luaentity", adapted<l_get_luaentity>},
    {"get_player_name", adapted<l_get_player_name>},
    {"get_inventory", adapted<l_get_inventory>},
    {"inventory_set_list", adapted<l_inventory_set_list>},
    {"inventory_get_list", adapted<l_inventory_get_list>},
    {"get_wielded_itemstring", adapted<l_get_wielded_itemstring>},
    {"get_wielded_item", adapted<l_get_wielded_item>},
    {"get_look_dir", adapted<l_get_look_dir>},
    {"get_look_pitch", adapted<l_get_look_pitch>},
    {"get_look_yaw", adapted<l_get_look_yaw>},
    {nullptr, nullptr},
};
