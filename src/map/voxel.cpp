#include "map/voxel.h"

#include <algorithm>
#include <cstring>

#include "content/nodedef.h"
#include "util/debug.h"
#include "util/exceptions.h"

namespace
{
void printPos(std::ostream &o, const v3s16 &p)
{
	o << "(" << p.X << "," << p.Y << "," << p.Z << ")";
}

// Appends the box unless it has no volume.
void appendIfNonEmpty(std::vector<VoxelArea> &result, const v3s16 &min_edge, const v3s16 &max_edge)
{
	if (max_edge.X < min_edge.X || max_edge.Y < min_edge.Y || max_edge.Z < min_edge.Z)
		return;
	result.emplace_back(min_edge, max_edge);
}

char dumpChar(u8 flags, const MapNode &n)
{
	if (flags & VOXEL_UNLOADED)
		return 'N';
	if (flags & VOXEL_MISSING)
		return 'I';
	const u16 c = n.getContent();
	return c < 10 ? static_cast<char>('0' + c) : 'X';
}

const char *dumpMargin(s16 y, const VoxelArea &area)
{
	const s16 above_min = y - area.min_corner.Y;
	switch (above_min) {
	case 2:
		return "^     ";
	case 1:
		return "|     ";
	case 0:
		return "y x-> ";
	default:
		return "      ";
	}
}

const MapNode IGNORE_NODE(CONTENT_IGNORE);

// The face neighbours in the order light visits them.
const v3s16 NEIGHBOUR_DIRS[6] = {
    v3s16(0, 0, 1),  v3s16(0, 1, 0),  v3s16(1, 0, 0),
    v3s16(0, 0, -1), v3s16(0, -1, 0), v3s16(-1, 0, 0),
};

VoxelArea aroundOf(const v3s16 &p)
{
	return VoxelArea(p - v3s16(1, 1, 1), p + v3s16(1, 1, 1));
}
} // namespace

void VoxelArea::addArea(const VoxelArea &a)
{
	// The empty box's corners are no positions, so they must not widen this one.
	if (a.isEmpty())
		return;
	if (isEmpty()) {
		*this = a;
		return;
	}
	min_corner.X = std::min(min_corner.X, a.min_corner.X);
	min_corner.Y = std::min(min_corner.Y, a.min_corner.Y);
	min_corner.Z = std::min(min_corner.Z, a.min_corner.Z);
	max_corner.X = std::max(max_corner.X, a.max_corner.X);
	max_corner.Y = std::max(max_corner.Y, a.max_corner.Y);
	max_corner.Z = std::max(max_corner.Z, a.max_corner.Z);
}

bool VoxelArea::contains(const VoxelArea &a) const
{
	if (a.isEmpty())
		return false;
	return contains(a.min_corner) && contains(a.max_corner);
}

void VoxelArea::diff(const VoxelArea &a, std::vector<VoxelArea> &result) const
{
	// An empty area is contained by nothing, so it is handled before the assertion.
	if (a.isEmpty()) {
		result.push_back(*this);
		return;
	}
	ASSERT(contains(a));
	const v3s16 &lo = min_corner;
	const v3s16 &hi = max_corner;
	const v3s16 &alo = a.min_corner;
	const v3s16 &ahi = a.max_corner;
	// z slabs span the whole box, y slabs a's z range, x slabs a's y and z range.
	appendIfNonEmpty(result, lo, v3s16(hi.X, hi.Y, alo.Z - 1));
	appendIfNonEmpty(result, v3s16(lo.X, lo.Y, ahi.Z + 1), hi);
	appendIfNonEmpty(result, v3s16(lo.X, lo.Y, alo.Z), v3s16(hi.X, alo.Y - 1, ahi.Z));
	appendIfNonEmpty(result, v3s16(lo.X, ahi.Y + 1, alo.Z), v3s16(hi.X, hi.Y, ahi.Z));
	appendIfNonEmpty(result, v3s16(lo.X, alo.Y, alo.Z), v3s16(alo.X - 1, ahi.Y, ahi.Z));
	appendIfNonEmpty(result, v3s16(ahi.X + 1, alo.Y, alo.Z), v3s16(hi.X, ahi.Y, ahi.Z));
}

void VoxelArea::print(std::ostream &o) const
{
	const v3s16 e = getExtent();
	printPos(o, min_corner);
	printPos(o, max_corner);
	o << "=" << e.X << "x" << e.Y << "x" << e.Z << "=" << getVolume();
}

