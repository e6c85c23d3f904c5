#include "environment/localplayer.h"

#include <algorithm>
#include <cmath>

#include <aabbox3d.h>
#include <irrMath.h>

#include "content/nodedef.h"
#include "map/map.h"
#include "map/mapblock.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/settings.h"
#include "util/utility.h"

namespace
{

typedef irr::core::aabbox3d<f32> Box;

constexpr f32 WALK_SPEED = 4.0f * BS;
constexpr f32 FAST_SPEED = WALK_SPEED * 5.0f;
constexpr f32 SNEAK_FACTOR = 1.0f / 3.0f;
constexpr f32 ACCELERATION = 400.0f;
constexpr f32 FAST_ACCELERATION_FACTOR = 10.0f;
constexpr f32 JUMP_SPEED = 65.0f;
constexpr f32 SWIM_UP_SPEED = 15.0f;
constexpr f32 CLIMB_SPEED = 30.0f;
constexpr f32 FREE_VERTICAL_SPEED = 40.0f;
constexpr f32 FAST_FREE_VERTICAL_SPEED = 200.0f;

constexpr f32 HALF_WIDTH = 3.5f;
constexpr f32 HEIGHT = 17.0f;
// Faces nearer than this to each other still count as touching or overlapping.
constexpr f32 COLLISION_TOLERANCE = 1.5f;
constexpr f32 SNEAK_REACH = 4.0f;
// From a sneak node's centre: half a node plus the reach.
constexpr f32 SNEAK_CLAMP = BS * 0.5f + SNEAK_REACH;
// A candidate sneak node's centre may lie a tenth of a node beyond the clamp.
constexpr f32 SNEAK_SEARCH_LIMIT = SNEAK_CLAMP + BS * 0.1f;
constexpr f32 NO_SNEAK_NODE = 1000000.0f;

f32 &component(v3f &v, int axis)
{
	return axis == 0 ? v.X : axis == 1 ? v.Y : v.Z;
}

f32 component(const v3f &v, int axis)
{
	return axis == 0 ? v.X : axis == 1 ? v.Y : v.Z;
}

Box playerBox(const v3f &feet)
{
	return Box(feet - v3f(HALF_WIDTH, 0, HALF_WIDTH),
	           feet + v3f(HALF_WIDTH, HEIGHT, HALF_WIDTH));
}

Box nodeBox(const v3s16 &p)
{
	const v3f centre = nodePosToWorldPos(p);
	const v3f half(BS * 0.5f, BS * 0.5f, BS * 0.5f);
	return Box(centre - half, centre + half);
}

// Moves read nodes by the dozen at the edge of the loaded area, where a throwing lookup
// would cost more than the move; null stands for a node of an unloaded block.
const ContentFeatures *loadedFeatures(Map &map, v3s16 p)
{
	MapBlock *block = map.findBlock(blockPosOfNode(p));
	if (block == nullptr || block->isDummy())
		return nullptr;
	return &map.getNodeDefManager()->get(block->getNodeNoCheck(p - block->getPosRelative()));
}

const ContentFeatures *loadedFeatures(Map &map, const v3f &world_pos)
{
	return loadedFeatures(map, worldPosToNodePos(world_pos, BS));
}

bool isLiquid(const ContentFeatures *f)
{
	return f != nullptr && f->liquid_type != LIQUID_NONE;
}

bool isClimbable(const ContentFeatures *f)
{
	return f != nullptr && f->climbable;
}

// Whether the boxes overlap by more than the tolerance along `axis`.
bool overlapsBeyondTolerance(const Box &box, const Box &nodebox, int axis)
{
	return component(nodebox.MaxEdge, axis) - COLLISION_TOLERANCE >
	           component(box.MinEdge, axis) &&
	       component(box.MaxEdge, axis) >
	           component(nodebox.MinEdge, axis) + COLLISION_TOLERANCE;
}

bool isStandingOn(const Box &box, const Box &nodebox)
{
	return std::fabs(nodebox.MaxEdge.Y - box.MinEdge.Y) < COLLISION_TOLERANCE &&
	       overlapsBeyondTolerance(box, nodebox, 0) && overlapsBeyondTolerance(box, nodebox, 2);
}

// Touching faces count.
bool boxesTouch(const Box &a, const Box &b)
{
	for (int axis = 0; axis < 3; axis++) {
		if (component(b.MaxEdge, axis) < component(a.MinEdge, axis) ||
		    component(a.MaxEdge, axis) < component(b.MinEdge, axis))
			return false;
	}
	return true;
}

struct MoveBoxes {
	Box box;
	Box oldbox;
};

// Stops the speed and the position on `axis` when the player runs into one of the node's
// faces from outside.
void collideAxis(int axis, const MoveBoxes &boxes, const Box &nodebox, const v3f &oldpos,
                 v3f &position, v3f &speed)
{
	const f32 v = component(speed, axis);
	const f32 node_min = component(nodebox.MinEdge, axis);
	const f32 node_max = component(nodebox.MaxEdge, axis);
	const f32 box_min = component(boxes.box.MinEdge, axis);
	const f32 box_max = component(boxes.box.MaxEdge, axis);
	// The node's max face met moving down the axis, or its min face moving up it.
	const bool near_edge =
	    node_max > box_min &&
	    node_max <= component(boxes.oldbox.MinEdge, axis) + COLLISION_TOLERANCE && v < 0;
	const bool far_edge =
	    box_max > node_min &&
	    node_min >= component(boxes.oldbox.MaxEdge, axis) - COLLISION_TOLERANCE && v > 0;
	if (!near_edge && !far_edge)
		return;
	if (!overlapsBeyondTolerance(boxes.box, nodebox, (axis + 1) % 3) ||
	    !overlapsBeyondTolerance(boxes.box, nodebox, (axis + 2) % 3))
		return;
	component(speed, axis) = 0;
	component(position, axis) = component(oldpos, axis);
}

// A node with room above it to stand on, both in loaded blocks.
bool isSneakable(Map &map, const v3s16 &p)
{
	const ContentFeatures *f = loadedFeatures(map, p);
	const ContentFeatures *above = loadedFeatures(map, p + v3s16(0, 1, 0));
	return f != nullptr && above != nullptr && f->walkable && !above->walkable;
}

} // namespace

