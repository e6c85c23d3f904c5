// The server's periodic work, section by section in the order one step runs them.
#include "server/server.h"

#include <sstream>

#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "script/scripterrorlog.h"
#include "server/protocol.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/profiler.h"
#include "util/settings.h"
#include "util/utility.h"

namespace
{

// A shorter step ends after SendBlocks, and its time stays in m_step_dtime to count towards a
// later step.
constexpr float MIN_STEP_DTIME = 0.001f;
constexpr float MAP_TIMER_INTERVAL = 2.92f;
constexpr float LIQUID_INTERVAL = 1.0f;
constexpr float PRINT_INFO_INTERVAL = 30.0f;
constexpr float EMERGE_TRIGGER_INTERVAL = 2.0f;
constexpr float MOVEMENT_CHECK_AGE = 2.0f;
// World units a player may cover per second, horizontally or upwards.
constexpr float MAX_PLAYER_SPEED = 500.0f;
// Node changes go singly to clients this near (nodes); farther ones get the blocks again.
constexpr float NODE_CHANGE_RADIUS = 30.0f;
// The same while many changes are waiting.
constexpr float NODE_CHANGE_RADIUS_BUSY = 5.0f;
// With three changes waiting the radius is still 30 nodes; from the fourth on it is 5.
constexpr size_t BUSY_EDIT_QUEUE_LENGTH = 4;

// Adds `dtime` and tells whether the interval has elapsed; the timer restarts from 0.
bool intervalRestarted(f32 &timer, float dtime, float interval)
{
	// Overshoot is dropped: with an interval of 2, a timer at 1.9 and a dtime of 0.3, the sum 2.2
	// fires and the timer restarts from 0, not 0.2. A dtime spanning several intervals fires once.
	timer += dtime;
	if (timer < interval)
		return false;
	timer = 0;
	return true;
}

} // namespace

// Runs one server step. The sections take their own locks, and those needing both take m_env_mutex
// before m_con_mutex. New sections must keep that order, or two threads could each hold the lock
// the other waits for.
void Server::AsyncRunStep()
{
	DebugStackScope stack("Server::AsyncRunStep");
	g_profiler.add("Server::AsyncRunStep (num)", 1);

	float dtime;
	{
		JMutexAutoLock lock(m_step_dtime_mutex);
		dtime = m_step_dtime;
	}
	{
		ProfilerScope sp(&g_profiler, "Server: sel and send blocks to clients",
		                 ProfilerScopeKind::Add);
		// Comes before the minimum time check, so blocks go out even in steps too short for the
		// other work.
		SendBlocks(dtime);
	}
	if (dtime < MIN_STEP_DTIME)
		return;

	g_profiler.add("Server::AsyncRunStep with dtime (num)", 1);
	{
		// Subtracting the amount read, rather than storing 0, keeps time added while SendBlocks
		// ran without this lock. If 0.10 was read and 0.05 arrived since, 0.05 remains for the
		// next step.
		JMutexAutoLock lock(m_step_dtime_mutex);
		m_step_dtime -= dtime;
	}
	{
		JMutexAutoLock lock(m_uptime_mutex);
		m_uptime += dtime;
	}
	handlePeerChanges();
	stepTimeOfDay(dtime);
	stepEnvironment(dtime);
	stepMapTimers(dtime);
	handlePlayers(dtime);
	stepLiquids(dtime);
	printClients(dtime);
	// Must precede sendObjectMessages, which delivers only to clients whose m_known_objects holds
	// the id. A newly visible object is thus announced before its first messages, and a removed
	// one gets no more.
	sendObjectChanges();
	sendObjectMessages();
	sendMapEdits();
	stepEmergeTrigger(dtime);
	stepSaving(dtime);
}