void VoxelManipulator::clear()
{
	m_area = VoxelArea();
	m_data.reset();
	m_flags.reset();
}

void VoxelManipulator::emerge(VoxelArea a, s32 /*caller_id*/)
{
	addArea(a);
	const s32 row_length = a.getExtent().X;
	for (s16 z = a.min_corner.Z; z <= a.max_corner.Z; z++)
		for (s16 y = a.min_corner.Y; y <= a.max_corner.Y; y++) {
			const s32 row = m_area.index(a.min_corner.X, y, z);
			for (s32 i = row; i < row + row_length; i++) {
				if (m_flags[i] & VOXEL_UNLOADED)
					m_flags[i] = VOXEL_MISSING;
			}
		}
}

void VoxelManipulator::addArea(const VoxelArea &area)
{
	if (area.isEmpty() || m_area.contains(area))
		return;
	VoxelArea new_area = m_area;
	new_area.addArea(area);
	const s32 volume = new_area.getVolume();
	std::unique_ptr<MapNode[]> new_data(new MapNode[volume]);
	std::unique_ptr<u8[]> new_flags(new u8[volume]);
	std::memset(new_flags.get(), VOXEL_UNLOADED, volume);

	// Unloaded positions are not carried over: they start unloaded in the new arrays too.
	const VoxelArea &old = m_area;
	for (s16 z = old.min_corner.Z; z <= old.max_corner.Z; z++)
		for (s16 y = old.min_corner.Y; y <= old.max_corner.Y; y++)
			for (s16 x = old.min_corner.X; x <= old.max_corner.X; x++) {
				const s32 i = old.index(x, y, z);
				if (m_flags[i] & VOXEL_UNLOADED)
					continue;
				const s32 j = new_area.index(x, y, z);
				new_data[j] = m_data[i];
				new_flags[j] = m_flags[i];
			}
	m_area = new_area;
	m_data = std::move(new_data);
	m_flags = std::move(new_flags);
}

MapNode VoxelManipulator::getNode(const v3s16 &p)
{
	addArea(VoxelArea(p, p));
	const s32 i = m_area.index(p);
	const u8 flags = m_flags[i];
	if (flags & (VOXEL_UNLOADED | VOXEL_MISSING)) {
		dstream << "EXCEPT: VoxelManipulator::getNode(): p=(" << p.X << "," << p.Y << ","
		        << p.Z << ") index=" << i << " flags=" << (int)flags << " is inexistent"
		        << std::endl;
		throw InvalidPositionException("VoxelManipulator: getNode: inexistent");
	}
	return m_data[i];
}

MapNode VoxelManipulator::getNodeNoEx(const v3s16 &p) const
{
	if (!m_area.contains(p))
		return IGNORE_NODE;
	const s32 i = m_area.index(p);
	if (m_flags[i] & (VOXEL_UNLOADED | VOXEL_MISSING))
		return IGNORE_NODE;
	return m_data[i];
}

MapNode VoxelManipulator::nodeOrIgnore(const v3s16 &p) const
{
	if (!m_area.contains(p))
		return IGNORE_NODE;
	const s32 i = m_area.index(p);
	if (m_flags[i] & VOXEL_MISSING)
		return IGNORE_NODE;
	return m_data[i];
}

void VoxelManipulator::setNode(const v3s16 &p, const MapNode &n)
{
	addArea(VoxelArea(p, p));
	const s32 i = m_area.index(p);
	m_data[i] = n;
	m_flags[i] &= ~(VOXEL_UNLOADED | VOXEL_MISSING);
}

void VoxelManipulator::copyFrom(const MapNode *src, const VoxelArea &src_area, v3s16 from_pos,
                                v3s16 to_pos, v3s16 size)
{
	for (s16 z = 0; z < size.Z; z++)
		for (s16 y = 0; y < size.Y; y++) {
			const s32 i_src = src_area.index(from_pos + v3s16(0, y, z));
			const s32 i_local = m_area.index(to_pos + v3s16(0, y, z));
			std::memcpy(&m_data[i_local], &src[i_src], size.X * sizeof(MapNode));
			std::memset(&m_flags[i_local], 0, size.X);
		}
}

