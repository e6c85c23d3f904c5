// A small client world for movement and client environment tests: a client map over a fake
// game definition, with the node kinds players stand on, swim in, climb and get hurt by,
// and loaded blocks of air placed by hand.
#pragma once

#include <initializer_list>

#include "map/mapblock.h"
#include "render/clientmap.h"
#include "support/fakegamedef.h"
#include "util/irrlichttypes.h"

struct ClientWorldNodes {
	u16 stone;
	u16 water;
	u16 ladder;
	u16 grass;
	u16 grass_footsteps;
	// Not walkable, damage_per_second 4 and 300.
	u16 fire;
	u16 lava;
};

// Holds one reference of `map` for its lifetime; whoever takes the map over grabs first.
class ClientWorld
{
public:
	ClientWorld();
	~ClientWorld();
	ClientWorld(const ClientWorld &) = delete;
	ClientWorld &operator=(const ClientWorld &) = delete;

	// A loaded block at blockpos whose nodes are all air with light 0.
	MapBlock *addAirBlock(v3s16 blockpos);
	// Every block from `from` to `to` (block positions, inclusive).
	void addAirBlocks(v3s16 from, v3s16 to);
	// The node at p (its block loaded) becomes `content`.
	void setNode(v3s16 p, u16 content);

	FakeGameDef gamedef;
	ClientWorldNodes ids;
	ClientMap *map;
};

// Sets "free_move", "fast_move", "continuous_forward" and "footprints" to false and then the
// given ones to true in g_settings; all four are false again when it goes.
class MovementSettings
{
public:
	explicit MovementSettings(std::initializer_list<const char *> on = {});
	~MovementSettings();
	MovementSettings(const MovementSettings &) = delete;
	MovementSettings &operator=(const MovementSettings &) = delete;
};