LocalPlayer::LocalPlayer(IGameDef *gamedef) : Player(gamedef)
{
	hp = 0;
}

void LocalPlayer::applyControl(f32 dtime)
{
	swimming_up = false;
	m_pitch = control.pitch;
	setYaw(control.yaw);

	const f32 yaw = m_yaw * irr::core::DEGTORAD;
	const v3f move_direction(-std::sin(yaw), 0, std::cos(yaw));
	v3f target(0, 0, 0);

	const bool free_move = g_settings.getBool("free_move");
	const bool fast_move = g_settings.getBool("fast_move");
	const bool continuous_forward = g_settings.getBool("continuous_forward");

	if (free_move || is_climbing)
		m_speed.Y = 0;
	bool superspeed = free_move && fast_move;

	if (control.aux1) {
		if (free_move)
			m_speed.Y = fast_move ? -FAST_FREE_VERTICAL_SPEED : -FREE_VERTICAL_SPEED;
		else if (is_climbing)
			m_speed.Y = -CLIMB_SPEED;
		else if (fast_move)
			superspeed = true;
	}
	if (continuous_forward)
		target += move_direction;
	if (control.up) {
		if (continuous_forward)
			superspeed = true;
		else
			target += move_direction;
	}
	if (control.down)
		target -= move_direction;
	if (control.left)
		target += v3f(-move_direction.Z, 0, move_direction.X);
	if (control.right)
		target += v3f(move_direction.Z, 0, -move_direction.X);

	if (control.jump) {
		if (free_move) {
			m_speed.Y = fast_move ? FAST_FREE_VERTICAL_SPEED : FREE_VERTICAL_SPEED;
		} else if (touching_ground) {
			m_speed.Y = JUMP_SPEED;
		} else if (in_water) {
			m_speed.Y = SWIM_UP_SPEED;
			swimming_up = true;
		} else if (is_climbing) {
			m_speed.Y = CLIMB_SPEED;
		}
	}

	target.normalize();
	if (superspeed)
		target *= FAST_SPEED;
	else if (control.sneak)
		target *= WALK_SPEED * SNEAK_FACTOR;
	else
		target *= WALK_SPEED;

	f32 inc = dtime * ACCELERATION;
	if (free_move && fast_move)
		inc *= FAST_ACCELERATION_FACTOR;

	v3f wanted(target.X - m_speed.X, 0, target.Z - m_speed.Z);
	const f32 step = std::min(wanted.getLength(), inc);
	const v3f d = wanted.normalize() * step;
	m_speed.X += d.X;
	m_speed.Z += d.Z;
}

void LocalPlayer::move(f32 dtime, Map &map, f32 pos_max_d)
{
	move(dtime, map, pos_max_d, nullptr);
}

