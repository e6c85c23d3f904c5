// Boxes of node positions and an editable flat copy of the nodes in one, used by the map
// generator, the lighting code and the client's mesh input instead of per-node map lookups.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <vector>

#include "map/mapnode.h"
#include "util/irrlichttypes.h"
#include "util/log.h"

class INodeDefManager;

// An inclusive box of node positions. The default box is empty.
class VoxelArea
{
public:
	VoxelArea() : min_corner(1, 1, 1), max_corner(0, 0, 0) {}
	VoxelArea(const v3s16 &min_edge, const v3s16 &max_edge)
	    : min_corner(min_edge), max_corner(max_edge)
	{
	}

	// Becomes `a` when empty, else the smallest box holding both; an empty `a` changes
	// nothing.
	void addArea(const VoxelArea &a);

	v3s16 getExtent() const { return max_corner - min_corner + v3s16(1, 1, 1); }
	s32 getVolume() const
	{
		const v3s16 e = getExtent();
		return (s32)e.X * (s32)e.Y * (s32)e.Z;
	}
	// Only when all three extents are 0; one zero extent alone does not make a box empty.
	bool isEmpty() const
	{
		const v3s16 e = getExtent();
		return e.X == 0 && e.Y == 0 && e.Z == 0;
	}

	// False for an empty `a`, whatever this box covers.
	bool contains(const VoxelArea &a) const;
	bool contains(const v3s16 &p) const
	{
		return p.X >= min_corner.X && p.Y >= min_corner.Y && p.Z >= min_corner.Z &&
		       p.X <= max_corner.X && p.Y <= max_corner.Y && p.Z <= max_corner.Z;
	}

	// x runs fastest, then y, then z. Positions outside give indices outside the arrays.
	s32 index(s16 x, s16 y, s16 z) const
	{
		const v3s16 e = getExtent();
		return (s32)(z - min_corner.Z) * e.Y * e.X + (s32)(y - min_corner.Y) * e.X +
		       (x - min_corner.X);
	}
	s32 index(const v3s16 &p) const { return index(p.X, p.Y, p.Z); }

	// Appends the parts of this box outside `a`, as at most six boxes of non-zero volume:
	// the z slabs, then the y slabs, then the x slabs. An empty `a` appends this whole box;
	// otherwise `a` must lie inside this box (assertion).
	void diff(const VoxelArea &a, std::vector<VoxelArea> &result) const;

	// "(x,y,z)(x,y,z)=XxYxZ=volume", without a line end.
	void print(std::ostream &o = infostream) const;

	bool operator==(const VoxelArea &other) const
	{
		return min_corner == other.min_corner && max_corner == other.max_corner;
	}
	bool operator!=(const VoxelArea &other) const { return !(*this == other); }

	v3s16 min_corner;
	v3s16 max_corner;
};

// Flags of one manipulator position. A position whose flags are 0 holds real data.
// Nothing has filled the position yet; it holds a default air node.
constexpr u8 VOXEL_UNLOADED = 0x01;
// The source has no data here; lighting skips it and nothing is written back from it.
constexpr u8 VOXEL_MISSING = 0x02;
// Map generator marks: inside a dungeon room or corridor, and never turned into wall.
constexpr u8 DUNGEON_FLAG_INSIDE = 0x04;
constexpr u8 DUNGEON_FLAG_PRESERVE = 0x08;

// Ordered sets of positions (the value is always true) and positions with their old light.
typedef std::map<v3s16, bool> VoxelPosSet;
typedef std::map<v3s16, u8> VoxelLightMap;
// Positions with their old light, visited in the order given.
typedef std::vector<std::pair<v3s16, u8>> VoxelLightList;

// A position set visited in the order of VoxelPosSet (x, then y, then z), stored as one bit
// per position of a box so that the light passes can collect tens of thousands of positions
// without a tree. Inserting outside the box grows it; members stay.
class VoxelPosBitSet
{
public:
	VoxelPosBitSet() = default;
	// Starts with a box covering `area`.
	explicit VoxelPosBitSet(const VoxelArea &area) { cover(area); }

