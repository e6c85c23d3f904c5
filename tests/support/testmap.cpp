/*
 * Provides a map held in memory, a few node definitions with different light behaviour and helpers
 * that fill blocks. The storage functions write nothing: they log each call in order and fail on
 * request, so a test can check how the map's saving reacts.
 */
#include "support/testmap.h"

#include <memory>
#include <string>

namespace
{

ContentFeatures testNode(const char *name, bool light, bool light_propagates,
                         bool sunlight_propagates)
{
	ContentFeatures f;
	f.name = name;
	f.paramtype = light ? CPT_LIGHT : CPT_NONE;
	f.light_propagates = light_propagates;
	f.sunlight_propagates = sunlight_propagates;
	return f;
}

} // namespace

TestNodeIds defineTestNodes(IWritableNodeDefManager *ndef)
{
	TestNodeIds ids;
	ids.stone = ndef->set("stone", testNode("stone", false, false, false));
	ids.glass = ndef->set("glass", testNode("glass", true, true, true));
	// Lets light through but not sunlight, unlike glass, which passes both.
	ids.leaves = ndef->set("leaves", testNode("leaves", true, true, false));
	return ids;
}

MapSector *TestMap::addSector(v2s16 p2d)
{
	// Indexing creates an empty slot for a new position, so a repeated call returns the sector
	// made the first time.
	std::unique_ptr<MapSector> &slot = m_sectors[p2d];
	if (!slot)
		slot = std::make_unique<ServerMapSector>(this, p2d, m_gamedef);
	return slot.get();
}

MapBlock *TestMap::addBlock(v3s16 blockpos)
{
	// Sectors are columns: block (3,-2,5) goes into sector (3,5) at height -2.
	MapSector *sector = addSector(v2s16(blockpos.X, blockpos.Z));
	MapBlock *block = sector->createBlankBlockNoInsert(blockpos.Y);
	sector->insertBlock(block);
	return block;
}

void fillBlock(MapBlock *block, const MapNode &fill)
{
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
			for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
				block->setNode(x, y, z, fill);
}

MapBlock *TestMap::addFilledBlock(v3s16 blockpos, const MapNode &fill)
{
	MapBlock *block = addBlock(blockpos);
	fillBlock(block, fill);
	block->resetModified();
	return block;
}

void TestMap::beginSave()
{
	storage_calls.push_back("begin");
}

bool TestMap::endSave()
{
	storage_calls.push_back("end");
	// The call is logged even when it is set to fail.
	return !fail_end_save;
}

bool TestMap::saveBlock(MapBlock *block)
{
	const v3s16 p = block->getPos();
	storage_calls.push_back("save (" + std::to_string(p.X) + "," + std::to_string(p.Y) + "," +
	                        std::to_string(p.Z) + ")");
	// The storage marks the block clean whatever happens; the map must undo that.
	block->resetModified();
	return !fail_save_block;
}
