/*
 * Builds a client map by hand over a fake game definition. The constructor registers the node
 * kinds and keeps the ids that come back; blocks of air are then placed and single nodes changed
 * in them. The movement flags live in the global settings, so their scope object clears them at
 * both ends, and the end of an inner scope also clears what an outer one had set.
 */
#include "support/clientworld.h"

#include "content/nodedef.h"
#include "map/mapsector.h"
#include "util/settings.h"

namespace
{

// A name given to MovementSettings but missing here would stay "true" after the scope ends.
const char *const MOVEMENT_FLAGS[] = {"free_move", "fast_move", "continuous_forward", "footprints"};

void clearMovementFlags()
{
	for (const char *name : MOVEMENT_FLAGS)
		g_settings.set(name, "false");
}

ContentFeatures node(const char *name, bool walkable)
{
	ContentFeatures f;
	f.name = name;
	f.walkable = walkable;
	// The one argument decides both: a kind that cannot be walked on also carries light and lets
	// it through.
	if (!walkable) {
		f.paramtype = CPT_LIGHT;
		f.light_propagates = true;
	}
	return f;
}

u16 define(IWritableNodeDefManager &ndef, ContentFeatures f)
{
	return ndef.set(f.name, f);
}

} // namespace

// The map is given the address of gamedef, which is declared before it and so is already
// constructed.
ClientWorld::ClientWorld() : map(new ClientMap(&gamedef))
{
	IWritableNodeDefManager &ndef = *gamedef.ndef;
	ids.stone = define(ndef, node("stone", true));
	ContentFeatures water = node("water_source", false);
	water.liquid_type = LIQUID_SOURCE;
	ids.water = define(ndef, water);
	ContentFeatures ladder = node("ladder", false);
	ladder.climbable = true;
	ids.ladder = define(ndef, ladder);
	ids.grass = define(ndef, node("dirt_with_grass", true));
	ids.grass_footsteps = define(ndef, node("dirt_with_grass_footsteps", true));
	ContentFeatures fire = node("fire", false);
	fire.damage_per_second = 4;
	ids.fire = define(ndef, fire);
	ContentFeatures lava = node("lava_source", false);
	lava.damage_per_second = 300;
	ids.lava = define(ndef, lava);
}

ClientWorld::~ClientWorld()
{
	// The destructor body runs before the members are destroyed, so the game definition still
	// exists if this was the last reference.
	map->drop();
}

MapBlock *ClientWorld::addAirBlock(v3s16 blockpos)
{
	// A sector is a column keyed by the block's X and Z; Y then picks the block within it.
	MapSector *sector = map->emergeSector(v2s16(blockpos.X, blockpos.Z));
	MapBlock *block = sector->createBlankBlockNoInsert(blockpos.Y);
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
			for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
				block->setNodeNoCheck(x, y, z, MapNode(CONTENT_AIR));
	// The block joins the sector only after each of its nodes has been set to air.
	sector->insertBlock(block);
	return block;
}

void ClientWorld::addAirBlocks(v3s16 from, v3s16 to)
{
	for (s16 z = from.Z; z <= to.Z; z++)
		for (s16 y = from.Y; y <= to.Y; y++)
			for (s16 x = from.X; x <= to.X; x++)
				addAirBlock(v3s16(x, y, z));
}

void ClientWorld::setNode(v3s16 p, u16 content)
{
	map->setNode(p, MapNode(content));
}

MovementSettings::MovementSettings(std::initializer_list<const char *> on)
{
	// Flags left on by earlier code are cleared before the requested ones are set.
	clearMovementFlags();
	for (const char *name : on)
		g_settings.set(name, "true");
}

MovementSettings::~MovementSettings()
{
	clearMovementFlags();
}