	// Grows the box to include `area`.
	void cover(const VoxelArea &area);
	void insert(const v3s16 &p)
	{
		if (!m_area.contains(p))
			growFor(p);
		setBit(key(p));
	}
	// Inserts the face neighbours of p whose bits are set in `mask`: bit d for the d-th of
	// +Z, +Y, +X, -Z, -Y, -X.
	void insertFaceNeighbours(const v3s16 &p, u8 mask)
	{
		const bool inside = p.X > m_area.min_corner.X && p.Y > m_area.min_corner.Y &&
		                    p.Z > m_area.min_corner.Z && p.X < m_area.max_corner.X &&
		                    p.Y < m_area.max_corner.Y && p.Z < m_area.max_corner.Z;
		if (!inside) {
			insertFaceNeighboursGrowing(p, mask);
			return;
		}
		if (mask == 0)
			return;
		const s32 k = key(p);
#pragma GCC unroll 6
		for (int d = 0; d < 6; d++) {
			const u32 n = (u32)(k + m_steps[d]);
			if (mask & (1 << d))
				m_words[n / 64] |= (u64)1 << (n % 64);
		}
		// Once for all six: the neighbours lie within one step along x of p.
		noteWords((u32)(k + m_steps[5]) / 64, (u32)(k + m_steps[2]) / 64);
	}
	bool empty() const
	{
		return m_first_word >= m_end_word;
	}
	bool contains(const v3s16 &p) const
	{
		if (!m_area.contains(p))
			return false;
		const u32 k = (u32)key(p);
		return (m_words[k / 64] >> (k % 64)) & 1;
	}
	// Bit j tells whether start + (0, 0, j) is a member, for j below n (at most 32). The
	// positions lie in the box.
	u32 runBits(const v3s16 &start, int n) const;
	// Inserts start + (0, 0, j) for every bit j of `bits`; the positions lie in the box.
	void insertRun(const v3s16 &start, u32 bits);
	// Removes every member and keeps the box.
	void clear();

	// Calls f(position) for every member, in set order. f must not change this set.
	template <typename F> void forEach(F f) const
	{
		walk([&f](const v3s16 &p, size_t, u64) { f(p); });
	}
	// The same with f(position, marked), `marked` telling whether `marks` holds the
	// position too; read a word at a time when both cover the same box.
	template <typename F> void forEachMarked(const VoxelPosBitSet &marks, F f) const
	{
		if (marks.m_area != m_area) {
			forEach([&](const v3s16 &p) { f(p, marks.contains(p)); });
			return;
		}
		walk([&](const v3s16 &p, size_t w, u64 bit) {
			f(p, (marks.m_words[w] & bit) != 0);
		});
	}

	// Adds every member to `set`.
	void insertInto(VoxelPosSet &set) const;
	// Removes every member of `other`; word by word when both cover the same box.
	void subtract(const VoxelPosBitSet &other);

private:
	// x-major, so that ascending keys give the order of an ordered v3s16 set.
	s32 key(const v3s16 &p) const
	{
		return ((s32)(p.X - m_area.min_corner.X) * m_extent.Y +
		        (p.Y - m_area.min_corner.Y)) *
		           m_extent.Z +
		       (p.Z - m_area.min_corner.Z);
	}
	// Calls f(position, word, bit) for every member in set order.
	template <typename F> void walk(F f) const
	{
		// Keys run through the rows of one x and y in turn; following the row spares
		// two divisions per member.
		if (empty())
			return;
		// Only the words that may hold members are read; the walk starts at the row of
		// the first.
		const s32 first_row = (s32)(m_first_word * 64 / m_extent.Z);
		s32 x = m_area.min_corner.X + first_row / m_extent.Y;
		s32 y = m_area.min_corner.Y + first_row % m_extent.Y;
		s32 row_start = first_row * m_extent.Z;
		for (size_t w = m_first_word; w < m_end_word; w++) {
			for (u64 bits = m_words[w]; bits != 0; bits &= bits - 1) {
				const s32 k = (s32)(w * 64 + __builtin_ctzll(bits));
				while (k >= row_start + m_extent.Z) {
					row_start += m_extent.Z;
					if (++y > m_area.max_corner.Y) {
						y = m_area.min_corner.Y;
						x++;
					}
				}
				f(v3s16((s16)x, (s16)y, (s16)(m_area.min_corner.Z + k - row_start)),
				  w, bits & (~bits + 1));
			}
		}
	}
	// Grows the box to hold p with a margin.
	void growFor(const v3s16 &p);
	void insertFaceNeighboursGrowing(const v3s16 &p, u8 mask);
	void setBit(u32 k)
	{
		m_words[k / 64] |= (u64)1 << (k % 64);
		noteWords(k / 64, k / 64);
	}
	// Widens the range of words that may hold members to include words first to last.
	void noteWords(size_t first, size_t last)
	{
		m_first_word = std::min(m_first_word, first);
		m_end_word = std::max(m_end_word, last + 1);
	}
	// Narrows the range past the words left empty at either end.
	void trimWords();

