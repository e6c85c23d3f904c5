// Block modifier rules that mods register with register_abm: the environment runs each on
// matching nodes of active blocks, and the rule's action is looked up afresh at every run.
#pragma once

#include <set>
#include <string>

#include "environment/activeblockmodifier.h"

struct lua_State;
class ServerEnvironment;

class LuaABM : public ActiveBlockModifier
{
public:
	// `L` must outlive the rule; `id` is the rule's key in voxelund.registered_abms.
	LuaABM(lua_State *L, int id, const std::set<std::string> &trigger_contents,
	       const std::set<std::string> &required_neighbors, float trigger_interval,
	       u32 trigger_chance);

	std::set<std::string> getTriggerNodeNames() override { return m_trigger_contents; }
	std::set<std::string> getRequiredNeighbors() override { return m_required_neighbors; }
	float getTriggerInterval() override { return m_trigger_interval; }
	u32 getTriggerChance() override { return m_trigger_chance; }

	using ActiveBlockModifier::trigger;
	// Calls the rule's action with (pos, node, active_object_count,
	// active_object_count_wider). A rule whose entry a script removed is skipped, which is
	// how scripts switch a rule off. Throws LuaError when the action fails or is not a
	// function.
	void trigger(ServerEnvironment *env, v3s16 p, MapNode n, u32 active_object_count,
	             u32 active_object_count_wider) override;

private:
	lua_State *m_lua;
	int m_id;
	std::set<std::string> m_trigger_contents;
	std::set<std::string> m_required_neighbors;
	float m_trigger_interval;
	u32 m_trigger_chance;
};

// Hands one LuaABM per entry of voxelund.registered_abms to `env`, in traversal order.
// Raises Lua errors (for a name that is not a string, say), so it runs in an entry frame.
void add_lua_abms(lua_State *L, ServerEnvironment *env);
