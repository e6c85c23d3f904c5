#include "map/map.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "content/gamedef.h"
#include "content/nodedef.h"
#include "map/mapblock.h"
#include "map/mapvoxelmanipulator.h"
#include "map/nodemetadata.h"
#include "util/debug.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/profiler.h"
#include "util/utility.h"

namespace
{

// Face neighbours in the order every light pass visits them.
const v3s16 FACE_DIRS[6] = {
    v3s16(0, 0, 1),  v3s16(0, 1, 0),  v3s16(1, 0, 0),
    v3s16(0, 0, -1), v3s16(0, -1, 0), v3s16(-1, 0, 0),
};

const LightBank BOTH_BANKS[2] = {LIGHTBANK_DAY, LIGHTBANK_NIGHT};

// The positions an edit wakes on the liquid queue, in the order they are queued.
const v3s16 PLACEMENT_LIQUID_OFFSETS[7] = {
    v3s16(0, 0, 0),  v3s16(0, 0, 1),  v3s16(0, 1, 0),  v3s16(1, 0, 0),
    v3s16(0, 0, -1), v3s16(0, -1, 0), v3s16(-1, 0, 0),
};
const v3s16 REMOVAL_LIQUID_OFFSETS[7] = {
    v3s16(0, 0, 1),  v3s16(0, 1, 0),  v3s16(1, 0, 0), v3s16(0, 0, -1),
    v3s16(0, -1, 0), v3s16(-1, 0, 0), v3s16(0, 0, 0),
};

// The block itself first, then its face neighbours.
const v3s16 DAY_NIGHT_LOOKUP_ORDER[7] = {
    v3s16(0, 0, 0), v3s16(-1, 0, 0), v3s16(0, -1, 0), v3s16(0, 0, -1),
    v3s16(1, 0, 0), v3s16(0, 1, 0),  v3s16(0, 0, 1),
};

constexpr s32 LOWEST_Y = std::numeric_limits<s16>::min();

// "(x,y,z)", as every map log line writes positions.
std::string posText(const v3s16 &p)
{
	return "(" + std::to_string(p.X) + "," + std::to_string(p.Y) + "," + std::to_string(p.Z) +
	       ")";
}

void addModified(MapBlockPtrMap &modified_blocks, MapBlock *block)
{
	modified_blocks.emplace(block->getPos(), block);
}

void updateDayNightDiffs(const MapBlockPtrMap &blocks)
{
	for (const auto &entry : blocks)
		entry.second->updateDayNightDiff();
}

VoxelArea blockRangeNodes(const v3s16 &blockpos, s16 radius)
{
	const v3s16 r(radius, radius, radius);
	return VoxelArea((blockpos - r) * MAP_BLOCKSIZE,
	                 (blockpos + r + v3s16(1, 1, 1)) * MAP_BLOCKSIZE - v3s16(1, 1, 1));
}

// The nodes of the block at `blockpos` and those within `margin` of it.
VoxelArea nodesAroundBlock(const v3s16 &blockpos, s16 margin)
{
	const v3s16 m(margin, margin, margin);
	return VoxelArea(blockpos * MAP_BLOCKSIZE - m,
	                 blockpos * MAP_BLOCKSIZE +
	                     v3s16(MAP_BLOCKSIZE - 1, MAP_BLOCKSIZE - 1, MAP_BLOCKSIZE - 1) + m);
}

s64 volumeOf(const VoxelArea &a)
{
	const s64 x = (s64)a.max_corner.X - a.min_corner.X + 1;
	const s64 y = (s64)a.max_corner.Y - a.min_corner.Y + 1;
	const s64 z = (s64)a.max_corner.Z - a.min_corner.Z + 1;
	return x * y * z;
}

// The low bits of the eight bytes of `bytes`, each 0 or 1, as the bits of one byte: byte j
// (bits 8j to 8j + 7) becomes bit j. One multiplication puts each at its place in the top
// byte, and no two of its partial products meet.
u32 gatherBits(u64 bytes)
{
	return (u32)((bytes * 0x0102040810204080ull) >> 56);
}

// Whether the entries already come x, then y, then z, as one block's border list does.
bool inPositionOrder(const VoxelLightList &entries)
{
	const auto before = [](const std::pair<v3s16, u8> &a, const std::pair<v3s16, u8> &b) {
		if (a.first.X != b.first.X)
			return a.first.X < b.first.X;
		if (a.first.Y != b.first.Y)
			return a.first.Y < b.first.Y;
		return a.first.Z < b.first.Z;
	};
	return std::is_sorted(entries.begin(), entries.end(), before);
}

// Sorts positions, each present once, into the order of an ordered v3s16 set: x, then y,
// then z. Each entry is packed into one integer, position above light, so the sort only
// compares integers.
void sortByPosition(VoxelLightList &entries)
{
	const auto part = [](s16 c) { return (u64)(u16)(c + 32768); };
	const auto coordinate = [](u64 packed, int shift) {
		return (s16)((s32)((packed >> shift) & 0xffff) - 32768);
	};
	std::vector<u64> packed;
	packed.reserve(entries.size());
	for (const auto &entry : entries) {
		const v3s16 &p = entry.first;
		packed.push_back(part(p.X) << 40 | part(p.Y) << 24 | part(p.Z) << 8 | entry.second);
	}
	std::sort(packed.begin(), packed.end());
	for (size_t i = 0; i < packed.size(); i++) {
		const u64 e = packed[i];
		entries[i] = {v3s16(coordinate(e, 40), coordinate(e, 24), coordinate(e, 8)),
		              (u8)(e & 0xff)};
	}
}

// Stable: the entries in order of `bucket(entry)`, each below `buckets`, from `from` into
// `to`.
template <typename Bucket>
void distribute(const VoxelLightList &from, VoxelLightList &to, size_t buckets, Bucket bucket)
{
	std::vector<u32> next(buckets + 1, 0);
	for (const auto &entry : from)
		next[bucket(entry) + 1]++;
	for (size_t b = 1; b <= buckets; b++)
		next[b] += next[b - 1];
	for (const auto &entry : from)
		to[next[bucket(entry)]++] = entry;
}

// The same order without comparisons, for the border lists of a relight that lie packed in
// a small box: distributed by z, then, keeping that order, by the row of x and y. A box far
// larger than the list is left to the sort.
void sortInBox(VoxelLightList &entries)
{
	if (inPositionOrder(entries))
		return;
	v3s16 lo = entries[0].first;
	v3s16 hi = lo;
	for (const auto &entry : entries) {
		const v3s16 &p = entry.first;
		lo = v3s16(std::min(lo.X, p.X), std::min(lo.Y, p.Y), std::min(lo.Z, p.Z));
		hi = v3s16(std::max(hi.X, p.X), std::max(hi.Y, p.Y), std::max(hi.Z, p.Z));
	}
	const VoxelArea box(lo, hi);
	if (volumeOf(box) > (s64)entries.size() * 64) {
		sortByPosition(entries);
		return;
	}
	const s32 extent_y = (s32)hi.Y - lo.Y + 1;
	const s32 extent_z = (s32)hi.Z - lo.Z + 1;
	const s32 rows = ((s32)hi.X - lo.X + 1) * extent_y;
	VoxelLightList by_z(entries.size());
	distribute(entries, by_z, (size_t)extent_z,
	           [&](const std::pair<v3s16, u8> &e) { return (u32)(e.first.Z - lo.Z); });
	distribute(by_z, entries, (size_t)rows, [&](const std::pair<v3s16, u8> &e) {
		return (u32)((e.first.X - lo.X) * extent_y + (e.first.Y - lo.Y));
	});
}

// Facts of a row of `span` nodes along x from index i, at most 32: `judge(j)` gives those of
// the node at j as bits, fact k of node x landing as bit x of rows[k]. The middle nodes, from
// `edge` to `span - edge`, lie in one block; when they are all alike, as in sky and solid
// ground, they are judged once.
template <int N, typename Judge>
void rowFacts(const VoxelManipulator &vm, s32 i, int span, int edge, Judge judge, u32 (&rows)[N])
{
	static_assert(N <= 8, "one byte of facts per node");
	const auto add = [&rows](u32 facts, u32 mask) {
		for (int k = 0; k < N; k++)
			rows[k] |= (facts >> k & 1) ? mask : 0;
	};
	const int middle = span - 2 * edge;
	if (vm.sameNodes(i + edge, middle)) {
		add(judge(i + edge), ((1u << middle) - 1) << edge);
		for (int x = 0; x < edge; x++) {
			add(judge(i + x), 1u << x);
			add(judge(i + span - 1 - x), 1u << (span - 1 - x));
		}
		return;
	}
	// Eight nodes at a time, byte b of a word for node 8g + b, spread into the rows by
	// gatherBits.
	for (int g = 0; g * 8 < span; g++) {
		u64 group = 0;
		for (int b = 0; b < 8 && g * 8 + b < span; b++)
			group |= (u64)judge(i + g * 8 + b) << (b * 8);
		for (int k = 0; k < N; k++)
			rows[k] |= gatherBits((group >> k) & 0x0101010101010101ull) << (g * 8);
	}
}

bool onBlockEdge(s16 c)
{
	return c == 0 || c == MAP_BLOCKSIZE - 1;
}

// Finds sunlit nodes of a relit block whose visits by the light passes can change
// nothing. Spreading never raises a node above 13 and darkening from light 15 or less never
// takes sunlight away, so sunlight stays, as does the light of nodes that stop light. Works
// a block at a time in rows along x, one bit per node, with the nodes around the block.
class SunlitAmongSunlit
{
public:
	SunlitAmongSunlit(const VoxelManipulator &vm, LightBank bank, const INodeDefManager *ndef)
	    : m_vm(vm), m_lights(bank, ndef)
	{
	}

