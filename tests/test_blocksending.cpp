/*
 * Tests how map blocks are chosen for clients and sent, from the order of offsets within one shell
 * up to whole server steps. The search scenarios call GetNextBlocks() once per table entry while
 * the emerge thread is held back, so that the chosen blocks, the timers and the emerge queue can
 * be read undisturbed. The later tests drive sendBlocks() or full steps and read the outcome from
 * each client's in-flight and sent maps, or from the packets its peer received. Tests with several
 * centres keep them at least 20 blocks apart, so that areas reaching 7 blocks out do not overlap.
 */
#include "server/blocksending.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

namespace
{

// The result is the number of the shell around the origin that holds `p`: (2, -1, 0) lies in shell
// 2.
s16 chebyshev(v3s16 p)
{
	return std::max({std::abs(p.X), std::abs(p.Y), std::abs(p.Z)});
}

// The list starts with a stray entry, so a getShellPositions() that appended instead of replacing
// would be caught: shell(0) must give one offset, not two.
std::vector<v3s16> shell(s16 d)
{
	std::vector<v3s16> list = {v3s16(9, 9, 9)};
	getShellPositions(list, d);
	return list;
}

TEST(ShellPositionsTest, CentreAndNeighboursInTheirFixedOrder)
{
	EXPECT_EQ(shell(0), std::vector<v3s16>{v3s16(0, 0, 0)});
	// Comparing vectors checks the order as well as the contents. The 26 offsets are a 3 x 3 x 3
	// cube without its centre. A scenario further down relies on (0, 1, 0) being the first of
	// them.
	const std::vector<v3s16> neighbours = {
	    {0, 1, 0},  {0, 0, 1},   {-1, 0, 0}, {1, 0, 0},    {0, 0, -1},  {0, -1, 0}, {-1, 0, 1},
	    {1, 0, 1},  {-1, 0, -1}, {1, 0, -1}, {-1, -1, 0},  {1, -1, 0},  {0, -1, 1}, {0, -1, -1},
	    {-1, 1, 0}, {1, 1, 0},   {0, 1, 1},  {0, 1, -1},   {-1, 1, 1},  {1, 1, 1},  {-1, 1, -1},
	    {1, 1, -1}, {-1, -1, 1}, {1, -1, 1}, {-1, -1, -1}, {1, -1, -1},
	};
	EXPECT_EQ(shell(1), neighbours);
}

TEST(ShellPositionsTest, FartherShellsHoldEachOffsetOnceNearestLayersFirst)
{
	for (s16 d = 2; d <= 7; d++) {
		SCOPED_TRACE(d);
		const std::vector<v3s16> list = shell(d);
		// A cube of side 2d + 1 less the cube of side 2d - 1 leaves 24 * d * d + 2 offsets; for d
		// = 2 that is 125 - 27 = 98. A wrong size must end the test here, because the ring loop
		// below indexes the list without checking its length.
		ASSERT_EQ(list.size(), (size_t)(24 * d * d + 2));
		// A set drops repeats, so equal sizes mean that no offset occurs twice. With the right
		// count and the right distance for each entry, the shell then has no gaps either.
		EXPECT_EQ(std::set<v3s16>(list.begin(), list.end()).size(), list.size());
		s16 last_layer = 0;
		for (size_t i = 0; i < list.size(); i++) {
			EXPECT_EQ(chebyshev(list[i]), d) << i;
			const s16 layer = std::abs(list[i].Y);
			// The height may stay the same or grow from one entry to the next, but not shrink. Its
			// sign is ignored, so layers above and below the centre may alternate.
			EXPECT_GE(layer, last_layer) << i;
			last_layer = layer;
		}
		// The whole centre layer comes before anything above or below it.
		const size_t ring = 8 * d;
		// At height 0 a shell is a square ring of (2d + 1)^2 - (2d - 1)^2 = 8d offsets, which
		// makes 16 for d = 2.
		for (size_t i = 0; i < ring; i++)
			EXPECT_EQ(list[i].Y, 0) << i;
	}
}

TEST(ShellPositionsTest, SecondShellBeginsAndEndsAsLaidOut)
{
	const std::vector<v3s16> list = shell(2);
	const std::vector<v3s16> head(list.begin(), list.begin() + 4);
	EXPECT_EQ(head, (std::vector<v3s16>{{2, 0, -2}, {-2, 0, -2}, {2, 0, -1}, {-2, 0, -1}}));
	// The bottom and top faces last, pairwise, ending at the far corner.
	const std::vector<v3s16> faces(list.end() - 50, list.end());
	// The two faces of shell 2 hold 5 x 5 offsets each, hence the last 50 entries. Even indices
	// are on the bottom and odd ones on the top.
	for (size_t i = 0; i < faces.size(); i++)
		EXPECT_EQ(faces[i].Y, i % 2 == 0 ? -2 : 2) << i;
	EXPECT_EQ(faces[0], v3s16(-2, -2, -2));
	EXPECT_EQ(list[list.size() - 2], v3s16(2, -2, 2));
	EXPECT_EQ(list.back(), v3s16(2, 2, 2));
}

} // namespace

// ---------------------------------------------------------------------------------------

#include <chrono>
#include <cstdio>
#include <functional>

#include "content/nodedef.h"
#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "map/mapblock.h"
#include "map/mapsector.h"
#include "map/servermap.h"
#include "support/logcapture.h"
#include "support/serverfixture.h"
#include "support/waituntil.h"
#include "util/constants.h"
#include "util/serialize.h"
#include "util/settings.h"
#include "util/utility.h"

