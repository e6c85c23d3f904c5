// The server's world simulation: the map, the live objects with their ids and stored
// copies, the game clock and the script state; the side of the world that dropping and
// using items needs.
#pragma once

#include <map>
#include <set>
#include <string>

#include "content/itemenvironment.h"
#include "environment/activeobject.h"
#include "environment/environment.h"
#include "map/servermap.h"
#include "util/irrlichttypes.h"
#include "util/pointer.h"

struct lua_State;
class IBackgroundBlockEmerger;
class IGameDef;
class ServerActiveObject;

// Positions of the active blocks, ordered by X, then Y, then Z.
class ActiveBlockSet
{
public:
	std::set<v3s16> m_list;
};

// Every operation runs with the server's environment mutex held. Positions are in world
// units (10 per node edge) unless named as block positions.
class ServerEnvironment : public Environment, public IItemEnvironment
{
public:
	// Takes ownership of `map`; `L`, `gamedef` and `emerger` are borrowed and must outlive
	// the environment.
	ServerEnvironment(ServerMap *map, lua_State *L, IGameDef *gamedef,
	                  IBackgroundBlockEmerger *emerger);
	// Takes every object out (deleting those the environment deletes), then drops the map;
	// the players go with the base. Saves nothing.
	~ServerEnvironment() override;

	// Advances the game clock by `dtime` seconds.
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

private:
	// Puts the object's stored copy into the block it stands on, when that is loaded.
	void storeStaticCopy(ServerActiveObject *object, bool set_changed);
	// Calls removingFromEnvironment, forgets the script reference and deletes the object
	// when the environment deletes its kind.
	void takeOut(ServerActiveObject *object);

	ServerMap *m_map;
	lua_State *m_script;
	IGameDef *m_gamedef;
	// Asked for the blocks that become active but are not in memory.
	[[maybe_unused]] IBackgroundBlockEmerger *m_block_emerger;
	// By ascending id.
	std::map<u16, ServerActiveObject *> m_objects;
	Queue<ActiveObjectMessage> m_object_messages;
	// Accumulators of the step's periodic tasks, seconds.
	[[maybe_unused]] f32 m_object_send_timer = 0;
	[[maybe_unused]] f32 m_removal_timer = 0;
	ActiveBlockSet m_active_block_set;
	[[maybe_unused]] f32 m_block_set_timer = 0;
	[[maybe_unused]] f32 m_modifier_timer = 0;
	[[maybe_unused]] f32 m_metadata_timer = 0;
	u32 m_game_time = 0;
	// Seconds not yet added to m_game_time.
	f32 m_game_time_fraction = 0;
};
