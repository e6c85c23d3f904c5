/*
 * Fills the map's sector table with client sectors on first request, and flags for rebuilding the
 * meshes of blocks that differ between day and night.
 */
#include "render/clientmap.h"

#include <memory>
#include <vector>

#include "map/mapblock.h"
#include "map/mapsector.h"
#include "util/debug.h"
#include "util/timer.h"

ClientMap::ClientMap(IGameDef *gamedef) : Map(gamedef) {}

void ClientMap::drop()
{
	// The map may be gone after this, so a caller must not use it once its own reference is
	// released.
	if (--m_reference_count == 0)
		delete this;
}

MapSector *ClientMap::emergeSector(v2s16 p2d)
{
	DebugStackScope dstack("ClientMap::emergeSector");
	if (MapSector *sector = findSector(p2d))
		return sector;
	std::unique_ptr<MapSector> &slot = m_sectors[p2d];
	slot = std::make_unique<ClientMapSector>(this, p2d, m_gamedef);
	return slot.get();
}

void ClientMap::printInfo(std::ostream &out) const
{
	out << "ClientMap: ";
}

void ClientMap::expireMeshes()
{
	ScopeTimer timer("expireMeshes()");
	std::vector<MapBlock *> blocks;
	for (const auto &entry : m_sectors)
		entry.second->getBlocks(blocks);
	for (MapBlock *block : blocks) {
		if (hasDayNightDifference(block->getPos()))
			block->setMeshExpired(true);
	}
}
