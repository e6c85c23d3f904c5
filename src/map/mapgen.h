// The map generator: turns one empty block, inside a copy of its 3x3x3 neighbourhood, into
// terrain with caves, minerals, soil, dungeons, trees and plants; and the ground estimates
// the server's spawn search and the client's far terrain read.
#pragma once

#include <memory>
#include <string>

#include "map/liquid.h"
#include "map/mapvoxelmanipulator.h"
#include "map/noise.h"
#include "util/irrlichttypes.h"

class INodeDefManager;
class VoxelManipulator;

// Mineral indices carried in param1 of a node whose paramtype is mineral.
constexpr u8 MINERAL_NONE = 0;
constexpr u8 MINERAL_COAL = 1;
constexpr u8 MINERAL_IRON = 2;

// The overlay texture of a mineral for meshes; empty for none and for unknown indices.
std::string mineralTextureName(u32 mineral);

// One generation job: prepared under the server's lock, filled by mapgen::make_block
// without it, then written back. A new job has neither manipulator nor definitions.
struct BlockMakeJob {
	// The block is beyond the map limit: make_block leaves everything alone.
	bool no_op = false;
	std::unique_ptr<ManualMapVoxelManipulator> vmanip;
	u64 seed = 0;
	v3s16 block_pos = v3s16(0, 0, 0);
	// Node positions whose liquid must be settled once the job is written back.
	UniqueQueue<v3s16> liquid_queue;
	// Not owned.
	const INodeDefManager *nodedef = nullptr;
};

namespace mapgen
{

// Generates data->block_pos in place, touching only the job (and myrand, which is safe
// from any thread), so no lock is needed. A job that is not a no-op but lacks manipulator
// or node definitions is a broken invariant and ends the process.
void make_block(BlockMakeJob *data);

// Whether p is solid ground, caves left out.
bool ground_test(u64 seed, v3s16 p);
// The same with the 3D ground field's value at p already known.
bool ground_test_from_noise(v3s16 p, u64 seed, double n);

// Ground height of the column p2d = (x, z), found by narrowing steps down to `precision`
// (4 or 1), dithered by myrand.
s16 search_ground_level(u64 seed, v2s16 p2d, s16 precision);
// Estimates over the 16 x 16 columns of the sector (block column) at sector = (x, z).
double sector_ground_mean(u64 seed, v2s16 sector);
double sector_ground_min(u64 seed, v2s16 sector);
double sector_ground_max(u64 seed, v2s16 sector);

bool has_beach(u64 seed, v2s16 p2d);
// Trees per node column: 0 where the density noise is below -0.39, 0.04 where it reaches 1,
// rising linearly between and on beyond it (about one column in 22 sums above 1; the
// highest reach about 0.08).
double tree_density(u64 seed, v2s16 p2d);
// 0 .. 1.
double humidity_at(u64 seed, v2s16 p2d);

// Dungeons. Rooms and corridors mark their inside DUNGEON_FLAG_INSIDE; walls never go where
// DUNGEON_FLAG_INSIDE or DUNGEON_FLAG_PRESERVE is set.
void build_dungeon(VoxelManipulator &vmanip, PseudoRandom &random, const INodeDefManager *nodedef);
void build_room(VoxelManipulator &vmanip, v3s16 roomsize, v3s16 roomplace,
                const INodeDefManager *nodedef);
// Sets n at every position of the box inside the manipulator's area whose flags share no bit
// with avoid_flags, ORing or_flags into them.
void fill_box(VoxelManipulator &vmanip, v3s16 place, v3s16 size, u8 avoid_flags, MapNode n,
              u8 or_flags);
// A 1 x 2 x 1 opening of air marked inside.
void cut_doorway(VoxelManipulator &vmanip, v3s16 place, const INodeDefManager *nodedef);
// Digs a corridor from a door; its far end and last direction come back in result_*.
void dig_corridor(VoxelManipulator &vmanip, v3s16 doorplace, v3s16 doordir, v3s16 &result_place,
                  v3s16 &result_dir, PseudoRandom &random, const INodeDefManager *nodedef);
// The rare head-and-trail structure at a node of the central block.
void place_rare_structure(VoxelManipulator &vmanip, PseudoRandom &random,
                          const INodeDefManager *nodedef);

// One of +-x or +-z, from two draws.
v3s16 random_axis_dir(PseudoRandom &random);
// A quarter turn about the vertical axis: t = 0 gives (z, y, -x), any other t (-z, y, x).
v3s16 turn_quarter_xz(v3s16 dir, int t);
// Keeps the direction or turns it a quarter either way, from one draw.
v3s16 maybe_turn(PseudoRandom &random, v3s16 dir);

// Walks through a dungeon's rooms and corridors looking for wall to put a door in.
class RoomWalker
{
public:
	RoomWalker(VoxelManipulator &vmanip, v3s16 pos, PseudoRandom &random,
	           const INodeDefManager *nodedef);

	void setPos(v3s16 pos) { m_pos = pos; }
	void setDir(v3s16 dir) { m_dir = dir; }

	bool seekDoorPlace(v3s16 &result_place, v3s16 &result_dir);
	bool seekRoomDoorPlace(v3s16 roomsize, v3s16 &result_doorplace, v3s16 &result_doordir,
	                       v3s16 &result_roomplace);

private:
	void randomizeDir() { m_dir = random_axis_dir(m_random); }

	VoxelManipulator &m_vmanip;
	v3s16 m_pos;
	v3s16 m_dir;
	PseudoRandom &m_random;
	u16 m_air;
	u16 m_cobble;
};

// Trees and plants; shapes draw from myrand. Only positions inside the manipulator's area
// are touched.
void place_tree(VoxelManipulator &vmanip, v3s16 p0, bool is_apple_tree,
                const INodeDefManager *nodedef);
void place_jungle_tree(VoxelManipulator &vmanip, v3s16 p0, const INodeDefManager *nodedef);
void place_papyrus(VoxelManipulator &vmanip, v3s16 p0, const INodeDefManager *nodedef);
void place_cactus(VoxelManipulator &vmanip, v3s16 p0, const INodeDefManager *nodedef);

} // namespace mapgen
