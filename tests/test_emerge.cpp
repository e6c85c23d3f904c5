/*
 * Tests the emerge queue and the work done for a single request, both without the emerge thread.
 * The queue tests add requests and pop them again, checking how requests for one position merge
 * and in which order entries leave. The work tests call emergeQueuedBlock through the fixture: it
 * looks for the block in memory, then in the database, and generates it last, if some client of
 * the request allows that. What was generated goes to a callback and what was changed into a map,
 * and the fixture keeps both for the checks.
 */
#include "server/emerge.h"

#include <gtest/gtest.h>

#include "map/mapblock.h"
#include "map/mapsector.h"
#include "support/fakescriptapi.h"
#include "support/logcapture.h"
#include "support/testserverenv.h"
#include "util/exceptions.h"
#include "util/settings.h"

#include <sqlite3.h>

namespace
{

using Peers = std::map<u16, u8>;

// One addBlock call. Peer id 0 marks a background request, which belongs to no client and leaves
// no peer in the entry.
struct QueueStep {
	u16 peer_id;
	v3s16 pos;
	u8 flags;
};

struct QueueCase {
	const char *name;
	std::vector<QueueStep> steps;
	// The entries in queue order: their positions and peers.
	std::vector<std::pair<v3s16, Peers>> expected;
};

const v3s16 P(1, 2, 3);
const v3s16 Q(-4, 0, 7);

TEST(BlockEmergeQueueTest, EntriesMergePeersAndFlags)
{
	// In the last case Q from peer 2 makes the first entry and P from peer 3 the second; P from
	// peer 2 then joins the second, so three requests leave two entries. In the case before it,
	// the client joins the peerless background entry instead of adding its own.
	const QueueCase cases[] = {
	    {"two clients share one entry", {{2, P, 0}, {3, P, 1}}, {{P, {{2, 0}, {3, 1}}}}},
	    {"a client's later flags replace its earlier", {{2, P, 0}, {2, P, 1}}, {{P, {{2, 1}}}}},
	    {"background requests always append", {{0, P, 0}, {0, P, 0}}, {{P, {}}, {P, {}}}},
	    {"a client joins the first entry after a background one",
	     {{0, P, 0}, {2, P, 1}},
	     {{P, {{2, 1}}}}},
	    {"FIFO over positions",
	     {{2, Q, 0}, {3, P, 1}, {2, P, 0}},
	     {{Q, {{2, 0}}}, {P, {{3, 1}, {2, 0}}}}},
	};
	for (const QueueCase &c : cases) {
		SCOPED_TRACE(c.name);
		BlockEmergeQueue queue;
		for (const QueueStep &s : c.steps)
			queue.addBlock(s.peer_id, s.pos, s.flags);
		EXPECT_EQ(queue.size(), c.expected.size());
		for (const auto &entry : c.expected) {
			// Popping hands the entry's ownership to the caller; an empty queue gives null.
			std::unique_ptr<QueuedBlockEmerge> q = queue.pop();
			ASSERT_NE(q, nullptr);
			EXPECT_EQ(q->pos, entry.first);
			EXPECT_EQ(q->peer_ids, entry.second);
		}
		EXPECT_EQ(queue.pop(), nullptr);
		EXPECT_EQ(queue.size(), 0u);
	}
}

TEST(BlockEmergeQueueTest, PeerItemCountCountsEntriesHoldingThePeer)
{
	BlockEmergeQueue queue;
	queue.addBlock(2, P, 0);
	queue.addBlock(2, Q, EMERGE_FROM_DISK_ONLY);
	queue.addBlock(3, Q, 0);
	// A background request appends even though P is already queued, and adds to no peer's count.
	queue.addBlock(0, P, 0);
	EXPECT_EQ(queue.peerItemCount(2), 2u);
	EXPECT_EQ(queue.peerItemCount(3), 1u);
	EXPECT_EQ(queue.peerItemCount(4), 0u);
	// Removes the oldest entry, P for peer 2, which leaves peer 2 only in the entry for Q.
	queue.pop();
	EXPECT_EQ(queue.peerItemCount(2), 1u);
	// Entries still queued go with the queue (the address sanitiser reports any left).
}

TEST(BlockEmergeQueueTest, DiskOnlyUnlessSomeClientAllowsGeneration)
{
	// A request without peers counts as disk-only, because no client in it allows generation. One
	// client without the flag is enough to lift the limit for the whole entry.
	const struct {
		Peers peers;
		bool disk_only;
	} cases[] = {
	    {{}, true},
	    {{{2, EMERGE_FROM_DISK_ONLY}}, true},
	    {{{2, 0}}, false},
	    {{{2, EMERGE_FROM_DISK_ONLY}, {3, 0}}, false},
	};
	for (const auto &c : cases) {
		QueuedBlockEmerge q;
		q.peer_ids = c.peers;
		EXPECT_EQ(isEmergeFromDiskOnly(q), c.disk_only) << c.peers.size();
	}
}

class EmergeWorkTest : public ServerEnvironmentTest
{
protected:
	// Runs one request; the generated blocks handed over are recorded.
	MapBlock *emerge(v3s16 pos, Peers peers, bool debug = false)
	{
		QueuedBlockEmerge q;
		q.pos = pos;
		q.peer_ids = std::move(peers);
		// Cleared for each request, whereas `generated` keeps growing until a test clears it.
		modified.clear();
		return emergeQueuedBlock(
		    *env, env_mutex, q, debug, [this](MapBlock *b) { generated.push_back(b); },
		    modified);
	}

