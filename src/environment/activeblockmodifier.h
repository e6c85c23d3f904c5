// A rule the server environment applies now and then, at random, to nodes of the blocks
// near players (grass spreading, creatures appearing, saplings growing). The environment
// owns the rule objects and keeps their timers; a rule itself holds no state.
#pragma once

#include <set>
#include <string>

#include "map/mapnode.h"
#include "util/irrlichttypes.h"

class ServerEnvironment;

// Called on the server thread with the environment mutex held. Node positions are world
// node positions.
class ActiveBlockModifier
{
public:
	virtual ~ActiveBlockModifier() = default;

	// The node names the rule applies to.
	virtual std::set<std::string> getTriggerNodeNames() = 0;
	// When not empty, one of these must be among the 26 neighbours of the node.
	virtual std::set<std::string> getRequiredNeighbors() { return std::set<std::string>(); }
	// Seconds between runs.
	virtual float getTriggerInterval() = 0;
	// The 1-in-n chance per matching node.
	virtual u32 getTriggerChance() = 0;
	// `active_object_count`: the active objects of the node's block;
	// `active_object_count_wider`: active and stored objects of the 27 blocks around it.
	virtual void trigger(ServerEnvironment * /*env*/, v3s16 /*p*/, MapNode /*n*/,
	                     u32 /*active_object_count*/, u32 /*active_object_count_wider*/)
	{
	}
	virtual void trigger(ServerEnvironment * /*env*/, v3s16 /*p*/, MapNode /*n*/) {}
};
