#include "map/mapvoxelmanipulator.h"

#include <cstring>

#include "map/map.h"
#include "map/mapblock.h"
#include "map/mapsector.h"
#include "util/constants.h"
#include "util/log.h"
#include "util/utility.h"

namespace
{

// The node box of the blocks from `first` to `last`, inclusive. Computed wide so that the
// last block of the coordinate range gives its true corner.
VoxelArea blockRangeArea(const v3s16 &first, const v3s16 &last)
{
	const s32 bs = MAP_BLOCKSIZE;
	return VoxelArea(
	    v3s16(first.X * bs, first.Y * bs, first.Z * bs),
	    v3s16((last.X + 1) * bs - 1, (last.Y + 1) * bs - 1, (last.Z + 1) * bs - 1));
}

bool holdsNoPosition(const VoxelArea &a)
{
	const v3s16 e = a.getExtent();
	return e.X <= 0 || e.Y <= 0 || e.Z <= 0;
}

// Whether some position of the n flag bytes holds data: neither VOXEL_UNLOADED nor
// VOXEL_MISSING. Eight bytes at a time, since a missing block is 4096 such bytes.
bool anyWritable(const u8 *flags, s32 n)
{
	static_assert(VOXEL_UNLOADED == 0x01 && VOXEL_MISSING == 0x02, "bit trick below");
	const u64 low_bits = 0x0101010101010101ull;
	s32 i = 0;
	for (; i + 8 <= n; i += 8) {
		u64 word;
		std::memcpy(&word, flags + i, 8);
		// Bit 0 of each byte becomes "unloaded or missing".
		if (~(word | (word >> 1)) & low_bits)
			return true;
	}
	for (; i < n; i++)
		if (!(flags[i] & (VOXEL_UNLOADED | VOXEL_MISSING)))
			return true;
	return false;
}

VoxelArea intersection(const VoxelArea &a, const VoxelArea &b)
{
	const auto lo = [](s16 p, s16 q) { return p > q ? p : q; };
	const auto hi = [](s16 p, s16 q) { return p < q ? p : q; };
	return VoxelArea(
	    v3s16(lo(a.min_corner.X, b.min_corner.X), lo(a.min_corner.Y, b.min_corner.Y),
	          lo(a.min_corner.Z, b.min_corner.Z)),
	    v3s16(hi(a.max_corner.X, b.max_corner.X), hi(a.max_corner.Y, b.max_corner.Y),
	          hi(a.max_corner.Z, b.max_corner.Z)));
}

bool holdsWritable(const VoxelManipulator &vm, const VoxelArea &part)
{
	const s32 width = part.getExtent().X;
	for (s32 z = part.min_corner.Z; z <= part.max_corner.Z; z++)
		for (s32 y = part.min_corner.Y; y <= part.max_corner.Y; y++)
			if (anyWritable(&vm.m_flags[vm.m_area.index(part.min_corner.X, y, z)],
			                width))
				return true;
	return false;
}

// Stores the nodes of vm that differ from the map's block at blockpos. Nothing happens
// when the map lacks the block or holds it as a dummy.
void blitBackBlock(const VoxelManipulator &vm, Map *map, const v3s16 &blockpos,
                   std::map<v3s16, MapBlock *> &modified_blocks)
{
	const VoxelArea part = intersection(vm.m_area, blockRangeArea(blockpos, blockpos));
	// A block with nothing to write is not even looked up.
	if (!holdsWritable(vm, part))
		return;
	MapBlock *block = map->findBlock(blockpos);
	if (!block || block->isDummy())
		return;
	const v3s16 base = block->getPosRelative();
	const s32 width = part.getExtent().X;
	bool added = false;
	for (s32 z = part.min_corner.Z; z <= part.max_corner.Z; z++)
		for (s32 y = part.min_corner.Y; y <= part.max_corner.Y; y++) {
			const v3s16 row_start(part.min_corner.X, y, z);
			const s32 row = vm.m_area.index(row_start);
			// Rows of the block are rows of 16 nodes, as in the manipulator.
			const MapNode *stored =
			    block->nodesNoCheck() +
			    ((row_start.Z - base.Z) * MAP_BLOCKSIZE + (row_start.Y - base.Y)) *
			        MAP_BLOCKSIZE +
			    (row_start.X - base.X);
			if (std::memcmp(stored, &vm.m_data[row], width * sizeof(MapNode)) == 0)
				continue;
			for (s32 k = 0; k < width; k++) {
				const MapNode &n = vm.m_data[row + k];
				if ((vm.m_flags[row + k] & (VOXEL_UNLOADED | VOXEL_MISSING)) ||
				    stored[k] == n)
					continue;
				// One setNode per changed node, as the block's modified reason
				// counts them.
				block->setNode(row_start + v3s16(k, 0, 0) - base, n);
				if (!added) {
					modified_blocks[blockpos] = block;
					added = true;
				}
			}
		}
}

} // namespace

