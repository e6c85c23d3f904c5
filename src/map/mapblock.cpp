/*
 * Keeps the nodes of one map block, runs sunlight down their columns, and converts the block to
 * and from its stored formats. Node edits report to markModified, whose state tells how urgently
 * the block must be written; bulk copies and the sunlight pass write nodes directly and leave that
 * state to the caller. For disk, serializeDiskExtra adds a tail to what serialize writes. Loading
 * must run deSerialize first, which fills in the ids as stored, and then deSerializeDiskExtra,
 * which turns them into this run's ids by name. The mesh and the temporary node changes have a
 * mutex apiece; the nodes have no lock here.
 */
#include "map/mapblock.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <sstream>
#include <vector>

#include "content/gamedef.h"
#include "content/legacy_content.h"
#include "content/nameidmapping.h"
#include "content/nodedef.h"
#include "map/map.h"
#include "util/compression.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/serialize.h"

namespace
{

// Past this length a reason only gets "..." once more.
constexpr size_t MODIFIED_REASON_MAX = 40;
// Made once: node stores are the most frequent reason given.
const std::string SET_NODE_REASON = "setNode";

// Both corners belong to the area, hence the - 1; BLOCK_SIZE is the extent that goes with it.
const VoxelArea BLOCK_AREA(v3s16(0, 0, 0),
                           v3s16(MAP_BLOCKSIZE - 1, MAP_BLOCKSIZE - 1, MAP_BLOCKSIZE - 1));
const v3s16 BLOCK_SIZE(MAP_BLOCKSIZE, MAP_BLOCKSIZE, MAP_BLOCKSIZE);

// The texts are padded to one width so that dumps line up. An unknown state gives nullptr, and
// describeMapBlock then prints the number instead.
const char *modifiedStateText(u32 state)
{
	switch (state) {
	case MOD_STATE_CLEAN:
		return "CLEAN,           ";
	case MOD_STATE_WRITE_AT_UNLOAD:
		return "WRITE_AT_UNLOAD, ";
	case MOD_STATE_WRITE_NEEDED:
		return "WRITE_NEEDED,    ";
	default:
		return nullptr;
	}
}

std::string flagText(const char *name, bool set)
{
	return std::string(name) + (set ? " [X], " : " [ ], ");
}

// "IGNORE (full)" and the like, without the braces.
std::string contentSummary(const MapBlock &block)
{
	// The full flags start true and one other node clears them. A block of air with a single
	// ignore node gives "IGNORE, AIR"; a block of nothing but stone gives an empty text.
	bool full_ignore = true, some_ignore = false, full_air = true, some_air = false;
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
			for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
				const u16 c = block.getNodeNoCheck(x, y, z).getContent();
				full_ignore = full_ignore && c == CONTENT_IGNORE;
				some_ignore = some_ignore || c == CONTENT_IGNORE;
				full_air = full_air && c == CONTENT_AIR;
				some_air = some_air || c == CONTENT_AIR;
			}
	std::string text;
	if (full_ignore)
		text += "IGNORE (full), ";
	else if (some_ignore)
		text += "IGNORE, ";
	if (full_air)
		text += "AIR (full), ";
	else if (some_air)
		text += "AIR, ";
	// Cuts the last separator. Without the check, size() - 2 would wrap around on an empty text
	// and resize would throw.
	if (!text.empty())
		text.resize(text.size() - 2);
	return text;
}

} // namespace

// A dummy gets no node array, and node access that goes through requireData throws on it. A real
// block starts as CONTENT_IGNORE throughout and already marked as needing a write.
MapBlock::MapBlock(Map *parent, v3s16 pos, IGameDef *gamedef, bool dummy)
    : m_parent(parent), m_pos(pos), m_gamedef(gamedef)
{
	if (!dummy)
		reallocate();
}

MapBlock::~MapBlock()
{
	JMutexAutoLock lock(m_mesh_mutex);
	m_mesh.reset();
}

const INodeDefManager *MapBlock::nodedef() const
{
	return m_gamedef->getNodeDefManager();
}

bool MapBlock::isValidPosition(s16 x, s16 y, s16 z)
{
	return x >= 0 && x < MAP_BLOCKSIZE && y >= 0 && y < MAP_BLOCKSIZE && z >= 0 &&
	       z < MAP_BLOCKSIZE;
}

// A dummy throws the same exception as a position out of range, so a caller handles both in one
// place.
void MapBlock::requireData() const
{
	if (!m_data)
		throw InvalidPositionException();
}

void MapBlock::reallocate()
{
	m_data.reset(new MapNode[MAP_BLOCK_NODECOUNT]);
	for (s32 i = 0; i < MAP_BLOCK_NODECOUNT; i++)
		m_data[i] = MapNode(CONTENT_IGNORE);
	markModified(MOD_STATE_WRITE_NEEDED, "reallocate");
}

MapNode MapBlock::getNode(s16 x, s16 y, s16 z) const
{
	if (!isValidPosition(x, y, z))
		throw InvalidPositionException();
	return getNodeNoCheck(x, y, z);
}

// The lookup that does not throw: a dummy and a position outside the block both read as
// CONTENT_IGNORE.
MapNode MapBlock::getNodeNoEx(const v3s16 &p) const
{
	if (!m_data || !isValidPosition(p.X, p.Y, p.Z))
		return MapNode(CONTENT_IGNORE);
	return m_data[nodeIndex(p.X, p.Y, p.Z)];
}

