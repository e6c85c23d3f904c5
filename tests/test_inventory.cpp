/*
 * Checks inventory items, slot lists and whole inventories, largely by way of the text that each
 * one writes and reads back. A fixture fills a FakeGameDef with definitions, and the list and
 * inventory fixtures inherit its parsing helpers. Items travel as raw pointers: a list owns what
 * it accepts, while an item that comes back from a call belongs to the caller again. Many rules
 * are tables of cases run in a loop, with a trace that names the failing row. Fake environment and
 * texture objects record the requests they receive, so the tests can check what the items asked
 * for.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "content/inventory.h"
#include "support/fakegamedef.h"
#include "support/fakeitemenvironment.h"
#include "support/faketexturesource.h"
#include "support/logcapture.h"
#include "util/exceptions.h"

namespace
{
typedef std::unique_ptr<InventoryItem> ItemPtr;

class InventoryItemTest : public ::testing::Test
{
protected:
	// The framework builds a new fixture for each test, so a test may alter gamedef without
	// affecting the others.
	InventoryItemTest() { defineItemTestContent(gamedef); }

	ItemPtr item(const std::string &text)
	{
		return ItemPtr(InventoryItem::deSerializeFromString(text, &gamedef));
	}
	// Parses like item but returns a bare pointer, for calls that take ownership, such as
	// changeItem and addItem. If the item comes back, the test must free it.
	InventoryItem *raw(const std::string &text)
	{
		return InventoryItem::deSerializeFromString(text, &gamedef);
	}

	FakeGameDef gamedef;
};

// Expects one of the three kinds: the last cast is not checked, so any other item would
// dereference null.
std::string itemName(const InventoryItem *item)
{
	if (auto m = dynamic_cast<const MaterialItem *>(item))
		return m->getNodeName();
	if (auto c = dynamic_cast<const CraftItem *>(item))
		return c->getSubName();
	return dynamic_cast<const ToolItem *>(item)->getToolName();
}

// The count, or a tool's wear.
u16 itemNumber(const InventoryItem *item)
{
	// Tools go first because the number in their text is the wear, not a count.
	if (auto t = dynamic_cast<const ToolItem *>(item))
		return t->getWear();
	return item->getCount();
}

TEST_F(InventoryItemTest, ReaderAcceptsEveryKindWordAndOldForm)
{
	struct Case {
		const char *text;
		const char *kind;
		const char *name;
		u16 number;
		const char *written; // "" when not checked
	};
	// A count of 0, a missing or unreadable one, and 65536, one more than a u16 can hold, all read
	// as 1, while a tool without a number has wear 0. An old name such as old_dirt is replaced on
	// reading, so it is written back as dirt. MaterialItem and MaterialItem2 number their nodes
	// differently: 1 is dirt_with_grass in the first and unknown_block in the second.
	const Case cases[] = {
	    {"node \"dirt\" 5", "MaterialItem", "dirt", 5, "node \"dirt\" 5"},
	    {"node dirt 5", "MaterialItem", "dirt", 5, ""},
	    {"NodeItem \"dirt\" 5", "MaterialItem", "dirt", 5, ""},
	    {"MaterialItem3 \"dirt\" 5", "MaterialItem", "dirt", 5, ""},
	    {"node \"dirt\" 0", "MaterialItem", "dirt", 1, ""},
	    {"node \"dirt\"", "MaterialItem", "dirt", 1, ""},
	    {"node \"dirt\" 65536", "MaterialItem", "dirt", 1, ""},
	    {"node \"old_dirt\" 2", "MaterialItem", "dirt", 2, "node \"dirt\" 2"},
	    {"node \"\" 1", "MaterialItem", "unknown_block", 1, ""},
	    {"craft \"lump of clay\" 3", "CraftItem", "lump of clay", 3,
	     "craft \"lump of clay\" 3"},
	    {"CraftItem lump_of_clay 4", "CraftItem", "lump_of_clay", 4, ""},
	    {"craft \"stick\"", "CraftItem", "stick", 1, ""},
	    {"tool \"pick\" 10", "ToolItem", "pick", 10, "tool \"pick\" 10"},
	    {"ToolItem \"pick\"", "ToolItem", "pick", 0, ""},
	    {"MaterialItem 1 5", "MaterialItem", "dirt_with_grass", 5, ""},
	    {"MaterialItem 0 0", "MaterialItem", "stone", 1, ""},
	    {"MaterialItem 1", "MaterialItem", "dirt_with_grass", 1, ""},
	    {"MaterialItem 1 65536", "MaterialItem", "dirt_with_grass", 1, ""},
	    {"MaterialItem 1 many", "MaterialItem", "dirt_with_grass", 1, ""},
	    {"MaterialItem 300 2", "MaterialItem", "unknown_block", 2, ""},
	    {"MaterialItem2 1 1", "MaterialItem", "unknown_block", 1, ""},
	    {"MaterialItem2 2053 3", "MaterialItem", "dirt", 3, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		ItemPtr read = item(c.text);
		EXPECT_STREQ(read->getName(), c.kind);
		EXPECT_EQ(itemName(read.get()), c.name);
		EXPECT_EQ(itemNumber(read.get()), c.number);
		// Rows in an old form leave the text empty, because the writer produces only the current
		// form.
		if (*c.written != '\0') {
			EXPECT_EQ(read->getItemString(), c.written);
		}
	}
}

TEST_F(InventoryItemTest, ReaderErrors)
{
	struct Case {
		const char *text;
		const char *error;
		const char *info_line; // "" when none is expected
	};
	// Kind words are case-sensitive, so "Node" is unknown although "node" is valid. Number 5000 is
	// an error, whereas 300 in the table above merely gives unknown_block.
	const Case cases[] = {
	    {"MaterialItem 5000 1", "Too large material number", ""},
	    {"MaterialItem x 1", "Unreadable material number", ""},
	    {"MBOItem x", "MBOItem not supported anymore", ""},
	    {"Node \"dirt\" 1", "Unknown InventoryItem name",
	     "Unknown InventoryItem name=\"Node\""},
	    {"materialitem2 2053 1", "Unknown InventoryItem name",
	     "Unknown InventoryItem name=\"materialitem2\""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		// A new capture per row keeps a log line of an earlier row from satisfying this one.
		LogCapture log;
		try {
			item(c.text);
			// Reached only when the parser did not throw; without it such a row would pass
			// unnoticed.
			ADD_FAILURE() << "no exception";
		} catch (SerializationError &e) {
			EXPECT_STREQ(e.what(), c.error);
		}
		if (*c.info_line != '\0') {
			EXPECT_TRUE(log.contains(c.info_line));
		}
	}
}

TEST_F(InventoryItemTest, WriterGivesOneLinePerKindThatReadsBack)
{
	MaterialItem dirt(&gamedef, "dirt", 5);
	CraftItem coal(&gamedef, "lump_of_coal", 2);
	ToolItem pick(&gamedef, "pick", 0);
	const std::pair<const InventoryItem *, const char *> cases[] = {
	    {&dirt, "node \"dirt\" 5"},
	    {&coal, "craft \"lump_of_coal\" 2"},
	    {&pick, "tool \"pick\" 0"},
	};
	for (const auto &c : cases) {
		// Each item goes through text and back and must keep its kind and wording; the clone must
		// write the same text too.
		std::ostringstream os;
		c.first->serialize(os);
		EXPECT_EQ(os.str(), c.second);
		ItemPtr back = item(os.str());
		EXPECT_STREQ(back->getName(), c.first->getName());
		EXPECT_EQ(back->getItemString(), c.second);
		ItemPtr copy(c.first->clone());
		EXPECT_EQ(copy->getItemString(), c.second);
	}
}

TEST_F(InventoryItemTest, StackRules)
{
	struct Case {
		const char *a;
		const char *b;
		bool addable; // a addable to b
		bool subset;  // a subset of b
	};
	// Stacking depends on kind and name, not on the counts: 5 dirt may join 3 dirt, although 5 is
	// no subset of 3. Tools never stack, and for them a subset means no more wear than the other,
	// so 0 is within 100 but 100 is not within 0.
	const Case cases[] = {
	    {"node \"dirt\" 3", "node \"dirt\" 5", true, true},
	    {"node \"dirt\" 5", "node \"dirt\" 3", true, false},
	    {"node \"dirt\" 1", "node \"sand\" 9", false, false},
	    {"node \"dirt\" 1", "craft \"dirt\" 9", false, false},
	    {"craft \"lump_of_coal\" 2", "craft \"lump_of_coal\" 2", true, true},
	    {"craft \"lump_of_coal\" 2", "craft \"lump_of_clay\" 2", false, false},
	    {"tool \"pick\" 0", "tool \"pick\" 0", false, true},
	    {"tool \"pick\" 0", "tool \"pick\" 100", false, true},
	    {"tool \"pick\" 100", "tool \"pick\" 0", false, false},
	    {"tool \"pick\" 0", "node \"dirt\" 1", false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.a) + " / " + c.b);
		ItemPtr a = item(c.a), b = item(c.b);
		EXPECT_EQ(a->addableTo(b.get()), c.addable);
		EXPECT_EQ(a->isSubsetOf(b.get()), c.subset);
	}
}

TEST_F(InventoryItemTest, RemoveOtherLowersCountOrWearOnlyForASubset)
{
	struct Case {
		const char *from;
		const char *other;
		bool removed;
		const char *after;
	};
	// The subset rule guards the subtraction: 1 minus 2 is refused and leaves the count at 1, so
	// it cannot wrap around. Taking 4 from 4 leaves an item with count 0; the object itself stays.
	// For tools the wear goes down, 100 - 30 = 70.
	const Case cases[] = {
	    {"node \"dirt\" 5", "node \"dirt\" 2", true, "node \"dirt\" 3"},
	    {"node \"dirt\" 1", "node \"dirt\" 2", false, "node \"dirt\" 1"},
	    {"craft \"stick\" 4", "craft \"stick\" 4", true, "craft \"stick\" 0"},
	    {"tool \"pick\" 100", "tool \"pick\" 30", true, "tool \"pick\" 70"},
	    {"tool \"pick\" 10", "node \"dirt\" 1", false, "tool \"pick\" 10"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.from);
		ItemPtr from = item(c.from), other = item(c.other);
		EXPECT_EQ(from->removeOther(other.get()), c.removed);
		EXPECT_EQ(from->getItemString(), c.after);
	}
}

TEST_F(InventoryItemTest, StackMaximumFreeSpaceAndFurnaceProperties)
{
	struct Case {
		const char *text;
		u16 stack_max;
		u16 free_space;
		bool cookable;
		f32 burntime;
		bool known;
	};
	// Free space is the maximum less the count, 99 - 90 = 9, and stops at 0 for an oversized stack
	// of 150, where unsigned arithmetic would wrap. A burn time of -1 stands for an item that does
	// not burn. An undefined craft item gets a maximum of 1, so a single one is already a full
	// stack.
	const Case cases[] = {
	    {"node \"dirt\" 90", 99, 9, false, -1.0f, true},
	    {"node \"dirt\" 150", 99, 0, false, -1.0f, true},
	    {"node \"sand\" 1", 99, 98, true, -1.0f, true},
	    {"craft \"apple\" 4", 10, 6, false, -1.0f, true},
	    {"craft \"lump_of_coal\" 1", 99, 98, false, 40.0f, true},
	    {"craft \"nothing_defined\" 1", 1, 0, false, -1.0f, false},
	    {"tool \"pick\" 0", 1, 0, false, -1.0f, true},
	    {"tool \"axe\" 0", 1, 0, false, -1.0f, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		ItemPtr i = item(c.text);
		EXPECT_EQ(i->getStackMax(), c.stack_max);
		EXPECT_EQ(i->freeSpace(), c.free_space);
		EXPECT_EQ(i->isCookable(), c.cookable);
		EXPECT_FLOAT_EQ(i->getBurnTime(), c.burntime);
		EXPECT_EQ(i->isKnown(), c.known);
	}
	// The sand is a temporary that dies with this statement, so the result must be an item of its
	// own, which the caller frees.
	ItemPtr glass(item("node \"sand\" 1")->createCookResult());
	ASSERT_TRUE(glass);
	EXPECT_EQ(glass->getItemString(), "node \"glass\" 1");
	EXPECT_EQ(item("craft \"nothing_defined\" 1")->createCookResult(), nullptr);
}

TEST_F(InventoryItemTest, MaterialIsTheNodeIdOrIgnoreForAnUndefinedName)
{
	MaterialItem dirt(&gamedef, "dirt", 1);
	EXPECT_EQ(dirt.getMaterial(), gamedef.ndef->getId("dirt"));
	// Without this check, the equality above would also hold if both lookups had failed and given
	// CONTENT_IGNORE.
	EXPECT_NE(dirt.getMaterial(), CONTENT_IGNORE);
	EXPECT_EQ(MaterialItem(&gamedef, "", 1).getMaterial(), CONTENT_IGNORE);
}

TEST_F(InventoryItemTest, AddWearWearsOutAtTheTop)
{
	struct Case {
		u16 wear;
		u16 add;
		bool worn_out;
		u16 after;
	};
	// Reaching 65535 exactly already counts as worn out: 65435 + 100 does, while 65434 + 100 =
	// 65534 leaves the tool usable.
	const Case cases[] = {
	    {0, 65535, true, 65535},
	    {65435, 100, true, 65535},
	    {65434, 100, false, 65534},
	    {0, 0, false, 0},
	};
	for (const Case &c : cases) {
		ToolItem pick(&gamedef, "pick", c.wear);
		EXPECT_EQ(pick.addWear(c.add), c.worn_out) << c.wear << "+" << c.add;
		EXPECT_EQ(pick.getWear(), c.after);
	}
}

TEST_F(InventoryItemTest, ImagesComeFromTheTextureSourceWithAWearBarForTools)
{
	FakeTextureSource tsrc;
	gamedef.tsrc = &tsrc;
	// The expected bar moves in steps of one thirtieth, each 2184 wear wide. One step gives 1 -
	// 1/30 = 0.966667, 32760 is 15 steps and gives 0.5, and 65535 holds 30 whole steps and gives
	// 0.
	const std::pair<u16, const char *> bars[] = {
	    {0, "tool_pick.png^[progressbar1"},
	    {2184, "tool_pick.png^[progressbar0.966667"},
	    {32760, "tool_pick.png^[progressbar0.5"},
	    {65535, "tool_pick.png^[progressbar0"},
	};
	for (const auto &bar : bars) {
		ToolItem(&gamedef, "pick", bar.first).getImage();
		// The newest request is the one this item made; the suffix is expected on tools and craft
		// items alike.
		EXPECT_EQ(tsrc.single_requests.back(), std::string(bar.second) + "^[forcesingle");
	}
	// The plain image carries no bar, even though this pick has wear.
	ToolItem(&gamedef, "pick", 500).getPlainImage();
	EXPECT_EQ(tsrc.single_requests.back(), "tool_pick.png^[forcesingle");
	CraftItem(&gamedef, "lump_of_coal", 1).getImage();
	EXPECT_EQ(tsrc.single_requests.back(), "lump_of_coal.png^[forcesingle");

	// Clearing the pointer tests items without a texture source, and also keeps gamedef from
	// pointing at the local tsrc after the test body ends.
	gamedef.tsrc = nullptr;
	EXPECT_EQ(ToolItem(&gamedef, "pick", 0).getImage(), nullptr);
	EXPECT_EQ(CraftItem(&gamedef, "lump_of_coal", 1).getImage(), nullptr);
}

TEST_F(InventoryItemTest, NodeItemImageIsTheRecordsInventoryTexture)
{
	// Never drawn; only its address is compared.
	static char texture_token;
	auto *texture = reinterpret_cast<irr::video::ITexture *>(&texture_token);
	// This is a copy of the record, so the texture takes effect only once set stores it back.
	ContentFeatures dirt = gamedef.ndef->get("dirt");
	dirt.inventory_texture = texture;
	gamedef.ndef->set("dirt", dirt);
	EXPECT_EQ(MaterialItem(&gamedef, "dirt", 1).getImage(), texture);
	EXPECT_EQ(MaterialItem(&gamedef, "dirt", 1).getCountText(), "1");
	// A tool has no count to show, while a stack of one node still shows "1".
	EXPECT_EQ(ToolItem(&gamedef, "pick", 0).getCountText(), "");
}

TEST_F(InventoryItemTest, CraftItemScriptHooksDecideBeforeThePlainDrop)
{
	typedef FakeItemEnvironment::ScriptAnswer Answer;
	// The first flag says whether the hook decides at all, the second what it decides. With none,
	// the item goes on to the next hook or to the plain drop.
	const Answer none{false, false}, yes{true, true}, no{true, false};
	struct Case {
		const char *what;
		bool place;
		Answer on_place_on_ground;
		Answer on_drop;
		u16 count;
		s16 asked;
		bool used_up;
		u16 after;
		const char *calls;
		size_t objects;
	};
	// A hook that answers true uses up one unit, 3 to 2, even though -1 was asked for; the plain
	// drop takes -1 as the whole stack and puts 3 into one object. When placing, on_drop is asked
	// only if on_place_on_ground did not decide. The result is true only when nothing is left.
	const Case cases[] = {
	    {"place decided true", true, yes, yes, 3, -1, false, 2, "on_place_on_ground,", 0},
	    {"place decided false", true, no, yes, 3, -1, false, 3, "on_place_on_ground,", 0},
	    {"place takes the last", true, yes, none, 1, -1, true, 0, "on_place_on_ground,", 0},
	    {"drop decided true", false, yes, yes, 3, -1, false, 2, "on_drop,", 0},
	    {"drop decided false", false, none, no, 3, -1, false, 3, "on_drop,", 0},
	    {"no hooks: plain drop", true, none, none, 3, -1, true, 0,
	     "on_place_on_ground,on_drop,", 1},
	    {"count 0 asks nothing", true, yes, yes, 3, 0, false, 3, "", 0},
	    {"count 0 without hooks drops nothing", false, none, none, 3, 0, false, 3, "", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		FakeItemEnvironment env;
		env.script_answers["on_place_on_ground"] = c.on_place_on_ground;
		env.script_answers["on_drop"] = c.on_drop;
		CraftItem stick(&gamedef, "stick", c.count);
		EXPECT_EQ(
		    stick.dropOrPlace(&env, env.player_object, v3f(0, 5, 0), c.place, c.asked),
		    c.used_up);
		EXPECT_EQ(stick.getCount(), c.after);
		// Joining the entries in call order checks the sequence and the absence of further calls
		// in one comparison.
		std::string calls;
		for (const auto &call : env.script_calls) {
			calls += call.entry + ",";
			EXPECT_EQ(call.name, "stick");
			EXPECT_EQ(call.object, env.player_object);
		}
		EXPECT_EQ(calls, c.calls);
		// This must be an ASSERT, since the line below indexes the first object.
		ASSERT_EQ(env.added.size(), c.objects);
		if (c.objects) {
			EXPECT_EQ(env.added[0].itemstring, "craft \"stick\" 3");
		}
	}
}

TEST_F(InventoryItemTest, UseNeedsOnUseAndTakesOneUnitOnTrue)
{
	typedef FakeItemEnvironment::ScriptAnswer Answer;
	struct Case {
		Answer on_use;
		u16 count;
		bool used_up;
		u16 after;
	};
	// A true answer takes one unit, but use returns true only when that was the last: 3 becomes 2
	// and gives false, 1 becomes 0 and gives true.
	const Case cases[] = {
	    {{false, false}, 1, false, 1},
	    {{true, true}, 1, true, 0},
	    {{true, true}, 3, false, 2},
	    {{true, false}, 1, false, 1},
	};
	PointedThing pointed;
	pointed.type = POINTEDTHING_NODE;
	pointed.node_under = v3s16(1, 2, 3);
	for (const Case &c : cases) {
		FakeItemEnvironment env;
		env.script_answers["on_use"] = c.on_use;
		CraftItem wand(&gamedef, "wand", c.count);
		EXPECT_EQ(wand.use(&env, env.player_object, pointed), c.used_up);
		EXPECT_EQ(wand.getCount(), c.after);
		// The request is recorded even in the row where no hook decides, so exactly one call is
		// expected each time.
		ASSERT_EQ(env.script_calls.size(), 1u);
		EXPECT_EQ(env.script_calls[0].pointed, pointed);
	}
	FakeItemEnvironment env;
	// A node item returns false without asking the script, so the null player is never needed
	// here.
	EXPECT_FALSE(MaterialItem(&gamedef, "dirt", 1).use(&env, nullptr, pointed));
	EXPECT_TRUE(env.script_calls.empty());
}

// Lists

class InventoryListTest : public InventoryItemTest
{
protected:
	// Fills every slot of `list` with 1 sand, except those already holding something.
	void fillWithSand(InventoryList &list)
	{
		// Each slot needs an item of its own, because the list owns them separately. Sand does not
		// stack with dirt, so the filled slots offer no room to the items under test.
		for (u32 i = 0; i < list.getSize(); i++) {
			if (list.getItem(i) == nullptr)
				list.changeItem(i, raw("node \"sand\" 1"));
		}
	}
	std::string text(const InventoryList &list)
	{
		std::ostringstream os;
		list.serialize(os);
		return os.str();
	}
};

TEST_F(InventoryListTest, AddItemFillsStacksFirstThenTheLowestEmptySlot)
{
	InventoryList list("main", 8);
	list.changeItem(4, raw("node \"dirt\" 95"));
	// The stack of 95 takes 4 to reach 99, and the other 6 go to slot 0, the lowest empty one.
	// Null means that everything found a place.
	EXPECT_EQ(list.addItem(raw("node \"dirt\" 10")), nullptr);
	EXPECT_EQ(list.getItem(4)->getCount(), 99);
	ASSERT_NE(list.getItem(0), nullptr);
	EXPECT_EQ(list.getItem(0)->getItemString(), "node \"dirt\" 6");
	EXPECT_EQ(list.addItem(nullptr), nullptr);
}

TEST_F(InventoryListTest, AddItemIntoAFullListGivesBackWhatFoundNoPlace)
{
	InventoryList list("main", 4);
	list.changeItem(2, raw("node \"dirt\" 97"));
	fillWithSand(list);

	InventoryItem *pick = raw("tool \"pick\" 0");
	// A refused item comes back as the same pointer and is still the caller's, hence the delete.
	EXPECT_EQ(list.addItem(pick), pick);
	delete pick;

	InventoryItem *dirt = raw("node \"dirt\" 5");
	// Slot 2 takes 2 of the 5 to reach 99. The same object returns with the remaining 3, and back
	// now owns it.
	ItemPtr back(list.addItem(dirt));
	EXPECT_EQ(back.get(), dirt);
	EXPECT_EQ(back->getCount(), 3);
	EXPECT_EQ(list.getItem(2)->getCount(), 99);
}

TEST_F(InventoryListTest, AddItemAtRefusesOtherKindsAndSlotsPastTheEnd)
{
	InventoryList list("main", 2);
	list.changeItem(0, raw("node \"dirt\" 99"));
	InventoryItem *dirt = raw("node \"dirt\" 1");
	EXPECT_EQ(list.addItemAt(0, dirt), dirt); // a full stack takes nothing
	EXPECT_EQ(dirt->getCount(), 1);
	// Slot 2 is one past the end of a list of two. The refusal returns the item, so it can be
	// tried again and is freed once at the end.
	EXPECT_EQ(list.addItemAt(2, dirt), dirt);
	list.changeItem(1, raw("node \"sand\" 1"));
	EXPECT_EQ(list.addItemAt(1, dirt), dirt);
	delete dirt;
}

TEST_F(InventoryListTest, TakeItemSplitsOrTakesTheWholeStack)
{
	InventoryList list("main", 2);
	list.changeItem(0, raw("node \"dirt\" 12"));
	// A count of zero, an empty slot and a slot past the end all give null and leave the list
	// alone.
	EXPECT_EQ(list.takeItem(0, 0), nullptr);
	EXPECT_EQ(list.takeItem(1, 5), nullptr);
	EXPECT_EQ(list.takeItem(7, 5), nullptr);

	// A partial take splits the stack, 12 into 5 and 7, and the new item belongs to the caller.
	ItemPtr part(list.takeItem(0, 5));
	EXPECT_EQ(part->getCount(), 5);
	EXPECT_EQ(list.getItem(0)->getCount(), 7);

	// Asking for more than there is hands over the stored object itself and empties the slot,
	// which the pointer comparison shows.
	InventoryItem *rest = list.getItem(0);
	ItemPtr whole(list.takeItem(0, 1000));
	EXPECT_EQ(whole.get(), rest);
	EXPECT_EQ(list.getItem(0), nullptr);
}

TEST_F(InventoryListTest, RoomIsNeverSummedOverStacks)
{
	InventoryList list("main", 3);
	list.changeItem(0, raw("node \"dirt\" 70"));
	list.changeItem(1, raw("node \"dirt\" 70"));
	list.changeItem(2, raw("tool \"pick\" 0"));
	// The two stacks have room for 29 each, 58 together, but 50 fits into neither alone, so the
	// answer is no. An empty slot, as after the deletion below, is enough for it.
	EXPECT_FALSE(list.roomForItem(item("node \"dirt\" 50").get()));
	EXPECT_TRUE(list.roomForItem(item("node \"dirt\" 29").get()));
	EXPECT_EQ(list.getFreeSlots(), 0u);

	list.deleteItem(2);
	EXPECT_TRUE(list.roomForItem(item("node \"dirt\" 50").get()));
	EXPECT_EQ(list.getUsedSlots(), 2u);

	// The question concerns the cooked result: sand gives one glass, which a stack of 99 cannot
	// take and one of 98 can. Null and items without a result report no room.
	InventoryList full("fuel", 1);
	full.changeItem(0, raw("node \"glass\" 99"));
	EXPECT_FALSE(full.roomForCookedItem(item("node \"sand\" 1").get()));
	full.getItem(0)->setCount(98);
	EXPECT_TRUE(full.roomForCookedItem(item("node \"sand\" 1").get()));
	EXPECT_FALSE(full.roomForCookedItem(nullptr));
	EXPECT_FALSE(full.roomForCookedItem(item("craft \"nothing_defined\" 1").get()));
}

TEST_F(InventoryListTest, SizeChangesAndSlotAccessPastTheEnd)
{
	InventoryList list("main", 3);
	list.changeItem(1, raw("node \"dirt\" 2"));
	// Resizing discards the contents, so the dirt does not reappear when the list grows again.
	list.setSize(0);
	EXPECT_EQ(list.getSize(), 0u);
	list.setSize(4);
	EXPECT_EQ(list.getSize(), 4u);
	EXPECT_EQ(list.getUsedSlots(), 0u);
	EXPECT_EQ(list.getItem(1), nullptr);

	InventoryItem *dirt = raw("node \"dirt\" 1");
	// Past the end, changeItem hands the new item back unstored. On success it returns the
	// previous occupant, here null, and the list becomes the owner.
	EXPECT_EQ(list.changeItem(4, dirt), dirt);
	EXPECT_EQ(list.getItem(4), nullptr);
	EXPECT_EQ(list.changeItem(3, dirt), nullptr);
	EXPECT_EQ(list.getItem(3), dirt);
}

TEST_F(InventoryListTest, DecrementMaterialsTakesOneFromEveryStack)
{
	InventoryList craft("craft", 3);
	craft.changeItem(0, raw("node \"dirt\" 1"));
	craft.changeItem(2, raw("craft \"stick\" 4"));
	// The dirt falls from 1 to 0 and its slot becomes empty instead of keeping an item with count
	// 0.
	craft.decrementMaterials();
	EXPECT_EQ(text(craft), "Empty\nEmpty\nItem craft \"stick\" 3\nEndInventoryList\n");
}

TEST_F(InventoryListTest, TextIsOneLinePerSlot)
{
	InventoryList craft("craft", 3);
	craft.changeItem(1, raw("node \"dirt\" 2"));
	const std::string written = text(craft);
	// A list writes only its slots and the end word. The line with name and size comes from the
	// inventory around it.
	EXPECT_EQ(written, "Empty\nItem node \"dirt\" 2\nEmpty\nEndInventoryList\n");

	InventoryList back("craft", 3);
	// The sand shows that an "Empty" line clears a slot that was filled before.
	back.changeItem(0, raw("node \"sand\" 1"));
	std::istringstream is(written);
	back.deSerialize(is, &gamedef);
	EXPECT_EQ(text(back), written);

	// Words after the item are ignored and "end" closes the list as well. Slots the text does not
	// reach become empty, as slot 1 shows, which held dirt until now.
	std::istringstream short_end("Item tool \"pick\" 3 trailing words\nend\n");
	back.deSerialize(short_end, &gamedef);
	EXPECT_EQ(text(back), "Item tool \"pick\" 3\nEmpty\nEmpty\nEndInventoryList\n");
}

TEST_F(InventoryListTest, CopiesAreDeepAndSelfAssignmentChangesNothing)
{
	InventoryList list("main", 2);
	list.changeItem(1, raw("node \"dirt\" 2"));
	// Name and size differ from the source, so the assignment has to replace both.
	InventoryList copy("other", 5);
	copy = list;
	EXPECT_EQ(copy.getName(), "main");
	EXPECT_EQ(text(copy), text(list));
	// Each list frees its own items, so a shared pointer would be freed twice.
	EXPECT_NE(copy.getItem(1), list.getItem(1));

	const InventoryList &same = list;
	// An assignment that emptied the target before copying would lose the items here.
	list = same;
	EXPECT_EQ(text(list), "Empty\nItem node \"dirt\" 2\nEndInventoryList\n");
}

// Inventories

class InventoryTextTest : public InventoryItemTest
{
protected:
	void read(Inventory &inv, const std::string &text)
	{
		std::istringstream is(text);
		inv.deSerialize(is, &gamedef);
	}
	static std::string text(const Inventory &inv)
	{
		std::ostringstream os;
		inv.serialize(os);
		return os.str();
	}
	// Declares a size but writes no slots, which is valid, so large sizes can be tried with a
	// short text.
	static std::string listOf(u32 size, const std::string &name)
	{
		return "List " + name + " " + std::to_string(size) + "\nEndInventoryList\n";
	}
};

TEST_F(InventoryTextTest, WritesEveryListAndReadsItBack)
{
	Inventory inv;
	inv.addList("main", 32)->changeItem(0, raw("tool \"pick\" 1234"));
	inv.addList("craft", 9)->changeItem(4, raw("craft \"lump_of_coal\" 7"));
	inv.addList("craftresult", 1);
	const std::string written = text(inv);
	// Both "List main 32" and "EndInventory" with their newlines are 13 characters long.
	EXPECT_EQ(written.compare(0, 13, "List main 32\n"), 0);
	EXPECT_EQ(written.substr(written.size() - 13), "EndInventory\n");

	Inventory back;
	// Reading replaces the whole content, so this list must be gone afterwards.
	back.addList("stale", 3);
	read(back, written);
	EXPECT_EQ(back.getListCount(), 3u);
	EXPECT_EQ(back.getList("stale"), nullptr);
	EXPECT_EQ(text(back), written);
}

TEST_F(InventoryTextTest, ReadsTheFiveLineExampleAndEndAtBothLevels)
{
	Inventory inv;
	read(inv, "List main 2\nEmpty\nItem tool \"pick\" 10\nEndInventoryList\nEndInventory\n");
	ASSERT_NE(inv.getList("main"), nullptr);
	EXPECT_EQ(inv.getList("main")->getSize(), 2u);
	EXPECT_EQ(inv.getList("main")->getItem(1)->getItemString(), "tool \"pick\" 10");

	// The short word "end" closes the list or the inventory, whichever is being read. The main
	// list from the first text is gone, so two lists remain.
	read(inv, "List a 1\nend\nList b 1\nEmpty\nend\nend\n");
	EXPECT_EQ(inv.getListCount(), 2u);
	EXPECT_EQ(inv.getListIndex("b"), 1);
}

TEST_F(InventoryTextTest, BadTextsThrowAndKeepTheListsReadBefore)
{
	// A complete list comes before each bad tail, to show what survives a failure.
	const std::string good = "List good 1\nItem node \"dirt\" 3\nEndInventoryList\n";
	struct Case {
		const char *what;
		std::string tail;
		const char *error;
	};
	// Text that simply stops fails just like an unknown word, so a missing end is not taken for a
	// finished inventory. Sizes must be present, non-negative and within the limit; a list of size
	// 0 is itself accepted and fails only at its first slot line.
	const Case cases[] = {
	    {"item into size 0", "List main 0\nItem node \"dirt\" 1\n", "too many items"},
	    {"empty into size 0", "List main 0\nEmpty\n", "too many items"},
	    {"list without end", "List main 2\nEmpty\n", "Unknown inventory identifier"},
	    {"inventory without end", "", "Unknown inventory identifier"},
	    {"unknown word", "Lizt main 2\n", "Unknown inventory identifier"},
	    {"empty line", "\n", "Unknown inventory identifier"},
	    {"empty line in a list", "List main 2\n\n", "Unknown inventory identifier"},
	    {"size missing", "List main\nEndInventoryList\n", "Unknown inventory identifier"},
	    {"size not a number", "List main abc\nEndInventoryList\n",
	     "Unknown inventory identifier"},
	    {"size negative", "List main -1\nEndInventoryList\n", "Unknown inventory identifier"},
	    {"size above the limit", listOf(4097, "main"), "Unknown inventory identifier"},
	    {"size of billions", listOf(4000000000u, "main"), "Unknown inventory identifier"},
	    {"bad item", "List main 2\nItem Node \"dirt\" 1\n", "Unknown InventoryItem name"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Inventory inv;
		try {
			read(inv, good + c.tail);
			ADD_FAILURE() << "no exception";
		} catch (SerializationError &e) {
			EXPECT_STREQ(e.what(), c.error);
		}
		// The list in which the error occurred is not kept, even when some of its slots had been
		// read.
		EXPECT_EQ(inv.getListCount(), 1u);
		ASSERT_NE(inv.getList("good"), nullptr);
		EXPECT_EQ(inv.getList("good")->getItem(0)->getCount(), 3);
	}
}

TEST_F(InventoryTextTest, AllListsTogetherHoldAtMostTheSlotLimit)
{
	// Sixteen lists of the largest size fill the total allowance exactly, so a single further slot
	// must be refused although its own list is tiny.
	std::string sixteen;
	for (int i = 0; i < 16; i++)
		sixteen += listOf(INVENTORY_LIST_SIZE_MAX, "l" + std::to_string(i));
	Inventory inv;
	read(inv, sixteen + "EndInventory\n");
	EXPECT_EQ(inv.getListCount(), 16u);

	try {
		// The same inventory is read again, so the count starts afresh: the first sixteen lists
		// fit and only the last one fails.
		read(inv, sixteen + listOf(1, "one_more") + "EndInventory\n");
		ADD_FAILURE() << "no exception";
	} catch (SerializationError &e) {
		EXPECT_STREQ(e.what(), "Unknown inventory identifier");
	}
	EXPECT_EQ(inv.getListCount(), 16u);
	EXPECT_EQ(inv.getList("one_more"), nullptr);
}

TEST_F(InventoryTextTest, ListManagement)
{
	Inventory inv;
	InventoryList *main = inv.addList("main", 32);
	inv.addList("craft", 9);
	main->changeItem(0, raw("node \"dirt\" 1"));
	// Asking for an existing list with the same size returns it with its contents untouched.
	EXPECT_EQ(inv.addList("main", 32), main);
	EXPECT_NE(main->getItem(0), nullptr);

	// A different size gives an empty list in the same position. The pointer main is not used
	// after this, as the list behind it may have been replaced.
	InventoryList *resized = inv.addList("main", 8);
	EXPECT_EQ(inv.getListIndex("main"), 0);
	EXPECT_EQ(resized->getSize(), 8u);
	EXPECT_EQ(resized->getUsedSlots(), 0u);

	ItemPtr nowhere(raw("node \"dirt\" 1"));
	// An unknown list name returns the item, so nowhere still owns it. The next call releases it
	// because the craft list takes it over.
	EXPECT_EQ(inv.addItem("nowhere", nowhere.get()), nowhere.get());
	EXPECT_EQ(inv.addItem("craft", nowhere.release()), nullptr);
	EXPECT_EQ(inv.getList("craft")->getUsedSlots(), 1u);

	EXPECT_TRUE(inv.deleteList("main"));
	EXPECT_FALSE(inv.deleteList("main"));
	// Deleting main moves craft from index 1 to 0, so indexes do not stay valid across a deletion.
	EXPECT_EQ(inv.getListIndex("craft"), 0);
	EXPECT_EQ(inv.getListIndex("main"), -1);
}

TEST_F(InventoryTextTest, CopiesAreDeepAndSelfAssignmentChangesNothing)
{
	Inventory inv;
	inv.addList("main", 2)->changeItem(0, raw("craft \"stick\" 3"));
	const std::string before = text(inv);

	const Inventory &same = inv;
	inv = same;
	EXPECT_EQ(text(inv), before);

	// The copy is made before the original loses its item, so an unchanged text proves that the
	// two share nothing.
	Inventory copy(inv);
	inv.getList("main")->deleteItem(0);
	EXPECT_EQ(text(copy), before);
}
} // namespace