MapVoxelManipulator::MapVoxelManipulator(Map *map) : m_map(map) {}

void MapVoxelManipulator::clear()
{
	VoxelManipulator::clear();
	m_loaded_blocks.clear();
}

void MapVoxelManipulator::emerge(VoxelArea a, s32 /*caller_id*/)
{
	if (holdsNoPosition(a))
		return;
	const v3s16 first = containerPosOf(a.min_corner, MAP_BLOCKSIZE);
	const v3s16 last = containerPosOf(a.max_corner, MAP_BLOCKSIZE);
	addArea(blockRangeArea(first, last));
	loadBlocks(first, last);
}

bool MapVoxelManipulator::mayHoldUnloaded() const
{
	const s64 volume = m_area.isEmpty() ? 0 : (s64)m_area.getVolume();
	return (s64)m_loaded_blocks.size() * MAP_BLOCK_NODECOUNT != volume;
}

void MapVoxelManipulator::loadBlocks(const v3s16 &first, const v3s16 &last)
{
	for (s32 z = first.Z; z <= last.Z; z++)
		for (s32 y = first.Y; y <= last.Y; y++)
			for (s32 x = first.X; x <= last.X; x++)
				loadBlock(v3s16(x, y, z));
}

void MapVoxelManipulator::loadBlock(const v3s16 &blockpos)
{
	if (m_loaded_blocks.find(blockpos) != m_loaded_blocks.end())
		return;

	// A lookup without an exception: regions at the map's edge miss many blocks.
	MapBlock *block = m_map->findBlock(blockpos);
	const bool copied = block && !block->isDummy();
	if (copied)
		block->copyTo(*this);

	if (!copied) {
		const VoxelArea area = blockRangeArea(blockpos, blockpos);
		for (s32 z = area.min_corner.Z; z <= area.max_corner.Z; z++)
			for (s32 y = area.min_corner.Y; y <= area.max_corner.Y; y++) {
				std::memset(&m_flags[m_area.index(area.min_corner.X, y, z)],
				            VOXEL_MISSING, MAP_BLOCKSIZE);
			}
	}
	m_loaded_blocks[blockpos] = copied;
}

void MapVoxelManipulator::blitBack(std::map<v3s16, MapBlock *> &modified_blocks)
{
	blitBack(modified_blocks, m_area);
}

void MapVoxelManipulator::blitBack(std::map<v3s16, MapBlock *> &modified_blocks,
                                   const VoxelArea &within)
{
	if (m_area.isEmpty() || within.isEmpty())
		return;
	const VoxelArea part = intersection(m_area, within);
	if (holdsNoPosition(part))
		return;
	const v3s16 first = containerPosOf(part.min_corner, MAP_BLOCKSIZE);
	const v3s16 last = containerPosOf(part.max_corner, MAP_BLOCKSIZE);
	for (s32 z = first.Z; z <= last.Z; z++)
		for (s32 y = first.Y; y <= last.Y; y++)
			for (s32 x = first.X; x <= last.X; x++)
				blitBackBlock(*this, m_map, v3s16(x, y, z), modified_blocks);
}

ManualMapVoxelManipulator::ManualMapVoxelManipulator(Map *map) : MapVoxelManipulator(map) {}

void ManualMapVoxelManipulator::emerge(VoxelArea a, s32 caller_id)
{
	VoxelManipulator::emerge(a, caller_id);
}

void ManualMapVoxelManipulator::initialEmerge(v3s16 blockpos_min, v3s16 blockpos_max)
{
	const VoxelArea area = blockRangeArea(blockpos_min, blockpos_max);
	const s64 size_mb = (s64)area.getVolume() * 4 / 1000000;
	if (size_mb >= 1) {
		infostream << "initialEmerge: area: ";
		area.print(infostream);
		infostream << " (" << size_mb << "MB)" << std::endl;
	}
	addArea(area);
	loadBlocks(blockpos_min, blockpos_max);
}

void ManualMapVoxelManipulator::blitBackAll(std::map<v3s16, MapBlock *> *modified_blocks)
{
	if (m_area.isEmpty())
		return;

	for (auto it = m_loaded_blocks.begin(); it != m_loaded_blocks.end();) {
		const v3s16 p = it->first;
		if (!it->second) {
			++it;
			continue;
		}
		MapSector *sector = m_map->findSector(v2s16(p.X, p.Z));
		MapBlock *block = sector ? sector->getBlockCached(p.Y) : nullptr;
		if (block == nullptr || block->isDummy()) {
			infostream << "WARNING: "
			           << "ManualMapVoxelManipulator::blitBackAll"
			           << ": got NULL block (" << p.X << "," << p.Y << "," << p.Z << ")"
			           << std::endl;
			it = m_loaded_blocks.erase(it);
			continue;
		}
		block->copyFrom(*this);
		if (modified_blocks)
			(*modified_blocks)[p] = block;
		++it;
	}
}
