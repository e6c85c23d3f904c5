/*
 * Pins down the byte forms of node, tool and craft item definitions and the behaviour of the
 * managers that hold them. Expected bytes are written by hand as hex at the top, and other tests
 * damage such records at fixed offsets, so a change of layout must be carried through all of these
 * numbers. The manager tests follow a definition from set through id allocation, lookup by id,
 * name or alias, and writing and reading back. LogCapture serves where a refusal or a change shows
 * in a log line. The last tests cover tile equality and the fakes that stand in for the texture
 * source and the game definition.
 */
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "content/craftitemdef.h"
#include "content/nodedef.h"
#include "content/tooldef.h"
#include "support/fakegamedef.h"
#include "support/faketexturesource.h"
#include "support/logcapture.h"
#include "support/wirebytes.h"
#include "util/exceptions.h"

namespace
{
// Coordinates travel as the value times 1000 in four signed big-endian bytes: 5 becomes 5000,
// which is 0x1388. These strings must stay above the longer constants, which are built from them
// during start-up in the order written.
const std::string F1000_5 = "00 00 13 88", F1000_M5 = "FF FF EC 78";
const std::string F1000_4375 = "00 00 11 17", F1000_M4375 = "FF FF EE E9";

std::string vec(const std::string &x, const std::string &y, const std::string &z)
{
	return x + y + z;
}

// Each copy ends in a space, while vec adds none, so the joined hex has uneven spacing.
std::string repeat(const std::string &hex, int n)
{
	std::string out;
	for (int i = 0; i < n; i++)
		out += hex + " ";
	return out;
}

// A version byte and a type byte, then four boxes of two corners each. With 12 bytes to a corner
// that makes 2 + 8 * 12 = 98 bytes.
const std::string DEFAULT_NODEBOX_HEX =
    "00 00" + vec(F1000_M5, F1000_M5, F1000_M5) + vec(F1000_5, F1000_M4375, F1000_5) +
    vec(F1000_M5, F1000_4375, F1000_M5) + vec(F1000_5, F1000_5, F1000_5) +
    vec(F1000_M5, F1000_M5, F1000_M5) + vec(F1000_5, F1000_M4375, F1000_5) +
    vec(F1000_M5, F1000_M5, F1000_M5) + vec(F1000_M4375, F1000_5, F1000_5);

const std::string DEFAULT_MATERIAL_HEX = "00 00 00 00 01 F4" + repeat("00", 20);

// The pieces add up to 9 + 12 + 10 + 15 + 10 + 11 + 98 + 26 + 10 = 201 bytes. The tile count is
// the ninth byte, offset 8, and the six empty tile names after it take two length bytes each.
// Those offsets hold only while the record's own name is empty; a longer name shifts everything
// behind it.
const std::string DEFAULT_FEATURES_HEX =
    "00 00 00 00 00 00 03 E8 06" + repeat("00 00", 6) + "00 00 02 00 00 01 00 00 01 FF" +
    "00 00 00 00 00 00 00 00 01 01 01 00 00 00 00" + "00 00 00 00 00 00 00 02 00 00" +
    "00 00 00 00 00 00 00 00 00 00 00" + DEFAULT_NODEBOX_HEX + DEFAULT_MATERIAL_HEX +
    "00 00 00 00 0B B8 FF FF FC 18";

// Offset of is_ground_content, the first flag byte, in a record with an empty name.
constexpr size_t FIRST_FLAG_OFFSET = 36;

// Looks for the exact text at the exact level among all captured lines. An earlier identical line
// would also match, so tests that expect the same message twice clear the log in between.
bool logged(const LogCapture &log, LogLevel level, const std::string &text)
{
	for (const LogCapture::Entry &e : log.entries())
		if (e.level == level && e.text == text)
			return true;
	return false;
}

ContentFeatures namedFeatures(const std::string &name, NodeDrawType drawtype = NDT_NORMAL)
{
	ContentFeatures f;
	f.name = name;
	f.drawtype = drawtype;
	return f;
}

std::unique_ptr<CNodeDefManager> newManager()
{
	return std::unique_ptr<CNodeDefManager>(new CNodeDefManager());
}

TEST(DefinitionWireForms, DefaultsAndSmallValuesAreByteExact)
{
	NameIdMapping two;
	two.set(126, "air");
	two.set(2048, "dirt");
	// The bytes are produced by a function, so each object is built and written when its row is
	// checked.
	struct Row {
		const char *what;
		std::function<std::string()> bytes;
		std::string hex;
	} rows[] = {
	    {"fresh ContentFeatures", [] { return serializedBytes(ContentFeatures()); },
	     DEFAULT_FEATURES_HEX},
	    {"default NodeBox", [] { return serializedBytes(NodeBox()); }, DEFAULT_NODEBOX_HEX},
	    {"default MaterialProperties", [] { return serializedBytes(MaterialProperties()); },
	     DEFAULT_MATERIAL_HEX},
	    {"empty NameIdMapping", [] { return serializedBytes(NameIdMapping()); }, "00 00 00"},
	    {"NameIdMapping air and dirt", [&] { return serializedBytes(two); },
	     "00 00 02 00 7E 00 03 61 69 72 08 00 00 04 64 69 72 74"},
	    {"fresh node manager", [] { return serializedBytes(*newManager()); }, repeat("00", 8)},
	    {"default ToolDefinition", [] { return serializedBytes(ToolDefinition()); },
	     "00 00 00 00 00 02 EE" + repeat("00", 16) + "00 00 C3 50" + repeat("00", 16) +
	         "00 00 07 D0"},
	    {"fresh tool manager", [] { return serializedBytes(CToolDefManager()); },
	     "00 00 00 00 00"},
	    {"fresh craft item manager", [] { return serializedBytes(CCraftItemDefManager()); },
	     "00 00 00 00 00"},
	    {"default CraftItemDefinition", [] { return serializedBytes(CraftItemDefinition()); },
	     "00 00 00 00 00 00 00 0B B8 FF FF FC 18 00 00 FF FF 00 63"},
	};
	// Both sides pass through hexOfBytes because the hand-written hex is spaced unevenly, for
	// example "78FF" where two coordinates meet.
	for (const Row &row : rows)
		EXPECT_EQ(hexOfBytes(row.bytes()), hexOfBytes(bytesFromHex(row.hex))) << row.what;
	// Guards the hand-written constants themselves, since the damage offsets used further down
	// rely on this layout.
	EXPECT_EQ(bytesFromHex(DEFAULT_FEATURES_HEX).size(), 201u);
	EXPECT_EQ(bytesFromHex(DEFAULT_NODEBOX_HEX).size(), 98u);
}

// The bytes of a fresh record with one byte replaced.
std::string featuresWithByte(size_t offset, char value)
{
	// The offset is not checked, so it must lie within the 201 bytes of a fresh record.
	std::string bytes = serializedBytes(ContentFeatures());
	bytes[offset] = value;
	return bytes;
}

TEST(DefinitionWireForms, ReadersRefuseBadVersionsCountsAndCutData)
{
	// The zeros make this input 301 bytes long, more than a fresh ContentFeatures record needs, so
	// a refusal comes from the version byte and not from running out of data.
	const std::string v1 = bytesFromHex("01") + std::string(300, '\0');
	ContentFeatures features;
	NodeBox box;
	MaterialProperties material;
	NameIdMapping mapping;
	ToolDefinition tool;
	CToolDefManager tools;
	CraftItemDefinition item;
	CCraftItemDefManager items;
	auto nodes = newManager();
	// Tile count at offset 8, special material count after six empty names and the image.
	const std::string tile_count_5 = featuresWithByte(8, 5);
	// One count below 6 and one above it, so that a reader testing only for too few or only for
	// too many tiles would fail.
	const std::string tile_count_7 = featuresWithByte(8, 7);
	const std::string special_count_3 = featuresWithByte(23, 3);
	const std::string features_bytes = serializedBytes(ContentFeatures());
	// The cut points follow from the layout: the scale fills offsets 4 to 7, so 6 bytes end inside
	// it; the box fills 67 to 164, so 100 bytes end inside that; the burn time is the last four of
	// 201 bytes, so 199 leave half of it. The set rows announce bodies of 4096 and 255 bytes and
	// supply two and one.
	struct Row {
		const char *what;
		std::function<void()> read;
		const char *message; // null: any SerializationError
	} rows[] = {
	    {"ContentFeatures v1", [&] { readBytes(features, v1); },
	     "unsupported ContentFeatures version"},
	    {"NodeBox v1", [&] { readBytes(box, v1); }, "unsupported NodeBox version"},
	    {"MaterialProperties v1", [&] { readBytes(material, v1); },
	     "unsupported MaterialProperties version"},
	    {"NameIdMapping v1", [&] { readBytes(mapping, v1); },
	     "unsupported NameIdMapping version"},
	    {"ToolDefinition v1", [&] { readBytes(tool, v1); },
	     "unsupported ToolDefinition version"},
	    {"ToolDefManager v1", [&] { readBytes(tools, v1); },
	     "unsupported ToolDefManager version"},
	    {"CraftItemDefinition v1", [&] { readBytes(item, v1); },
	     "unsupported CraftItemDefinition version"},
	    {"CraftItemDefManager v1", [&] { readBytes(items, v1); },
	     "unsupported CraftItemDefManager version"},
	    {"tile count 5", [&] { readBytes(features, tile_count_5); }, "unsupported tile count"},
	    {"tile count 7", [&] { readBytes(features, tile_count_7); }, "unsupported tile count"},
	    {"special count 3", [&] { readBytes(features, special_count_3); },
	     "unsupported CF_SPECIAL_COUNT"},
	    {"record cut inside visual_scale",
	     [&] { readBytes(features, features_bytes.substr(0, 6)); }, nullptr},
	    {"record cut inside the box",
	     [&] { readBytes(features, features_bytes.substr(0, 100)); }, nullptr},
	    {"record cut inside burn time",
	     [&] { readBytes(features, features_bytes.substr(0, 199)); }, nullptr},
	    {"empty input", [&] { readBytes(material, ""); }, nullptr},
	    {"set body longer than the input",
	     [&] { readBytes(*nodes, bytesFromHex("00 01 00 00 10 00 00 00")); }, nullptr},
	    {"tool set body longer than the input",
	     [&] { readBytes(tools, bytesFromHex("00 00 01 00 01 61 00 FF 00")); }, nullptr},
	};
	// The objects are shared between rows and may hold remains of an earlier failed read; only the
	// exception is checked here. An exception of another type is not caught and fails the test.
	for (const Row &row : rows) {
		try {
			row.read();
			ADD_FAILURE() << row.what << ": nothing thrown";
		} catch (SerializationError &e) {
			if (row.message) {
				EXPECT_STREQ(e.what(), row.message) << row.what;
			}
		}
	}
}

TEST(DefinitionWireForms, BadTileCountIsRefusedBeforeAnyTileName)
{
	ContentFeatures named_tiles;
	named_tiles.setAllTextures("x.png");
	std::string bytes = serializedBytes(named_tiles);
	// The names are valid and only the count is wrong, so a reader that stored names before
	// checking the count would leave "x.png" behind in f.
	bytes[8] = 5;
	ContentFeatures f;
	EXPECT_THROW(readBytes(f, bytes), SerializationError);
	EXPECT_EQ(f.tile_images[0], "");
	EXPECT_TRUE(f.used_texturenames.empty());
}

TEST(DefinitionWireForms, RefusedMappingVersionLeavesMappingUnchanged)
{
	NameIdMapping mapping;
	mapping.set(5, "five");
	// The version has to be checked before the old entries are dropped, since the caller keeps a
	// usable mapping after this kind of failure.
	EXPECT_THROW(readBytes(mapping, bytesFromHex("01 00 00")), SerializationError);
	std::string name;
	EXPECT_TRUE(mapping.getName(5, name));
	EXPECT_EQ(name, "five");
}

// Reading a node set first drops the old nodes and then registers entries one at a time. A failure
// therefore leaves the built-in nodes and the entries completed before it, neither the old set nor
// the whole new one.
TEST(DefinitionWireForms, DamagedNodeSetKeepsOnlyWhatCameBefore)
{
	const std::string entries = bytesFromHex("08 00") + serializedBytes(namedFeatures("a")) +
	                            bytesFromHex("08 01") + serializedBytes(namedFeatures("b"));
	// Inside b's record: its name is read, its tile names are not.
	const size_t inside_b = 2 + 202 + 2 + 20;
	const std::string no_aliases = bytesFromHex("00 00");
	const struct {
		const char *what;
		std::string bytes;
		std::vector<std::string> kept;
	} rows[] = {
	    {"a third entry announced",
	     bytesFromHex("00 03") + serializeLongString(entries) + no_aliases,
	     {"a", "b"}},
	    {"cut inside the second record",
	     bytesFromHex("00 02") + serializeLongString(entries.substr(0, inside_b)) + no_aliases,
	     {"a"}},
	    {"body longer than the input", bytesFromHex("00 02 00 01 00 00") + entries, {}},
	};
	const struct {
		const char *name;
		u16 id;
	} written[] = {{"a", 2048}, {"b", 2049}};
	// In the first row the count says 3 but the body ends after two entries, so both stay. In the
	// last row the body claims 65536 bytes, so it fails before an entry is read, yet the stale
	// node is gone as well.
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		auto ndef = newManager();
		ndef->set("stale", namedFeatures("stale"));
		EXPECT_THROW(readBytes(*ndef, row.bytes), SerializationError);
		EXPECT_EQ(ndef->getId("stale"), CONTENT_IGNORE);
		EXPECT_EQ(ndef->getId("air"), CONTENT_AIR);
		for (const auto &w : written) {
			const bool kept = std::count(row.kept.begin(), row.kept.end(), w.name) != 0;
			// An entry that was not completed must be absent in both directions: its name gives
			// CONTENT_IGNORE and its id still answers with the placeholder record.
			EXPECT_EQ(ndef->getId(w.name), kept ? w.id : CONTENT_IGNORE) << w.name;
			EXPECT_EQ(ndef->get(w.id).name, kept ? w.name : "") << w.name;
			if (!kept) {
				EXPECT_EQ(ndef->get(w.id).tile_images[0], "unknown_block.png")
				    << w.name;
			}
		}
	}
}

