// A player as both halves of the game keep it: name, position, look angles, hit points, the
// inventory with its standard lists, the movement flags of the local physics, and the
// player file in which the server keeps each player between runs.
#pragma once

#include <istream>
#include <memory>
#include <ostream>

#include "content/inventory.h"
#include "util/irrlichttypes.h"

class IGameDef;
class Map;

// Not thread-safe: the server touches players with its environment mutex held, the client
// from its main thread only.
class Player
{
public:
	// Room for a name of up to 19 bytes and its terminating zero.
	static constexpr size_t PLAYERNAME_SIZE = 20;

	// `gamedef` is not owned; the inventory's items use it.
	explicit Player(IGameDef *gamedef);
	virtual ~Player();
	Player(const Player &) = delete;
	Player &operator=(const Player &) = delete;

	// Moves the player by its speed for `dtime` seconds with collision; `pos_max_d` (world
	// units) bounds a single collision step.
	virtual void move(f32 dtime, Map &map, f32 pos_max_d) = 0;
	// World units, the position of the feet.
	virtual void setPosition(const v3f &position) { m_position = position; }
	// Degrees.
	virtual void setYaw(f32 yaw) { m_yaw = yaw; }
	// Keeps at most PLAYERNAME_SIZE - 1 bytes of `name`; a longer name is cut by bytes.
	virtual void updateName(const char *name);
	// An index into "main".
	virtual void setSelectedItem(u16 item) { m_selected_item = item; }
	// The item of "main" at the selected slot, borrowed; NULL without "main", past its end
	// or for an empty slot.
	virtual InventoryItem *getWieldedItem();
	virtual bool isLocal() const = 0;
	// The light level at getLightPosition.
	virtual void updateLight(u8 light_at_pos) { light = light_at_pos; }

	// Every list deleted, then "main" (32 slots), "craft" (9) and "craftresult" (1).
	void resetInventory();

	IGameDef *getGameDef() const { return m_gamedef; }
	const char *getName() const { return m_name; }
	u16 getSelectedItem() const { return m_selected_item; }
	v3f getPosition() const { return m_position; }
	// The node one and a half nodes above the feet, where the light is read.
	v3s16 getLightPosition() const;
	// World units per second.
	v3f getSpeed() const { return m_speed; }
	void setSpeed(const v3f &speed) { m_speed = speed; }
	// Degrees.
	f32 getPitch() const { return m_pitch; }
	void setPitch(f32 pitch) { m_pitch = pitch; }
	f32 getYaw() const { return m_yaw; }

	// The player file: settings lines, "PlayerArgsEnd", then the inventory text of the
	// backup when there is one, else of the live inventory.
	void serialize(std::ostream &os) const;
	// Reads a player file into this player. Throws SerializationError without the
	// "PlayerArgsEnd" line and for a bad inventory, SettingNotFoundException without "name",
	// "pitch", "yaw" or "position"; the values read before the error stay applied.
	void deSerialize(std::istream &is);

	bool touching_ground = false;
	bool in_water = false;
	bool in_water_stable = false;
	bool is_climbing = false;
	bool swimming_up = false;
	u8 light = 0;

	Inventory inventory;
	// A copy kept while the server replaces the live inventory; the player file holds it.
	std::unique_ptr<Inventory> inventory_backup;
	// Whether "craftresult" only shows what the craft grid would make.
	bool craftresult_is_preview = true;
	u16 hp = 20;
	// 0 when no client is connected for the player.
	u16 peer_id = 0;

protected:
	IGameDef *m_gamedef;
	char m_name[PLAYERNAME_SIZE];
	u16 m_selected_item = 0;
	f32 m_pitch = 0;
	f32 m_yaw = 0;
	v3f m_speed = v3f(0, 0, 0);
	v3f m_position = v3f(0, 0, 0);
};
