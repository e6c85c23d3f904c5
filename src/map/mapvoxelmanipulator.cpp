#include "map/mapvoxelmanipulator.h"

#include "map/map.h"
#include "map/mapblock.h"
#include "map/mapsector.h"
#include "util/constants.h"
#include "util/exceptions.h"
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

// Writes nodes into the map in a run of positions, keeping the block found last so that a
// new lookup happens only when the run moves into another block.
class BlitCursor
{
public:
	BlitCursor(Map *map, std::map<v3s16, MapBlock *> &modified_blocks)
	    : m_map(map), m_modified_blocks(modified_blocks)
	{
	}

	// Stores n at p unless it is there already; a block not in the map skips p.
	void write(const v3s16 &p, const MapNode &n)
	{
		try {
			const v3s16 blockpos = containerPosOf(p, MAP_BLOCKSIZE);
			if (m_block == nullptr || blockpos != m_blockpos)
				findBlock(blockpos);
			const v3s16 relpos = p - blockpos * MAP_BLOCKSIZE;
			if (m_block->getNode(relpos) == n)
				return;
			m_block->setNode(relpos, n);
			if (!m_added) {
				m_modified_blocks[blockpos] = m_block;
				m_added = true;
			}
		} catch (InvalidPositionException &) {
		}
	}

private:
	void findBlock(const v3s16 &blockpos)
	{
		// Cleared first, so a failed lookup never leaves the previous block in place.
		m_block = nullptr;
		m_block = m_map->findBlockOrThrow(blockpos);
		m_blockpos = blockpos;
		m_added = false;
	}

	Map *m_map;
	std::map<v3s16, MapBlock *> &m_modified_blocks;
	MapBlock *m_block = nullptr;
	v3s16 m_blockpos;
	bool m_added = false;
};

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

	bool copied = false;
	try {
		MapBlock *block = m_map->findBlockOrThrow(blockpos);
		if (!block->isDummy()) {
			block->copyTo(*this);
			copied = true;
		}
	} catch (InvalidPositionException &) {
	}

	if (!copied) {
		const VoxelArea area = blockRangeArea(blockpos, blockpos);
		for (s32 z = area.min_corner.Z; z <= area.max_corner.Z; z++)
			for (s32 y = area.min_corner.Y; y <= area.max_corner.Y; y++) {
				const s32 row = m_area.index(area.min_corner.X, y, z);
				for (s32 x = 0; x < MAP_BLOCKSIZE; x++)
					m_flags[row + x] = VOXEL_MISSING;
			}
	}
	m_loaded_blocks[blockpos] = copied;
}

void MapVoxelManipulator::blitBack(std::map<v3s16, MapBlock *> &modified_blocks)
{
	if (m_area.isEmpty())
		return;

	BlitCursor cursor(m_map, modified_blocks);
	for (s32 z = m_area.min_corner.Z; z <= m_area.max_corner.Z; z++)
		for (s32 y = m_area.min_corner.Y; y <= m_area.max_corner.Y; y++)
			for (s32 x = m_area.min_corner.X; x <= m_area.max_corner.X; x++) {
				const v3s16 p(x, y, z);
				const s32 i = m_area.index(p);
				if (!(m_flags[i] & (VOXEL_UNLOADED | VOXEL_MISSING)))
					cursor.write(p, m_data[i]);
			}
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

	for (const auto &loaded : m_loaded_blocks) {
		if (!loaded.second)
			continue;
		const v3s16 &p = loaded.first;
		MapSector *sector = m_map->findSector(v2s16(p.X, p.Z));
		MapBlock *block = sector ? sector->getBlockCached(p.Y) : nullptr;
		if (block == nullptr || block->isDummy()) {
			infostream << "WARNING: "
			           << "ManualMapVoxelManipulator::blitBackAll"
			           << ": got NULL block (" << p.X << "," << p.Y << "," << p.Z << ")"
			           << std::endl;
			continue;
		}
		block->copyFrom(*this);
		if (modified_blocks)
			(*modified_blocks)[p] = block;
	}
}
