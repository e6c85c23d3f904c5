// Getting the map to clients on 127.0.0.1: (a) blocks delivered per second to 1 and 20
// acknowledging peers against the transport's pacing limit for the same payloads; (b) blocks
// generated per second on the emerge thread beside a running server, against generation on
// one bare thread, and the load rate of the same blocks from disk.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "content/content_mapnode.h"
#include "environment/serverenvironment.h"
#include "map/mapgen.h"
#include "map/servermap.h"
#include "network/conexceptions.h"
#include "network/socket.h"
#include "server/protocol.h"
#include "support/fakegamedef.h"
#include "support/serverfixture.h"
#include "support/tempdir.h"
#include "support/waituntil.h"
#include "util/constants.h"
#include "util/settings.h"
#include "util/utility.h"

#include "ratio_reporter.h"

namespace
{

using Clock = std::chrono::steady_clock;

constexpr u64 SEED = 12345;
constexpr u32 PROTOCOL_ID = 0x4f457403;
constexpr s16 WORLD_RADIUS = 8;
constexpr auto MIN_SPAN = std::chrono::seconds(5);
constexpr auto MAX_SPAN = std::chrono::seconds(20);

double secondsSince(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

// A server in a temporary world, set up as the server tests set theirs up.
class BenchWorld : public ServerTest
{
public:
	BenchWorld()
	{
		settings.set("fixed_map_seed", std::to_string(SEED));
		startServer();
	}
	void TestBody() override {}

	using ServerTest::addPeer;
	using ServerTest::addPlayer;
	using ServerTest::client;
	using ServerTest::env;
	using ServerTest::peers;
	using ServerTest::port;
	using ServerTest::server;
	using ServerTest::settings;
	using ServerTest::world;
};

// The blocks within `radius` of the spawn block generated (three blocks up and down, as far
// as a search reaches); the spawn position in world units.
v3f generateAroundSpawn(ServerMap &map, s16 radius)
{
	const v3f spawn = findSpawnPosition(map);
	const v3s16 centre = blockPosOfNode(worldPosToNodePos(spawn, BS));
	for (s16 z = -radius; z <= radius; z++)
		for (s16 y = -3; y <= 3; y++)
			for (s16 x = -radius; x <= radius; x++)
				map.emergeBlock(centre + v3s16(x, y, z), true);
	return spawn;
}

// Receives on its own thread; every block is acknowledged as soon as it arrives.
class AckingPeer
{
public:
	AckingPeer(BenchWorld &world, RecordingPeer &peer) : m_world(world), m_peer(peer)
	{
		m_thread = std::thread([this] { run(); });
	}
	~AckingPeer()
	{
		m_stop = true;
		m_thread.join();
	}

	std::atomic<u64> delivered{0};
	std::atomic<u64> payload_bytes{0};
	// The first payloads, for the transport's reference run.
	std::vector<SharedBuffer<u8>> samples;
	std::mutex samples_mutex;

private:
	void run()
	{
		m_peer.con.setTimeoutMs(5);
		while (!m_stop) {
			SharedBuffer<u8> data;
			u16 peer_id = 0;
			u32 size = 0;
			try {
				size = m_peer.con.Receive(peer_id, data);
			} catch (con::NoIncomingDataException &) {
				continue;
			}
			if (size < 8 || commandNumber(*data) != TOCLIENT_BLOCKDATA)
				continue;
			acknowledge(readV3S16(*data + 2));
			delivered++;
			payload_bytes += size;
			std::lock_guard<std::mutex> lock(samples_mutex);
			if (samples.size() < 200)
				samples.push_back(data);
		}
	}

	// The client's TOSERVER_GOTBLOCKS goes out, waking the server's receive wait as it
	// would; until the server handles it, the record is updated as its handler will.
	void acknowledge(v3s16 p)
	{
		m_peer.con.Send(con::PEER_ID_SERVER, CHANNEL_BLOCKS, encodeToServerGotBlocks({p}),
		                true);
		Server &s = *m_world.server;
		JMutexAutoLock lock(ServerTestAccess::conMutex(s));
		ServerTestAccess::clients(s).at(m_peer.server_peer_id)->GotBlock(p);
	}

	BenchWorld &m_world;
	RecordingPeer &m_peer;
	std::atomic<bool> m_stop{false};
	std::thread m_thread;
};

struct DeliveryResult {
	double blocks_per_s = 0;
	double mean_payload = 0;
	std::vector<SharedBuffer<u8>> samples;
};

// Steps the running server as the dedicated server's loop does until the span is over,
// or, after the minimum span, until a whole second delivers nothing more.
DeliveryResult measureDelivery(int peer_count)
{
	BenchWorld world;
	const v3f spawn = generateAroundSpawn(world.env().getServerMap(), WORLD_RADIUS);
	std::vector<std::unique_ptr<AckingPeer>> ackers;
	for (int i = 0; i < peer_count; i++) {
		world.addPlayer("p" + std::to_string(i), spawn);
		world.client(*world.peers.back()).definitions_sent = true;
	}
	for (auto &peer : world.peers)
		ackers.push_back(std::make_unique<AckingPeer>(world, *peer));
	auto total = [&] {
		u64 n = 0;
		for (auto &a : ackers)
			n += a->delivered;
		return n;
	};
	world.server->start(world.port);
	const auto start = Clock::now();
	u64 last_total = 0;
	auto last_progress = start;
	while (Clock::now() - start < MAX_SPAN) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		world.server->step(0.01f);
		const u64 now_total = total();
		if (now_total != last_total) {
			last_total = now_total;
			last_progress = Clock::now();
		} else if (Clock::now() - start > MIN_SPAN &&
		           Clock::now() - last_progress > std::chrono::seconds(1)) {
			break;
		}
	}
	const double span = std::chrono::duration<double>(last_progress - start).count();
	world.server->stop();
	DeliveryResult result;
	u64 bytes = 0;
	for (auto &a : ackers)
		bytes += a->payload_bytes;
	const u64 delivered = total();
	result.blocks_per_s = span > 0 ? delivered / span : 0;
	result.mean_payload = delivered ? (double)bytes / delivered : 0;
	ackers.resize(1);
	std::lock_guard<std::mutex> lock(ackers[0]->samples_mutex);
	result.samples = ackers[0]->samples;
	return result;
}

// Blocks per second one connection pair carries for these payloads, reliably on channel 1,
// as fast as the pacing allows.
double pacingLimit(const std::vector<SharedBuffer<u8>> &payloads)
{
	initializeSockets();
	auto socket = std::make_unique<DatagramSocket>();
	DatagramSocket *server_socket = socket.get();
	con::ConnectionOptions options;
	options.socket = std::move(socket);
	con::Connection server(PROTOCOL_ID, 30.0f, nullptr, std::move(options));
	con::Connection client(PROTOCOL_ID, 30.0f, nullptr);
	server.Serve(0);
	server.setTimeoutMs(0);
	client.setTimeoutMs(5);
	waitUntil([&] { return server_socket->GetLocalPort() != 0; });
	client.Connect(Address(127, 0, 0, 1, server_socket->GetLocalPort()));
	waitUntil([&] { return client.IsConnected(); });
	SharedBuffer<u8> data;
	u16 peer_id = 0;
	auto receive = [&] {
		try {
			return client.Receive(peer_id, data) > 0;
		} catch (con::NoIncomingDataException &) {
			return false;
		}
	};
	// The server side must see the peer before sending to it.
	for (int i = 0; i < 20; i++) {
		try {
			server.Receive(peer_id, data);
		} catch (con::NoIncomingDataException &) {
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	size_t next = 0, queued = 0;
	u64 delivered = 0;
	const auto start = Clock::now();
	while (Clock::now() - start < MIN_SPAN) {
		// A few blocks ahead keep the sender's queue from running dry.
		while (queued < delivered + 8) {
			server.Send(2, CHANNEL_BLOCKS, payloads[next++ % payloads.size()], true);
			queued++;
		}
		if (receive())
			delivered++;
	}
	return delivered / secondsSince(start);
}

std::vector<SharedBuffer<u8>> g_payloads;

void BM_BlockDelivery(benchmark::State &state)
{
	for (auto _ : state) {
		DeliveryResult r = measureDelivery(state.range(0));
		if (g_payloads.empty())
			g_payloads = r.samples;
		// Seconds per block, so that the reporter's ratio is one of rates.
		state.SetIterationTime(r.blocks_per_s > 0 ? 1.0 / r.blocks_per_s : 1e9);
		state.counters["blocks_per_s"] = r.blocks_per_s;
		state.counters["mean_payload_B"] = r.mean_payload;
	}
}
BENCHMARK(BM_BlockDelivery)->Arg(1)->Arg(20)->Iterations(1)->UseManualTime();

void BM_TransportPacingLimit(benchmark::State &state)
{
	for (auto _ : state) {
		if (g_payloads.empty()) {
			state.SkipWithError("no block payloads recorded");
			return;
		}
		const double rate = pacingLimit(g_payloads);
		state.SetIterationTime(rate > 0 ? 1.0 / rate : 1e9);
		state.counters["blocks_per_s"] = rate;
	}
}
BENCHMARK(BM_TransportPacingLimit)->Iterations(1)->UseManualTime();

constexpr int EMERGE_BLOCKS = 200;

// 200 blocks in a 10 x 2 x 10 patch away from spawn.
std::vector<v3s16> emergePositions()
{
	std::vector<v3s16> positions;
	for (s16 z = 0; z < 10; z++)
		for (s16 y = -1; y <= 0; y++)
			for (s16 x = 0; x < 10; x++)
				positions.emplace_back(20 + x, y, 20 + z);
	return positions;
}

// Queues every position with `flags` for a peer (0 for background requests) and waits
// until the thread has done them all; the rate in blocks per second.
double runEmergeThread(BenchWorld &world, u16 peer_id, u8 flags)
{
	Server &s = *world.server;
	for (v3s16 p : emergePositions())
		ServerTestAccess::emergeQueue(s).addBlock(peer_id, p, flags);
	const auto start = Clock::now();
	EmergeThread &thread = ServerTestAccess::emergeThread(s);
	thread.trigger();
	waitUntil([&] { return !thread.IsRunning(); }, 600000);
	return EMERGE_BLOCKS / secondsSince(start);
}

double g_disk_load_rate = 0;

// On EmergeThread with ServerThread running and 20 idle peers; then the disk-load rate of the
// same blocks through a new server over the saved world.
void BM_EmergeThreadGeneration(benchmark::State &state)
{
	for (auto _ : state) {
		BenchWorld world;
		for (int i = 0; i < 20; i++)
			world.addPlayer("idle" + std::to_string(i));
		world.server->start(world.port);
		const double rate = runEmergeThread(world, 7, 0);
		world.server.reset();
		world.server = std::make_unique<Server>(world.world, "");
		g_disk_load_rate = runEmergeThread(world, 0, EMERGE_FROM_DISK_ONLY);
		state.SetIterationTime(1.0 / rate);
		state.counters["blocks_per_s"] = rate;
	}
}
BENCHMARK(BM_EmergeThreadGeneration)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same blocks made in three steps on one thread over a bare map.
void BM_BareMapGeneration(benchmark::State &state)
{
	for (auto _ : state) {
		g_settings.set("fixed_map_seed", std::to_string(SEED));
		TempDir tmp;
		FakeGameDef gamedef;
		defineBuiltinNodes(gamedef.ndef.get());
		ServerMap map(tmp.sub("world"), &gamedef);
		const auto start = Clock::now();
		for (v3s16 p : emergePositions()) {
			BlockMakeJob job;
			MapBlockPtrMap changed;
			map.initBlockMake(&job, p);
			mapgen::make_block(&job);
			map.finishBlockMake(&job, changed);
		}
		const double rate = EMERGE_BLOCKS / secondsSince(start);
		state.SetIterationTime(1.0 / rate);
		state.counters["blocks_per_s"] = rate;
	}
}
BENCHMARK(BM_BareMapGeneration)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	const int speed = runWithTargets(argc, argv,
	                                 {{"BM_BlockDelivery/1/iterations:1/manual_time",
	                                   "BM_TransportPacingLimit/iterations:1/manual_time", 0.8},
	                                  {"BM_BlockDelivery/20/iterations:1/manual_time",
	                                   "BM_TransportPacingLimit/iterations:1/manual_time", 3.2},
	                                  {"BM_EmergeThreadGeneration/iterations:1/manual_time",
	                                   "BM_BareMapGeneration/iterations:1/manual_time", 0.8}});
	if (g_disk_load_rate > 0)
		std::printf("Disk load on the emerge thread: %.0f blocks/s (no target)\n",
		            g_disk_load_rate);
	return speed;
}
