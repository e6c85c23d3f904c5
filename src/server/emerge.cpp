/*
 * Queues requests for map blocks and carries out one request at a time, from storage or through
 * the generator. A popped entry is passed to emergeQueuedBlock, which looks in memory, then on
 * disk, and generates only if a waiting client allows it. Generation has three phases: preparing
 * the job under the environment mutex, computing it without the mutex, and merging the result
 * under the mutex again. Map pointers from the first phase must not be carried into the third.
 */
#include "server/emerge.h"

#include <algorithm>

#include "environment/serverenvironment.h"
#include "map/mapblock.h"
#include "map/mapgen.h"
#include "map/servermap.h"
#include "script/scriptapi.h"
#include "script/scripterrorlog.h"
#include "util/debug.h"
#include "util/log.h"
#include "util/profiler.h"
#include "util/timer.h"

void BlockEmergeQueue::addBlock(u16 peer_id, v3s16 pos, u8 flags)
{
	DebugStackScope scope("BlockEmergeQueue::addBlock");
	JMutexAutoLock lock(m_mutex);
	if (peer_id != 0) {
		// A linear search under the lock, so two clients asking for one position cannot both
		// append an entry. The joined entry keeps its place in the queue.
		for (auto &q : m_queue) {
			if (q->pos == pos) {
				q->peer_ids[peer_id] = flags;
				return;
			}
		}
	}
	auto q = std::make_unique<QueuedBlockEmerge>();
	q->pos = pos;
	if (peer_id != 0)
		q->peer_ids[peer_id] = flags;
	m_queue.push_back(std::move(q));
}

std::unique_ptr<QueuedBlockEmerge> BlockEmergeQueue::pop()
{
	JMutexAutoLock lock(m_mutex);
	if (m_queue.empty())
		return nullptr;
	// The entry is moved out first because pop_front destroys the list's own pointer.
	std::unique_ptr<QueuedBlockEmerge> q = std::move(m_queue.front());
	m_queue.pop_front();
	return q;
}

u32 BlockEmergeQueue::size()
{
	JMutexAutoLock lock(m_mutex);
	return m_queue.size();
}

u32 BlockEmergeQueue::peerItemCount(u16 peer_id)
{
	JMutexAutoLock lock(m_mutex);
	return std::count_if(m_queue.begin(), m_queue.end(),
	                     [peer_id](const auto &q) { return q->peer_ids.count(peer_id) != 0; });
}

// With no waiting clients all_of is true, so a background request never generates. One client
// without the flag is enough to allow generation for all who share the entry.
bool isEmergeFromDiskOnly(const QueuedBlockEmerge &q)
{
	return std::all_of(q.peer_ids.begin(), q.peer_ids.end(),
	                   [](const auto &peer) { return peer.second & EMERGE_FROM_DISK_ONLY; });
}

namespace
{

// Under the environment mutex: the block from memory or storage, and the generation job
// prepared when it is still to be made. True when generation is due.
bool loadOrPrepare(ServerMap &map, const QueuedBlockEmerge &q, bool only_from_disk, bool debug,
                   BlockMakeJob &job, MapBlock *&block)
{
	const v3s16 p = q.pos;
	if (!map.findSector(v2s16(p.X, p.Z)))
		map.loadSectorMeta(v2s16(p.X, p.Z));
	block = map.findBlock(p);
	if (!block || block->isDummy() || !block->isGenerated()) {
		if (debug)
			infostream << "EmergeThread: not in memory, "
			           << "attempting to load from disk" << std::endl;
		// A dummy or ungenerated block in memory is replaced by the stored one; only the
		// pointer returned is valid afterwards.
		block = map.loadBlock(p);
	}
	// A disk-only request ends here even if the block is still NULL or not generated, and the
	// caller gets it as it is.
	if (only_from_disk || (block && block->isGenerated()))
		return false;
	if (debug)
		infostream << "EmergeThread: generating" << std::endl;
	map.initBlockMake(&job, p);
	return true;
}

void makeBlockUnlocked(BlockMakeJob &job, bool debug)
{
	ProfilerScope sp(&g_profiler, "EmergeThread: mapgen::make_block",
	                 ProfilerScopeKind::Average);
	int quiet_ms = 0;
	ScopeTimer timer("mapgen::make_block()", debug ? nullptr : &quiet_ms);
	mapgen::make_block(&job);
}

} // namespace

MapBlock *emergeQueuedBlock(ServerEnvironment &env, JMutex &env_mutex, const QueuedBlockEmerge &q,
                            bool debug, const GeneratedBlockHandler &on_generated,
                            MapBlockPtrMap &modified_blocks)
{
	if (ServerMap::overLimit(q.pos))
		return nullptr;
	const bool only_from_disk = isEmergeFromDiskOnly(q);
	if (debug)
		infostream << "EmergeThread: p=(" << q.pos.X << "," << q.pos.Y << "," << q.pos.Z
		           << ") only_from_disk=" << only_from_disk << std::endl;
	ServerMap &map = env.getServerMap();
	BlockMakeJob job;
	MapBlock *block = nullptr;
	{
		// The early return also releases the mutex; a block that needed no generation is returned
		// without calling `on_generated`.
		JMutexAutoLock envlock(env_mutex);
		if (!loadOrPrepare(map, q, only_from_disk, debug, job, block))
			return block;
	}
	makeBlockUnlocked(job, debug);

	JMutexAutoLock envlock(env_mutex);
	ProfilerScope sp(&g_profiler, "EmergeThread: after mapgen::make_block (envlock)",
	                 ProfilerScopeKind::Average);
	map.finishBlockMake(&job, modified_blocks);
	// Looked up afresh, since the mutex was free during generation and the earlier pointer may no
	// longer hold.
	block = map.findBlock(q.pos);
	if (!block)
		return nullptr;
	// The block's lowest node; with 16 nodes a side, block (1,0,-1) spans (16,0,-16) to
	// (31,15,-1), both ends included.
	const v3s16 minp = q.pos * MAP_BLOCKSIZE;
	// The block stays generated and is activated whatever the scripts do.
	runScriptUnit("EmergeThread", [&] {
		scriptapi_environment_on_generated(env.getLua(), minp, minp + v3s16(15, 15, 15));
	});
	if (debug)
		infostream << "EmergeThread: ended up with: " << describeMapBlock(block)
		           << std::endl;
	on_generated(block);
	return block;
}
