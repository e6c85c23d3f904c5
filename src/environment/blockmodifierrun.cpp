#include "environment/blockmodifierrun.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "content/gamedef.h"
#include "content/nodedef.h"
#include "environment/activeblockmodifier.h"
#include "environment/serverenvironment.h"
#include "map/map.h"
#include "map/mapblock.h"
#include "script/scripterrorlog.h"
#include "util/utility.h"

namespace
{

constexpr float MIN_INTERVAL = 0.001f;

float triggerInterval(ActiveBlockModifier *abm)
{
	return std::max(abm->getTriggerInterval(), MIN_INTERVAL);
}

} // namespace

ABMWithState::ABMWithState(ActiveBlockModifier *abm_) : abm(abm_)
{
	const float interval = triggerInterval(abm);
	const int lo = (int)std::max(-0.51f * interval, -60.0f);
	const int hi = (int)std::min(0.51f * interval, 60.0f);
	timer = (float)myrand_range(lo, hi);
}

s32 effectiveTriggerChance(u32 trigger_chance, float intervals)
{
	const float c = trigger_chance == 0 ? 1.0f : (float)trigger_chance;
	const float r = 1.0f / c;
	// The chance to trigger in at least one of the intervals, not in every one of them.
	const double hit = 1.0 - std::pow(1.0 - (double)r, (double)intervals);
	const double chance = 1.0 / hit;
	if (!(chance < 2147483647.0))
		return 2147483647;
	const s32 result = (s32)chance;
	return result == 0 ? 1 : result;
}

BlockModifierRun::BlockModifierRun(std::vector<ABMWithState> &abms, float dtime,
                                   ServerEnvironment *env, bool use_timers)
    : m_env(env)
{
	if (dtime < MIN_INTERVAL)
		return;
	for (ABMWithState &abm : abms)
		prepare(abm, dtime, use_timers);
}

void BlockModifierRun::prepare(ABMWithState &state, float dtime, bool use_timers)
{
	ActiveBlockModifier *abm = state.abm;
	const float interval = triggerInterval(abm);
	float actual_interval = dtime;
	if (use_timers) {
		state.timer += dtime;
		if (state.timer < interval)
			return;
		state.timer -= interval;
		actual_interval = interval;
	}
	const INodeDefManager *ndef = m_env->getGameDef()->getNodeDefManager();
	const s32 chance =
	    effectiveTriggerChance(abm->getTriggerChance(), actual_interval / interval);
	PreparedModifier prepared{abm, chance, {}, UINT64_MAX / (u64)chance + 1};
	for (const std::string &name : abm->getRequiredNeighbors()) {
		const u16 c = ndef->getId(name);
		if (c != CONTENT_IGNORE)
			prepared.required_neighbors.insert(c);
	}
	for (const std::string &name : abm->getTriggerNodeNames()) {
		const u16 c = ndef->getId(name);
		if (c == CONTENT_IGNORE)
			continue;
		if (m_table.size() <= c)
			m_table.resize(c + 1);
		m_table[c].push_back(prepared);
	}
}

const std::vector<BlockModifierRun::PreparedModifier> *
BlockModifierRun::modifiersFor(u16 content) const
{
	if (content >= m_table.size() || m_table[content].empty())
		return nullptr;
	return &m_table[content];
}

bool BlockModifierRun::hasRequiredNeighbor(v3s16 p, const std::set<u16> &required)
{
	Map &map = m_env->getMap();
	v3s16 d;
	for (d.X = -1; d.X <= 1; d.X++)
		for (d.Y = -1; d.Y <= 1; d.Y++)
			for (d.Z = -1; d.Z <= 1; d.Z++) {
				if (d == v3s16(0, 0, 0))
					continue;
				if (required.count(map.getNodeOrIgnore(p + d).getContent()) != 0)
					return true;
			}
	return false;
}

u32 BlockModifierRun::widerObjectCount(v3s16 blockpos)
{
	Map &map = m_env->getMap();
	u32 count = 0;
	v3s16 d;
	for (d.X = -1; d.X <= 1; d.X++)
		for (d.Y = -1; d.Y <= 1; d.Y++)
			for (d.Z = -1; d.Z <= 1; d.Z++) {
				MapBlock *block = map.findBlock(blockpos + d);
				if (block != nullptr)
					count += block->m_static_objects.size();
			}
	return count;
}

void BlockModifierRun::trigger(MapBlock *block, v3s16 p0, MapNode n, const PreparedModifier &pm)
{
	const v3s16 p = p0 + block->getPosRelative();
	if (!pm.required_neighbors.empty() && !hasRequiredNeighbor(p, pm.required_neighbors))
		return;
	// Counted afresh for each trigger: a spawn's stored copy counts for the next one.
	const u32 active = block->m_static_objects.m_active.size();
	const u32 wider = widerObjectCount(block->getPos());
	// A failing script rule costs only this node; the next modifier and node still run.
	runScriptUnit("ActiveBlockModifier::trigger", [&] {
		pm.abm->trigger(m_env, p, n);
		pm.abm->trigger(m_env, p, n, active, wider);
	});
}

void BlockModifierRun::apply(MapBlock *block)
{
	// A dummy block has no nodes to visit.
	if (m_table.empty() || block->isDummy())
		return;
	// Locals, so that the loop keeps them in registers across the draws.
	const std::vector<PreparedModifier> *table = m_table.data();
	const size_t table_size = m_table.size();
	v3s16 p0;
	for (p0.X = 0; p0.X < MAP_BLOCKSIZE; p0.X++)
		for (p0.Y = 0; p0.Y < MAP_BLOCKSIZE; p0.Y++)
			for (p0.Z = 0; p0.Z < MAP_BLOCKSIZE; p0.Z++) {
				const u16 c = block->getNodeNoCheck(p0).getContent();
				if (c >= table_size)
					continue;
				// Read again at the first hit only: until a trigger runs nothing
				// can change it, and keeping the node across the draws costs more
				// than reading it.
				bool have_node = false;
				MapNode n;
				for (const PreparedModifier &pm : table[c]) {
					// myrand() % chance == 0, without the division.
					if ((u64)myrand() * pm.divisibility > pm.divisibility - 1)
						continue;
					if (!have_node) {
						n = block->getNodeNoCheck(p0);
						have_node = true;
					}
					trigger(block, p0, n, pm);
				}
			}
}
