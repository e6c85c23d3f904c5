// The registered block modifiers with their timers, and one run of the modifiers that are
// due: which modifier applies to which content, with what chance, and applying that to the
// nodes of a block.
#pragma once

#include <set>
#include <vector>

#include "map/mapnode.h"
#include "util/irrlichttypes.h"

class ActiveBlockModifier;
class MapBlock;
class ServerEnvironment;

struct ABMWithState {
	// Starts the timer at a random point within about half an interval either way, so that
	// modifiers with equal intervals do not all run at once. Does not own `abm`.
	explicit ABMWithState(ActiveBlockModifier *abm);

	ActiveBlockModifier *abm;
	// Seconds accumulated toward the next run.
	float timer = 0;
};

// The effective 1-in-n chance of a run that covers `intervals` trigger intervals: the
// chance that a node triggers in at least one of them, for a configured chance
// `trigger_chance` (0 counts as 1). At least 1, at most 2147483647.
s32 effectiveTriggerChance(u32 trigger_chance, float intervals);

// Lives for one run; the environment must outlive it. Used with the environment mutex held.
class BlockModifierRun
{
public:
	struct PreparedModifier {
		ActiveBlockModifier *abm;
		s32 chance;
		std::set<u16> required_neighbors;
		// 2^64 / chance rounded up: a draw d is a multiple of the chance exactly when
		// d * divisibility <= divisibility - 1 (mod 2^64), which needs no division.
		u64 divisibility;
	};

	// With `use_timers` the timers advance by `dtime` and only due modifiers take part, each
	// for one interval; without, every modifier takes part for `dtime` seconds. Below 1 ms
	// the run is empty.
	BlockModifierRun(std::vector<ABMWithState> &abms, float dtime, ServerEnvironment *env,
	                 bool use_timers);

	// Visits the 4096 nodes of the block (x outermost, z innermost); each modifier of a
	// node's content sees the node as it was read.
	void apply(MapBlock *block);

	bool empty() const { return m_table.empty(); }
	// The prepared modifiers of a content, in registration order; NULL for none.
	const std::vector<PreparedModifier> *modifiersFor(u16 content) const;

private:
	void prepare(ABMWithState &state, float dtime, bool use_timers);
	// The neighbour test and both trigger forms for a node whose draw hit.
	void trigger(MapBlock *block, v3s16 p0, MapNode n, const PreparedModifier &pm);
	bool hasRequiredNeighbor(v3s16 p, const std::set<u16> &required);
	u32 widerObjectCount(v3s16 blockpos);

	ServerEnvironment *m_env;
	// Indexed by content id, up to the highest trigger content; each list in registration
	// order.
	std::vector<std::vector<PreparedModifier>> m_table;
};
