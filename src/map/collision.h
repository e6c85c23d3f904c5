// Moving an axis-aligned box through the map so that it stops at walkable nodes: the
// server's and the client's moving objects (not the local player, which has its own).
#pragma once

#include <aabbox3d.h>

#include "util/irrlichttypes.h"

class Map;
class IGameDef;

// Tolerance of the surface tests, in world units: a little over a quarter node.
constexpr f32 COLLISION_REACH = 1.1f * 2.5f;
// How far below or above a floor top a box's bottom may be and still rest on it.
constexpr f32 COLLISION_GROUND_TOLERANCE = 1.5f;

struct CollisionResult {
	// The box rests on the top face of a walkable node.
	bool touching_ground = false;
	// The movement was stopped along at least one axis.
	bool collides = false;
};

// One step of `dtime` seconds. `box` is relative to the position, in world units; `pos` (world
// units) and `speed` (units per second) are updated in place: an axis that hits a walkable
// node, or a block that is not loaded, keeps its old position and loses its speed. The box
// may pass through nodes when speed × dtime is large; see moveWithCollisionStepped.
CollisionResult moveWithCollision(Map *map, IGameDef *gamedef, const irr::core::aabbox3d<f32> &box,
                                  f32 dtime, v3f &pos, v3f &speed);

// The same over `dtime` (at most 2.0 s) in sub-steps short enough that no step travels
// more than a quarter node; the flags are those of all sub-steps together.
CollisionResult moveWithCollisionStepped(Map *map, IGameDef *gamedef,
                                         const irr::core::aabbox3d<f32> &box, f32 dtime, v3f &pos,
                                         v3f &speed);

// The sub-steps moveWithCollisionStepped takes: at most 2.5 units of travel and 0.01 s
// each, sized once from the speed at the start, over at most 2.0 s; a remainder of 0.001 s
// or less is dropped, but there is always at least one sub-step.
class CollisionSubSteps
{
public:
	CollisionSubSteps(f32 dtime, const v3f &speed);
	// The next sub-step's length in seconds, or false when the time is used up.
	bool next(f32 &part);

private:
	f32 m_step;
	f32 m_remaining;
	bool m_started = false;
};
