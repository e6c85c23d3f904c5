// The server's world simulation: the map, the live objects with their ids and stored
// copies, the game clock and the script state; the side of the world that dropping and
// using items needs.
#pragma once

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "content/itemenvironment.h"
#include "environment/activeblockset.h"
#include "environment/activeobject.h"
#include "environment/blockmodifierrun.h"
#include "environment/environment.h"
#include "map/servermap.h"
#include "util/irrlichttypes.h"
#include "util/pointer.h"

struct lua_State;
class IBackgroundBlockEmerger;
class ActiveBlockModifier;
class IGameDef;
class MapBlock;
class ServerActiveObject;
struct StaticObject;

// The bytes in rows of 16: hexadecimal columns, then the printable characters. Data whose
// length is a multiple of 16 (also none) ends with a line of blank columns.
void printHexDump(std::ostream &o, const std::string &data);

// Every operation runs with the server's environment mutex held (the emerge thread's
// activateBlock too). Positions are in world units (10 per node edge) unless named as block
// or node positions. The Lua state must outlive the environment: destruction calls the
// scripts' entry points for every object it takes out.
class ServerEnvironment : public Environment, public IItemEnvironment
{
public:
	// Takes ownership of `map`; `L`, `gamedef` and `emerger` are borrowed and must outlive
	// the environment.
	ServerEnvironment(ServerMap *map, lua_State *L, IGameDef *gamedef,
	                  IBackgroundBlockEmerger *emerger);
	// Stores every storable object into the block where it stands and takes every object
	// out, drops the map (a server map saves itself), deletes the block modifiers; the players
	// go with the base. Saves neither players nor env_meta.txt.
	~ServerEnvironment() override;

	// The game clock, footprints, the active blocks around the connected players with their
	// node metadata (every 1 s) and block modifiers (every 1 s), the scripts' step, the
	// objects' step and, every 0.5 s, the removal of removed objects.
	void step(f32 dtime) override;
	ServerMap &getMap() override { return *m_map; }
	ServerMap &getServerMap() { return *m_map; }
	IGameDef *getGameDef() { return m_gamedef; }
	// The scripts' state, for the scripting entry points.
	lua_State *getLua() { return m_script; }
	// Whole seconds; block timestamps use this clock.
	u32 getGameTime() const { return m_game_time; }

	// Takes ownership of `object` (not NULL, asserted) and adds it; see addActiveObjectRaw.
	u16 addActiveObject(ServerActiveObject *object);
	// Takes ownership of `object` in every case. An object without an id gets the lowest
	// free one. Returns the id, or 0 when there is no free id or the preset one is taken
	// (the object is then deleted when the environment deletes its kind). A storable object
	// also gets a stored copy in the loaded block it stands on; `set_changed` marks that
	// block to be written.
	u16 addActiveObjectRaw(ServerActiveObject *object, bool set_changed);
	// Borrowed; NULL for an unknown id.
	ServerActiveObject *getActiveObject(u16 id);

	// The item seam.
	bool emergeBlock(v3s16 blockpos) override;
	u16 addItemObject(v3f pos, const std::string &itemstring) override;
	bool craftItemOnPlaceOnGround(const std::string &name, ServerActiveObject *placer, v3f pos,
	                              bool &callback_exists) override;
	bool craftItemOnDrop(const std::string &name, ServerActiveObject *dropper, v3f pos,
	                     bool &callback_exists) override;
	bool craftItemOnUse(const std::string &name, ServerActiveObject *user,
	                    const PointedThing &pointed, bool &callback_exists) override;
	// The player's object part; NULL for a player of another kind.
	ServerActiveObject *getPlayerObject(Player *player) override;
	v3f getObjectBasePosition(ServerActiveObject *obj) override;

	// --- Step, active blocks, object life and files ---

	// Takes ownership; appended after the modifiers registered before.
	void addActiveBlockModifier(ActiveBlockModifier *abm);
	// Brings the block into activity: its stored objects become active, and its node
	// metadata and a catch-up modifier run get the game time it was away.
	void activateBlock(MapBlock *block);
	const ActiveBlockSet &activeBlocks() const { return m_active_block_set; }
	// In registration order.
	const std::vector<ABMWithState> &blockModifiers() const { return m_block_modifiers; }

