/*
 * Matches a player's grid against the registered recipes in registration order, turns the first
 * hit into a new result item, and reads and writes the recipe list. The grid and each recipe are
 * laid out as 3 x 3 arrays of borrowed item pointers, so one comparison serves recipes of
 * different widths. Recipe cells are stored as texts and parsed again on each query, so an
 * unreadable text shows up while crafting and not at registration. Recipes read from a stream pass
 * through registerCraft and meet the same size limits as local ones.
 */
#include "content/craftdef.h"

#include <array>
#include <memory>
#include <sstream>

#include "content/definitionset.h"
#include "content/inventory.h"
#include "util/debug.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/serialize.h"

namespace
{
const char *const CRAFTDEF_ENDED = "CraftDefinition: stream ended early";
const char *const CRAFTDEFMANAGER_ENDED = "CraftDefManager: stream ended early";

constexpr u32 GRID_SIDE = 3;

// Null marks an empty cell. The pointers are borrowed, from the caller's grid or from a
// RecipeItems that has to outlive the array.
typedef std::array<const InventoryItem *, 9> Grid3x3;

// Cell (x, y) of the 3 x 3 grid is element x + y × width when x is below the width and the
// element exists; everything else is empty.
template <typename Cell, typename ToItem>
Grid3x3 layOut(u32 width, const std::vector<Cell> &cells, ToItem toItem)
{
	Grid3x3 grid{};
	if (width == 0)
		return grid;
	for (u32 y = 0; y < GRID_SIDE; y++) {
		for (u32 x = 0; x < GRID_SIDE && x < width; x++) {
			// The source index uses the source's own width, the target index the fixed 3: at width
			// 2, element 2 is cell (0, 1) and lands at index 3.
			const size_t i = x + static_cast<size_t>(y) * width;
			if (i < cells.size())
				grid[x + y * GRID_SIDE] = toItem(cells[i]);
		}
	}
	return grid;
}

// A recipe's cells as items, owned here; reading one may throw SerializationError.
struct RecipeItems {
	std::vector<std::unique_ptr<InventoryItem>> items;

	RecipeItems(const CraftInput &input, IGameDef *gamedef)
	{
		items.reserve(input.items.size());
		for (const std::string &text : input.items)
			items.emplace_back(
			    text.empty() ? nullptr
			                 : InventoryItem::deSerializeFromString(text, gamedef));
	}
};

// After a match both grids have the same occupied cells in the same order, so the k-th
// occupied input cell meets the k-th occupied recipe cell.
void fillConsumed(const CraftGrid &grid, const Grid3x3 &input, const Grid3x3 &recipe,
                  std::vector<u16> &consumed)
{
	size_t r = 0;
	for (size_t i = 0; i < input.size(); i++) {
		if (input[i] == nullptr)
			continue;
		// Cannot run past the array, because the match guarantees an occupied recipe cell for each
		// occupied input cell.
		while (recipe[r] == nullptr)
			r++;
		// Turns the 3 x 3 index back into one of the caller's grid: at width 2, index 3 becomes 0
		// + 1 × 2 = 2.
		consumed[i % GRID_SIDE + (i / GRID_SIDE) * grid.width] = recipe[r]->getCount();
		r++;
	}
}
} // namespace

std::string CraftDefinition::dump() const
{
	std::ostringstream os(std::ios::binary);
	os << "{output=\"" << output << "\", input={";
	for (const std::string &item : input.items)
		os << "\"" << item << "\",";
	os << "}, (input.width=" << input.width << ")}";
	return os.str();
}

void CraftDefinition::serialize(std::ostream &os) const
{
	writeU8(os, 0);
	os << serializeString(output);
	// One byte is enough for a registered recipe, whose width is 1 to 3.
	writeU8(os, static_cast<u8>(input.width));
	writeCount(os, input.items.size());
	for (const std::string &item : input.items)
		os << serializeString(item);
}

void CraftDefinition::deSerialize(std::istream &is)
{
	readExpectedU8(is, 0, CRAFTDEF_ENDED, "unsupported CraftDefinition version");
	output = deSerializeString(is);
	input.width = readU8(is);
	const u16 count = readU16(is);
	checkNotEnded(is, CRAFTDEF_ENDED);
	// Each string read is checked against the data that arrived, so a hostile count
	// costs nothing beyond it.
	for (u16 i = 0; i < count; i++)
		input.items.push_back(deSerializeString(is));
}

