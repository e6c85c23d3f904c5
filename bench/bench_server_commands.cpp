// The cost of one client command with every check it passes (both mutexes, the peer's
// address, the ban look-up, the table dispatch): Server::ProcessData called directly for
// 20 logged-in peers, each sending one TOSERVER_PLAYERPOS and one single-position
// TOSERVER_GOTBLOCKS per round. Target: at most 2 us per command.
#include <chrono>

#include <benchmark/benchmark.h>

#include "support/commandfixture.h"
#include "util/constants.h"

namespace
{

constexpr int PEERS = 20;
constexpr double TARGET_NS_PER_COMMAND = 2000;

class BenchServer : public CommandTest
{
public:
	BenchServer()
	{
		startServer();
		for (int i = 0; i < PEERS; i++)
			joined.push_back(&join("player" + std::to_string(i)));
	}
	void TestBody() override {}

	using CommandTest::send;

	std::vector<RecordingPeer *> joined;
};

void BM_ProcessData(benchmark::State &state)
{
	BenchServer world;
	ToServerPlayerPos pos;
	pos.position = v3f(10, 20, 30);
	pos.yaw = 90;
	const SharedBuffer<u8> playerpos = encodeToServerPlayerPos(pos);
	const SharedBuffer<u8> gotblocks = encodeToServerGotBlocks({v3s16(0, 0, 0)});
	const auto start = std::chrono::steady_clock::now();
	for (auto _ : state) {
		for (RecordingPeer *peer : world.joined) {
			world.send(*peer, playerpos);
			world.send(*peer, gotblocks);
		}
	}
	const double ns =
	    std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
	        .count();
	const double commands = static_cast<double>(state.iterations()) * PEERS * 2;
	state.SetItemsProcessed(static_cast<int64_t>(commands));
	state.counters["ns_per_command"] = ns / commands;
	state.counters["target_ns"] = TARGET_NS_PER_COMMAND;
}

} // namespace

BENCHMARK(BM_ProcessData)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