TEST(ContentFeaturesRecord, FlagByteTwoReadsTrueAndWritesOne)
{
	ContentFeatures f;
	readBytes(f, featuresWithByte(FIRST_FLAG_OFFSET, 2));
	EXPECT_TRUE(f.is_ground_content);
	// The value is normalised on the way through, so writing a record that was read need not give
	// back the same bytes.
	EXPECT_EQ(serializedBytes(f)[FIRST_FLAG_OFFSET], 1);
}

TEST(ContentFeaturesRecord, RoundTripKeepsEveryDefinitionField)
{
	ContentFeatures f = namedFeatures("water", NDT_LIQUID);
	f.visual_scale = 1.3f;
	f.setAllTextures("water.png");
	f.setSpecialMaterial(1, SpecialMaterialSpec("w.png", false));
	f.alpha = 160;
	// The arguments are alpha, red, green and blue. All four differ, so swapped channels would
	// show.
	f.post_effect_color = irr::video::SColor(64, 100, 110, 200);
	f.paramtype = CPT_FACEDIR_SIMPLE;
	f.often_contains_mineral = true;
	f.walkable = false;
	f.dug_item = "MaterialItem2 9 1";
	// A negative value shows that the sign survives the trip.
	f.extra_dug_item_rarity = -7;
	f.liquid_type = LIQUID_SOURCE;
	f.liquid_alternative_source = "water";
	f.liquid_viscosity = 250;
	// Four different bytes reveal a wrong byte order or a field written too narrow.
	f.damage_per_second = 0x01020304;
	f.material.diggability = DIGGABLE_CONSTANT;
	f.furnace_burntime = 60;

	ContentFeatures g;
	readBytes(g, serializedBytes(f));
	// Comparing bytes covers each field that is written, but a field missing from both the writer
	// and the reader would pass unnoticed. The checks by name below catch that for the fields they
	// list.
	EXPECT_EQ(serializedBytes(g), serializedBytes(f));
	EXPECT_EQ(g.name, "water");
	EXPECT_EQ(g.post_effect_color.getAlpha(), 64u);
	EXPECT_EQ(g.post_effect_color.getBlue(), 200u);
	EXPECT_FALSE(g.special_material_specs[1].backface_culling);
	EXPECT_EQ(g.damage_per_second, 0x01020304u);
	// The set of used names is not assigned by this test after reading; it has to be filled while
	// the tile names are read.
	EXPECT_EQ(g.used_texturenames.count("water.png"), 1u);
}