namespace
{

// The middle of block `b` in world units.
v3f blockMiddle(v3s16 b)
{
	// The block position times MAP_BLOCKSIZE gives its lowest node, and eight nodes more on each
	// axis lead to the middle. Standing there keeps a test player well away from the block
	// borders, where a small shift would change the centre of the search.
	return v3f((b.X * MAP_BLOCKSIZE + 8) * BS, (b.Y * MAP_BLOCKSIZE + 8) * BS,
	           (b.Z * MAP_BLOCKSIZE + 8) * BS);
}

// Holds both server mutexes, with the emerge thread started and waiting for the environment
// mutex on a request of its own, so that the queue shows exactly what a search asked for.
// On leaving, the queue is emptied.
class HeldEmergeThread
{
public:
	// The locks are taken before the thread is triggered, so the thread can take its request off
	// the queue but cannot go on to work on the map while this object lives.
	explicit HeldEmergeThread(Server &s)
	    : m_env_lock(ServerTestAccess::envMutex(s)), m_con_lock(ServerTestAccess::conMutex(s)),
	      m_queue(ServerTestAccess::emergeQueue(s))
	{
		EmergeThread &thread = ServerTestAccess::emergeThread(s);
		// The request uses peer 0 and a position far from the areas the tests use, so it counts
		// against no test client and touches none of their blocks.
		m_queue.addBlock(0, v3s16(1000, 0, 1000), EMERGE_FROM_DISK_ONLY);
		thread.trigger();
		// An empty queue shows that the thread has taken the request. Only from then on does
		// whatever a search adds stay in the queue.
		EXPECT_TRUE(waitUntil([&] { return m_queue.size() == 0; }));
	}
	// The body runs before the lock members are destroyed, so the requests are gone before the
	// emerge thread can get the environment mutex and carry on with them.
	~HeldEmergeThread()
	{
		while (m_queue.pop())
			;
	}

private:
	// Members are initialised in the order of declaration, so this order makes the environment
	// mutex the first to be locked and the connection mutex the second. The tests that lock both
	// by hand keep the same order; taking them the other way round in one place could deadlock two
	// threads.
	JMutexAutoLock m_env_lock;
	JMutexAutoLock m_con_lock;
	BlockEmergeQueue &m_queue;
};

// Generated and lit; with `surface`, its day and night light differ.
MapBlock *makeSendable(ServerEnvironment &env, v3s16 p, bool surface = true)
{
	MapBlock *b = env.getServerMap().createBlock(p);
	b->setGenerated(true);
	b->setLightingExpired(false);
	if (surface) {
		b->setNode(0, 0, 0, MapNode(CONTENT_AIR, 0x0f));
		b->setNode(1, 1, 1, MapNode(env.getGameDef()->getNodeDefManager()->getId("stone")));
	}
	// The update has to follow the setNode() calls, so that it works from the nodes just placed.
	b->updateDayNightDiff();
	return b;
}

// Calls `visit` for every block from distance d0 to d1 of `centre`.
void forShells(v3s16 centre, s16 d0, s16 d1, const std::function<void(v3s16)> &visit)
{
	std::vector<v3s16> shell;
	// The one vector serves each distance in turn, since getShellPositions() replaces its
	// contents. Nothing is visited if d0 is greater than d1.
	for (s16 d = d0; d <= d1; d++) {
		getShellPositions(shell, d);
		for (v3s16 offset : shell)
			visit(centre + offset);
	}
}

// Every block from distance d0 to d1 of `centre` within three blocks up or down.
void fill(ServerEnvironment &env, v3s16 centre, s16 d0, s16 d1, bool surface = true)
{
	// Positions more than three blocks above or below are left uncreated, so a search that reached
	// them would find them missing rather than sendable.
	forShells(centre, d0, d1, [&](v3s16 p) {
		if (std::abs(p.Y - centre.Y) <= 3)
			makeSendable(env, p, surface);
	});
}

void markShellsSent(RemoteClient &c, v3s16 centre, s16 d0, s16 d1)
{
	// The entries go straight into the client's sent map, without any block being created or sent.
	// Whole shells are marked, with no limit on height as in fill().
	forShells(centre, d0, d1, [&](v3s16 p) { ServerTestAccess::blocksSent(c)[p] = true; });
}

// Each test gets a server of its own from SetUp(), so clients, blocks and queue entries do not
// carry over from one test to another. Within a test they do, which is why the scenario loop
// resets its client and moves on to new ground.
class BlockSendingTest : public ServerTest
{
protected:
	void SetUp() override { startServer(); }

	// A fresh record with the same peer, versions and definitions.
	static void resetClient(RemoteClient &c)
	{
		// Assigning a whole new record puts timers, search position and both block maps back to
		// their starting values, while the object stays the same and references to it remain
		// valid. The fields copied first tie the record to its peer and protocol.
		RemoteClient fresh;
		fresh.peer_id = c.peer_id;
		fresh.serialization_version = c.serialization_version;
		fresh.net_proto_version = c.net_proto_version;
		fresh.definitions_sent = true;
		c = fresh;
	}

	// A player ready for blocks, standing in the middle of block `b` looking along +z.
	ServerRemotePlayer *readyPlayer(const std::string &name, v3s16 b,
	                                u8 ser_version = SER_FMT_VER_HIGHEST)
	{
		ServerRemotePlayer *player = addPlayer(name, blockMiddle(b), ser_version);
		// addPlayer() leaves the new peer at the end of `peers`, so the client must be looked up
		// before another player is added.
		client(*peers.back()).definitions_sent = true;
		return player;
	}
};

// What one scenario's setup and check share. The references lead to the live server objects, and a
// new context is made for each scenario, so `dest` starts empty.
struct SearchContext {
	ServerEnvironment &env;
	RemoteClient &c;
	Player *player;
	const v3s16 centre;
	BlockEmergeQueue &queue;
	std::vector<PrioritySortedBlockTransfer> dest;
	SettingsRestorer settings;

