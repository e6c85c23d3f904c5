// A player as the server sees it: the player record and, in the same object, the active
// object that the environment steps and sends to other clients, that creatures hit and that
// takes up items.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "environment/player.h"
#include "environment/serverobject.h"

// Used on the server thread with the environment mutex held, like every object; the server
// reads and clears the *_not_sent flags under the same mutex. Every position setter moves
// the player and its object part together.
class ServerRemotePlayer : public Player, public ServerActiveObject
{
public:
	// For a player about to be read from its file: at (0,0,0), position not to be sent.
	explicit ServerRemotePlayer(ServerEnvironment *env);
	// For a joining player; keeps at most 19 bytes of `name`.
	ServerRemotePlayer(ServerEnvironment *env, v3f pos, u16 peer_id, const char *name);
	~ServerRemotePlayer() override;

	// Player
	void move(f32 /*dtime*/, Map & /*map*/, f32 /*pos_max_d*/) override {}
	void setPosition(const v3f &position) override;
	bool isLocal() const override { return false; }
	// The same as getWieldedItem, for the object part.
	virtual InventoryItem *getWieldItem();

	// ServerActiveObject
	u8 getType() const override { return ACTIVEOBJECT_TYPE_PLAYER; }
	void addedToEnvironment() override;
	void removingFromEnvironment() override;
	bool environmentDeletes() const override { return false; }
	// The setting "unlimited_player_transfer_distance".
	bool unlimitedTransferDistance() const override;
	void setBasePosition(v3f pos) override;
	void moveTo(v3f pos, bool continuous) override;
	std::string getDescription() const override;
	void step(f32 dtime, bool send_recommended) override;
	std::string getClientInitializationData() override;
	// Players are never stored in blocks: asking is a program error.
	std::string getStaticData() override;
	bool isStaticAllowed() const override { return false; }
	// Another player's punch hurts only with the setting "enable_pvp".
	void punch(ServerActiveObject *puncher, f32 time_from_last_punch) override;
	ToolDiggingSpec getWieldDiggingProperties() override;
	// A worn-out tool is deleted from its slot.
	void damageWieldedItem(u16 amount) override;
	// Takes `item` into "main" unless in creative mode or without room.
	bool addToInventory(InventoryItem *item) override;
	// The player owns `item` from now on.
	void addToInventoryLater(InventoryItem *item) override;
	// Clamped to 0 ... 20.
	void setHP(s16 hp) override;
	s16 getHP() override { return static_cast<s16>(hp); }

	// Puts the queued items into "main", the preferred slot first; what does not fit is
	// deleted. Empties the queue.
	void finishAddToInventoryLater(u16 preferred_slot);
	void clearAddToInventoryLater();

	// The last position the server's movement check accepted, and its age in seconds.
	v3f m_last_good_position = v3f(0, 0, 0);
	f32 m_last_good_position_age = 0;
	bool m_inventory_not_sent = false;
	bool m_hp_not_sent = false;
	// Dead, waiting for the client's respawn request.
	bool m_awaiting_respawn = false;
	bool m_is_in_environment = false;
	// Seconds since this player last punched an object.
	f32 m_time_from_last_punch = 0;
	bool m_position_not_sent = false;

private:
	void setPositionAndLastGood(v3f pos);

	std::vector<std::unique_ptr<InventoryItem>> m_pending_items;
};