TEST(ContentFeaturesRecord, ExplicitEmptyInventoryImageBeatsTileNames)
{
	ContentFeatures f;
	f.setAllTextures("stone.png");
	// Setting tile names also fills an empty inventory image, so the reader must let the stored
	// image have the last word. Otherwise "stone.png" would replace the deliberate empty name.
	f.inventory_image = "";
	ContentFeatures g;
	readBytes(g, serializedBytes(f));
	EXPECT_EQ(g.tile_images[3], "stone.png");
	EXPECT_EQ(g.inventory_image, "");
}

TEST(ContentFeaturesRecord, TextureSetters)
{
	ContentFeatures f;
	f.setTexture(2, "a.png");
	f.setTexture(3, "b.png");
	EXPECT_EQ(f.inventory_image, "a.png"); // only an empty one is filled
	EXPECT_EQ(f.tile_images[3], "b.png");
	EXPECT_EQ(f.used_texturenames, (std::set<std::string>{"a.png", "b.png"}));

	// Unlike setTexture, this replaces an inventory image that is already set.
	f.setAllTextures("c.png");
	EXPECT_EQ(f.inventory_image, "c.png");

	// Inside the cube name "{" separates the three parts, and each "^" within a part becomes "&"
	// so that it is not taken for an operator of the outer name.
	f.setInventoryTextureCube("mud.png^grass_side.png", "l^r", "plain.png");
	EXPECT_EQ(f.inventory_image, "[inventorycube{mud.png&grass_side.png{l&r{plain.png");
}