	VoxelArea m_area;
	v3s32 m_extent;
	// Key steps to the face neighbours, in the order of insertFaceNeighbours' mask bits.
	s32 m_steps[6] = {};
	std::vector<u64> m_words;
	// Words outside [m_first_word, m_end_word) are 0, so that sparse sets in a large box
	// are walked, cleared and subtracted in the part that holds them; empty when first >=
	// end.
	size_t m_first_word = SIZE_MAX;
	size_t m_end_word = 0;
};

// Reads and stores one bank's light as MapNode::getLight and MapNode::setLight do, with
// what they need of a content type looked up once per id; for passes over many nodes.
class NodeLightCache
{
public:
	// An unknown bank fails MapNode's assertion here. `ndef` must outlive the cache.
	NodeLightCache(LightBank bank, const INodeDefManager *ndef);

	u8 light(const MapNode &n) { return (u8)facts(n); }
	// The light and whether the type lets light through, from one lookup.
	u8 light(const MapNode &n, bool &propagates)
	{
		const u16 f = facts(n);
		propagates = f & FACT_PROPAGATES;
		return (u8)f;
	}
	// Changes nothing unless the type's paramtype is light.
	void setLight(MapNode &n, u8 level)
	{
		if (!(entry(n).bits & STORES_LIGHT))
			return;
		n.param1 = (u8)((n.param1 & ~(0x0f << m_shift)) | ((level & 0x0f) << m_shift));
	}
	// setLight(n, 0) in one lookup; returns the light before and gives the type's
	// light_source in `source`.
	u8 darken(MapNode &n, u8 &source)
	{
		const Entry e = entry(n);
		source = e.source;
		if (!(e.bits & STORES_LIGHT))
			return e.source;
		const u8 own = (u8)((n.param1 >> m_shift) & 0x0f);
		n.param1 = (u8)(n.param1 & ~(0x0f << m_shift));
		return own > e.source ? own : e.source;
	}
	bool propagates(const MapNode &n) { return facts(n) & FACT_PROPAGATES; }
	bool passesSunlight(const MapNode &n) { return entry(n).bits & PASSES_SUNLIGHT; }

private:
	static constexpr u8 KNOWN = 0x01;
	static constexpr u8 STORES_LIGHT = 0x02;
	static constexpr u8 PROPAGATES = 0x04;
	static constexpr u8 PASSES_SUNLIGHT = 0x08;
	struct Entry {
		u8 bits = 0;
		u8 source = 0;
	};
	// A fact: the light in the low byte, whether light passes above it.
	static constexpr u16 FACT_PROPAGATES = 0x100;
	// Ids below this are param0 alone, so param0 and param1 select a fact.
	static constexpr int ROW_IDS = 0x80;
	// No fact: the light takes the low byte, the flag the bit above it.
	static constexpr u16 UNBUILT = 0xffff;

	Entry entry(const MapNode &n)
	{
		const Entry &e = m_entries[n.getContent()];
		if (__builtin_expect(e.bits & KNOWN, 1))
			return e;
		return fill(n);
	}
	__attribute__((noinline)) Entry fill(const MapNode &n);
	// One table read per node once the row of its param0 is built; extended ids also take
	// param2 to tell, so they are worked out each time. A row not built, or one of an
	// extended id, reads as UNBUILT.
	u16 facts(const MapNode &n)
	{
		const u16 f = m_row_of[n.param0][n.param1];
		if (__builtin_expect(f != UNBUILT, 1))
			return f;
		return buildRow(n);
	}
	static u16 factOf(const Entry &e, int nibble)
	{
		const u8 own = (e.bits & STORES_LIGHT) ? (u8)nibble : (u8)0;
		return (u16)((own > e.source ? own : e.source) |
		             ((e.bits & PROPAGATES) ? FACT_PROPAGATES : 0));
	}
	__attribute__((noinline)) u16 buildRow(const MapNode &n);

	const INodeDefManager *m_ndef;
	// Where the bank's nibble sits in param1.
	int m_shift;
	std::vector<Entry> m_entries;
	// Facts by param0 and param1, a row filled when its param0 is first met.
	std::unique_ptr<u16[]> m_rows;
	// The row of each param0 in m_rows, or a row of UNBUILT.
	const u16 *m_row_of[256];
};

// A growable box of nodes with one flag byte per position. It only grows (addArea, emerge,
// the growing setNode and getNode) until clear(); growing moves the arrays, so indices and
// pointers taken before a grow are stale afterwards. Not safe for concurrent use.
class VoxelManipulator
{
public:
	VoxelManipulator() = default;
	virtual ~VoxelManipulator() = default;
	VoxelManipulator(const VoxelManipulator &) = delete;
	VoxelManipulator &operator=(const VoxelManipulator &) = delete;

