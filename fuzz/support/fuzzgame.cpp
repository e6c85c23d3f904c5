/*
 * Fills the inherited definition managers with the built-in nodes and a few items, for each object
 * built or once for the shared one.
 */
#include "support/fuzzgame.h"

#include "content/content_mapnode.h"
#include "content/craftitemdef.h"
#include "content/tooldef.h"

FuzzGame::FuzzGame()
{
	defineBuiltinNodes(ndef.get());
	tdef->registerTool("SteelPick", ToolDefinition());
	CraftItemDefinition coal;
	coal.furnace_burntime = 30;
	cidef->registerCraftItem("lump_of_coal", coal);
	CraftItemDefinition lump;
	lump.cookresult_item = "CraftItem steel_ingot 1";
	cidef->registerCraftItem("lump_of_iron", lump);
	cidef->registerCraftItem("steel_ingot", CraftItemDefinition());
}

FuzzGame &FuzzGame::shared()
{
	// Built on the first call; later calls return the same object.
	static FuzzGame game;
	return game;
}