void VoxelManipulator::copyTo(MapNode *dst, const VoxelArea &dst_area, v3s16 dst_pos,
                              v3s16 from_pos, v3s16 size) const
{
	for (s16 z = 0; z < size.Z; z++)
		for (s16 y = 0; y < size.Y; y++) {
			const s32 i_dst = dst_area.index(dst_pos + v3s16(0, y, z));
			const s32 i_local = m_area.index(from_pos + v3s16(0, y, z));
			std::memcpy(&dst[i_dst], &m_data[i_local], size.X * sizeof(MapNode));
		}
}

void VoxelManipulator::clearFlag(u8 flags)
{
	if (!m_flags)
		return;
	const s32 volume = m_area.getVolume();
	for (s32 i = 0; i < volume; i++)
		m_flags[i] &= ~flags;
}

void VoxelManipulator::print(std::ostream &o) const
{
	const v3s16 e = m_area.getExtent();
	const v3s16 &lo = m_area.min_corner;
	const v3s16 &hi = m_area.max_corner;
	o << "size: " << e.X << "x" << e.Y << "x" << e.Z << " offset: ";
	printPos(o, lo);
	o << std::endl;
	const bool margin = e.X > 2 && e.Y > 2;
	for (s16 y = hi.Y; y >= lo.Y; y--) {
		if (margin)
			o << dumpMargin(y, m_area);
		for (s16 z = lo.Z; z <= hi.Z; z++) {
			for (s16 x = lo.X; x <= hi.X; x++) {
				const s32 i = m_area.index(x, y, z);
				o << dumpChar(m_flags[i], m_data[i]);
			}
			o << " ";
		}
		o << std::endl;
	}
}

void VoxelManipulator::unspreadLight(LightBank bank, v3s16 p, u8 oldlight,
                                     VoxelPosSet &light_sources, const INodeDefManager *nodemgr)
{
	emerge(aroundOf(p));
	for (const v3s16 &dir : NEIGHBOUR_DIRS) {
		const v3s16 n = p + dir;
		// Recursion may have grown the arrays, so the index is taken afresh each time.
		const s32 i = m_area.index(n);
		if (m_flags[i] & VOXEL_MISSING)
			continue;
		MapNode &node = m_data[i];
		const u8 light = node.getLight(bank, nodemgr);
		if (light >= oldlight) {
			light_sources[n] = true;
			continue;
		}
		if (light == 0 || !nodemgr->get(node).light_propagates)
			continue;
		node.setLight(bank, 0, nodemgr);
		unspreadLight(bank, n, light, light_sources, nodemgr);
	}
}

void VoxelManipulator::unspreadLight(LightBank bank, const VoxelLightMap &from_nodes,
                                     VoxelPosSet &light_sources, const INodeDefManager *nodemgr)
{
	for (const auto &entry : from_nodes)
		unspreadLight(bank, entry.first, entry.second, light_sources, nodemgr);
}

void VoxelManipulator::spreadLight(LightBank bank, const VoxelPosSet &from_nodes,
                                   const INodeDefManager *nodemgr)
{
	// Each pass is one level darker than the last, so there are at most 15.
	VoxelPosSet current = from_nodes;
	while (!current.empty()) {
		VoxelPosSet lighted;
		for (const auto &entry : current)
			spreadLightFrom(bank, entry.first, lighted, nodemgr);
		current = std::move(lighted);
	}
}

void VoxelManipulator::spreadLightFrom(LightBank bank, const v3s16 &p, VoxelPosSet &lighted,
                                       const INodeDefManager *nodemgr)
{
	emerge(aroundOf(p));
	const s32 i = m_area.index(p);
	if (m_flags[i] & VOXEL_MISSING)
		return;
	const u8 oldlight = m_data[i].getLight(bank, nodemgr);
	const u8 newlight = diminishLight(oldlight);
	for (const v3s16 &dir : NEIGHBOUR_DIRS) {
		const v3s16 n = p + dir;
		const s32 j = m_area.index(n);
		if (m_flags[j] & VOXEL_MISSING)
			continue;
		MapNode &node = m_data[j];
		const u8 light = node.getLight(bank, nodemgr);
		// Brighter than p could have made it: it spreads on its own turn.
		if (light > undiminishLight(oldlight))
			lighted[n] = true;
		if (light < newlight && nodemgr->get(node).light_propagates) {
			node.setLight(bank, newlight, nodemgr);
			lighted[n] = true;
		}
	}
}