	struct Verdict {
		// Bit j for start + (0, 0, j). The node holds sunlight, and each face neighbour
		// holds it too or stops light: it need not start the spreading.
		u16 skip_source = 0;
		// The node holds sunlight, and each face neighbour is missing, holds sunlight or
		// stops light without being brighter than 16: no visit of it ever changes
		// anything, while darkening starts from light 15 or less.
		u16 never_changes = 0;
		// The column's block and the nodes around it lie in the area.
		bool in_area = false;
	};

	// For the column of a block along z from `start`, its node at z = 0. Nothing for a
	// block whose nodes around it are not all in the area, which a relight's area always
	// holds.
	Verdict operator()(const v3s16 &start)
	{
		const v3s16 blockpos = blockPosOfNode(start);
		if (!m_filled || blockpos != m_blockpos)
			fill(blockpos);
		Verdict verdict;
		verdict.in_area = m_usable;
		if (!m_usable)
			return verdict;
		const v3s16 rel = start - blockpos * MAP_BLOCKSIZE;
		verdict.skip_source = m_skip[rel.X][rel.Y];
		verdict.never_changes = m_never[rel.X][rel.Y];
		return verdict;
	}

private:
	// Rows of 18 nodes from x = -1 to 16, for y and z from -1 to 16, bit x + 1 each.
	static constexpr int SPAN = MAP_BLOCKSIZE + 2;
	typedef u32 Rows[SPAN][SPAN];

	void fill(const v3s16 &blockpos)
	{
		m_filled = true;
		m_blockpos = blockpos;
		const VoxelArea box = nodesAroundBlock(blockpos, 1);
		const v3s16 corner = box.min_corner;
		m_usable = m_vm.m_area.contains(box);
		if (!m_usable)
			return;
		Rows sunlit, stops_or_sunlit, never_disturbs;
		for (int z = 0; z < SPAN; z++)
			for (int y = 0; y < SPAN; y++)
				readRow(corner + v3s16(0, y, z), sunlit[z][y],
				        stops_or_sunlit[z][y], never_disturbs[z][y]);
		std::memset(m_skip, 0, sizeof(m_skip));
		std::memset(m_never, 0, sizeof(m_never));
		for (int z = 0; z < MAP_BLOCKSIZE; z++)
			for (int y = 0; y < MAP_BLOCKSIZE; y++) {
				const u32 own = sunlit[z + 1][y + 1];
				addRow(m_never, z, y, (own & around(never_disturbs, z, y)) >> 1);
				const bool inner_yz = !onBlockEdge(y) && !onBlockEdge(z);
				const u32 inner_x = 0x7ffe;
				if (inner_yz)
					addRow(m_skip, z, y,
					       ((own & around(stops_or_sunlit, z, y)) >> 1) &
					           inner_x);
			}
	}

	// Turns row (z, y) along x, bit x each from x = 0 on, into bit z of the block's
	// columns along z; a whole row, as in the sky, in one pass over x.
	static void addRow(u16 (&columns)[MAP_BLOCKSIZE][MAP_BLOCKSIZE], int z, int y, u32 row)
	{
		const u16 bit = (u16)(1u << z);
		const u32 whole_row = (1u << MAP_BLOCKSIZE) - 1;
		row &= whole_row;
		if (row == whole_row) {
			for (int x = 0; x < MAP_BLOCKSIZE; x++)
				columns[x][y] |= bit;
			return;
		}
		for (u32 bits = row; bits != 0; bits &= bits - 1)
			columns[__builtin_ctz(bits)][y] |= bit;
	}

	// The nodes of block row (z, y) whose six face neighbours all have the bit.
	static u32 around(const Rows &rows, int z, int y)
	{
		const u32 row = rows[z + 1][y + 1];
		return (row << 1) & (row >> 1) & rows[z + 1][y] & rows[z + 1][y + 2] &
		       rows[z][y + 1] & rows[z + 2][y + 1];
	}

	void readRow(const v3s16 &start, u32 &sunlit, u32 &stops_or_sunlit, u32 &never_disturbs)
	{
		enum { SUNLIT, STOPS_OR_SUNLIT, NEVER_DISTURBS, FACTS };
		const auto judge = [this](s32 j) {
			const u8 flags = m_vm.m_flags[j];
			bool propagates;
			const u8 light = m_lights.light(m_vm.m_data[j], propagates);
			const bool lit = light == SUNLIGHT_LEVEL;
			const bool absent = flags & (VOXEL_UNLOADED | VOXEL_MISSING);
			const bool disturbs_not =
			    (flags & VOXEL_MISSING) ||
			    (!(flags & VOXEL_UNLOADED) &&
			     (lit || (!propagates && light <= SUNLIGHT_LEVEL + 1)));
			return (u32)(lit && !absent) << SUNLIT |
			       (u32)(lit || !propagates) << STOPS_OR_SUNLIT |
			       (u32)disturbs_not << NEVER_DISTURBS;
		};
		u32 rows[FACTS] = {};
		rowFacts(m_vm, m_vm.m_area.index(start), SPAN, 1, judge, rows);
		sunlit = rows[SUNLIT];
		stops_or_sunlit = rows[STOPS_OR_SUNLIT];
		never_disturbs = rows[NEVER_DISTURBS];
	}