void Server::stepTimeOfDay(float dtime)
{
	JMutexAutoLock envlock(m_env_mutex);
	// Time-of-day units per second; a clock that is stopped or would run backwards stays.
	const float speed = g_settings.getFloat("time_speed") * 24000.0f / (24.0f * 3600.0f);
	// The check also protects the division below. Whole units move the clock and the remainder
	// stays as seconds: a time_speed of 72 gives 20 units per second, so a counter of 0.12 yields
	// 2 units, worth 0.1 seconds, and keeps 0.02. Without the carry, short steps would never
	// advance the clock.
	if (speed > 0) {
		m_time_counter += dtime;
		const u32 units = static_cast<u32>(m_time_counter * speed);
		m_time_counter -= static_cast<float>(units) / speed;
		// The day wraps at 24000: 23999 plus 2 units becomes 1.
		m_env->setTimeOfDay((m_env->getTimeOfDay() + units) % 24000);
	}

	m_time_of_day_send_timer -= dtime;
	if (m_time_of_day_send_timer >= 0)
		return;
	// Read anew at every send, so a changed setting takes effect once the current countdown has
	// run out.
	m_time_of_day_send_timer = g_settings.getFloat("time_send_interval");
	JMutexAutoLock conlock(m_con_mutex);
	const SharedBuffer<u8> data = makePacketTimeOfDay(m_env->getTimeOfDay());
	for (auto &entry : m_clients)
		m_con.Send(entry.first, CHANNEL_DEFAULT, data, true);
}

void Server::stepEnvironment(float dtime)
{
	JMutexAutoLock envlock(m_env_mutex);
	ProfilerScope sum(&g_profiler, "SEnv step", ProfilerScopeKind::Add);
	ProfilerScope avg(&g_profiler, "SEnv step avg", ProfilerScopeKind::Average);
	m_env->step(dtime);
}

void Server::stepMapTimers(float dtime)
{
	if (!periodElapsed(m_map_timer_and_unload_interval, dtime, MAP_TIMER_INTERVAL))
		return;
	JMutexAutoLock envlock(m_env_mutex);
	ProfilerScope sp(&g_profiler, "Server: map timer and unload", ProfilerScopeKind::Add);
	// Passes the interval rather than dtime, because this call stands for all the time since the
	// previous one.
	m_env->getMap().unloadIdleBlocks(MAP_TIMER_INTERVAL,
	                                 g_settings.getFloat("server_unload_unused_data_timeout"));
}

// Per-client upkeep under both locks. The order matters: the health check may kill or respawn the
// player, and the flags and the environment state are looked at after it, so they reflect the
// outcome.
void Server::handlePlayers(float dtime)
{
	JMutexAutoLock envlock(m_env_mutex);
	JMutexAutoLock conlock(m_con_mutex);
	ProfilerScope sp(&g_profiler, "Server: handle players", ProfilerScopeKind::Add);
	for (auto &entry : m_clients) {
		ServerRemotePlayer *player = getServerPlayer(entry.first);
		if (!player)
			continue;
		checkMovement(player, dtime);
		// Zero damage does nothing to a living player, but one whose hp is already 0 fails the `hp
		// > damage` test and takes the death path. This catches health that reached 0 without
		// passing through HandlePlayerHP.
		runScriptUnit("Server::HandlePlayerHP", [&] { HandlePlayerHP(player, 0); });
		if (player->m_inventory_not_sent) {
			UpdateCrafting(entry.first);
			SendInventory(entry.first);
		}
		if (player->m_hp_not_sent)
			SendPlayerHP(player);
		// Players on the death screen stay out of the world on purpose; RespawnPlayer puts them
		// back.
		if (!player->m_is_in_environment && !player->m_awaiting_respawn)
			putPlayerObjectBack(player);
	}
}