InventoryItem *CCraftDefManager::getCraftResult(const CraftGrid &grid, IGameDef *gamedef,
                                                std::vector<u16> *consumed) const
{
	DebugStackScope dstack("CCraftDefManager::getCraftResult");
	// Sized and zeroed before anything can return, so a refused grid and a failed search both
	// leave one 0 per cell.
	if (consumed)
		consumed->assign(grid.items.size(), 0);
	if (grid.width > GRID_SIDE) {
		errorstream << "getCraftResult(): ERROR: "
		            << "input_cpi.width > 3; Failing to craft." << std::endl;
		return nullptr;
	}
	const Grid3x3 input =
	    layOut(grid.width, grid.items, [](const InventoryItem *item) { return item; });
	for (const CraftDefinition &def : m_craft_definitions) {
		try {
			// Owns the parsed cells for this round only; `recipe` points into it.
			const RecipeItems recipe_items(def.input, gamedef);
			const Grid3x3 recipe = layOut(
			    def.input.width, recipe_items.items,
			    [](const std::unique_ptr<InventoryItem> &item) { return item.get(); });
			if (!matchItemGrid(input.data(), recipe.data()))
				continue;
			// Parsed before `consumed` is filled, so an unreadable output leaves the counts at 0
			// while the search goes on.
			InventoryItem *result =
			    InventoryItem::deSerializeFromString(def.output, gamedef);
			if (consumed)
				fillConsumed(grid, input, recipe, *consumed);
			return result;
		} catch (SerializationError &) {
			// An unreadable cell ends up here as well as an unreadable output. The recipe is
			// skipped and later ones still get their turn.
			errorstream << "getCraftResult: ERROR: "
			            << "Serialization error in recipe " << def.dump() << std::endl;
		}
	}
	return nullptr;
}

void CCraftDefManager::serialize(std::ostream &os) const
{
	writeU8(os, 0);
	writeCount(os, m_craft_definitions.size());
	for (const CraftDefinition &def : m_craft_definitions) {
		// Each definition goes out as one string, so the reader can give it a stream of its own.
		std::ostringstream def_os(std::ios::binary);
		def.serialize(def_os);
		os << serializeString(def_os.str());
	}
}

void CCraftDefManager::registerCraft(const CraftDefinition &def)
{
	infostream << "registerCraft: registering craft definition: " << def.dump() << std::endl;
	// Without columns there are no rows to count.
	if (def.input.width == 0) {
		errorstream << "registerCraft: recipe width is 0, ignoring" << std::endl;
		return;
	}
	// Rounded up: at width 3, 7 items give (7 + 2) / 3 = 3 rows, while 10 give 4 and are refused.
	// No items give 0 rows; such a recipe is stored but matches nothing.
	const size_t rows = (def.input.items.size() + def.input.width - 1) / def.input.width;
	if (def.input.width > GRID_SIDE || rows > GRID_SIDE) {
		errorstream << "registerCraft: input size is larger than 3x3,"
		            << " ignoring" << std::endl;
		return;
	}
	m_craft_definitions.push_back(def);
}

void CCraftDefManager::clear()
{
	m_craft_definitions.clear();
}

void CCraftDefManager::deSerialize(std::istream &is)
{
	clear();
	readExpectedU8(is, 0, CRAFTDEFMANAGER_ENDED, "unsupported CraftDefManager version");
	const u16 count = readU16(is);
	checkNotEnded(is, CRAFTDEFMANAGER_ENDED);
	for (u16 i = 0; i < count; i++) {
		std::istringstream def_is(deSerializeString(is), std::ios::binary);
		// A fresh object each round, because its deSerialize appends to the items already there.
		CraftDefinition def;
		def.deSerialize(def_is);
		// A recipe refused here is only logged, so the manager may end up with fewer than `count`.
		registerCraft(def);
	}
}

IWritableCraftDefManager *createCraftDefManager()
{
	return new CCraftDefManager();
}
