// A block modifier for tests: configurable names, interval and chance; it records every
// trigger call and can run an effect from the plain trigger.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "environment/activeblockmodifier.h"

class RecordingRule : public ActiveBlockModifier
{
public:
	struct Call {
		v3s16 p;
		u16 content;
		// False for the plain form.
		bool with_counts;
		u32 active;
		u32 wider;
	};

	RecordingRule(std::set<std::string> names_, float interval_, u32 chance_,
	              std::vector<Call> *calls_ = nullptr)
	    : names(std::move(names_)), interval(interval_), chance(chance_), calls(calls_)
	{
	}

	std::set<std::string> getTriggerNodeNames() override { return names; }
	std::set<std::string> getRequiredNeighbors() override { return neighbors; }
	float getTriggerInterval() override { return interval; }
	u32 getTriggerChance() override { return chance; }
	void trigger(ServerEnvironment *env, v3s16 p, MapNode n) override
	{
		record({p, n.getContent(), false, 0, 0});
		if (effect)
			effect(env, p);
	}
	void trigger(ServerEnvironment * /*env*/, v3s16 p, MapNode n, u32 active,
	             u32 wider) override
	{
		record({p, n.getContent(), true, active, wider});
	}

	std::set<std::string> names;
	std::set<std::string> neighbors;
	float interval;
	u32 chance;
	std::vector<Call> *calls;
	std::function<void(ServerEnvironment *env, v3s16 p)> effect;

private:
	void record(const Call &call)
	{
		if (calls != nullptr)
			calls->push_back(call);
	}
};