void MapBlock::setNode(s16 x, s16 y, s16 z, const MapNode &n)
{
	if (!isValidPosition(x, y, z))
		throw InvalidPositionException();
	// Both checks come before the store, so a refused call changes neither the node nor the
	// modified state.
	requireData();
	m_data[nodeIndex(x, y, z)] = n;
	markModified(MOD_STATE_WRITE_NEEDED, SET_NODE_REASON);
}

// Leaves out the range check but not the one for a dummy. The caller must keep the coordinates
// within 0 to MAP_BLOCKSIZE - 1, or the index names another node or leaves the array.
MapNode MapBlock::getNodeNoCheck(s16 x, s16 y, s16 z) const
{
	requireData();
	return m_data[nodeIndex(x, y, z)];
}

void MapBlock::setNodeNoCheck(s16 x, s16 y, s16 z, const MapNode &n)
{
	requireData();
	m_data[nodeIndex(x, y, z)] = n;
	markModified(MOD_STATE_WRITE_NEEDED, "setNodeNoCheck");
}

// p is relative to this block but may lie outside it: x = -1 reads the last node of the neighbour
// on that side, through the map. There an unloaded block throws InvalidPositionException.
MapNode MapBlock::getNodeParent(const v3s16 &p) const
{
	if (m_data && isValidPosition(p.X, p.Y, p.Z))
		return m_data[nodeIndex(p.X, p.Y, p.Z)];
	return m_parent->getNode(getPosRelative() + p);
}

void MapBlock::copyTo(VoxelManipulator &dst) const
{
	requireData();
	dst.copyFrom(m_data.get(), BLOCK_AREA, v3s16(0, 0, 0), getPosRelative(), BLOCK_SIZE);
}

// Overwrites the nodes without raising the modified state; a caller that wants the change saved
// has to call markModified itself.
void MapBlock::copyFrom(const VoxelManipulator &src)
{
	requireData();
	src.copyTo(m_data.get(), BLOCK_AREA, v3s16(0, 0, 0), getPosRelative(), BLOCK_SIZE);
}

// The state can rise here but not fall. A higher state replaces the reason, an equal one adds to
// it, and a lower one is ignored: setTimestamp on a clean block followed by setNode ends at
// MOD_STATE_WRITE_NEEDED with the reason "setNode" alone.
void MapBlock::markModified(u32 state, const std::string &reason)
{
	if (state > m_modified) {
		m_modified = state;
		m_modified_reason = reason;
		m_modified_reason_too_long = false;
		// Taken when the state rises, not on later calls at the same state, so the disk timestamp
		// stays at the time of the first change.
		if (m_modified >= MOD_STATE_WRITE_AT_UNLOAD)
			m_disk_timestamp = m_timestamp;
		return;
	}
	if (state != m_modified || m_modified_reason_too_long)
		return;
	// The length is tested before appending, so the text may pass the limit once. Repeated
	// "setNode" grows through 7, 16, 25, 34 and 43 characters; the sixth call finds 43, adds "..."
	// and closes the reason.
	if (m_modified_reason.size() < MODIFIED_REASON_MAX) {
		m_modified_reason += ", " + reason;
		return;
	}
	m_modified_reason += "...";
	m_modified_reason_too_long = true;
}

// Leaves the state and reason that `count` calls of setNode would leave, without touching a node.
// A count of 0 marks nothing.
void MapBlock::markNodesSet(s32 count)
{
	// Once the reason is cut, further raises at the same state change nothing.
	for (s32 i = 0; i < count && !m_modified_reason_too_long; i++)
		markModified(MOD_STATE_WRITE_NEEDED, SET_NODE_REASON);
}

// The way back to clean, since markModified does not lower the state. The timestamps stay as they
// are.
void MapBlock::resetModified()
{
	m_modified = MOD_STATE_CLEAN;
	m_modified_reason = "none";
	m_modified_reason_too_long = false;
}

void MapBlock::setIsUnderground(bool underground)
{
	// Marks the block even when the value is the one it had, unlike setLightingExpired and
	// setGenerated.
	m_is_underground = underground;
	markModified(MOD_STATE_WRITE_NEEDED, "setIsUnderground");
}

void MapBlock::setLightingExpired(bool expired)
{
	// An unchanged value must not make the block need a write.
	if (expired == m_lighting_expired)
		return;
	m_lighting_expired = expired;
	markModified(MOD_STATE_WRITE_NEEDED, "setLightingExpired");
}

void MapBlock::setGenerated(bool generated)
{
	if (generated == m_generated)
		return;
	markModified(MOD_STATE_WRITE_NEEDED, "setGenerated");
	m_generated = generated;
}

void MapBlock::setTimestamp(u32 time)
{
	// Set before marking: when this call raises the state, markModified copies m_timestamp into
	// the disk timestamp and has to find the new time there.
	m_timestamp = time;
	markModified(MOD_STATE_WRITE_AT_UNLOAD, "setTimestamp");
}