void Server::checkMovement(ServerRemotePlayer *player, float dtime)
{
	player->m_last_good_position_age += dtime;
	const float age = player->m_last_good_position_age;
	if (age < MOVEMENT_CHECK_AGE)
		return;
	player->m_last_good_position_age = 0;

	v3f diff = player->getPosition() - player->m_last_good_position;
	const float rise = diff.Y;
	diff.Y = 0;
	// The allowance grows with the real time since the last check: at an age of 2.1 seconds it is
	// 1050 world units.
	const float limit = age * MAX_PLAYER_SPEED;
	// Horizontal distance and rise are tested separately, each against the full limit. Falling has
	// no limit, so a long drop never causes a reset.
	if (diff.getLength() <= limit && (rise < 0 || rise < limit)) {
		player->m_last_good_position = player->getPosition();
		return;
	}
	actionstream << "Player " << player->getName() << " moved too fast; resetting position"
	             << std::endl;
	// m_last_good_position moves only when a check passes, so this returns the player to the last
	// accepted place. It must come before SendMovePlayer, which sends the current position.
	player->setPosition(player->m_last_good_position);
	SendMovePlayer(player);
}

void Server::putPlayerObjectBack(ServerRemotePlayer *player)
{
	// Cleared even if the player is still in the environment: a removal that was marked but not
	// yet carried out is cancelled, and the early return prevents adding the object twice.
	player->m_removed = false;
	if (player->m_is_in_environment)
		return;
	// The id from the earlier stay in the world must not be carried into the new registration.
	player->setId(0);
	m_env->addActiveObject(player);
}

void Server::stepLiquids(float dtime)
{
	if (!periodElapsed(m_liquid_transform_timer, dtime, LIQUID_INTERVAL))
		return;
	JMutexAutoLock envlock(m_env_mutex);
	MapBlockPtrMap modified_blocks;
	{
		ProfilerScope sp(&g_profiler, "Server: liquid transform", ProfilerScopeKind::Add);
		m_env->getMap().transformLiquids(modified_blocks);
	}
	if (modified_blocks.empty())
		return;
	// Taken only once there is something to mark, so the connection lock is not held during the
	// liquid transform.
	JMutexAutoLock conlock(m_con_mutex);
	for (auto &entry : m_clients)
		entry.second->SetBlocksNotSent(modified_blocks);
}

void Server::printClients(float dtime)
{
	if (!intervalRestarted(m_print_info_timer, dtime, PRINT_INFO_INTERVAL))
		return;
	JMutexAutoLock envlock(m_env_mutex);
	JMutexAutoLock conlock(m_con_mutex);
	if (!m_clients.empty())
		infostream << "Players:" << std::endl;
	for (auto &entry : m_clients) {
		Player *player = m_env->getPlayer(entry.first);
		if (!player)
			continue;
		infostream << "* " << player->getName() << "\t";
		entry.second->PrintInfo(infostream);
	}
}

void Server::sendObjectChanges()
{
	JMutexAutoLock envlock(m_env_mutex);
	JMutexAutoLock conlock(m_con_mutex);
	ProfilerScope sp(&g_profiler, "Server: checking added and deleted objs",
	                 ProfilerScopeKind::Add);
	// The setting counts blocks while the object queries work in nodes, hence the factor. The
	// product has to fit in an s16.
	const s16 radius = g_settings.getS16("active_object_send_range_blocks") * MAP_BLOCKSIZE;
	for (auto &entry : m_clients) {
		ServerRemotePlayer *player = getServerPlayer(entry.first);
		// A client still waiting for definitions is passed over without touching its known set, so
		// nearby objects turn up as added once it is ready.
		if (!entry.second->definitions_sent || !player)
			continue;
		sendObjectChangesTo(entry.second.get(), player, radius);
	}
}

