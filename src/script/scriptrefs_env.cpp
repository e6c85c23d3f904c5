// The methods of EnvRef. Node positions from scripts are rounded, never scaled; object
// positions are in nodes and scaled to world units.
#include <cmath>

#include "content/gamedef.h"
#include "environment/content_sao.h"
#include "environment/creature_sao.h"
#include "environment/luaentity_sao.h"
#include "environment/player.h"
#include "environment/serverenvironment.h"
#include "map/map.h"
#include "script/scriptcallbacks.h"
#include "script/scriptconvert.h"
#include "script/scriptrefs.h"
#include "util/constants.h"
#include "util/exceptions.h"
#include "util/log.h"

namespace
{

constexpr u32 DAY_LENGTH = 24000; // time-of-day units
constexpr u32 HOUR_LENGTH = 1500; // time-of-day units

ServerEnvironment *envOf(lua_State *L)
{
	return EnvRef::checkobject(L, 1)->getEnv();
}

INodeDefManager *ndefOf(ServerEnvironment *env)
{
	return env->getGameDef()->getNodeDefManager();
}

v3s16 readNodePosition(lua_State *L, int index)
{
	return round_to_node_position(read_v3f(L, index));
}

// The time of day 0..23999 of a fraction of a day; the environment's own without one.
u32 timeOfDay(lua_State *L, int index, ServerEnvironment *env)
{
	if (!lua_isnumber(L, index))
		return env->getTimeOfDay() % DAY_LENGTH;
	const lua_Number t =
	    std::fmod(std::trunc(lua_tonumber(L, index) * DAY_LENGTH), lua_Number(DAY_LENGTH));
	if (std::isnan(t))
		return 0;
	return static_cast<u32>(t < 0 ? t + DAY_LENGTH : t);
}

// How much of the day light reaches a node at that time of day, in thousandths.
u32 dayNightRatio(u32 time_of_day)
{
	const u32 hour = time_of_day / HOUR_LENGTH;
	if (hour < 3 || hour >= 13)
		return 350;
	if (hour < 4 || hour >= 12)
		return 750;
	return 1000;
}

// The node at `p`; false when its block is not loaded.
bool loadedNode(ServerEnvironment *env, v3s16 p, MapNode &n)
{
	try {
		n = env->getMap().getNode(p);
		return true;
	} catch (const InvalidPositionException &) {
		return false;
	}
}

int l_add_node(lua_State *L)
{
	ServerEnvironment *env = envOf(L);
	if (env == nullptr)
		return 0;
	const v3s16 p = readNodePosition(L, 2);
	const MapNode n = read_node(L, 3, ndefOf(env));
	lua_pushboolean(L, env->getMap().placeNodeAndNotify(p, n));
	return 1;
}

int l_remove_node(lua_State *L)
{
	ServerEnvironment *env = envOf(L);
	if (env == nullptr)
		return 0;
	lua_pushboolean(L, env->getMap().removeNodeAndNotify(readNodePosition(L, 2)));
	return 1;
}

int l_get_node(lua_State *L)
{
	ServerEnvironment *env = envOf(L);
	if (env == nullptr)
		return 0;
	push_node(L, env->getMap().getNodeOrIgnore(readNodePosition(L, 2)), ndefOf(env));
	return 1;
}

int l_get_node_or_nil(lua_State *L)
{
	ServerEnvironment *env = envOf(L);
	if (env == nullptr)
		return 0;
	MapNode n;
	if (loadedNode(env, readNodePosition(L, 2), n))
		push_node(L, n, ndefOf(env));
	else
		lua_pushnil(L);
	return 1;
}

int l_get_node_light(lua_State *L)
{
	ServerEnvironment *env = envOf(L);
	if (env == nullptr)
		return 0;
	const v3s16 p = readNodePosition(L, 2);
	const u32 ratio = dayNightRatio(timeOfDay(L, 3, env));
	MapNode n;
	if (loadedNode(env, p, n))
		lua_pushinteger(L, n.getLightBlend(ratio, ndefOf(env)));
	else
		lua_pushnil(L);
	return 1;
}

int l_add_entity(lua_State *L)
{
	ServerEnvironment *env = envOf(L);
	if (env == nullptr)
		return 0;
	const v3f pos = check_object_vector(L, 2);
	const std::string name = check_string_arg(L, 3);
	ServerActiveObject *obj = new LuaEntitySAO(env, pos, name, "");
	// Without an id the environment has taken the object out already.
	if (env->addActiveObject(obj) == 0)
		return 0;
	objectref_get_or_create(L, obj);
	return 1;
}

int l_add_item(lua_State *L)
{
	infostream << "EnvRef::l_add_item()" << std::endl;
	ServerEnvironment *env = envOf(L);
	if (env == nullptr)
		return 0;
	const v3f pos = check_object_vector(L, 2);
	const std::string itemstring = check_string_arg(L, 3);
	env->addActiveObject(new ItemSAO(env, pos, itemstring));
	return 0;
}

const char ADD_RAT_LINE[] = "EnvRef::l_add_rat()";
const char ADD_FIREFLY_LINE[] = "EnvRef::l_add_firefly()";

// The built-in creatures that scripts may place; the environment owns what it is given,
// also when it finds no id.
template <typename Creature, const char *log_line> int l_add_creature(lua_State *L)
{
	infostream << log_line << std::endl;
	ServerEnvironment *env = envOf(L);
	if (env == nullptr)
		return 0;
	const v3f pos = check_object_vector(L, 2);
	env->addActiveObject(new Creature(env, pos));
	return 0;
}

int l_get_meta(lua_State *L)
{
	ServerEnvironment *env = envOf(L);
	if (env == nullptr)
		return 0;
	const v3s16 p = readNodePosition(L, 2);
	NodeMetaRef::push(L, std::unique_ptr<NodeMetaRef>(new NodeMetaRef(p, env)));
	return 1;
}

int l_get_player_by_name(lua_State *L)
{
	ServerEnvironment *env = envOf(L);
	if (env == nullptr)
		return 0;
	const std::string name = check_string_arg(L, 2);
	Player *player = env->getPlayer(name.c_str());
	// A name with a zero byte names nobody, not the player named by its first part.
	if (player == nullptr || name != player->getName()) {
		lua_pushnil(L);
		return 1;
	}
	objectref_get_or_create(L, env->getPlayerObject(player));
	return 1;
}

int l_get_objects_inside_radius(lua_State *L)
{
	ServerEnvironment *env = envOf(L);
	if (env == nullptr)
		return 0;
	const v3f pos = check_object_vector(L, 2);
	const float radius = static_cast<float>(luaL_checknumber(L, 3) * BS);
	const std::set<u16> ids = env->getObjectsInsideRadius(pos, radius);
	lua_createtable(L, static_cast<int>(ids.size()), 0);
	const int list = lua_gettop(L);
	int n = 0;
	for (u16 id : ids) {
		objectref_get_or_create(L, env->getActiveObject(id));
		lua_rawseti(L, list, ++n);
	}
	return 1;
}

} // namespace

const luaL_Reg EnvRef::methods[] = {
    {"add_node", adapted<l_add_node>},
    {"remove_node", adapted<l_remove_node>},
    {"get_node", adapted<l_get_node>},
    {"get_node_or_nil", adapted<l_get_node_or_nil>},
    {"get_node_light", adapted<l_get_node_light>},
    {"add_entity", adapted<l_add_entity>},
    {"add_item", adapted<l_add_item>},
    {"add_rat", adapted<l_add_creature<RatSAO, ADD_RAT_LINE>>},
    {"add_firefly", adapted<l_add_creature<FireflySAO, ADD_FIREFLY_LINE>>},
    {"get_meta", adapted<l_get_meta>},
    {"get_player_by_name", adapted<l_get_player_by_name>},
    {"get_objects_inside_radius", adapted<l_get_objects_inside_radius>},
    {nullptr, nullptr},
};