// Fractions beyond a thousandth are cut toward zero, not rounded: 10 / 7 is 1.42857 and comes back
// as 1.428, and its negative as -1.428 rather than -1.429. Likewise -1.0006 becomes -1.
TEST(ContentFeaturesRecord, BoxCoordinatesComeBackTruncatedToMillis)
{
	NodeBox box;
	box.type = NODEBOX_WALLMOUNTED;
	box.wall_top = irr::core::aabbox3d<f32>(-1, -1.0006f, -1, 1, 5, 1);
	box.fixed = irr::core::aabbox3d<f32>(-10.0f / 7, -5, -10.0f / 7, 10.0f / 7, 5, 10.0f / 7);
	NodeBox read;
	readBytes(read, serializedBytes(box));
	EXPECT_EQ(read.type, NODEBOX_WALLMOUNTED);
	EXPECT_FLOAT_EQ(read.wall_top.MinEdge.Y, -1.0f);
	EXPECT_FLOAT_EQ(read.fixed.MaxEdge.X, 1.428f);
	EXPECT_FLOAT_EQ(read.fixed.MinEdge.Z, -1.428f);
	EXPECT_FLOAT_EQ(read.wall_side.MaxEdge.X, -4.375f);
}

// Copying takes the plain data and the tiles but leaves the special materials and their atlas
// pointers empty in the target, while the source keeps its own. The target of an assignment also
// loses the ones it had before.
TEST(ContentFeaturesRecord, CopyAndResetNeverShareSpecialMaterials)
{
	ContentFeatures f = namedFeatures("lava");
	f.tiles[0].texture.id = 9;
	f.special_materials[0].reset(new irr::video::SMaterial());
	f.special_aps[1].reset(new AtlasPointer(3));

	ContentFeatures copy(f);
	EXPECT_EQ(copy.name, "lava");
	EXPECT_EQ(copy.tiles[0].texture.id, 9u);
	EXPECT_FALSE(copy.special_materials[0]);
	EXPECT_FALSE(copy.special_aps[1]);
	EXPECT_TRUE(f.special_materials[0]);

	ContentFeatures assigned;
	assigned.special_materials[1].reset(new irr::video::SMaterial());
	assigned = f;
	EXPECT_FALSE(assigned.special_materials[1]);

	f.used_texturenames.insert("x.png");
	f.solidness = 0;
	// reset restores the defaults, such as a solidness of 2, and releases the special materials,
	// but it leaves the tiles alone.
	f.reset();
	EXPECT_FALSE(f.special_materials[0]);
	EXPECT_FALSE(f.special_aps[1]);
	EXPECT_EQ(f.tiles[0].texture.id, 9u); // tiles are kept
	EXPECT_EQ(f.name, "");
	EXPECT_EQ(f.solidness, 2);
	EXPECT_TRUE(f.used_texturenames.empty());
}