	const VoxelManipulator &m_vm;
	NodeLightCache m_lights;
	bool m_filled = false;
	bool m_usable = false;
	v3s16 m_blockpos;
	// Columns along z of the block, by x and y, bit z each.
	u16 m_skip[MAP_BLOCKSIZE][MAP_BLOCKSIZE];
	u16 m_never[MAP_BLOCKSIZE][MAP_BLOCKSIZE];
};

// Adds `found` to the spreading's sources but for the sunlit ones that need not start it,
// and the sunlit nodes no visit can change to `never_changes`. Sources come mostly in
// columns of a block along z, as the sunlight pass finds them, and are judged a column at
// a time. Both sets cover the manipulator's area.
void addJudgedSources(const VoxelManipulator &vm, LightBank bank, const INodeDefManager *ndef,
                      const std::vector<v3s16> &found, VoxelPosBitSet &sources,
                      VoxelPosBitSet &never_changes)
{
	SunlitAmongSunlit judge(vm, bank, ndef);
	for (size_t i = 0; i < found.size();) {
		const v3s16 &p = found[i];
		const v3s16 start(p.X, p.Y, (s16)(blockPosOfNode(p).Z * MAP_BLOCKSIZE));
		u32 column = 0;
		for (; i < found.size() && found[i].X == p.X && found[i].Y == p.Y &&
		       found[i].Z >= start.Z && found[i].Z < start.Z + MAP_BLOCKSIZE;
		     i++)
			column |= 1u << (found[i].Z - start.Z);
		const SunlitAmongSunlit::Verdict verdict = judge(start);
		const u32 spread_from = column & ~(u32)verdict.skip_source;
		const u32 unchanging = column & verdict.never_changes;
		if (verdict.in_area) {
			sources.insertRun(start, spread_from);
			never_changes.insertRun(start, unchanging);
			continue;
		}
		for (int z = 0; z < MAP_BLOCKSIZE; z++) {
			if (spread_from >> z & 1)
				sources.insert(start + v3s16(0, 0, z));
			if (unchanging >> z & 1)
				never_changes.insert(start + v3s16(0, 0, z));
		}
	}
}

// Rows by z and y, bit x each, of fact `fact`, turned into columns by x and y, bit z each; a
// whole row, common in unlit blocks, gives its bit to every x at once.
template <int SPAN>
void turnRows(const u32 (&rows)[SPAN][SPAN][2], int fact, u32 (&columns)[SPAN][SPAN])
{
	const u32 whole_row = (1u << SPAN) - 1;
	for (int y = 0; y < SPAN; y++) {
		u32 whole = 0;
		for (int z = 0; z < SPAN; z++) {
			const u32 row = rows[z][y][fact];
			if (row == whole_row) {
				whole |= 1u << z;
				continue;
			}
			for (u32 bits = row; bits != 0; bits &= bits - 1)
				columns[__builtin_ctz(bits)][y] |= 1u << z;
		}
		for (int x = 0; x < SPAN; x++)
			columns[x][y] |= whole;
	}
}

// Adds to `quiet` the nodes of the block and around it whose face neighbours are all dark,
// missing or in `never_changes`, read before the passes, and to `settled` those of them that
// are missing, or dark and stopping light; nothing when the nodes two around the block are
// not all in the manipulator, which must hold no unloaded position. The nodes are read in
// rows along x, where alike nodes lie side by side, and the sets are worked in rows along
// z, as they keep runs of z together.
void findQuietNodes(const VoxelManipulator &vm, NodeLightCache &lights, const v3s16 &blockpos,
                    const VoxelPosBitSet &never_changes, VoxelPosBitSet &quiet,
                    VoxelPosBitSet &settled)
{
	// The box two nodes around the block.
	constexpr int SPAN = MAP_BLOCKSIZE + 4;
	const VoxelArea box = nodesAroundBlock(blockpos, 2);
	const v3s16 corner = box.min_corner;
	if (!vm.m_area.contains(box))
		return;
	enum { DARK, SETTLED };
	const auto judge = [&](s32 j) {
		if (vm.m_flags[j] & VOXEL_MISSING)
			return (u32)(1 << DARK | 1 << SETTLED);
		bool propagates;
		const bool dark = lights.light(vm.m_data[j], propagates) == 0;
		return (u32)dark << DARK | (u32)(dark && !propagates) << SETTLED;
	};
	u32 rows[SPAN][SPAN][2] = {};
	for (int z = 0; z < SPAN; z++)
		for (int y = 0; y < SPAN; y++)
			rowFacts(vm, vm.m_area.index(corner + v3s16(0, y, z)), SPAN, 2, judge,
			         rows[z][y]);
	u32 calm[SPAN][SPAN] = {};
	u32 stays_dark[SPAN][SPAN] = {};
	turnRows(rows, DARK, calm);
	turnRows(rows, SETTLED, stays_dark);
	for (int x = 0; x < SPAN; x++)
		for (int y = 0; y < SPAN; y++)
			calm[x][y] |= never_changes.runBits(corner + v3s16(x, y, 0), SPAN);
	const u32 inner = ((1u << (SPAN - 1)) - 1) & ~1u;
	for (int x = 1; x < SPAN - 1; x++)
		for (int y = 1; y < SPAN - 1; y++) {
			const u32 row = calm[x][y];
			const u32 all = (row << 1) & (row >> 1) & calm[x][y - 1] & calm[x][y + 1] &
			                calm[x - 1][y] & calm[x + 1][y] & inner;
			quiet.insertRun(corner + v3s16(x, y, 0), all);
			settled.insertRun(corner + v3s16(x, y, 0), all & stays_dark[x][y]);
		}
}

// The nodes within two of a block, by rows along x: what a spreading visit reads of each.
// A missing node counts as dark and stopping light, which only makes the checks stricter.
class LightRows
{
public:
	static constexpr int SPAN = MAP_BLOCKSIZE + 4;

	// False when the nodes are not all in the manipulator.
	bool read(const VoxelManipulator &vm, NodeLightCache &lights, const v3s16 &blockpos)
	{
		const VoxelArea box = nodesAroundBlock(blockpos, 2);
		const v3s16 corner = box.min_corner;
		if (!vm.m_area.contains(box))
			return false;
		for (int z = 0; z < SPAN; z++)
			for (int y = 0; y < SPAN; y++)
				readRow(vm, lights, vm.m_area.index(corner + v3s16(0, y, z)),
				        m_rows[z][y]);
		return true;
	}

	// Whether no visit of a node within one of the block raises a neighbour or sends the
	// next wave to a node further out.
	bool raisesNothing() const
	{
		const auto edge = [](int c) { return c == 0 || c == SPAN - 1; };
		for (int z = 1; z < SPAN - 1; z++)
			for (int y = 1; y < SPAN - 1; y++) {
				const Row &row = m_rows[z][y];
				if (!quietWithin(row) ||
				    !quietBeside(row, m_rows[z - 1][y], edge(z - 1)) ||
				    !quietBeside(row, m_rows[z + 1][y], edge(z + 1)) ||
				    !quietBeside(row, m_rows[z][y - 1], edge(y - 1)) ||
				    !quietBeside(row, m_rows[z][y + 1], edge(y + 1)))
					return false;
			}
		return true;
	}

private:
	static constexpr int MIDDLE = 2;
	static constexpr int MIDDLE_END = SPAN - 2;
	struct Row {
		u8 light[SPAN];
		u8 propagates[SPAN];
		// The light a visit of the node raises neighbours to, and the brightest
		// neighbour it leaves out of the next wave.
		u8 raises_to[SPAN];
		u8 brightest_left[SPAN];
		// The 16 nodes from MIDDLE on, one block's row, are all alike.
		bool alike_middle;
	};