void LocalPlayer::move(f32 dtime, Map &map, f32 pos_max_d,
                       std::vector<CollisionInfo> *collision_info)
{
	const v3f oldpos = m_position;
	const f32 old_speed_y = m_speed.Y;
	v3f position = oldpos + m_speed * dtime;

	if (g_settings.getBool("free_move")) {
		setPosition(position);
		return;
	}

	probeSurroundings(map, position);

	const f32 d = COLLISION_TOLERANCE;
	if (!(d > pos_max_d))
		assertionFailed("d > pos_max_d", __FILE__, __LINE__, "LocalPlayer::move");

	clampToSneakNode(position);
	const bool standing_on_unloaded = collideWithNodes(map, oldpos, position);
	updateSneakNode(map, position);
	setPosition(position);

	if (collision_info != nullptr && m_speed.Y - 0.1f > old_speed_y && !standing_on_unloaded) {
		CollisionInfo info;
		info.type = COLLISION_FALL;
		info.speed = m_speed.Y - old_speed_y;
		collision_info->push_back(info);
	}
}

void LocalPlayer::probeSurroundings(Map &map, const v3f &position)
{
	// Once in water the head may rise out of it before the player counts as out.
	const f32 water_probe = in_water ? 1.0f : 5.0f;
	in_water = isLiquid(loadedFeatures(map, position + v3f(0, water_probe, 0)));
	in_water_stable = isLiquid(loadedFeatures(map, position));
	is_climbing = isClimbable(loadedFeatures(map, position + v3f(0, 5.0f, 0))) ||
	              isClimbable(loadedFeatures(map, position + v3f(0, -2.0f, 0)));
}

void LocalPlayer::clampToSneakNode(v3f &position)
{
	if (!control.sneak || !m_sneak_node_exists)
		return;
	const v3f centre = nodePosToWorldPos(m_sneak_node);
	position.X = std::clamp(position.X, centre.X - SNEAK_CLAMP, centre.X + SNEAK_CLAMP);
	position.Z = std::clamp(position.Z, centre.Z - SNEAK_CLAMP, centre.Z + SNEAK_CLAMP);
	const f32 top = centre.Y + BS * 0.5f;
	if (position.Y < top) {
		position.Y = top;
		if (m_speed.Y < 0)
			m_speed.Y = 0;
	}
}

bool LocalPlayer::collideWithNodes(Map &map, const v3f &oldpos, v3f &position)
{
	// The box stays where the unblocked move put it while the nodes push the position back.
	const MoveBoxes boxes = {playerBox(position), playerBox(oldpos)};
	const v3s16 oldpos_i = worldPosToNodePos(oldpos, BS);
	touching_ground = false;
	bool standing_on_unloaded = false;

	for (int y = oldpos_i.Y - 1; y <= oldpos_i.Y + 2; y++)
		for (int z = oldpos_i.Z - 1; z <= oldpos_i.Z + 1; z++)
			for (int x = oldpos_i.X - 1; x <= oldpos_i.X + 1; x++) {
				const v3s16 p(x, y, z);
				// An unloaded block is a wall: the player stays inside the loaded
				// area.
				const ContentFeatures *f = loadedFeatures(map, p);
				if (f != nullptr && !f->walkable)
					continue;
				const Box nodebox = nodeBox(p);
				if (isStandingOn(boxes.box, nodebox)) {
					touching_ground = true;
					if (f == nullptr)
						standing_on_unloaded = true;
				}
				if (!boxesTouch(boxes.box, nodebox))
					continue;
				for (int axis : {2, 1, 0})
					collideAxis(axis, boxes, nodebox, oldpos, position,
					            m_speed);
			}
	return standing_on_unloaded;
}

void LocalPlayer::updateSneakNode(Map &map, const v3f &position)
{
	const v3s16 under_feet = worldPosToNodePos(position - v3f(0, BS * 0.5f, 0), BS);
	f32 best = NO_SNEAK_NODE;
	v3s16 candidate = m_sneak_node;
	for (s16 x = -1; x <= 1; x++)
		for (s16 z = -1; z <= 1; z++) {
			const v3s16 n = under_feet + v3s16(x, 0, z);
			const f32 dx = position.X - n.X * BS;
			const f32 dz = position.Z - n.Z * BS;
			const f32 dist = std::sqrt(dx * dx + dz * dz);
			const f32 axisdist = std::max(std::fabs(dx), std::fabs(dz));
			// Not >= : among equal distances the later node wins.
			if (dist > best || axisdist > SNEAK_SEARCH_LIMIT)
				continue;
			if (!isSneakable(map, n))
				continue;
			best = dist;
			candidate = n;
		}
	const bool found = best < NO_SNEAK_NODE * 0.9f;

	if (control.sneak && m_sneak_node_exists) {
		// Kept while sneaking even when nothing new is in reach.
		if (found)
			m_sneak_node = candidate;
	} else {
		m_sneak_node = candidate;
		m_sneak_node_exists = found;
	}
	if (found && control.sneak)
		touching_ground = true;
}
