// Crafting lookups against many recipes, and the text round trip of a full player inventory.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "content/craftdef.h"
#include "content/inventory.h"
#include "support/fakegamedef.h"
#include "support/fakeitemenvironment.h"

namespace
{

// patternCells uses positions in this list as digits, so every name must be distinct for the
// patterns to differ.
const char *const node_names[] = {"stone",
                                  "dirt_with_grass",
                                  "dirt",
                                  "sand",
                                  "gravel",
                                  "sandstone",
                                  "clay",
                                  "brick",
                                  "tree",
                                  "jungletree",
                                  "junglegrass",
                                  "leaves",
                                  "cactus",
                                  "papyrus",
                                  "bookshelf",
                                  "glass",
                                  "wooden_fence",
                                  "rail",
                                  "ladder",
                                  "coalstone",
                                  "wood",
                                  "mese",
                                  "cloud",
                                  "torch",
                                  "sign_wall",
                                  "chest",
                                  "locked_chest",
                                  "furnace",
                                  "cobble",
                                  "mossycobble",
                                  "steelblock",
                                  "nyancat",
                                  "nyancat_rainbow",
                                  "sapling",
                                  "apple"};
constexpr int name_count = sizeof(node_names) / sizeof(node_names[0]);

// Pattern i: dirt everywhere but two cells, whose names no other pattern below
// name_count * name_count shares.
std::vector<std::string> patternCells(int i)
{
	// The two varied cells act as the digits of i in base name_count, which is 35. For i = 1000,
	// cell 0 gets 1000 % 35 = 20, "wood", and cell 4 gets 1000 / 35 = 28, "cobble". An i of 1225
	// or more would index past the end of the names.
	std::vector<std::string> cells(9, "node \"dirt\" 1");
	cells[0] = std::string("node \"") + node_names[i % name_count] + "\" 1";
	cells[4] = std::string("node \"") + node_names[i / name_count] + "\" 1";
	return cells;
}

// Registers patterns 0 to recipes - 1, then looks up one grid repeatedly. With match_last the grid
// is the last registered pattern; otherwise it is pattern number recipes, which was never
// registered and so must find nothing.
void BM_GetCraftResult(benchmark::State &state)
{
	const int recipes = static_cast<int>(state.range(0));
	const bool match_last = state.range(1) != 0;
	FakeGameDef gamedef;
	defineItemTestContent(gamedef);
	CCraftDefManager mgr;
	gamedef.craftdef = &mgr;
	for (int i = 0; i < recipes; i++)
		mgr.registerCraft(CraftDefinition("craft \"stick\" 4", 3, patternCells(i)));

	// Owns the parsed items for the whole benchmark, while cells holds plain pointers to them in
	// grid order.
	std::vector<std::unique_ptr<InventoryItem>> owned;
	std::vector<InventoryItem *> cells;
	for (const std::string &text : patternCells(match_last ? recipes - 1 : recipes)) {
		owned.emplace_back(InventoryItem::deSerializeFromString(text, &gamedef));
		cells.push_back(owned.back().get());
	}
	const CraftGrid grid(3, cells);
	for (auto _ : state) {
		// The caller owns the returned item, so it is freed in every iteration and that cost is
		// part of the time.
		std::unique_ptr<InventoryItem> result(mgr.getCraftResult(grid, &gamedef));
		benchmark::DoNotOptimize(result.get());
		// Reports an error if a lookup that should match returns null, or one that shouldn't match
		// returns an item.
		if (match_last != (result != nullptr))
			state.SkipWithError("unexpected crafting result");
	}
}
// The first argument is the recipe count and the second is the match_last flag, read through
// range(0) and range(1).
BENCHMARK(BM_GetCraftResult)
    ->ArgNames({"recipes", "match_last"})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond);

// Cycles through a material, a craft item and a tool by slot number, so a list of three or more
// slots exercises all three item kinds. Slot 3 gets 4 dirt, slot 4 gets 6 lumps of coal and slot 5
// a pick created with the value 500. The one-slot list gets just 1 dirt.
void fillList(InventoryList *list, FakeGameDef &gamedef)
{
	for (u32 i = 0; i < list->getSize(); i++) {
		if (i % 3 == 0)
			list->addItemAt(i, new MaterialItem(&gamedef, "dirt", 1 + i));
		else if (i % 3 == 1)
			list->addItemAt(i, new CraftItem(&gamedef, "lump_of_coal", 2 + i));
		else
			list->addItemAt(i, new ToolItem(&gamedef, "pick", 100 * i));
	}
}

// 32 + 9 + 1 slots, every slot occupied.
void BM_PlayerInventoryRoundTrip(benchmark::State &state)
{
	FakeGameDef gamedef;
	defineItemTestContent(gamedef);
	Inventory inv;
	fillList(inv.addList("main", 32), gamedef);
	fillList(inv.addList("craft", 9), gamedef);
	fillList(inv.addList("craftresult", 1), gamedef);
	for (auto _ : state) {
		// Streams and the target inventory are new in each iteration, so parsing starts from an
		// empty inventory and no text carries over.
		std::ostringstream os;
		inv.serialize(os);
		std::istringstream is(os.str());
		Inventory back;
		back.deSerialize(is, &gamedef);
		benchmark::DoNotOptimize(back.getList("main"));
	}
}
BENCHMARK(BM_PlayerInventoryRoundTrip)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