// The first pass stops at the first node whose two banks differ; the second looks for anything but
// air anywhere in the block, not just at that node. A dummy, or a block of air alone, ends up
// false. The modified state is not touched.
void MapBlock::updateDayNightDiff()
{
	m_day_night_differs = false;
	if (!m_data)
		return;
	const INodeDefManager *ndef = nodedef();
	bool banks_differ = false;
	for (s32 i = 0; i < MAP_BLOCK_NODECOUNT && !banks_differ; i++)
		banks_differ = m_data[i].getLight(LIGHTBANK_DAY, ndef) !=
		               m_data[i].getLight(LIGHTBANK_NIGHT, ndef);
	if (!banks_differ)
		return;
	// Air lit unevenly draws nothing, so only other content makes meshes depend on time.
	for (s32 i = 0; i < MAP_BLOCK_NODECOUNT; i++) {
		if (m_data[i].getContent() != CONTENT_AIR) {
			m_day_night_differs = true;
			return;
		}
	}
}

// `above` is null or a real block, because its nodes are read without a check. Its lowest node
// decides if it is known; an ignore node there leaves the decision to the underground flag. With
// no block above, the column is sunlit when the block is not underground and its own top node
// passes sunlight.
bool MapBlock::sunlightEntersColumn(const MapBlock *above, s16 x, s16 z) const
{
	const INodeDefManager *ndef = nodedef();
	if (above) {
		const MapNode n = above->m_data[nodeIndex(x, 0, z)];
		if (n.getContent() == CONTENT_IGNORE)
			return !m_is_underground;
		return n.getLight(LIGHTBANK_DAY, ndef) == SUNLIGHT_LEVEL;
	}
	if (m_is_underground)
		return false;
	return ndef->get(getNodeNoCheck(x, MAP_BLOCKSIZE - 1, z)).sunlight_propagates;
}

// Shortcut for a column of equal nodes that pass sunlight, such as open air. It returns false
// before writing anything, so propagateColumn can still walk the column from an untouched state.
bool MapBlock::sunlightThroughAlike(s16 x, s16 z, u16 *found_rows, NodeLightCache &day)
{
	const MapNode top = m_data[nodeIndex(x, MAP_BLOCKSIZE - 1, z)];
	if (!day.passesSunlight(top))
		return false;
	for (s16 y = 0; y < MAP_BLOCKSIZE - 1; y++)
		if (m_data[nodeIndex(x, y, z)] != top)
			return false;
	// Alike nodes under the same light come out alike, so one is worked out for all.
	MapNode lit = top;
	if (SUNLIGHT_LEVEL > day.light(lit))
		day.setLight(lit, SUNLIGHT_LEVEL);
	for (s16 y = 0; y < MAP_BLOCKSIZE; y++) {
		m_data[nodeIndex(x, y, z)] = lit;
		// One row per x and y, one bit per z: the node at x 2, y 5, z 3 sets bit 3, value 8, in
		// row 2 * MAP_BLOCKSIZE + 5. appendSunlitSources decodes the same layout.
		found_rows[x * MAP_BLOCKSIZE + y] |= (u16)(1 << z);
	}
	return true;
}

// Returns the light that leaves the column at the bottom, which belowAgrees compares with the
// block underneath. Full sunlight passes undimmed until a node does not let it through; from there
// the light weakens node by node, and a node that propagates none drops it to 0 for the rest of
// the column.
u8 MapBlock::propagateColumn(s16 x, s16 z, bool sunlight, u16 *found_rows, NodeLightCache &day)
{
	// Darkness stays dark, sets no light and finds no source.
	if (!sunlight)
		return 0;
	if (sunlightThroughAlike(x, z, found_rows, day))
		return SUNLIGHT_LEVEL;
	u8 current = SUNLIGHT_LEVEL;
	for (s16 y = MAP_BLOCKSIZE - 1; y >= 0; y--) {
		MapNode &n = m_data[nodeIndex(x, y, z)];
		// Darkness stays dark and direct sunlight passes what lets sunlight through.
		if (current != 0 && !(current == SUNLIGHT_LEVEL && day.passesSunlight(n)))
			current = day.propagates(n) ? diminishLight(current) : 0;
		// Light is raised, not lowered, so a node that is already brighter keeps its value.
		if (current > day.light(n))
			day.setLight(n, current);
		if (current >= 2)
			found_rows[x * MAP_BLOCKSIZE + y] |= (u16)(1 << z);
	}
	return current;
}

// Tells whether the top node of the block below is already lit to suit what comes down. What
// counts is full sunlight or not: a weakened light and darkness are the same here. A node that
// propagates no light agrees in any case. `below` must be a real block.
bool MapBlock::belowAgrees(const MapBlock &below, s16 x, s16 z, u8 bottom_light) const
{
	const INodeDefManager *ndef = nodedef();
	const MapNode n = below.m_data[nodeIndex(x, MAP_BLOCKSIZE - 1, z)];
	if (!ndef->get(n).light_propagates)
		return true;
	const bool below_sunlit = n.getLight(LIGHTBANK_DAY, ndef) == SUNLIGHT_LEVEL;
	return below_sunlit == (bottom_light == SUNLIGHT_LEVEL);
}

