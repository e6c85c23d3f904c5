// Getting the map to the clients: each client's search for blocks to send, the sending with
// its in-flight limits, and the background loading and generation of missing blocks.
#include "server/server.h"

#include <algorithm>
#include <sstream>

#include "environment/player.h"
#include "environment/serverenvironment.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "server/protocol.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/utility.h"

namespace
{

// The client's view for block selection: 96 degrees, practically unlimited range (nodes).
constexpr f32 CAMERA_FOV = 1.675515f;
constexpr f32 VIEW_RANGE_NODES = 100000.0f;
// World units from the player's position to the eyes.
constexpr f32 EYE_HEIGHT = 16.25f;
// World units per second from which the search centre moves one block ahead.
constexpr f32 PREDICTION_MIN_SPEED = 10.0f;
// Even with an unmoved centre the search starts over from distance 0 this often, so near blocks
// passed over earlier get another look.
constexpr f32 SEARCH_RESET_S = 20.0f;
constexpr f32 NOTHING_TO_SEND_PAUSE_S = 2.0f;
// Far blocks are sent only when they hold surface.
constexpr s16 SURFACE_ONLY_FROM_D = 4;
// Emerge requests one client may have queued.
constexpr u32 MAX_EMERGE_QUEUED = 25;
// The lower limit for blocks already known to be missing on disk, which can only be had by
// generating them.
constexpr u32 MAX_EMERGE_QUEUED_ABSENT = 5;

struct SearchCentre {
	v3s16 block;
	v3f camera_pos;
	v3f camera_dir;
};

// One block ahead when the player moves; the camera at the eyes, looking along pitch and
// yaw (degrees).
SearchCentre searchCentre(const Player &player)
{
	v3f pos = player.getPosition();
	const v3f speed = player.getSpeed();
	// The threshold also keeps the division below away from a zero length. Only the block centre
	// is moved ahead; the camera stays at the real position.
	if (speed.getLength() > PREDICTION_MIN_SPEED)
		pos += speed / speed.getLength() * (BS * MAP_BLOCKSIZE);
	SearchCentre c;
	c.block = blockPosOfNode(worldPosToNodePos(pos, BS));
	c.camera_pos = player.getPosition() + v3f(0, EYE_HEIGHT, 0);
	c.camera_dir = v3f(0, 0, 1);
	// Pitch has to come first, while the vector still lies in the YZ plane; yaw then turns the
	// tilted vector around the vertical axis.
	c.camera_dir.rotateYZBy(player.getPitch());
	c.camera_dir.rotateXZBy(player.getYaw());
	return c;
}

// One call's walk over the shells: which blocks are sent, which are queued for emerging,
// and where the next call starts.
struct BlockSearch {
	// References into the client's own maps, so a search must not outlive the call that made it,
	// nor the locks held during it.
	const std::map<v3s16, f32> &sending;
	const std::map<v3s16, bool> &sent;
	ServerMap &map;
	BlockEmergeQueue &queue;
	EmergeThread &emerge_thread;
	u16 peer_id;
	SearchCentre centre;
	std::vector<PrioritySortedBlockTransfer> &dest;

	s16 d_max = 0;
	s16 d_max_gen = 0;
	// Starts at the number of blocks already in flight, so the limits cover old and new sends
	// together.
	u32 selected = 0;
	// These three keep the first distance at which their case occurred, -1 for none. Shells are
	// walked outwards, so the first is also the nearest.
	s16 nearest_emerged_d = -1;
	s16 nearest_emergefull_d = -1;
	s16 nearest_sent_d = -1;

