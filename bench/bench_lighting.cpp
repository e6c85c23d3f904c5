/*
 * Measures how long a map takes to relight a cube of 27 blocks filled with synthetic terrain. The
 * benchmark builds the map and its blocks once per run, then calls updateLightingBothBanks on the
 * same set in each iteration, so later iterations start from the light the earlier ones left. It
 * times that call with its own clock and publishes the average per block as a counter. The main
 * function passes that counter's name and limit to the reporter, so both strings must match the
 * ones used here.
 */
#include <chrono>
#include <memory>

#include <benchmark/benchmark.h>

#include "content/content_mapnode.h"
#include "content/gamedef.h"
#include "content/nodedef.h"
#include "map/map.h"
#include "map/mapblock.h"
#include "map/mapsector.h"
#include "ratio_reporter.h"

namespace
{

// Node definitions only; nothing else is asked for while lighting.
class NodeOnlyGameDef : public IGameDef
{
public:
	NodeOnlyGameDef() { defineBuiltinNodes(m_ndef.get()); }
	IToolDefManager *getToolDefManager() override { return nullptr; }
	INodeDefManager *getNodeDefManager() override { return m_ndef.get(); }
	ICraftDefManager *getCraftDefManager() override { return nullptr; }
	ICraftItemDefManager *getCraftItemDefManager() override { return nullptr; }
	ITextureSource *getTextureSource() override { return nullptr; }
	u16 allocateUnknownNodeId(const std::string &) override { return CONTENT_IGNORE; }

private:
	std::unique_ptr<CNodeDefManager> m_ndef{new CNodeDefManager()};
};

// Gives the benchmark a way to put blocks straight into the map's sectors.
class RegionMap : public Map
{
public:
	using Map::Map;

	MapBlock *addBlock(const v3s16 &blockpos)
	{
		// A reference to the map's own slot, so a sector created below is stored in the map and
		// reused by other blocks with the same X and Z.
		std::unique_ptr<MapSector> &sector = m_sectors[v2s16(blockpos.X, blockpos.Z)];
		if (!sector)
			sector.reset(
			    new ServerMapSector(this, v2s16(blockpos.X, blockpos.Z), m_gamedef));
		MapBlock *block = sector->createBlankBlockNoInsert(blockpos.Y);
		sector->insertBlock(block);
		return block;
	}
};

constexpr s16 REGION_RADIUS = 1;
// The cube of 2 * REGION_RADIUS + 1, so it must change along with the radius.
constexpr int REGION_BLOCKS = 27;

// Rolling terrain through the middle layer of blocks, a few torches on it and a few in
// caves underneath.
MapNode terrainNode(const v3s16 &p, const INodeDefManager *ndef)
{
	// Adding 64 keeps the remainder's operand positive for this region, where coordinates start at
	// -16. Heights fall between -6 and 6: at X = 0, Z = 0, 512 % 13 = 5 gives -1.
	const s16 height = (s16)(((p.X + 64) * 5 + (p.Z + 64) * 3) % 13 - 6);
	const bool torch_spot = (p.X + 64) % 11 == 0 && (p.Z + 64) % 13 == 0;
	// Tested before the air case, which would otherwise claim the torch at the surface.
	if (torch_spot && (p.Y == height || p.Y == height - 9))
		return MapNode(ndef->getId("torch"));
	if (p.Y >= height)
		return MapNode(CONTENT_AIR);
	// Caves span the five nodes from height - 11 to height - 7 in four of every seven X columns.
	// With height -1 at X = 0 that is Y from -12 to -8.
	const bool cave = p.Y < height - 6 && p.Y > height - 12 && (p.X + 64) % 7 < 4;
	return MapNode(cave ? CONTENT_AIR : ndef->getId("stone"));
}

void BM_UpdateLightingBothBanks(benchmark::State &state)
{
	NodeOnlyGameDef gamedef;
	const INodeDefManager *ndef = gamedef.getNodeDefManager();
	RegionMap map(&gamedef);
	MapBlockPtrMap blocks;
	for (s16 z = -REGION_RADIUS; z <= REGION_RADIUS; z++)
		for (s16 y = -REGION_RADIUS; y <= REGION_RADIUS; y++)
			for (s16 x = -REGION_RADIUS; x <= REGION_RADIUS; x++) {
				MapBlock *block = map.addBlock(v3s16(x, y, z));
				const v3s16 base = block->getPosRelative();
				for (s16 k = 0; k < MAP_BLOCKSIZE; k++)
					for (s16 j = 0; j < MAP_BLOCKSIZE; j++)
						for (s16 i = 0; i < MAP_BLOCKSIZE; i++)
							block->setNode(
							    i, j, k,
							    terrainNode(base + v3s16(i, j, k),
							                ndef));
				blocks[v3s16(x, y, z)] = block;
			}
	double total_ms = 0;
	for (auto _ : state) {
		MapBlockPtrMap modified;
		// This clock covers only the relight, not the setup or release of the modified map.
		const auto start = std::chrono::steady_clock::now();
		map.updateLightingBothBanks(blocks, modified);
		total_ms += std::chrono::duration<double, std::milli>(
		                std::chrono::steady_clock::now() - start)
		                .count();
		benchmark::DoNotOptimize(modified.size());
	}
	state.counters["ms_per_block"] = total_ms / ((double)state.iterations() * REGION_BLOCKS);
}
BENCHMARK(BM_UpdateLightingBothBanks)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	return runWithTargets(argc, argv, {},
	                      {{"BM_UpdateLightingBothBanks", "ms_per_block", 0.4}});
}