// Lights the whole block from above and marks the sources in `rows`, which must hold SUNLIT_ROWS
// zeroed entries because bits are only added. False means that some column disagrees with the
// block below, whose light then has to be worked out again. A missing block below gives true. The
// caller marks the block modified.
bool MapBlock::propagateSunlight(u16 *rows)
{
	requireData();
	// Looked up once; a block that is missing or a dummy counts as absent, as a lookup of
	// one of its nodes would fail.
	const auto real = [this](s16 dy) -> const MapBlock * {
		const MapBlock *block = m_parent->findBlock(m_pos + v3s16(0, dy, 0));
		return block != nullptr && !block->isDummy() ? block : nullptr;
	};
	const MapBlock *above = real(1);
	const MapBlock *below = real(-1);
	NodeLightCache day(LIGHTBANK_DAY, nodedef());
	bool block_below_is_valid = true;
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
		for (s16 z = 0; z < MAP_BLOCKSIZE; z++) {
			const bool sunlight = sunlightEntersColumn(above, x, z);
			const u8 bottom = propagateColumn(x, z, sunlight, rows, day);
			// After the first disagreement the comparison is skipped, but the remaining columns
			// must still be lit.
			if (block_below_is_valid && below && !belowAgrees(*below, x, z, bottom))
				block_below_is_valid = false;
		}
	return block_below_is_valid;
}

void MapBlock::appendSunlitSources(const u16 *rows, std::vector<v3s16> &light_sources) const
{
	const v3s16 base = getPosRelative();
	// bits &= bits - 1 drops the lowest set bit. For bits 10 (binary 1010) the loop yields z 1,
	// then z 3, then ends. Positions come out ascending by x, then y, then z, the order the set
	// overload relies on for its end hint.
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
		for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
			for (u32 bits = rows[x * MAP_BLOCKSIZE + y]; bits != 0; bits &= bits - 1)
				light_sources.push_back(base +
				                        v3s16(x, y, (s16)__builtin_ctz(bits)));
}

bool MapBlock::propagateSunlight(std::vector<v3s16> &light_sources)
{
	u16 rows[SUNLIT_ROWS] = {};
	const bool below_valid = propagateSunlight(rows);
	appendSunlitSources(rows, light_sources);
	return below_valid;
}

bool MapBlock::propagateSunlight(VoxelPosSet &light_sources)
{
	std::vector<v3s16> found;
	const bool below_valid = propagateSunlight(found);
	// The end hint costs no search while the set holds nothing greater.
	for (const v3s16 &p : found)
		light_sources.emplace_hint(light_sources.end(), p, true);
	return below_valid;
}

bool MapBlock::getMeshExpired() const
{
	JMutexAutoLock lock(m_mesh_mutex);
	return m_mesh_expired;
}

void MapBlock::setMeshExpired(bool expired)
{
	JMutexAutoLock lock(m_mesh_mutex);
	m_mesh_expired = expired;
}

BlockMeshHandle MapBlock::getMesh() const
{
	// The handle is copied under the lock, so the caller does not hold the mutex while using the
	// mesh.
	JMutexAutoLock lock(m_mesh_mutex);
	return m_mesh;
}

// Leaves the expired flag alone, where updateMesh clears it.
void MapBlock::replaceMesh(BlockMeshHandle mesh)
{
	JMutexAutoLock lock(m_mesh_mutex);
	m_mesh = std::move(mesh);
}

void MapBlock::updateMesh(u32 daynight_ratio, IBlockMeshBuilder &builder)
{
	// Built before the lock is taken, so other threads can go on fetching the old mesh meanwhile.
	// The new mesh and the cleared flag then go in under one lock, so nobody sees the flag cleared
	// with the old mesh still in place.
	BlockMeshHandle mesh = builder.buildBlockMesh(*this, daynight_ratio);
	JMutexAutoLock lock(m_mesh_mutex);
	m_mesh = std::move(mesh);
	m_mesh_expired = false;
}

// Returns whether anything changed; storing an equal mod again gives false.
bool MapBlock::setTempMod(const v3s16 &p, const TempNodeMod &mod)
{
	JMutexAutoLock lock(m_temp_mods_mutex);
	auto it = m_temp_mods.find(p);
	if (it == m_temp_mods.end()) {
		m_temp_mods.emplace(p, mod);
		return true;
	}
	if (it->second == mod)
		return false;
	it->second = mod;
	return true;
}

bool MapBlock::clearTempMod(const v3s16 &p)
{
	JMutexAutoLock lock(m_temp_mods_mutex);
	return m_temp_mods.erase(p) != 0;
}

void MapBlock::copyTempMods(TempNodeModMap &dst) const
{
	JMutexAutoLock lock(m_temp_mods_mutex);
	// Replaces what dst held with a full copy, so the caller can read it without holding the
	// mutex.
	dst = m_temp_mods;
}

std::string describeMapBlock(const MapBlock *block)
{
	if (!block)
		return "NULL";
	const v3s16 p = block->getPos();
	char pos_text[64];
	snprintf(pos_text, sizeof(pos_text), "(%2d,%2d,%2d), ", p.X, p.Y, p.Z);
	std::string desc = pos_text;

	if (const char *state = modifiedStateText(block->getModified()))
		desc += state;
	else
		desc += "unknown getModified()=" + std::to_string(block->getModified()) + ", ";

	desc += flagText("is_gen", block->isGenerated());
	desc += flagText("is_ug", block->getIsUnderground());
	desc += flagText("mesh_exp", block->getMeshExpired());
	desc += flagText("lighting_exp", block->getLightingExpired());

	// Asked first because contentSummary reads nodes and would throw on a dummy.
	if (block->isDummy())
		desc += "Dummy, ";
	else
		desc += "content {" + contentSummary(*block) + "}, ";

	// Each piece above ends in two separator characters; the last pair is cut.
	desc.resize(desc.size() - 2);
	return desc;
}

