/*
 * Checks how crafting recipes are registered, matched against a grid, logged and serialized. Most
 * tests register recipes in the fixture's manager and call its craft helper, which turns item
 * texts into a grid and the result back into text. Recipes are tried in registration order, so
 * tests that need a single recipe start from an empty manager. The serialization tests compare
 * exact bytes and read them into a second manager to see what a good or broken set leaves behind.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "content/craftdef.h"
#include "content/inventory.h"
#include "support/fakegamedef.h"
#include "support/fakeitemenvironment.h"
#include "support/logcapture.h"
#include "support/wirebytes.h"
#include "util/exceptions.h"
#include "util/serialize.h"

namespace
{
// Cells row by row from the top left; an empty string is an empty cell.
typedef std::vector<std::string> Texts;

const std::string WOOD = "node \"wood\" 1";
const std::string DIRT = "node \"dirt\" 1";
const std::string STICKS = "craft \"stick\" 4";

class CraftDefTest : public ::testing::Test
{
protected:
	CraftDefTest() { defineItemTestContent(gamedef); }

	// The result text of crafting `cells` ("" empty) at `width`; "" for none.
	std::string craft(u32 width, const Texts &cells, std::vector<u16> *consumed = nullptr)
	{
		// The grid holds bare pointers, so this vector must keep the items alive until the result
		// has been computed.
		std::vector<std::unique_ptr<InventoryItem>> owned;
		CraftGrid grid;
		grid.width = width;
		for (const std::string &text : cells) {
			owned.emplace_back(
			    text.empty() ? nullptr
			                 : InventoryItem::deSerializeFromString(text, &gamedef));
			grid.items.push_back(owned.back().get());
		}
		std::unique_ptr<InventoryItem> result(mgr.getCraftResult(grid, &gamedef, consumed));
		// No result and an empty text look the same to the caller, so the recipes expected to
		// match here need a nonempty output.
		return result ? result->getItemString() : "";
	}

	// Nine cells, all empty but `at`.
	static Texts only(size_t at, const std::string &text)
	{
		// Nine default strings, which means nine empty cells.
		Texts cells(9);
		cells[at] = text;
		return cells;
	}

	FakeGameDef gamedef;
	CCraftDefManager mgr;
};

TEST_F(CraftDefTest, OneItemRecipeMatchesInEveryCellOnlyWhenTheOthersAreEmpty)
{
	mgr.registerCraft(CraftDefinition(STICKS, 1, {WOOD}));
	for (size_t at = 0; at < 9; at++) {
		SCOPED_TRACE(at);
		EXPECT_EQ(craft(3, only(at, WOOD)), STICKS);
		Texts crowded = only(at, WOOD);
		// Adding 4 modulo 9 always lands on a different cell: 7 gives 2, for example.
		crowded[(at + 4) % 9] = DIRT;
		EXPECT_EQ(craft(3, crowded), "");
	}
}

TEST_F(CraftDefTest, ShapesCountsAndTools)
{
	// The number is the wear: 0 is a new tool. A grid tool matches when it is at least as worn as
	// the recipe asks, so 100 satisfies 0 but not the reverse.
	const std::string TOOL0 = "tool \"pick\" 0";
	struct Case {
		const char *what;
		u32 recipe_width;
		Texts recipe;
		Texts grid; // width 3
		bool matches;
	};
	// A recipe may sit anywhere in the grid, but its shape must be kept. Four strings at width 3
	// form a full row plus one cell below its left end, so dirt in cell 3 matches and dirt in cell
	// 4 does not.
	const Case cases[] = {
	    {"2x1 in the lower right",
	     2,
	     {WOOD, WOOD},
	     {"", "", "", "", "", "", "", WOOD, WOOD},
	     true},
	    {"2x1 with a gap", 2, {WOOD, WOOD}, {"", "", "", "", "", "", WOOD, "", WOOD}, false},
	    {"1x2 against 2x1", 1, {WOOD, WOOD}, {WOOD, WOOD, "", "", "", "", "", "", ""}, false},
	    {"1x2 upright", 1, {WOOD, WOOD}, {"", "", WOOD, "", "", WOOD, "", "", ""}, true},
	    {"5 cover 1", 1, {DIRT}, only(4, "node \"dirt\" 5"), true},
	    {"1 does not cover 2", 1, {"node \"dirt\" 2"}, only(4, DIRT), false},
	    {"other name", 1, {DIRT}, only(4, WOOD), false},
	    {"worn tool covers a new one", 1, {TOOL0}, only(0, "tool \"pick\" 100"), true},
	    {"new tool does not cover a worn one", 1, {"tool \"pick\" 100"}, only(0, TOOL0), false},
	    {"empty grid", 1, {WOOD}, Texts(9), false},
	    {"4 strings at width 3: second row of one",
	     3,
	     {WOOD, WOOD, WOOD, DIRT},
	     {WOOD, WOOD, WOOD, DIRT, "", "", "", "", ""},
	     true},
	    {"4 strings at width 3: item misplaced",
	     3,
	     {WOOD, WOOD, WOOD, DIRT},
	     {WOOD, WOOD, WOOD, "", DIRT, "", "", "", ""},
	     false},
	    {"the empty cells of a recipe count", 3, {WOOD, "", WOOD}, {WOOD, WOOD, WOOD}, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Without this, a recipe left from an earlier case could match and hide a failure.
		mgr.clear();
		mgr.registerCraft(CraftDefinition(STICKS, c.recipe_width, c.recipe));
		EXPECT_EQ(craft(3, c.grid), c.matches ? STICKS : "");
	}
}

TEST_F(CraftDefTest, TheFirstRegisteredOfTwoMatchingRecipesWins)
{
	// Both recipes fit the same single piece of wood, so only their order decides the result.
	mgr.registerCraft(CraftDefinition("craft \"lump_of_coal\" 1", 1, {WOOD}));
	mgr.registerCraft(CraftDefinition(STICKS, 1, {WOOD}));
	EXPECT_EQ(craft(3, only(0, WOOD)), "craft \"lump_of_coal\" 1");
}

TEST_F(CraftDefTest, ReportsWhatTheRecipeTakesFromEachCell)
{
	mgr.registerCraft(CraftDefinition(STICKS, 2, {"node \"dirt\" 2", WOOD}));
	std::vector<u16> consumed;
	const Texts grid = {"", "", "", "", "node \"dirt\" 5", "node \"wood\" 3", "", "", ""};
	EXPECT_EQ(craft(3, grid, &consumed), STICKS);
	// The amounts come from the recipe, not the stacks: 2 of the 5 dirt and 1 of the 3 wood, in
	// cells 4 and 5 where the recipe was found.
	EXPECT_EQ(consumed, std::vector<u16>({0, 0, 0, 0, 2, 1, 0, 0, 0}));

	// A caller's grid of another width is addressed in its own cells.
	EXPECT_EQ(craft(2, {"", "", "node \"dirt\" 9", WOOD}, &consumed), STICKS);
	EXPECT_EQ(consumed, std::vector<u16>({0, 0, 2, 1}));

	EXPECT_EQ(craft(3, only(0, DIRT), &consumed), "");
	// A failed craft still overwrites the four old entries with one zero per grid cell, so stale
	// amounts are not left behind.
	EXPECT_EQ(consumed, std::vector<u16>(9, 0));
}

TEST_F(CraftDefTest, OversizedAndEmptyRecipesAreRefusedWithTheirLine)
{
	struct Case {
		u32 width;
		size_t strings;
		const char *line;
	};
	// Ten strings at width 3 need a fourth row, so the count is limited as well as the width.
	const Case cases[] = {
	    {4, 4, "registerCraft: input size is larger than 3x3, ignoring"},
	    {3, 10, "registerCraft: input size is larger than 3x3, ignoring"},
	    {0, 1, "registerCraft: recipe width is 0, ignoring"},
	};
	for (const Case &c : cases) {
		LogCapture log;
		mgr.registerCraft(CraftDefinition(STICKS, c.width, Texts(c.strings, WOOD)));
		EXPECT_TRUE(log.contains(c.line)) << c.width << "x" << c.strings;
		// The registering line appears even for a recipe that is then refused, so it does not
		// prove that the recipe was stored.
		EXPECT_TRUE(log.contains("registerCraft: registering craft definition: "));
	}
	// A version byte and a two-byte count of zero: none of the refused recipes was kept.
	EXPECT_EQ(serializedBytes(mgr), bytesFromHex("00 00 00"));

	// Nine cells at width 3 are the largest size accepted.
	mgr.registerCraft(CraftDefinition(STICKS, 3, Texts(9, WOOD)));
	EXPECT_EQ(craft(3, Texts(9, WOOD)), STICKS);
}

TEST_F(CraftDefTest, OddCallerGridsGiveNothing)
{
	mgr.registerCraft(CraftDefinition(STICKS, 1, {WOOD}));
	LogCapture log;
	EXPECT_EQ(craft(4, {WOOD}), "");
	EXPECT_TRUE(
	    log.contains("getCraftResult(): ERROR: input_cpi.width > 3; Failing to craft."));
	// Width 0 describes no rows, so it must end without a result even though an item is present.
	EXPECT_EQ(craft(0, {WOOD}), "");
}

TEST_F(CraftDefTest, UnreadableRecipeIsLoggedOnEveryCallAndSkipped)
{
	// Item names are case-sensitive, so "Node" cannot be read. Registration accepts both bad
	// recipes; the error comes only when a craft tries them.
	const CraftDefinition broken(STICKS, 1, {"Node \"wood\" 1"});
	const CraftDefinition bad_output("bogus", 1, {WOOD});
	mgr.registerCraft(broken);
	mgr.registerCraft(bad_output);
	mgr.registerCraft(CraftDefinition("craft \"lump_of_coal\" 1", 1, {WOOD}));
	LogCapture log;
	for (int call = 0; call < 2; call++)
		EXPECT_EQ(craft(3, only(0, WOOD)), "craft \"lump_of_coal\" 1");
	// Two calls must give two lines for each bad recipe. The dumps differ, so a line for one is
	// not counted for the other.
	int broken_lines = 0, bad_output_lines = 0;
	for (const std::string &text : log.texts()) {
		broken_lines += text.find("getCraftResult: ERROR: Serialization error in recipe " +
		                          broken.dump()) != std::string::npos;
		bad_output_lines += text.find("Serialization error in recipe " +
		                              bad_output.dump()) != std::string::npos;
	}
	EXPECT_EQ(broken_lines, 2);
	EXPECT_EQ(bad_output_lines, 2);
}

TEST_F(CraftDefTest, DumpWritesQuotesAsTheyAre)
{
	// Inner quotes are not escaped and each input is followed by a comma, the last one included.
	EXPECT_EQ(CraftDefinition(STICKS, 1, {WOOD}).dump(),
	          "{output=\"craft \"stick\" 4\", input={\"node \"wood\" 1\",}, (input.width=1)}");
	EXPECT_EQ(CraftDefinition("", 2, {}).dump(), "{output=\"\", input={}, (input.width=2)}");
}

TEST_F(CraftDefTest, SetRoundTripsAndReadingRegistersEachRecipeAgain)
{
	mgr.registerCraft(CraftDefinition(STICKS, 1, {WOOD}));
	mgr.registerCraft(CraftDefinition("node \"glass\" 1", 3, {"", DIRT, "", WOOD}));
	const std::string bytes = serializedBytes(mgr);

	CCraftDefManager back;
	back.registerCraft(CraftDefinition("craft \"lump_of_coal\" 1", 1, {DIRT}));
	// Starts after the coal recipe is registered, so only the two registrations made by reading
	// are counted. That recipe must also vanish, or the bytes written back would differ.
	LogCapture log;
	readBytes(back, bytes);
	EXPECT_EQ(serializedBytes(back), bytes);
	int registered = 0;
	for (const std::string &text : log.texts())
		registered += text.find("registerCraft: registering craft definition: ") == 0;
	EXPECT_EQ(registered, 2);

	CraftDefinition def;
	// Version 0, length 3 and "abc", width 1 in one byte, count 2, then "x" and an empty string,
	// each with a two-byte length.
	readBytes(def, bytesFromHex("00 00 03 61 62 63 01 00 02 00 01 78 00 00"));
	EXPECT_EQ(def.output, "abc");
	EXPECT_EQ(def.input.width, 1u);
	EXPECT_EQ(def.input.items, Texts({"x", ""}));
}

TEST_F(CraftDefTest, BadSetsThrowAndKeepTheRecipesReadBefore)
{
	mgr.registerCraft(CraftDefinition(STICKS, 1, {WOOD}));
	mgr.registerCraft(CraftDefinition(STICKS, 1, {DIRT}));
	const std::string bytes = serializedBytes(mgr);

	struct Case {
		std::string bytes;
		const char *error; // nullptr: any SerializationError
		size_t recipes_left;
	};
	// Each definition is stored with its own length. Cutting 3 bytes damages only the second one,
	// so the first stays. The last case announces five inputs but its 6 bytes end there.
	const Case cases[] = {
	    {"\x01" + bytes.substr(1), "unsupported CraftDefManager version", 0},
	    {bytes.substr(0, 2), nullptr, 0},
	    {bytes.substr(0, bytes.size() - 3), nullptr, 1},
	    {bytesFromHex("00 00 01 00 01 07"), "unsupported CraftDefinition version", 0},
	    {bytesFromHex("00 00 01 00 06 00 00 00 01 00 05"), nullptr, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(hexOfBytes(c.bytes));
		CCraftDefManager back;
		try {
			readBytes(back, c.bytes);
			// Records the failure without leaving the test, so the recipe count below is still
			// checked.
			ADD_FAILURE() << "no exception";
		} catch (SerializationError &e) {
			if (c.error) {
				EXPECT_STREQ(e.what(), c.error);
			}
		}
		// Bytes 1 and 2 of the serialized set, after the version, hold the number of recipes.
		std::istringstream count_is(serializedBytes(back).substr(1, 2), std::ios::binary);
		EXPECT_EQ(static_cast<size_t>(readU16(count_is)), c.recipes_left);
	}
}

TEST(CraftDefManagerFactory, CreatesAnEmptyManager)
{
	// The factory hands over a raw pointer that the caller must delete.
	std::unique_ptr<IWritableCraftDefManager> mgr(createCraftDefManager());
	EXPECT_EQ(serializedBytes(*mgr), bytesFromHex("00 00 00"));
}
} // namespace