	// A generated block with a marker node at (1,1,1), stored in the database.
	void storeBlock(v3s16 p, u16 marker)
	{
		// The marker is what `content` reads back, so a test can tell the stored block from one
		// that was generated or altered.
		MapBlock *b = map().createBlock(p);
		b->setNode(1, 1, 1, MapNode(marker));
		b->setGenerated(true);
		ASSERT_TRUE(map().saveBlock(b));
	}

	u16 content(MapBlock *b) { return b->getNode(1, 1, 1).getContent(); }

	JMutex env_mutex;
	MapBlockPtrMap modified;
	std::vector<MapBlock *> generated;
};

// Peer 2 wants disk only but peer 3 does not, so this request may generate.
const Peers GENERATE = {{2, EMERGE_FROM_DISK_ONLY}, {3, 0}};
const Peers DISK_ONLY = {{2, EMERGE_FROM_DISK_ONLY}};
const Peers BACKGROUND = {};

TEST_F(EmergeWorkTest, GeneratesWhenOneClientAllowsIt)
{
	const v3s16 p(4, 0, 4);
	MapBlock *b = emerge(p, GENERATE);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(b, map().findBlock(p));
	EXPECT_TRUE(b->isGenerated());
	EXPECT_EQ(generated, std::vector<MapBlock *>{b});
	EXPECT_EQ(modified.count(p), 1u);
	// The scripts heard of the block's nodes first.
	const auto &calls = fakeScriptApi().calls;
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].entry, "environment_on_generated");
	EXPECT_EQ(calls[0].L, L);
	// Block 4 starts at node 4 * 16 = 64 and ends at 64 + 15 = 79; block 0 spans 0 to 15.
	EXPECT_EQ(calls[0].minp, v3s16(64, 0, 64));
	EXPECT_EQ(calls[0].maxp, v3s16(79, 15, 79));

	// Now in memory: handed back as it is, nothing generated again.
	generated.clear();
	EXPECT_EQ(emerge(p, GENERATE), b);
	EXPECT_TRUE(generated.empty());
	EXPECT_TRUE(modified.empty());
	EXPECT_EQ(calls.size(), 1u);
}

TEST_F(EmergeWorkTest, DiskOnlyAndBackgroundRequestsNeverGenerate)
{
	for (const Peers &peers : {DISK_ONLY, BACKGROUND}) {
		// Each round takes its own height, so the second cannot meet anything the first left
		// behind.
		const v3s16 p(4, peers.empty() ? 1 : 2, 4);
		EXPECT_EQ(emerge(p, peers), nullptr);
		EXPECT_EQ(map().findBlock(p), nullptr);
		EXPECT_TRUE(generated.empty());
		EXPECT_TRUE(modified.empty());
	}
}