namespace
{

// Where the body and tail formats changed; see MapBlock::serialize.
constexpr u8 LIGHTLESS_MAX_VERSION = 1;
constexpr u8 PARAM2_PLANE_VERSION = 10;
constexpr u8 FIRST_STRING_METADATA_VERSION = 14;
constexpr u8 FIRST_ZLIB_METADATA_VERSION = 16;
constexpr u8 FIRST_GENERATED_FLAG_VERSION = 18;
constexpr u8 FIRST_MBO_COUNT_VERSION = 9;
constexpr u8 FIRST_STATIC_OBJECTS_VERSION = 15;
constexpr u8 FIRST_TIMESTAMP_VERSION = 17;
constexpr u8 FIRST_MAPPING_VERSION = 21;

constexpr u8 FLAG_UNDERGROUND = 0x01;
constexpr u8 FLAG_DAY_NIGHT_DIFFERS = 0x02;
constexpr u8 FLAG_LIGHTING_EXPIRED = 0x04;
constexpr u8 FLAG_NOT_GENERATED = 0x08;

constexpr u32 PLANE_SIZE = MAP_BLOCK_NODECOUNT;
constexpr u32 NODE_DATA_SIZE = 3 * MAP_BLOCK_NODECOUNT;
// Sizes the byte buffers for raw nodes, so MapNode::serializedLength must not exceed it for any
// version that hasRawNodes accepts.
constexpr u32 RAW_NODE_MAX_LENGTH = 2;
// Given to blocks from versions before 17, which store no timestamp.
constexpr u32 UNDEFINED_TIMESTAMP = 0xFFFFFFFF;

const char *const NO_ENOUGH_INPUT = "MapBlock::deSerialize: no enough input data";
const char *const TAIL_CUT_SHORT = "MapBlock::deSerializeDiskExtra: no enough input data";

// The four format methods call this before they write or change anything. It sets an upper bound
// only; older versions are sorted out by the branches.
void checkBlockVersion(u8 version)
{
	if (version > MAPBLOCK_SER_VER_HIGHEST)
		throw VersionMismatchException("ERROR: MapBlock format not supported");
}

// Versions that store whole nodes uncompressed.
bool hasRawNodes(u8 version)
{
	return version <= 3 || version == 5 || version == 6;
}

// Versions that store raw parameter planes, each compressed on its own.
bool hasPlanes(u8 version)
{
	return version == 4 || (version >= 7 && version <= PARAM2_PLANE_VERSION);
}

u8 planeCount(u8 version)
{
	return version == PARAM2_PLANE_VERSION ? 3 : 2;
}

// The node field each plane holds, in plane order.
u8 MapNode::*const PLANE_FIELDS[3] = {&MapNode::param0, &MapNode::param1, &MapNode::param2};

u8 readLeadingByte(std::istream &is)
{
	char c;
	if (!is.get(c))
		throw SerializationError(NO_ENOUGH_INPUT);
	return static_cast<u8>(c);
}

void writeUnderground(std::ostream &os, bool underground)
{
	writeU8(os, underground ? 1 : 0);
}

void writeRawNodes(std::ostream &os, const MapNode *nodes, u8 version)
{
	const u32 length = MapNode::serializedLength(version);
	std::array<u8, RAW_NODE_MAX_LENGTH * MAP_BLOCK_NODECOUNT> bytes;
	for (s32 i = 0; i < MAP_BLOCK_NODECOUNT; i++)
		nodes[i].serialize(&bytes[i * length], version);
	os.write(reinterpret_cast<const char *>(bytes.data()), length * MAP_BLOCK_NODECOUNT);
}

// Planes are the raw parameters: old formats stored them untranslated.
void writePlanes(std::ostream &os, const MapNode *nodes, u8 version)
{
	SharedBuffer<u8> plane(PLANE_SIZE);
	for (u8 p = 0; p < planeCount(version); p++) {
		for (s32 i = 0; i < MAP_BLOCK_NODECOUNT; i++)
			plane[i] = nodes[i].*PLANE_FIELDS[p];
		compress(plane, os, version);
	}
}

// From this version on a node travels as its own three bytes: legacy ids end with 19, and
// the old numbers of air and ignore are written up to 18 and read up to 19. The versions
// in everyday use are among these, so they skip the per-node call.
constexpr u8 FIRST_VERBATIM_NODE_VERSION = LEGACY_CONTENT_MAX_VERSION + 1;

// Mirrors nodeFromBytes; the two must switch at the same version. Version 19 still goes through
// MapNode::serialize, version 20 copies the three fields.
void nodeToBytes(const MapNode &n, u8 *bytes, u8 version)
{
	if (version < FIRST_VERBATIM_NODE_VERSION) {
		n.serialize(bytes, version);
		return;
	}
	bytes[0] = n.param0;
	bytes[1] = n.param1;
	bytes[2] = n.param2;
}

void nodeFromBytes(MapNode &n, const u8 *bytes, u8 version)
{
	if (version < FIRST_VERBATIM_NODE_VERSION) {
		n.deSerialize(bytes, version);
		return;
	}
	n.param0 = bytes[0];
	n.param1 = bytes[1];
	n.param2 = bytes[2];
}

// Three planes in one buffer, compressed together: the bytes of node 5 lie at 5, PLANE_SIZE + 5
// and 2 * PLANE_SIZE + 5. deSerializeNodeData reads the same layout.
void writeNodeData(std::ostream &os, const MapNode *nodes, u8 version)
{
	SharedBuffer<u8> data(NODE_DATA_SIZE);
	for (s32 i = 0; i < MAP_BLOCK_NODECOUNT; i++) {
		u8 bytes[3];
		nodeToBytes(nodes[i], bytes, version);
		data[i] = bytes[0];
		data[PLANE_SIZE + i] = bytes[1];
		data[2 * PLANE_SIZE + i] = bytes[2];
	}
	compress(data, os, version);
}

// Most blocks have no metadata; compressing their list every time would cost a whole
// zlib state for the same few bytes.
const std::string &emptyMetadataZlib()
{
	// Built on the first call and kept. It takes the same steps as the general path in
	// writeMetadata, so an empty list reads back no differently.
	static const std::string packed = [] {
		std::ostringstream records(std::ios_base::binary);
		NodeMetadataList().serialize(records);
		std::ostringstream os(std::ios_base::binary);
		compressZlib(records.str(), os);
		return os.str();
	}();
	return packed;
}

// From version 16 the records are a bare zlib stream; versions 14 and 15 wrap them in a string
// with its length in front.
void writeMetadata(std::ostream &os, const NodeMetadataList &list, u8 version)
{
	if (version >= FIRST_ZLIB_METADATA_VERSION && list.empty()) {
		os << emptyMetadataZlib();
		return;
	}
	std::ostringstream records(std::ios_base::binary);
	list.serialize(records);
	if (version >= FIRST_ZLIB_METADATA_VERSION) {
		compressZlib(records.str(), os);
		return;
	}
	// Filled before anything reaches `os`, so a failed attempt leaves no partial string in the
	// stream.
	std::string wrapped;
	try {
		wrapped = serializeString(records.str());
	} catch (SerializationError &) {
		// Too long for its u16 length: the block is still written, without metadata.
		wrapped = serializeString("");
	}
	os << wrapped;
}

// The content ids a block uses, in the order they first occur, with how many nodes carry
// each.
struct IdCensus {
	std::vector<u16> ids;
	// Indexed by content id, hence MAX_CONTENT + 1 entries.
	std::array<u16, MAX_CONTENT + 1> count{};