	static void readNode(const VoxelManipulator &vm, NodeLightCache &lights, s32 j, Row &row,
	                     int x)
	{
		bool propagates = false;
		const bool missing = vm.m_flags[j] & VOXEL_MISSING;
		const u8 light = missing ? 0 : lights.light(vm.m_data[j], propagates);
		row.light[x] = light;
		row.propagates[x] = !missing && propagates;
		row.raises_to[x] = diminishLight(light);
		row.brightest_left[x] = undiminishLight(light);
	}

	// Node `from` of the row copied to the `count` nodes after it.
	static void repeatNode(Row &row, int from, int count)
	{
		std::memset(row.light + from + 1, row.light[from], count);
		std::memset(row.propagates + from + 1, row.propagates[from], count);
		std::memset(row.raises_to + from + 1, row.raises_to[from], count);
		std::memset(row.brightest_left + from + 1, row.brightest_left[from], count);
	}

	static void readRow(const VoxelManipulator &vm, NodeLightCache &lights, s32 i, Row &row)
	{
		row.alike_middle = true;
		if (vm.sameNodes(i, SPAN)) {
			readNode(vm, lights, i, row, 0);
			repeatNode(row, 0, SPAN - 1);
			return;
		}
		for (int x : {0, 1, MIDDLE_END, SPAN - 1})
			readNode(vm, lights, i + x, row, x);
		row.alike_middle = vm.sameNodes(i + MIDDLE, MIDDLE_END - MIDDLE);
		if (!row.alike_middle) {
			for (int x = MIDDLE; x < MIDDLE_END; x++)
				readNode(vm, lights, i + x, row, x);
			return;
		}
		readNode(vm, lights, i + MIDDLE, row, MIDDLE);
		repeatNode(row, MIDDLE, MIDDLE_END - MIDDLE - 1);
	}

	// A visit of node x of row v raises the neighbour n of row r, or, when n lies `beyond`
	// the visited nodes, sends the next wave there.
	static bool stirs(const Row &v, int x, const Row &r, int n, bool beyond)
	{
		return (r.propagates[n] && r.light[n] < v.raises_to[x]) ||
		       (beyond && r.light[n] > v.brightest_left[x]);
	}

	// Visits of the row's nodes from x = 1 to SPAN - 2 against their neighbours in it.
	// Alike nodes side by side leave each other alone.
	static bool quietWithin(const Row &row)
	{
		const auto pair = [&](int x, int n) {
			return !stirs(row, x, row, n, n == 0 || n == SPAN - 1);
		};
		if (!row.alike_middle) {
			for (int x = 1; x < SPAN - 1; x++)
				if (!pair(x, x - 1) || !pair(x, x + 1))
					return false;
			return true;
		}
		return pair(1, 0) && pair(1, 2) && pair(2, 1) && pair(MIDDLE_END - 1, MIDDLE_END) &&
		       pair(MIDDLE_END, MIDDLE_END - 1) && pair(MIDDLE_END, SPAN - 1);
	}

	// The same against the neighbours in the next row, all `beyond` or none.
	static bool quietBeside(const Row &row, const Row &next, bool beyond)
	{
		const auto pair = [&](int x) { return !stirs(row, x, next, x, beyond); };
		if (!pair(1) || !pair(MIDDLE_END))
			return false;
		if (row.alike_middle && next.alike_middle)
			return pair(MIDDLE);
		for (int x = MIDDLE; x < MIDDLE_END; x++)
			if (!pair(x))
				return false;
		return true;
	}

	Row m_rows[SPAN][SPAN];
};

// Whether the light passes would store nothing, for retraction that darkens nothing, as from
// dark blocks. Sources then lie in the blocks or beside their borders, so when no visit near
// the blocks raises anything or leads further, no light changes; with nothing unloaded, no
// emerge is called either.
bool passesChangeNothing(const VoxelManipulator &vm, NodeLightCache &lights,
                         const MapBlockPtrMap &blocks)
{
	if (vm.mayHoldUnloaded())
		return false;
	LightRows rows;
	for (const auto &entry : blocks)
		if (!rows.read(vm, lights, entry.first) || !rows.raisesNothing())
			return false;
	return true;
}

// Whether the block's nodes are all one that is no emitter, as for sky or solid ground;
// `darkened` is then each node darkened and `oldlight` the light each had.
bool darkensAlike(const MapNode *nodes, NodeLightCache &lights, MapNode &darkened, u8 &oldlight)
{
	// Each node against the one before it, in one comparison of overlapping runs.
	if (std::memcmp(nodes + 1, nodes, (MAP_BLOCK_NODECOUNT - 1) * sizeof(MapNode)) != 0)
		return false;
	darkened = nodes[0];
	u8 source;
	oldlight = lights.darken(darkened, source);
	return source == 0;
}

// The border nodes of the block at `base` in position order, each with the light
// `oldlight(i)` gives for its index i in the block.
template <typename OldLight>
void addBorderNodes(const v3s16 &base, OldLight oldlight, VoxelLightList &unlight_from)
{
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
		for (s16 y = 0; y < MAP_BLOCKSIZE; y++) {
			const s16 step = onBlockEdge(x) || onBlockEdge(y) ? 1 : MAP_BLOCKSIZE - 1;
			for (s16 z = 0; z < MAP_BLOCKSIZE; z += step)
				unlight_from.emplace_back(
				    base + v3s16(x, y, z),
				    oldlight((z * MAP_BLOCKSIZE + y) * MAP_BLOCKSIZE + x));
		}
}

// The position in its block of the node at index i, x fastest.
v3s16 positionInBlock(s32 i)
{
	return v3s16((s16)(i % MAP_BLOCKSIZE), (s16)(i / MAP_BLOCKSIZE % MAP_BLOCKSIZE),
	             (s16)(i / (MAP_BLOCKSIZE * MAP_BLOCKSIZE)));
}

// The block of the node looked up last, so that runs of nearby nodes skip the map's trees.
class BlockCursor
{
public:
	explicit BlockCursor(Map &map) : m_map(map) {}

	// Throws InvalidPositionException when the block is not loaded.
	MapBlock *blockOf(const v3s16 &p, v3s16 &relpos)
	{
		const v3s16 blockpos = blockPosOfNode(p);
		if (!m_block || blockpos != m_blockpos) {
			m_block = nullptr;
			m_block = m_map.findBlockOrThrow(blockpos);
			m_blockpos = blockpos;
		}
		relpos = p - blockpos * MAP_BLOCKSIZE;
		return m_block;
	}

	// NULL when the block is not loaded or is a dummy.
	MapBlock *realBlockOf(const v3s16 &p, v3s16 &relpos)
	{
		try {
			MapBlock *block = blockOf(p, relpos);
			return block->isDummy() ? nullptr : block;
		} catch (InvalidPositionException &) {
			return nullptr;
		}
	}

private:
	Map &m_map;
	MapBlock *m_block = nullptr;
	v3s16 m_blockpos;
};

} // namespace

