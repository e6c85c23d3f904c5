/*
 * Checks how craft item definitions, and the manager that holds them, are written to bytes and
 * read back, with the captured log as witness of registration. Two values count as equal when
 * their serialised bytes match, so the writer supplies both the input and the yardstick. Data that
 * ends too early has to raise a SerializationError.
 */
#include <gtest/gtest.h>

#include "content/craftitemdef.h"
#include "support/logcapture.h"
#include "support/wirebytes.h"
#include "util/exceptions.h"

namespace
{
TEST(CraftItemDefinitionWire, RoundTripAndFlagBytes)
{
	CraftItemDefinition def;
	def.imagename = "lump.png";
	def.cookresult_item = "CraftItem steel_ingot 1";
	def.furnace_cooktime = 2.5f;
	def.furnace_burntime = 40;
	def.liquids_pointable = true;
	def.dropcount = -300;
	def.stack_max = 65535;
	CraftItemDefinition read;
	readBytes(read, serializedBytes(def));
	EXPECT_EQ(serializedBytes(read), serializedBytes(def));
	EXPECT_EQ(read.cookresult_item, "CraftItem steel_ingot 1");
	EXPECT_EQ(read.dropcount, -300);
	EXPECT_EQ(read.stack_max, 65535);
	EXPECT_FALSE(read.usable);
	EXPECT_TRUE(read.liquids_pointable);

	CraftItemDefinition usable;
	// Byte 13 is the usable flag, here 7: it reads as true and is written back as 1.
	readBytes(usable, bytesFromHex("00 00 00 00 00 00 00 0B B8 FF FF FC 18 07 00 FF FF 00 63"));
	EXPECT_TRUE(usable.usable);
	EXPECT_EQ(serializedBytes(usable)[13], 1);

	CraftItemDefinition cut;
	// The two strings alone hold 8 + 23 = 31 characters, so 30 bytes cannot contain them.
	EXPECT_THROW(readBytes(cut, serializedBytes(def).substr(0, 30)), SerializationError);
}

TEST(CraftItemDefManager, RegistrationIsLoggedAndTheSetRoundTrips)
{
	CCraftItemDefManager items;
	LogCapture log;
	CraftItemDefinition lump;
	lump.imagename = "lump_of_coal.png";
	items.registerCraftItem("lump_of_coal", lump);
	items.registerCraftItem("stick", CraftItemDefinition());
	items.setAlias("coal", "lump_of_coal");
	EXPECT_TRUE(log.contains("registerCraftItem: registering CraftItem \"stick\""));
	EXPECT_EQ(items.getImagename("coal"), "lump_of_coal.png");
	EXPECT_EQ(items.getImagename("unknown"), "");
	EXPECT_EQ(items.getCraftItemDefinition("unknown"), nullptr);

	const std::string bytes = serializedBytes(items);
	// Cleared so that the match below can only come from the read, which registers items the same
	// way.
	log.clear();
	CCraftItemDefManager read;
	readBytes(read, bytes);
	EXPECT_TRUE(log.contains("registerCraftItem: registering CraftItem \"lump_of_coal\""));
	EXPECT_EQ(read.getAlias("coal"), "lump_of_coal");
	EXPECT_EQ(serializedBytes(read), bytes);
}

TEST(CraftItemDefManager, FailedReadKeepsItemsReadBefore)
{
	CCraftItemDefManager items;
	items.registerCraftItem("a", CraftItemDefinition());
	items.registerCraftItem("b", CraftItemDefinition());
	std::string bytes = serializedBytes(items);
	// Low byte of the item count, 2 before. The read drops old items first and adds new ones as it
	// goes, without rollback: "stale" is gone, "b" stays.
	bytes[2] = 3; // one item more than the data holds

	CCraftItemDefManager read;
	read.registerCraftItem("stale", CraftItemDefinition());
	EXPECT_THROW(readBytes(read, bytes), SerializationError);
	EXPECT_NE(read.getCraftItemDefinition("b"), nullptr);
	EXPECT_EQ(read.getCraftItemDefinition("stale"), nullptr);
}
} // namespace
