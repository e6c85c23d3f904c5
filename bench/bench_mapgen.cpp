// Cost of generating one block: the generator on a prepared job plus the relight of the
// central block that the hand-off does, per class of block, against a limit per class; and
// the preparation, which runs with the server's lock held.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "content/content_mapnode.h"
#include "map/mapblock.h"
#include "map/mapgen.h"
#include "map/mapvoxelmanipulator.h"
#include "map/servermap.h"
#include "ratio_reporter.h"
#include "support/fakegamedef.h"
#include "support/tempdir.h"
#include "util/settings.h"
#include "util/utility.h"

namespace
{

// Both the world and blockOfClass use this seed, so the computed ground height fits the terrain
// being generated.
const u64 SEED = 12345;
// Distinct blocks per class; their neighbourhoods do not overlap.
const int POSITIONS = 48;
const s16 SPACING = 3;

enum BlockClass { SURFACE, UNDERGROUND, SKY };

typedef std::chrono::steady_clock Clock;

double secondsSince(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy because it sorts, and needs at least one value. With an even count it returns the
// upper of the two middle values: index 24 for 48 samples.
double median(std::vector<double> values)
{
	std::sort(values.begin(), values.end());
	return values[values.size() / 2];
}

// Lays positions out in rows of eight, SPACING blocks apart. For i = 13, X is 5 * 3 - 12 = 3 and Z
// is 1 * 3 - 9 = -6. Only Y depends on the class.
v3s16 blockOfClass(BlockClass kind, int i)
{
	const s16 x = (s16)((i % 8) * SPACING - 12);
	const s16 z = (s16)((i / 8) * SPACING - 9);
	switch (kind) {
	case SURFACE: {
		const double ground = mapgen::sector_ground_mean(SEED, v2s16(x, z));
		// Rounds down rather than toward zero, so a ground height of -3 lands in block -1, not
		// block 0.
		return v3s16(x, (s16)std::floor(ground / MAP_BLOCKSIZE), z);
	}
	case UNDERGROUND:
		return v3s16(x, -6, z);
	case SKY:
		return v3s16(x, 8, z);
	}
	return v3s16(x, 0, z);
}

// Counts within block bp alone, which must lie inside the manipulator's area.
u32 nonAirNodes(const VoxelManipulator &vm, v3s16 bp)
{
	u32 count = 0;
	const v3s16 min = bp * MAP_BLOCKSIZE;
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
			for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
				count +=
				    vm.m_data[vm.m_area.index(min + v3s16(x, y, z))].getContent() !=
				    CONTENT_AIR;
	return count;
}

// One world per run, so every position is generated from blank blocks.
struct World {
	// Node definitions come first, and the seed is set before the map is constructed. The map is
	// declared last, so it is destroyed while its folder and game definition still exist.
	World()
	{
		defineBuiltinNodes(gamedef.ndef.get());
		g_settings.set("fixed_map_seed", std::to_string(SEED));
		map.reset(new ServerMap(dir.sub("world"), &gamedef));
		g_settings.set("fixed_map_seed", "");
	}

	TempDir dir;
	FakeGameDef gamedef;
	std::unique_ptr<ServerMap> map;
};

void BM_GenerateBlock(benchmark::State &state)
{
	const BlockClass kind = (BlockClass)state.range(0);
	World world;
	// A fixed random seed makes the sequence the same at the start of each class's run.
	mysrand(1);
	std::vector<double> generate_s, make_s, relight_s, init_s;
	double total_s = 0;
	u64 non_air = 0;
	int i = 0;
	for (auto _ : state) {
		const v3s16 bp = blockOfClass(kind, i++);
		BlockMakeJob job;
		Clock::time_point start = Clock::now();
		// Preparation is timed separately and doesn't count toward the per-block generation time.
		world.map->initBlockMake(&job, bp);
		init_s.push_back(secondsSince(start));

		start = Clock::now();
		mapgen::make_block(&job);
		make_s.push_back(secondsSince(start));
		// Counted between the timed sections, so the scan adds nothing to either.
		non_air += nonAirNodes(*job.vmanip, bp);

		// The relight only: the write-back into the map is done untimed first.
		job.vmanip->blitBackAll();
		// Just the generated block goes into central; changed receives whatever the relight
		// modifies.
		MapBlockPtrMap central, changed;
		central[bp] = world.map->findBlock(bp);
		start = Clock::now();
		world.map->updateLightingBothBanks(central, changed, *job.vmanip);
		relight_s.push_back(secondsSince(start));
		const double elapsed = make_s.back() + relight_s.back();

		generate_s.push_back(elapsed);
		total_s += elapsed;
		// Manual timing expects seconds, and it leaves out the preparation, counting and
		// write-back.
		state.SetIterationTime(elapsed);
	}
	state.counters["median_ms_per_block"] = median(generate_s) * 1e3;
	// The two parts, to show where the time goes.
	state.counters["make_block_ms"] = median(make_s) * 1e3;
	state.counters["relight_ms"] = median(relight_s) * 1e3;
	state.counters["init_ms_per_block"] = median(init_s) * 1e3;
	// This is an average over all positions, unlike the medians above: 0.048 s over 96000 nodes
	// gives 500 ns. The check on non_air avoids dividing by zero.
	if (kind == SURFACE)
		state.counters["ns_per_non_air_node"] = non_air ? total_s * 1e9 / non_air : 0;
}
BENCHMARK(BM_GenerateBlock)
    ->ArgName("surface")
    ->Arg(SURFACE)
    ->Iterations(POSITIONS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateBlock)
    ->ArgName("underground")
    ->Arg(UNDERGROUND)
    ->Iterations(POSITIONS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateBlock)
    ->ArgName("sky")
    ->Arg(SKY)
    ->Iterations(POSITIONS)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	const std::string prefix = "BM_GenerateBlock/";
	// Must spell out the registered name exactly: the 48 repeats POSITIONS, and the number after
	// each class name below is its enum value.
	const std::string suffix = "/iterations:48/manual_time";
	return runWithTargets(argc, argv, {},
	                      {{prefix + "surface:0" + suffix, "median_ms_per_block", 1.0},
	                       {prefix + "surface:0" + suffix, "ns_per_non_air_node", 300},
	                       {prefix + "underground:1" + suffix, "median_ms_per_block", 0.8},
	                       {prefix + "sky:2" + suffix, "median_ms_per_block", 0.15}});
}
