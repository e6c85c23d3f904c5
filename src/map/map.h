// The base of the world store: owns the sectors, finds sectors, blocks and nodes by
// position through one-entry caches, lights and edits nodes, tells receivers about edits,
// unloads idle blocks. The server's and the client's maps derive from it.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "map/liquid.h"
#include "map/mapnode.h"
#include "map/mapsector.h"
#include "map/voxel.h"
#include "util/irrlichttypes.h"

class IGameDef;
class INodeDefManager;
class MapBlock;
class ManualMapVoxelManipulator;
class NodeMetadata;
class Profiler;

// Blocks by block position; the map owns them, such a set does not.
typedef std::map<v3s16, MapBlock *> MapBlockPtrMap;

enum MapEditEventType : u32 {
	MEET_ADDNODE = 0,
	MEET_REMOVENODE = 1,
	MEET_BLOCK_NODE_METADATA_CHANGED = 2,
	MEET_OTHER = 3,
};

// One change of the map, handed to the receivers.
struct MapEditEvent {
	MapEditEventType type = MEET_OTHER;
	// The node placed or removed.
	v3s16 position = v3s16(0, 0, 0);
	// The node placed.
	MapNode node;
	// Positions of every block the edit changed; used as a set, the values are false.
	std::map<v3s16, bool> changed_blocks;
	// A peer that already has the change, 0 for none; the game server's business.
	u16 known_by_peer = 0;

	// A copy on the heap, owned by the caller, with known_by_peer 0.
	MapEditEvent *clone() const;
};

// Told about edits. A receiver must not keep the event pointer; it copies what it needs.
// Receivers are never deleted through this interface.
class MapEventReceiver
{
public:
	virtual void receiveMapEditEvent(MapEditEvent *event) = 0;

protected:
	~MapEventReceiver() = default;
};

// Used by one thread at a time: the server calls it under its environment mutex, the
// client from its main thread. Lookups are not read-only (they rewrite the caches). Node
// positions are any v3s16; the base checks no range. Diagnostic lines go to the info log,
// each after printInfo.
class Map
{
public:
	// `gamedef` is not owned and must outlive the map.
	explicit Map(IGameDef *gamedef);
	// Deletes every sector and with them every block.
	virtual ~Map();
	Map(const Map &) = delete;
	Map &operator=(const Map &) = delete;

	// 0 for the base, 1 for the server's map, 2 for the client's.
	virtual s32 mapType() const { return 0; }
	// Ends the map's life: deletes it in the base.
	virtual void drop();
	// Sector creation belongs to the derived maps; the base makes none.
	virtual MapSector *emergeSector(v2s16 p2d, MapBlockPtrMap &changed_blocks);
	virtual MapSector *emergeSector(v2s16 p2d);
	// Loads or generates the block where a derived map can; the base only finds it.
	virtual MapBlock *emergeBlock(v3s16 blockpos, bool allow_generate = true);
	// Bracket a group of saveBlock calls; endSave tells whether the group was committed.
	virtual void beginSave() {}
	virtual bool endSave() { return true; }
	// Writes every block at or above the modified state `level`. A map kind without
	// storage must not be asked (assertion). Tells whether everything it had to write was
	// written; what was not stays modified for the next save.
	virtual bool save(u32 level);
	// Writes one block; false when the write failed, leaving the block modified.
	virtual bool saveBlock(MapBlock *block);
	// Writes the class's prefix before a log line.
	virtual void printInfo(std::ostream &out) const;

	IGameDef *getGameDef() const { return m_gamedef; }
	const INodeDefManager *getNodeDefManager() const;

	// Not owned; kept until the map dies, each once.
	void registerReceiver(MapEventReceiver *receiver);
	// Every receiver once, in pointer order; the event stays the caller's.
	void dispatchEvent(MapEditEvent *event);

	// NULL when the sector is not loaded; a miss leaves the cache as it was.
	MapSector *findSector(v2s16 p2d);
	// InvalidPositionException instead of NULL.
	MapSector *findSectorOrThrow(v2s16 p2d);
	// In block positions. NULL when not loaded; a dummy block counts as found.
	MapBlock *findBlock(v3s16 blockpos);
	MapBlock *findBlockOrThrow(v3s16 blockpos);

