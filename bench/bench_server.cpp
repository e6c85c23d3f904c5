// One server step with 20 connected players, 200 item objects sending positions and 20 node
// edits a step. Target: at most 1 ms per call besides the environment's own step, which is
// timed through its profiler label and printed.
#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "environment/content_sao.h"
#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "support/serverfixture.h"
#include "util/profiler.h"
#include "util/string.h"
#include "util/timer.h"

namespace
{

constexpr int PLAYERS = 20;
constexpr int OBJECTS = 200;
constexpr int EDITS_PER_STEP = 20;
constexpr float STEP = 0.03f;

// The fixture's helpers outside a test run.
class ServerBench : public ServerTest
{
public:
	void TestBody() override {}

	void build()
	{
		startServer();
		for (int i = 0; i < PLAYERS; i++) {
			ServerRemotePlayer *player =
			    addPlayer("p" + std::to_string(i), v3f(i * 20, 0, 0));
			client(*peers.back()).definitions_sent = true;
			players.push_back(player);
		}
		// Within 48 nodes of every player.
		for (int i = 0; i < OBJECTS; i++) {
			auto *obj = new ItemSAO(&env(), v3f((i % 40) * 10, 0, (i / 40) * 10),
			                        "craft \"stick\" 1");
			objects.push_back(obj);
			env().addActiveObject(obj);
		}
		// Players and objects become known; the spawn search's edits go out.
		for (int i = 0; i < 5; i++)
			runStep(STEP);
	}

	void queueWork()
	{
		for (ServerActiveObject *obj : objects)
			obj->m_messages_out.pushBack(
			    ActiveObjectMessage(obj->getId(), false, "position"));
		for (int i = 0; i < EDITS_PER_STEP; i++) {
			MapEditEvent event;
			event.type = MEET_ADDNODE;
			event.position = v3s16(i, 1, 0);
			event.changed_blocks[v3s16(0, 0, 0)] = false;
			server->receiveMapEditEvent(&event);
		}
	}

	Server &theServer() { return *server; }

	std::vector<ServerRemotePlayer *> players;
	std::vector<ServerActiveObject *> objects;
};

// The printed value of a profiler name, 0 when absent.
float profilerValue(const std::string &text, const std::string &name)
{
	std::istringstream is(text);
	for (std::string line; std::getline(is, line);)
		if (line.find("  " + name + ": ") == 0)
			return stringToFloat(line.substr(line.find_last_of("- ") + 1));
	return 0;
}

void BM_AsyncRunStep(benchmark::State &state)
{
	// Millisecond ticks: a section shorter than a tick still sums right on average.
	SimpleTimeGetter clock;
	g_time_source = &clock;
	ServerBench bench;
	bench.build();
	g_profiler.clear();
	double total_seconds = 0;
	for (auto _ : state) {
		state.PauseTiming();
		bench.queueWork();
		bench.theServer().step(STEP);
		state.ResumeTiming();
		const auto start = std::chrono::steady_clock::now();
		bench.theServer().AsyncRunStep();
		total_seconds +=
		    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	}
	std::ostringstream os;
	g_profiler.print(os);
	g_time_source = nullptr;
	const double calls = static_cast<double>(state.iterations());
	const double senv_ms = profilerValue(os.str(), "SEnv step") * 1000.0 / calls;
	const double call_ms = total_seconds * 1000.0 / calls;
	state.counters["call_ms"] = call_ms;
	state.counters["senv_step_ms"] = senv_ms;
	state.counters["without_senv_ms"] = call_ms - senv_ms;
	std::cout << "Profiler (sums over " << state.iterations() << " calls, seconds):\n"
	          << os.str() << "Per call: " << call_ms << " ms, SEnv step " << senv_ms
	          << " ms, the rest " << (call_ms - senv_ms) << " ms (target: at most 1 ms)"
	          << std::endl;
}

} // namespace

BENCHMARK(BM_AsyncRunStep)->Unit(benchmark::kMillisecond)->Iterations(300);

BENCHMARK_MAIN();
