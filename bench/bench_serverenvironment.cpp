// The server environment's step with players, blocks, built-in block modifiers and objects,
// and the cost per node of a block modifier run.
#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "environment/activeblockmodifier.h"
#include "environment/blockmodifierrun.h"
#include "environment/content_abm.h"
#include "environment/content_sao.h"
#include "environment/creature_sao.h"
#include "environment/serverenvironment.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "ratio_reporter.h"
#include "support/envworld.h"
#include "support/testmap.h"
#include "support/testplayer.h"
#include "util/constants.h"
#include "util/settings.h"
#include "util/utility.h"

namespace
{

constexpr int PLAYERS = 20;
constexpr float STEP = 0.05f;
constexpr int STEPS = 200; // 10 simulated seconds

// Stone, dirt and a grass top in the lower half of the block, lit air above.
void fillGround(EnvWorld &w, MapBlock *block)
{
	// Layers 0 to 4 are stone, 5 and 6 dirt, 7 grass, and 8 to 15 air.
	const MapNode stone = w.node("stone"), dirt = w.node("dirt");
	const MapNode grass = w.node("dirt_with_grass"), air = w.node("air", 15);
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
		for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
			for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
				block->setNodeNoCheck(x, y, z,
				                      y < 5    ? stone
				                      : y < 7  ? dirt
				                      : y == 7 ? grass
				                               : air);
}

// 20 players 10 blocks apart, each with the 3 × 3 blocks of its layer in memory, and 500
// objects standing on those blocks.
void buildWorld(EnvWorld &w)
{
	// A range of 1 matches the single block built on each side of a player.
	g_settings.set("active_block_range", "1");
	addBuiltinABMs(&w.env());
	std::vector<v3f> grounds;
	for (int i = 0; i < PLAYERS; i++) {
		// Ten blocks between centres keep the patches apart: player 0 has blocks -1 to 1 along x,
		// player 1 has 9 to 11.
		const v3s16 centre(i * 10, 0, 0);
		for (s16 dx = -1; dx <= 1; dx++)
			for (s16 dz = -1; dz <= 1; dz++) {
				const v3s16 bp = centre + v3s16(dx, 0, dz);
				MapBlock *block = w.map().createBlock(bp);
				fillGround(w, block);
				// Clears the modified state left by filling, so the steps start with unchanged
				// blocks.
				block->resetModified();
				grounds.push_back(
				    nodePosToWorldPos(bp * MAP_BLOCKSIZE + v3s16(8, 8, 8)));
			}
		w.addPlayer(("p" + std::to_string(i)).c_str(),
		            nodePosToWorldPos(centre * MAP_BLOCKSIZE + v3s16(8, 8, 8)), i + 1);
	}
	for (int i = 0; i < 500; i++) {
		// The 180 block positions are reused in turn, giving each two or three objects. The
		// offsets, in world units, keep those sharing a block apart: object 200 goes to
		// grounds[20] shifted by (4, 0, 0).
		const v3f pos =
		    grounds[i % grounds.size()] + v3f((float)(i % 7), 0, (float)(i % 5));
		// Makes 300 items, 150 rats and 50 fireflies.
		ServerActiveObject *obj;
		if (i < 300)
			obj = new ItemSAO(&w.env(), pos, "CraftItem apple 1");
		else if (i < 450)
			obj = new RatSAO(&w.env(), pos);
		else
			obj = new FireflySAO(&w.env(), pos);
		w.env().addActiveObject(obj);
	}
}

void BM_ServerEnvironmentStep(benchmark::State &state)
{
	double slowest_ms = 0, total_ms = 0;
	long steps = 0;
	for (auto _ : state) {
		state.PauseTiming();
		// Stepping changes the world, so each iteration builds a new one; building and destroying
		// it are kept out of the timing.
		auto world = std::make_unique<EnvWorld>(1);
		buildWorld(*world);
		state.ResumeTiming();
		for (int i = 0; i < STEPS; i++) {
			// The benchmark's own time covers all 200 steps together, so each step is also timed
			// by hand to find the slowest.
			const auto start = std::chrono::steady_clock::now();
			world->env().step(STEP);
			const double ms = std::chrono::duration<double, std::milli>(
			                      std::chrono::steady_clock::now() - start)
			                      .count();
			slowest_ms = std::max(slowest_ms, ms);
			total_ms += ms;
			steps++;
		}
		state.PauseTiming();
		world.reset();
		state.ResumeTiming();
	}
	// Both counters cover all iterations: with 3 of them, the mean is over 600 steps.
	state.counters["mean_ms_per_step"] = total_ms / (double)steps;
	state.counters["slowest_step_ms"] = slowest_ms;
}
BENCHMARK(BM_ServerEnvironmentStep)->Unit(benchmark::kMillisecond)->Iterations(3);

// A block full of grass in the middle of a loaded 3 × 3 × 3 region.
struct GrassRegion {
	GrassRegion() : world(1)
	{
		v3s16 b;
		for (b.X = -1; b.X <= 1; b.X++)
			for (b.Y = -1; b.Y <= 1; b.Y++)
				for (b.Z = -1; b.Z <= 1; b.Z++)
					block = world.addBlock(b, world.node("dirt_with_grass"));
		// The loop leaves `block` at the last corner, (1, 1, 1), so it is pointed back to the
		// centre, whose neighbours are all loaded.
		block = world.map().findBlock(v3s16(0, 0, 0));
	}
	// Undoes what the modifiers changed, so each run meets a full block of grass.
	void refill() { fillBlock(block, world.node("dirt_with_grass")); }
	EnvWorld world;
	MapBlock *block = nullptr;
};

void BM_BuiltinModifiersRegularRun(benchmark::State &state)
{
	GrassRegion region;
	addBuiltinABMs(&region.world.env());
	// A copy, so the timers set below leave the environment's own list alone.
	std::vector<ABMWithState> abms = region.world.env().blockModifiers();
	for (auto _ : state) {
		state.PauseTiming();
		region.refill();
		// Every rule due, as in a regular run that finds them all ready.
		for (ABMWithState &a : abms)
			a.timer = a.abm->getTriggerInterval() - 1.0f;
		BlockModifierRun run(abms, 1.0f, &region.world.env(), true);
		state.ResumeTiming();
		run.apply(region.block);
	}
	state.SetItemsProcessed(state.iterations() * MAP_BLOCK_NODECOUNT);
}
BENCHMARK(BM_BuiltinModifiersRegularRun)->Unit(benchmark::kMicrosecond);

// Matches every node of the grass block but overrides no trigger action, leaving the cost of the
// run itself. A chance of 1000 picks about 4 of the 4096 nodes on average.
class DoNothingRule : public ActiveBlockModifier
{
public:
	std::set<std::string> getTriggerNodeNames() override { return {"dirt_with_grass"}; }
	float getTriggerInterval() override { return 1.0f; }
	u32 getTriggerChance() override { return 1000; }
};

void BM_DoNothingRuleRun(benchmark::State &state)
{
	GrassRegion region;
	DoNothingRule rule;
	std::vector<ABMWithState> abms{ABMWithState(&rule)};
	// One run serves all passes, and the block needs no refill because the rule changes nothing.
	BlockModifierRun run(abms, 1.0f, &region.world.env(), false);
	for (auto _ : state)
		run.apply(region.block);
	state.SetItemsProcessed(state.iterations() * MAP_BLOCK_NODECOUNT);
}
BENCHMARK(BM_DoNothingRuleRun)->Unit(benchmark::kMicrosecond);

// The least a run must do: read every content id and draw a number for it.
void BM_ReadAndDrawReference(benchmark::State &state)
{
	GrassRegion region;
	const u16 grass = region.world.id("dirt_with_grass");
	for (auto _ : state) {
		int hits = 0;
		for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
			for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
				for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
					if (region.block->getNodeNoCheck(x, y, z).getContent() ==
					        grass &&
					    myrand() % 1000 == 0)
						hits++;
		benchmark::DoNotOptimize(hits);
	}
	state.SetItemsProcessed(state.iterations() * MAP_BLOCK_NODECOUNT);
}
BENCHMARK(BM_ReadAndDrawReference)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
	// 0.5 asks for at least half the reference's rate, so at most twice its time per node.
	return runWithTargets(argc, argv,
	                      {{"BM_DoNothingRuleRun", "BM_ReadAndDrawReference", 0.5}});
}
