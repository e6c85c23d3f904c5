// Voxel manipulators backed by a map: the lighting code's lazy loader, and the map
// generator's and sapling growth's copy of a fixed range of blocks written back whole.
#pragma once

#include <map>

#include "map/voxel.h"
#include "util/irrlichttypes.h"

class Map;
class MapBlock;

// Loads the blocks under every emerged area from the map once, and writes back only the
// nodes that changed. The map is not owned and must outlive the manipulator. Takes no
// locks: the caller holds whatever guards the map.
class MapVoxelManipulator : public VoxelManipulator
{
public:
	explicit MapVoxelManipulator(Map *map);
	~MapVoxelManipulator() override = default;

	void clear() override;
	// Grows to the whole blocks under `a` and copies in each one not dealt with before; a
	// block the map lacks (or holds as a dummy) leaves its positions VOXEL_MISSING. Later
	// changes in the map to a block already dealt with are not seen. caller_id is unused.
	void emerge(VoxelArea a, s32 caller_id = -1) override;
	// The blocks dealt with lie inside the area and hold no unloaded position, so when
	// they add up to its volume they fill it.
	bool mayHoldUnloaded() const override;

	// Stores every node that differs from the map's block; each block that received a
	// node is added to `modified_blocks`. Positions unloaded, missing or in blocks no
	// longer in the map are skipped.
	void blitBack(std::map<v3s16, MapBlock *> &modified_blocks);
	// The same for the blocks that meet `within` only, for a caller that knows no node
	// outside it changed since the blocks were copied in.
	void blitBack(std::map<v3s16, MapBlock *> &modified_blocks, const VoxelArea &within);
	// The next load of the block copies it from the map again, for when the map's block
	// changed after it was copied in.
	void forgetBlock(const v3s16 &blockpos) { m_loaded_blocks.erase(blockpos); }

protected:
	// Block position → true when copied in, false when the map had no such block.
	std::map<v3s16, bool> m_loaded_blocks;

	Map *m_map;

	// Copies one block in, or marks its positions VOXEL_MISSING; records the result.
	void loadBlock(const v3s16 &blockpos);
	// Loads every block from first to last (inclusive) not dealt with before.
	void loadBlocks(const v3s16 &first, const v3s16 &last);
};

// Loaded once for a range of blocks, worked on without touching the map, written back
// whole. emerge is the base one: it never reads the map.
class ManualMapVoxelManipulator : public MapVoxelManipulator
{
public:
	explicit ManualMapVoxelManipulator(Map *map);
	~ManualMapVoxelManipulator() override = default;

	void emerge(VoxelArea a, s32 caller_id = -1) override;

	// Loads the blocks from `blockpos_min` to `blockpos_max` inclusive. An area of a
	// megabyte or more (at four bytes per position) is logged first.
	void initialEmerge(v3s16 blockpos_min, v3s16 blockpos_max);

	// Copies all nodes of every block that was copied in back into it; the blocks' modified
	// state stays as it was, so the caller marks what it changed. Each block written is
	// added to `modified_blocks` when given. A block gone from the map since is warned
	// about, skipped and forgotten, so that a later load copies what the map then holds.
	void blitBackAll(std::map<v3s16, MapBlock *> *modified_blocks = nullptr);
};