	explicit IdCensus(const MapNode *nodes)
	{
		for (s32 i = 0; i < MAP_BLOCK_NODECOUNT; i++) {
			const u16 c = nodes[i].getContent();
			// The count before the increment is 0 at the first occurrence only. Nodes 5, 7, 5 give
			// ids {5, 7} with counts 2 and 1.
			if (count[c]++ == 0)
				ids.push_back(c);
		}
	}
};

// What correctBlockNodeIds could not map, each once and reported in ascending order.
struct IdCorrectionErrors {
	std::set<u16> unnamed_ids;
	std::set<std::string> unallocated_names;

	void log() const
	{
		for (u16 id : unnamed_ids)
			errorstream << "correctBlockNodeIds(): IGNORING ERROR: "
			            << "Block contains id " << id << " with no name mapping"
			            << std::endl;
		for (const std::string &name : unallocated_names)
			errorstream << "correctBlockNodeIds(): IGNORING ERROR: "
			            << "Could not allocate global id for node name \"" << name
			            << "\"" << std::endl;
	}
};

// This run's id for the stored id `local`, or false when there is none (recorded in
// `errors`).
bool globalIdOf(u16 local, const NameIdMapping &nimap, IGameDef *gamedef,
                IdCorrectionErrors &errors, u16 &global)
{
	// Goes from stored id to stored name to this run's id. A name that this run does not know gets
	// a placeholder id, so the node keeps its identity. When false is returned, `global` holds
	// nothing usable.
	std::string name;
	// A stored entry with an empty name is no mapping: no placeholder can be named "".
	if (!nimap.getName(local, name) || name.empty()) {
		errors.unnamed_ids.insert(local);
		return false;
	}
	if (gamedef->getNodeDefManager()->getId(name, global))
		return true;
	global = gamedef->allocateUnknownNodeId(name);
	// CONTENT_IGNORE would wipe out the node, and an id above MAX_CONTENT does not fit the tables
	// here; either way the stored id is kept.
	if (global == CONTENT_IGNORE || global > MAX_CONTENT) {
		errors.unallocated_names.insert(name);
		return false;
	}
	return true;
}

} // namespace