// Ordinary nodes get ids from 2048 upwards. Nodes that need param2 for themselves get ids from 0,
// because an id of 2048 or more occupies the upper half of that byte in a map node. Either the
// drawtype or a flowing liquid type is enough to ask for a low id.
TEST(NodeDefManager, AllocationFollowsParam2Needs)
{
	auto ndef = newManager();
	ContentFeatures flowing_by_type = namedFeatures("flowing_by_type");
	flowing_by_type.liquid_type = LIQUID_FLOWING;
	// Setting a known name again replaces the record under its old id and uses up no new one,
	// which is why "third" still gets 2050.
	ContentFeatures replaced = namedFeatures("first");
	replaced.walkable = false;
	const struct {
		ContentFeatures def;
		u16 id;
	} sequence[] = {
	    {namedFeatures("first"), 2048},
	    {namedFeatures("second"), 2049},
	    {namedFeatures("torch", NDT_TORCHLIKE), 0},
	    {namedFeatures("sign", NDT_SIGNLIKE), 1},
	    {namedFeatures("water", NDT_FLOWINGLIQUID), 2},
	    {flowing_by_type, 3},
	    {replaced, 2048},
	    {namedFeatures("third", NDT_LIQUID), 2050},
	};
	for (const auto &step : sequence)
		EXPECT_EQ(ndef->set(step.def.name, step.def), step.id) << step.def.name;
	EXPECT_FALSE(ndef->get(2048).walkable);
	EXPECT_EQ(ndef->getId("first"), 2048);
}

TEST(NodeDefManager, AllocationFallsBackToLowIdsThenIgnore)
{
	auto ndef = newManager();
	// Fills all 2048 high ids, so the ordinary nodes in the next loop have to fall back to the low
	// range. ASSERT stops at the first wrong id, since the following ones would be wrong too.
	for (int i = 2048; i <= 4095; i++) {
		const std::string name = "high" + std::to_string(i);
		ASSERT_EQ(ndef->set(name, namedFeatures(name)), i);
	}
	for (int i = 0; i < 126; i++) {
		const std::string name = "low" + std::to_string(i);
		ASSERT_EQ(ndef->set(name, namedFeatures(name)), i);
	}
	// With 2048 to 4095 and 0 to 125 taken there is nothing left to give. The node is dropped and
	// the built-in records stay as they were.
	EXPECT_EQ(ndef->set("overflow", namedFeatures("overflow")), CONTENT_IGNORE);
	EXPECT_EQ(ndef->getId("overflow"), CONTENT_IGNORE);
	EXPECT_EQ(ndef->get(CONTENT_IGNORE).name, "ignore");
	EXPECT_EQ(ndef->get(CONTENT_AIR).name, "air");
	for (int i = 128; i < 2048; i++)
		ASSERT_EQ(ndef->get(i).name, "") << i; // never handed out
}

TEST(NodeDefManager, FreshManagerAnswersBuiltinsAndPlaceholders)
{
	auto ndef = newManager();
	EXPECT_EQ(ndef->getId("air"), CONTENT_AIR);
	EXPECT_EQ(ndef->getId("ignore"), CONTENT_IGNORE);
	EXPECT_EQ(ndef->getId("stone"), CONTENT_IGNORE);
	// The form with an output argument reports a missing name by returning false and leaves the
	// argument alone. The form that returns the id answers CONTENT_IGNORE instead, so it cannot
	// tell a missing name from "ignore" itself.
	u16 untouched = 77;
	EXPECT_FALSE(ndef->getId("stone", untouched));
	EXPECT_EQ(untouched, 77);
	EXPECT_EQ(ndef->get("stone").name, "ignore");

	const ContentFeatures &air = ndef->get(CONTENT_AIR);
	EXPECT_EQ(air.drawtype, NDT_AIRLIKE);
	EXPECT_EQ(air.paramtype, CPT_LIGHT);
	EXPECT_TRUE(air.sunlight_propagates);
	EXPECT_FALSE(air.walkable);
	EXPECT_TRUE(air.buildable_to);
	const ContentFeatures &ignore = ndef->get(CONTENT_IGNORE);
	EXPECT_EQ(ignore.paramtype, CPT_NONE);
	EXPECT_FALSE(ignore.light_propagates);
	EXPECT_FALSE(ignore.pointable);
	// The built-in records carry no tile names, which sets them apart from unregistered ids with
	// their placeholder texture.
	for (u16 id : {CONTENT_AIR, CONTENT_IGNORE}) {
		for (const std::string &tile : ndef->get(id).tile_images)
			EXPECT_EQ(tile, "") << id;
		EXPECT_EQ(ndef->get(id).material.diggability, DIGGABLE_NOT);
	}

	// An id without a definition still answers with a usable record that is solid, can be pointed
	// at and can be dug.
	const ContentFeatures &free_id = ndef->get(300);
	for (const std::string &tile : free_id.tile_images)
		EXPECT_EQ(tile, "unknown_block.png");
	EXPECT_EQ(free_id.inventory_image, "unknown_block.png");
	EXPECT_TRUE(free_id.walkable && free_id.pointable && free_id.diggable);
}

TEST(NodeDefManager, GetByMapNodeDecodesExtendedIds)
{
	auto ndef = newManager();
	ndef->set(2053, namedFeatures("dirt"));
	ndef->set(5, namedFeatures("five"));
	MapNode extended;
	// The id is param0 shifted up by four bits plus the upper four bits of param2: 0x80 and 0x50
	// give 0x805, which is 2053. An id such as 5 lies in param0 alone.
	extended.param0 = 0x80;
	extended.param2 = 0x50;
	EXPECT_EQ(ndef->get(extended).name, "dirt");
	EXPECT_EQ(ndef->get(MapNode(5)).name, "five");
}