TEST_F(EmergeWorkTest, StoredBlockIsLoadedWithoutGeneration)
{
	const v3s16 p(3, 1, -2);
	const u16 stone = gamedef.ndef->getId("stone");
	storeBlock(p, stone);
	// Drops the block from memory while its database row stays, so the next request has to load
	// it.
	map().deleteSectors({v2s16(p.X, p.Z)});
	ASSERT_EQ(map().findBlock(p), nullptr);

	// Two background requests: the first loads it, the second finds it in memory.
	MapBlock *b = emerge(p, BACKGROUND);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(content(b), stone);
	EXPECT_EQ(emerge(p, BACKGROUND), b);
	EXPECT_TRUE(generated.empty());
}

TEST_F(EmergeWorkTest, StoredBlockReplacesADummyOrUngeneratedOne)
{
	const u16 stone = gamedef.ndef->getId("stone");
	const v3s16 dummy_pos(2, 3, 2), ungenerated_pos(2, 4, 2);
	storeBlock(dummy_pos, stone);
	storeBlock(ungenerated_pos, stone);

	MapSector *sector = map().findSector(v2s16(2, 2));
	sector->deleteBlock(map().findBlock(dummy_pos));
	// The last argument makes the new block a dummy: it occupies the position in memory but must
	// not count as found.
	sector->insertBlock(new MapBlock(&map(), dummy_pos, &gamedef, true));
	MapBlock *ungenerated = map().findBlock(ungenerated_pos);
	// Overwrites the marker in memory without saving, so finding stone again proves that the row
	// was read.
	ungenerated->setNode(1, 1, 1, MapNode(CONTENT_AIR));
	ungenerated->setGenerated(false);

	// Both requests may generate, but the stored row comes first. The old objects are
	// deleted; any later use of them shows under the address sanitiser.
	for (v3s16 p : {dummy_pos, ungenerated_pos}) {
		MapBlock *b = emerge(p, GENERATE);
		ASSERT_NE(b, nullptr);
		EXPECT_EQ(b, map().findBlock(p));
		EXPECT_FALSE(b->isDummy());
		EXPECT_TRUE(b->isGenerated());
		EXPECT_EQ(content(b), stone);
		EXPECT_TRUE(generated.empty());
	}
}

TEST_F(EmergeWorkTest, OverLimitRequestsAreDropped)
{
	// One position beyond the limit per axis, one of them negative. 32767 is the largest s16, and
	// its node position, 32767 * 16, would no longer fit that type.
	for (v3s16 p : {v3s16(1938, 0, 0), v3s16(0, -1938, 0), v3s16(0, 0, 32767)}) {
		LogCapture log;
		EXPECT_EQ(emerge(p, GENERATE, true), nullptr);
		// Debug output is on, so an empty log shows that the request is dropped before its first
		// debug line.
		EXPECT_TRUE(log.lines().empty());
	}
	EXPECT_TRUE(generated.empty());
}

TEST_F(EmergeWorkTest, UnreadableRowIsNeitherLoadedNorGenerated)
{
	const v3s16 p(-3, 0, 5);
	storeBlock(p, gamedef.ndef->getId("stone"));
	map().deleteSectors({v2s16(p.X, p.Z)});
	map().database().setFaultHook(
	    [](DatabaseCall c) { return c == DatabaseCall::ReadStep ? SQLITE_IOERR : SQLITE_OK; });
	LogCapture log;
	// A failed read must not pass for a missing row: a block generated in its place could later be
	// saved over the stored one.
	EXPECT_THROW(emerge(p, GENERATE), FileNotGoodException);
	EXPECT_EQ(map().findBlock(p), nullptr);
	EXPECT_TRUE(generated.empty());
}

TEST_F(EmergeWorkTest, DebugInfoNamesEachStep)
{
	g_settings.setBool("enable_mapgen_debug_info", true);
	LogCapture log;
	ASSERT_NE(emerge(v3s16(6, -1, 0), GENERATE, true), nullptr);
	g_settings.setBool("enable_mapgen_debug_info", false);
	// These are parts of log lines, because the time taken and the block's description vary.
	const std::vector<std::string> expected = {
	    "EmergeThread: p=(6,-1,0) only_from_disk=0",
	    "EmergeThread: not in memory, attempting to load from disk",
	    "EmergeThread: generating",
	    "mapgen::make_block() took ",
	    "EmergeThread: ended up with: ",
	};
	for (const std::string &line : expected)
		EXPECT_TRUE(log.contains(line)) << line;
}

} // namespace
