/*
 * Runs the server's own emerge thread on its queue and checks what it leaves in the map, the
 * clients and the log. A test queues requests, triggers the thread and waits for it to end, which
 * it does once the queue is empty; later requests then need another trigger, from the test or from
 * the server's steps. Except in the last test the server's main thread is not started, so little
 * runs beside the test. Counts of log lines tell how often each step was taken.
 */
#include <atomic>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "environment/content_sao.h"
#include "environment/serverenvironment.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "server/emerge.h"
#include "support/logcapture.h"
#include "support/serverfixture.h"
#include "support/waituntil.h"
#include "util/settings.h"

namespace
{

class EmergeThreadTest : public ServerTest
{
protected:
	void SetUp() override
	{
		// Comes before startServer so that the server runs with the debug lines on which the tests
		// count.
		settings.set("enable_mapgen_debug_info", "true");
		startServer();
	}

	ServerMap &map() { return env().getServerMap(); }
	BlockEmergeQueue &queue() { return ServerTestAccess::emergeQueue(*server); }
	EmergeThread &thread() { return ServerTestAccess::emergeThread(*server); }

	// Triggers the thread and waits until it has emptied the queue and ended.
	void runThread()
	{
		thread().trigger();
		// A failed ASSERT leaves just this helper, not the calling test, whose later checks still
		// run.
		ASSERT_TRUE(waitUntil([&] { return !thread().IsRunning(); }, 20000));
		EXPECT_EQ(queue().size(), 0u);
	}

	// A generated block, stored and then dropped from memory.
	void storeGeneratedBlock(v3s16 p)
	{
		MapBlock *b = map().emergeBlock(p, true);
		ASSERT_NE(b, nullptr);
		ASSERT_TRUE(map().saveBlock(b));
		map().deleteSectors({v2s16(p.X, p.Z)});
	}

