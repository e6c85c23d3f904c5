/*
 * Checks the translation of old node ids to current ones and back, and the lookup of old content
 * names. Raw nodes go through both directions and are compared whole, parameters included. The
 * names are followed from constant to node name to the id in a definition manager.
 */
#include <memory>

#include <gtest/gtest.h>

#include "content/legacy_content.h"
#include "content/nameidmapping.h"
#include "content/nodedef.h"
#include "map/mapnode.h"
#include "support/wirebytes.h"

namespace
{
// Versions up to 19 are translated, while 20 and later pass through untouched. Stored 1 and 19
// both become 0x80 and are told apart by the high nibble of param2, 0 and 0xb, so 19 with param2 2
// reads as 0xb2 and is written back as 2.
TEST(LegacyTranslation, VersionsUpTo19UseTheOldIds)
{
	// The reader keeps param1 and param2's low nibble; the writer clears the borrowed nibble.
	const struct {
		const char *what;
		u8 version;
		MapNode stored;
		MapNode current;
		MapNode written;
	} rows[] = {
	    {"stored 1", 19, rawNode(1, 0x4a, 0x35), rawNode(0x80, 0x4a, 0x05),
	     rawNode(1, 0x4a, 0x05)},
	    {"stored 29 at version 0", 0, rawNode(29, 0, 0), rawNode(0x81, 0, 0x40),
	     rawNode(29, 0, 0)},
	    {"stored 19", 19, rawNode(19, 1, 2), rawNode(0x80, 1, 0xb2), rawNode(19, 1, 2)},
	    {"version 20", 20, rawNode(1, 0x4a, 0x35), rawNode(1, 0x4a, 0x35),
	     rawNode(1, 0x4a, 0x35)},
	    {"version 21", 21, rawNode(0x80, 0, 0x35), rawNode(0x80, 0, 0x35),
	     rawNode(0x80, 0, 0x35)},
	};
	for (const auto &row : rows) {
		EXPECT_EQ(translateContentFromLegacy(row.stored, row.version), row.current)
		    << row.what;
		EXPECT_EQ(translateContentToLegacy(row.current, row.version), row.written)
		    << row.what;
	}
}

TEST(LegacyTranslation, IdsWithoutAPairPassUnchanged)
{
	for (u8 id : {0, 2, 3, 9, 14, 126, 127}) {
		const MapNode n = rawNode(id, 0x12, 0xab);
		EXPECT_EQ(translateContentFromLegacy(n, 19), n) << int(id);
		EXPECT_EQ(translateContentToLegacy(n, 19), n) << int(id);
	}
	// An id that the old numbering can't express is left alone in both directions, even at version
	// 19.
	const MapNode sapling = MapNode(2080, 3);
	EXPECT_EQ(translateContentToLegacy(sapling, 19), sapling);
	EXPECT_EQ(translateContentFromLegacy(sapling, 19), sapling);
}

TEST(LegacyNames, FixedNumberingAndConstantNames)
{
	NameIdMapping mapping;
	mapping.set(4000, "kept");
	getLegacyNameIdMapping(mapping);
	// 42 fixed entries plus the one set before the call, which must survive.
	EXPECT_EQ(mapping.size(), 43u);
	std::string name;
	EXPECT_TRUE(mapping.getName(2080, name));
	EXPECT_EQ(name, "sapling");
	EXPECT_TRUE(mapping.getName(2059, name));
	EXPECT_EQ(name, "steel");
	EXPECT_TRUE(mapping.getName(4000, name));

	EXPECT_EQ(legacyContentNameToNodeName("CONTENT_LOCKABLE_CHEST"), "locked_chest");
	EXPECT_EQ(legacyContentNameToNodeName("CONTENT_NC_RB"), "nyancat_rainbow");
	EXPECT_EQ(legacyContentNameToNodeName("CONTENT_NOTHING"), "");

	std::unique_ptr<CNodeDefManager> ndef(new CNodeDefManager());
	ContentFeatures dirt;
	dirt.name = "dirt";
	const u16 dirt_id = ndef->set("dirt", dirt);
	// The alias makes "stone" resolve although only dirt is registered.
	ndef->setAlias("stone", "dirt");
	EXPECT_EQ(contentIdFromLegacyName(ndef.get(), "CONTENT_MUD"), dirt_id);
	EXPECT_EQ(contentIdFromLegacyName(ndef.get(), "CONTENT_STONE"),
	          dirt_id); // through the alias
	EXPECT_EQ(contentIdFromLegacyName(ndef.get(), "CONTENT_AIR"), CONTENT_AIR);
	// An old name without a registered node gives the same CONTENT_IGNORE as an unknown constant,
	// whereas air resolves without being registered here.
	EXPECT_EQ(contentIdFromLegacyName(ndef.get(), "CONTENT_TREE"), CONTENT_IGNORE);
	EXPECT_EQ(contentIdFromLegacyName(ndef.get(), "CONTENT_NOTHING"), CONTENT_IGNORE);
}
} // namespace
