#include <benchmark/benchmark.h>

#include "client/clientenvironment.h"
#include "environment/localplayer.h"
#include "support/clientworld.h"

namespace
{

// Only blocks at y 0 are loaded: a player with its feet at y -5 walks on the top of the
// unloaded blocks below, so half of the rows its collision reads, the nodes under its feet
// for the sneak search and two of its four probes lie in unloaded blocks.
struct EdgeWalk {
	EdgeWalk() : player(new LocalPlayer(&world.gamedef))
	{
		world.addAirBlocks(v3s16(-1, 0, -1), v3s16(2, 0, 0));
		world.map->grab();
		env.reset(
		    new ClientEnvironment(world.map, nullptr, nullptr, &world.gamedef, nullptr));
		player->updateName("walker");
		env->addPlayer(player);
	}
	void restart()
	{
		player->setPosition(v3f(0, -5, 0));
		player->setSpeed(v3f(40, 0, 0));
	}

	MovementSettings settings;
	ClientWorld world;
	std::unique_ptr<ClientEnvironment> env;
	LocalPlayer *player;
};

// 50 sub-steps of 0.01 s, each a move with its collision, probe and sneak reads.
// Target: at most 0.5 ms per step.
void BM_ClientEnvironmentStepAtTheEdge(benchmark::State &state)
{
	EdgeWalk walk;
	for (auto _ : state) {
		walk.restart();
		walk.env->step(0.5f);
	}
	benchmark::DoNotOptimize(walk.player->getPosition());
}
BENCHMARK(BM_ClientEnvironmentStepAtTheEdge)->Unit(benchmark::kMicrosecond);

// No target; shown for comparison with the step.
void BM_LocalPlayerMoveAtTheEdge(benchmark::State &state)
{
	EdgeWalk walk;
	std::vector<CollisionInfo> collisions;
	for (auto _ : state) {
		walk.restart();
		walk.player->move(0.01f, *walk.world.map, 1.0f, &collisions);
		collisions.clear();
	}
	benchmark::DoNotOptimize(walk.player->getPosition());
}
BENCHMARK(BM_LocalPlayerMoveAtTheEdge)->Unit(benchmark::kNanosecond);

} // namespace

BENCHMARK_MAIN();
