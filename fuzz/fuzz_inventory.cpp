// Inventory texts as players, chests and furnaces store them: the first byte picks a whole
// inventory, one list, or one item string.
#include <memory>

#include "content/inventory.h"
#include "support/fuzzgame.h"
#include "support/roundtrip.h"

namespace
{
// The limit holds for all lists together, not for each one, so the sizes are added up, in 64 bits
// to keep large declared sizes from wrapping.
std::string inventoryAgain(std::istream &is)
{
	Inventory inv;
	inv.deSerialize(is, &FuzzGame::shared());
	u64 slots = 0;
	for (u32 i = 0; i < inv.getListCount(); i++)
		slots += inv.getListAt(i)->getSize();
	fuzzCheck(slots <= INVENTORY_SLOTS_MAX, "more slots than an inventory may declare");
	return serialized(inv);
}

std::string listAgain(std::istream &is)
{
	InventoryList list("main", 32);
	list.deSerialize(is, &FuzzGame::shared());
	fuzzCheck(list.getUsedSlots() <= list.getSize(), "more items than slots");
	return serialized(list);
}

std::string itemAgain(std::istream &is)
{
	std::unique_ptr<InventoryItem> item(InventoryItem::deSerialize(is, &FuzzGame::shared()));
	// Text that yields no item is written back as empty text.
	if (!item)
		return "";
	return item->getItemString();
}

// The order is part of the input format: the first byte modulo 3 is the index, so 5 picks
// itemAgain. The seeds below start with 0, 1 and 2 to match.
const ReadThenWrite READERS[] = {inventoryAgain, listAgain, itemAgain};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Without a first byte there is no reader to pick, and size - 1 would wrap round.
	if (size == 0)
		return 0;
	checkRoundTrip(fuzzInput(data + 1, size - 1), READERS[data[0] % 3]);
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	FuzzGame &game = FuzzGame::shared();
	Inventory inv;
	InventoryList *main = inv.addList("main", 8);
	inv.addList("craft", 9);
	const char *items[] = {"CraftItem lump_of_coal 5", "ToolItem SteelPick 1000",
	                       "MaterialItem3 3 99", "MaterialItem 1 10"};
	// changeItem returns the item that was in the slot, and the caller has to delete it; deleting
	// null does nothing.
	for (u32 i = 0; i < 4; i++)
		delete main->changeItem(i, InventoryItem::deSerializeFromString(items[i], &game));
	std::ostringstream whole(std::ios::binary);
	inv.serialize(whole);
	std::ostringstream list(std::ios::binary);
	main->serialize(list);
	std::vector<std::string> seeds = {std::string(1, 0) + whole.str(),
	                                  std::string(1, 1) + list.str()};
	for (const char *item : items)
		seeds.push_back(std::string(1, 2) + item);
	return seeds;
}
