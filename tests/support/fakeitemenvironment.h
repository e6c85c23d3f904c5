// An item environment for tests: blocks, object ids and script answers are whatever the
// test sets, and every request is recorded in order.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "content/itemenvironment.h"
#include "util/pointedthing.h"

class FakeGameDef;

// The content item tests share: the built-in nodes with the alias "old_dirt" -> "dirt";
// the craft items "lump_of_coal" (fuel), "lump_of_clay", "lump of clay", "stick",
// "apple" (stack_max 10, dropcount 1), "pebble" (dropcount 5), "feather" (dropcount 0) and
// "wand" (usable); the tool "pick" (image "tool_pick.png").
void defineItemTestContent(FakeGameDef &gamedef);

class FakeItemEnvironment : public IItemEnvironment
{
public:
	struct AddedObject {
		v3f pos;
		std::string itemstring;
		u16 id; // 0: refused
	};
	struct ScriptCall {
		std::string entry; // "on_place_on_ground", "on_drop" or "on_use"
		std::string name;
		ServerActiveObject *object;
		v3f pos;
		PointedThing pointed;
	};
	struct ScriptAnswer {
		bool callback_exists = false;
		bool result = false;
	};

	FakeItemEnvironment();

	bool emergeBlock(v3s16 blockpos) override;
	// Answers `next_object_id` (0 refuses) and, when it was not 0, counts it up.
	u16 addItemObject(v3f pos, const std::string &itemstring) override;
	bool craftItemOnPlaceOnGround(const std::string &name, ServerActiveObject *placer, v3f pos,
	                              bool &callback_exists) override;
	bool craftItemOnDrop(const std::string &name, ServerActiveObject *dropper, v3f pos,
	                     bool &callback_exists) override;
	bool craftItemOnUse(const std::string &name, ServerActiveObject *user,
	                    const PointedThing &pointed, bool &callback_exists) override;
	ServerActiveObject *getPlayerObject(Player *player) override;
	v3f getObjectBasePosition(ServerActiveObject *obj) override;

	// Every block is loaded unless listed here.
	std::set<v3s16> missing_blocks;
	u16 next_object_id = 1;
	// By entry name; an entry not listed has no callback.
	std::map<std::string, ScriptAnswer> script_answers;
	// Stands for the acting player's object; any player has it. Never dereferenced.
	ServerActiveObject *player_object;
	v3f player_base_position;

	std::vector<v3s16> emerged;
	// Every request, also refused ones.
	std::vector<AddedObject> added;
	std::vector<ScriptCall> script_calls;

private:
	bool answer(const ScriptCall &call, bool &callback_exists);
};