TEST(NodeDefManager, BuiltinIdsAreRefusedWithTheirLogLines)
{
	auto ndef = newManager();
	LogCapture log;
	ndef->set(2048, namedFeatures("foo"));
	EXPECT_TRUE(logged(log, LOGLEVEL_INFO,
	                   "registerNode: registering content id \"2048\": name=\"foo\""));

	// The text says WARNING, but the line is logged at info level, and the checks below depend on
	// that.
	const std::string ignore_warning =
	    "registerNode: WARNING: Ignoring CONTENT_IGNORE redefinition";
	log.clear();
	ndef->set(CONTENT_IGNORE, namedFeatures("bar"));
	EXPECT_TRUE(logged(log, LOGLEVEL_INFO, ignore_warning));
	EXPECT_EQ(ndef->get(CONTENT_IGNORE).name, "ignore");
	EXPECT_EQ(ndef->getId("bar"), CONTENT_IGNORE);

	// Cleared because the next refusal logs the same text; the line from the previous case would
	// otherwise satisfy the check.
	log.clear();
	// The name alone is enough for a refusal, even under a free id, and that id must stay without
	// a definition.
	ndef->set(5, namedFeatures("ignore"));
	EXPECT_TRUE(logged(log, LOGLEVEL_INFO, ignore_warning));
	EXPECT_EQ(ndef->get(5).name, "");

	log.clear();
	ndef->set(6, namedFeatures("air"));
	EXPECT_TRUE(logged(log, LOGLEVEL_ERROR,
	                   "registerNode: IGNORING ERROR: trying to register built-in type \"air\" "
	                   "as different id"));
	EXPECT_EQ(ndef->get(6).name, "");
	EXPECT_EQ(ndef->getId("air"), CONTENT_AIR);

	ContentFeatures walkable_air = namedFeatures("air");
	// Air may be redefined as long as it keeps its own id; only "air" under another id is refused.
	ndef->set(CONTENT_AIR, walkable_air);
	EXPECT_TRUE(ndef->get(CONTENT_AIR).walkable);
}

// One manager of each kind behind the same alias operations.
struct AliasSubject {
	const char *kind;
	std::function<void(const std::string &)> define;
	std::function<void(const std::string &, const std::string &)> set_alias;
	std::function<std::string(const std::string &)> get_alias;
	std::function<bool(const std::string &)> finds;
	std::string prefix;
	// Kept apart from prefix because craft items log "nidef: " when an alias is set but "cidef: "
	// when one is erased.
	std::string erase_prefix;
	std::string erase_reason;
};

// Wraps the three managers so that one test body can run against each of them. The functions refer
// to the caller's managers, which must outlive the returned list.
std::vector<AliasSubject> aliasSubjects(IWritableNodeDefManager &nodes,
                                        IWritableToolDefManager &tools,
                                        IWritableCraftItemDefManager &items)
{
	return {
	    {"nodes", [&](const std::string &n) { nodes.set(n, namedFeatures(n)); },
	     [&](const std::string &n, const std::string &t) { nodes.setAlias(n, t); },
	     [&](const std::string &n) { return nodes.getAlias(n); },
	     [&](const std::string &n) {
		     // Left unset on purpose of the lookup's result: only whether the name was found is
		     // returned, and the id is ignored.
		     u16 id;
		     return nodes.getId(n, id);
	     },
	     "ndef: ", "ndef: ", " because node was defined"},
	    {"tools", [&](const std::string &n) { tools.registerTool(n, ToolDefinition()); },
	     [&](const std::string &n, const std::string &t) { tools.setAlias(n, t); },
	     [&](const std::string &n) { return tools.getAlias(n); },
	     [&](const std::string &n) { return tools.getToolDefinition(n) != nullptr; },
	     "tdef: ", "tdef: ", " because tool was defined"},
	    {"craft items",
	     [&](const std::string &n) { items.registerCraftItem(n, CraftItemDefinition()); },
	     [&](const std::string &n, const std::string &t) { items.setAlias(n, t); },
	     [&](const std::string &n) { return items.getAlias(n); },
	     [&](const std::string &n) { return items.getCraftItemDefinition(n) != nullptr; },
	     "nidef: ", "cidef: ", " because item was defined"},
	};
}

TEST(DefinitionAliases, SetRefuseFollowOneStepAndErase)
{
	auto nodes = newManager();
	CToolDefManager tools;
	CCraftItemDefManager items;
	// Each kind works on its own manager, so the same names can be used again in every pass.
	for (const AliasSubject &s : aliasSubjects(*nodes, tools, items)) {
		LogCapture log;
		s.define("target");
		s.set_alias("old", "target");
		EXPECT_TRUE(logged(log, LOGLEVEL_INFO, s.prefix + "setting alias old -> target"))
		    << s.kind;
		EXPECT_EQ(s.get_alias("old"), "target") << s.kind;
		EXPECT_TRUE(s.finds("old")) << s.kind;

		// A name that already has a definition cannot become an alias, as the definition would
		// then be hidden behind it. getAlias returns the name itself when there is no alias.
		s.set_alias("target", "x");
		EXPECT_TRUE(
		    logged(log, LOGLEVEL_INFO,
		           s.prefix + "not setting alias target -> x: target is already defined"))
		    << s.kind;
		EXPECT_EQ(s.get_alias("target"), "target") << s.kind;
		s.set_alias("old", "y"); // defined through its alias
		EXPECT_EQ(s.get_alias("old"), "target") << s.kind;

		// This makes the chain a -> b -> target. Looking up "a" stops at "b", which has no
		// definition of its own, so nothing is found.
		s.set_alias("a", "b");
		s.set_alias("b", "target");
		EXPECT_EQ(s.get_alias("a"), "b") << s.kind;
		EXPECT_FALSE(s.finds("a")) << s.kind; // one step only

		// Defining a name removes an alias of the same name; otherwise lookups of "old" would go
		// on leading to "target".
		s.define("old");
		EXPECT_TRUE(logged(log, LOGLEVEL_INFO,
		                   s.erase_prefix + "erased alias old" + s.erase_reason))
		    << s.kind;
		EXPECT_EQ(s.get_alias("old"), "old") << s.kind;
	}
}

