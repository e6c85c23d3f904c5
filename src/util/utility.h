// Small numeric helpers shared across the game: the process-wide pseudo-random sequence,
// periodic timers, angle wrapping, world/node/block position conversions and the camera view test.
#pragma once

#include <string>

#include "util/constants.h"
#include "util/irrlichttypes.h"

constexpr int MYRAND_MAX = 32767;

// One sequence for the whole process (seed * 1103515245 + 12345), safe from any thread.
// 0 ... MYRAND_MAX.
int myrand();
void mysrand(u32 seed);
// min ... max. A span above MYRAND_MAX, or max below min, is a programming error: it logs
// (for the span) and fails an assertion.
int myrand_range(int min, int max);

// Adds `dtime` to the accumulator; when it reaches `period`, takes one period off and
// returns true. A long step so runs the periodic task once and carries the surplus.
bool periodElapsed(f32 &accumulator, f32 dtime, f32 period);

// Degrees: the same angle within (-360, 360), keeping the sign of the input.
f32 wrapDegrees(f32 f);
// Degrees: the same angle within [-180, 180).
f32 wrapDegreesAroundZero(f32 f);

// World units to the node whose centre is nearest, for node edge `d` (normally BS). Each
// component is clamped to the s16 range; NaN gives 0.
v3s16 worldPosToNodePos(const v3f &p, f32 d);
// The node's centre in world units.
v3f nodePosToWorldPos(const v3s16 &p);
// The position of the container of edge `d` (16 for map blocks) holding position `p`:
// each component divided by `d`, rounding toward minus infinity.
v3s16 containerPosOf(const v3s16 &p, s16 d);
// "(x,y,z)" as log lines write positions: integers, or floats in the stream's default form.
std::string positionString(const v3s16 &p);
std::string positionString(const v3f &p);
// The map block holding node position `p`.
inline v3s16 blockPosOfNode(const v3s16 &p)
{
	return containerPosOf(p, MAP_BLOCKSIZE);
}

// Whether a map block is worth sending or drawing for a camera. `camera_pos` is in world
// units, `camera_dir` a unit vector, `camera_fov` the full field of view in radians, `range`
// in nodes. Writes the distance in world units from the camera to the block's centre to
// `distance_ptr` when given. Blocks near the camera are always in view.
bool isBlockInView(v3s16 blockpos, v3f camera_pos, v3f camera_dir, f32 camera_fov, f32 range,
                   f32 *distance_ptr = nullptr);
