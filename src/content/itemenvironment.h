// What dropping, placing and using an item needs from the server's world: loaded blocks,
// new item objects, the craft item script callbacks and the acting player's object. The
// server environment implements it; tests use a recording fake.
#pragma once

#include <string>

#include "util/irrlichttypes.h"

class Player;
class ServerActiveObject;
struct PointedThing;

// Called on the server thread with the environment mutex held.
class IItemEnvironment
{
public:
	virtual ~IItemEnvironment() = default;

	// Whether the block (a block position) is in memory or could be loaded from disk; never
	// generates one.
	virtual bool emergeBlock(v3s16 blockpos) = 0;
	// Adds a new item object at `pos` (world units) carrying `itemstring` (an item text).
	// Returns its object id, or 0 when the environment refused it (no free id).
	virtual u16 addItemObject(v3f pos, const std::string &itemstring) = 0;

	// The craft item script callbacks. `callback_exists` tells whether the item's definition
	// has the callback; the result is then whether it returned true. `pos` is in world units.
	virtual bool craftItemOnPlaceOnGround(const std::string &name, ServerActiveObject *placer,
	                                      v3f pos, bool &callback_exists) = 0;
	virtual bool craftItemOnDrop(const std::string &name, ServerActiveObject *dropper, v3f pos,
	                             bool &callback_exists) = 0;
	virtual bool craftItemOnUse(const std::string &name, ServerActiveObject *user,
	                            const PointedThing &pointed, bool &callback_exists) = 0;

	// The player's active object, NULL when it has none; borrowed.
	virtual ServerActiveObject *getPlayerObject(Player *player) = 0;
	// The object's `m_base_position`, world units.
	virtual v3f getObjectBasePosition(ServerActiveObject *obj) = 0;
};