	static size_t count(const LogCapture &log, const std::string &part)
	{
		size_t n = 0;
		// Adds one for each text that holds `part`, however often it occurs within that text.
		for (const std::string &text : log.texts())
			n += text.find(part) != std::string::npos ? 1 : 0;
		return n;
	}
};

TEST_F(EmergeThreadTest, TwoClientsOnOneBlockGetItGeneratedOnceAndSearchAgain)
{
	const v3s16 p(30, 0, 30);
	RemoteClient *clients[2];
	for (int i = 0; i < 2; i++) {
		ASSERT_NE(addPlayer("p" + std::to_string(i)), nullptr);
		clients[i] = &client(*peers.back());
		// Puts the client in the state of having been sent the block, with its search already at
		// distance 3. The thread must undo both, or the client would not look at this position
		// again.
		ServerTestAccess::nearestUnsent(*clients[i]) = 3;
		ServerTestAccess::blocksSent(*clients[i])[p] = true;
	}
	queue().addBlock(clients[0]->peer_id, p, EMERGE_FROM_DISK_ONLY);
	// This client allows generation, which overrides the first client's disk-only flag, hence
	// only_from_disk=0 in the log.
	queue().addBlock(clients[1]->peer_id, p, 0);
	EXPECT_EQ(queue().size(), 1u);

	LogCapture log(LOGLEVEL_INFO);
	runThread();
	EXPECT_EQ(count(log, "EmergeThread: p=(30,0,30) only_from_disk=0"), 1u);
	EXPECT_EQ(count(log, "EmergeThread: generating"), 1u);
	EXPECT_EQ(count(log, "EmergeThread: ended up with: "), 1u);
	MapBlock *b = map().findBlock(p);
	ASSERT_NE(b, nullptr);
	EXPECT_TRUE(b->isGenerated());
	for (RemoteClient *c : clients) {
		EXPECT_EQ(ServerTestAccess::nearestUnsent(*c), 0);
		EXPECT_EQ(ServerTestAccess::blocksSent(*c).count(p), 0u);
	}
}

TEST_F(EmergeThreadTest, BackgroundRequestsOnlyLoad)
{
	const v3s16 absent(31, 0, 40), stored(32, 0, 30);
	storeGeneratedBlock(stored);
	{
		// The block scope releases the lock before runThread, since the emerge work uses the
		// environment mutex too.
		JMutexAutoLock lock(ServerTestAccess::envMutex(*server));
		// The second argument is true here, yet the request runs as disk-only: without a client in
		// the entry nothing is generated.
		server->requestBlockEmerge(absent, true);
		server->requestBlockEmerge(stored, true);
		server->requestBlockEmerge(stored, true);
	}
	// Background requests wake nothing.
	EXPECT_FALSE(thread().IsRunning());
	// The two requests for `stored` stay separate entries, so with `absent` there are three.
	EXPECT_EQ(queue().size(), 3u);

	LogCapture log(LOGLEVEL_INFO);
	runThread();
	EXPECT_EQ(map().findBlock(absent), nullptr);
	ASSERT_NE(map().findBlock(stored), nullptr);
	EXPECT_TRUE(map().findBlock(stored)->isGenerated());
	EXPECT_EQ(count(log, "EmergeThread: p=(32,0,30) only_from_disk=1"), 2u);
	// The first request for each loads; the second finds the stored block in memory.
	EXPECT_EQ(count(log, "EmergeThread: not in memory, attempting to load from disk"), 2u);
	EXPECT_EQ(count(log, "EmergeThread: generating"), 0u);
}

TEST_F(EmergeThreadTest, GeneratedBlockIsActivatedWithMapEditsIgnored)
{
	const v3s16 p(33, 0, 30);
	// A block is 160 units wide, so adding 80 gives its centre: x is 33 * 160 + 80 = 5360 and z is
	// 4880.
	const v3f item_pos(33 * 160 + 80, 80, 30 * 160 + 80);
	// The block is in memory but not generated, and holds its item as a stored static object.
	// Activation after generation must turn that into one live object.
	MapBlock *old = map().createBlock(p);
	ItemSAO item(&env(), item_pos, "CraftItem apple 1");
	old->m_static_objects.m_stored.push_back(
	    StaticObject(ACTIVEOBJECT_TYPE_ITEM, item_pos, item.getStaticData()));
	queue().addBlock(7, p, 0);
	runThread();

	MapBlock *b = map().findBlock(p);
	ASSERT_NE(b, nullptr);
	EXPECT_TRUE(b->isGenerated());
	EXPECT_EQ(b->getTimestamp(), env().getGameTime());
	EXPECT_EQ(env().getObjectsInsideRadius(item_pos, 1).size(), 1u);
	// Ignoring must end with the generation, and the nodes it placed must not wait as edits to be
	// sent.
	EXPECT_FALSE(ServerTestAccess::ignoringMapEdits(*server));
	EXPECT_EQ(ServerTestAccess::unsentEdits(*server), 0u);
}

TEST_F(EmergeThreadTest, UnreadableRowIsReportedAndTheThreadGoesOn)
{
	// `next` is no neighbour of `unreadable`, so its generation reads nothing there.
	const v3s16 unreadable(34, 0, 30), next(40, 0, 40), over_limit(0, 2000, 0);
	storeGeneratedBlock(unreadable);
	// Atomic because the hook runs on the emerge thread.
	std::atomic<int> reads{0};
	map().database().setFaultHook([&](DatabaseCall c) {
		// `reads` goes up on read steps alone, as && skips the rest for other calls. The first
		// read fails and later ones succeed.
		return c == DatabaseCall::ReadStep && reads++ == 0 ? SQLITE_IOERR : SQLITE_OK;
	});
	// Queued first, but dropped before any read, so the single failure falls on `unreadable`.
	queue().addBlock(7, over_limit, 0);
	queue().addBlock(7, unreadable, 0);
	queue().addBlock(7, next, 0);

	LogCapture log;
	runThread();
	// The hook refers to the local `reads`, so it has to go before the test returns.
	map().database().setFaultHook(nullptr);
	EXPECT_TRUE(log.contains("EmergeThread: cannot read block (34,0,30)"));
	EXPECT_EQ(map().findBlock(unreadable), nullptr);
	ASSERT_NE(map().findBlock(next), nullptr);
	EXPECT_TRUE(map().findBlock(next)->isGenerated());
	EXPECT_EQ(count(log, "EmergeThread: p=(0,2000,0)"), 0u);
}

TEST_F(EmergeThreadTest, RequestsAfterTheThreadEndedWaitForTheStepsTrigger)
{
	for (s16 cycle = 0; cycle < 3; cycle++) {
		SCOPED_TRACE(cycle);
		// A new position in each cycle, so the block cannot be there from the cycle before.
		const v3s16 p(40 + cycle, 0, 30);
		queue().addBlock(7, p, 0);
		EXPECT_FALSE(thread().IsRunning());
		// One second of steps does not trigger; the second one does.
		runStep(1.0f);
		EXPECT_EQ(queue().size(), 1u);
		// Brings the steps since the last trigger to two seconds. Repeating the cycle shows that
		// the count starts afresh and that an ended thread can run again.
		runStep(1.0f);
		ASSERT_TRUE(
		    waitUntil([&] { return !thread().IsRunning() && queue().size() == 0; }, 20000));
		JMutexAutoLock lock(ServerTestAccess::envMutex(*server));
		ASSERT_NE(map().findBlock(p), nullptr);
		EXPECT_TRUE(map().findBlock(p)->isGenerated());
	}
}

TEST_F(EmergeThreadTest, StopWaitsForAGeneratingThread)
{
	// Enough work that some is still queued when the stop arrives.
	for (s16 i = 0; i < 50; i++)
		queue().addBlock(7, v3s16(50 + i, 0, 30), 0);
	LogCapture log(LOGLEVEL_INFO);
	thread().trigger();
	// Waits until generation has begun, so the stop meets a thread in the middle of a block.
	ASSERT_TRUE(waitUntil([&] { return log.contains("EmergeThread: generating"); }));
	server->stop();
	EXPECT_FALSE(thread().IsRunning());
	EXPECT_GT(queue().size(), 0u);
	// Destroys the server while requests are still queued.
	server.reset();
}

// Run under the thread sanitiser: the server's own thread takes peers in while the emerge
// thread generates and marks blocks not sent for the clients it finds.
TEST_F(EmergeThreadTest, GeneratesWhileTheServerThreadTakesPeersIn)
{
	for (s16 i = 0; i < 20; i++)
		queue().addBlock(7, v3s16(60 + i, 0, 60), 0);
	server->start(port);
	thread().trigger();
	for (int i = 0; i < 3; i++)
		peers.push_back(std::make_unique<RecordingPeer>(port));
	// The server thread adds clients meanwhile, so the count is read under the connection mutex.
	auto clientCount = [&] {
		JMutexAutoLock lock(ServerTestAccess::conMutex(*server));
		return ServerTestAccess::clients(*server).size();
	};
	EXPECT_TRUE(waitUntil([&] { return clientCount() == 3; }, 10000));
	EXPECT_TRUE(waitUntil([&] { return !thread().IsRunning(); }, 20000));
	// After the stop, the queue and map can be read here without locks.
	server->stop();
	EXPECT_EQ(queue().size(), 0u);
	// Position 79 is 60 + 19, the last one queued.
	EXPECT_TRUE(map().findBlock(v3s16(79, 0, 60))->isGenerated());
}

} // namespace