	// A CONTENT_IGNORE node (param1 and param2 0) where no block is loaded; a dummy block
	// throws InvalidPositionException.
	MapNode getNodeOrIgnore(v3s16 p);
	// InvalidPositionException where no block is loaded.
	MapNode getNode(v3s16 p);
	// Stores one node, nothing else (no light, metadata or event). InvalidPositionException
	// where no block is loaded; a CONTENT_IGNORE node is refused with an error line.
	void setNode(v3s16 p, MapNode n);

	// Whether the block or a loaded face neighbour has day and night light differing.
	bool hasDayNightDifference(v3s16 blockpos);

	// Light engine. Every block whose nodes change is added to `modified_blocks`; nodes in
	// blocks that are not loaded are skipped.

	// Takes away the light that came from `from_nodes` (position → its light before it was
	// darkened); neighbours at least that bright land in `light_sources`.
	void retractLight(LightBank bank, const VoxelLightMap &from_nodes,
	                  VoxelPosSet &light_sources, MapBlockPtrMap &modified_blocks);
	void retractLightAround(LightBank bank, v3s16 p, u8 oldlight, VoxelPosSet &light_sources,
	                        MapBlockPtrMap &modified_blocks);
	// Spreads the light of `from_nodes` outward until nothing changes.
	void floodLight(LightBank bank, const VoxelPosSet &from_nodes,
	                MapBlockPtrMap &modified_blocks);
	void floodLightAround(LightBank bank, v3s16 p, MapBlockPtrMap &modified_blocks);
	// The brightest face neighbour, the earlier direction (+Z, +Y, +X, −Z, −Y, −X) on a tie.
	// InvalidPositionException when no neighbour is loaded.
	v3s16 findBrightestNeighbour(LightBank bank, v3s16 p);
	// Gives sunlight to the column from `start` down through sunlight-passing nodes; the y
	// of the last node lit, or start.Y + 1 when none was.
	s16 carrySunlightDown(v3s16 start, MapBlockPtrMap &modified_blocks);
	// Relights whole blocks in one bank, and the blocks below them that sunlight reaches.
	void updateLighting(LightBank bank, const MapBlockPtrMap &blocks,
	                    MapBlockPtrMap &modified_blocks);
	// Both banks, then refreshes the day/night flag of every modified block.
	void updateLightingBothBanks(const MapBlockPtrMap &blocks, MapBlockPtrMap &modified_blocks);
	// The same, working in `vmanip`, a manipulator on this map whose copied blocks hold what
	// the map holds (as after a write-back of all of them), so that they need not be copied
	// again; it is left holding what the map holds.
	void updateLightingBothBanks(const MapBlockPtrMap &blocks, MapBlockPtrMap &modified_blocks,
	                             ManualMapVoxelManipulator &vmanip);

	// Node edits that repair light, sunlight columns, node metadata, day/night flags and
	// the liquid queue. Both throw InvalidPositionException, changing nothing, when the
	// block of p is not loaded; neither tells the receivers.

	// `owner` goes to a node metadata record the new node brings.
	void addNodeAndUpdate(v3s16 p, MapNode n, MapBlockPtrMap &modified_blocks,
	                      const std::string &owner = "");
	void removeNodeAndUpdate(v3s16 p, MapBlockPtrMap &modified_blocks);
	// The same, then one event to the receivers; false, with no event, when the block of p
	// is not loaded.
	bool placeNodeAndNotify(v3s16 p, MapNode n);
	bool removeNodeAndNotify(v3s16 p);

	// Works through the liquid queue, at most three times its starting length per call;
	// changed blocks go to `modified_blocks`.
	void transformLiquids(MapBlockPtrMap &modified_blocks);

