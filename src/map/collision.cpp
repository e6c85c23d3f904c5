#include "map/collision.h"

#include <algorithm>
#include <cmath>

#include "content/gamedef.h"
#include "content/nodedef.h"
#include "map/map.h"
#include "util/constants.h"
#include "util/exceptions.h"
#include "util/utility.h"

namespace
{

typedef irr::core::aabbox3d<f32> Box;

f32 &axis(v3f &v, int i)
{
	return i == 0 ? v.X : (i == 1 ? v.Y : v.Z);
}

f32 axis(const v3f &v, int i)
{
	return i == 0 ? v.X : (i == 1 ? v.Y : v.Z);
}

// Toward zero, clamped to the node coordinate range; NaN gives 0. Boxes come from scripts.
s32 truncClamped(f32 v)
{
	if (std::isnan(v))
		return 0;
	return (s32)std::max(-32768.0f, std::min(32767.0f, v));
}

s32 clampToS16(s32 v)
{
	return std::max(-32768, std::min(32767, v));
}

// Nodes the box could touch: its own size plus one node above each high side and two below
// each low side, around the node q of the old position. Wide, so that no bound wraps.
void nodeRange(const v3s16 &q, const Box &box, v3s32 &min, v3s32 &max)
{
	const v3f &lo = box.MinEdge;
	const v3f &hi = box.MaxEdge;
	min = v3s32(clampToS16(q.X + truncClamped(lo.X * 0.1f - 2)),
	            clampToS16(q.Y + truncClamped(lo.Y * 0.1f - 2)),
	            clampToS16(q.Z + truncClamped(lo.Z * 0.1f - 2)));
	max = v3s32(clampToS16(q.X + truncClamped(hi.X * 0.1f + 1)),
	            clampToS16(q.Y + truncClamped(hi.Y * 0.1f + 1)),
	            clampToS16(q.Z + truncClamped(hi.Z * 0.1f + 1)));
}

// A node whose block is not loaded counts as walkable, so nothing moves into unknown space.
bool isWalkable(Map *map, INodeDefManager *ndef, const v3s16 &p)
{
	try {
		return ndef->get(map->getNode(p)).walkable;
	} catch (InvalidPositionException &) {
		return true;
	}
}

Box nodeBox(const v3s16 &p)
{
	const v3f centre(p.X * BS, p.Y * BS, p.Z * BS);
	const v3f half(BS / 2, BS / 2, BS / 2);
	return Box(centre - half, centre + half);
}

bool intersects(const Box &a, const Box &b)
{
	for (int i = 0; i < 3; i++) {
		if (!(axis(b.MaxEdge, i) >= axis(a.MinEdge, i) &&
		      axis(a.MaxEdge, i) >= axis(b.MinEdge, i)))
			return false;
	}
	return true;
}

// Whether the node overlaps the box by more than the reach along axis i.
bool overlapsWithReach(const Box &node, const Box &box, int i)
{
	const f32 d = COLLISION_REACH;
	return axis(node.MaxEdge, i) - d > axis(box.MinEdge, i) &&
	       axis(node.MinEdge, i) + d < axis(box.MaxEdge, i);
}

bool restsOn(const Box &node, const Box &box)
{
	return std::fabs(node.MaxEdge.Y - box.MinEdge.Y) < COLLISION_GROUND_TOLERANCE &&
	       overlapsWithReach(node, box, 0) && overlapsWithReach(node, box, 2);
}

// Whether the box, moving along axis i, ran into the node from either side this step.
bool hitsAlong(const Box &node, const Box &newbox, const Box &oldbox, f32 speed, int i)
{
	const f32 d = COLLISION_REACH;
	const bool from_positive = axis(node.MaxEdge, i) > axis(newbox.MinEdge, i) &&
	                           axis(node.MaxEdge, i) <= axis(oldbox.MinEdge, i) + d &&
	                           speed < 0;
	const bool from_negative = axis(node.MinEdge, i) < axis(newbox.MaxEdge, i) &&
	                           axis(node.MinEdge, i) >= axis(oldbox.MaxEdge, i) - d &&
	                           speed > 0;
	if (!from_positive && !from_negative)
		return false;
	for (int j = 0; j < 3; j++) {
		if (j != i && !overlapsWithReach(node, newbox, j))
			return false;
	}
	return true;
}

// Checks one walkable node against the moved box: ground contact, and each axis, Z then Y
// then X, on which the box ran into it goes back to its old position and stops.
void stopAtNode(const Box &node, const Box &newbox, const Box &oldbox, const v3f &oldpos, v3f &pos,
                v3f &speed, CollisionResult &result)
{
	if (restsOn(node, newbox))
		result.touching_ground = true;
	if (!intersects(newbox, node))
		return;
	for (int i = 2; i >= 0; i--) {
		if (!hitsAlong(node, newbox, oldbox, axis(speed, i), i))
			continue;
		axis(speed, i) = 0;
		axis(pos, i) = axis(oldpos, i);
		result.collides = true;
	}
}

} // namespace

CollisionResult moveWithCollision(Map *map, IGameDef *gamedef, const Box &box, f32 dtime, v3f &pos,
                                  v3f &speed)
{
	CollisionResult result;
	INodeDefManager *ndef = gamedef->getNodeDefManager();
	const v3f oldpos = pos;
	const v3s16 q = worldPosToNodePos(oldpos, BS);

	pos += speed * dtime;

	// Later nodes and axes test against this box even after an axis is set back.
	const Box newbox(box.MinEdge + pos, box.MaxEdge + pos);
	const Box oldbox(box.MinEdge + oldpos, box.MaxEdge + oldpos);

	v3s32 min, max;
	nodeRange(q, box, min, max);
	for (s32 y = min.Y; y <= max.Y; y++)
		for (s32 z = min.Z; z <= max.Z; z++)
			for (s32 x = min.X; x <= max.X; x++) {
				const v3s16 p(x, y, z);
				if (!isWalkable(map, ndef, p))
					continue;
				stopAtNode(nodeBox(p), newbox, oldbox, oldpos, pos, speed, result);
			}
	return result;
}

CollisionSubSteps::CollisionSubSteps(f32 dtime, const v3f &speed)
    : m_step(0.01f), m_remaining(std::min(dtime, 2.0f))
{
	const f32 speed_length = speed.getLength();
	if (speed_length > 0)
		m_step = std::min(m_step, 2.5f / speed_length);
}

bool CollisionSubSteps::next(f32 &part)
{
	if (m_started && !(m_remaining > 0.001f))
		return false;
	m_started = true;
	if (m_remaining > m_step) {
		part = m_step;
		m_remaining -= m_step;
	} else {
		part = m_remaining;
		m_remaining = 0;
	}
	return true;
}

CollisionResult moveWithCollisionStepped(Map *map, IGameDef *gamedef, const Box &box, f32 dtime,
                                         v3f &pos, v3f &speed)
{
	CollisionResult result;
	CollisionSubSteps steps(dtime, speed);
	f32 part;
	while (steps.next(part)) {
		const CollisionResult r = moveWithCollision(map, gamedef, box, part, pos, speed);
		result.touching_ground |= r.touching_ground;
		result.collides |= r.collides;
	}
	return result;
}