MapEditEvent *MapEditEvent::clone() const
{
	MapEditEvent *event = new MapEditEvent();
	event->type = type;
	event->position = position;
	event->node = node;
	event->changed_blocks = changed_blocks;
	return event;
}

Map::Map(IGameDef *gamedef) : m_dout(infostream), m_gamedef(gamedef) {}

Map::~Map()
{
	m_sector_cache = nullptr;
	m_sectors.clear();
}

void Map::drop()
{
	delete this;
}

MapSector *Map::emergeSector(v2s16 /*p2d*/, MapBlockPtrMap & /*changed_blocks*/)
{
	return nullptr;
}

MapSector *Map::emergeSector(v2s16 /*p2d*/)
{
	return nullptr;
}

MapBlock *Map::emergeBlock(v3s16 blockpos, bool /*allow_generate*/)
{
	return findBlock(blockpos);
}

bool Map::save(u32 /*level*/)
{
	assertionFailed("0", __FILE__, __LINE__, "Map::save");
}

bool Map::saveBlock(MapBlock * /*block*/)
{
	return true;
}

void Map::printInfo(std::ostream &out) const
{
	out << "Map: ";
}

const INodeDefManager *Map::getNodeDefManager() const
{
	return m_gamedef->getNodeDefManager();
}

void Map::registerReceiver(MapEventReceiver *receiver)
{
	m_receivers.insert(receiver);
}

void Map::dispatchEvent(MapEditEvent *event)
{
	for (MapEventReceiver *receiver : m_receivers)
		receiver->receiveMapEditEvent(event);
}

MapSector *Map::findSector(v2s16 p2d)
{
	if (m_sector_cache && m_sector_cache_p == p2d)
		return m_sector_cache;
	auto it = m_sectors.find(p2d);
	if (it == m_sectors.end())
		return nullptr;
	m_sector_cache = it->second.get();
	m_sector_cache_p = p2d;
	return m_sector_cache;
}

MapSector *Map::findSectorOrThrow(v2s16 p2d)
{
	MapSector *sector = findSector(p2d);
	if (!sector)
		throw InvalidPositionException();
	return sector;
}

MapBlock *Map::findBlock(v3s16 blockpos)
{
	MapSector *sector = findSector(v2s16(blockpos.X, blockpos.Z));
	if (!sector)
		return nullptr;
	return sector->getBlockCached(blockpos.Y);
}

MapBlock *Map::findBlockOrThrow(v3s16 blockpos)
{
	MapBlock *block = findBlock(blockpos);
	if (!block)
		throw InvalidPositionException();
	return block;
}

MapBlock *Map::blockOfNode(v3s16 p, v3s16 &relpos)
{
	const v3s16 blockpos = blockPosOfNode(p);
	relpos = p - blockpos * MAP_BLOCKSIZE;
	return findBlock(blockpos);
}

MapNode Map::getNodeOrIgnore(v3s16 p)
{
	v3s16 relpos;
	MapBlock *block = blockOfNode(p, relpos);
	if (!block)
		return MapNode(CONTENT_IGNORE);
	return block->getNodeNoCheck(relpos);
}

MapNode Map::getNode(v3s16 p)
{
	v3s16 relpos;
	MapBlock *block = blockOfNode(p, relpos);
	if (!block)
		throw InvalidPositionException();
	return block->getNodeNoCheck(relpos);
}

void Map::setNode(v3s16 p, MapNode n)
{
	v3s16 relpos;
	MapBlock *block = blockOfNode(p, relpos);
	if (!block)
		throw InvalidPositionException();
	if (n.getContent() != CONTENT_IGNORE) {
		block->setNodeNoCheck(relpos, n);
		return;
	}
	const std::string &old_name = getNodeDefManager()->get(block->getNodeNoCheck(relpos)).name;
	errorstream << "Map::setNode(): Not allowing to place CONTENT_IGNORE"
	            << " while trying to replace \"" << old_name << "\" at " << posText(p)
	            << " (block " << posText(block->getPos()) << ")" << std::endl;
	printDebugStacksTo(infostream);
}

bool Map::hasDayNightDifference(v3s16 blockpos)
{
	for (const v3s16 &dir : DAY_NIGHT_LOOKUP_ORDER) {
		MapBlock *block = findBlock(blockpos + dir);
		if (block && block->getDayNightDiff())
			return true;
	}
	return false;
}

void Map::retractLight(LightBank bank, const VoxelLightMap &from_nodes, VoxelPosSet &light_sources,
                       MapBlockPtrMap &modified_blocks)
{
	const INodeDefManager *ndef = getNodeDefManager();
	BlockCursor cursor(*this);
	VoxelLightMap wave = from_nodes;
	while (!wave.empty()) {
		VoxelLightMap darkened;
		for (const auto &from : wave) {
			v3s16 relpos;
			if (!cursor.realBlockOf(from.first, relpos))
				continue;
			for (const v3s16 &dir : FACE_DIRS) {
				const v3s16 p = from.first + dir;
				try {
					MapBlock *block = cursor.blockOf(p, relpos);
					MapNode n = block->getNode(relpos);
					const u8 light = n.getLight(bank, ndef);
					if (light >= from.second) {
						light_sources[p] = true;
						continue;
					}
					if (light == 0 || !ndef->get(n).light_propagates)
						continue;
					n.setLight(bank, 0, ndef);
					block->setNode(relpos, n);
					darkened.emplace(p, light);
					addModified(modified_blocks, block);
				} catch (InvalidPositionException &) {
				}
			}
		}
		wave = std::move(darkened);
	}
}

void Map::retractLightAround(LightBank bank, v3s16 p, u8 oldlight, VoxelPosSet &light_sources,
                             MapBlockPtrMap &modified_blocks)
{
	retractLight(bank, VoxelLightMap{{p, oldlight}}, light_sources, modified_blocks);
}

void Map::floodLight(LightBank bank, const VoxelPosSet &from_nodes, MapBlockPtrMap &modified_blocks)
{
	const INodeDefManager *ndef = getNodeDefManager();
	BlockCursor cursor(*this);
	VoxelPosSet wave = from_nodes;
	while (!wave.empty()) {
		VoxelPosSet lit;
		for (const auto &from : wave) {
			v3s16 relpos;
			const MapBlock *source = cursor.realBlockOf(from.first, relpos);
			if (!source)
				continue;
			const u8 oldlight = source->getNodeNoCheck(relpos).getLight(bank, ndef);
			const u8 newlight = diminishLight(oldlight);
			for (const v3s16 &dir : FACE_DIRS) {
				const v3s16 p = from.first + dir;
				try {
					MapBlock *block = cursor.blockOf(p, relpos);
					MapNode n = block->getNode(relpos);
					const u8 light = n.getLight(bank, ndef);
					const ContentFeatures &f = ndef->get(n);
					bool touched = false;
					// Brighter than this node explains: it must spread on its
					// own.
					if (light > undiminishLight(oldlight)) {
						lit[p] = true;
						touched = true;
					}
					// A node that stores no light would be lit again on every
					// wave.
					if (light < newlight && f.light_propagates &&
					    f.paramtype == CPT_LIGHT) {
						n.setLight(bank, newlight, ndef);
						block->setNode(relpos, n);
						lit[p] = true;
						touched = true;
					}
					if (touched)
						addModified(modified_blocks, block);
				} catch (InvalidPositionException &) {
				}
			}
		}
		wave = std::move(lit);
	}
}

void Map::floodLightAround(LightBank bank, v3s16 p, MapBlockPtrMap &modified_blocks)
{
	floodLight(bank, VoxelPosSet{{p, true}}, modified_blocks);
}