TEST(NodeDefManagerWire, FramingOfTwoNodesAndAnAlias)
{
	auto ndef = newManager();
	const ContentFeatures a = namedFeatures("a");
	const ContentFeatures torch = namedFeatures("t", NDT_TORCHLIKE);
	ASSERT_EQ(ndef->set("a", a), 2048);
	ASSERT_EQ(ndef->set("t", torch), 0);
	ndef->setAlias("old", "a");

	// Entries are written in ascending id order, so the torch with id 0 comes first although it
	// was set second. Each entry is a two-byte id followed by the record.
	const std::string body = bytesFromHex("00 00") + serializedBytes(torch) +
	                         bytesFromHex("08 00") + serializedBytes(a);
	// The count is 2 because air and ignore are not written. After the body, with its length in
	// front, come the alias count and the pairs, here "old" and "a".
	const std::string expected = bytesFromHex("00 02") + serializeLongString(body) +
	                             bytesFromHex("00 01 00 03 6F 6C 64 00 01 61");
	const std::string bytes = serializedBytes(*ndef);
	EXPECT_EQ(hexOfBytes(bytes), hexOfBytes(expected));

	auto read = newManager();
	readBytes(*read, bytes);
	EXPECT_EQ(read->getId("a"), 2048);
	EXPECT_EQ(read->get(0).drawtype, NDT_TORCHLIKE);
	EXPECT_EQ(read->getAlias("old"), "a");
	EXPECT_EQ(serializedBytes(*read), bytes);

	auto without_aliases = newManager();
	// The alias part is 10 bytes: 2 for the count, 2 + 3 for "old" and 2 + 1 for "a". Input that
	// ends right after the body is accepted and simply yields no aliases.
	readBytes(*without_aliases, bytes.substr(0, bytes.size() - 10));
	EXPECT_EQ(without_aliases->getId("t"), 0);
	EXPECT_EQ(without_aliases->getAlias("old"), "old");
}

TEST(NodeDefManagerWire, FreshSetReadsBackAsAirAndIgnoreOnly)
{
	auto ndef = newManager();
	ndef->set("stale", namedFeatures("stale"));
	// Eight zero bytes are a complete empty set: a two-byte count, a four-byte body length and a
	// two-byte alias count. Reading it must bring the manager back to its fresh state.
	readBytes(*ndef, std::string(8, '\0'));
	EXPECT_EQ(ndef->getId("stale"), CONTENT_IGNORE);
	EXPECT_EQ(ndef->get(2048).name, "");
	EXPECT_EQ(ndef->getId("air"), CONTENT_AIR);
	EXPECT_EQ(ndef->get(CONTENT_IGNORE).name, "ignore");
}

TEST(NodeDefManagerWire, TooLargeIdIsSkippedWithoutLosingAlignment)
{
	// The middle entry has id 0x1388, which is 5000 and above the highest id, 4095. Its record
	// must still be read in full before it is dropped, or the reader would take the bytes of
	// "huge" for the id of the next entry.
	const std::string body = bytesFromHex("00 00") + serializedBytes(namedFeatures("low")) +
	                         bytesFromHex("13 88") + serializedBytes(namedFeatures("huge")) +
	                         bytesFromHex("08 00") + serializedBytes(namedFeatures("high"));
	auto ndef = newManager();
	LogCapture log;
	readBytes(*ndef, bytesFromHex("00 03") + serializeLongString(body) + bytesFromHex("00 00"));
	EXPECT_EQ(ndef->getId("low"), 0);
	EXPECT_EQ(ndef->getId("high"), 2048);
	EXPECT_EQ(ndef->getId("huge"), CONTENT_IGNORE);
	EXPECT_TRUE(logged(log, LOGLEVEL_ERROR,
	                   "ContentFeatures::deSerialize(): Too large content id: 5000"));
}

TEST(NodeDefManager, CloneCopiesRecordsButNotAliases)
{
	auto ndef = newManager();
	ContentFeatures glass = namedFeatures("glass", NDT_GLASSLIKE);
	ndef->set("glass", glass);
	ndef->setAlias("old_glass", "glass");

	LogCapture log;
	// The caller owns the returned manager. The log line checked next appears because the copy
	// offers the source's ignore record for registration too, where it is refused as usual.
	std::unique_ptr<IWritableNodeDefManager> copy(ndef->clone());
	EXPECT_TRUE(logged(log, LOGLEVEL_INFO,
	                   "registerNode: WARNING: Ignoring CONTENT_IGNORE redefinition"));
	EXPECT_EQ(copy->getId("glass"), 2048);
	EXPECT_EQ(copy->get(2048).drawtype, NDT_GLASSLIKE);
	EXPECT_EQ(copy->getAlias("old_glass"), "old_glass");
	// Replaces the record in the source under the same id, which would show through if both
	// managers shared their records.
	ndef->set(2048, namedFeatures("changed"));
	EXPECT_EQ(copy->get(2048).name, "glass"); // separately owned
}

