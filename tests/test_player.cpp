/*
 * Checks a player's record: its defaults, its inventory, the values derived from position and
 * selection, and its text form. Most tests build a TestPlayer on the fixture's gamedef and compare
 * serialized text, which covers list names, sizes and slots in one step. The reading tests pass
 * text to deSerialize and also inspect the player after a failure, because settings applied before
 * the error stay in place.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "content/inventory.h"
#include "environment/player.h"
#include "support/fakegamedef.h"
#include "support/fakeitemenvironment.h"
#include "support/serialized.h"
#include "support/testplayer.h"
#include "util/exceptions.h"

namespace
{
// Builds the text of a list with one Empty line per slot, in the form the inventory serializer is
// expected to write.
std::string emptyList(const std::string &name, int size)
{
	std::string text = "List " + name + " " + std::to_string(size) + "\n";
	for (int i = 0; i < size; i++)
		text += "Empty\n";
	return text + "EndInventoryList\n";
}

const std::string STANDARD_INVENTORY =
    emptyList("main", 32) + emptyList("craft", 9) + emptyList("craftresult", 1) + "EndInventory\n";

class PlayerTest : public ::testing::Test
{
protected:
	PlayerTest() { defineItemTestContent(gamedef); }

	// The main list and the slot must exist, as the list pointer is used unchecked.
	void putPick(Player &player, u32 slot)
	{
		InventoryItem *pick =
		    InventoryItem::deSerializeFromString("tool \"pick\" 9", &gamedef);
		// The list takes over the new item and hands back the one it replaced, which has to be
		// deleted here; deleting null for an empty slot does nothing.
		delete player.inventory.getList("main")->changeItem(slot, pick);
	}

	FakeGameDef gamedef;
};

TEST_F(PlayerTest, NewPlayerHasTheStandardRecord)
{
	TestPlayer player(&gamedef);
	EXPECT_STREQ(player.getName(), "<not set>");
	EXPECT_EQ(player.hp, 20);
	EXPECT_EQ(player.peer_id, 0);
	EXPECT_TRUE(player.craftresult_is_preview);
	EXPECT_EQ(player.inventory_backup, nullptr);
	EXPECT_EQ(serializedText(player.inventory), STANDARD_INVENTORY);
}

TEST_F(PlayerTest, ResetInventoryReplacesEveryList)
{
	TestPlayer player(&gamedef);
	putPick(player, 0);
	// With a changed slot and an additional list, a reset that only emptied the standard lists
	// would still fail the comparison.
	player.inventory.addList("extra", 3);
	player.resetInventory();
	EXPECT_EQ(serializedText(player.inventory), STANDARD_INVENTORY);
}

TEST_F(PlayerTest, WieldedItemIsTheSelectedMainSlot)
{
	TestPlayer player(&gamedef);
	putPick(player, 1);
	player.setSelectedItem(1);
	ASSERT_NE(player.getWieldedItem(), nullptr);
	EXPECT_EQ(player.getWieldedItem(), player.inventory.getList("main")->getItem(1));

	player.setSelectedItem(0); // empty slot
	EXPECT_EQ(player.getWieldedItem(), nullptr);
	// The main list has 32 slots, so 40 is stored as the selection but yields no item.
	player.setSelectedItem(40); // past the end
	EXPECT_EQ(player.getWieldedItem(), nullptr);
	player.setSelectedItem(1);
	player.inventory.deleteList("main");
	EXPECT_EQ(player.getWieldedItem(), nullptr);
}

TEST_F(PlayerTest, LightPositionIsTheNodeAboveTheFeet)
{
	TestPlayer player(&gamedef);
	// The light point lies 15 units above the feet and a node spans 10 units. In the last row Y is
	// 115 / 10 = 11.5, which rounds to 12, while X -1.4 gives -1 and Z 2.6 gives 3.
	const struct {
		v3f position;
		v3s16 node;
	} cases[] = {
	    {v3f(0, 0, 0), v3s16(0, 2, 0)},  // 15 units up: half-way rounds away from zero
	    {v3f(0, -6, 0), v3s16(0, 1, 0)}, // 9 units up
	    {v3f(-14, 100, 26), v3s16(-1, 12, 3)},
	};
	for (const auto &c : cases) {
		player.setPosition(c.position);
		EXPECT_EQ(player.getLightPosition(), c.node) << c.position.Y;
	}
}

TEST_F(PlayerTest, UpdateNameKeepsNineteenBytes)
{
	TestPlayer player(&gamedef);
	// The letters a to s are the first 19 bytes; the other six are dropped without an error.
	player.updateName("abcdefghijklmnopqrstuvwxy"); // 25 bytes
	EXPECT_STREQ(player.getName(), "abcdefghijklmnopqrs");
	player.updateName("");
	EXPECT_STREQ(player.getName(), "");
}

TEST_F(PlayerTest, DestructorDeletesTheBackup)
{
	// A leak here shows in the address-sanitiser build.
	auto player = std::make_unique<TestPlayer>(&gamedef);
	player->inventory_backup = std::make_unique<Inventory>(player->inventory);
	player.reset();
}

TEST_F(PlayerTest, NewPlayerFileIsExact)
{
	TestPlayer player(&gamedef, "Sam");
	player.setPosition(v3f(0, 150, 0));
	// The settings come out in alphabetical order, not in the order they are set, and the
	// inventory follows the end line.
	EXPECT_EQ(serializedText(player), "craftresult_is_preview = true\n"
	                                  "hp = 20\n"
	                                  "name = Sam\n"
	                                  "pitch = 0\n"
	                                  "position = (0,150,0)\n"
	                                  "version = 1\n"
	                                  "yaw = 0\n"
	                                  "PlayerArgsEnd\n" +
	                                      STANDARD_INVENTORY);
}

TEST_F(PlayerTest, FileHoldsTheBackupAndReadsItIntoTheInventory)
{
	TestPlayer player(&gamedef, "Sam");
	player.inventory_backup = std::make_unique<Inventory>(player.inventory);
	// The backup was copied before this, so the two inventories now differ: only the live one has
	// the pick, and only the backup gets the extra list. The file text then shows which was
	// written.
	putPick(player, 1);
	player.inventory_backup->addList("extra", 2);
	const std::string file = serializedText(player);
	EXPECT_NE(file.find("List extra 2\n"), std::string::npos);
	EXPECT_EQ(file.find("Item tool"), std::string::npos);

	TestPlayer read(&gamedef);
	std::istringstream is(file, std::ios_base::binary);
	read.deSerialize(is);
	EXPECT_EQ(serializedText(read.inventory), serializedText(*player.inventory_backup));
	EXPECT_EQ(read.inventory_backup, nullptr);
}

TEST_F(PlayerTest, RoundTripKeepsTheRecord)
{
	TestPlayer player(&gamedef, "Sam");
	player.setPosition(v3f(1.2345678f, -150.5f, 33333.33f));
	player.setPitch(-12.345678f);
	player.setYaw(271.82818f);
	player.hp = 7;
	player.craftresult_is_preview = false;
	putPick(player, 1);

	TestPlayer read(&gamedef);
	std::istringstream is(serializedText(player), std::ios_base::binary);
	read.deSerialize(is);
	EXPECT_STREQ(read.getName(), "Sam");
	EXPECT_EQ(read.hp, 7);
	EXPECT_FALSE(read.craftresult_is_preview);
	EXPECT_EQ(serializedText(read.inventory), serializedText(player.inventory));
	// The floats pass through decimal text, so they are compared with a relative tolerance of
	// 1e-5. For 33333.33 that allows a difference of about 0.33.
	const auto near6 = [](f32 a, f32 b) { return std::abs(a - b) <= std::abs(b) * 1e-5f; };
	EXPECT_PRED2(near6, read.getPitch(), player.getPitch());
	EXPECT_PRED2(near6, read.getYaw(), player.getYaw());
	EXPECT_PRED2(near6, read.getPosition().X, player.getPosition().X);
	EXPECT_PRED2(near6, read.getPosition().Y, player.getPosition().Y);
	EXPECT_PRED2(near6, read.getPosition().Z, player.getPosition().Z);
}

enum class ReadOutcome { Read, NoEndLine, SettingMissing, BadInventory };

struct ReadCase {
	const char *what;
	std::string file;
	ReadOutcome outcome;
	// Checked on the player after reading, whatever happened.
	std::function<void(const Player &)> check;
};

// Turns the exceptions of deSerialize into a value the table can compare. A missing end line and a
// bad inventory both raise SerializationError, so only the message text separates them; rewording
// it would turn NoEndLine into BadInventory.
ReadOutcome readInto(Player &player, const std::string &file)
{
	std::istringstream is(file, std::ios_base::binary);
	try {
		player.deSerialize(is);
	} catch (SettingNotFoundException &) {
		return ReadOutcome::SettingMissing;
	} catch (SerializationError &e) {
		return std::string(e.what()) == "Player::deSerialize(): PlayerArgsEnd not found"
		           ? ReadOutcome::NoEndLine
		           : ReadOutcome::BadInventory;
	}
	return ReadOutcome::Read;
}

TEST_F(PlayerTest, ReadingTable)
{
	// Holds just the four required settings; hp, craftresult_is_preview and version are left out
	// so that rows can add them.
	const std::string args = "name = Ann\npitch = 1.5\nyaw = 2.5\nposition = (1,2,3)\n";
	const auto applied = [](const Player &p) {
		EXPECT_STREQ(p.getName(), "Ann");
		EXPECT_EQ(p.getPosition(), v3f(1, 2, 3));
		EXPECT_EQ(p.getYaw(), 2.5f);
	};
	// The rows with a missing setting pin the order in which values are applied: name, pitch, yaw,
	// position. Each stops at the absent key, keeping what came before and leaving defaults after
	// it. Without an end line not even the name is applied. An hp of 65537 is 65536 + 1, so 16
	// bits keep 1.
	const ReadCase cases[] = {
	    {"optional keys missing", args + "PlayerArgsEnd\n" + STANDARD_INVENTORY,
	     ReadOutcome::Read,
	     [&](const Player &p) {
		     applied(p);
		     EXPECT_EQ(p.hp, 20);
		     EXPECT_TRUE(p.craftresult_is_preview);
	     }},
	    {"hp stored in 16 bits", args + "hp = 65537\nPlayerArgsEnd\n" + STANDARD_INVENTORY,
	     ReadOutcome::Read, [](const Player &p) { EXPECT_EQ(p.hp, 1); }},
	    {"any version", "version = 99\n" + args + "PlayerArgsEnd\n" + STANDARD_INVENTORY,
	     ReadOutcome::Read, applied},
	    {"end line with blanks", args + "  PlayerArgsEnd \r\n" + STANDARD_INVENTORY,
	     ReadOutcome::Read, applied},
	    {"no end line", args, ReadOutcome::NoEndLine,
	     [](const Player &p) { EXPECT_STREQ(p.getName(), "<not set>"); }},
	    {"empty file", "", ReadOutcome::NoEndLine, nullptr},
	    {"no name", "pitch = 1\nyaw = 2\nposition = (1,2,3)\nPlayerArgsEnd\n",
	     ReadOutcome::SettingMissing, [](const Player &p) { EXPECT_EQ(p.getYaw(), 0.0f); }},
	    {"no pitch", "name = Ann\nyaw = 2.5\nposition = (1,2,3)\nPlayerArgsEnd\n",
	     ReadOutcome::SettingMissing,
	     [](const Player &p) {
		     EXPECT_STREQ(p.getName(), "Ann");
		     // The file does contain a yaw, but reading stopped at the missing pitch before
		     // reaching it.
		     EXPECT_EQ(p.getYaw(), 0.0f);
	     }},
	    {"no yaw", "name = Ann\npitch = 1.5\nposition = (1,2,3)\nPlayerArgsEnd\n",
	     ReadOutcome::SettingMissing, [](const Player &p) { EXPECT_EQ(p.getPitch(), 1.5f); }},
	    {"no position", "name = Ann\npitch = 1.5\nyaw = 2.5\nPlayerArgsEnd\n",
	     ReadOutcome::SettingMissing,
	     [](const Player &p) {
		     EXPECT_EQ(p.getPitch(), 1.5f);
		     EXPECT_EQ(p.getYaw(), 2.5f);
		     EXPECT_EQ(p.getPosition(), v3f(0, 0, 0));
	     }},
	    {"bad inventory", args + "hp = 3\nPlayerArgsEnd\nList main 32\nBogus\n",
	     ReadOutcome::BadInventory,
	     [&](const Player &p) {
		     // The settings, hp included, are applied before the inventory is read, so they
		     // survive its failure.
		     applied(p);
		     EXPECT_EQ(p.hp, 3);
	     }},
	};
	for (const ReadCase &c : cases) {
		SCOPED_TRACE(c.what);
		TestPlayer player(&gamedef);
		EXPECT_EQ(readInto(player, c.file), c.outcome);
		// A row may give nullptr as its check, and calling an empty std::function would throw.
		if (c.check)
			c.check(player);
	}
}
} // namespace
