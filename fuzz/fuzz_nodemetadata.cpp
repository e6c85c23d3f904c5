// A block's node metadata list as stored and received: signs, chests, locking chests,
// furnaces and generic records with their inventories.
#include <memory>

#include "content/inventory.h"
#include "map/content_nodemeta.h"
#include "map/nodemetadata.h"
#include "support/fuzzgame.h"
#include "support/roundtrip.h"
#include "util/serialize.h"

namespace
{
// Runs the input as a node metadata list through two passes. The first reads it, checks the record
// and slot limits and returns the list written out again for the round-trip comparison. The second
// reads the same bytes into a fresh list and steps it, so stepping cannot disturb that comparison.
// The seeds are a list of five records and an empty one.
u32 slotsOf(const NodeMetadataList &list)
{
	u32 slots = 0;
	for (const auto &record : list.records()) {
		Inventory *inv = record.second->getInventory();
		// A record may have no inventory; the null test then ends the loop at once and the record
		// adds no slots.
		for (u32 i = 0; inv && i < inv->getListCount(); i++)
			slots += inv->getListAt(i)->getSize();
	}
	return slots;
}

std::string readThenWrite(std::istream &is)
{
	NodeMetadataList list;
	list.deSerialize(is, &FuzzGame::shared());
	// 16 * 16 * 16 = 4096, one record for each node position.
	fuzzCheck(list.size() <= 4096, "more records than nodes");
	fuzzCheck(slotsOf(list) <= NODE_METADATA_SLOTS_MAX, "inventory slots over the budget");
	return serialized(list);
}

NodeMetadata *withItem(const char *kind, const char *list, const char *item)
{
	NodeMetadata *meta = NodeMetadata::create(kind, &FuzzGame::shared());
	InventoryList *target = meta->getInventory()->getList(list);
	// Frees whatever item addItem hands back; deleting null does nothing.
	delete target->addItem(InventoryItem::deSerializeFromString(item, &FuzzGame::shared()));
	return meta;
}

// What the server does with the records of a loaded block.
void stepAll(const std::string &input)
{
	NodeMetadataList list;
	std::istringstream is(input, std::ios::binary);
	try {
		// A failed read is swallowed, and the records the list holds by then are still stepped.
		list.deSerialize(is, &FuzzGame::shared());
	} catch (SerializationError &) {
	}
	for (const auto &record : list.records())
		record.second->infoText();
	// One short and one long step, with the texts built before and after just to run that code.
	list.step(2.5f);
	list.step(100.0f);
	for (const auto &record : list.records())
		record.second->infoText();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string input = fuzzInput(data, size);
	checkRoundTrip(input, readThenWrite);
	stepAll(input);
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	FuzzGame &game = FuzzGame::shared();
	NodeMetadataList list;
	list.set(v3s16(0, 0, 0), new SignNodeMetadata(&game, "Hello, sign"));
	list.set(v3s16(1, 0, 0), withItem("chest", "0", "CraftItem lump_of_coal 5"));
	list.set(v3s16(2, 0, 0), withItem("locked_chest", "0", "ToolItem SteelPick 100"));
	list.set(v3s16(3, 0, 0), withItem("furnace", "src", "CraftItem lump_of_iron 3"));
	NodeMetadata *generic = NodeMetadata::create("generic", &game);
	generic->getInventory()->addList("main", 4);
	generic->setInfoText("info");
	generic->setString("key", "value");
	list.set(v3s16(15, 15, 15), generic);
	std::ostringstream os(std::ios::binary);
	list.serialize(os);
	std::ostringstream empty(std::ios::binary);
	NodeMetadataList().serialize(empty);
	return {os.str(), empty.str()};
}
