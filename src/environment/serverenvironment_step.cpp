// The environment's step: game clock, footprints, the active blocks around the players with
// their node metadata and block modifiers, the scripts' step and the objects' step.
#include <vector>

#include "content/gamedef.h"
#include "environment/activeblockmodifier.h"
#include "environment/blockmodifierrun.h"
#include "environment/player.h"
#include "environment/serverenvironment.h"
#include "environment/serverobject.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "script/scriptapi.h"
#include "script/scripterrorlog.h"
#include "server/backgroundblockemerger.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/profiler.h"
#include "util/settings.h"
#include "util/timer.h"
#include "util/utility.h"

namespace
{

v3s16 blockOfWorldPos(v3f pos)
{
	return blockPosOfNode(worldPosToNodePos(pos, BS));
}

constexpr u32 ABM_WARNING_MS = 200;

} // namespace

void ServerEnvironment::addActiveBlockModifier(ActiveBlockModifier *abm)
{
	// The environment owns the modifier from here on: its destructor deletes the pointer, so each
	// one must come from new and be added only once.
	m_block_modifiers.emplace_back(abm);
}

void ServerEnvironment::step(float dtime)
{
	DebugStackScope dstack("ServerEnvironment::step");
	const bool footprints = g_settings.getBool("footprints");

	// The clock counts whole seconds and the rest is carried: a fraction of 0.75 plus a step of
	// 0.5 gives 1.25, so the clock advances by 1 and 0.25 is kept. Without the carry, steps
	// shorter than a second would never move it.
	m_game_time_fraction += dtime;
	const u32 whole = (u32)m_game_time_fraction;
	m_game_time += whole;
	m_game_time_fraction -= (float)whole;

	stepPlayers(dtime, footprints);
	if (periodElapsed(m_block_set_timer, dtime, 2.0f))
		updateActiveBlocks();
	if (periodElapsed(m_metadata_timer, dtime, 1.0f))
		stepActiveBlockMetadata();
	if (periodElapsed(m_modifier_timer, dtime, 1.0f))
		runActiveBlockModifiers();
	runScriptUnit("ServerEnvironment::step",
	              [&] { scriptapi_environment_step(m_script, dtime); });
	// Follows the scripts' step, so an object a script has just flagged as removed is not stepped
	// again.
	stepObjects(dtime);
	if (periodElapsed(m_removal_timer, dtime, 0.5f)) {
		ProfilerScope sp(&g_profiler, "SEnv: remove removed objs avg /.5s",
		                 ProfilerScopeKind::Average);
		removeRemovedObjects();
	}
}

void ServerEnvironment::stepPlayers(float dtime, bool footprints)
{
	ProfilerScope sp(&g_profiler, "SEnv: handle players avg", ProfilerScopeKind::Average);
	for (const std::unique_ptr<Player> &player : m_players) {
		if (player->peer_id == 0)
			continue;
		// Taken before the move, so the print lands where the player stood at the start of the
		// step.
		const v3f playerpos = player->getPosition();
		player->move(dtime, *m_map, 100.0f * BS);
		if (footprints)
			makeFootprint(playerpos);
	}
}

void ServerEnvironment::makeFootprint(v3f playerpos)
{
	// Lowered by a quarter of a node to land in the node underfoot: nodes are centred on multiples
	// of BS, so a player standing on node 0 is at height 5, its upper boundary, while 2.5 lies
	// inside it.
	const v3s16 p = worldPosToNodePos(playerpos + v3f(0, -2.5f, 0), BS);
	treadGrassAt(*m_map, m_gamedef->getNodeDefManager(), p);
}

void ServerEnvironment::updateActiveBlocks()
{
	ProfilerScope sp(&g_profiler, "SEnv: manage act. block list avg /2s",
	                 ProfilerScopeKind::Average);
	std::vector<v3s16> players_blockpos;
	for (const std::unique_ptr<Player> &player : m_players)
		if (player->peer_id != 0)
			players_blockpos.push_back(blockOfWorldPos(player->getPosition()));

	const s16 radius = g_settings.getS16("active_block_range");
	ActiveBlockSet::Set removed, added;
	m_active_block_set.update(players_blockpos, radius, removed, added);

	// Must follow the update, because it judges the objects by the new active set.
	deactivateFarObjects(false);

	// The stamp records when the block was left; activateBlock later turns it into the time to
	// catch up on.
	for (v3s16 p : removed) {
		MapBlock *block = m_map->findBlock(p);
		if (block != nullptr)
			block->setTimestamp(m_game_time);
	}
	// Iterates the separate set of additions, so the erase below does not disturb the loop.
	for (v3s16 p : added) {
		MapBlock *block = m_map->findBlock(p);
		if (block == nullptr) {
			m_block_emerger->requestBlockEmerge(p, false);
			// Added anew by a later update, once the block is in memory.
			m_active_block_set.erase(p);
			continue;
		}
		activateBlock(block);
	}
}

