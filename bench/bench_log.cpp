// Targets: one INFO line to a discarding output at 200,000 lines/s or more on one thread, with
// four threads together at least half that; DebugStackScope push and pop scaling to at least
// twice the one-thread rate on four threads.
#include <benchmark/benchmark.h>

#include "util/debug.h"
#include "util/log.h"

namespace
{

class DiscardingOutput : public ILogOutput
{
public:
	using ILogOutput::printLog;
	void printLog(const std::string &line) override { benchmark::DoNotOptimize(line.data()); }
};

DiscardingOutput g_discard;

void BM_InfoLine(benchmark::State &state)
{
	if (state.thread_index() == 0)
		registerLogOutput(&g_discard, LOGLEVEL_INFO);
	for (auto _ : state)
		infostream << "block " << 1234 << " sent to peer " << 7 << "\n";
	state.SetItemsProcessed(state.iterations());
	if (state.thread_index() == 0)
		unregisterLogOutput(&g_discard);
}
BENCHMARK(BM_InfoLine)->Threads(1)->Threads(4)->UseRealTime();

void BM_DebugStackScope(benchmark::State &state)
{
	// Held throughout, so the inner scopes never create or drop the thread's stack.
	DebugStackScope outer("BM_DebugStackScope");
	for (auto _ : state) {
		DebugStackScope scope("Server::AsyncRunStep");
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DebugStackScope)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