	// Walks the shells from d_start up to d_max; the distance where it stopped because the
	// sending limit was reached, else d_max + 1. Within distance 1 the limit is
	// `max_sends_near`, beyond it `max_sends_far`.
	s16 walk(s16 d_start, u16 max_sends_near, u16 max_sends_far);
	void visit(v3s16 p, s16 d);
	// False when the block is not to be had now (skipped, or queued for emerging).
	bool isSendable(v3s16 p, s16 d);
	void requestEmerge(v3s16 p, s16 d, bool generate, bool surely_not_on_disk);
};

// The limit is tested before each position, so a returned distance may have unvisited positions
// left. With a far limit of 0 the walk stops at the first position of shell 2 and returns 2.
s16 BlockSearch::walk(s16 d_start, u16 max_sends_near, u16 max_sends_far)
{
	std::vector<v3s16> shell;
	for (s16 d = d_start; d <= d_max; d++) {
		getShellPositions(shell, d);
		const u16 limit = d <= 1 ? max_sends_near : max_sends_far;
		for (v3s16 offset : shell) {
			if (selected >= limit)
				return d;
			visit(centre.block + offset, d);
		}
	}
	return d_max + 1;
}

void BlockSearch::visit(v3s16 p, s16 d)
{
	if (sending.count(p) != 0 || ServerMap::overLimit(p))
		return;
	// The search is flatter than it is wide: with d_max 5 the integer division gives 2, and blocks
	// more than 2 above or below the centre are skipped.
	if (std::abs(p.Y - centre.block.Y) > d_max / 2)
		return;
	if (!isBlockInView(p, centre.camera_pos, centre.camera_dir, CAMERA_FOV, VIEW_RANGE_NODES))
		return;
	// isSendable comes last because it has side effects: it resets usage timers and may queue an
	// emerge, which is not wanted for a block the client already has.
	if (sent.count(p) != 0 || !isSendable(p, d))
		return;
	if (nearest_sent_d == -1)
		nearest_sent_d = d;
	PrioritySortedBlockTransfer transfer;
	transfer.priority = d;
	transfer.pos = p;
	transfer.peer_id = peer_id;
	dest.push_back(transfer);
	selected++;
}

bool BlockSearch::isSendable(v3s16 p, s16 d)
{
	// Beyond the generation distance a missing block may only be loaded from disk.
	const bool generate = d <= d_max_gen;
	bool surely_not_on_disk = false;
	bool invalid = false;
	if (MapBlock *block = map.findBlock(p)) {
		block->resetUsageTimer();
		surely_not_on_disk = block->isDummy();
		invalid = block->getLightingExpired() || block->isDummy() || !block->isGenerated();
		// This comes before the emerge request, so a far block in memory without surface is not
		// queued either, even when it is invalid.
		if (d >= SURFACE_ONLY_FROM_D && !block->getDayNightDiff())
			return false;
		if (!invalid)
			return true;
	}
	// Neither source is left: the disk does not have it and it is too far away to generate.
	if (!generate && surely_not_on_disk)
		return false;
	// The answer stays false after queueing. Once the block is there, EmergeThread marks it unsent
	// and a later search finds it.
	requestEmerge(p, d, generate, surely_not_on_disk);
	return false;
}

void BlockSearch::requestEmerge(v3s16 p, s16 d, bool generate, bool surely_not_on_disk)
{
	const u32 max_emerge = surely_not_on_disk ? MAX_EMERGE_QUEUED_ABSENT : MAX_EMERGE_QUEUED;
	if (queue.peerItemCount(peer_id) >= max_emerge) {
		if (nearest_emergefull_d == -1)
			nearest_emergefull_d = d;
		return;
	}
	// Queue first, then trigger: the thread ends when it finds the queue empty, so triggering
	// earlier could leave this request waiting.
	queue.addBlock(peer_id, p, generate ? 0 : EMERGE_FROM_DISK_ONLY);
	emerge_thread.trigger();
	if (nearest_emerged_d == -1)
		nearest_emerged_d = d;
}

} // namespace