// Shared by the one-second pass and by activateBlock, which hands in all the time missed. Only a
// reported change sends the event and marks the block for writing.
void ServerEnvironment::nodeMetadataStep(MapBlock *block, float dtime, const char *reason)
{
	if (!block->m_node_metadata.step(dtime))
		return;
	MapEditEvent event;
	event.type = MEET_BLOCK_NODE_METADATA_CHANGED;
	event.position = block->getPos();
	m_map->dispatchEvent(&event);
	block->markModified(MapBlock::WRITE_NEEDED, reason);
}

void ServerEnvironment::stepActiveBlockMetadata()
{
	ProfilerScope sp(&g_profiler, "SEnv: mess in act. blocks avg /1s",
	                 ProfilerScopeKind::Average);
	for (v3s16 p : m_active_block_set.positions()) {
		MapBlock *block = m_map->findBlock(p);
		if (block == nullptr)
			continue;
		block->resetUsageTimer();
		block->setTimestampNoChangedFlag(m_game_time);
		// Age alone asks for a write at unload, whereas changed metadata asks for WRITE_NEEDED.
		// With a disk stamp of 100, game time 160 does nothing and 161 marks the block.
		if (m_game_time > block->getDiskTimestamp() + 60)
			block->markModified(MapBlock::WRITE_AT_UNLOAD,
			                    "Timestamp older than 60s (step)");
		nodeMetadataStep(block, 1.0f, "node metadata modified in step");
	}
}

void ServerEnvironment::runActiveBlockModifiers()
{
	ProfilerScope sp(&g_profiler, "SEnv: modify in blocks avg /1s", ProfilerScopeKind::Average);
	const u32 start_ms = getTimeMs();
	// One run serves all the blocks, since the same second is applied to each; activateBlock
	// builds its own because the elapsed time differs per block.
	BlockModifierRun run(m_block_modifiers, 1.0f, this, true);
	for (v3s16 p : m_active_block_set.positions()) {
		MapBlock *block = m_map->findBlock(p);
		if (block == nullptr)
			continue;
		block->setTimestampNoChangedFlag(m_game_time);
		run.apply(block);
	}
	// Unsigned subtraction stays right when the millisecond counter wraps between the two
	// readings.
	const u32 took_ms = getTimeMs() - start_ms;
	if (took_ms > ABM_WARNING_MS)
		infostream << "WARNING: active block modifiers took " << took_ms
		           << "ms (longer than " << ABM_WARNING_MS << "ms)" << std::endl;
}

void ServerEnvironment::stepObjects(float dtime)
{
	ProfilerScope sp(&g_profiler, "SEnv: step act. objs avg", ProfilerScopeKind::Average);
	g_profiler.avg("SEnv: num of objects", (float)m_objects.size());
	bool send_recommended = false;
	// The excess is carried over: with steps of 0.08 the timer reaches 0.16, recommends sending
	// and keeps 0.06, so the next step's 0.14 recommends it again.
	m_object_send_timer += dtime;
	if (m_object_send_timer > 0.1f) {
		m_object_send_timer -= 0.1f;
		send_recommended = true;
	}
	const bool only_peaceful = g_settings.getBool("only_peaceful_mobs");
	for (auto &entry : m_objects) {
		ServerActiveObject *obj = entry.second;
		// Only flagged here, as erasing would upset the loop over m_objects; removeRemovedObjects
		// does the rest. The base isPeaceful gives true, so players stay.
		if (only_peaceful && !obj->isPeaceful())
			obj->m_removed = true;
		if (obj->m_removed || obj->m_pending_deactivation)
			continue;
		obj->step(dtime, send_recommended);
		// Drained right after the step, which keeps each object's messages in order and also picks
		// up those queued since its last step, such as damage from a punch.
		while (obj->m_messages_out.size() != 0)
			m_object_messages.pushBack(obj->m_messages_out.popFront());
	}
}

void ServerEnvironment::activateBlock(MapBlock *block)
{
	// Read before the stamp is overwritten below, or the elapsed time would be lost.
	const u32 stamp = block->getTimestamp();
	u32 elapsed = 0;
	// A block stamped 500 and activated at 620 catches up on 120 seconds. An undefined stamp, or
	// one ahead of the clock, gives 0; the comparison also keeps the unsigned difference from
	// wrapping.
	if (stamp != BLOCK_TIMESTAMP_UNDEFINED && m_game_time > stamp)
		elapsed = m_game_time - stamp;
	block->setTimestampNoChangedFlag(m_game_time);
	activateObjects(block);
	nodeMetadataStep(block, (float)elapsed, "node metadata modified in activateBlock");
	BlockModifierRun run(m_block_modifiers, (float)elapsed, this, false);
	run.apply(block);
}
