// The client's own player: turns the pressed keys and look angles into a velocity and moves
// its box through the map with its own collision, water and ladder probes and the sneak
// clamp that keeps it on the node it stands on. Only the client runs it.
#pragma once

#include <vector>

#include "environment/player.h"
#include "util/irrlichttypes.h"

class Map;

// The inputs of one client step; the client rewrites them every step.
struct PlayerControl {
	bool up = false;
	bool down = false;
	bool left = false;
	bool right = false;
	bool jump = false;
	bool aux1 = false;
	bool sneak = false;
	// Degrees, the camera's look angles.
	f32 pitch = 0;
	f32 yaw = 0;
};

enum CollisionType {
	// A fall was stopped.
	COLLISION_FALL = 0,
};

// What a move reports to the client environment.
struct CollisionInfo {
	CollisionType type = COLLISION_FALL;
	// World units per second by which the vertical speed rose (positive).
	f32 speed = 0;
};

// Main thread only. Units: world units (10 per node edge), seconds, degrees; Y points up.
// Settings "free_move", "fast_move" and "continuous_forward" are read from g_settings on
// every call.
class LocalPlayer : public Player
{
public:
	// hp starts at 0 until the server sends the real value.
	explicit LocalPlayer(IGameDef *gamedef);

	// Target velocity from `control`, then accelerates towards it for `dtime` seconds.
	// Jumping reads the flags the previous move left.
	void applyControl(f32 dtime);

	void move(f32 dtime, Map &map, f32 pos_max_d) override;
	// Moves by the speed for `dtime` seconds; the caller slices dtime so that one move
	// covers at most `pos_max_d` (world units, below 1.5: assertion). Nodes of unloaded
	// blocks are solid, not liquid, not climbable and never a sneak node. Appends one
	// COLLISION_FALL to `collision_info` (may be null) when a fall is stopped on loaded
	// ground.
	void move(f32 dtime, Map &map, f32 pos_max_d, std::vector<CollisionInfo> *collision_info);

	bool isLocal() const override { return true; }

	PlayerControl control;
	// The node a sneaking player is kept on; (32767, 32767, 32767) until one is found.
	v3s16 m_sneak_node = v3s16(32767, 32767, 32767);
	bool m_sneak_node_exists = false;

private:
	// Sets in_water, in_water_stable and is_climbing for the new position.
	void probeSurroundings(Map &map, const v3f &position);
	void clampToSneakNode(v3f &position);
	// Stops the speed and the position on each axis a walkable node blocks, sets
	// touching_ground; whether the ground stood on lies in an unloaded block.
	bool collideWithNodes(Map &map, const v3f &oldpos, v3f &position);
	void updateSneakNode(Map &map, const v3f &position);
};