v3s16 Map::findBrightestNeighbour(LightBank bank, v3s16 p)
{
	const INodeDefManager *ndef = getNodeDefManager();
	bool found = false;
	u8 brightest = 0;
	v3s16 brightest_pos;
	for (const v3s16 &dir : FACE_DIRS) {
		u8 light;
		try {
			light = getNode(p + dir).getLight(bank, ndef);
		} catch (InvalidPositionException &) {
			continue;
		}
		if (found && light <= brightest)
			continue;
		found = true;
		brightest = light;
		brightest_pos = p + dir;
	}
	if (!found)
		throw InvalidPositionException();
	return brightest_pos;
}

s16 Map::carrySunlightDown(v3s16 start, MapBlockPtrMap &modified_blocks)
{
	const INodeDefManager *ndef = getNodeDefManager();
	s32 y = start.Y;
	for (; y >= LOWEST_Y; y--) {
		v3s16 relpos;
		MapBlock *block = blockOfNode(v3s16(start.X, y, start.Z), relpos);
		if (!block || block->isDummy())
			break;
		MapNode n = block->getNodeNoCheck(relpos);
		if (!ndef->get(n).sunlight_propagates)
			break;
		n.setLight(LIGHTBANK_DAY, SUNLIGHT_LEVEL, ndef);
		block->setNode(relpos, n);
		addModified(modified_blocks, block);
	}
	return (s16)(y + 1);
}

void Map::darkenBlock(LightBank bank, MapBlock *block, LightingWork &work)
{
	NodeLightCache lights(bank, getNodeDefManager());
	const v3s16 base = block->getPosRelative();
	// Callers pass real blocks only, so every position can be read straight.
	const MapNode *nodes = block->nodesNoCheck();
	MapNode darkened;
	u8 alike_oldlight;
	if (darkensAlike(nodes, lights, darkened, alike_oldlight)) {
		if (!(darkened == nodes[0])) {
			work.all_alike = false;
			block->editNodes([&](MapNode *all) {
				std::fill(all, all + MAP_BLOCK_NODECOUNT, darkened);
				return MAP_BLOCK_NODECOUNT;
			});
		}
		work.alike_borders.emplace_back(block->getPos(), alike_oldlight);
		return;
	}
	work.all_alike = false;
	// Darkened in memory order; the border nodes are listed after, in position order, so
	// that one block's list needs no sorting.
	u8 oldlights[MAP_BLOCK_NODECOUNT];
	block->editNodes([&](MapNode *all) {
		s32 changed = 0;
		for (s32 i = 0; i < MAP_BLOCK_NODECOUNT; i++) {
			// Light lives in param1 only. An unchanged node leaves the block's
			// modified state alone.
			const u8 old_param1 = all[i].param1;
			u8 source;
			oldlights[i] = lights.darken(all[i], source);
			changed += all[i].param1 != old_param1;
			// Emitters must light their surroundings again.
			if (source > 0)
				work.light_sources.push_back(base + positionInBlock(i));
		}
		return changed;
	});
	addBorderNodes(
	    base, [&](s32 i) { return oldlights[i]; }, work.unlight_from);
}

void Map::darkenColumnFrom(LightBank bank, MapBlock *block, LightingWork &work,
                           MapBlockPtrMap &modified_blocks)
{
	while (block && !block->isDummy()) {
		addModified(modified_blocks, block);
		const bool first_time = work.blocks.emplace(block->getPos(), block).second;
		const size_t unlight_count = work.unlight_from.size();
		const size_t alike_count = work.alike_borders.size();
		darkenBlock(bank, block, work);
		// The light a border node had first counts, so a block darkened again adds none.
		if (!first_time) {
			work.unlight_from.resize(unlight_count);
			work.alike_borders.resize(alike_count);
		}
		if (bank == LIGHTBANK_NIGHT)
			return;
		work.sunlit_blocks.push_back(block);
		work.sunlit_at.push_back(work.light_sources.size());
		work.sunlit_rows.resize(work.sunlit_rows.size() + MapBlock::SUNLIT_ROWS);
		const bool below_valid = block->propagateSunlight(
		    &work.sunlit_rows[work.sunlit_rows.size() - MapBlock::SUNLIT_ROWS]);
		if (below_valid)
			return;
		// The sunlight pass only disagrees after reading the block below.
		block = findBlock(block->getPos() - v3s16(0, 1, 0));
		if (!block)
			assertionFailed("0", __FILE__, __LINE__, "Map::updateLighting");
	}
}

void Map::listFoundNodes(LightingWork &work)
{
	for (const auto &alike : work.alike_borders)
		addBorderNodes(
		    alike.first * MAP_BLOCKSIZE, [&](s32) { return alike.second; },
		    work.unlight_from);
	if (work.sunlit_blocks.empty())
		return;
	size_t count = work.light_sources.size();
	for (u16 row : work.sunlit_rows)
		count += __builtin_popcount(row);
	std::vector<v3s16> listed;
	listed.reserve(count);
	const auto copy = [&](size_t from, size_t to) {
		listed.insert(listed.end(), work.light_sources.begin() + from,
		              work.light_sources.begin() + to);
	};
	size_t from = 0;
	for (size_t k = 0; k < work.sunlit_blocks.size(); k++) {
		copy(from, work.sunlit_at[k]);
		from = work.sunlit_at[k];
		work.sunlit_blocks[k]->appendSunlitSources(
		    &work.sunlit_rows[k * MapBlock::SUNLIT_ROWS], listed);
	}
	copy(from, work.light_sources.size());
	work.light_sources.swap(listed);
}

void Map::relightInManipulator(LightBank bank, LightingWork &work, MapBlockPtrMap &modified_blocks,
                               ManualMapVoxelManipulator &vmanip)
{
	// Growing once keeps initialEmerge from moving the arrays for every block, unless the
	// blocks lie so far apart that the one box would be mostly empty.
	VoxelArea whole;
	s64 summed_volume = 0;
	for (const auto &entry : work.blocks) {
		const VoxelArea range = blockRangeNodes(entry.first, 1);
		whole.addArea(range);
		summed_volume += volumeOf(range);
	}
	if (volumeOf(whole) <= summed_volume)
		vmanip.addArea(whole);

	for (const auto &entry : work.blocks) {
		// Darkening changed the block in the map after the manipulator may have copied it.
		vmanip.forgetBlock(entry.first);
		vmanip.initialEmerge(entry.first - v3s16(1, 1, 1), entry.first + v3s16(1, 1, 1));
		if (entry.second->getLightingExpired())
			entry.second->setLightingExpired(false);
	}
	const INodeDefManager *ndef = getNodeDefManager();
	NodeLightCache lights(bank, ndef);
	// Sky above sky and ground below ground, as the generator hands them over. Blocks that
	// darkening left as they were had no light, so retraction only finds sources.
	if (work.all_alike && passesChangeNothing(vmanip, lights, work.blocks))
		return;
	listFoundNodes(work);
	// Position order, as a map would give; a vector spares tens of thousands of tree nodes.
	sortInBox(work.unlight_from);
	VoxelPosBitSet light_sources(vmanip.m_area);
	VoxelPosBitSet needs_no_visit(vmanip.m_area);
	addJudgedSources(vmanip, bank, ndef, work.light_sources, light_sources, needs_no_visit);
	// Darkening from brighter than sunlight could take sunlight away.
	const bool darkens_sunlight =
	    std::any_of(work.unlight_from.begin(), work.unlight_from.end(),
	                [](const std::pair<v3s16, u8> &e) { return e.second > SUNLIGHT_LEVEL; });
	// Dark nodes among dark ones, as darkening the blocks' borders leaves many, need no
	// visit in the first wave while they stay dark.
	VoxelPosBitSet quiet(vmanip.m_area);
	VoxelPosBitSet settled(vmanip.m_area);
	const bool use_quiet = !darkens_sunlight && !vmanip.mayHoldUnloaded();
	if (use_quiet) {
		for (const auto &entry : work.blocks)
			findQuietNodes(vmanip, lights, entry.first, needs_no_visit, quiet, settled);
	}
	// The manipulator held what the map holds, so only blocks the passes stored light in
	// can differ.
	VoxelArea written;
	vmanip.unspreadLight(bank, work.unlight_from, light_sources, ndef, &written);
	// Settled quiet nodes are still dark when the first wave reaches them, as retraction
	// stores only darkness and spreading only raises nodes that let light through, so they
	// are passed over in it (a visit would add nothing the wave does not add anyway):
	// taken out at once, they cost the wave nothing.
	light_sources.subtract(settled);
	vmanip.spreadLight(bank, light_sources, ndef, &written,
	                   darkens_sunlight ? nullptr : &needs_no_visit,
	                   use_quiet ? &quiet : nullptr);
	vmanip.blitBack(modified_blocks, written);
}

