#include "map/liquid.h"

#include <algorithm>

#include "content/gamedef.h"
#include "content/nodedef.h"
#include "map/map.h"
#include "map/mapblock.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/exceptions.h"
#include "util/utility.h"

namespace
{

enum NeighbourRelation {
	NEIGHBOUR_ABOVE,
	NEIGHBOUR_SIDE,
	NEIGHBOUR_BELOW,
};

struct LiquidNeighbour {
	MapNode n;
	v3s16 p;
	NeighbourRelation relation;
};

// The same order as the lighting code's neighbour walk.
const v3s16 liquid_directions[6] = {
    v3s16(0, 0, 1),  v3s16(0, 1, 0),  v3s16(1, 0, 0),
    v3s16(0, 0, -1), v3s16(0, -1, 0), v3s16(-1, 0, 0),
};

NeighbourRelation relationOf(const v3s16 &dir)
{
	if (dir.Y > 0)
		return NEIGHBOUR_ABOVE;
	if (dir.Y < 0)
		return NEIGHBOUR_BELOW;
	return NEIGHBOUR_SIDE;
}

constexpr u8 LIQUID_LEVEL_MASK = 0x07;
constexpr u8 LIQUID_FLOW_DOWN_MASK = 0x08;
// Sources count above every flowing level, air below all of them.
constexpr s8 LIQUID_LEVEL_SOURCE = 8;
constexpr s8 LIQUID_LEVEL_AIR = -1;

// At most one entry per direction, kept without allocating.
class NeighbourList
{
public:
	void push_back(const LiquidNeighbour &nb) { m_items[m_count++] = nb; }
	size_t size() const { return m_count; }
	const LiquidNeighbour *begin() const { return m_items; }
	const LiquidNeighbour *end() const { return m_items + m_count; }

private:
	LiquidNeighbour m_items[6];
	size_t m_count = 0;
};

// What one queued position sees: itself and its liquid neighbours of one kind.
struct LiquidCell {
	MapNode n;
	LiquidType type = LIQUID_NONE;
	s8 level = LIQUID_LEVEL_AIR;
	// The flowing content this position belongs to; CONTENT_AIR while undecided.
	u16 kind = CONTENT_AIR;
	bool falling = false;
	NeighbourList sources;
	NeighbourList flows;
	NeighbourList airs;
};

// The new content and level of a position.
struct LiquidOutcome {
	u16 content;
	s8 level;
};

s8 flowingLevel(const MapNode &n)
{
	return n.param2 & LIQUID_LEVEL_MASK;
}

bool flowsDown(const MapNode &n)
{
	return (n.param2 & LIQUID_FLOW_DOWN_MASK) != 0;
}

// The highest level that flows into the position from its flowing neighbours.
s8 levelFlowingIn(const NeighbourList &flows)
{
	s8 max_level = LIQUID_LEVEL_AIR;
	for (const LiquidNeighbour &nb : flows) {
		const s8 level = flowingLevel(nb.n);
		if (nb.relation == NEIGHBOUR_ABOVE) {
			if (level + 4 > max_level)
				max_level = std::min<s8>(level + 4, LIQUID_LEVEL_MASK);
		} else if (nb.relation == NEIGHBOUR_SIDE) {
			// A falling flow pours downward and feeds nothing beside it.
			if (!flowsDown(nb.n) && level > 0 && level - 1 > max_level)
				max_level = level - 1;
		}
	}
	return max_level;
}

// A viscous liquid approaches its target level in steps of at most its viscosity.
s8 viscousLevel(s8 level, s8 target, u8 viscosity)
{
	const s32 inc = target - level;
	if (inc < -viscosity || inc > viscosity)
		return level + inc / viscosity;
	if (inc < 0)
		return level - 1;
	return level + 1;
}

// A dummy block reads as not loaded, like a missing one.
MapNode nodeOrIgnore(Map &map, const v3s16 &p)
{
	try {
		return map.getNodeOrIgnore(p);
	} catch (InvalidPositionException &) {
		return MapNode(CONTENT_IGNORE);
	}
}

// False when p0 holds neither liquid nor air: it has nothing to do with liquids.
bool readCell(Map &map, const INodeDefManager *ndef, const v3s16 &p0, LiquidCell &cell)
{
	cell.n = nodeOrIgnore(map, p0);
	const ContentFeatures &f = ndef->get(cell.n);
	cell.type = f.liquid_type;
	switch (cell.type) {
	case LIQUID_SOURCE:
		cell.level = LIQUID_LEVEL_SOURCE;
		cell.kind = ndef->getId(f.liquid_alternative_flowing);
		return true;
	case LIQUID_FLOWING:
		cell.level = flowingLevel(cell.n);
		cell.kind = cell.n.getContent();
		return true;
	default:
		cell.level = LIQUID_LEVEL_AIR;
		cell.kind = CONTENT_AIR;
		return cell.n.getContent() == CONTENT_AIR;
	}
}

// Whether a liquid neighbour belongs to the cell's kind; the first one met decides an
// undecided kind.
bool joinsKind(const INodeDefManager *ndef, const ContentFeatures &f, LiquidCell &cell)
{
	const u16 flowing = ndef->getId(f.liquid_alternative_flowing);
	if (cell.kind == CONTENT_AIR)
		cell.kind = flowing;
	return flowing == cell.kind;
}

// Sorts the six neighbours into the cell's lists. Air a liquid may spread into, except
// above, is queued right away.
void gatherNeighbours(Map &map, const INodeDefManager *ndef, const v3s16 &p0, LiquidCell &cell,
                      UniqueQueue<v3s16> &queue)
{
	for (const v3s16 &dir : liquid_directions) {
		const LiquidNeighbour nb = {nodeOrIgnore(map, p0 + dir), p0 + dir, relationOf(dir)};
		const ContentFeatures &f = ndef->get(nb.n);
		switch (f.liquid_type) {
		case LIQUID_NONE:
			// Anything solid, and unloaded space (ignore), plays no part.
			if (nb.n.getContent() != CONTENT_AIR)
				break;
			cell.airs.push_back(nb);
			if (nb.relation != NEIGHBOUR_ABOVE && cell.type != LIQUID_NONE)
				queue.add(nb.p);
			if (nb.relation == NEIGHBOUR_BELOW)
				cell.falling = true;
			break;
		case LIQUID_SOURCE:
			// A source underneath never feeds the position.
			if (joinsKind(ndef, f, cell) && nb.relation != NEIGHBOUR_BELOW)
				cell.sources.push_back(nb);
			break;
		case LIQUID_FLOWING:
			if (!joinsKind(ndef, f, cell))
				break;
			cell.flows.push_back(nb);
			if (nb.relation == NEIGHBOUR_BELOW)
				cell.falling = true;
			break;
		}
	}
}

LiquidOutcome decide(const INodeDefManager *ndef, const LiquidCell &cell, const v3s16 &p0,
                     UniqueQueue<v3s16> &must_reflow)
{
	const ContentFeatures &kind = ndef->get(cell.kind);
	if (cell.sources.size() >= 2 || cell.type == LIQUID_SOURCE)
		return {ndef->getId(kind.liquid_alternative_source), LIQUID_LEVEL_SOURCE};
	if (cell.sources.size() == 1)
		return {cell.kind, LIQUID_LEVEL_MASK};

	const s8 target = levelFlowingIn(cell.flows);
	s8 level = target;
	const u8 viscosity = kind.liquid_viscosity;
	if (viscosity > 1 && target != cell.level) {
		level = viscousLevel(cell.level, target, viscosity);
		if (level != target)
			must_reflow.add(p0);
	}
	return {level >= 0 ? cell.kind : CONTENT_AIR, level};
}

bool isUnchanged(const INodeDefManager *ndef, const LiquidCell &cell, const LiquidOutcome &out)
{
	if (out.content != cell.n.getContent())
		return false;
	if (ndef->get(cell.n).liquid_type != LIQUID_FLOWING)
		return true;
	return flowingLevel(cell.n) == out.level && flowsDown(cell.n) == cell.falling;
}

// Liquid spreads to the sides and down; a vanished liquid lets every flow beside it drain.
void queueNeighbours(const LiquidCell &cell, LiquidType new_type, UniqueQueue<v3s16> &queue)
{
	if (new_type == LIQUID_NONE) {
		for (const LiquidNeighbour &nb : cell.flows)
			queue.add(nb.p);
		return;
	}
	for (const auto *list : {&cell.flows, &cell.airs}) {
		for (const LiquidNeighbour &nb : *list) {
			if (nb.relation != NEIGHBOUR_ABOVE)
				queue.add(nb.p);
		}
	}
}

} // namespace