	// Ids of the objects whose base position is within `radius` (world units), flags not
	// looked at.
	std::set<u16> getObjectsInsideRadius(v3f pos, float radius);
	// For a client at node `pos` seeing `radius` nodes: the objects it should be told about
	// and those it should forget, given the ids it knows (`current_objects`).
	void getAddedActiveObjects(v3s16 pos, s16 radius, const std::set<u16> &current_objects,
	                           std::set<u16> &added_objects);
	void getRemovedActiveObjects(v3s16 pos, s16 radius, const std::set<u16> &current_objects,
	                             std::set<u16> &removed_objects);
	// The oldest queued message; one with id 0, reliable and empty when there is none.
	ActiveObjectMessage getActiveObjectMessage();
	// Deletes removed and deactivated objects that no client knows any more.
	void removeRemovedObjects();
	// The block's stored objects become active (at most 49; the others are dropped).
	void activateObjects(MapBlock *block);
	// Stores the objects outside the active blocks into their blocks and takes them out;
	// with `force_delete` every object, wherever it stands.
	void deactivateFarObjects(bool force_delete);
	// Removes every object of the world, active and stored in any loadable block.
	void clearAllObjects();

	// The players directory and env_meta.txt of the world directory `savedir`. A player file
	// that cannot be read is skipped with an error line; a failed write keeps the old file.
	void savePlayers(const std::string &savedir);
	void loadPlayers(const std::string &savedir);
	// Both throw SerializationError on failure; a failed save leaves the old file.
	void saveMeta(const std::string &savedir);
	void loadMeta(const std::string &savedir);

private:
	enum class StoreResult { Stored, BlockFull, NoBlock };

	void stepPlayers(float dtime, bool footprints);
	void makeFootprint(v3f playerpos);
	void updateActiveBlocks();
	void stepActiveBlockMetadata();
	void runActiveBlockModifiers();
	void stepObjects(float dtime);
	// Steps the block's node metadata; a change is dispatched and marks the block.
	void nodeMetadataStep(MapBlock *block, float dtime, const char *reason);
	// NULL also when the stored block cannot be read safely.
	MapBlock *emergeBlockOrNull(v3s16 blockpos, bool allow_generate);
	ServerActiveObject *createStoredObject(const StaticObject &s_obj);
	// True when the object was taken out.
	bool deactivateFarObject(u16 id, ServerActiveObject *obj, bool force_delete);
	StoreResult storeStatically(u16 id, ServerActiveObject *obj, const StaticObject &s_obj,
	                            v3s16 blockpos, bool pending_delete);
	bool staticCopyChanged(u16 id, ServerActiveObject *obj, const StaticObject &s_obj);
	void keepOldCopyStored(u16 id, ServerActiveObject *obj);
	void clearStoredObjects();
	void loadPlayerFile(const std::string &path);

	// --- End of step, active blocks, object life and files ---

	// Puts the object's stored copy into the block it stands on, when that is loaded.
	void storeStaticCopy(ServerActiveObject *object, bool set_changed);
	// Calls removingFromEnvironment, forgets the script reference and deletes the object
	// when the environment deletes its kind.
	void takeOut(ServerActiveObject *object);

	ServerMap *m_map;
	lua_State *m_script;
	IGameDef *m_gamedef;
	// Asked for the blocks that become active but are not in memory.
	IBackgroundBlockEmerger *m_block_emerger;
	// By ascending id.
	std::map<u16, ServerActiveObject *> m_objects;
	Queue<ActiveObjectMessage> m_object_messages;
	// Accumulators of the step's periodic tasks, seconds.
	f32 m_object_send_timer = 0;
	f32 m_removal_timer = 0;
	ActiveBlockSet m_active_block_set;
	f32 m_block_set_timer = 0;
	f32 m_modifier_timer = 0;
	f32 m_metadata_timer = 0;
	u32 m_game_time = 0;
	// Seconds not yet added to m_game_time.
	f32 m_game_time_fraction = 0;
	// In registration order; the environment owns the modifiers.
	std::vector<ABMWithState> m_block_modifiers;
};