	// Empties the area and frees both arrays.
	virtual void clear();
	// Grows to cover `a`, then marks its unloaded positions VOXEL_MISSING. Map-backed
	// subclasses load the area from their map instead.
	virtual void emerge(VoxelArea a, s32 caller_id = -1);

	// Grows to the union with `area`: new positions are default air flagged VOXEL_UNLOADED,
	// positions with data keep node and flags. A covered or empty area allocates nothing.
	void addArea(const VoxelArea &area);

	// Grows to include p. Throws InvalidPositionException when p is unloaded or missing.
	MapNode getNode(const v3s16 &p);
	// CONTENT_IGNORE outside the area or where unloaded or missing; never grows.
	MapNode getNodeNoEx(const v3s16 &p) const;
	// The node unless p is outside or missing (CONTENT_IGNORE); unloaded gives its air.
	MapNode nodeOrIgnore(const v3s16 &p) const;
	// Grows to include p, stores n and clears VOXEL_UNLOADED and VOXEL_MISSING; the
	// generator's marks stay.
	void setNode(const v3s16 &p, const MapNode &n);

	// Rows of size.X nodes, z outer, from `src` (laid out as `src_area`) at from_pos to this
	// manipulator at to_pos; the copied positions get flags 0. The caller grows the area
	// first.
	void copyFrom(const MapNode *src, const VoxelArea &src_area, v3s16 from_pos, v3s16 to_pos,
	              v3s16 size);
	// The same rows the other way, whatever the flags say; flags stay unchanged.
	void copyTo(MapNode *dst, const VoxelArea &dst_area, v3s16 dst_pos, v3s16 from_pos,
	            v3s16 size) const;

	// Whether the `n` positions from index i hold one node with one flag byte.
	bool sameNodes(s32 i, int n) const
	{
		// Each position against the one before it, in two comparisons of overlapping runs.
		return n <= 1 ||
		       (std::memcmp(&m_data[i + 1], &m_data[i], (n - 1) * sizeof(MapNode)) == 0 &&
		        std::memcmp(&m_flags[i + 1], &m_flags[i], n - 1) == 0);
	}

	// Clears `flags` in every position's flag byte.
	void clearFlag(u8 flags);
	// False only when no position of the area can be VOXEL_UNLOADED, so that the light
	// passes need not look for such positions.
	virtual bool mayHoldUnloaded() const { return true; }

	// Darkens from p, whose light in `bank` was `oldlight` before it was set to 0: lit
	// neighbours go to 0 in turn, and neighbours at least as bright as oldlight are added to
	// `light_sources` for a later spreadLight. Missing positions are skipped.
	void unspreadLight(LightBank bank, v3s16 p, u8 oldlight, VoxelPosSet &light_sources,
	                   const INodeDefManager *nodemgr);
	// The same for every entry of `from_nodes`, in its order.
	void unspreadLight(LightBank bank, const VoxelLightMap &from_nodes,
	                   VoxelPosSet &light_sources, const INodeDefManager *nodemgr);
	// The same; when `written` is given, it grows to cover every position whose light
	// was stored.
	void unspreadLight(LightBank bank, const VoxelLightList &from_nodes,
	                   VoxelPosBitSet &light_sources, const INodeDefManager *nodemgr,
	                   VoxelArea *written = nullptr);
	// Spreads each position's light in `bank` to darker light-propagating neighbours, one
	// level less per step, until nothing changes. Missing positions are skipped.
	void spreadLight(LightBank bank, const VoxelPosSet &from_nodes,
	                 const INodeDefManager *nodemgr);
	// The same; `from_nodes` is used up (left empty). When `written` is given, it grows to
	// cover every position whose light was stored. Members of `needs_no_visit` are left out
	// of every wave: the caller knows a visit of them changes nothing whenever it happens.
	// Members of `quiet` still dark when the first wave reaches them are passed over in that
	// wave: the caller knows each of their face neighbours was dark, missing or in
	// `needs_no_visit` before the wave, so such a visit adds only what the wave adds anyway.
	void spreadLight(LightBank bank, VoxelPosBitSet &from_nodes, const INodeDefManager *nodemgr,
	                 VoxelArea *written = nullptr,
	                 const VoxelPosBitSet *needs_no_visit = nullptr,
	                 const VoxelPosBitSet *quiet = nullptr);

	// A text picture: a size line, then one line per y from the top, z slices side by side.
	void print(std::ostream &o = infostream) const;

	VoxelArea m_area;
	// One node and one flag byte per position of m_area, at m_area.index(p); null while
	// the area is empty.
	std::unique_ptr<MapNode[]> m_data;
	std::unique_ptr<u8[]> m_flags;
};
