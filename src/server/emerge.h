// Bringing missing map blocks into memory in the background: the queue of blocks that
// clients and the environment wait for, and the map work that loads or generates one.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>

#include "map/map.h"
#include "util/irrlichttypes.h"
#include "util/jthread.h"

class MapBlock;
class ServerEnvironment;

// A client's request that may not generate the block.
constexpr u8 EMERGE_FROM_DISK_ONLY = 0x1;

struct QueuedBlockEmerge {
	v3s16 pos;
	// The clients waiting for the block, with their flags; empty for a background request.
	std::map<u16, u8> peer_ids;
};

// FIFO of requests: clients waiting for one block share an entry, background requests get
// one each. Every operation takes the queue's own mutex, so producers and the emerge thread
// may call it from any thread.
class BlockEmergeQueue
{
public:
	// A client (peer id not 0) joins an entry already queued for `pos`, its flags replacing
	// any it had there; otherwise a new entry is appended. Peer 0 always appends and records
	// no flags.
	void addBlock(u16 peer_id, v3s16 pos, u8 flags);
	// The oldest entry, now the caller's; NULL when the queue is empty.
	std::unique_ptr<QueuedBlockEmerge> pop();
	u32 size();
	// The number of entries the peer waits for.
	u32 peerItemCount(u16 peer_id);

private:
	JMutex m_mutex;
	std::list<std::unique_ptr<QueuedBlockEmerge>> m_queue;
};

// True unless some waiting client allows generation.
bool isEmergeFromDiskOnly(const QueuedBlockEmerge &q);

// What the server does with a block generation obtained, after the scripts' generated-area
// callback, under the environment mutex: the block's activation.
using GeneratedBlockHandler = std::function<void(MapBlock *block)>;

// The map work of one request. `env_mutex` is taken only around map access (sector meta,
// load, the generation hand-off, the scripts' callback and `on_generated`); the generator
// runs without it. With
// `debug` each step writes its info line. Returns the block obtained, NULL when there is
// none (over the limit, absent from disk on a disk-only request); generation adds the
// blocks it changed to `modified_blocks`. FileNotGoodException when a stored row cannot be
// read safely: nothing is generated over it.
MapBlock *emergeQueuedBlock(ServerEnvironment &env, JMutex &env_mutex, const QueuedBlockEmerge &q,
                            bool debug, const GeneratedBlockHandler &on_generated,
                            MapBlockPtrMap &modified_blocks);
