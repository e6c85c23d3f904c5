// A bare map for tests: sectors and blocks are inserted by hand instead of loaded or
// generated, storage is a record of calls whose writes and commits can be made to fail,
// plus a few hand-made node types for lighting cases.
#pragma once

#include <string>
#include <vector>

#include "content/nodedef.h"
#include "map/map.h"
#include "map/mapblock.h"
#include "map/mapsector.h"

// Ids of the node types defineTestNodes registers beside air and ignore.
struct TestNodeIds {
	// Opaque: no light passes.
	u16 stone;
	// Light paramtype; sunlight passes undimmed.
	u16 glass;
	// Light paramtype; light passes but sunlight is dimmed.
	u16 leaves;
};

TestNodeIds defineTestNodes(IWritableNodeDefManager *ndef);

// Sets every node of the block to `fill` (raising the block's modified state).
void fillBlock(MapBlock *block, const MapNode &fill);

// Of kind 1 (a server map, which writes blocks before unloading them) unless told
// otherwise. saveBlock marks the block clean even when told to fail, as the real storage
// does.
class TestMap : public Map
{
public:
	explicit TestMap(IGameDef *gamedef, s32 kind = 1) : Map(gamedef), m_kind(kind) {}

	s32 mapType() const override { return m_kind; }
	void beginSave() override;
	bool endSave() override;
	bool saveBlock(MapBlock *block) override;

	// The sector at p2d, created as a server sector when missing.
	MapSector *addSector(v2s16 p2d);
	// A new all-IGNORE block inserted at blockpos (its sector made when missing).
	MapBlock *addBlock(v3s16 blockpos);
	// A block of `fill` everywhere, inserted like addBlock and left clean.
	MapBlock *addFilledBlock(v3s16 blockpos, const MapNode &fill);
	MapSectorMap &sectors() { return m_sectors; }
	UniqueQueue<v3s16> &liquidQueue() { return m_liquid_queue; }

	bool fail_save_block = false;
	bool fail_end_save = false;
	// "begin", "save (x,y,z)" and "end", in call order.
	std::vector<std::string> storage_calls;

private:
	s32 m_kind;
};