void Map::updateLighting(LightBank bank, const MapBlockPtrMap &blocks,
                         MapBlockPtrMap &modified_blocks)
{
	ManualMapVoxelManipulator vmanip(this);
	updateLighting(bank, blocks, modified_blocks, vmanip);
}

void Map::updateLighting(LightBank bank, const MapBlockPtrMap &blocks,
                         MapBlockPtrMap &modified_blocks, ManualMapVoxelManipulator &vmanip)
{
	if (bank != LIGHTBANK_DAY && bank != LIGHTBANK_NIGHT)
		assertionFailed("0", __FILE__, __LINE__, "Map::updateLighting");
	LightingWork work;
	// Each block lists its 16³ - 14³ border nodes; grown once instead of by doubling.
	constexpr s32 INNER = MAP_BLOCKSIZE - 2;
	work.unlight_from.reserve(blocks.size() * (MAP_BLOCK_NODECOUNT - INNER * INNER * INNER));
	for (const auto &entry : blocks)
		darkenColumnFrom(bank, entry.second, work, modified_blocks);
	relightInManipulator(bank, work, modified_blocks, vmanip);
}

void Map::updateLightingBothBanks(const MapBlockPtrMap &blocks, MapBlockPtrMap &modified_blocks)
{
	// The write-back leaves the manipulator holding what the map holds, so the night bank
	// copies in only the blocks it darkens.
	ManualMapVoxelManipulator vmanip(this);
	updateLightingBothBanks(blocks, modified_blocks, vmanip);
}

void Map::updateLightingBothBanks(const MapBlockPtrMap &blocks, MapBlockPtrMap &modified_blocks,
                                  ManualMapVoxelManipulator &vmanip)
{
	updateLighting(LIGHTBANK_DAY, blocks, modified_blocks, vmanip);
	updateLighting(LIGHTBANK_NIGHT, blocks, modified_blocks, vmanip);
	updateDayNightDiffs(modified_blocks);
}

bool Map::isUnderSunlight(v3s16 p)
{
	try {
		return getNode(p + v3s16(0, 1, 0)).getLight(LIGHTBANK_DAY, getNodeDefManager()) ==
		       SUNLIGHT_LEVEL;
	} catch (InvalidPositionException &) {
		// Nothing loaded above: open sky is the likelier guess.
		return true;
	}
}

void Map::darkenSunlitColumnBelow(v3s16 p, VoxelPosSet &light_sources,
                                  MapBlockPtrMap &modified_blocks)
{
	const INodeDefManager *ndef = getNodeDefManager();
	for (s32 y = p.Y - 1; y >= LOWEST_Y; y--) {
		const v3s16 below(p.X, y, p.Z);
		v3s16 relpos;
		MapBlock *block = blockOfNode(below, relpos);
		if (!block || block->isDummy())
			return;
		MapNode n = block->getNodeNoCheck(relpos);
		if (n.getLight(LIGHTBANK_DAY, ndef) != SUNLIGHT_LEVEL)
			return;
		retractLightAround(LIGHTBANK_DAY, below, SUNLIGHT_LEVEL, light_sources,
		                   modified_blocks);
		n.setLight(LIGHTBANK_DAY, 0, ndef);
		setNode(below, n);
		addModified(modified_blocks, block);
	}
}

void Map::createNodeMetadata(v3s16 p, const std::string &name, const std::string &owner)
{
	NodeMetadata *meta = NodeMetadata::create(name, m_gamedef);
	if (!meta) {
		errorstream << "Failed to create node metadata \"" << name << "\"" << std::endl;
		return;
	}
	meta->setOwner(owner);
	setNodeMetadata(p, meta);
}

void Map::wakeLiquids(v3s16 p, const v3s16 (&offsets)[7])
{
	const INodeDefManager *ndef = getNodeDefManager();
	for (const v3s16 &offset : offsets) {
		const v3s16 pp = p + offset;
		MapNode n;
		try {
			n = getNode(pp);
		} catch (InvalidPositionException &) {
			continue;
		}
		if (ndef->get(n).liquid_type != LIQUID_NONE || n.getContent() == CONTENT_AIR)
			m_liquid_queue.add(pp);
	}
}

void Map::addNodeAndUpdate(v3s16 p, MapNode n, MapBlockPtrMap &modified_blocks,
                           const std::string &owner)
{
	const INodeDefManager *ndef = getNodeDefManager();
	const bool sunlit = isUnderSunlight(p);
	VoxelPosSet light_sources;
	for (LightBank bank : BOTH_BANKS) {
		// Throws, before anything changed, when the block is not loaded.
		const u8 oldlight = getNode(p).getLight(bank, ndef);
		addModified(modified_blocks, findBlockOrThrow(blockPosOfNode(p)));
		retractLightAround(bank, p, oldlight, light_sources, modified_blocks);
		n.setLight(bank, 0, ndef);
	}
	const ContentFeatures &f = ndef->get(n);
	if (sunlit && f.sunlight_propagates)
		n.setLight(LIGHTBANK_DAY, SUNLIGHT_LEVEL, ndef);
	setNode(p, n);
	if (!f.metadata_name.empty())
		createNodeMetadata(p, f.metadata_name, owner);
	if (sunlit && !f.sunlight_propagates)
		darkenSunlitColumnBelow(p, light_sources, modified_blocks);
	for (LightBank bank : BOTH_BANKS)
		floodLight(bank, light_sources, modified_blocks);
	updateDayNightDiffs(modified_blocks);
	wakeLiquids(p, PLACEMENT_LIQUID_OFFSETS);
}

