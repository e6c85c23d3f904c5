/*
 * Serves item code from fields that the test fills beforehand. Block, object and script requests
 * are appended to their vectors before the answer is worked out, so refused or unanswered ones are
 * logged too, while the player lookups return a field and leave no record. The three craft item
 * callbacks all go through answer, which picks the reply by entry name.
 */
#include "support/fakeitemenvironment.h"

#include "content/content_mapnode.h"
#include "support/fakegamedef.h"

namespace
{
// A distinct address for the player object token; nothing is ever read through it.
char g_player_object_token;
} // namespace

FakeItemEnvironment::FakeItemEnvironment()
    : player_object(reinterpret_cast<ServerActiveObject *>(&g_player_object_token))
{
}

bool FakeItemEnvironment::emergeBlock(v3s16 blockpos)
{
	emerged.push_back(blockpos);
	return missing_blocks.count(blockpos) == 0;
}

u16 FakeItemEnvironment::addItemObject(v3f pos, const std::string &itemstring)
{
	// The id is taken before counting, so starting from 1 two calls return 1 and 2. At 0 the
	// counter stays put and later calls are refused too, until the test sets another id. After
	// 65535 the u16 wraps to 0 and refusals begin.
	const u16 id = next_object_id;
	added.push_back({pos, itemstring, id});
	if (id != 0)
		next_object_id++;
	return id;
}

bool FakeItemEnvironment::answer(const ScriptCall &call, bool &callback_exists)
{
	script_calls.push_back(call);
	const auto it = script_answers.find(call.entry);
	// An unlisted entry and one listed with callback_exists false look the same to the caller. A
	// result of true counts only together with a callback: {false, true} returns false.
	callback_exists = it != script_answers.end() && it->second.callback_exists;
	return callback_exists && it->second.result;
}

bool FakeItemEnvironment::craftItemOnPlaceOnGround(const std::string &name,
                                                   ServerActiveObject *placer, v3f pos,
                                                   bool &callback_exists)
{
	// This callback has no pointed thing, so the record holds a default one.
	return answer({"on_place_on_ground", name, placer, pos, PointedThing()}, callback_exists);
}

bool FakeItemEnvironment::craftItemOnDrop(const std::string &name, ServerActiveObject *dropper,
                                          v3f pos, bool &callback_exists)
{
	return answer({"on_drop", name, dropper, pos, PointedThing()}, callback_exists);
}

bool FakeItemEnvironment::craftItemOnUse(const std::string &name, ServerActiveObject *user,
                                         const PointedThing &pointed, bool &callback_exists)
{
	// No position comes with a use, so the record holds the origin; tests should look at pointed
	// instead.
	return answer({"on_use", name, user, v3f(0, 0, 0), pointed}, callback_exists);
}

ServerActiveObject *FakeItemEnvironment::getPlayerObject(Player * /*player*/)
{
	return player_object;
}

v3f FakeItemEnvironment::getObjectBasePosition(ServerActiveObject * /*obj*/)
{
	return player_base_position;
}

void defineItemTestContent(FakeGameDef &gamedef)
{
	defineBuiltinNodes(gamedef.ndef.get());
	gamedef.ndef->setAlias("old_dirt", "dirt");

	struct NamedCraftItem {
		const char *name;
		CraftItemDefinition def;
	};
	CraftItemDefinition coal;
	coal.imagename = "lump_of_coal.png";
	coal.furnace_burntime = 40;
	CraftItemDefinition apple;
	apple.stack_max = 10;
	apple.dropcount = 1;
	CraftItemDefinition pebble;
	pebble.dropcount = 5;
	CraftItemDefinition feather;
	feather.dropcount = 0;
	CraftItemDefinition wand;
	wand.usable = true;
	// A default CraftItemDefinition marks an item whose properties don't matter here.
	// "lump_of_clay" and "lump of clay" are separate items, the second with spaces in its name.
	const NamedCraftItem items[] = {
	    {"lump_of_coal", coal},
	    {"lump_of_clay", CraftItemDefinition()},
	    {"lump of clay", CraftItemDefinition()},
	    {"stick", CraftItemDefinition()},
	    {"apple", apple},
	    {"pebble", pebble},
	    {"feather", feather},
	    {"wand", wand},
	};
	for (const NamedCraftItem &item : items)
		gamedef.cidef->registerCraftItem(item.name, item.def);

	gamedef.tdef->registerTool("pick", ToolDefinition("tool_pick.png", ToolDiggingSpec()));
}
