// The definition sets a server sends its clients: nodes, tools, craft items and recipes.
// The first byte picks the set. Their fractions travel as truncated thousandths.
#include <memory>

#include "content/craftdef.h"
#include "content/craftitemdef.h"
#include "content/nodedef.h"
#include "content/tooldef.h"
#include "support/fuzzgame.h"
#include "support/roundtrip.h"

namespace
{
// Kept between inputs: a node manager is megabytes, and deSerialize replaces everything.
template <typename Manager> Manager &reused()
{
	static Manager manager;
	return manager;
}

std::string nodesAgain(std::istream &is)
{
	CNodeDefManager &manager = reused<CNodeDefManager>();
	manager.deSerialize(is);
	return serialized(manager);
}

std::string toolsAgain(std::istream &is)
{
	CToolDefManager tools;
	tools.deSerialize(is);
	return serialized(tools);
}

std::string craftItemsAgain(std::istream &is)
{
	CCraftItemDefManager items;
	items.deSerialize(is);
	return serialized(items);
}

std::string recipesAgain(std::istream &is)
{
	std::unique_ptr<IWritableCraftDefManager> recipes(createCraftDefManager());
	recipes->deSerialize(is);
	return serialized(*recipes);
}

const ReadThenWrite READERS[] = {nodesAgain, toolsAgain, craftItemsAgain, recipesAgain};
constexpr size_t READER_COUNT = sizeof(READERS) / sizeof(READERS[0]);
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	checkRoundTripShape(fuzzInput(data + 1, size - 1), READERS[data[0] % READER_COUNT]);
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	FuzzGame &game = FuzzGame::shared();
	std::unique_ptr<IWritableCraftDefManager> recipes(createCraftDefManager());
	recipes->registerCraft(CraftDefinition(
	    "CraftItem steel_ingot 1", 2, {"CraftItem lump_of_iron", "", "", "MaterialItem3 0"}));
	recipes->registerCraft(
	    CraftDefinition("ToolItem SteelPick 0", 1, {"CraftItem steel_ingot"}));
	return {
	    std::string(1, 0) + serialized(*game.ndef), std::string(1, 1) + serialized(*game.tdef),
	    std::string(1, 2) + serialized(*game.cidef), std::string(1, 3) + serialized(*recipes)};
}
