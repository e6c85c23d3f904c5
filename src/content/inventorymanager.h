// Inventory actions as players make them (move items between slots, drop them into the
// world), their one-line text that clients send, the inventory ids they name, and the
// manager interface through which the server and the client find inventories.
#pragma once

#include <iostream>
#include <string>

#include "util/irrlichttypes.h"

class IItemEnvironment;
class Inventory;
class Player;

// Where an inventory lives.
enum InventoryAddressKind : u32 {
	INVENTORY_ADDRESS_NONE = 0,
	INVENTORY_ADDRESS_PLAYER = 1,   // `name`
	INVENTORY_ADDRESS_NODEMETA = 2, // `position`
};

struct InventoryAddress {
	u32 kind = INVENTORY_ADDRESS_NONE;
	std::string name; // the player's name (kind 1)
	v3s16 position;   // the node position (kind 2)
};

// The name travels with the player, so that naming its inventory needs nothing of the
// player's own layer.
struct InventoryActionContext {
	InventoryActionContext() = default;
	// `player` is borrowed and may be NULL; `name` is its name.
	InventoryActionContext(Player *player, const std::string &name)
	    : current_player(player), current_player_name(player ? name : std::string())
	{
	}

	Player *current_player = nullptr; // the acting player
	std::string current_player_name;

	// "current_player=<name>" or "current_player=NULL".
	std::string dump() const;
};

// Turns an inventory id into an address: "current_player" gives the context's player
// (there must be one: an assertion naming `caller`), "nodemeta:x,y,z" a node position whose
// numbers read like stringToInt and are stored as s16 (a missing one is 0). Any other id,
// also "nodemeta" without the colon, gives false and logs nothing. `c` may be NULL for ids
// other than "current_player".
bool resolveInventoryId(const InventoryActionContext *c, const std::string &id,
                        InventoryAddress &address, const char *caller);

class InventoryAction;

// Implemented by the server and the client. Derived classes that override one
// getInventory must bring the other in with a using-declaration.
class InventoryManager
{
public:
	virtual ~InventoryManager() = default;
	// Borrowed; NULL when there is none.
	virtual Inventory *getInventory(const InventoryAddress & /*address*/) { return nullptr; }
	// The inventory at `address` was changed.
	virtual void setInventoryModified(const InventoryAddress & /*address*/) {}
	// Takes ownership of `action`.
	virtual void inventoryAction(InventoryAction *action);

	// Resolves `id`; an unknown id logs "InventoryManager::getInventory: unknown id " and
	// the id on the error log and gives NULL.
	Inventory *getInventory(const InventoryActionContext *c, const std::string &id);
	// Resolves `id` and reports the change; an unknown id is logged likewise.
	void inventoryModified(const InventoryActionContext *c, const std::string &id);
};

enum InventoryActionType {
	IACTION_MOVE = 0,
	IACTION_DROP = 1,
};

// One action, owned by whoever created or read it. Applying checks only that source and
// destination exist; access rules are the caller's. A failed action writes one info line
// and changes and reports nothing.
class InventoryAction
{
public:
	virtual ~InventoryAction() = default;
	virtual int getType() const = 0;
	// The action text, without a line end.
	virtual void serialize(std::ostream &os) const = 0;
	// Server only. `env` may be NULL for a move.
	virtual void apply(InventoryActionContext *c, InventoryManager *mgr,
	                   IItemEnvironment *env) = 0;

	// A new action the caller owns for a text beginning "Move " or "Drop ", NULL otherwise.
	static InventoryAction *deSerialize(std::istream &is);
};

class IMoveAction : public InventoryAction
{
public:
	u16 count = 0; // 0: the whole stack
	std::string from_inv;
	std::string from_list;
	s16 from_i = -1;
	std::string to_inv;
	std::string to_list;
	s16 to_i = -1;

	IMoveAction() = default;
	// Reads the fields after the word "Move"; missing numbers are 0, missing texts empty.
	explicit IMoveAction(std::istream &is);

	int getType() const override { return IACTION_MOVE; }
	void serialize(std::ostream &os) const override;
	// Never destroys units: what the destination does not take goes back to the source.
	void apply(InventoryActionContext *c, InventoryManager *mgr,
	           IItemEnvironment *env) override;
};

class IDropAction : public InventoryAction
{
public:
	u16 count = 0; // 0: as many as the item allows
	std::string from_inv;
	std::string from_list;
	s16 from_i = -1;

	IDropAction() = default;
	// Reads the fields after the word "Drop"; missing numbers are 0, missing texts empty.
	explicit IDropAction(std::istream &is);

	int getType() const override { return IACTION_DROP; }
	void serialize(std::ostream &os) const override;
	// Drops from the acting player's object, half a node above its base position.
	void apply(InventoryActionContext *c, InventoryManager *mgr,
	           IItemEnvironment *env) override;
};
