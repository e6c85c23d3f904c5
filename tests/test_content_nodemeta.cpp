/*
 * Exercises the metadata kept with signs, chests, furnaces and generic nodes: what they store,
 * what a clone keeps, and how a furnace advances in time. The helpers build stored records, either
 * from a live object or from a handwritten body, and read them back through
 * NodeMetadata::deSerialize(), which gives null for a body it can't read. Saving and cloning are
 * checked apart because they keep different things: a locking chest's owner survives saving but
 * not cloning. The furnace tests depend on a cooking interval of 2 seconds, and their expected
 * numbers follow from counting intervals.
 */
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/inventory.h"
#include "map/content_nodemeta.h"
#include "support/fakegamedef.h"
#include "support/logcapture.h"
#include "support/wirebytes.h"
#include "util/exceptions.h"
#include "util/serialize.h"

namespace
{
// The chest's own list is 8 by 4, which matches its 32 slots; the player's list starts at row 5
// below it.
const char *const CHEST_DRAWSPEC =
    "invsize[8,9;]list[current_name;0;0,0;8,4;]list[current_player;main;0,5;8,4;]";
// The dst area of 2 by 2 matches the four output slots, while fuel and src have one slot each.
const char *const FURNACE_DRAWSPEC =
    "invsize[8,9;]list[current_name;fuel;2,3;1,1;]list[current_name;src;2,1;1,1;]"
    "list[current_name;dst;5,1;2,2;]list[current_player;main;0,5;8,4;]";

// Gives the body alone, without the type number and length that serialize() puts in front of it.
std::string bodyOf(NodeMetadata &d)
{
	std::ostringstream os(std::ios::binary);
	d.serializeBody(os);
	return os.str();
}

// Saves and loads through the full record. The result is null if loading fails, so callers check
// it before use.
std::unique_ptr<NodeMetadata> roundTrip(NodeMetadata &d, IGameDef *gamedef)
{
	std::ostringstream os(std::ios::binary);
	d.serialize(os);
	std::istringstream is(os.str(), std::ios::binary);
	return std::unique_ptr<NodeMetadata>(NodeMetadata::deSerialize(is, gamedef));
}

// A record of type `type` with `body`, as stored.
std::unique_ptr<NodeMetadata> fromBody(u16 type, const std::string &body, IGameDef *gamedef)
{
	// The type is a u16 and the body follows as a string with a 16-bit length, so a body can't
	// exceed 65535 bytes.
	std::ostringstream os(std::ios::binary);
	writeU16(os, type);
	os << serializeString(body);
	std::istringstream is(os.str(), std::ios::binary);
	return std::unique_ptr<NodeMetadata>(NodeMetadata::deSerialize(is, gamedef));
}

// Hands `item` over to the list and deletes the one it replaces; deleting null is harmless when
// the slot was empty. The list must exist, since the result of getList() is used unchecked.
void put(NodeMetadata &d, const char *list, u32 slot, InventoryItem *item)
{
	delete d.getInventory()->getList(list)->changeItem(slot, item);
}

// An empty slot counts as 0. As in put(), a list that doesn't exist is not caught.
u16 countAt(NodeMetadata &d, const char *list, u32 slot)
{
	InventoryItem *item = d.getInventory()->getList(list)->getItem(slot);
	return item ? item->getCount() : 0;
}

class NodeMetadataKindTest : public ::testing::Test
{
protected:
	FakeGameDef gamedef;
};

TEST_F(NodeMetadataKindTest, SignTextBodyAndClone)
{
	SignNodeMetadata sign(&gamedef, "Hello");
	EXPECT_EQ(sign.infoText(), "\"Hello\"");
	EXPECT_TRUE(sign.allowsTextInput());
	// Two length bytes, high byte first, then the five letters.
	EXPECT_EQ(hexOfBytes(bodyOf(sign)), "00 05 48 65 6c 6c 6f");
	std::unique_ptr<NodeMetadata> copy(sign.clone(&gamedef));
	EXPECT_EQ(copy->getText(), "Hello");
	std::unique_ptr<NodeMetadata> back = roundTrip(sign, &gamedef);
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(back->getText(), "Hello");
}

TEST_F(NodeMetadataKindTest, SignTextIsCutOnACharacterBoundary)
{
	// The length prefix takes 2 of the body's 65535 bytes, which leaves 65533 for text. This
	// string stops 2 bytes short of that, so the cases can place a character across the limit.
	const std::string a(65531, 'a');
	struct Case {
		const char *what;
		std::string text;
		size_t kept;
	};
	// The third text is 65534 bytes long; a cut at 65533 would split its last character, so that
	// goes as a whole and 65532 bytes stay. In the fourth, two bytes of a three-byte character
	// would fit, so the cut falls back to 65531.
	const Case cases[] = {
	    {"70,000 ASCII bytes", std::string(70000, 'x'), 65533},
	    {"exactly the limit", a + "bb", 65533},
	    {"two-byte character across the limit", a + "b\xC3\xA9", 65532},
	    {"three-byte character across the limit", a + "\xE2\x82\xAC", 65531},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		SignNodeMetadata sign(&gamedef, "");
		sign.setText(c.text);
		EXPECT_EQ(sign.getText(), c.text.substr(0, c.kept));
		std::ostringstream os(std::ios::binary);
		EXPECT_NO_THROW(sign.serialize(os));
	}
}

TEST_F(NodeMetadataKindTest, ChestsDrawSpecsAndRemoval)
{
	ChestNodeMetadata chest(&gamedef);
	LockingChestNodeMetadata locked(&gamedef);
	struct Case {
		NodeMetadata *d;
		const char *info;
	};
	for (const Case &c : {Case{&chest, "Chest"}, Case{&locked, "Locking Chest"}}) {
		SCOPED_TRACE(c.info);
		EXPECT_EQ(c.d->infoText(), c.info);
		EXPECT_EQ(c.d->getInventoryDrawSpec(), CHEST_DRAWSPEC);
		EXPECT_EQ(c.d->getInventory()->getList("0")->getSize(), 32u);
		EXPECT_FALSE(c.d->nodeRemovalDisabled());
		// Slot 31 is the last of 32, so a single item anywhere up to the end must block removal.
		put(*c.d, "0", 31, new CraftItem(&gamedef, "pebble", 1));
		EXPECT_TRUE(c.d->nodeRemovalDisabled());

		std::unique_ptr<NodeMetadata> back = roundTrip(*c.d, &gamedef);
		ASSERT_NE(back, nullptr);
		EXPECT_EQ(countAt(*back, "0", 31), 1);
		std::unique_ptr<NodeMetadata> copy(c.d->clone(&gamedef));
		EXPECT_EQ(countAt(*copy, "0", 31), 1);
		// A clone needs an inventory of its own; with a shared one, changes to either chest would
		// show in both.
		EXPECT_NE(copy->getInventory(), c.d->getInventory());
	}
}

TEST_F(NodeMetadataKindTest, LockingChestOwner)
{
	LockingChestNodeMetadata chest(&gamedef);
	chest.setOwner("alice");
	// The owner comes first in the body: 2 length bytes and 5 letters make 7.
	EXPECT_EQ(bodyOf(chest).substr(0, 7), serializeString("alice"));
	std::unique_ptr<NodeMetadata> back = roundTrip(chest, &gamedef);
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(back->getOwner(), "alice");
	std::unique_ptr<NodeMetadata> copy(chest.clone(&gamedef));
	// Unlike a saved and loaded chest, a clone starts without an owner.
	EXPECT_EQ(copy->getOwner(), "");
}

TEST_F(NodeMetadataKindTest, FurnaceListsBodyAndRemoval)
{
	FurnaceNodeMetadata furnace(&gamedef);
	EXPECT_EQ(furnace.getInventoryDrawSpec(), FURNACE_DRAWSPEC);
	EXPECT_EQ(furnace.getInventory()->getList("fuel")->getSize(), 1u);
	EXPECT_EQ(furnace.getInventory()->getList("src")->getSize(), 1u);
	EXPECT_EQ(furnace.getInventory()->getList("dst")->getSize(), 4u);
	EXPECT_FALSE(furnace.nodeRemovalDisabled());
	put(furnace, "dst", 3, new CraftItem(&gamedef, "pebble", 1));
	EXPECT_TRUE(furnace.nodeRemovalDisabled());
	const std::string body = bodyOf(furnace);
	// The body ends with the total fuel time and the burnt time, each followed by a space.
	EXPECT_EQ(body.substr(body.size() - 4), "0 0 ");
}

TEST_F(NodeMetadataKindTest, StoredFurnaceGetsMissingListsOnly)
{
	// The record has no src list, and its dst list has 2 slots instead of the usual 4. The timers
	// are tenths of a second, so 15 and 5 are read as 1.5 and 0.5.
	const std::string body = "List fuel 1\nEmpty\nEndInventoryList\n"
	                         "List dst 2\nEmpty\nEmpty\nEndInventoryList\n"
	                         "EndInventory\n15 5 ";
	std::unique_ptr<NodeMetadata> d = fromBody(16, body, &gamedef);
	ASSERT_NE(d, nullptr);
	Inventory *inv = d->getInventory();
	ASSERT_NE(inv->getList("src"), nullptr);
	EXPECT_EQ(inv->getList("src")->getSize(), 1u);
	EXPECT_EQ(inv->getList("dst")->getSize(), 2u) << "a stored list keeps its size";
	auto *furnace = static_cast<FurnaceNodeMetadata *>(d.get());
	EXPECT_FLOAT_EQ(furnace->fuelTotalTime(), 1.5f);
	EXPECT_FLOAT_EQ(furnace->fuelTime(), 0.5f);
	// Ten seconds outlast the remaining 1.0 s of fuel, and there is nothing to cook, so the
	// furnace ends up inactive.
	EXPECT_NO_THROW(d->step(10));
	EXPECT_EQ(d->infoText(), "Furnace is inactive");
}

TEST_F(NodeMetadataKindTest, UnreadableBodiesAreDropped)
{
	struct Case {
		const char *what;
		u16 type;
		std::string body;
	};
	// The first body can't be parsed as an inventory and the others end too early. The generic one
	// holds its inventory, four strings and one flag byte, but none of the flags and the count
	// that should follow.
	const Case cases[] = {
	    {"chest with bad inventory text", 15, "Nonsense\n"},
	    {"locking chest without inventory", 17, serializeString("bob")},
	    {"furnace without timers", 16, "EndInventory\n"},
	    {"generic cut after the strings", 1,
	     "EndInventory\n" + serializeLongString("t") + serializeString("o") +
	         serializeString("i") + serializeString("d") + "\x01"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		EXPECT_EQ(fromBody(c.type, c.body, &gamedef), nullptr);
		EXPECT_TRUE(log.contains("WARNING: NodeMetadata: ignoring SerializationError"));
	}
}

class GenericNodeMetadataTest : public NodeMetadataKindTest
{
protected:
	GenericNodeMetadata generic{&gamedef};
};

TEST_F(GenericNodeMetadataTest, OwnerIsEnforcedOnRequest)
{
	generic.setOwner("carol");
	// The stored owner stays hidden until enforcement is switched on, which is why later tests
	// switch it on before reading the owner.
	EXPECT_EQ(generic.getOwner(), "");
	generic.setEnforceOwner(true);
	EXPECT_EQ(generic.getOwner(), "carol");
}

TEST_F(GenericNodeMetadataTest, FieldsSurviveSavingButNamedStringsNotClone)
{
	// The list has to be added before put() can fill it.
	generic.getInventory()->addList("main", 2);
	put(generic, "main", 1, new CraftItem(&gamedef, "pebble", 4));
	generic.setText("text");
	generic.setOwner("dave");
	generic.setInfoText("info");
	generic.setInventoryDrawSpec("spec");
	generic.setAllowTextInput(true);
	generic.setRemovalDisabled(true);
	generic.setEnforceOwner(true);
	// The explicit length of 9 keeps the zero byte inside the value; without it the string would
	// stop after "two".
	generic.setString("b", std::string("two\0bytes", 9));
	generic.setString("a", "one");
	generic.inventoryModified();

	std::unique_ptr<NodeMetadata> back = roundTrip(generic, &gamedef);
	std::unique_ptr<NodeMetadata> copy(generic.clone(&gamedef));
	ASSERT_NE(back, nullptr);
	// These fields survive both ways. The checks after the loop cover the differences: loading
	// restores named strings but clears the modified flags, and cloning does the reverse.
	for (NodeMetadata *d : {back.get(), copy.get()}) {
		EXPECT_EQ(countAt(*d, "main", 1), 4);
		EXPECT_EQ(d->getText(), "text");
		EXPECT_EQ(d->getOwner(), "dave");
		EXPECT_EQ(d->infoText(), "info");
		EXPECT_EQ(d->getInventoryDrawSpec(), "spec");
		EXPECT_TRUE(d->allowsTextInput());
		EXPECT_TRUE(d->nodeRemovalDisabled());
	}
	EXPECT_EQ(back->getString("a"), "one");
	EXPECT_EQ(back->getString("b"), std::string("two\0bytes", 9));
	EXPECT_FALSE(back->isTextModified()) << "modified flags are not stored";
	EXPECT_FALSE(back->isInventoryModified());
	EXPECT_EQ(copy->getString("a"), "");
	EXPECT_TRUE(copy->isTextModified());
	EXPECT_TRUE(copy->isInventoryModified());
}

TEST_F(GenericNodeMetadataTest, ReadsAnyNonZeroFlagAndNoStringsForNegativeCount)
{
	std::ostringstream body(std::ios::binary);
	body << "EndInventory\n"
	     << serializeLongString("") << serializeString("") << serializeString("i")
	     << serializeString("");
	// Three flag bytes, then the number of named strings. A reader testing for exactly 1 would
	// miss the 7, and a count of -3 has to be read as no strings.
	writeU8(body, 7);
	writeU8(body, 0);
	writeU8(body, 255);
	writeS32(body, -3);
	std::unique_ptr<NodeMetadata> d = fromBody(1, body.str(), &gamedef);
	ASSERT_NE(d, nullptr);
	EXPECT_TRUE(d->allowsTextInput());
	EXPECT_FALSE(d->nodeRemovalDisabled());
	EXPECT_EQ(d->infoText(), "i");
}

TEST_F(GenericNodeMetadataTest, InfoTextAndModifiedFlags)
{
	// Until an info text is set, the class name stands in for it.
	EXPECT_EQ(generic.infoText(), "GenericNodeMetadata");
	LogCapture log;
	generic.setInfoText("t");
	EXPECT_TRUE(log.contains("GenericNodeMetadata::setInfoText(\"t\")"));
	EXPECT_EQ(generic.infoText(), "t");

	// Setting the info text above did not raise the text flag; setText() does.
	EXPECT_FALSE(generic.isTextModified());
	generic.setText("x");
	EXPECT_TRUE(generic.isTextModified());
	generic.resetTextModified();
	EXPECT_FALSE(generic.isTextModified());
	generic.inventoryModified();
	EXPECT_TRUE(generic.isInventoryModified());
	generic.resetInventoryModified();
	EXPECT_FALSE(generic.isInventoryModified());
}

TEST_F(GenericNodeMetadataTest, SettersRefuseValuesThatOverflowTheBody)
{
	struct Case {
		// Doubles as the method name that the refusal's log message must contain.
		const char *what;
		std::function<void(NodeMetadata &, const std::string &)> set;
		std::function<std::string(NodeMetadata &)> get;
	};
	const Case cases[] = {
	    {"setText", [](NodeMetadata &d, const std::string &v) { d.setText(v); },
	     [](NodeMetadata &d) { return d.getText(); }},
	    {"setOwner", [](NodeMetadata &d, const std::string &v) { d.setOwner(v); },
	     [](NodeMetadata &d) { return d.getOwner(); }},
	    {"setInfoText", [](NodeMetadata &d, const std::string &v) { d.setInfoText(v); },
	     [](NodeMetadata &d) { return d.infoText(); }},
	    {"setInventoryDrawSpec",
	     [](NodeMetadata &d, const std::string &v) { d.setInventoryDrawSpec(v); },
	     [](NodeMetadata &d) { return d.getInventoryDrawSpec(); }},
	    {"setString", [](NodeMetadata &d, const std::string &v) { d.setString("k", v); },
	     [](NodeMetadata &d) { return d.getString("k"); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		GenericNodeMetadata d(&gamedef);
		// Without this the owner getter would return an empty string and the setOwner case could
		// not see its value.
		d.setEnforceOwner(true);
		c.set(d, "old");
		d.resetTextModified();
		LogCapture log;
		// This value alone is as long as a whole body may be, so with the other fields it can't
		// fit. The old value must stay and the text flag must not rise.
		c.set(d, std::string(65535, 'v'));
		EXPECT_EQ(c.get(d), "old");
		EXPECT_FALSE(d.isTextModified());
		EXPECT_TRUE(log.contains(std::string("GenericNodeMetadata::") + c.what + "()"));
		EXPECT_LE(bodyOf(d).size(), NodeMetadata::BODY_MAX);

		// The largest value that still fits is taken.
		const size_t room = NodeMetadata::BODY_MAX - bodyOf(d).size() + 3;
		c.set(d, std::string(room, 'w'));
		EXPECT_EQ(c.get(d).size(), room);
		EXPECT_EQ(bodyOf(d).size(), NodeMetadata::BODY_MAX);
	}
	LogCapture log;
	generic.setString("new", std::string(70000, 'v'));
	GenericNodeMetadata fresh(&gamedef);
	EXPECT_EQ(bodyOf(generic), bodyOf(fresh)) << "a refused new name leaves no entry behind";
}

// Registers coal that burns for 30 s and a lump that cooks into an ingot in 3 s; pebbles serve as
// items that block the output.
class FurnaceTest : public NodeMetadataKindTest
{
protected:
	FurnaceTest()
	{
		CraftItemDefinition coal;
		coal.furnace_burntime = 30;
		gamedef.cidef->registerCraftItem("coal", coal);
		CraftItemDefinition lump;
		lump.cookresult_item = "craft \"ingot\" 1";
		lump.furnace_cooktime = 3;
		gamedef.cidef->registerCraftItem("lump", lump);
		gamedef.cidef->registerCraftItem("ingot", CraftItemDefinition());
		gamedef.cidef->registerCraftItem("pebble", CraftItemDefinition());
	}

	// Always puts in 10 coal. One pebble in each of the four dst slots leaves no place for an
	// ingot, and `lumps` of 0 leaves src empty.
	void load(FurnaceNodeMetadata &furnace, u16 lumps, bool dst_full)
	{
		put(furnace, "fuel", 0, new CraftItem(&gamedef, "coal", 10));
		if (lumps > 0)
			put(furnace, "src", 0, new CraftItem(&gamedef, "lump", lumps));
		for (u32 i = 0; dst_full && i < 4; i++)
			put(furnace, "dst", i, new CraftItem(&gamedef, "pebble", 1));
	}

	// Looks at the first dst slot only. The full item string is compared, so a pebble there counts
	// as 0 ingots.
	u16 ingots(FurnaceNodeMetadata &furnace)
	{
		InventoryItem *item = furnace.getInventory()->getList("dst")->getItem(0);
		if (!item ||
		    item->getItemString() != "craft \"ingot\" " + std::to_string(item->getCount()))
			return 0;
		return item->getCount();
	}
};

TEST_F(FurnaceTest, Scenarios)
{
	struct Case {
		const char *what;
		u16 lumps;
		bool dst_full;
		std::vector<float> steps;
		// Result of the last step() call only; those of earlier steps are overwritten.
		bool last_changed;
		u16 coal, lumps_left, ingots;
		float fuel_time, fuel_total, accumulator;
		const char *info;
	};
	// An interval runs only while more than 2 s are accumulated, so exactly 2 s does nothing. The
	// first interval lights one coal and burns none of it. A step of 7 s runs three intervals and
	// leaves 1 s: light, burn to 2 s, burn to 4 s. The lump needs 3 s, so it is done in the third,
	// and 4 of 30 s shows as 13%. With nothing to cook, or no room for the result, the accumulated
	// time drops to 0.
	const Case cases[] = {
	    {"3 s", 1, false, {3}, true, 9, 1, 0, 0, 30, 1, "Furnace is active (0%)"},
	    {"then 2.5 s twice",
	     1,
	     false,
	     {3, 2.5, 2.5},
	     true,
	     9,
	     0,
	     1,
	     4,
	     30,
	     2,
	     "Furnace is active (13%)"},
	    {"burnt out with nothing to cook",
	     1,
	     false,
	     {3, 2.5, 2.5, 30},
	     true,
	     9,
	     0,
	     1,
	     30,
	     30,
	     0,
	     "Furnace is inactive"},
	    {"exactly 2 s", 1, false, {2}, false, 10, 1, 0, 0, 0, 2, "Furnace is out of fuel"},
	    {"one 7-s step while working",
	     5,
	     false,
	     {7},
	     true,
	     9,
	     4,
	     1,
	     4,
	     30,
	     1,
	     "Furnace is active (13%)"},
	    {"idle", 0, false, {7}, false, 10, 0, 0, 0, 0, 0, "Furnace is inactive"},
	    {"dst full", 1, true, {3}, false, 10, 1, 0, 0, 0, 0, "Furnace is overloaded"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		FurnaceNodeMetadata furnace(&gamedef);
		load(furnace, c.lumps, c.dst_full);
		bool changed = false;
		for (float dtime : c.steps)
			changed = furnace.step(dtime);
		EXPECT_EQ(changed, c.last_changed);
		EXPECT_EQ(countAt(furnace, "fuel", 0), c.coal);
		EXPECT_EQ(countAt(furnace, "src", 0), c.lumps_left);
		EXPECT_EQ(ingots(furnace), c.ingots);
		EXPECT_FLOAT_EQ(furnace.fuelTime(), c.fuel_time);
		EXPECT_FLOAT_EQ(furnace.fuelTotalTime(), c.fuel_total);
		EXPECT_FLOAT_EQ(furnace.stepAccumulator(), c.accumulator);
		EXPECT_EQ(furnace.infoText(), c.info);
	}
}

TEST_F(FurnaceTest, SavedWhileBurningKeepsFuelAndRestartsCooking)
{
	FurnaceNodeMetadata furnace(&gamedef);
	load(furnace, 1, false);
	furnace.step(3);
	furnace.step(2.5);
	// The 3 s step lit the coal and left 1 s; adding 2.5 s gave one more interval, so the lump has
	// cooked for 2 s of its 3.
	ASSERT_FLOAT_EQ(furnace.srcTime(), 2);
	const std::string body = bodyOf(furnace);
	// 30 s of fuel and 2 s burnt, in tenths. Cooking progress and accumulated time are not in the
	// body, so they are 0 after loading.
	EXPECT_EQ(body.substr(body.size() - 7), "300 20 ");

	std::unique_ptr<NodeMetadata> back = roundTrip(furnace, &gamedef);
	ASSERT_NE(back, nullptr);
	auto *loaded = static_cast<FurnaceNodeMetadata *>(back.get());
	EXPECT_FLOAT_EQ(loaded->fuelTotalTime(), 30);
	EXPECT_FLOAT_EQ(loaded->fuelTime(), 2);
	EXPECT_FLOAT_EQ(loaded->srcTime(), 0);
	EXPECT_FLOAT_EQ(loaded->srcTotalTime(), 0);
	EXPECT_FLOAT_EQ(loaded->stepAccumulator(), 0);

	// The original finishes its item in the next interval; the loaded one needs two.
	furnace.step(2.5);
	loaded->step(2.5);
	EXPECT_EQ(ingots(furnace), 1);
	EXPECT_EQ(ingots(*loaded), 0);
	loaded->step(2);
	EXPECT_EQ(ingots(*loaded), 1);
}

TEST_F(FurnaceTest, CloneCopiesInventoryButNotTimers)
{
	FurnaceNodeMetadata furnace(&gamedef);
	load(furnace, 1, false);
	// Five seconds light the coal, burn 2 s and leave 1 s over, so the timers checked below would
	// not be 0 if the clone copied them.
	furnace.step(5);
	std::unique_ptr<NodeMetadata> copy(furnace.clone(&gamedef));
	auto *cloned = static_cast<FurnaceNodeMetadata *>(copy.get());
	EXPECT_EQ(countAt(*cloned, "fuel", 0), 9);
	EXPECT_FLOAT_EQ(cloned->fuelTotalTime(), 0);
	EXPECT_FLOAT_EQ(cloned->fuelTime(), 0);
	EXPECT_FLOAT_EQ(cloned->stepAccumulator(), 0);
}

TEST_F(FurnaceTest, LogsInventoryChangesAndLongSteps)
{
	FurnaceNodeMetadata furnace(&gamedef);
	LogCapture log;
	furnace.inventoryModified();
	furnace.step(61);
	EXPECT_TRUE(log.contains("Furnace inventory modification callback"));
	EXPECT_TRUE(log.contains("Furnace stepping a long time (61)"));
}
TEST_F(FurnaceTest, StoredTimersAreBounded)
{
	// A temporary object supplies the type number; a null game definition is enough for that.
	const u16 type = FurnaceNodeMetadata(nullptr).typeId();
	const struct {
		const char *timers; // fuel total, fuel burnt, in tenths
		float total;
		float burnt;
		// A furnace is active while the burnt time is below the total, so 1 s burnt of a total of
		// 0 is inactive and 3 of 4 s is 75%.
		const char *info;
	} cases[] = {
	    {"31 -2147483648 ", 3.1f, 0, "Furnace is active (0%)"},
	    {"-50 10 ", 0, 1, "Furnace is inactive"},
	    {"2147483647 2147483647 ", 86400, 86400, "Furnace is inactive"},
	    {"2147483647 5 ", 86400, 0.5f, "Furnace is active (0%)"},
	    {"-2147483648 -1 ", 0, 0, "Furnace is inactive"},
	    {"40 30 ", 4, 3, "Furnace is active (75%)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.timers);
		std::unique_ptr<NodeMetadata> d =
		    fromBody(type, std::string("EndInventory\n") + c.timers, &gamedef);
		ASSERT_NE(d, nullptr);
		auto *furnace = static_cast<FurnaceNodeMetadata *>(d.get());
		EXPECT_FLOAT_EQ(furnace->fuelTotalTime(), c.total);
		EXPECT_FLOAT_EQ(furnace->fuelTime(), c.burnt);
		EXPECT_EQ(furnace->infoText(), c.info);
		furnace->step(30);
		// Burning may go past the stored limit, but by no more than the 30 s just stepped.
		EXPECT_LE(furnace->fuelTime(), 86400 + 30);
	}
}
} // namespace