u8 MapBlock::flagsByte(u8 version) const
{
	u8 flags = 0;
	if (m_is_underground)
		flags |= FLAG_UNDERGROUND;
	if (m_day_night_differs)
		flags |= FLAG_DAY_NIGHT_DIFFERS;
	if (m_lighting_expired)
		flags |= FLAG_LIGHTING_EXPIRED;
	// The bit is stored inverted, set for a block that is not generated. Older versions leave it
	// out, and deSerialize then takes the block as generated.
	if (version >= FIRST_GENERATED_FLAG_VERSION && !m_generated)
		flags |= FLAG_NOT_GENERATED;
	return flags;
}

// Three layouts: versions 0 to 3, 5 and 6 hold raw nodes, 4 and 7 to 10 separate planes, and later
// ones a flags byte with one combined buffer. The first two store the underground flag and no
// other flag or metadata. Ids are written as this run numbers them; serializeDiskExtra adds the
// names.
void MapBlock::serialize(std::ostream &os, u8 version) const
{
	checkBlockVersion(version);
	if (!m_data)
		throw SerializationError("ERROR: Not writing dummy block.");

	if (hasRawNodes(version)) {
		writeUnderground(os, m_is_underground);
		writeRawNodes(os, m_data.get(), version);
		return;
	}
	if (hasPlanes(version)) {
		writeUnderground(os, m_is_underground);
		writePlanes(os, m_data.get(), version);
		return;
	}
	writeU8(os, flagsByte(version));
	writeNodeData(os, m_data.get(), version);
	if (version >= FIRST_STRING_METADATA_VERSION)
		writeMetadata(os, m_node_metadata, version);
}

// Works in place on a real block; a dummy throws. An exception from here can leave the flags or
// part of the nodes already replaced, so the block should not be used after one. Ids stay as
// stored.
void MapBlock::deSerialize(std::istream &is, u8 version)
{
	checkBlockVersion(version);
	requireData();

	// Versions 0 and 1 carry no light, so it has to be worked out anew.
	if (version <= LIGHTLESS_MAX_VERSION)
		setLightingExpired(true);
	// Assigned directly, as are the flags below, because setGenerated would mark a block modified
	// merely for being loaded.
	if (version < FIRST_GENERATED_FLAG_VERSION)
		m_generated = true;

	if (hasRawNodes(version)) {
		m_is_underground = readLeadingByte(is) != 0;
		deSerializeRawNodes(is, version);
		return;
	}
	if (hasPlanes(version)) {
		m_is_underground = readLeadingByte(is) != 0;
		deSerializePlanes(is, version);
		return;
	}
	const u8 flags = readLeadingByte(is);
	m_is_underground = (flags & FLAG_UNDERGROUND) != 0;
	m_day_night_differs = (flags & FLAG_DAY_NIGHT_DIFFERS) != 0;
	m_lighting_expired = (flags & FLAG_LIGHTING_EXPIRED) != 0;
	if (version >= FIRST_GENERATED_FLAG_VERSION)
		m_generated = (flags & FLAG_NOT_GENERATED) == 0;
	deSerializeNodeData(is, version);
	if (version >= FIRST_STRING_METADATA_VERSION)
		deSerializeMetadata(is, version);
}

void MapBlock::deSerializeRawNodes(std::istream &is, u8 version)
{
	const u32 length = MapNode::serializedLength(version);
	std::array<u8, RAW_NODE_MAX_LENGTH * MAP_BLOCK_NODECOUNT> bytes;
	is.read(reinterpret_cast<char *>(bytes.data()), length * MAP_BLOCK_NODECOUNT);
	// Whole nodes that arrived keep their new values even when the rest is missing.
	const s32 complete = static_cast<s32>(is.gcount() / length);
	for (s32 i = 0; i < complete; i++)
		m_data[i].deSerialize(&bytes[i * length], version);
	if (complete != MAP_BLOCK_NODECOUNT)
		throw SerializationError(NO_ENOUGH_INPUT);
}

// Planes are stored as they arrive, so a bad second plane throws with param0 already replaced.
// Versions with two planes leave param2 as it was.
void MapBlock::deSerializePlanes(std::istream &is, u8 version)
{
	std::array<u8, PLANE_SIZE> plane;
	for (u8 p = 0; p < planeCount(version); p++) {
		if (decompress(is, plane.data(), PLANE_SIZE, version) != PLANE_SIZE)
			throw SerializationError("MapBlock::deSerialize: invalid format");
		for (s32 i = 0; i < MAP_BLOCK_NODECOUNT; i++)
			m_data[i].*PLANE_FIELDS[p] = plane[i];
	}
}

void MapBlock::deSerializeNodeData(std::istream &is, u8 version)
{
	std::array<u8, NODE_DATA_SIZE> data;
	// The buffer is unpacked and measured in full before the first node changes, so bad data
	// leaves the nodes as they were.
	if (decompress(is, data.data(), NODE_DATA_SIZE, version) != NODE_DATA_SIZE)
		throw SerializationError(
		    "MapBlock::deSerialize: decompress resulted in size other than nodecount*3");
	for (s32 i = 0; i < MAP_BLOCK_NODECOUNT; i++) {
		const u8 bytes[3] = {data[i], data[PLANE_SIZE + i], data[2 * PLANE_SIZE + i]};
		nodeFromBytes(m_data[i], bytes, version);
	}
}

