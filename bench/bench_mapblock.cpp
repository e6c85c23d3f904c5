#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "content/content_mapnode.h"
#include "content/gamedef.h"
#include "content/nodedef.h"
#include "map/map.h"
#include "map/mapblock.h"
#include "map/mapsector.h"
#include "ratio_reporter.h"
#include "util/compression.h"

// Counts live heap bytes while armed. Each allocation carries its size in a header, so a
// release knows how much it gives back.
namespace
{
bool g_counting = false;
long long g_live_bytes = 0;
long long g_allocated_bytes = 0;
constexpr std::size_t HEADER = alignof(std::max_align_t);
} // namespace

// Out of line, so the compiler does not pair the replaced operators with malloc and free.
__attribute__((noinline)) static void *countedAllocate(std::size_t size)
{
	char *p = static_cast<char *>(std::malloc(size + HEADER));
	if (!p)
		return nullptr;
	*reinterpret_cast<std::size_t *>(p) = g_counting ? size : 0;
	if (g_counting) {
		g_live_bytes += size;
		g_allocated_bytes += size;
	}
	return p + HEADER;
}
__attribute__((noinline)) static void countedRelease(void *p)
{
	if (!p)
		return;
	char *base = static_cast<char *>(p) - HEADER;
	// Only what was counted is taken back, so releases after disarming stay balanced.
	g_live_bytes -= static_cast<long long>(*reinterpret_cast<std::size_t *>(base));
	std::free(base);
}

void *operator new(std::size_t size)
{
	if (void *p = countedAllocate(size))
		return p;
	throw std::bad_alloc();
}
void *operator new[](std::size_t size)
{
	return operator new(size);
}
void operator delete(void *p) noexcept
{
	countedRelease(p);
}
void operator delete(void *p, std::size_t) noexcept
{
	operator delete(p);
}
void operator delete[](void *p) noexcept
{
	operator delete(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
	operator delete(p);
}

namespace
{
constexpr int BLOCKS_LOADED = 1000;
constexpr double MEMORY_TARGET = 1.3;
constexpr double NODE_ARRAY_BYTES = 3.0 * MAP_BLOCK_NODECOUNT;

// Node definitions only; the other managers are never asked for.
class BenchGameDef : public IGameDef
{
public:
	BenchGameDef() { defineBuiltinNodes(&m_ndef); }
	IToolDefManager *getToolDefManager() override { return nullptr; }
	INodeDefManager *getNodeDefManager() override { return &m_ndef; }
	ICraftDefManager *getCraftDefManager() override { return nullptr; }
	ICraftItemDefManager *getCraftItemDefManager() override { return nullptr; }
	ITextureSource *getTextureSource() override { return nullptr; }
	u16 allocateUnknownNodeId(const std::string &name) override
	{
		return m_ndef.allocateDummy(name);
	}

private:
	CNodeDefManager m_ndef;
};

BenchGameDef &gamedef()
{
	static BenchGameDef g;
	return g;
}

// A map the benchmark fills by hand, the way the storage inserts loaded blocks.
class BenchMap : public Map
{
public:
	using Map::Map;

	MapSector *sector(v2s16 p2d)
	{
		std::unique_ptr<MapSector> &slot = m_sectors[p2d];
		if (!slot)
			slot = std::make_unique<ServerMapSector>(this, p2d, m_gamedef);
		return slot.get();
	}
};

// Stone below a wavy surface, water up to a level, air above; light fades with depth and
// the night bank is dimmer than the day bank.
void fillRealistic(MapBlock &block)
{
	const INodeDefManager *ndef = gamedef().getNodeDefManager();
	const u16 stone = ndef->getId("stone"), water = ndef->getId("water_source");
	std::mt19937 rng(12345);
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
			const int surface =
			    7 + static_cast<int>(3 * std::sin(x * 0.4) + 2 * std::cos(z * 0.3));
			for (s16 y = 0; y < MAP_BLOCKSIZE; y++) {
				const int depth = surface - y;
				const u16 c = depth >= 0 ? stone : y <= 6 ? water : CONTENT_AIR;
				const int day = depth >= 0 ? std::max(0, 12 - 4 * depth)
				                           : (c == water ? 12 : 15);
				const int night =
				    std::max(0, day - 3 - static_cast<int>(rng() % 3));
				block.setNodeNoCheck(x, y, z,
				                     MapNode(c, static_cast<u8>(night << 4 | day)));
			}
		}
}

std::string storedRecord()
{
	static const std::string record = [] {
		BenchMap map(&gamedef());
		MapBlock block(&map, v3s16(0, 0, 0), &gamedef());
		fillRealistic(block);
		std::ostringstream os(std::ios_base::binary);
		block.serialize(os, MAPBLOCK_SER_VER_HIGHEST);
		block.serializeDiskExtra(os, MAPBLOCK_SER_VER_HIGHEST);
		return os.str();
	}();
	return record;
}

void countBlocks(benchmark::State &state)
{
	state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
	                                                benchmark::Counter::kIsRate);
}

