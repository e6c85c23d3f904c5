// What a client-side map block needs from the mesh builder: an opaque, reference-counted
// mesh and the builder that makes one. Rendering implements both; the map never draws.
#pragma once

#include <memory>

#include "util/irrlichttypes.h"

class MapBlock;

// A block's drawable mesh. Rendering derives from it and releases its graphics resources
// in the destructor, which runs when the last handle goes.
class BlockMesh
{
public:
	virtual ~BlockMesh() = default;
};

// Shared by the block and whoever draws it; the block holds one reference.
typedef std::shared_ptr<BlockMesh> BlockMeshHandle;

// Builds the mesh of one block: fills a mesh-building input from the block (its nodes,
// its six face neighbours and a copy of its temporary node modifiers, taken through
// MapBlock::copyTempMods) for the day-night ratio (0..1000), then builds from that input.
// Runs on the thread that owns the client's map.
class IBlockMeshBuilder
{
public:
	virtual ~IBlockMeshBuilder() = default;
	// A new mesh, or null when the block has nothing to draw.
	virtual BlockMeshHandle buildBlockMesh(MapBlock &block, u32 daynight_ratio) = 0;
};