void RemoteClient::GetNextBlocks(Server *server, float dtime,
                                 std::vector<PrioritySortedBlockTransfer> &dest)
{
	DebugStackScope stack("RemoteClient::GetNextBlocks");
	m_nothing_to_send_pause_timer -= dtime;
	m_nearest_unsent_reset_timer += dtime;
	if (m_nothing_to_send_pause_timer >= 0)
		return;
	const u16 max_sends_setting = g_settings.getU16("max_simultaneous_block_sends_per_client");
	// After a timed-out block the client gets nothing new, even with free slots, until it
	// acknowledges something.
	if (SendingCount() >= max_sends_setting || m_blocks_sending_timed_out)
		return;
	Player *player = server->m_env->getPlayer(peer_id);
	ASSERT(player != 0);

	const SearchCentre centre = searchCentre(*player);
	// Distances are relative to the centre, so a new centre makes the remembered start distance
	// meaningless.
	if (centre.block != m_last_center) {
		m_nearest_unsent_d = 0;
		m_last_center = centre.block;
	}
	if (m_nearest_unsent_reset_timer > SEARCH_RESET_S) {
		m_nearest_unsent_reset_timer = 0;
		m_nearest_unsent_d = 0;
	}
	const s16 d_start = m_nearest_unsent_d;
	m_time_from_building += dtime;
	const bool just_built =
	    m_time_from_building <
	    g_settings.getFloat("full_block_send_enable_min_time_from_building");
	// Shortly after building only distances 0 and 1 are served, which keeps the slots for the
	// blocks around the player.
	const u16 max_sends_usual = just_built ? 0 : max_sends_setting;

	BlockSearch search{m_blocks_sending,
	                   m_blocks_sent,
	                   server->m_env->getServerMap(),
	                   server->m_emerge_queue,
	                   server->m_emergethread,
	                   peer_id,
	                   centre,
	                   dest};
	// At most three shells per call. With a maximum of 10 and nothing to send, successive calls
	// cover 0-2, 3-5, 6-8 and 9-10; the last walk returns 11, which leads to the pause below.
	search.d_max = std::min<s16>(g_settings.getS16("max_block_send_distance"), d_start + 2);
	search.d_max_gen = g_settings.getS16("max_block_generate_distance");
	search.selected = SendingCount();

	const s16 d = search.walk(d_start, max_sends_setting, max_sends_usual);
	// The next search starts again where a block was queued, since that block can be sent only
	// after it has been loaded.
	if (search.nearest_emerged_d != -1) {
		m_nearest_unsent_d = search.nearest_emerged_d;
	} else if (search.nearest_emergefull_d != -1) {
		m_nearest_unsent_d = search.nearest_emergefull_d;
	} else if (d > g_settings.getS16("max_block_send_distance")) {
		m_nearest_unsent_d = 0;
		m_nothing_to_send_pause_timer = NOTHING_TO_SEND_PAUSE_S;
	} else {
		// Selected is not yet sent: the server-wide limit may drop a candidate, so the next search
		// begins at the nearest one again.
		m_nearest_unsent_d = search.nearest_sent_d != -1 ? search.nearest_sent_d : d;
	}
}

void RemoteClient::ageBlocksSending(float dtime)
{
	for (auto it = m_blocks_sending.begin(); it != m_blocks_sending.end();) {
		it->second += dtime;
		if (it->second <= BLOCK_SEND_GIVE_UP_S) {
			++it;
			continue;
		}
		infostream << "RemoteClient " << peer_id << ": block " << positionString(it->first)
		           << " not acknowledged for " << BLOCK_SEND_GIVE_UP_S
		           << " s; sending no more blocks until the next acknowledgement"
		           << std::endl;
		// Must precede the next line, which destroys the key that `it` refers to.
		m_blocks_sent.erase(it->first);
		it = m_blocks_sending.erase(it);
		m_nearest_unsent_d = 0;
		m_blocks_sending_timed_out = true;
	}
}

u32 RemoteClient::countedSendingCount() const
{
	// Older entries still fill the client's own slots through SendingCount; they merely stop
	// holding back the other clients.
	return std::count_if(
	    m_blocks_sending.begin(), m_blocks_sending.end(),
	    [](const auto &entry) { return entry.second <= BLOCK_SEND_UNCOUNTED_S; });
}