void Map::transformLiquids(MapBlockPtrMap &modified_blocks)
{
	DebugStackScope debug_scope("Map::transformLiquids");
	INodeDefManager *ndef = m_gamedef->getNodeDefManager();

	UniqueQueue<v3s16> must_reflow;
	MapBlockPtrMap lighting_modified_blocks;

	const u32 initial_size = m_liquid_queue.size();
	u32 processed = 0;
	while (!m_liquid_queue.empty() && processed < initial_size * 3) {
		processed++;
		const v3s16 p0 = m_liquid_queue.takeFirst();
		LiquidCell cell;
		if (!readCell(*this, ndef, p0, cell))
			continue;
		gatherNeighbours(*this, ndef, p0, cell, m_liquid_queue);
		const LiquidOutcome out = decide(ndef, cell, p0, must_reflow);
		// A liquid whose alternative node is not defined cannot turn into it.
		if (out.content == CONTENT_IGNORE || isUnchanged(ndef, cell, out))
			continue;

		const ContentFeatures &f = ndef->get(out.content);
		MapNode n = cell.n;
		if (f.liquid_type == LIQUID_FLOWING)
			n.param2 = (cell.falling ? LIQUID_FLOW_DOWN_MASK : 0) |
			           (out.level & LIQUID_LEVEL_MASK);
		else
			n.param2 = 0xF0;
		n.setContent(out.content);
		try {
			setNode(p0, n);
		} catch (InvalidPositionException &) {
			continue;
		}

		const v3s16 blockpos = containerPosOf(p0, MAP_BLOCKSIZE);
		if (MapBlock *block = findBlock(blockpos)) {
			modified_blocks[blockpos] = block;
			if (f.light_source != 0)
				lighting_modified_blocks[blockpos] = block;
		}
		queueNeighbours(cell, f.liquid_type, m_liquid_queue);
	}
	while (!must_reflow.empty())
		m_liquid_queue.add(must_reflow.takeFirst());

	updateLightingBothBanks(lighting_modified_blocks, modified_blocks);
}