void Map::removeNodeAndUpdate(v3s16 p, MapBlockPtrMap &modified_blocks)
{
	const INodeDefManager *ndef = getNodeDefManager();
	const bool sunlit = isUnderSunlight(p);
	VoxelPosSet light_sources;
	for (LightBank bank : BOTH_BANKS) {
		// Throws, before anything changed, when the block is not loaded.
		const u8 oldlight = getNode(p).getLight(bank, ndef);
		retractLightAround(bank, p, oldlight, light_sources, modified_blocks);
	}
	removeNodeMetadata(p);
	setNode(p, MapNode(CONTENT_AIR));
	for (LightBank bank : BOTH_BANKS)
		floodLight(bank, light_sources, modified_blocks);
	addModified(modified_blocks, findBlockOrThrow(blockPosOfNode(p)));

	if (sunlit) {
		const s16 ybottom = carrySunlightDown(p, modified_blocks);
		for (s32 y = p.Y; y >= ybottom; y--)
			floodLightAround(LIGHTBANK_DAY, v3s16(p.X, y, p.Z), modified_blocks);
	} else {
		MapNode n;
		try {
			n = getNode(p);
		} catch (InvalidPositionException &) {
			assertionFailed("0", __FILE__, __LINE__, "Map::removeNodeAndUpdate");
		}
		n.setLight(LIGHTBANK_DAY, 0, ndef);
		setNode(p, n);
	}

	for (LightBank bank : BOTH_BANKS) {
		try {
			floodLightAround(bank, findBrightestNeighbour(bank, p), modified_blocks);
		} catch (InvalidPositionException &) {
		}
	}
	updateDayNightDiffs(modified_blocks);
	wakeLiquids(p, REMOVAL_LIQUID_OFFSETS);
}

bool Map::editAndNotify(MapEditEvent &event, const std::function<void(MapBlockPtrMap &)> &edit)
{
	MapBlockPtrMap modified_blocks;
	try {
		edit(modified_blocks);
	} catch (InvalidPositionException &) {
		// Nothing was changed, so nobody is told.
		return false;
	}
	for (const auto &entry : modified_blocks)
		event.changed_blocks[entry.first] = false;
	dispatchEvent(&event);
	return true;
}

bool Map::placeNodeAndNotify(v3s16 p, MapNode n)
{
	MapEditEvent event;
	event.type = MEET_ADDNODE;
	event.position = p;
	event.node = n;
	return editAndNotify(event, [&](MapBlockPtrMap &modified_blocks) {
		addNodeAndUpdate(p, n, modified_blocks);
	});
}

bool Map::removeNodeAndNotify(v3s16 p)
{
	MapEditEvent event;
	event.type = MEET_REMOVENODE;
	event.position = p;
	return editAndNotify(event, [&](MapBlockPtrMap &modified_blocks) {
		removeNodeAndUpdate(p, modified_blocks);
	});
}

struct Map::IdleBlock {
	IdleBlock(MapSector *a_sector, MapBlock *a_block) : sector(a_sector), block(a_block) {}

	MapSector *sector;
	MapBlock *block;
	// Modified state and reason before the write, restored when the write did not last.
	u32 state = MapBlock::CLEAN;
	std::string reason;
	bool keep = false;
};

void Map::keepModified(IdleBlock &idle)
{
	idle.keep = true;
	// The storage may have marked it clean before the write or commit failed.
	if (idle.block->getModified() < idle.state)
		idle.block->markModified(idle.state, idle.reason);
}

void Map::writeIdleBlocks(std::vector<IdleBlock> &idle, Profiler &modified_by, u32 &written)
{
	std::vector<IdleBlock *> saved;
	beginSave();
	for (IdleBlock &entry : idle) {
		if (entry.block->getModified() == MapBlock::CLEAN)
			continue;
		entry.state = entry.block->getModified();
		entry.reason = entry.block->getModifiedReason();
		if (saveBlock(entry.block))
			saved.push_back(&entry);
		else
			keepModified(entry);
	}
	if (!endSave()) {
		for (IdleBlock *entry : saved)
			keepModified(*entry);
		saved.clear();
	}
	for (IdleBlock *entry : saved)
		modified_by.add(entry->reason, 1);
	written = (u32)saved.size();
}

void Map::unloadIdleBlocks(float dtime, float timeout, std::vector<v3s16> *unloaded_blocks)
{
	const bool write_first = mapType() == 1;
	std::vector<IdleBlock> idle;
	u32 kept = 0;
	for (auto &entry : m_sectors) {
		std::vector<MapBlock *> blocks;
		entry.second->getBlocks(blocks);
		for (MapBlock *block : blocks) {
			block->incrementUsageTimer(dtime);
			if (std::trunc(block->getUsageTimer()) > timeout)
				idle.emplace_back(entry.second.get(), block);
			else
				kept++;
		}
	}

	Profiler modified_by;
	u32 written = 0;
	if (write_first) {
		writeIdleBlocks(idle, modified_by, written);
	} else {
		beginSave();
		endSave();
	}

	u32 deleted = 0;
	for (IdleBlock &entry : idle) {
		if (entry.keep) {
			kept++;
			continue;
		}
		const v3s16 pos = entry.block->getPos();
		entry.sector->deleteBlock(entry.block);
		if (unloaded_blocks)
			unloaded_blocks->push_back(pos);
		deleted++;
	}
	deleteEmptySectors();
	if (deleted == 0)
		return;

	printInfo(m_dout);
	m_dout << "Unloaded " << deleted << " blocks from memory";
	if (write_first)
		m_dout << ", of which " << written << " were written";
	m_dout << ", " << kept << " blocks in memory." << std::endl;
	if (written == 0)
		return;
	printInfo(m_dout);
	m_dout << "Blocks modified by: " << std::endl;
	modified_by.print(m_dout);
}

void Map::deleteEmptySectors()
{
	std::vector<v2s16> empty;
	for (const auto &entry : m_sectors) {
		std::vector<MapBlock *> blocks;
		entry.second->getBlocks(blocks);
		if (blocks.empty())
			empty.push_back(entry.first);
	}
	deleteSectors(empty);
}

void Map::deleteSectors(const std::vector<v2s16> &positions)
{
	for (const v2s16 &p : positions) {
		auto it = m_sectors.find(p);
		ASSERT(it != m_sectors.end());
		if (m_sector_cache == it->second.get())
			m_sector_cache = nullptr;
		m_sectors.erase(it);
	}
}

MapBlock *Map::blockForMetadata(v3s16 blockpos, const char *function)
{
	MapBlock *block = findBlock(blockpos);
	if (block)
		return block;
	m_dout << function << ": Need to emerge " << posText(blockpos) << std::endl;
	block = emergeBlock(blockpos, false);
	if (!block)
		m_dout << "WARNING: " << function << ": Block not found" << std::endl;
	return block;
}

NodeMetadata *Map::getNodeMetadata(v3s16 p)
{
	const v3s16 blockpos = blockPosOfNode(p);
	MapBlock *block = blockForMetadata(blockpos, "Map::getNodeMetadata()");
	if (!block)
		return nullptr;
	return block->m_node_metadata.get(p - blockpos * MAP_BLOCKSIZE);
}

void Map::setNodeMetadata(v3s16 p, NodeMetadata *meta)
{
	const v3s16 blockpos = blockPosOfNode(p);
	MapBlock *block = blockForMetadata(blockpos, "Map::setNodeMetadata()");
	if (!block) {
		delete meta;
		return;
	}
	block->m_node_metadata.set(p - blockpos * MAP_BLOCKSIZE, meta);
}

void Map::removeNodeMetadata(v3s16 p)
{
	v3s16 relpos;
	MapBlock *block = blockOfNode(p, relpos);
	if (!block) {
		m_dout << "WARNING: Map::removeNodeMetadata(): Block not found" << std::endl;
		return;
	}
	block->m_node_metadata.remove(relpos);
}
