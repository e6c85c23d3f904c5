// The client's copy of the world: the sectors and blocks the server sent. Drawing is added
// on top of this map half; it already keeps a reference count as scene nodes do, so the
// scene node can take the count over.
#pragma once

#include <ostream>

#include "map/map.h"

// Main thread only, like every client map access.
class ClientMap : public Map
{
public:
	// Starts with one reference, the creator's. `gamedef` is not owned.
	explicit ClientMap(IGameDef *gamedef);

	s32 mapType() const override { return 2; }
	void grab() { m_reference_count++; }
	// Releases one reference; the last one deletes the map.
	void drop() override;
	s32 getReferenceCount() const { return m_reference_count; }

	using Map::emergeSector;
	// The loaded sector, or a new client sector inserted at p2d.
	MapSector *emergeSector(v2s16 p2d) override;
	void printInfo(std::ostream &out) const override;

	// Marks for rebuilding the mesh of every loaded block whose lighting differs between day
	// and night (Map::hasDayNightDifference); called when the day/night ratio changes.
	void expireMeshes();

private:
	s32 m_reference_count = 1;
};