	// The entries of the queue, which is left empty.
	std::vector<std::unique_ptr<QueuedBlockEmerge>> drain()
	{
		// Entries come out in queue order until pop() returns null, so index 0 is the oldest
		// request. Each is owned by the returned vector.
		std::vector<std::unique_ptr<QueuedBlockEmerge>> all;
		while (auto q = queue.pop())
			all.push_back(std::move(q));
		return all;
	}
	bool inDest(v3s16 p) const
	{
		return std::any_of(dest.begin(), dest.end(),
		                   [&](const auto &t) { return t.pos == p; });
	}
	f32 minPriority() const
	{
		// An empty `dest` yields 1000, which matches no distance a check expects, so a search that
		// found nothing cannot pass as one that did. maxPriority() does the same with -1.
		f32 m = 1000;
		for (const auto &t : dest)
			m = std::min(m, t.priority);
		return m;
	}
	f32 maxPriority() const
	{
		f32 m = -1;
		for (const auto &t : dest)
			m = std::max(m, t.priority);
		return m;
	}
	s16 maxDy() const
	{
		s16 m = 0;
		for (const auto &t : dest)
			m = std::max<s16>(m, std::abs(t.pos.Y - centre.Y));
		return m;
	}
	// Start the search at `d` with the centre already known.
	void startAt(s16 d)
	{
		// Both values are needed: if the last centre differed from the player's block, the search
		// would start again at 0 and ignore `d`.
		ServerTestAccess::nearestUnsent(c) = d;
		ServerTestAccess::lastCenter(c) = centre;
	}
	// Without this the search stops at two blocks, as the scenarios expecting a `dest` of size 2
	// show. Raising the limit lets whole shells through, so that their bounds can be checked.
	void manySends() { settings.set("max_simultaneous_block_sends_per_client", "1000"); }
};

// `setup` arranges the map, client and queue, then GetNextBlocks() runs once with a step of 0.1 s,
// and `check` reads the result.
struct SearchCase {
	const char *name;
	std::function<void(SearchContext &)> setup;
	std::function<void(SearchContext &)> check;
};

// Leaves the surroundings of the centre unloaded, which is itself the condition under test.
void noSetup(SearchContext &) {}

// The place in this table decides where a scenario runs, since the test moves 20 blocks along X
// for each entry. Scenarios therefore do not see the blocks of those before them.
const SearchCase SEARCH_CASES[] = {
    {"pause timer positive",
     [](SearchContext &x) {
	     // A sendable block lies at the centre, so an empty result must come from the pause.
	     fill(x.env, x.centre, 0, 0);
	     ServerTestAccess::pauseTimer(x.c) = 1.0f;
     },
     [](SearchContext &x) {
	     EXPECT_TRUE(x.dest.empty());
	     // Both timers take in the 0.1 s step even though the search is paused: the pause falls
	     // from 1.0 to 0.9 and the reset timer rises from 0 to 0.1.
	     EXPECT_NEAR(ServerTestAccess::pauseTimer(x.c), 0.9f, 1e-4);
	     EXPECT_NEAR(ServerTestAccess::resetTimer(x.c), 0.1f, 1e-4);
	     EXPECT_EQ(x.queue.size(), 0u);
     }},
    {"two blocks in flight",
     [](SearchContext &x) {
	     fill(x.env, x.centre, 0, 1);
	     // The two blocks in flight lie outside the filled shells and use up the client's limit of
	     // two, although sendable blocks are near.
	     x.c.SentBlock(x.centre + v3s16(0, 9, 0));
	     x.c.SentBlock(x.centre + v3s16(0, 10, 0));
     },
     [](SearchContext &x) {
	     EXPECT_TRUE(x.dest.empty());
	     EXPECT_EQ(x.queue.size(), 0u);
	     // The comparison is exact: the search gives up before adding its 0.1 s to this timer.
	     EXPECT_EQ(x.c.m_time_from_building, 9999.0f);
     }},
    {"moving faster than 10 units/s: centre one block ahead",
     [](SearchContext &x) { x.player->setSpeed(v3f(11, 0, 0)); },
     [](SearchContext &x) {
	     // The centre used by the search is recorded even when no block is loaded there, so the
	     // look-ahead can be read from it.
	     EXPECT_EQ(ServerTestAccess::lastCenter(x.c), x.centre + v3s16(1, 0, 0));
     }},
    {"moving at 10 units/s: the player's own block",
     [](SearchContext &x) { x.player->setSpeed(v3f(10, 0, 0)); },
     [](SearchContext &x) { EXPECT_EQ(ServerTestAccess::lastCenter(x.c), x.centre); }},
    {"centre block changed: restart at 0",
     [](SearchContext &x) {
	     fill(x.env, x.centre, 0, 3);
	     x.startAt(3);
	     // This must come after startAt(), which sets the last centre to the current one and would
	     // undo the change.
	     ServerTestAccess::lastCenter(x.c) = x.centre + v3s16(0, 0, 1);
     },
     [](SearchContext &x) {
	     ASSERT_EQ(x.dest.size(), 2u);
	     EXPECT_EQ(x.dest[0].pos, x.centre);
	     // Priority equals shell distance, so 0 shows a restart; going on from shell 3 would have
	     // given at least 3.
	     EXPECT_EQ(x.dest[0].priority, 0);
     }},
    {"reset timer over 20 s: restart at 0",
     [](SearchContext &x) {
	     fill(x.env, x.centre, 0, 3);
	     x.startAt(3);
	     // The step of 0.1 s brings the timer to 20.1, just past the limit. The next scenario ends
	     // at 19.1 and keeps its place.
	     ServerTestAccess::resetTimer(x.c) = 20.0f;
     },
     [](SearchContext &x) {
	     ASSERT_EQ(x.dest.size(), 2u);
	     EXPECT_EQ(x.dest[0].pos, x.centre);
	     EXPECT_EQ(ServerTestAccess::resetTimer(x.c), 0.0f);
     }},
    {"same centre, reset timer under 20 s: the search goes on",
     [](SearchContext &x) {
	     fill(x.env, x.centre, 0, 3);
	     x.startAt(3);
	     ServerTestAccess::resetTimer(x.c) = 19.0f;
     },
     [](SearchContext &x) {
	     ASSERT_EQ(x.dest.size(), 2u);
	     // Shells 0 to 2 are loaded and unsent as well, but a search that goes on from 3 does not
	     // look back at them.
	     EXPECT_EQ(x.minPriority(), 3);
     }},
    {"dug 1 s ago: only blocks within distance 1",
     [](SearchContext &x) {
	     fill(x.env, x.centre, 0, 2);
	     // With shells 0 and 1 already sent, only shell 2 has anything to offer, and that is too
	     // far away 1.1 s after digging. The next scenario differs only in leaving the timer
	     // alone, and finds blocks there.
	     markShellsSent(x.c, x.centre, 0, 1);
	     x.c.m_time_from_building = 1.0f;
     },
     [](SearchContext &x) { EXPECT_TRUE(x.dest.empty()); }},
    {"built long ago: farther blocks too",
     [](SearchContext &x) {
	     fill(x.env, x.centre, 0, 2);
	     markShellsSent(x.c, x.centre, 0, 1);
     },
     [](SearchContext &x) {
	     ASSERT_EQ(x.dest.size(), 2u);
	     EXPECT_EQ(x.minPriority(), 2);
     }},
    {"start 0: shells 0 to 2, one block up and down",
     [](SearchContext &x) {
	     x.manySends();
	     fill(x.env, x.centre, 0, 3);
     },
     [](SearchContext &x) {
	     // Shell 3 is filled too, so a highest priority of 2 shows where the search stopped, not
	     // where the blocks ran out. Likewise shell 2 has blocks two up and down, yet only one is
	     // reached.
	     EXPECT_EQ(x.minPriority(), 0);
	     EXPECT_EQ(x.maxPriority(), 2);
	     EXPECT_EQ(x.maxDy(), 1);
	     EXPECT_TRUE(x.inDest(x.centre + v3s16(0, -1, 2)));
     }},
    {"start 4: shells 4 to 6, three blocks up and down",
     [](SearchContext &x) {
	     x.manySends();
	     fill(x.env, x.centre, 4, 7);
	     x.startAt(4);
     },
     [](SearchContext &x) {
	     EXPECT_EQ(x.minPriority(), 4);
	     EXPECT_EQ(x.maxPriority(), 6);
	     EXPECT_EQ(x.maxDy(), 3);
     }},
    {"behind the camera: only the near block",
     [](SearchContext &x) {
	     x.manySends();
	     fill(x.env, x.centre, 0, 2);
     },
     [](SearchContext &x) {
	     // The player looks along +z, so negative z is behind. The adjacent block is chosen in
	     // spite of that, while those two blocks back are left out.
	     EXPECT_TRUE(x.inDest(x.centre + v3s16(0, 0, -1)));
	     EXPECT_FALSE(x.inDest(x.centre + v3s16(0, 0, -2)));
	     EXPECT_FALSE(x.inDest(x.centre + v3s16(2, 0, -2)));
	     EXPECT_TRUE(x.inDest(x.centre + v3s16(0, 0, 2)));
     }},
    {"loaded far block without surface: never selected nor emerged",
     [](SearchContext &x) {
	     x.manySends();
	     fill(x.env, x.centre, 4, 6, false);
	     x.startAt(4);
     },
     [](SearchContext &x) {
	     EXPECT_TRUE(x.dest.empty());
	     // An empty queue matters as much as an empty `dest`: the blocks are in memory, so asking
	     // the emerge thread for them would achieve nothing.
	     EXPECT_EQ(x.queue.size(), 0u);
     }},
    {"missing blocks within 5: queued for generation, not sent", noSetup,
     [](SearchContext &x) {
	     EXPECT_TRUE(x.dest.empty());
	     auto all = x.drain();
	     // 25 is the most requests one peer may have waiting; shells 0 and 1 alone have 27 missing
	     // blocks.
	     ASSERT_EQ(all.size(), 25u);
	     EXPECT_EQ(all[0]->pos, x.centre);
	     for (const auto &q : all)
		     EXPECT_EQ(q->peer_ids, (std::map<u16, u8>{{x.c.peer_id, 0}}));
	     // A missing block holds the start of the next search at its shell, so that it is looked
	     // for again once it has been loaded.
	     EXPECT_EQ(ServerTestAccess::nearestUnsent(x.c), 0);
     }},
    {"missing blocks at 6 and 7: queued from disk only", [](SearchContext &x) { x.startAt(6); },
     [](SearchContext &x) {
	     auto all = x.drain();
	     ASSERT_EQ(all.size(), 25u);
	     for (const auto &q : all)
		     EXPECT_EQ(q->peer_ids,
		               (std::map<u16, u8>{{x.c.peer_id, EMERGE_FROM_DISK_ONLY}}));
	     EXPECT_EQ(ServerTestAccess::nearestUnsent(x.c), 6);
     }},
    {"dummy block at 6: skipped without a request",
     [](SearchContext &x) {
	     x.startAt(6);
	     ServerMap &map = x.env.getServerMap();
	     const v3s16 p = x.centre + v3s16(0, 0, 6);
	     map.createSector(v2s16(p.X, p.Z))
	         ->insertBlock(new MapBlock(&map, p, x.env.getGameDef(), true));
     },
     [](SearchContext &x) {
	     // The neighbour (1, 0, 6) is checked as well, to show that the search did reach this
	     // shell and passed over the dummy alone.
	     bool dummy_queued = false, next_queued = false;
	     for (const auto &q : x.drain()) {
		     dummy_queued |= q->pos == x.centre + v3s16(0, 0, 6);
		     next_queued |= q->pos == x.centre + v3s16(1, 0, 6);
	     }
	     EXPECT_FALSE(dummy_queued);
	     EXPECT_TRUE(next_queued);
     }},
    {"25 requests of the peer queued: no more",
     [](SearchContext &x) {
	     // The requests lie far outside the search area and serve only to use up the peer's quota.
	     for (s16 i = 0; i < 25; i++)
		     x.queue.addBlock(x.c.peer_id, v3s16(500, i, 500), 0);
     },
     [](SearchContext &x) {
	     EXPECT_EQ(x.queue.size(), 25u);
	     EXPECT_EQ(ServerTestAccess::nearestUnsent(x.c), 0);
     }},
    {"5 requests of the peer queued: none for a dummy, others still",
     [](SearchContext &x) {
	     for (s16 i = 0; i < 5; i++)
		     x.queue.addBlock(x.c.peer_id, v3s16(500, i, 500), 0);
	     ServerMap &map = x.env.getServerMap();
	     map.createSector(v2s16(x.centre.X, x.centre.Z))
	         ->insertBlock(new MapBlock(&map, x.centre, x.env.getGameDef(), true));
     },
     [](SearchContext &x) {
	     auto all = x.drain();
	     ASSERT_EQ(all.size(), 25u);
	     // The five earlier requests come first, so index 5 is the first one added by the search.
	     // It is the first offset of shell 1, because the dummy at the centre was passed over, and
	     // 20 new requests then fill the quota of 25.
	     EXPECT_EQ(all[5]->pos, x.centre + v3s16(0, 1, 0));
	     for (const auto &q : all)
		     EXPECT_NE(q->pos, x.centre);
     }},
    {"nothing left within 7: pause 2 s, then from 0",
     [](SearchContext &x) {
	     x.startAt(6);
	     markShellsSent(x.c, x.centre, 6, 7);
     },
     [](SearchContext &x) {
	     EXPECT_TRUE(x.dest.empty());
	     EXPECT_EQ(x.queue.size(), 0u);
	     // The pause is set afresh at the end of the search, so it is exactly 2 with no part of
	     // the step taken off.
	     EXPECT_EQ(ServerTestAccess::pauseTimer(x.c), 2.0f);
	     EXPECT_EQ(ServerTestAccess::nearestUnsent(x.c), 0);
     }},
    {"emerging at 3 while sending from 2: the next search starts at 3",
     [](SearchContext &x) {
	     x.manySends();
	     fill(x.env, x.centre, 2, 2);
	     x.startAt(2);
     },
     [](SearchContext &x) {
	     EXPECT_FALSE(x.dest.empty());
	     EXPECT_EQ(x.maxPriority(), 2);
	     // Shell 2 was sent in full and shell 3 has missing blocks, so 3 is the nearest distance
	     // still open.
	     EXPECT_EQ(ServerTestAccess::nearestUnsent(x.c), 3);
     }},
};

TEST_F(BlockSendingTest, GetNextBlocksScenarios)
{
	ServerRemotePlayer *player = readyPlayer("searcher", v3s16(0, 0, 0));
	ASSERT_NE(player, nullptr);
	RemoteClient &c = client(*peers.back());
	s16 region = 0;
	for (const SearchCase &sc : SEARCH_CASES) {
		SCOPED_TRACE(sc.name);
		const v3s16 centre(60 + 20 * region++, 0, 60);
		// The thread can only finish its work once the previous round's locks are released, so
		// this wait has to come before the next HeldEmergeThread. Waiting with the locks held
		// would time out.
		ASSERT_TRUE(waitUntil(
		    [&] { return !ServerTestAccess::emergeThread(*server).IsRunning(); }));
		HeldEmergeThread held(*server);
		// The record is reset with the connection mutex held and before setup(), which would
		// otherwise have its changes wiped.
		resetClient(c);
		player->setPosition(blockMiddle(centre));
		player->setSpeed(v3f(0, 0, 0));
		player->setPitch(0);
		player->setYaw(0);
		SearchContext x{env(), c, player, centre, ServerTestAccess::emergeQueue(*server),
		                {},    {}};
		sc.setup(x);
		c.GetNextBlocks(server.get(), 0.1f, x.dest);
		sc.check(x);
	}
}

// Both players ready, each with a search starting at `d` around its own block.
void startSearchAt(RemoteClient &c, v3s16 centre, s16 d)
{
	ServerTestAccess::nearestUnsent(c) = d;
	ServerTestAccess::lastCenter(c) = centre;
}

// Every block in flight acknowledged, as the client's TOSERVER_GOTBLOCKS would.
void acknowledgeAll(Server &s, RemoteClient &c)
{
	JMutexAutoLock lock(ServerTestAccess::conMutex(s));
	// This is a copy because GotBlock() takes blocks out of the live map, which must not happen
	// while the loop walks it.
	const std::map<v3s16, f32> sending = ServerTestAccess::blocksSending(c);
	for (const auto &entry : sending)
		c.GotBlock(entry.first);
}

// Drops the float stored with each block, so that tests compare positions alone.
std::set<v3s16> keysOf(const std::map<v3s16, f32> &m)
{
	std::set<v3s16> keys;
	for (const auto &entry : m)
		keys.insert(entry.first);
	return keys;
}

TEST_F(BlockSendingTest, ServerTotalServesNearestFirstCountingBlocksInFlight)
{
	// With ten allowed per client, the server's total of eight is the limit that takes effect.
	settings.set("max_simultaneous_block_sends_per_client", "10");
	const v3s16 centres[2] = {v3s16(60, 0, 200), v3s16(100, 0, 200)};
	const v3s16 near[3] = {v3s16(0, 1, 0), v3s16(0, 0, 1), v3s16(1, 0, 0)};
	RemoteClient *clients[2];
	for (int i = 0; i < 2; i++) {
		ASSERT_NE(readyPlayer("p" + std::to_string(i), centres[i]), nullptr);
		clients[i] = &client(*peers.back());
		startSearchAt(*clients[i], centres[i], 1);
		// Shells 0 to 2 hold three blocks to send, the rest the client has already.
		markShellsSent(*clients[i], centres[i], 0, 2);
		for (v3s16 offset : near) {
			makeSendable(env(), centres[i] + offset);
			ServerTestAccess::blocksSent(*clients[i]).erase(centres[i] + offset);
		}
		fill(env(), centres[i], 3, 3);
	}
	const v3s16 in_flight = centres[0] + v3s16(0, 9, 0);
	clients[0]->SentBlock(in_flight);

	ServerTestAccess::sendBlocks(*server, 0.1f);

	u32 total = 0, far_sent = 0;
	for (int i = 0; i < 2; i++) {
		const std::set<v3s16> sending =
		    keysOf(ServerTestAccess::blocksSending(*clients[i]));
		for (v3s16 offset : near)
			EXPECT_EQ(sending.count(centres[i] + offset), 1u) << i;
		// The block already in flight is nine blocks from its centre and would be counted as far,
		// so it is left out here. Near offsets have length 1 and those of shell 3 at least 3, so 2
		// separates them.
		for (v3s16 p : sending)
			far_sent += (p != in_flight && (p - centres[i]).getLength() > 2) ? 1 : 0;
		total += sending.size();
	}
	// One block was in flight before, the three near blocks of both clients make seven, and the
	// last slot goes to a single block from shell 3.
	EXPECT_EQ(total, 8u);
	EXPECT_EQ(far_sent, 1u);
}

TEST_F(BlockSendingTest, ClientsWithoutDefinitionsOrAgreedVersionGetNothing)
{
	// Each entry breaks one of the two conditions and meets the other.
	const struct {
		bool definitions_sent;
		u8 version;
	} cases[] = {{false, SER_FMT_VER_HIGHEST}, {true, SER_FMT_VER_INVALID}};
	s16 region = 0;
	for (const auto &c : cases) {
		const v3s16 centre(60 + 20 * region, 0, 300);
		ASSERT_NE(readyPlayer("p" + std::to_string(region++), centre, c.version), nullptr);
		RemoteClient &rc = client(*peers.back());
		rc.definitions_sent = c.definitions_sent;
		fill(env(), centre, 0, 2);
		ServerTestAccess::sendBlocks(*server, 0.1f);
		EXPECT_EQ(rc.SendingCount(), 0u) << c.definitions_sent;
		// The start of the search and the queue are untouched although sendable blocks are all
		// around, so these clients cause no emerge work either.
		EXPECT_EQ(ServerTestAccess::nearestUnsent(rc), 0);
		EXPECT_EQ(ServerTestAccess::emergeQueue(*server).size(), 0u);
	}
}

TEST_F(BlockSendingTest, BlockGoneFromMemoryIsSkippedWithoutCounting)
{
	ASSERT_NE(readyPlayer("p", v3s16(60, 0, 400)), nullptr);
	RemoteClient &c = client(*peers.back());
	const v3s16 gone(60, 0, 401), loaded(60, 0, 402);
	makeSendable(env(), loaded);
	// The list is built by hand instead of by a search, so that it can name a block which is not
	// in memory.
	std::vector<PrioritySortedBlockTransfer> queue(2);
	queue[0].priority = 0;
	queue[0].pos = gone;
	queue[0].peer_id = c.peer_id;
	queue[1].priority = 1;
	queue[1].pos = loaded;
	queue[1].peer_id = c.peer_id;
	{
		JMutexAutoLock envlock(ServerTestAccess::envMutex(*server));
		JMutexAutoLock conlock(ServerTestAccess::conMutex(*server));
		// One slot left of the server's eight.
		ServerTestAccess::sendSelectedBlocks(*server, queue, 7);
	}
	// Had the absent block used the last slot, the loaded one behind it would have been held back.
	EXPECT_EQ(keysOf(ServerTestAccess::blocksSending(c)), std::set<v3s16>{loaded});
}

TEST_F(BlockSendingTest, SentBlocksArriveSerialisedAtEachPeersVersion)
{
	const u8 versions[2] = {21, 20};
	const v3s16 centres[2] = {v3s16(60, 0, 500), v3s16(100, 0, 500)};
	for (int i = 0; i < 2; i++) {
		ASSERT_NE(readyPlayer("p" + std::to_string(i), centres[i], versions[i]), nullptr);
		RemoteClient &c = client(*peers.back());
		// Marking the shells and then unmarking the centre leaves a single block to send, so each
		// peer's first block packet is a known one.
		markShellsSent(c, centres[i], 0, 2);
		ServerTestAccess::blocksSent(c).erase(centres[i]);
		MapBlock *b = makeSendable(env(), centres[i]);
		b->setNode(5, 6, 7,
		           MapNode(env().getGameDef()->getNodeDefManager()->getId("stone")));
	}
	ServerTestAccess::sendBlocks(*server, 0.1f);
	for (int i = 0; i < 2; i++) {
		SCOPED_TRACE((int)versions[i]);
		EXPECT_EQ(keysOf(ServerTestAccess::blocksSending(client(*peers[i]))),
		          std::set<v3s16>{centres[i]});
		const std::vector<u8> bytes = peers[i]->waitFor(TOCLIENT_BLOCKDATA);
		// The header is two bytes of command and three 16-bit coordinates, 8 bytes in all, with
		// the high byte of the command first. The serialised block follows.
		ASSERT_GE(bytes.size(), 8u);
		EXPECT_EQ(bytes[0], 0x00);
		EXPECT_EQ(bytes[1], 0x20);
		EXPECT_EQ(readV3S16(&bytes[2]), centres[i]);
		std::ostringstream expected(std::ios::binary);
		env().getServerMap().findBlock(centres[i])->serialize(expected, versions[i]);
		EXPECT_EQ(std::string(bytes.begin() + 8, bytes.end()), expected.str());
	}
}

TEST_F(BlockSendingTest, SilentPeerLosesItsSlotsAndIsGivenUp)
{
	settings.set("max_simultaneous_block_sends_server_total", "2");
	settings.set("max_block_send_distance", "2");
	const v3s16 silent_centre(60, 0, 600), honest_centre(100, 0, 600);
	ASSERT_NE(readyPlayer("silent", silent_centre), nullptr);
	RemoteClient &silent = client(*peers.back());
	ASSERT_NE(readyPlayer("honest", honest_centre), nullptr);
	RemoteClient &honest = client(*peers.back());
	fill(env(), silent_centre, 0, 2);
	fill(env(), honest_centre, 0, 2);

	// While the honest client is held out, the silent one takes both of the server's slots.
	honest.definitions_sent = false;
	ServerTestAccess::sendBlocks(*server, 0.1f);
	ASSERT_EQ(silent.SendingCount(), 2u);
	const std::set<v3s16> held = keysOf(ServerTestAccess::blocksSending(silent));
	honest.definitions_sent = true;

	// Ten seconds in flight still count towards the server's two.
	for (int second = 1; second <= 10; second++)
		ServerTestAccess::sendBlocks(*server, 1.0f);
	// After ten steps of 1 s the blocks have been in flight for 10 s and still hold the slots. The
	// eleventh step goes past that and frees them for others, though the silent client keeps its
	// own entries.
	EXPECT_EQ(honest.SendingCount(), 0u);
	ServerTestAccess::sendBlocks(*server, 1.0f);
	EXPECT_GT(honest.SendingCount(), 0u);
	EXPECT_EQ(keysOf(ServerTestAccess::blocksSending(silent)), held);

	// After sixty seconds they are given up, and the silent client gets nothing new.
	LogCapture log(LOGLEVEL_INFO);
	// The count of seconds goes on from the eleven steps above. The honest client acknowledges
	// every round, so its own blocks do not block the slots.
	for (int second = 12; second <= 65; second++) {
		acknowledgeAll(*server, honest);
		ServerTestAccess::sendBlocks(*server, 1.0f);
	}
	EXPECT_EQ(silent.SendingCount(), 0u);
	for (v3s16 p : held) {
		// Blocks given up are not recorded as sent, so the server does not take them as delivered.
		EXPECT_EQ(ServerTestAccess::blocksSent(silent).count(p), 0u);
		EXPECT_TRUE(log.contains("RemoteClient " + std::to_string(silent.peer_id) +
		                         ": block " + positionString(p)));
	}
	EXPECT_GT(ServerTestAccess::blocksSent(honest).size(), 10u);

	// A late acknowledgement keeps its block and resumes sending.
	const v3s16 late = *held.begin();
	silent.GotBlock(late);
	EXPECT_EQ(ServerTestAccess::blocksSent(silent).count(late), 1u);
	// This frees the honest client's slots, so that the server total of two leaves room for the
	// silent client again.
	acknowledgeAll(*server, honest);
	ServerTestAccess::sendBlocks(*server, 1.0f);
	EXPECT_GT(silent.SendingCount(), 0u);
}

// The blocks around `centre` an acknowledging client receives in `seconds` of steps, as
// offsets from the centre; the other listed clients never acknowledge.
std::set<v3s16> deliveredOffsets(Server &s, RemoteClient &honest, v3s16 centre, int seconds)
{
	// Two steps of half a second make one second, so 50 seconds take 100 rounds. Offsets are
	// returned instead of positions so that clients at different centres can be compared.
	for (int step = 0; step < seconds * 2; step++) {
		ServerTestAccess::sendBlocks(s, 0.5f);
		acknowledgeAll(s, honest);
	}
	std::set<v3s16> offsets;
	for (const auto &entry : ServerTestAccess::blocksSent(honest))
		offsets.insert(entry.first - centre);
	return offsets;
}

TEST_F(BlockSendingTest, FourSilentPeersDoNotStarveAnHonestOne)
{
	settings.set("max_block_send_distance", "2");
	const v3s16 alone_centre(60, 0, 700);
	ASSERT_NE(readyPlayer("alone", alone_centre), nullptr);
	RemoteClient &alone = client(*peers.back());
	fill(env(), alone_centre, 0, 2);
	const std::set<v3s16> whole_area = deliveredOffsets(*server, alone, alone_centre, 50);
	// Guards the comparison at the end, which would mean little if the lone client had received
	// next to nothing.
	ASSERT_GT(whole_area.size(), 20u);
	// Takes the first client out of the competition, so the second run has only the silent peers
	// and the honest one.
	alone.definitions_sent = false;

	// Four peers with two blocks each can occupy all eight of the server's slots. They stop
	// counting after ten seconds, which leaves the honest client most of its 50.
	for (s16 i = 0; i < 4; i++) {
		const v3s16 centre(100 + 20 * i, 0, 700);
		ASSERT_NE(readyPlayer("silent" + std::to_string(i), centre), nullptr);
		fill(env(), centre, 0, 2);
	}
	const v3s16 honest_centre(60, 0, 740);
	ASSERT_NE(readyPlayer("honest", honest_centre), nullptr);
	RemoteClient &honest = client(*peers.back());
	fill(env(), honest_centre, 0, 2);
	EXPECT_EQ(deliveredOffsets(*server, honest, honest_centre, 50), whole_area);
}

s16 chebyshevFrom(v3s16 centre, v3s16 p)
{
	return chebyshev(p - centre);
}

// The blocks the emerge thread generated, in order, from its debug lines.
std::vector<v3s16> generatedBlocks(const LogCapture &log)
{
	// A position line is remembered until a generating line follows it. Blocks that are only
	// loaded have no such line, so the next position replaces theirs.
	std::vector<v3s16> generated;
	v3s16 last;
	for (const std::string &text : log.texts()) {
		int x, y, z;
		if (std::sscanf(text.c_str(), "EmergeThread: p=(%d,%d,%d)", &x, &y, &z) == 3)
			last = v3s16(x, y, z);
		else if (text.find("EmergeThread: generating") == 0)
			generated.push_back(last);
	}
	return generated;
}

TEST_F(BlockSendingTest, PeerAtSpawnReceivesItsSurroundingsNearestFirst)
{
	// generatedBlocks() reads the emerge thread's debug lines, which depend on this setting.
	settings.set("enable_mapgen_debug_info", "true");
	LogCapture log(LOGLEVEL_INFO);
	ServerRemotePlayer *player = addPlayer("walker");
	ASSERT_NE(player, nullptr);
	RecordingPeer &peer = *peers.back();
	RemoteClient &c = client(peer);
	c.definitions_sent = true;
	const v3s16 centre = blockPosOfNode(worldPosToNodePos(player->getPosition(), BS));

	std::vector<v3s16> first_arrivals;
	std::set<v3s16> arrived;
	size_t seen = 0, arrived_before = 0;
	int quiet_steps = 0;
	bool finished = false;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (!finished && std::chrono::steady_clock::now() < deadline) {
		// The step and the wait for packets run before the locks are taken, since the emerge
		// thread needs the environment mutex to make progress.
		runStep(0.1f);
		peer.collect(5);
		JMutexAutoLock envlock(ServerTestAccess::envMutex(*server));
		JMutexAutoLock conlock(ServerTestAccess::conMutex(*server));
		EXPECT_LE(c.SendingCount(), 2u);
		for (; seen < peer.received.size(); seen++) {
			const std::vector<u8> &bytes = peer.received[seen];
			// The length is checked first because the position is read from bytes 2 to 7.
			if (bytes.size() < 8 || commandNumber(bytes.data()) != TOCLIENT_BLOCKDATA)
				continue;
			const v3s16 p = readV3S16(&bytes[2]);
			c.GotBlock(p);
			// A block may be sent again after it changes; only its first arrival counts for the
			// order.
			if (arrived.insert(p).second)
				first_arrivals.push_back(p);
		}
		// Far blocks absent from disk are asked for again and again, so the search never
		// runs dry in a new world: done once a hundred steps in a row find nothing in
		// flight, nothing new and the emerge thread idle.
		const bool idle = c.SendingCount() == 0 && arrived.size() == arrived_before &&
		                  !ServerTestAccess::emergeThread(*server).IsRunning();
		quiet_steps = idle ? quiet_steps + 1 : 0;
		arrived_before = arrived.size();
		finished = quiet_steps >= 100;
	}
	ASSERT_TRUE(finished) << arrived.size() << " blocks arrived";
	ASSERT_FALSE(first_arrivals.empty());

	// What arrives within 1 comes before anything from 4 on; nothing beyond 7.
	size_t last_near = 0, first_far = first_arrivals.size();
	// If nothing from distance 4 on arrived, `first_far` stays at the list's length and the
	// comparison below still holds.
	for (size_t i = 0; i < first_arrivals.size(); i++) {
		const s16 d = chebyshevFrom(centre, first_arrivals[i]);
		EXPECT_LE(d, 7);
		if (d <= 1)
			last_near = i;
		if (d >= 4 && first_far == first_arrivals.size())
			first_far = i;
	}
	EXPECT_LT(last_near, first_far);
	// The server believes the peer holds only blocks that arrived. (A block changed by a
	// later generation may be unsent again where no search reaches it: the vertical window
	// is narrowest at the start.)
	for (const auto &entry : ServerTestAccess::blocksSent(c))
		EXPECT_EQ(arrived.count(entry.first), 1u) << positionString(entry.first);
	EXPECT_EQ(arrived.count(centre), 1u);
	{
		// A search from the start finds nothing more to send.
		HeldEmergeThread held(*server);
		ServerTestAccess::nearestUnsent(c) = 0;
		ServerTestAccess::pauseTimer(c) = -1;
		std::vector<PrioritySortedBlockTransfer> dest;
		// One call covers only a few shells, 0 to 2 from a start of 0, so several are made to let
		// the search move outward.
		for (int pass = 0; pass < 4; pass++)
			c.GetNextBlocks(server.get(), 0.1f, dest);
		EXPECT_TRUE(dest.empty());
	}

	const std::vector<v3s16> generated = generatedBlocks(log);
	EXPECT_FALSE(generated.empty());
	// Distance 5 is the limit for generation; at 6 and 7 blocks are requested from disk only, as
	// the scenarios above show.
	for (v3s16 p : generated)
		EXPECT_LE(chebyshevFrom(centre, p), 5) << positionString(p);
}

} // namespace
