// The built-in kinds of server objects, and the prototypes that register the kinds which
// can be restored from map blocks.
#pragma once

#include <string>

#include "environment/serverobject.h"

// Builds the process-wide prototype of each storable kind (once), which registers its
// factory. Called during static initialisation and by the registry before any lookup, so
// the kinds are known even when nothing else refers to this file.
void ensureBuiltinServerObjects();

// A diagnostic object: rises two nodes a second, jumping back from Y 80 to 20, reports its
// position as text and removes itself after ten seconds.
class TestSAO : public ServerActiveObject
{
public:
	TestSAO(ServerEnvironment *env, v3f pos);

	u8 getType() const override { return ACTIVEOBJECT_TYPE_TEST; }
	void step(f32 dtime, bool send_recommended) override;

	// Ignores the data.
	static ServerActiveObject *create(ServerEnvironment *env, v3f pos, const std::string &data);

private:
	f32 m_send_timer = 0;
	f32 m_age = 0;
};

// An item lying in the world: it falls with gravity and collision in fixed steps of 0.2 s,
// and a punch offers it to the puncher's inventory.
class ItemSAO : public ServerActiveObject
{
public:
	// `inventorystring` is the item's text.
	ItemSAO(ServerEnvironment *env, v3f pos, const std::string &inventorystring);

	u8 getType() const override { return ACTIVEOBJECT_TYPE_ITEM; }
	// Needs an environment (an assertion otherwise).
	void step(f32 dtime, bool send_recommended) override;
	// u8 version 0, the position as three fixed-point values, the item text (u16 length).
	std::string getClientInitializationData() override;
	// u8 version 0, the item text (u16 length).
	std::string getStaticData() override;
	// Offers the item to `puncher` and asks to be removed when it takes it; nothing happens
	// for a NULL puncher or an item text that does not parse.
	void punch(ServerActiveObject *puncher, f32 time_from_last_punch) override;
	// The stored copy follows the item closely.
	f32 getMinimumSavedMovement() const override { return 0.1f * BS; }

	// A new item the caller owns, NULL (logged) when the text does not parse.
	InventoryItem *createInventoryItem();

	const std::string &getInventoryString() const { return m_inventorystring; }
	// World units per second.
	v3f getVelocity() const { return m_velocity; }

	// NULL for empty data or another version than 0; SerializationError when the text is
	// cut short.
	static ServerActiveObject *create(ServerEnvironment *env, v3f pos, const std::string &data);

private:
	const std::string m_inventorystring;
	v3f m_velocity = v3f(0, 0, 0);
	v3f m_sent_position = v3f(0, 0, 0);
	f32 m_move_timer = 0;
};