// Brings one client's m_known_objects in line with what is in range and sends the difference as a
// single packet. Each object's m_known_by_count has to follow these sets, so both are changed
// together here.
void Server::sendObjectChangesTo(RemoteClient *client, ServerRemotePlayer *player, s16 radius)
{
	const v3s16 pos = worldPosToNodePos(player->getPosition(), BS);
	std::set<u16> removed_objects, added_objects;
	m_env->getRemovedActiveObjects(pos, radius, client->m_known_objects, removed_objects);
	m_env->getAddedActiveObjects(pos, radius, client->m_known_objects, added_objects);
	if (removed_objects.empty() && added_objects.empty())
		return;

	ToClientObjectRemoveAdd fields;
	for (u16 id : removed_objects) {
		fields.removed.push_back(id);
		client->m_known_objects.erase(id);
		ServerActiveObject *obj = m_env->getActiveObject(id);
		// The object may already be gone from the environment, in which case only the client's set
		// needs updating. The count is unsigned or not by its own type, so it is kept from
		// dropping below 0 here.
		if (obj && obj->m_known_by_count > 0)
			obj->m_known_by_count--;
	}
	for (u16 id : added_objects) {
		AddedObject added;
		added.id = id;
		if (ServerActiveObject *obj = m_env->getActiveObject(id)) {
			added.type = obj->getType();
			added.init_data = obj->getClientInitializationData();
			obj->m_known_by_count++;
		} else {
			infostream << "WARNING: "
			           << "Server::AsyncRunStep"
			           << ": NULL object" << std::endl;
		}
		fields.added.push_back(added);
		client->m_known_objects.insert(id);
	}
	const SharedBuffer<u8> data = encodeToClientObjectRemoveAdd(fields);
	m_con.Send(client->peer_id, CHANNEL_DEFAULT, data, true);
	infostream << "Server: Sent object remove/add: " << removed_objects.size() << " removed, "
	           << added_objects.size() << " added, "
	           << "packet size is " << data.getSize() << std::endl;
}

void Server::sendObjectMessages()
{
	JMutexAutoLock envlock(m_env_mutex);
	JMutexAutoLock conlock(m_con_mutex);
	ProfilerScope sp(&g_profiler, "Server: sending object messages", ProfilerScopeKind::Add);

	std::map<u16, std::vector<ActiveObjectMessage>> buffered;
	// An id of 0 marks the end of the queue. Grouping by id keeps the messages of one object in
	// their original order. The queue is emptied even if no client knows the object, so such
	// messages are dropped.
	for (ActiveObjectMessage m = m_env->getActiveObjectMessage(); m.id != 0;
	     m = m_env->getActiveObjectMessage())
		buffered[m.id].push_back(m);
	if (buffered.empty())
		return;

	for (auto &entry : m_clients) {
		const std::set<u16> &known = entry.second->m_known_objects;
		std::vector<ObjectMessage> reliable, unreliable;
		// Both go by ascending id, so one walk over the two finds the known objects.
		auto known_it = known.begin();
		// With known ids 2, 5, 9 and messages for 5 and 7, the walk skips 2, matches 5, then stops
		// at 9 and passes over 7. Once the known ids run out, no later object can match.
		for (const auto &object : buffered) {
			while (known_it != known.end() && *known_it < object.first)
				++known_it;
			if (known_it == known.end())
				break;
			if (*known_it != object.first)
				continue;
			for (const ActiveObjectMessage &m : object.second)
				(m.reliable ? reliable : unreliable)
				    .push_back(ObjectMessage{m.id, m.data});
		}
		// Reliability applies to a whole packet, so the messages are split and a client gets at
		// most two packets per step.
		if (!reliable.empty())
			m_con.Send(entry.first, CHANNEL_DEFAULT,
			           encodeToClientObjectMessages(reliable), true);
		if (!unreliable.empty())
			m_con.Send(entry.first, CHANNEL_DEFAULT,
			           encodeToClientObjectMessages(unreliable), false);
	}
}

