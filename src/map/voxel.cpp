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

// Calls f(index in a, index in b) for the first position of each row along x of a box of
// `size` at pa in `a` and pb in `b`, z outer. Rows one y apart lie one x extent apart.
template <typename F>
void forEachRow(const VoxelArea &a, const v3s16 &pa, const VoxelArea &b, const v3s16 &pb,
                const v3s16 &size, F f)
{
	const s32 a_row = a.getExtent().X;
	const s32 b_row = b.getExtent().X;
	for (s16 z = 0; z < size.Z; z++) {
		s32 i = a.index(pa + v3s16(0, 0, z));
		s32 j = b.index(pb + v3s16(0, 0, z));
		for (s16 y = 0; y < size.Y; y++, i += a_row, j += b_row)
			f(i, j);
	}
}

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
	forEachRow(src_area, from_pos, m_area, to_pos, size, [&](s32 i_src, s32 i_local) {
		std::memcpy(&m_data[i_local], &src[i_src], size.X * sizeof(MapNode));
		std::memset(&m_flags[i_local], 0, size.X);
	});
}

void VoxelManipulator::copyTo(MapNode *dst, const VoxelArea &dst_area, v3s16 dst_pos,
                              v3s16 from_pos, v3s16 size) const
{
	forEachRow(dst_area, dst_pos, m_area, from_pos, size, [&](s32 i_dst, s32 i_local) {
		std::memcpy(&dst[i_dst], &m_data[i_local], size.X * sizeof(MapNode));
	});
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

NodeLightCache::NodeLightCache(LightBank bank, const INodeDefManager *ndef)
    : m_ndef(ndef), m_shift(bank == LIGHTBANK_NIGHT ? 4 : 0), m_entries(MAX_CONTENT + 1),
      m_rows(new u16[ROW_IDS * 256])
{
	if (bank != LIGHTBANK_DAY && bank != LIGHTBANK_NIGHT)
		MapNode(CONTENT_AIR).getLight(bank, ndef);
	static const std::vector<u16> unbuilt(256, UNBUILT);
	std::fill(std::begin(m_row_of), std::end(m_row_of), unbuilt.data());
}

NodeLightCache::Entry NodeLightCache::fill(const MapNode &n)
{
	const ContentFeatures &f = m_ndef->get(n);
	Entry &e = m_entries[n.getContent()];
	e.bits = KNOWN;
	if (f.paramtype == CPT_LIGHT)
		e.bits |= STORES_LIGHT;
	if (f.light_propagates)
		e.bits |= PROPAGATES;
	if (f.sunlight_propagates)
		e.bits |= PASSES_SUNLIGHT;
	e.source = f.light_source;
	return e;
}

u16 NodeLightCache::buildRow(const MapNode &n)
{
	const Entry e = entry(n);
	if (n.param0 >= ROW_IDS)
		return factOf(e, (n.param1 >> m_shift) & 0x0f);
	u16 by_nibble[16];
	for (int level = 0; level < 16; level++)
		by_nibble[level] = factOf(e, level);
	// param1 is the high nibble times 16 plus the low one.
	u16 *row = &m_rows[n.param0 * 256];
	for (int high = 0; high < 16; high++) {
		if (m_shift == 0)
			std::copy(by_nibble, by_nibble + 16, row + high * 16);
		else
			std::fill(row + high * 16, row + high * 16 + 16, by_nibble[high]);
	}
	m_row_of[n.param0] = row;
	return row[n.param1];
}

void VoxelPosBitSet::cover(const VoxelArea &area)
{
	if (area.isEmpty() || m_area.contains(area))
		return;
	VoxelPosBitSet grown;
	grown.m_area = m_area;
	grown.m_area.addArea(area);
	const v3s16 e = grown.m_area.getExtent();
	grown.m_extent = v3s32(e.X, e.Y, e.Z);
	// Keys run z fastest, then y, then x.
	const s32 steps[6] = {1, e.Z, (s32)e.Y * e.Z, -1, -e.Z, -(s32)e.Y * e.Z};
	std::copy(steps, steps + 6, grown.m_steps);
	grown.m_words.assign(((size_t)grown.m_area.getVolume() + 63) / 64, 0);
	forEach([&](const v3s16 &p) { grown.insert(p); });
	*this = std::move(grown);
}

void VoxelPosBitSet::growFor(const v3s16 &p)
{
	// A margin keeps a run of positions beyond the box from regrowing it every time.
	const auto clamped = [](s32 c) { return (s16)std::max(-32768, std::min(32767, c)); };
	const s32 margin = 16;
	cover(
	    VoxelArea(v3s16(clamped(p.X - margin), clamped(p.Y - margin), clamped(p.Z - margin)),
	              v3s16(clamped(p.X + margin), clamped(p.Y + margin), clamped(p.Z + margin))));
}

void VoxelPosBitSet::insertFaceNeighboursGrowing(const v3s16 &p, u8 mask)
{
	for (int d = 0; d < 6; d++)
		if (mask & (1 << d))
			insert(p + NEIGHBOUR_DIRS[d]);
}

u32 VoxelPosBitSet::runBits(const v3s16 &start, int n) const
{
	// Keys run z fastest, so the run is up to 32 consecutive bits across two words.
	const u32 k = (u32)key(start);
	u64 bits = m_words[k / 64] >> (k % 64);
	if (k % 64 != 0 && k / 64 + 1 < m_words.size())
		bits |= m_words[k / 64 + 1] << (64 - k % 64);
	return (u32)(bits & (((u64)1 << n) - 1));
}

void VoxelPosBitSet::insertRun(const v3s16 &start, u32 bits)
{
	if (bits == 0)
		return;
	const u32 k = (u32)key(start);
	m_words[k / 64] |= (u64)bits << (k % 64);
	const bool spills = k % 64 != 0 && ((u64)bits >> (64 - k % 64)) != 0;
	if (spills)
		m_words[k / 64 + 1] |= (u64)bits >> (64 - k % 64);
	noteWords(k / 64, k / 64 + (spills ? 1 : 0));
}

void VoxelPosBitSet::clear()
{
	if (!empty())
		std::fill(m_words.begin() + m_first_word, m_words.begin() + m_end_word, 0);
	m_first_word = SIZE_MAX;
	m_end_word = 0;
}

void VoxelPosBitSet::trimWords()
{
	while (m_first_word < m_end_word && m_words[m_first_word] == 0)
		m_first_word++;
	while (m_end_word > m_first_word && m_words[m_end_word - 1] == 0)
		m_end_word--;
	if (m_first_word >= m_end_word)
		clear();
}

void VoxelPosBitSet::subtract(const VoxelPosBitSet &other)
{
	if (empty())
		return;
	if (other.m_area == m_area) {
		const size_t end = std::min(m_end_word, other.m_end_word);
		for (size_t w = std::max(m_first_word, other.m_first_word); w < end; w++)
			m_words[w] &= ~other.m_words[w];
	} else {
		other.forEach([&](const v3s16 &p) {
			if (!m_area.contains(p))
				return;
			const u32 k = (u32)key(p);
			m_words[k / 64] &= ~((u64)1 << (k % 64));
		});
	}
	trimWords();
}

void VoxelPosBitSet::insertInto(VoxelPosSet &set) const
{
	// Ascending keys, so each insertion lands right before the hint.
	auto hint = set.end();
	forEach([&](const v3s16 &p) { hint = std::next(set.emplace_hint(hint, p, true)); });
}

namespace
{

// Positions looked up in advance by the light passes.
constexpr size_t PREFETCH_AHEAD = 8;

// One run of the light routines over a manipulator. Keeps the node definitions of the
// contents met and skips emerge calls that could load nothing.
class LightPass
{
public:
	// Every position whose light is stored is added to `written` when given.
	LightPass(VoxelManipulator &vm, LightBank bank, const INodeDefManager *ndef,
	          VoxelArea *written)
	    : m_vm(vm), m_light(bank, ndef), m_written(written), m_complete(!vm.mayHoldUnloaded())
	{
		refreshArea();
	}
	LightPass(const LightPass &) = delete;
	LightPass &operator=(const LightPass &) = delete;
	~LightPass()
	{
		if (m_written && m_any_written)
			m_written->addArea(VoxelArea(m_written_min, m_written_max));
	}

	void unspread(const v3s16 &p, u8 oldlight, VoxelPosBitSet &light_sources)
	{
		emergeAround(p);
		// Every neighbour is at least as bright as darkness: all of them become sources
		// and none is darkened.
		if (oldlight == 0) {
			const s32 i = index(p);
			u8 present = 0;
#pragma GCC unroll 6
			for (int d = 0; d < 6; d++)
				if (!(m_flags[i + m_offsets[d]] & VOXEL_MISSING))
					present |= 1 << d;
			light_sources.insertFaceNeighbours(p, present);
			return;
		}
		darkenFrom(p, oldlight, light_sources);
	}

	void unspreadAll(const VoxelLightList &from_nodes, VoxelPosBitSet &light_sources)
	{
		for (size_t k = 0; k < from_nodes.size(); k++) {
			// Darkness reads only its neighbours' flags.
			if (k + PREFETCH_AHEAD < from_nodes.size())
				prefetchAround(from_nodes[k + PREFETCH_AHEAD].first,
				               from_nodes[k + PREFETCH_AHEAD].second != 0);
			unspread(from_nodes[k].first, from_nodes[k].second, light_sources);
		}
	}

	// Each wave is one level darker than the last, so there are at most 15.
	void spread(VoxelPosBitSet &current, const VoxelPosBitSet *needs_no_visit,
	            const VoxelPosBitSet *quiet)
	{
		VoxelPosBitSet lighted(m_vm.m_area);
		std::vector<WaveEntry> wave;
		const VoxelPosBitSet none;
		for (bool first = true; !current.empty(); first = false) {
			if (needs_no_visit)
				current.subtract(*needs_no_visit);
			wave.clear();
			current.forEachMarked(first && quiet ? *quiet : none,
			                      [&](const v3s16 &p, bool q) {
				                      wave.push_back({p, q});
			                      });
			current.clear();
			for (size_t k = 0; k < wave.size(); k++) {
				// Set order strides through memory; fetching ahead hides the
				// misses.
				if (k + PREFETCH_AHEAD < wave.size())
					prefetchFor(wave[k + PREFETCH_AHEAD]);
				if (wave[k].quiet && passesOver(wave[k].p))
					continue;
				spreadFrom(wave[k].p, lighted);
			}
			std::swap(current, lighted);
		}
	}

private:
	// unspread for a lit p, whose 3×3×3 box has been emerged: the recursion of the
	// darkening, apart so that dark nodes, the most common, take none of its cost.
	__attribute__((noinline)) void darkenFrom(const v3s16 &p, u8 oldlight,
	                                          VoxelPosBitSet &light_sources)
	{
		s32 i = index(p);
		// Collected and inserted at the end: nothing here reads the sources.
		u8 sources = 0;
#pragma GCC unroll 6
		for (int d = 0; d < 6; d++) {
			const s32 j = i + m_offsets[d];
			if (m_flags[j] & VOXEL_MISSING)
				continue;
			MapNode &node = m_data[j];
			bool propagates;
			const u8 light = m_light.light(node, propagates);
			if (light >= oldlight) {
				sources |= 1 << d;
				continue;
			}
			if (light == 0 || !propagates)
				continue;
			m_light.setLight(node, 0);
			noteWritten(p + NEIGHBOUR_DIRS[d]);
			const u32 emerges = m_emerges;
			unspread(p + NEIGHBOUR_DIRS[d], light, light_sources);
			// An emerge in the recursion may have grown the arrays.
			if (m_emerges != emerges)
				i = index(p);
		}
		if (sources != 0)
			light_sources.insertFaceNeighbours(p, sources);
	}

	void noteWritten(const v3s16 &p)
	{
		if (!m_any_written) {
			m_written_min = m_written_max = p;
			m_any_written = true;
			return;
		}
		m_written_min.X = std::min(m_written_min.X, p.X);
		m_written_min.Y = std::min(m_written_min.Y, p.Y);
		m_written_min.Z = std::min(m_written_min.Z, p.Z);
		m_written_max.X = std::max(m_written_max.X, p.X);
		m_written_max.Y = std::max(m_written_max.Y, p.Y);
		m_written_max.Z = std::max(m_written_max.Z, p.Z);
	}

	// A member of a wave, and whether it is quiet in the first.
	struct WaveEntry {
		v3s16 p;
		bool quiet;
	};

	// A quiet entry is likely passed over, which reads its own node only.
	void prefetchFor(const WaveEntry &entry) const
	{
		if (!entry.quiet) {
			prefetchAround(entry.p);
			return;
		}
		if (!insideByOne(entry.p))
			return;
		const s32 i = index(entry.p);
		__builtin_prefetch(m_flags + i);
		__builtin_prefetch(m_data + i);
	}

	// The rows a visit of p reads (the ±x neighbours share p's row), the nodes only when
	// `nodes`.
	void prefetchAround(const v3s16 &p, bool nodes = true) const
	{
		if (!insideByOne(p))
			return;
		const s32 i = index(p);
		for (s32 offset : {0, m_offsets[0], m_offsets[1], m_offsets[3], m_offsets[4]}) {
			__builtin_prefetch(m_flags + i + offset);
			if (nodes)
				__builtin_prefetch(m_data + i + offset);
		}
	}

	// A quiet node still dark or missing, that no emerge would be needed for.
	bool passesOver(const v3s16 &p)
	{
		if (!m_complete || !insideByOne(p))
			return false;
		const s32 i = index(p);
		return (m_flags[i] & VOXEL_MISSING) || m_light.light(m_data[i]) == 0;
	}

	void spreadFrom(const v3s16 &p, VoxelPosBitSet &lighted)
	{
		emergeAround(p);
		// Locals, so that the reads below need not be repeated after each byte stored.
		MapNode *const data = m_data;
		const u8 *const flags = m_flags;
		s32 offsets[6];
		std::copy(m_offsets, m_offsets + 6, offsets);
		const s32 i = index(p);
		if (flags[i] & VOXEL_MISSING)
			return;
		const u8 oldlight = m_light.light(data[i]);
		const u8 newlight = diminishLight(oldlight);
		const u8 explained = undiminishLight(oldlight);
		u8 next = 0;
		u8 raised = 0;
		// Unrolled, the steps and bit masks become constants.
#pragma GCC unroll 6
		for (int d = 0; d < 6; d++) {
			const s32 j = i + offsets[d];
			if (flags[j] & VOXEL_MISSING)
				continue;
			bool propagates;
			const u8 light = m_light.light(data[j], propagates);
			// Brighter than p could have made it: it spreads on its own turn.
			if (light > explained)
				next |= 1 << d;
			if (light < newlight && propagates)
				raised |= 1 << d;
		}
		// The neighbours are distinct, so raising one after reading all changes nothing
		// the others read.
		for (u32 bits = raised; bits != 0; bits &= bits - 1) {
			const int d = __builtin_ctz(bits);
			m_light.setLight(data[i + offsets[d]], newlight);
			noteWritten(p + NEIGHBOUR_DIRS[d]);
		}
		next |= raised;
		if (next != 0)
			lighted.insertFaceNeighbours(p, next);
	}

	// emerge of the 3×3×3 box around p, unless the box already lies inside the area with
	// no unloaded position, when emerge would find nothing to do.
	void emergeAround(const v3s16 &p)
	{
		if (!m_complete || !insideByOne(p))
			emergeIfNeeded(p);
	}

	__attribute__((noinline)) void emergeIfNeeded(const v3s16 &p)
	{
		if (!insideByOne(p) || (!m_complete && hasUnloadedNear(aroundOf(p))))
			emergeNow(p);
	}

	void emergeNow(const v3s16 &p)
	{
		m_vm.emerge(aroundOf(p));
		refreshArea();
		m_emerges++;
		// Growing may leave new unloaded positions behind.
		m_complete = !m_vm.mayHoldUnloaded();
		m_checked = 0;
	}

	// Once the boxes checked add up to 1/64 of the area's volume, one scan of the whole
	// area (a word at a time, so far cheaper per position) answers the later checks while
	// no emerge happens.
	bool hasUnloadedNear(const VoxelArea &around)
	{
		if (m_checked * 64 >= (s64)m_vm.m_area.getVolume()) {
			m_checked = 0;
			m_complete = !hasUnloaded();
			if (m_complete)
				return false;
		}
		m_checked += around.getVolume();
		return hasUnloaded(around);
	}

	void refreshArea()
	{
		const v3s16 e = m_vm.m_area.getExtent();
		m_data = m_vm.m_data.get();
		m_flags = m_vm.m_flags.get();
		m_min = m_vm.m_area.min_corner;
		m_max = m_vm.m_area.max_corner;
		m_stride_y = e.X;
		m_stride_z = (s32)e.X * e.Y;
		const bool any = m_data != nullptr;
		m_inner_min = v3s32(m_min.X + 1, m_min.Y + 1, m_min.Z + 1);
		// Worked out wide: an area across the whole coordinate range overflows s16.
		const auto inner = [any](s16 lo, s16 hi) {
			return any && hi - lo > 1 ? hi - lo - 1 : 0;
		};
		m_inner_span = v3s32(inner(m_min.X, m_max.X), inner(m_min.Y, m_max.Y),
		                     inner(m_min.Z, m_max.Z));
		const s32 offsets[6] = {m_stride_z, m_stride_y, 1, -m_stride_z, -m_stride_y, -1};
		std::copy(offsets, offsets + 6, m_offsets);
	}

	// Whether the 3×3×3 box around p lies inside the area: one unsigned comparison per
	// axis, as an empty area has no inner span.
	bool insideByOne(const v3s16 &p) const
	{
		return ((u32)(p.X - m_inner_min.X) < (u32)m_inner_span.X) &
		       ((u32)(p.Y - m_inner_min.Y) < (u32)m_inner_span.Y) &
		       ((u32)(p.Z - m_inner_min.Z) < (u32)m_inner_span.Z);
	}

	s32 index(const v3s16 &p) const
	{
		return (s32)(p.Z - m_min.Z) * m_stride_z + (s32)(p.Y - m_min.Y) * m_stride_y +
		       (p.X - m_min.X);
	}

	bool hasUnloaded() const
	{
		const u8 *flags = m_vm.m_flags.get();
		const size_t volume = m_vm.m_area.isEmpty() ? 0 : (size_t)m_vm.m_area.getVolume();
		const u64 unloaded_bytes = 0x0101010101010101ull * VOXEL_UNLOADED;
		u64 seen = 0;
		size_t i = 0;
		for (; i + 8 <= volume; i += 8) {
			u64 word;
			std::memcpy(&word, flags + i, 8);
			seen |= word;
		}
		for (; i < volume; i++)
			seen |= flags[i];
		return (seen & unloaded_bytes) != 0;
	}

	bool hasUnloaded(const VoxelArea &a) const
	{
		for (s16 z = a.min_corner.Z; z <= a.max_corner.Z; z++)
			for (s16 y = a.min_corner.Y; y <= a.max_corner.Y; y++) {
				const s32 row = index(v3s16(a.min_corner.X, y, z));
				for (s32 i = row; i <= row + a.max_corner.X - a.min_corner.X; i++)
					if (m_flags[i] & VOXEL_UNLOADED)
						return true;
			}
		return false;
	}

	VoxelManipulator &m_vm;
	NodeLightCache m_light;
	VoxelArea *m_written;
	// The box of the positions stored so far, added to m_written at the end.
	bool m_any_written = false;
	v3s16 m_written_min;
	v3s16 m_written_max;
	// No position of the area is VOXEL_UNLOADED.
	bool m_complete;
	// Emerges so far, so that a caller can tell when the arrays may have moved.
	u32 m_emerges = 0;
	// Positions checked one box at a time since the last scan or emerge.
	s64 m_checked = 0;
	// The manipulator's arrays and area as they stood after the last emerge.
	MapNode *m_data = nullptr;
	u8 *m_flags = nullptr;
	v3s16 m_min;
	v3s16 m_max;
	s32 m_stride_y = 0;
	s32 m_stride_z = 0;
	// The positions whose 3×3×3 box lies in the area: m_inner_min + [0, m_inner_span).
	v3s32 m_inner_min;
	v3s32 m_inner_span;
	// Index steps to the neighbours, in the order of NEIGHBOUR_DIRS.
	s32 m_offsets[6] = {};
};

} // namespace

void VoxelManipulator::unspreadLight(LightBank bank, v3s16 p, u8 oldlight,
                                     VoxelPosSet &light_sources, const INodeDefManager *nodemgr)
{
	unspreadLight(bank, VoxelLightMap{{p, oldlight}}, light_sources, nodemgr);
}

void VoxelManipulator::unspreadLight(LightBank bank, const VoxelLightMap &from_nodes,
                                     VoxelPosSet &light_sources, const INodeDefManager *nodemgr)
{
	VoxelPosBitSet found;
	unspreadLight(bank, VoxelLightList(from_nodes.begin(), from_nodes.end()), found, nodemgr);
	found.insertInto(light_sources);
}

void VoxelManipulator::unspreadLight(LightBank bank, const VoxelLightList &from_nodes,
                                     VoxelPosBitSet &light_sources, const INodeDefManager *nodemgr,
                                     VoxelArea *written)
{
	if (from_nodes.empty())
		return;
	LightPass pass(*this, bank, nodemgr, written);
	pass.unspreadAll(from_nodes, light_sources);
}

void VoxelManipulator::spreadLight(LightBank bank, const VoxelPosSet &from_nodes,
                                   const INodeDefManager *nodemgr)
{
	if (from_nodes.empty())
		return;
	VoxelPosBitSet current(m_area);
	for (const auto &entry : from_nodes)
		current.insert(entry.first);
	spreadLight(bank, current, nodemgr);
}

void VoxelManipulator::spreadLight(LightBank bank, VoxelPosBitSet &from_nodes,
                                   const INodeDefManager *nodemgr, VoxelArea *written,
                                   const VoxelPosBitSet *needs_no_visit,
                                   const VoxelPosBitSet *quiet)
{
	if (from_nodes.empty())
		return;
	LightPass pass(*this, bank, nodemgr, written);
	pass.spread(from_nodes, needs_no_visit, quiet);
}