void Server::SendBlocks(float dtime)
{
	DebugStackScope stack("Server::SendBlocks");
	JMutexAutoLock envlock(m_env_mutex);
	JMutexAutoLock conlock(m_con_mutex);

	std::vector<PrioritySortedBlockTransfer> queue;
	s32 total_sending = 0;
	{
		ProfilerScope sp(&g_profiler, "Server: selecting blocks for sending",
		                 ProfilerScopeKind::Add);
		for (auto &entry : m_clients) {
			RemoteClient *client = entry.second.get();
			ASSERT(client->peer_id == entry.first);
			// Ageing runs for every client, before the count and the search, so both see the
			// blocks given up in this step.
			client->ageBlocksSending(dtime);
			if (!client->definitions_sent)
				continue;
			total_sending += client->countedSendingCount();
			if (client->serialization_version == SER_FMT_VER_INVALID)
				continue;
			client->GetNextBlocks(this, dtime, queue);
		}
	}
	sendSelectedBlocks(queue, total_sending);
}

void Server::sendSelectedBlocks(std::vector<PrioritySortedBlockTransfer> &queue, s32 total_sending)
{
	std::sort(queue.begin(), queue.end());
	const s32 max_total = g_settings.getS32("max_simultaneous_block_sends_server_total");
	for (const PrioritySortedBlockTransfer &q : queue) {
		// The remaining candidates are dropped, not kept. They were never marked as sent, so later
		// searches select them again. With a limit of 40 and 38 in flight, two blocks go out.
		if (total_sending >= max_total)
			break;
		MapBlock *block = m_env->getMap().findBlock(q.pos);
		if (!block)
			continue;
		RemoteClient *client = getClient(q.peer_id);
		SendBlockNoLock(q.peer_id, block, client->serialization_version);
		client->SentBlock(q.pos);
		total_sending++;
	}
}

void Server::SendBlockNoLock(u16 peer_id, MapBlock *block, u8 ver)
{
	DebugStackScope stack("Server::SendBlockNoLock");
	std::ostringstream os(std::ios::binary);
	block->serialize(os, ver);
	m_con.Send(peer_id, CHANNEL_BLOCKS, encodeToClientBlockData(block->getPos(), os.str()),
	           true);
}

void Server::requestBlockEmerge(v3s16 blockpos, bool allow_generate)
{
	// Peer id 0 marks a request of the server itself. The thread is not triggered here, so the
	// request waits until a running or later started thread reaches it.
	m_emerge_queue.addBlock(0, blockpos, allow_generate ? 0 : EMERGE_FROM_DISK_ONLY);
}

void EmergeThread::trigger()
{
	setRunFlag(true);
	if (!IsRunning())
		Start();
}

void *EmergeThread::Thread()
{
	runThreadBody("EmergeThread", "EmergeThread::Thread", [this] {
		const bool debug = g_settings.getBool("enable_mapgen_debug_info");
		while (getRunFlag()) {
			// An empty queue ends the thread rather than making it wait; trigger() starts it
			// again.
			std::unique_ptr<QueuedBlockEmerge> q = m_server->m_emerge_queue.pop();
			if (!q)
				break;
			processRequest(*q, debug);
		}
	});
	return nullptr;
}

void EmergeThread::processRequest(const QueuedBlockEmerge &q, bool debug)
{
	Server *server = m_server;
	const GeneratedBlockHandler activate = [server](MapBlock *block) {
		// Edits made during activation are not queued as separate events, as the changed blocks
		// are sent again whole.
		MapEditEventIgnorer ignorer(&server->m_ignore_map_edit_events);
		server->m_env->activateBlock(block);
	};
	MapBlockPtrMap modified_blocks;
	MapBlock *block = nullptr;
	try {
		block = emergeQueuedBlock(*server->m_env, server->m_env_mutex, q, debug, activate,
		                          modified_blocks);
	} catch (FileNotGoodException &e) {
		// The row stays as it is; the clients' searches ask again.
		errorstream << "EmergeThread: cannot read block " << positionString(q.pos) << ": "
		            << e.what() << std::endl;
		return;
	}
	if (block)
		modified_blocks[q.pos] = block;
	// Not just a shortcut: SetBlocksNotSent restarts a client's search even for an empty map.
	if (modified_blocks.empty())
		return;
	// Taken only now, so loading and generating do not hold up the code that needs the connection
	// mutex.
	JMutexAutoLock conlock(server->m_con_mutex);
	for (auto &entry : server->m_clients)
		entry.second->SetBlocksNotSent(modified_blocks);
}