void Server::sendMapEdits()
{
	JMutexAutoLock envlock(m_env_mutex);
	JMutexAutoLock conlock(m_con_mutex);
	// Many waiting changes are cheaper as whole blocks for all but the nearest clients.
	const float radius = m_unsent_map_edit_queue.size() >= BUSY_EDIT_QUEUE_LENGTH
	                         ? NODE_CHANGE_RADIUS_BUSY
	                         : NODE_CHANGE_RADIUS;
	Profiler counts;
	u32 handled = 0;
	// The radius was fixed from the queue length before draining: with four changes waiting, even
	// the last one uses 5 nodes although the queue has shrunk by then.
	while (!m_unsent_map_edit_queue.empty()) {
		std::unique_ptr<MapEditEvent> event = std::move(m_unsent_map_edit_queue.front());
		m_unsent_map_edit_queue.pop_front();
		std::vector<u16> far_players;
		handleMapEdit(*event, far_players, radius, counts);
		handled++;
		if (far_players.empty())
			continue;
		// Far clients were sent nothing for this event, so every block it changed is marked for
		// them to receive again.
		MapBlockPtrMap modified_blocks;
		for (const auto &changed : event->changed_blocks)
			modified_blocks[changed.first] = m_env->getMap().findBlock(changed.first);
		for (u16 peer_id : far_players)
			if (RemoteClient *client = findClient(peer_id))
				client->SetBlocksNotSent(modified_blocks);
	}
	if (handled == 0)
		return;
	infostream << "Server: MapEditEvents:" << std::endl;
	counts.print(infostream);
}

void Server::handleMapEdit(const MapEditEvent &event, std::vector<u16> &far_players, float radius,
                           Profiler &counts)
{
	// Node changes go out singly and may fill far_players. The other types mark blocks for all
	// clients and leave that list empty, so sendMapEdits has nothing further to do for them.
	switch (event.type) {
	case MEET_ADDNODE:
		counts.add("MEET_ADDNODE", 1);
		sendAddNode(event.position, event.node, event.known_by_peer, &far_players, radius);
		return;
	case MEET_REMOVENODE:
		counts.add("MEET_REMOVENODE", 1);
		sendRemoveNode(event.position, event.known_by_peer, &far_players, radius);
		return;
	case MEET_BLOCK_NODE_METADATA_CHANGED:
		infostream << "Server: MEET_BLOCK_NODE_METADATA_CHANGED" << std::endl;
		counts.add("MEET_BLOCK_NODE_METADATA_CHANGED", 1);
		// For this event type the position is already a block position, unlike the node positions
		// in the two cases above.
		setBlockNotSent(event.position);
		return;
	case MEET_OTHER:
		infostream << "Server: MEET_OTHER" << std::endl;
		counts.add("MEET_OTHER", 1);
		for (const auto &changed : event.changed_blocks)
			setBlockNotSent(changed.first);
		return;
	}
	// Reached only by a type without a case, since each case returns.
	counts.add("unknown", 1);
	infostream << "WARNING: Server: Unknown MapEditEvent " << static_cast<u32>(event.type)
	           << std::endl;
}

void Server::stepEmergeTrigger(float dtime)
{
	if (intervalRestarted(m_emergethread_trigger_timer, dtime, EMERGE_TRIGGER_INTERVAL))
		m_emergethread.trigger();
}

void Server::stepSaving(float dtime)
{
	// The setting is read every step, so a new value already applies to the interval under way.
	if (!intervalRestarted(m_savemap_timer, dtime,
	                       g_settings.getFloat("server_map_save_interval")))
		return;
	ProfilerScope sp(&g_profiler, "Server: saving stuff", ProfilerScopeKind::Add);
	// A store that cannot be written stays modified, so the next interval tries again.
	if (m_authmanager.isModified())
		saveLogged("auth.txt", [this] { m_authmanager.save(); });
	if (m_banmanager.isModified())
		saveLogged("ipban.txt", [this] { m_banmanager.save(); });
	// Runs at each interval, whether or not the two stores above had changes, and takes
	// m_env_mutex itself.
	saveWorld();
}

void Server::saveWorld()
{
	JMutexAutoLock envlock(m_env_mutex);
	// A failed map save is only logged, so the players and the environment metadata are still
	// written.
	if (!m_env->getMap().save(MapBlock::WRITE_NEEDED))
		errorstream << "Server: Failed to save the map; it is saved again later"
		            << std::endl;
	m_env->savePlayers(m_mapsavedir);
	saveLogged("environment metadata", [this] { m_env->saveMeta(m_mapsavedir); });
}