// Body and tail out, then into a new block with id correction, as a save and a load do.
void BM_BlockRoundTrip21(benchmark::State &state)
{
	BenchMap map(&gamedef());
	MapBlock source(&map, v3s16(0, 0, 0), &gamedef());
	fillRealistic(source);
	for (auto _ : state) {
		std::ostringstream os(std::ios_base::binary);
		source.serialize(os, MAPBLOCK_SER_VER_HIGHEST);
		source.serializeDiskExtra(os, MAPBLOCK_SER_VER_HIGHEST);
		std::istringstream is(os.str(), std::ios_base::binary);
		MapBlock loaded(&map, v3s16(0, 0, 0), &gamedef());
		loaded.deSerialize(is, MAPBLOCK_SER_VER_HIGHEST);
		loaded.deSerializeDiskExtra(is, MAPBLOCK_SER_VER_HIGHEST);
		benchmark::DoNotOptimize(loaded.getNodeNoCheck(1, 2, 3));
	}
	countBlocks(state);
}
BENCHMARK(BM_BlockRoundTrip21);

// The same 12288 node bytes in plane order through zlib and back.
void BM_ZlibNodeDataRoundTrip(benchmark::State &state)
{
	BenchMap map(&gamedef());
	MapBlock block(&map, v3s16(0, 0, 0), &gamedef());
	fillRealistic(block);
	SharedBuffer<u8> planes(3 * MAP_BLOCK_NODECOUNT);
	for (s32 i = 0; i < MAP_BLOCK_NODECOUNT; i++) {
		const MapNode n = block.getNodeNoCheck(i % 16, (i / 16) % 16, i / 256);
		planes[i] = n.param0;
		planes[MAP_BLOCK_NODECOUNT + i] = n.param1;
		planes[2 * MAP_BLOCK_NODECOUNT + i] = n.param2;
	}
	for (auto _ : state) {
		std::ostringstream os(std::ios_base::binary);
		compressZlib(planes, os);
		std::istringstream is(os.str(), std::ios_base::binary);
		std::ostringstream out(std::ios_base::binary);
		decompressZlib(is, out, 3 * MAP_BLOCK_NODECOUNT);
		benchmark::DoNotOptimize(out);
	}
	countBlocks(state);
}
BENCHMARK(BM_ZlibNodeDataRoundTrip);

bool g_memory_met = true;

// Live bytes a loaded block costs, map and sectors included, per block.
void BM_MemoryPerLoadedBlock(benchmark::State &state)
{
	const std::string record = storedRecord();
	double per_block = 0, allocated_per_block = 0;
	for (auto _ : state) {
		BenchMap map(&gamedef());
		g_live_bytes = 0;
		g_allocated_bytes = 0;
		g_counting = true;
		for (int i = 0; i < BLOCKS_LOADED; i++) {
			const v3s16 p(i % 10, (i / 10) % 10, i / 100);
			MapSector *sector = map.sector(v2s16(p.X, p.Z));
			MapBlock *block = sector->createBlankBlockNoInsert(p.Y);
			std::istringstream is(record, std::ios_base::binary);
			block->deSerialize(is, MAPBLOCK_SER_VER_HIGHEST);
			block->deSerializeDiskExtra(is, MAPBLOCK_SER_VER_HIGHEST);
			block->resetModified();
			sector->insertBlock(block);
		}
		g_counting = false;
		per_block = static_cast<double>(g_live_bytes) / BLOCKS_LOADED;
		allocated_per_block = static_cast<double>(g_allocated_bytes) / BLOCKS_LOADED;
	}
	state.counters["live_bytes/block"] = per_block;
	state.counters["allocated_bytes/block"] = allocated_per_block;
	state.counters["x_node_array"] = per_block / NODE_ARRAY_BYTES;
	g_memory_met = per_block / NODE_ARRAY_BYTES <= MEMORY_TARGET;
	std::printf("BM_MemoryPerLoadedBlock: %.0f live bytes per block, %.2fx the node array "
	            "(target %.2fx) %s\n",
	            per_block, per_block / NODE_ARRAY_BYTES, MEMORY_TARGET,
	            g_memory_met ? "met" : "MISSED");
}
BENCHMARK(BM_MemoryPerLoadedBlock)->Iterations(3);
} // namespace

int main(int argc, char **argv)
{
	const int speed =
	    runWithTargets(argc, argv, {{"BM_BlockRoundTrip21", "BM_ZlibNodeDataRoundTrip", 0.8}});
	return speed != 0 || !g_memory_met ? 1 : 0;
}
