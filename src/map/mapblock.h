// A cube of 16×16×16 nodes: the unit the world is stored, generated, sent, lit, unloaded and
// meshed in, with the bookkeeping that tells the map whether to save, relight or remesh it.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "map/mapblock_mesh_iface.h"
#include "map/mapnode.h"
#include "map/nodemetadata.h"
#include "map/staticobject.h"
#include "map/voxel.h"
#include "util/constants.h"
#include "util/irrlichttypes.h"
#include "util/jthread.h"

class Map;
class IGameDef;
class INodeDefManager;
class NameIdMapping;

// Modified states, ordered: a block is only ever raised, except by an explicit reset.
enum ModifiedState : u32 {
	// Matches the stored copy.
	MOD_STATE_CLEAN = 0,
	// Save when the block is unloaded (timestamp-only changes).
	MOD_STATE_WRITE_AT_UNLOAD = 2,
	// Save at the next map save.
	MOD_STATE_WRITE_NEEDED = 4,
};

// A temporary change of how one node is drawn, such as a crack while digging. Kinds and
// their meaning belong to rendering; the block only stores and compares them.
struct TempNodeMod {
	u32 kind = 0;
	u16 param = 0;

	bool operator==(const TempNodeMod &other) const
	{
		return kind == other.kind && param == other.param;
	}
	bool operator!=(const TempNodeMod &other) const { return !(*this == other); }
};

// Block-relative node position → modifier. Positions just outside the block (−1 or 16 on an
// axis) occur: a modifier is also stored in neighbours whose meshes show the node's faces.
typedef std::map<v3s16, TempNodeMod> TempNodeModMap;

constexpr s32 MAP_BLOCK_NODECOUNT = MAP_BLOCKSIZE * MAP_BLOCKSIZE * MAP_BLOCKSIZE;

// The newest block serialisation version, the one blocks are stored in; every version from
// 0 up to it can be written and read.
constexpr u8 MAPBLOCK_SER_VER_HIGHEST = 21;
// A block timestamp that was never set.
constexpr u32 BLOCK_TIMESTAMP_UNDEFINED = 0xFFFFFFFF;

// Node positions inside a block are block-relative (each 0..15); positions outside the block
// are node positions relative to its first node. The node data is not locked: on the server
// the environment mutex guards every block, on the client only the main thread touches it.
// The mesh (with the mesh-expired flag) and the temporary modifiers each have their own
// mutex because the client's mesh worker reads them too.
class MapBlock
{
public:
	static constexpr u32 CLEAN = MOD_STATE_CLEAN;
	static constexpr u32 WRITE_AT_UNLOAD = MOD_STATE_WRITE_AT_UNLOAD;
	static constexpr u32 WRITE_NEEDED = MOD_STATE_WRITE_NEEDED;

	// The parent map and the game definition are not owned and must outlive the block. A
	// dummy block has no node data and throws on every node access; nothing in the game
	// makes one, but every node operation copes with one.
	MapBlock(Map *parent, v3s16 pos, IGameDef *gamedef, bool dummy = false);
	~MapBlock();
	MapBlock(const MapBlock &) = delete;
	MapBlock &operator=(const MapBlock &) = delete;

	Map *getParent() const { return m_parent; }
	IGameDef *getGameDef() const { return m_gamedef; }
	// In blocks.
	v3s16 getPos() const { return m_pos; }
	// The node position of the block's first node: getPos() × 16.
	v3s16 getPosRelative() const { return m_pos * MAP_BLOCKSIZE; }
	bool isDummy() const { return !m_data; }
	// The 4096 nodes read-only, x fastest, then y, then z; null for a dummy block.
	const MapNode *nodesNoCheck() const { return m_data.get(); }

	// Fresh node data, every node CONTENT_IGNORE; raises WRITE_NEEDED "reallocate".
	void reallocate();

	// InvalidPositionException for a dummy block or a coordinate outside 0..15.
	MapNode getNode(s16 x, s16 y, s16 z) const;
	MapNode getNode(const v3s16 &p) const { return getNode(p.X, p.Y, p.Z); }
	// A CONTENT_IGNORE node where getNode would throw.
	MapNode getNodeNoEx(const v3s16 &p) const;
	// Checked as getNode; raises WRITE_NEEDED "setNode".
	void setNode(s16 x, s16 y, s16 z, const MapNode &n);
	void setNode(const v3s16 &p, const MapNode &n) { setNode(p.X, p.Y, p.Z, n); }
	// No range check, for callers that computed the position; a dummy block still throws.
	MapNode getNodeNoCheck(s16 x, s16 y, s16 z) const;
	MapNode getNodeNoCheck(const v3s16 &p) const { return getNodeNoCheck(p.X, p.Y, p.Z); }
	// Raises WRITE_NEEDED "setNodeNoCheck".
	void setNodeNoCheck(s16 x, s16 y, s16 z, const MapNode &n);
	void setNodeNoCheck(const v3s16 &p, const MapNode &n) { setNodeNoCheck(p.X, p.Y, p.Z, n); }
	// The block's own node inside 0..15, else the parent map's node; the map throws
	// InvalidPositionException where no block is loaded.
	MapNode getNodeParent(const v3s16 &p) const;

