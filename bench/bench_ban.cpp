// The ban check every received command pays, with 10,000 bans. Target: at most 0.5 us per
// call on one core.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "server/ban.h"
#include "support/tempdir.h"
#include "util/debug.h"

namespace
{

constexpr int BANS = 10000;
constexpr double TARGET_NS_PER_CALL = 500.0;
double g_ns_per_call = 0;

std::string address(int i)
{
	return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
	       std::to_string(i % 256);
}

void BM_BanIsIpBanned(benchmark::State &state)
{
	TempDir dir;
	dstream.rdbuf(nullptr);
	{
		BanManager bans(dir.sub("ipban.txt"));
		// Only even indexes are banned, 0 to 19998; the odd ones between them are the misses.
		for (int i = 0; i < BANS; i++)
			bans.add(address(i * 2), "player" + std::to_string(i));
		// Half the addresses asked about are banned, half are not.
		std::vector<std::string> asked;
		// 7919 is odd and 2 * BANS even, so the index keeps the parity of i and hits alternate
		// with misses: i = 3 gives 23757 % 20000 = 3757, not banned.
		for (int i = 0; i < 1024; i++)
			asked.push_back(address((i * 7919) % (2 * BANS)));
		size_t next = 0;
		for (auto _ : state) {
			benchmark::DoNotOptimize(bans.isIpBanned(asked[next]));
			next = (next + 1) % asked.size();
		}
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BanIsIpBanned);

class TargetReporter : public benchmark::ConsoleReporter
{
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		// Aggregate rows such as means are skipped; with repetitions the last run's time stays.
		for (const Run &run : runs)
			if (run.run_type == Run::RT_Iteration)
				g_ns_per_call = run.GetAdjustedRealTime();
		ConsoleReporter::ReportRuns(runs);
	}
};

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	TargetReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	// Zero means that no run was timed, as when a filter excludes the benchmark, so no target is
	// judged.
	if (g_ns_per_call == 0)
		return 0;
	const bool met = g_ns_per_call <= TARGET_NS_PER_CALL;
	std::printf("BM_BanIsIpBanned: %.1f ns per call (target %.0f ns) %s\n", g_ns_per_call,
	            TARGET_NS_PER_CALL, met ? "met" : "MISSED");
	return met ? 0 : 1;
}