	// Advances every block's usage timer by `dtime` seconds and unloads the blocks idle for
	// more than `timeout` seconds; a server map writes modified ones first and keeps any
	// whose write or commit failed. Unloaded positions are appended to `unloaded_blocks`
	// when given.
	void unloadIdleBlocks(float dtime, float timeout,
	                      std::vector<v3s16> *unloaded_blocks = nullptr);
	// Deletes the sectors, which must all be loaded, with their blocks.
	void deleteSectors(const std::vector<v2s16> &positions);

	// Node metadata by node position. A block that is not loaded is emerged without
	// generating first. The record stays owned by its block; NULL when there is none.
	NodeMetadata *getNodeMetadata(v3s16 p);
	// Takes ownership of `meta`, deleting it when the block cannot be had.
	void setNodeMetadata(v3s16 p, NodeMetadata *meta);
	// Does not emerge.
	void removeNodeMetadata(v3s16 p);

protected:
	// The map's diagnostic stream, the info log.
	std::ostream &m_dout;
	IGameDef *m_gamedef;

	std::set<MapEventReceiver *> m_receivers;

	MapSectorMap m_sectors;
	// The sector found last; whoever deletes a sector clears this when it names that sector.
	MapSector *m_sector_cache = nullptr;
	v2s16 m_sector_cache_p;

	// Node positions whose liquid may change.
	UniqueQueue<v3s16> m_liquid_queue;

private:
	// What a relighting collects before it works in a voxel manipulator.
	struct LightingWork {
		MapBlockPtrMap blocks;
		// Found before the manipulator exists; order and repeats do not matter.
		std::vector<v3s16> light_sources;
		// Border nodes with their light before darkening, each once, with the light it
		// had when first darkened.
		VoxelLightList unlight_from;
		// Listed into the two above only when the passes run: the position of each block
		// of one node all through with the light every node had, and the sunlit sources.
		std::vector<std::pair<v3s16, u8>> alike_borders;
		// MapBlock::SUNLIT_ROWS rows for each block, as its sunlight pass marks them, and
		// where in light_sources they belong: the judging of sources reads a block at a
		// time.
		std::vector<MapBlock *> sunlit_blocks;
		std::vector<u16> sunlit_rows;
		std::vector<size_t> sunlit_at;
		// Every block darkened was one node all through, and darkening left it as it was.
		bool all_alike = true;
	};
	// An idle block the sweep found, with what is needed to keep it.
	struct IdleBlock;

	// The block of p, with p made block-relative; NULL when not loaded.
	MapBlock *blockOfNode(v3s16 p, v3s16 &relpos);

	// `block` is a real block, not a dummy.
	void darkenBlock(LightBank bank, MapBlock *block, LightingWork &work);
	// The block and, in the day bank, every block below that sunlight reaches.
	void darkenColumnFrom(LightBank bank, MapBlock *block, LightingWork &work,
	                      MapBlockPtrMap &modified_blocks);
	static void listFoundNodes(LightingWork &work);
	void relightInManipulator(LightBank bank, LightingWork &work,
	                          MapBlockPtrMap &modified_blocks,
	                          ManualMapVoxelManipulator &vmanip);
	void updateLighting(LightBank bank, const MapBlockPtrMap &blocks,
	                    MapBlockPtrMap &modified_blocks, ManualMapVoxelManipulator &vmanip);

	bool isUnderSunlight(v3s16 p);
	void darkenSunlitColumnBelow(v3s16 p, VoxelPosSet &light_sources,
	                             MapBlockPtrMap &modified_blocks);
	void createNodeMetadata(v3s16 p, const std::string &name, const std::string &owner);
	void wakeLiquids(v3s16 p, const v3s16 (&offsets)[7]);
	// Runs `edit` and tells the receivers, unless it threw InvalidPositionException.
	bool editAndNotify(MapEditEvent &event, const std::function<void(MapBlockPtrMap &)> &edit);

	void keepModified(IdleBlock &idle);
	// Writes the modified idle blocks in one save group; marks those to keep.
	void writeIdleBlocks(std::vector<IdleBlock> &idle, Profiler &modified_by, u32 &written);
	void deleteEmptySectors();
	// Found or emerged for metadata access, logging as `function`; NULL when neither.
	MapBlock *blockForMetadata(v3s16 blockpos, const char *function);
};