	// The 4096 nodes into `dst` at getPosRelative(); the caller has grown `dst` to cover them.
	void copyTo(VoxelManipulator &dst) const;
	// The same box back from `src`; the modified state is not touched.
	void copyFrom(const VoxelManipulator &src);

	// Raises to `state` with `reason`; at the same state the reason is appended (cut with
	// "..." once it reaches 40 characters); a lower state changes nothing.
	void markModified(u32 state, const std::string &reason);
	// Lets `edit` change the 4096 nodes in place (x fastest, then y, then z); it returns how
	// many it changed, and the modified state becomes what as many setNode calls leave.
	// InvalidPositionException for a dummy block.
	template <typename Edit> void editNodes(Edit edit)
	{
		requireData();
		markNodesSet(edit(m_data.get()));
	}
	// CLEAN, reason "none".
	void resetModified();
	u32 getModified() const { return m_modified; }
	std::string getModifiedReason() const { return m_modified_reason; }

	bool getIsUnderground() const { return m_is_underground; }
	// Raises WRITE_NEEDED even when the value does not change.
	void setIsUnderground(bool underground);
	bool getLightingExpired() const { return m_lighting_expired; }
	// Raises WRITE_NEEDED only on a change.
	void setLightingExpired(bool expired);
	bool isGenerated() const { return m_generated; }
	// Raises WRITE_NEEDED only on a change.
	void setGenerated(bool generated);
	// Whether some non-air node's day light differs from its night light, as of the last
	// updateDayNightDiff (callers relight first).
	bool getDayNightDiff() const { return m_day_night_differs; }
	void updateDayNightDiff();

	// Game time in seconds when the block was last active; 0xFFFFFFFF when undefined.
	u32 getTimestamp() const { return m_timestamp; }
	// The timestamp as it stood when the state was last raised to WRITE_AT_UNLOAD or above.
	u32 getDiskTimestamp() const { return m_disk_timestamp; }
	// Raises WRITE_AT_UNLOAD "setTimestamp".
	void setTimestamp(u32 time);
	// Leaves the modified state as it is.
	void setTimestampNoChangedFlag(u32 time) { m_timestamp = time; }

	// Seconds since the block was last used.
	float getUsageTimer() const { return m_usage_timer; }
	void incrementUsageTimer(float dtime) { m_usage_timer += dtime; }
	void resetUsageTimer() { m_usage_timer = 0; }

	// Lets sunlight fall through the block's columns, raising day light only, and adds every
	// node position (not block-relative) left at light 2 or more to `light_sources`. Returns
	// false when the sunlight reaching the top of the loaded block below disagrees with
	// what leaves this block, so the caller must relight that block too.
	bool propagateSunlight(VoxelPosSet &light_sources);
	// The same, appending the sources in set order; positions already there stay.
	bool propagateSunlight(std::vector<v3s16> &light_sources);
	// The same, marking the sources in `rows`, SUNLIT_ROWS of them and all clear: bit z of
	// rows[x * 16 + y] for the node at (x, y, z) of the block.
	static constexpr s32 SUNLIT_ROWS = MAP_BLOCKSIZE * MAP_BLOCKSIZE;
	bool propagateSunlight(u16 *rows);
	// Appends the positions of the sources marked in `rows`, in set order.
	void appendSunlitSources(const u16 *rows, std::vector<v3s16> &light_sources) const;

	bool getMeshExpired() const;
	void setMeshExpired(bool expired);
	BlockMeshHandle getMesh() const;
	// Installs `mesh` and drops the block's reference to the old one.
	void replaceMesh(BlockMeshHandle mesh);
	// Builds a new mesh at once on the calling thread, installs it and clears the
	// mesh-expired flag.
	void updateMesh(u32 daynight_ratio, IBlockMeshBuilder &builder);

	// True when p had no modifier or a different one.
	bool setTempMod(const v3s16 &p, const TempNodeMod &mod);
	// True when p had a modifier.
	bool clearTempMod(const v3s16 &p);
	// Replaces `dst` with a copy of the modifiers, taken under their mutex.
	void copyTempMods(TempNodeModMap &dst) const;

