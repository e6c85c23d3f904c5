/*
 * These tests run move and drop actions against a fake inventory manager holding one player
 * inventory and one chest, and check the slots, the reported addresses and the exact log lines.
 * The fixture fills slots from item strings, applies an action built by its helpers, then reads
 * the slots back as strings. Tables that change slots assign a fresh manager for each row, because
 * the slots and the collected reports live in it. A log capture has to exist before the call it
 * observes. The escaping of log fields and the text form of actions are tested without the
 * fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>

#include "content/inventory.h"
#include "content/inventorymanager.h"
#include "support/fakegamedef.h"
#include "support/fakeitemenvironment.h"
#include "support/logcapture.h"
#include "support/testplayer.h"
#include "util/logescape.h"

namespace
{
// Has to name the same position that TestInventoryManager::getInventory compares with, and it
// appears literally in the expected log lines.
const char *const CHEST = "nodemeta:1,2,3";

// A player "p1" with "main" (8) and "craft" (9), and a chest at (1,2,3) with list "0" (8).
class TestInventoryManager : public InventoryManager
{
public:
	// The list sizes set the valid slots: 0 to 7 in "main" and in the chest's "0", so index 8 is
	// the first one past the end in the failure tables.
	TestInventoryManager()
	{
		player.addList("main", 8);
		player.addList("craft", 9);
		chest.addList("0", 8);
	}

	using InventoryManager::getInventory;
	// Declaring this overload hides the inherited ones, so the using line above keeps
	// getInventory(ctx, id) callable; that one resolves the text id and then asks here. An address
	// that is well formed but belongs to neither inventory gives nullptr, which is how the tests
	// get "inventory not found" for nodemeta:9,9,9.
	Inventory *getInventory(const InventoryAddress &address) override
	{
		if (address.kind == INVENTORY_ADDRESS_PLAYER && address.name == "p1")
			return &player;
		if (address.kind == INVENTORY_ADDRESS_NODEMETA &&
		    address.position == v3s16(1, 2, 3))
			return &chest;
		return nullptr;
	}
	// Just records the address, so a test can check how many reports an action made, for which
	// inventories and in which order.
	void setInventoryModified(const InventoryAddress &address) override
	{
		reports.push_back(address);
	}

	Inventory player;
	Inventory chest;
	std::vector<InventoryAddress> reports;
};

// The serialized form serves as a snapshot: two equal texts mean that an action left the inventory
// as it was.
std::string textOf(const Inventory &inv)
{
	std::ostringstream os;
	inv.serialize(os);
	return os.str();
}

class InventoryActionTest : public ::testing::Test
{
protected:
	// The name has to be set before the context is built, because the context is given
	// p1.getName(). Items are defined first so that put() can later deserialize them through
	// gamedef.
	InventoryActionTest()
	{
		defineItemTestContent(gamedef);
		p1.updateName("p1");
		ctx = InventoryActionContext(&p1, p1.getName());
	}

	// Ids other than CHEST select the player's inventory, so a mistyped id in a test would
	// silently use the player.
	InventoryList *list(const std::string &inv, const std::string &name)
	{
		return (inv == CHEST ? mgr.chest : mgr.player).getList(name);
	}
	// Expects an empty slot, since the item that changeItem hands back is not kept here. An empty
	// text leaves the slot alone, which lets a table row say "nothing there".
	void put(const std::string &inv, const std::string &listname, u32 i,
	         const std::string &text)
	{
		if (!text.empty())
			list(inv, listname)
			    ->changeItem(i, InventoryItem::deSerializeFromString(text, &gamedef));
	}
	// An empty slot reads as "", the same text that put() takes for no item, so table rows can use
	// one notation for both directions.
	std::string at(const std::string &inv, const std::string &listname, u32 i)
	{
		InventoryItem *item = list(inv, listname)->getItem(i);
		return item ? item->getItemString() : "";
	}
	// Sums the item counts over both inventories. A move has to leave this total unchanged even
	// when it splits, merges or exchanges stacks.
	u32 units()
	{
		u32 total = 0;
		for (Inventory *inv : {&mgr.player, &mgr.chest}) {
			for (u32 l = 0; l < inv->getListCount(); l++) {
				for (u32 i = 0; i < inv->getListAt(l)->getSize(); i++) {
					InventoryItem *item = inv->getListAt(l)->getItem(i);
					total += item ? item->getCount() : 0;
				}
			}
		}
		return total;
	}
	std::string both() { return textOf(mgr.player) + textOf(mgr.chest); }

	// A count of 0 asks for the whole stack. The indices are signed, so a test can also pass -1.
	static IMoveAction move(u16 count, const std::string &from_inv,
	                        const std::string &from_list, s16 from_i, const std::string &to_inv,
	                        const std::string &to_list, s16 to_i)
	{
		IMoveAction a;
		a.count = count;
		a.from_inv = from_inv;
		a.from_list = from_list;
		a.from_i = from_i;
		a.to_inv = to_inv;
		a.to_list = to_list;
		a.to_i = to_i;
		return a;
	}
	// The inventory comes last here, unlike in move(), so that it can default to the player.
	static IDropAction drop(u16 count, const std::string &from_list, s16 from_i,
	                        const std::string &from_inv = "current_player")
	{
		IDropAction a;
		a.count = count;
		a.from_inv = from_inv;
		a.from_list = from_list;
		a.from_i = from_i;
		return a;
	}

	// Declared before p1, whose initializer takes its address.
	FakeGameDef gamedef;
	TestPlayer p1{&gamedef};
	InventoryActionContext ctx;
	TestInventoryManager mgr;
	FakeItemEnvironment env;
};

// Bytes below 0x20 and the byte 0x7f turn into \x and two lowercase hex digits. Backslashes are
// not doubled, so the escaped text can't be turned back unambiguously, and UTF-8 bytes pass
// through.
TEST(LogEscape, ControlBytesBecomeHexAndTheRestStays)
{
	// In the second row the newline becomes \x0a and the b after it is the original letter. The
	// fourth row gives its length explicitly, because the string would otherwise end at its zero
	// byte.
	const std::pair<std::string, std::string> cases[] = {
	    {"main", "main"},
	    {"a\nb", "a\\x0ab"},
	    {"\r\t", "\\x0d\\x09"},
	    {std::string("\0\x1f ", 3), "\\x00\\x1f "},
	    {"\x7f", "\\x7f"},
	    {"back\\slash \xc3\xbc", "back\\slash \xc3\xbc"},
	    {"", ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(escapeLogField(c.first), c.second);
}

// Resolving an id only parses it: nodemeta:10,-3,27 is known although no inventory exists there.
// An unknown id leaves the address at kind NONE with an empty name and a zero position.
TEST_F(InventoryActionTest, IdsResolveToAddresses)
{
	struct Case {
		const char *id;
		bool known;
		u32 kind;
		const char *name;
		v3s16 position;
	};
	// A missing coordinate reads as 0, and coordinates wrap to 16 bits, so 65537 becomes 65537 -
	// 65536 = 1. The bare word "nodemeta" without a colon is not an id.
	const Case cases[] = {
	    {"current_player", true, INVENTORY_ADDRESS_PLAYER, "p1", v3s16(0, 0, 0)},
	    {"nodemeta:10,-3,27", true, INVENTORY_ADDRESS_NODEMETA, "", v3s16(10, -3, 27)},
	    {"nodemeta:1,2", true, INVENTORY_ADDRESS_NODEMETA, "", v3s16(1, 2, 0)},
	    {"nodemeta:65537,0,0", true, INVENTORY_ADDRESS_NODEMETA, "", v3s16(1, 0, 0)},
	    {"nodemeta", false, INVENTORY_ADDRESS_NONE, "", v3s16(0, 0, 0)},
	    {"chest", false, INVENTORY_ADDRESS_NONE, "", v3s16(0, 0, 0)},
	    {"", false, INVENTORY_ADDRESS_NONE, "", v3s16(0, 0, 0)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.id);
		InventoryAddress address;
		EXPECT_EQ(resolveInventoryId(&ctx, c.id, address, "test"), c.known);
		EXPECT_EQ(address.kind, c.kind);
		EXPECT_EQ(address.name, c.name);
		EXPECT_EQ(address.position, c.position);

		// The capture starts after the direct resolve call, so that call can't add to the count
		// below. A known id without an inventory must not produce the "unknown id" line either.
		LogCapture log;
		mgr.getInventory(&ctx, c.id);
		const std::vector<std::string> texts = log.texts();
		const std::string line =
		    std::string("InventoryManager::getInventory: unknown id ") + c.id;
		EXPECT_EQ(std::count(texts.begin(), texts.end(), line), c.known ? 0 : 1);
	}
	EXPECT_EQ(mgr.getInventory(&ctx, "current_player"), &mgr.player);
	EXPECT_EQ(mgr.getInventory(&ctx, CHEST), &mgr.chest);
}

// An id can come with a line break in it, which written raw would start a second log line that
// looks genuine.
TEST_F(InventoryActionTest, UnknownIdsAreLoggedEscapedAndReportNothing)
{
	LogCapture log;
	mgr.inventoryModified(&ctx, "chest\nforged");
	EXPECT_TRUE(mgr.reports.empty());
	EXPECT_TRUE(
	    log.contains("InventoryManager::inventoryModified: unknown id chest\\x0aforged"));

	log.clear();
	// Both ends are looked up even though the first lookup already fails, hence two lines, one for
	// "chest" and one for "box". The search result is compared with 0 so that only lines beginning
	// with the prefix count.
	move(0, "chest", "main", 0, "box", "main", 0).apply(&ctx, &mgr, nullptr);
	int unknown_lines = 0;
	for (const std::string &text : log.texts())
		unknown_lines += text.find("InventoryManager::getInventory: unknown id ") == 0;
	EXPECT_EQ(unknown_lines, 2);
}

TEST_F(InventoryActionTest, ContextDumpNamesThePlayer)
{
	EXPECT_EQ(ctx.dump(), "current_player=p1");
	// A default context has no player, and dump() has to cope with that because the failure lines
	// include it.
	EXPECT_EQ(InventoryActionContext().dump(), "current_player=NULL");
}

// Each row moves from slot 0 of "main" to slot 3 of the destination and compares both slots, the
// total and the number of reports.
TEST_F(InventoryActionTest, MovesKeepEveryUnit)
{
	const std::string DIRT7 = "node \"dirt\" 7", PICK = "tool \"pick\" 9";
	struct Case {
		const char *what;
		std::string from;
		const char *to_inv;
		const char *to_list;
		std::string to;
		u16 count;
		std::string from_after;
		std::string to_after;
		// One report when both ends are in the same inventory, even in different lists, and two
		// when the chest is involved.
		size_t reports;
	};
	// A dirt stack is filled up to 99 and any rest is exchanged. For 10 onto 95, 4 units fit and 6
	// remain, then the slots swap: 99 at the source and 6 at the destination. With 20 onto 95 the
	// requested part of 10 doesn't limit the swap, so 16 end up at the destination. Onto a
	// different item the whole stacks swap whatever the count. Stacks of 150, already above the
	// limit, keep their units too: 150 + 95 = 99 + 146.
	const Case cases[] = {
	    {"all into empty", DIRT7, "current_player", "main", "", 0, "", DIRT7, 1},
	    {"part into empty", DIRT7, "current_player", "main", "", 3, "node \"dirt\" 4",
	     "node \"dirt\" 3", 1},
	    {"fill, then exchange", "node \"dirt\" 10", "current_player", "main",
	     "node \"dirt\" 95", 0, "node \"dirt\" 99", "node \"dirt\" 6", 1},
	    {"part: fill, then exchange", "node \"dirt\" 20", "current_player", "main",
	     "node \"dirt\" 95", 10, "node \"dirt\" 99", "node \"dirt\" 16", 1},
	    {"onto a tool", DIRT7, "current_player", "main", PICK, 0, PICK, DIRT7, 1},
	    {"part onto a tool", DIRT7, "current_player", "main", PICK, 3, PICK, DIRT7, 1},
	    {"merge into another list", "node \"dirt\" 5", "current_player", "craft",
	     "node \"dirt\" 90", 0, "", "node \"dirt\" 95", 1},
	    {"merge into the chest", "node \"dirt\" 5", CHEST, "0", "node \"dirt\" 90", 0, "",
	     "node \"dirt\" 95", 2},
	    {"old stack onto a tool", "node \"dirt\" 150", "current_player", "main", PICK, 10, PICK,
	     "node \"dirt\" 150", 1},
	    {"old stack onto 95", "node \"dirt\" 150", CHEST, "0", "node \"dirt\" 95", 10,
	     "node \"dirt\" 99", "node \"dirt\" 146", 2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Empties the slots and the report list left by the previous row; put() relies on the
		// first and the report count on the second.
		mgr = TestInventoryManager();
		put("current_player", "main", 0, c.from);
		put(c.to_inv, c.to_list, 3, c.to);
		const u32 before = units();
		move(c.count, "current_player", "main", 0, c.to_inv, c.to_list, 3)
		    .apply(&ctx, &mgr, nullptr);
		EXPECT_EQ(at("current_player", "main", 0), c.from_after);
		EXPECT_EQ(at(c.to_inv, c.to_list, 3), c.to_after);
		EXPECT_EQ(units(), before);
		EXPECT_EQ(mgr.reports.size(), c.reports);
	}
}

// The success line is the last one written. The source is reported before the destination.
TEST_F(InventoryActionTest, MoveLogLineNamesBothEnds)
{
	put("current_player", "main", 0, "node \"dirt\" 7");
	LogCapture log;
	move(0, "current_player", "main", 0, CHEST, "0", 3).apply(&ctx, &mgr, nullptr);
	EXPECT_EQ(log.texts().back(),
	          "IMoveAction::apply(): moved at [current_player=p1] from inv=\"current_player\" "
	          "list=\"main\" i=0 to inv=\"nodemeta:1,2,3\" list=\"0\" i=3");
	ASSERT_EQ(mgr.reports.size(), 2u);
	EXPECT_EQ(mgr.reports[0].kind, INVENTORY_ADDRESS_PLAYER);
	EXPECT_EQ(mgr.reports[1].position, v3s16(1, 2, 3));
}

// Each row has one fault in an otherwise valid move, so the expected line shows which check caught
// it. Nothing is reset between rows, because a failed move must leave the state as it was.
TEST_F(InventoryActionTest, FailedMovesChangeAndReportNothing)
{
	const std::string ctxs = "context=[current_player=p1], ";
	struct Case {
		IMoveAction action;
		std::string line;
	};
	// A negative index, an empty slot (5) and an index past the end (8) give the same "source item
	// not found" line. A bad destination index is refused before any unit leaves the source, and a
	// list name with a line break is logged escaped.
	const Case cases[] = {
	    {move(0, "nodemeta:9,9,9", "main", 0, "current_player", "main", 1),
	     "IMoveAction::apply(): FAIL: source inventory not found: " + ctxs +
	         "from_inv=\"nodemeta:9,9,9\", to_inv=\"current_player\""},
	    {move(0, "current_player", "main", 0, "nodemeta:9,9,9", "0", 1),
	     "IMoveAction::apply(): FAIL: destination inventory not found: " + ctxs +
	         "from_inv=\"current_player\", to_inv=\"nodemeta:9,9,9\""},
	    {move(0, "current_player", "bag", 0, CHEST, "0", 1),
	     "IMoveAction::apply(): FAIL: source list not found: " + ctxs +
	         "from_inv=\"current_player\", from_list=\"bag\""},
	    {move(0, "current_player", "main", 0, CHEST, "1", 1),
	     "IMoveAction::apply(): FAIL: destination list not found: " + ctxs +
	         "to_inv=\"nodemeta:1,2,3\", to_list=\"1\""},
	    {move(0, "current_player", "main", -1, CHEST, "0", 1),
	     "IMoveAction::apply(): FAIL: source item not found: " + ctxs +
	         "from_inv=\"current_player\", from_list=\"main\" from_i=-1"},
	    {move(0, "current_player", "main", 5, CHEST, "0", 1),
	     "IMoveAction::apply(): FAIL: source item not found: " + ctxs +
	         "from_inv=\"current_player\", from_list=\"main\" from_i=5"},
	    {move(0, "current_player", "main", 8, CHEST, "0", 1),
	     "IMoveAction::apply(): FAIL: source item not found: " + ctxs +
	         "from_inv=\"current_player\", from_list=\"main\" from_i=8"},
	    {move(0, "current_player", "main", 0, "current_player", "main", 0),
	     "IMoveAction::apply(): FAIL: source and destination slots are the same: "
	     "inv=\"current_player\" list=\"main\" i=0"},
	    {move(3, "current_player", "main", 0, CHEST, "0", 8),
	     "IMoveAction::apply(): FAIL: destination slot not found: " + ctxs +
	         "to_inv=\"nodemeta:1,2,3\", to_list=\"0\" to_i=8"},
	    {move(0, "current_player", "main", 0, CHEST, "0", -1),
	     "IMoveAction::apply(): FAIL: destination slot not found: " + ctxs +
	         "to_inv=\"nodemeta:1,2,3\", to_list=\"0\" to_i=-1"},
	    {move(0, "current_player", "ma\nin", 0, CHEST, "0", 1),
	     "IMoveAction::apply(): FAIL: source list not found: " + ctxs +
	         "from_inv=\"current_player\", from_list=\"ma\\x0ain\""},
	};
	put("current_player", "main", 0, "node \"dirt\" 7");
	const std::string before = both();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		LogCapture log;
		IMoveAction action = c.action;
		action.apply(&ctx, &mgr, nullptr);
		EXPECT_EQ(log.texts().back(), c.line);
		EXPECT_EQ(both(), before);
		// Reports accumulate over the rows, so one made by an earlier row would show here as well.
		EXPECT_TRUE(mgr.reports.empty());
	}
}

// How much leaves the slot depends on the kind of item and on the script's answer, not just on the
// requested count.
TEST_F(InventoryActionTest, DropsAsManyAsTheItemAllows)
{
	typedef FakeItemEnvironment::ScriptAnswer Answer;
	struct Case {
		std::string stack;
		u16 count;
		Answer on_drop;
		const char *object; // "" for none
		std::string left;
	};
	// Dirt goes as a whole stack even when 3 of 7 are asked for, and 40000 would turn negative in
	// a signed 16-bit count. An apple drop with count 0 takes one of ten, and 4 of 3 pebbles gives
	// the 3 there are. Feathers stay put. In the stick rows the script answers instead: {true,
	// true} uses up one stick without an object, {true, false} leaves both.
	const Case cases[] = {
	    {"node \"dirt\" 7", 0, {}, "node \"dirt\" 7", ""},
	    {"node \"dirt\" 7", 3, {}, "node \"dirt\" 7", ""},
	    {"node \"dirt\" 40000", 0, {}, "node \"dirt\" 40000", ""},
	    {"tool \"pick\" 5", 0, {}, "tool \"pick\" 5", ""},
	    {"craft \"apple\" 10", 0, {}, "craft \"apple\" 1", "craft \"apple\" 9"},
	    {"craft \"pebble\" 3", 4, {}, "craft \"pebble\" 3", ""},
	    {"craft \"feather\" 10", 0, {}, "", "craft \"feather\" 10"},
	    {"craft \"stick\" 2", 0, {true, false}, "", "craft \"stick\" 2"},
	    {"craft \"stick\" 2", 0, {true, true}, "", "craft \"stick\" 1"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.stack + " count " + std::to_string(c.count));
		mgr = TestInventoryManager();
		// Clears the objects added by the previous row, and has to come before the script answer
		// is set, which it would wipe out.
		env = FakeItemEnvironment();
		env.script_answers["on_drop"] = c.on_drop;
		put("current_player", "main", 2, c.stack);
		LogCapture log;
		drop(c.count, "main", 2).apply(&ctx, &mgr, &env);
		EXPECT_EQ(at("current_player", "main", 2), c.left);
		// Success is judged by the slot, not by an object: the stick used up by its script adds
		// none, yet it is reported and logged as dropped.
		const bool changed = c.left != c.stack;
		EXPECT_EQ(mgr.reports.size(), changed ? 1u : 0u);
		EXPECT_EQ(
		    log.texts().back(),
		    changed
		        ? "IDropAction::apply(): dropped [current_player=p1] from "
		          "inv=\"current_player\" list=\"main\" i=2"
		        : "IDropAction::apply(): FAIL: nothing dropped: context=[current_player="
		          "p1], from_inv=\"current_player\", from_list=\"main\" from_i=2");
		if (*c.object == '\0') {
			EXPECT_TRUE(env.added.empty());
			continue;
		}
		ASSERT_EQ(env.added.size(), 1u);
		EXPECT_EQ(env.added[0].itemstring, c.object);
		EXPECT_EQ(env.added[0].pos, v3f(0, 2.5f, 0));
	}
}

// A drop callback that, like a script, empties or refills the slot it drops from.
class SlotReplacingEnvironment : public FakeItemEnvironment
{
public:
	// Runs the test's hook in the middle of the drop, then claims that a callback exists and
	// succeeded, which normally makes the drop take one item from the slot.
	bool craftItemOnDrop(const std::string &, ServerActiveObject *, v3f,
	                     bool &callback_exists) override
	{
		during_drop();
		callback_exists = true;
		return true;
	}
	// Must be set before a drop reaches the callback, since calling an empty std::function throws.
	std::function<void()> during_drop;
};

// The single apple is gone by the time the callback returns, so the drop may neither touch that
// item again nor take its unit from the replacement: 9 sticks must still be 9, and an emptied slot
// must stay empty.
TEST_F(InventoryActionTest, DropCallbackReplacingTheSlotKeepsWhatItPutThere)
{
	for (const std::string replacement : {"", "craft \"stick\" 9"}) {
		SCOPED_TRACE(replacement);
		mgr = TestInventoryManager();
		put("current_player", "main", 2, "craft \"apple\" 1");
		SlotReplacingEnvironment replacing;
		replacing.during_drop = [&] {
			InventoryItem *item =
			    replacement.empty()
			        ? nullptr
			        : InventoryItem::deSerializeFromString(replacement, &gamedef);
			// changeItem gives the displaced apple to the caller. Deleting it here leaves any
			// pointer that the running drop still holds to it dangling, which is the situation
			// under test.
			delete list("current_player", "main")->changeItem(2, item);
		};
		drop(0, "main", 2).apply(&ctx, &mgr, &replacing);
		EXPECT_EQ(at("current_player", "main", 2), replacement);
	}
}

// Two failures deep inside a drop, both ending in the same "nothing dropped" line, with the stack
// kept and no report made.
TEST_F(InventoryActionTest, DropIntoAnUnloadedBlockOrARefusedObjectKeepsTheStack)
{
	put("current_player", "main", 0, "node \"dirt\" 7");
	const std::string before = both();
	const std::string nothing = "IDropAction::apply(): FAIL: nothing dropped: "
	                            "context=[current_player=p1], from_inv=\"current_player\", "
	                            "from_list=\"main\" from_i=0";

	// The slightly negative x still belongs to block 0, where plain rounding down would give -1.
	// The z of 165 lies in block 1, which is then marked as missing.
	env.player_base_position = v3f(-0.1f, 0, 165.0f);
	env.missing_blocks.insert(v3s16(0, 0, 1));
	LogCapture log;
	drop(0, "main", 0).apply(&ctx, &mgr, &env);
	EXPECT_TRUE(log.contains("InventoryItem::dropOrPlace(): FAIL: block not found: 0,0,1"));
	EXPECT_EQ(log.texts().back(), nothing);
	// The drop tries once to bring the missing block in before it gives up, and it never gets as
	// far as adding an object.
	ASSERT_EQ(env.emerged.size(), 1u);
	EXPECT_EQ(env.emerged[0], v3s16(0, 0, 1));
	EXPECT_TRUE(env.added.empty());

	env.missing_blocks.clear();
	// Id 0 stands for a refused object. The environment still records the attempt, so one entry in
	// added does not mean that the drop succeeded.
	env.next_object_id = 0;
	log.clear();
	drop(0, "main", 0).apply(&ctx, &mgr, &env);
	EXPECT_EQ(env.added.size(), 1u);
	EXPECT_FALSE(log.contains("Dropped item"));
	EXPECT_EQ(log.texts().back(), nothing);

	EXPECT_EQ(both(), before);
	EXPECT_TRUE(mgr.reports.empty());
}

// As with moves, an empty slot (1), a negative index and one past the end (8) share one message.
TEST_F(InventoryActionTest, FailedDropsWriteTheirLine)
{
	put("current_player", "main", 0, "node \"dirt\" 7");
	const std::string ctxs = "context=[current_player=p1], ";
	struct Case {
		IDropAction action;
		std::string line;
	};
	const Case cases[] = {
	    {drop(0, "main", 0, "nodemeta:9,9,9"),
	     "IDropAction::apply(): FAIL: source inventory not found: " + ctxs +
	         "from_inv=\"nodemeta:9,9,9\""},
	    {drop(0, "bag", 0), "IDropAction::apply(): FAIL: source list not found: " + ctxs +
	                            "from_inv=\"current_player\", from_list=\"bag\""},
	    {drop(0, "main", 1), "IDropAction::apply(): FAIL: source item not found: " + ctxs +
	                             "from_inv=\"current_player\", from_list=\"main\" from_i=1"},
	    {drop(0, "main", -1), "IDropAction::apply(): FAIL: source item not found: " + ctxs +
	                              "from_inv=\"current_player\", from_list=\"main\" from_i=-1"},
	    {drop(0, "main", 8), "IDropAction::apply(): FAIL: source item not found: " + ctxs +
	                             "from_inv=\"current_player\", from_list=\"main\" from_i=8"},
	};
	for (const Case &c : cases) {
		LogCapture log;
		IDropAction action = c.action;
		action.apply(&ctx, &mgr, &env);
		EXPECT_EQ(log.texts().back(), c.line);
	}
	LogCapture log;
	// Without a player the drop fails with its own line, which carries no context dump. The two
	// checks after it cover the table rows as well, because env and mgr are never reset here.
	InventoryActionContext nobody;
	drop(0, "main", 0).apply(&nobody, &mgr, &env);
	EXPECT_EQ(log.texts().back(), "IDropAction::apply(): FAIL: current_player is NULL");
	EXPECT_TRUE(env.added.empty());
	EXPECT_TRUE(mgr.reports.empty());
}

// Reads each text, writes the action again and compares, which shows how missing, malformed and
// oversized fields are stored.
TEST(InventoryActionText, ReadsAndWritesTheFields)
{
	struct Case {
		const char *text;
		const char *written; // nullptr: no action
	};
	// Missing or non-numeric numbers read as 0 and missing names as empty, so bare "Move" writes
	// its separators side by side. Numbers wrap to 16 bits: a count of 65536 becomes 0 and an
	// index of 70000 becomes 70000 - 65536 = 4464. The type word is case-sensitive, and an unknown
	// one gives no action.
	const Case cases[] = {
	    {"Move 0 current_player main 0 nodemeta:1,2,3 0 3",
	     "Move 0 current_player main 0 nodemeta:1,2,3 0 3"},
	    {"Drop 5 current_player main 2", "Drop 5 current_player main 2"},
	    {"Move", "Move 0   0   0"},
	    {"Drop", "Drop 0   0"},
	    {"Move 65536 a b 70000 c d -1", "Move 0 a b 4464 c d -1"},
	    {"Move x a b y c d z", "Move 0 a b 0 c d 0"},
	    {"Take 1", nullptr},
	    {"move 1", nullptr},
	    {"", nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		std::istringstream is(c.text);
		// The caller owns the returned action, so it goes straight into a unique_ptr.
		std::unique_ptr<InventoryAction> action(InventoryAction::deSerialize(is));
		if (c.written == nullptr) {
			EXPECT_EQ(action, nullptr);
			continue;
		}
		ASSERT_NE(action, nullptr);
		EXPECT_EQ(action->getType(), c.text[0] == 'M' ? IACTION_MOVE : IACTION_DROP);
		std::ostringstream os;
		action->serialize(os);
		EXPECT_EQ(os.str(), c.written);
	}

	std::ostringstream os;
	// A default-constructed action has index -1, which is not a valid slot, while one read from a
	// text without an index gets 0.
	IMoveAction().serialize(os);
	os << "|";
	IDropAction().serialize(os);
	EXPECT_EQ(os.str(), "Move 0   -1   -1|Drop 0   -1");
}
} // namespace
