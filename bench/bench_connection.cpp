// Throughput and CPU cost of reliable messages between a connected pair on 127.0.0.1:
// (a) with the transport's pacing, against its theoretical limit; (b) with pacing lifted,
// CPU per delivered message against a reference reliable-UDP library loaded at run time.
#include <atomic>
#include <chrono>
#include <ctime>
#include <dlfcn.h>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "network/connection.h"
#include "ratio_reporter.h"
#include "support/observedsocket.h"

#if __has_include(<enet/enet.h>)
#include <enet/enet.h>
#define HAVE_ENET_HEADER 1
#endif

using namespace con;

namespace
{

constexpr u32 PROTO = 0x4f457403;
using Clock = std::chrono::steady_clock;

double processCpuSeconds()
{
	timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct Pair {
	explicit Pair(bool unlimited)
	{
		initializeSockets();
		server = make(unlimited, server_socket);
		client = make(unlimited, client_socket);
		server->Serve(0);
		client->setTimeoutMs(1);
		server->setTimeoutMs(0);
		client->Connect(Address(127, 0, 0, 1, server_socket->GetLocalPort()));
		const auto deadline = Clock::now() + std::chrono::seconds(10);
		while (!client->IsConnected() && Clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		drain(*client);
		drain(*server);
	}

	std::unique_ptr<Connection> make(bool unlimited, ObservedSocket *&socket_out)
	{
		auto socket = std::make_unique<ObservedSocket>(
		    [this](const Address &, const void *, int) { datagrams++; });
		socket_out = socket.get();
		ConnectionOptions options;
		options.socket = std::move(socket);
		options.unlimited_rate = unlimited;
		return std::make_unique<Connection>(PROTO, 30.0f, nullptr, std::move(options));
	}

	static void drain(Connection &c)
	{
		u16 peer_id;
		SharedBuffer<u8> data;
		try {
			for (;;)
				c.Receive(peer_id, data);
		} catch (NoIncomingDataException &) {
		}
	}

	// One delivered message's size on the client, or 0 when none came in time.
	u32 receive()
	{
		u16 peer_id;
		SharedBuffer<u8> data;
		try {
			return client->Receive(peer_id, data);
		} catch (NoIncomingDataException &) {
			return 0;
		}
	}

	std::atomic<u64> datagrams{0};
	ObservedSocket *server_socket = nullptr;
	ObservedSocket *client_socket = nullptr;
	std::unique_ptr<Connection> server;
	std::unique_ptr<Connection> client;
};

u32 datagramsPerMessage(u32 size)
{
	return (size + RELIABLE_CHUNK_DATA - 1) / RELIABLE_CHUNK_DATA;
}

// (a) Payload bytes per second delivered under the transport's own pacing.
void BM_PacedThroughput(benchmark::State &state)
{
	const u32 size = state.range(0);
	const SharedBuffer<u8> message(size);
	for (auto _ : state) {
		Pair pair(false);
		// Keep the sender's queue from running dry: a few seconds' worth ahead.
		const u64 ahead = 4 * 100 / datagramsPerMessage(size) + 4;
		u64 queued = 0, delivered = 0, bytes = 0;
		auto topUp = [&] {
			while (queued < delivered + ahead) {
				pair.server->Send(2, 0, message, true);
				queued++;
			}
		};
		auto runFor = [&](std::chrono::milliseconds span) {
			const auto end = Clock::now() + span;
			while (Clock::now() < end) {
				topUp();
				const u32 got = pair.receive();
				if (got > 0) {
					delivered++;
					bytes += got;
				}
			}
		};
		runFor(std::chrono::milliseconds(1000));
		bytes = 0;
		const auto start = Clock::now();
		runFor(std::chrono::milliseconds(6000));
		const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
		state.SetIterationTime(seconds);
		const double rate = bytes / seconds;
		const double limit = 100.0 * size / datagramsPerMessage(size);
		state.counters["payload_B_per_s"] = rate;
		state.counters["limit_B_per_s"] = limit;
		state.counters["ratio_to_limit"] = rate / limit;
		state.counters["final_rate_limit"] = pair.server->GetPeerRateLimit(2);
		state.counters["resends"] = pair.server->getResendCount();
	}
}
BENCHMARK(BM_PacedThroughput)
    ->Arg(1000)
    ->Arg(30000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

constexpr int OUTSTANDING = 16;
constexpr auto CPU_SPAN = std::chrono::seconds(3);

// (b) Process CPU time per delivered message, rate limit lifted, a fixed number in flight.
void BM_CpuPerMessage(benchmark::State &state)
{
	const u32 size = state.range(0);
	const SharedBuffer<u8> message(size);
	for (auto _ : state) {
		Pair pair(true);
		for (int i = 0; i < OUTSTANDING; i++)
			pair.server->Send(2, 0, message, true);
		const u64 datagrams_before = pair.datagrams;
		const double cpu_before = processCpuSeconds();
		const auto start = Clock::now();
		u64 delivered = 0;
		while (Clock::now() - start < CPU_SPAN) {
			if (pair.receive() == 0)
				continue;
			delivered++;
			pair.server->Send(2, 0, message, true);
		}
		const double cpu = processCpuSeconds() - cpu_before;
		state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
		state.counters["messages"] = delivered;
		state.counters["cpu_us_per_msg"] = delivered ? cpu * 1e6 / delivered : 0;
		state.counters["datagrams_per_msg"] =
		    delivered ? (double)(pair.datagrams - datagrams_before) / delivered : 0;
	}
}
BENCHMARK(BM_CpuPerMessage)
    ->Arg(1000)
    ->Arg(30000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

#ifdef HAVE_ENET_HEADER

// The reference library's entry points, resolved at run time so the benchmark builds and
// runs (reporting the reference as unavailable) without it.
struct EnetApi {
	decltype(&enet_initialize) initialize = nullptr;
	decltype(&enet_deinitialize) deinitialize = nullptr;
	decltype(&enet_host_create) host_create = nullptr;
	decltype(&enet_host_destroy) host_destroy = nullptr;
	decltype(&enet_host_connect) host_connect = nullptr;
	decltype(&enet_host_service) host_service = nullptr;
	decltype(&enet_packet_create) packet_create = nullptr;
	decltype(&enet_packet_destroy) packet_destroy = nullptr;
	decltype(&enet_peer_send) peer_send = nullptr;

	bool load()
	{
		void *lib = dlopen("libenet.so.7", RTLD_NOW);
		if (!lib)
			return false;
		return bind(lib, initialize, "enet_initialize") &&
		       bind(lib, deinitialize, "enet_deinitialize") &&
		       bind(lib, host_create, "enet_host_create") &&
		       bind(lib, host_destroy, "enet_host_destroy") &&
		       bind(lib, host_connect, "enet_host_connect") &&
		       bind(lib, host_service, "enet_host_service") &&
		       bind(lib, packet_create, "enet_packet_create") &&
		       bind(lib, packet_destroy, "enet_packet_destroy") &&
		       bind(lib, peer_send, "enet_peer_send");
	}

	template <typename F> static bool bind(void *lib, F &f, const char *name)
	{
		f = reinterpret_cast<F>(dlsym(lib, name));
		return f != nullptr;
	}
};

// Two hosts on 127.0.0.1, each serviced on its own thread with a 5 ms wait. The hosts are
// not thread-safe, so each thread also does its own host's sends and receives.
void BM_CpuPerMessageReference(benchmark::State &state)
{
	static EnetApi api;
	static const bool loaded = api.load() && api.initialize() == 0;
	if (!loaded) {
		state.SkipWithError("reference library (libenet.so.7) not available");
		return;
	}
	const u32 size = state.range(0);
	const std::vector<u8> message(size);
	for (auto _ : state) {
		ENetAddress address{ENET_HOST_ANY, 0};
		ENetHost *server = api.host_create(&address, 1, 1, 0, 0);
		ENetHost *client = api.host_create(nullptr, 1, 1, 0, 0);
		// Peers take their MTU when the host is made: set both.
		for (ENetHost *host : {server, client}) {
			host->mtu = 576;
			for (size_t i = 0; i < host->peerCount; i++)
				host->peers[i].mtu = 576;
		}
		address.host = htonl(0x7f000001);
		address.port = server->address.port;
		ENetPeer *to_server = api.host_connect(client, &address, 1, 0);
		(void)to_server;
		std::atomic<bool> stop{false}, connected{false};
		std::atomic<int> in_flight{0};
		std::atomic<u64> delivered{0};
		std::atomic<ENetPeer *> to_client{nullptr};
		std::thread server_thread([&] {
			ENetEvent e;
			while (!stop) {
				ENetPeer *peer = to_client;
				while (peer && in_flight < OUTSTANDING) {
					api.peer_send(peer, 0,
					              api.packet_create(message.data(), size,
					                                ENET_PACKET_FLAG_RELIABLE));
					in_flight++;
				}
				if (api.host_service(server, &e, 5) > 0 &&
				    e.type == ENET_EVENT_TYPE_CONNECT) {
					to_client = e.peer;
					connected = true;
				}
			}
		});
		std::thread client_thread([&] {
			ENetEvent e;
			while (!stop) {
				if (api.host_service(client, &e, 5) <= 0)
					continue;
				if (e.type == ENET_EVENT_TYPE_RECEIVE) {
					api.packet_destroy(e.packet);
					delivered++;
					in_flight--;
				}
			}
		});
		const auto connect_deadline = Clock::now() + std::chrono::seconds(10);
		while (!connected && Clock::now() < connect_deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		const u64 delivered_before = delivered;
		const double cpu_before = processCpuSeconds();
		const auto start = Clock::now();
		std::this_thread::sleep_for(CPU_SPAN);
		const double cpu = processCpuSeconds() - cpu_before;
		const u64 count = delivered - delivered_before;
		state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
		stop = true;
		server_thread.join();
		client_thread.join();
		// The hosts' own counters, read once their threads are gone: over the whole run.
		const double sent_per_message =
		    delivered
		        ? (double)(server->totalSentPackets + client->totalSentPackets) / delivered
		        : 0;
		api.host_destroy(client);
		api.host_destroy(server);
		state.counters["messages"] = count;
		state.counters["cpu_us_per_msg"] = count ? cpu * 1e6 / count : 0;
		state.counters["datagrams_per_msg"] = sent_per_message;
	}
}
BENCHMARK(BM_CpuPerMessageReference)
    ->Arg(1000)
    ->Arg(30000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

#endif

} // namespace

// CPU per message at most the reference's, for both sizes. The names are the median lines
// with --benchmark_repetitions, else the single runs.
int main(int argc, char **argv)
{
	std::vector<CounterRatioTarget> targets;
	for (const char *size : {"1000", "30000"}) {
		const std::string suffix = std::string("/") + size + "/iterations:1/manual_time";
		targets.push_back({"BM_CpuPerMessage" + suffix,
		                   "BM_CpuPerMessageReference" + suffix, "cpu_us_per_msg", 1.0});
	}
	return runWithTargets(argc, argv, {}, {}, targets);
}