// A SerializationError is logged and swallowed: the nodes are already in place, and damaged
// metadata should not cost the whole block.
void MapBlock::deSerializeMetadata(std::istream &is, u8 version)
{
	try {
		std::string records;
		if (version >= FIRST_ZLIB_METADATA_VERSION) {
			std::ostringstream os(std::ios_base::binary);
			decompressZlib(is, os, DECOMPRESS_DEFAULT_MAX);
			records = os.str();
		} else {
			records = deSerializeString(is);
		}
		std::istringstream list(records, std::ios_base::binary);
		m_node_metadata.deSerialize(list, m_gamedef);
	} catch (SerializationError &) {
		errorstream << "WARNING: MapBlock::deSerialize(): Ignoring an error"
		            << " while deserializing node metadata" << std::endl;
	}
}

// The tail has no field markers, so the order and the version limits must match
// deSerializeDiskExtra exactly.
void MapBlock::serializeDiskExtra(std::ostream &os, u8 version) const
{
	checkBlockVersion(version);
	if (version >= FIRST_MBO_COUNT_VERSION)
		writeU16(os, 0);
	if (version >= FIRST_STATIC_OBJECTS_VERSION)
		m_static_objects.serialize(os);
	if (version >= FIRST_TIMESTAMP_VERSION)
		writeU32(os, m_timestamp);
	if (version >= FIRST_MAPPING_VERSION) {
		NameIdMapping nimap;
		getBlockNodeIdMapping(nimap, *this, nodedef());
		nimap.serialize(os);
	}
}

void MapBlock::deSerializeDiskExtra(std::istream &is, u8 version)
{
	checkBlockVersion(version);
	if (version >= FIRST_MBO_COUNT_VERSION) {
		const u16 mbo_count = readU16(is);
		if (is.fail())
			throw SerializationError(TAIL_CUT_SHORT);
		// Nothing tells how long these entries are, so what follows them cannot be located and
		// reading ends here.
		if (mbo_count != 0) {
			errorstream << "WARNING: MapBlock::deSerializeDiskExtra(): "
			            << "Ignoring stuff coming at and after MBOs" << std::endl;
			return;
		}
	}
	if (version >= FIRST_STATIC_OBJECTS_VERSION)
		m_static_objects.deSerialize(is);
	if (version >= FIRST_TIMESTAMP_VERSION) {
		const u32 timestamp = readU32(is);
		if (is.fail())
			throw SerializationError(TAIL_CUT_SHORT);
		setTimestamp(timestamp);
		// Set explicitly, since setTimestamp updates it just when the modified state rises, and
		// the block may already have been marked.
		m_disk_timestamp = m_timestamp;
	} else {
		setTimestamp(UNDEFINED_TIMESTAMP);
	}
	NameIdMapping nimap;
	if (version >= FIRST_MAPPING_VERSION)
		nimap.deSerialize(is);
	else
		getLegacyNameIdMapping(nimap);
	// Needs the nodes that deSerialize loaded. It can mark the block as needing a write, so a
	// loader that wants it clean must call resetModified afterwards.
	correctBlockNodeIds(nimap, *this, m_gamedef);
}

void getBlockNodeIdMapping(NameIdMapping &nimap, const MapBlock &block,
                           const INodeDefManager *nodedef)
{
	if (!block.m_data)
		return;
	std::vector<u16> ids = IdCensus(block.m_data.get()).ids;
	// The census is in order of occurrence; sorting makes the entries and the error lines
	// independent of where nodes lie.
	std::sort(ids.begin(), ids.end());
	for (u16 id : ids) {
		const std::string &name = nodedef->get(id).name;
		if (!name.empty()) {
			nimap.set(id, name);
			continue;
		}
		errorstream << "getBlockNodeIdMapping(): IGNORING ERROR: "
		            << "Name for node id " << id << " not known" << std::endl;
	}
}

// Translates through a table in a single walk, which keeps swapped ids apart: if stored 5 becomes
// 7 and stored 7 becomes 5, replacing one id after the other would merge them. A dummy is left
// alone.
void correctBlockNodeIds(const NameIdMapping &nimap, MapBlock &block, IGameDef *gamedef)
{
	if (!block.m_data)
		return;
	// Resolved once per distinct id, in the order of first use, so placeholder ids are
	// handed out in the same order as a node-by-node walk would.
	const IdCensus census(block.m_data.get());
	IdCorrectionErrors errors;
	std::array<u16, MAX_CONTENT + 1> global_ids;
	s32 written = 0;
	bool any_change = false;
	for (u16 local : census.ids) {
		// The default, so that nodes whose id cannot be resolved keep it.
		global_ids[local] = local;
		u16 global;
		if (!globalIdOf(local, nimap, gamedef, errors, global))
			continue;
		global_ids[local] = global;
		// Counts nodes whose id was resolved, changed or not. With three nodes of a resolved id
		// and two of an unnamed one, markNodesSet gets 3.
		written += census.count[local];
		any_change = any_change || global != local;
	}

	// Writing a node's own id back changes none of its bytes, so only a changed id needs
	// the walk.
	MapNode *nodes = block.m_data.get();
	// The table is filled just for ids in the census, which is enough because no node has changed
	// since it was taken.
	for (s32 i = 0; any_change && i < MAP_BLOCK_NODECOUNT; i++)
		nodes[i].setContent(global_ids[nodes[i].getContent()]);
	block.markNodesSet(written);
	errors.log();
}
