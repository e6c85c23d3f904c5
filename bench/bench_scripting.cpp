// The two hottest script paths on one core, with the real scripting layer over a world:
// a script block modifier's action over every node of a block, and scripted entities'
// steps. Each stands against a bare protected call of the same Lua function with the same
// arguments built through the C API. Targets: the modifier's trigger at least 0.6x the
// reference's calls per second; the empty on_step at most 1 us per entity step and at least
// 0.6x its reference; the typical on_step at most 3 us per entity step.
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include "environment/blockmodifierrun.h"
#include "environment/luaentity_sao.h"
#include "map/mapblock.h"
#include "ratio_reporter.h"
#include "script/luaabm.h"
#include "script/scriptapi.h"
#include "support/scriptworld.h"
#include "support/testmap.h"

namespace
{

constexpr int ENTITIES = 500;
constexpr f32 ENTITY_DTIME = 0.05f; // seconds
const v3s16 BLOCK(0, 0, 0);

const char MOD[] = R"(
voxelund.register_abm({nodenames = {"stone"}, interval = 1, chance = 1,
	action = function(pos, node, active_object_count, active_object_count_wider)
		local x = pos.x
		local name = node.name
	end})
voxelund.register_entity("fix:empty", {on_step = function(self, dtime) end})
voxelund.register_entity("fix:typical", {on_step = function(self, dtime)
	local pos = self.object:getpos()
	self.object:setvelocity({x = 0, y = 0, z = 1})
end})
)";

// The fixture outside a test run: the world with the mod, block BLOCK all stone.
class BenchWorld : public ScriptWorldTest
{
public:
	BenchWorld()
	{
		if (start(MOD) != "")
			abort();
		fillBlock(block(), MapNode(server.gamedef.ndef->getId("stone")));
	}
	void TestBody() override {}

	MapBlock *block() { return env->getMap().findBlock(BLOCK); }
	LuaABM *rule() { return dynamic_cast<LuaABM *>(env->blockModifiers().at(0).abm); }

	// Ids of `count` new entities of the registered name.
	std::vector<u16> addEntities(const std::string &name, int count)
	{
		std::vector<u16> ids;
		for (int i = 0; i < count; i++) {
			auto *sao = new LuaEntitySAO(env.get(), v3f(i % 20, 5, i / 20), name, "");
			ids.push_back(env->addActiveObject(sao));
		}
		return ids;
	}

	// Pushes the Lua value of `expression`.
	void push(const std::string &expression)
	{
		if (luaL_dostring(L, ("return " + expression).c_str()) != 0)
			abort();
	}

	using ScriptWorldTest::env;
	using ScriptWorldTest::L;
};

// Calls `f` with every block-relative node position, x outermost as the environment runs.
template <typename F> void forEachNode(F f)
{
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
		for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
			for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
				f(v3s16(x, y, z));
}

void BM_LuaABMTrigger(benchmark::State &state)
{
	BenchWorld world;
	LuaABM *rule = world.rule();
	MapBlock *block = world.block();
	const v3s16 origin = block->getPosRelative();
	for (auto _ : state) {
		forEachNode([&](v3s16 p) {
			rule->trigger(world.env.get(), origin + p, block->getNodeNoCheck(p), 0, 0);
		});
	}
	state.SetItemsProcessed(state.iterations() * MAP_BLOCK_NODECOUNT);
}

void setIntField(lua_State *L, const char *name, lua_Number value)
{
	lua_pushnumber(L, value);
	lua_setfield(L, -2, name);
}

// The same action with the same four arguments, through lua_pcall alone.
void BM_BareLuaCall(benchmark::State &state)
{
	BenchWorld world;
	lua_State *L = world.L;
	world.push("voxelund.registered_abms[1].action");
	const int action = lua_gettop(L);
	MapBlock *block = world.block();
	const v3s16 origin = block->getPosRelative();
	for (auto _ : state) {
		forEachNode([&](v3s16 p) {
			const MapNode n = block->getNodeNoCheck(p);
			lua_pushvalue(L, action);
			lua_createtable(L, 0, 3);
			setIntField(L, "x", origin.X + p.X);
			setIntField(L, "y", origin.Y + p.Y);
			setIntField(L, "z", origin.Z + p.Z);
			lua_createtable(L, 0, 3);
			lua_pushstring(L, "stone");
			lua_setfield(L, -2, "name");
			setIntField(L, "param1", n.param1);
			setIntField(L, "param2", n.param2);
			lua_pushnumber(L, 0);
			lua_pushnumber(L, 0);
			if (lua_pcall(L, 4, 0, 0) != 0)
				abort();
		});
	}
	lua_settop(L, action - 1);
	state.SetItemsProcessed(state.iterations() * MAP_BLOCK_NODECOUNT);
}

// For information: the environment's whole run over the block.
void BM_BlockModifierRunApply(benchmark::State &state)
{
	BenchWorld world;
	std::vector<ABMWithState> abms{ABMWithState(world.rule())};
	for (auto _ : state) {
		BlockModifierRun run(abms, 1.0f, world.env.get(), false);
		run.apply(world.block());
	}
	state.SetItemsProcessed(state.iterations() * MAP_BLOCK_NODECOUNT);
}

// One entity step per iteration, the entities in turn; the counter is microseconds per step.
void entitySteps(benchmark::State &state, const char *name)
{
	BenchWorld world;
	const std::vector<u16> ids = world.addEntities(name, ENTITIES);
	size_t i = 0;
	const auto begin = std::chrono::steady_clock::now();
	for (auto _ : state) {
		scriptapi_luaentity_step(world.L, ids[i], ENTITY_DTIME);
		i = i + 1 == ids.size() ? 0 : i + 1;
	}
	const std::chrono::duration<double, std::micro> spent =
	    std::chrono::steady_clock::now() - begin;
	state.counters["us_per_step"] = spent.count() / state.iterations();
}

void BM_EntityStepEmpty(benchmark::State &state)
{
	entitySteps(state, "fix:empty");
}

void BM_EntityStepTypical(benchmark::State &state)
{
	entitySteps(state, "fix:typical");
}

// The empty on_step with the entity's table and dtime, through lua_pcall alone.
void BM_EntityStepReference(benchmark::State &state)
{
	BenchWorld world;
	const std::vector<u16> ids = world.addEntities("fix:empty", ENTITIES);
	lua_State *L = world.L;
	world.push("voxelund.registered_entities['fix:empty'].on_step");
	const int on_step = lua_gettop(L);
	world.push("voxelund.luaentities");
	const int entities = lua_gettop(L);
	size_t i = 0;
	for (auto _ : state) {
		lua_pushvalue(L, on_step);
		lua_rawgeti(L, entities, ids[i]);
		lua_pushnumber(L, ENTITY_DTIME);
		if (lua_pcall(L, 2, 0, 0) != 0)
			abort();
		i = i + 1 == ids.size() ? 0 : i + 1;
	}
	lua_settop(L, on_step - 1);
}

BENCHMARK(BM_LuaABMTrigger)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLuaCall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlockModifierRunApply)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EntityStepEmpty);
BENCHMARK(BM_EntityStepTypical);
BENCHMARK(BM_EntityStepReference);

} // namespace

int main(int argc, char **argv)
{
	return runWithTargets(argc, argv,
	                      {{"BM_LuaABMTrigger", "BM_BareLuaCall", 0.6},
	                       {"BM_EntityStepEmpty", "BM_EntityStepReference", 0.6}},
	                      {{"BM_EntityStepEmpty", "us_per_step", 1.0},
	                       {"BM_EntityStepTypical", "us_per_step", 3.0}});
}