TEST(NodeDefManager, AllocateDummyGivesPlaceholdersAndRefusesEmptyNames)
{
	auto ndef = newManager();
	const u16 id = ndef->allocateDummy("mod:gone");
	EXPECT_EQ(id, 2048);
	EXPECT_EQ(ndef->getId("mod:gone"), id);
	const ContentFeatures &f = ndef->get(id);
	EXPECT_EQ(f.tile_images[5], "unknown_block.png");
	EXPECT_EQ(f.inventory_image, "unknown_block.png");
	EXPECT_EQ(f.material.diggability, DIGGABLE_NORMAL);
	// Asking again for the same name returns the existing id, so repeated requests use up no
	// further ids.
	EXPECT_EQ(ndef->allocateDummy("mod:gone"), id);

	LogCapture log(LOGLEVEL_ERROR);
	// An empty name is refused with a single logged line. It must not use up an id, so 2049 stays
	// without a definition.
	EXPECT_EQ(ndef->allocateDummy(""), CONTENT_IGNORE);
	EXPECT_EQ(log.entries().size(), 1u);
	EXPECT_EQ(ndef->get(2049).name, "");
	EXPECT_EQ(ndef->getId(""), CONTENT_IGNORE);
}

// One thread allocates while another looks names up. Once a name can be found, the record behind
// its id must already carry that name, so the two have to become visible in that order or
// together.
TEST(NodeDefManager, NameLookupsRunWhileAnotherThreadAllocates)
{
	auto ndef = newManager();
	constexpr int count = 300;
	std::atomic<bool> done{false};
	std::atomic<int> mismatches{0};
	std::thread reader([&] {
		while (!done.load()) {
			for (int i = 0; i < count; i++) {
				const std::string name = "unknown" + std::to_string(i);
				u16 id;
				// A name that is not found yet is simply passed over; only a name that leads to
				// the wrong record counts as a mismatch.
				if (ndef->getId(name, id) && ndef->get(id).name != name)
					mismatches++;
			}
		}
	});
	for (int i = 0; i < count; i++)
		ndef->allocateDummy("unknown" + std::to_string(i));
	// Set only after the last allocation, so the reader keeps going until the writer is finished.
	// The join comes before the counter is checked, so the last pass is included.
	done = true;
	reader.join();
	EXPECT_EQ(mismatches.load(), 0);
	for (int i = 0; i < count; i++)
		EXPECT_EQ(ndef->getId("unknown" + std::to_string(i)), 2048 + i);
}

TEST(TileSpec, EqualityComparesIdAlphaAndMaterialOnly)
{
	TileSpec base;
	base.texture = AtlasPointer(4);
	// Position, size and tiling differ here, yet the two specs must still compare equal.
	TileSpec moved = base;
	moved.texture.pos = v2f(0.5f, 0.25f);
	moved.texture.size = v2f(0.1f, 0.1f);
	moved.texture.tiled = 0;
	EXPECT_EQ(moved, base);

	const std::function<void(TileSpec &)> changes[] = {
	    [](TileSpec &t) { t.texture.id = 5; },
	    [](TileSpec &t) { t.alpha = 160; },
	    [](TileSpec &t) { t.material_type = MATERIAL_ALPHA_VERTEX; },
	    [](TileSpec &t) { t.material_flags = 0; },
	};
	// Each change is applied to a new copy of base, so that one field alone has to make the
	// difference.
	for (const auto &change : changes) {
		TileSpec other = base;
		change(other);
		EXPECT_NE(other, base);
	}
	const TileSpec fresh;
	EXPECT_EQ(fresh.texture.id, 0u);
	EXPECT_EQ(fresh.texture.size, v2f(1, 1));
	EXPECT_EQ(fresh.texture.tiled, 1);
	EXPECT_EQ(fresh.material_type, MATERIAL_ALPHA_SIMPLE);
}

TEST(TestNeighbours, FakeTextureSourceAndGameDefKeepTheirContracts)
{
	FakeTextureSource tsrc;
	// The empty name has id 0. Other names get ids from 1 in the order they are first requested,
	// and both lookup methods share the numbering, so asking for "a.png" again still gives 1.
	EXPECT_EQ(tsrc.getTexture("").id, 0u);
	EXPECT_EQ(tsrc.getTexture("a.png").id, 1u);
	EXPECT_EQ(tsrc.getTextureId("b.png"), 2u);
	EXPECT_EQ(tsrc.getTexture("a.png").id, 1u);
	EXPECT_EQ(tsrc.getTextureName(2), "b.png");
	// The fake supplies no texture here but records the request, with the suffix that the caller
	// did not write.
	EXPECT_EQ(tsrc.getSingleTexture("c.png"), nullptr);
	EXPECT_EQ(tsrc.single_requests, std::vector<std::string>{"c.png^[forcesingle"});

	FakeGameDef gamedef;
	gamedef.tsrc = &tsrc;
	gamedef.unknown_ids["mapped"] = 42;
	EXPECT_EQ(gamedef.getTextureSource(), &tsrc);
	EXPECT_EQ(gamedef.getCraftDefManager(), nullptr);
	// A name listed in unknown_ids gets its fixed id. Other names are allocated in the node
	// manager, so "other" receives 2048 and can be found there, and both requests are recorded in
	// order.
	EXPECT_EQ(gamedef.allocateUnknownNodeId("mapped"), 42);
	EXPECT_EQ(gamedef.allocateUnknownNodeId("other"), 2048);
	EXPECT_EQ(gamedef.getNodeDefManager()->getId("other"), 2048);
	EXPECT_EQ(gamedef.unknown_names, (std::vector<std::string>{"mapped", "other"}));
}
} // namespace
