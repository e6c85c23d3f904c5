/*
 * Turns the rule tables in voxelund.registered_abms into LuaABM objects for the environment, and
 * runs a rule's Lua action when the rule is triggered. add_lua_abms walks the table once and
 * copies names, interval and chance into C++, so later script changes to those fields do not reach
 * the rule. The action is not copied: trigger finds it again through the stored state and key.
 */
#include "script/luaabm.h"

#include <lua.hpp>

#include "content/gamedef.h"
#include "environment/serverenvironment.h"
#include "script/scriptconvert.h"
#include "script/scriptcore.h"
#include "script/scriptregister.h"

namespace
{

constexpr float DEFAULT_INTERVAL = 10.0f; // seconds
constexpr u32 DEFAULT_CHANCE = 50;

// One name or a list of them, from field `field` of the rule at `rule`.
std::set<std::string> readNames(lua_State *L, int rule, const char *field)
{
	std::set<std::string> names;
	lua_getfield(L, rule, field);
	const int value = lua_gettop(L);
	// A missing field is nil and matches neither branch, which gives an empty set.
	if (lua_istable(L, value)) {
		lua_pushnil(L);
		while (lua_next(L, value) != 0) {
			if (!lua_isstring(L, -1))
				luaL_error(L, "register_abm: field \"%s\": string expected, got %s",
				           field, luaL_typename(L, -1));
			// lua_tostring turns a number into text in place. That is harmless to the traversal
			// because it touches the value and not the key.
			names.emplace(lua_tostring(L, -1), lua_strlen(L, -1));
			lua_pop(L, 1);
		}
	} else if (lua_isstring(L, value)) {
		names.emplace(lua_tostring(L, value), lua_strlen(L, value));
	}
	// Leaves the stack as it was on entry, so the caller can go on pushing and popping around its
	// own index.
	lua_settop(L, value - 1);
	return names;
}

// The rule table at `rule` with key `id`.
LuaABM *readRule(lua_State *L, int id, int rule)
{
	const std::set<std::string> contents = readNames(L, rule, "nodenames");
	const std::set<std::string> neighbors = readNames(L, rule, "neighbors");
	float interval = DEFAULT_INTERVAL;
	get_float_field(L, rule, "interval", interval);
	lua_getfield(L, rule, "chance");
	// A numeric string such as "20" counts as a number, and a fraction is cut: 7.9 becomes 7.
	const u32 chance =
	    lua_isnumber(L, -1) ? static_cast<u32>(lua_tonumber(L, -1)) : DEFAULT_CHANCE;
	lua_pop(L, 1);
	return new LuaABM(L, id, contents, neighbors, interval, chance);
}

} // namespace

LuaABM::LuaABM(lua_State *L, int id, const std::set<std::string> &trigger_contents,
               const std::set<std::string> &required_neighbors, float trigger_interval,
               u32 trigger_chance)
    : m_lua(L), m_id(id), m_trigger_contents(trigger_contents),
      m_required_neighbors(required_neighbors), m_trigger_interval(trigger_interval),
      m_trigger_chance(trigger_chance)
{
}

void LuaABM::trigger(ServerEnvironment *env, v3s16 p, MapNode n, u32 active_object_count,
                     u32 active_object_count_wider)
{
	scriptEntryFrame(m_lua, "error: %s", [&](lua_State *L) {
		push_voxelund_table(L, "registered_abms");
		lua_rawgeti(L, -1, m_id);
		if (lua_isnil(L, -1))
			return;
		if (!lua_istable(L, -1))
			luaL_error(L, "voxelund.registered_abms[%d] is a %s value, not a rule",
			           m_id, luaL_typename(L, -1));
		lua_getfield(L, -1, "action");
		if (!lua_isfunction(L, -1))
			luaL_error(
			    L, "voxelund.registered_abms[%d].action is a %s value, not a function",
			    m_id, luaL_typename(L, -1));
		push_v3s16(L, p);
		push_node(L, n, env->getGameDef()->getNodeDefManager());
		lua_pushnumber(L, active_object_count);
		lua_pushnumber(L, active_object_count_wider);
		// The 4 counts the position, the node and the two object counts pushed above; results are
		// dropped.
		lua_call(L, 4, 0);
	});
}

void add_lua_abms(lua_State *L, ServerEnvironment *env)
{
	push_voxelund_table(L, "registered_abms");
	const int abms = lua_gettop(L);
	lua_pushnil(L);
	while (lua_next(L, abms) != 0) {
		const int id = static_cast<int>(lua_tonumber(L, -2));
		if (!lua_istable(L, -1))
			luaL_error(L, "voxelund.registered_abms[%d] is a %s value, not a rule", id,
			           luaL_typename(L, -1));
		// readRule gets an absolute index, because the values it pushes would shift a negative
		// one.
		env->addActiveBlockModifier(readRule(L, id, lua_gettop(L)));
		// Pops the rule but keeps the key, which lua_next needs to find the next entry.
		lua_pop(L, 1);
	}
	lua_settop(L, abms - 1);
}