	// The body in serialisation `version`, as sent to clients and as the start of a stored
	// record. Throws VersionMismatchException above MAPBLOCK_SER_VER_HIGHEST and
	// SerializationError for a dummy block, writing nothing either way.
	void serialize(std::ostream &os, u8 version) const;
	// Reads a body of `version` into this block; the modified state is left to the caller.
	// The input is outside data: every decompression is capped at the record's size, and
	// bad or short data throws SerializationError (nodes read before keep their values),
	// a version above MAPBLOCK_SER_VER_HIGHEST VersionMismatchException. Broken node
	// metadata is logged and dropped; the nodes stay. Throws InvalidPositionException for
	// a dummy block.
	void deSerialize(std::istream &is, u8 version);
	// The disk-only tail written after the body: stored objects, timestamp and, from
	// version 21, the id-name table of the block's nodes.
	void serializeDiskExtra(std::ostream &os, u8 version) const;
	// Reads the tail and turns the stored ids into this run's ids (correctBlockNodeIds),
	// which may define placeholder nodes through the game definition. Throws
	// SerializationError for short or bad data.
	void deSerializeDiskExtra(std::istream &is, u8 version);

	// The extra data of this block's nodes, keyed block-relative; owned by the block.
	NodeMetadataList m_node_metadata;
	// Objects kept in this block while not active; owned by the block.
	StaticObjectList m_static_objects;

private:
	friend void getBlockNodeIdMapping(NameIdMapping &nimap, const MapBlock &block,
	                                  const INodeDefManager *nodedef);
	friend void correctBlockNodeIds(const NameIdMapping &nimap, MapBlock &block,
	                                IGameDef *gamedef);

	void deSerializeRawNodes(std::istream &is, u8 version);
	void deSerializePlanes(std::istream &is, u8 version);
	void deSerializeNodeData(std::istream &is, u8 version);
	void deSerializeMetadata(std::istream &is, u8 version);
	u8 flagsByte(u8 version) const;

	const INodeDefManager *nodedef() const;
	static bool isValidPosition(s16 x, s16 y, s16 z);
	static s32 nodeIndex(s16 x, s16 y, s16 z) { return z * 256 + y * 16 + x; }
	// Throws for a dummy block.
	void requireData() const;
	// The modified state `count` setNode calls leave.
	void markNodesSet(s32 count);
	// Whether sunlight comes down into column (x, z) from the real block `above`, or,
	// with none, as the column's own top node suggests.
	bool sunlightEntersColumn(const MapBlock *above, s16 x, s16 z) const;
	// The light left at the column's bottom. Nodes lit 2 or more get bit z in
	// found_rows[x * 16 + y].
	u8 propagateColumn(s16 x, s16 z, bool sunlight, u16 *found_rows, NodeLightCache &day);
	// propagateColumn under sunlight for a column of one kind that lets sunlight through,
	// as in the sky; false, changing nothing, for any other column.
	bool sunlightThroughAlike(s16 x, s16 z, u16 *found_rows, NodeLightCache &day);
	// Whether the top node of column (x, z) of the real block `below` agrees with the
	// light that left this block's column.
	bool belowAgrees(const MapBlock &below, s16 x, s16 z, u8 bottom_light) const;

	Map *m_parent;
	v3s16 m_pos;
	IGameDef *m_gamedef;

	std::unique_ptr<MapNode[]> m_data;

	u32 m_modified = MOD_STATE_WRITE_NEEDED;
	std::string m_modified_reason = "initial";
	bool m_modified_reason_too_long = false;

	bool m_is_underground = false;
	bool m_lighting_expired = true;
	bool m_day_night_differs = false;
	bool m_generated = false;

	u32 m_timestamp = BLOCK_TIMESTAMP_UNDEFINED;
	u32 m_disk_timestamp = BLOCK_TIMESTAMP_UNDEFINED;
	float m_usage_timer = 0;

	mutable JMutex m_mesh_mutex;
	BlockMeshHandle m_mesh;
	bool m_mesh_expired = false;

	mutable JMutex m_temp_mods_mutex;
	TempNodeModMap m_temp_mods;
};

// One line for logs: position, modified state, flags and what the nodes hold; "NULL" for
// no block.
std::string describeMapBlock(const MapBlock *block);

// Adds id → name for every content id used in the block (nothing for a dummy block). Ids
// whose record has no name are logged once each, in ascending order, and left out.
void getBlockNodeIdMapping(NameIdMapping &nimap, const MapBlock &block,
                           const INodeDefManager *nodedef);

// Rewrites the block's stored ids to this run's ids through the names in `nimap`; names the
// node definitions lack get an id from IGameDef::allocateUnknownNodeId. Every node whose id
// maps is written back (WRITE_NEEDED "setNode"). Ids without a name (or with an empty one)
// and names no id can be given for keep their nodes unchanged and are logged once each.
void correctBlockNodeIds(const NameIdMapping &nimap, MapBlock &block, IGameDef *gamedef);
