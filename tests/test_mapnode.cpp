/*
 * Checks the on-disk byte forms, id packing, lighting, face choice and direction helpers of
 * MapNode against fixed tables of expected values. The serialization tests go through two small
 * helpers that turn a node into a byte string and back, so a row can be tested in both directions.
 * Tests that depend on node type use a fixture that builds a fresh definition table before each
 * test, because a node holds just an id and two parameter bytes, and the table decides what those
 * bytes mean.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "content/nodedef.h"
#include "map/mapnode.h"
#include "support/wirebytes.h"
#include "util/exceptions.h"

namespace
{
// The 0xaa fill makes a byte that serialize() leaves unwritten show up as AA in a comparison. The
// result is cut to serializedLength(), so short formats compare without the filler.
std::string serialized(const MapNode &n, u8 version)
{
	u8 buf[3] = {0xaa, 0xaa, 0xaa};
	n.serialize(buf, version);
	return std::string(reinterpret_cast<const char *>(buf), MapNode::serializedLength(version));
}

// The starting node n matters for old formats: fields they do not carry keep the values n had,
// which a caller can then check.
MapNode deserialized(const std::string &data, u8 version, MapNode n = MapNode())
{
	// No length is passed, so data must hold as many bytes as the given version reads.
	n.deSerialize(reinterpret_cast<const u8 *>(data.data()), version);
	return n;
}

// Id 2049 is 0x801. Version 21 stores 0x80 in the first byte and puts the remaining nibble 1 on
// top of param2, turning 0x07 into 0x17. Version 19 writes the one-byte legacy id 4 instead and
// leaves param2 whole.
TEST(MapNodeSerialization, BytesByVersion)
{
	const struct {
		const char *what;
		MapNode node;
		u8 version;
		const char *hex;
	} rows[] = {
	    {"air", MapNode(), 18, "FE 00 00"},
	    {"air", MapNode(), 19, "7E 00 00"},
	    {"ignore", MapNode(CONTENT_IGNORE), 0, "FF"},
	    {"ignore", MapNode(CONTENT_IGNORE), 21, "7F 00 00"},
	    {"id 0, param1 0x21", MapNode(0, 0x21), 5, "00 21"},
	    {"id 2049, param2 0x07", MapNode(2049, 0, 0x07), 21, "80 00 17"},
	    {"id 2049 as legacy id 4", MapNode(2049, 0, 0x07), 19, "04 00 07"},
	};
	// Reading starts from the expected bytes, not from the writer's output, so a mistake shared by
	// writer and reader cannot cancel out.
	for (const auto &row : rows) {
		const std::string expected = bytesFromHex(row.hex);
		EXPECT_EQ(hexOfBytes(serialized(row.node, row.version)), hexOfBytes(expected))
		    << row.what << " v" << int(row.version);
		EXPECT_EQ(deserialized(expected, row.version), row.node)
		    << row.what << " v" << int(row.version);
	}
}

// Both ids change their byte value between versions, so the round trip covers each version up to
// 21, the last one accepted.
TEST(MapNodeSerialization, AirAndIgnoreSurviveEveryVersion)
{
	for (u8 version = 0; version <= 21; version++) {
		for (u16 c : {CONTENT_AIR, CONTENT_IGNORE}) {
			const MapNode n(c);
			EXPECT_EQ(deserialized(serialized(n, version), version), n)
			    << c << " v" << int(version);
		}
	}
}

TEST(MapNodeSerialization, ReaderVersionBoundaries)
{
	// Version 19 still reads the old air byte, version 20 takes it as an extended id.
	EXPECT_EQ(deserialized(bytesFromHex("FE 00 00"), 19).getContent(), CONTENT_AIR);
	EXPECT_EQ(deserialized(bytesFromHex("FF 00 00"), 19).getContent(), CONTENT_IGNORE);
	// param0 is compared directly because at this version the id also takes in the upper nibble of
	// param2.
	EXPECT_EQ(deserialized(bytesFromHex("FE 00 00"), 20).param0, 0xFE);

	// Nonzero parameters make skipped fields visible. Version 1 input has a second byte, yet
	// param1 stays 0x44; from version 2 it is taken as 0x99. Param2 stays 0x55 in all three reads.
	const MapNode before = rawNode(9, 0x44, 0x55);
	EXPECT_EQ(deserialized(bytesFromHex("03 99"), 1, before), rawNode(3, 0x44, 0x55));
	EXPECT_EQ(deserialized(bytesFromHex("03 99"), 2, before), rawNode(3, 0x99, 0x55));
	EXPECT_EQ(deserialized(bytesFromHex("03"), 0, before), rawNode(3, 0x44, 0x55));
}

TEST(MapNodeSerialization, VersionAbove21IsRefusedEverywhere)
{
	const MapNode n = rawNode(1, 2, 3);
	// Runs the call and accepts only VersionMismatchException with the exact message. Another
	// exception type leaves the lambda and fails the test.
	auto expectRefused = [](auto call) {
		try {
			call();
			ADD_FAILURE() << "no exception";
		} catch (const VersionMismatchException &e) {
			EXPECT_STREQ(e.what(), "ERROR: MapNode format not supported");
		}
	};
	expectRefused([] { MapNode::serializedLength(22); });

	// Known contents prove that the version is checked before the first byte is written; a late
	// check would leave a half-written buffer.
	u8 buf[3] = {0xaa, 0xbb, 0xcc};
	expectRefused([&] { n.serialize(buf, 22); });
	EXPECT_EQ(buf[0], 0xaa);
	EXPECT_EQ(buf[1], 0xbb);
	EXPECT_EQ(buf[2], 0xcc);

	// Likewise, a refused read must leave the target node as it was.
	MapNode target = n;
	const u8 source[3] = {0x10, 0x20, 0x30};
	expectRefused([&] { target.deSerialize(source, 22); });
	EXPECT_EQ(target, n);
}

// Ids up to 4095 fit by borrowing the upper nibble of param2, so code that uses param2 with an
// extended id has just the lower four bits to itself.
TEST(MapNodeContent, ExtendedIdsShareParam2)
{
	MapNode n = rawNode(0, 0x33, 0x07);
	n.setContent(2049);
	EXPECT_EQ(n, rawNode(0x80, 0x33, 0x17));
	EXPECT_EQ(n.getContent(), 2049);
	// Going from an extended id to a one-byte id clears the borrowed nibble, 0x17 to 0x07;
	// otherwise stale id bits would read as param2 data.
	n.setContent(5);
	EXPECT_EQ(n, rawNode(0x05, 0x33, 0x07));
	n.setContent(6); // a one-byte id before leaves param2 whole
	n.param2 = 0xf7;
	n.setContent(9);
	EXPECT_EQ(n, rawNode(9, 0x33, 0xf7));
	EXPECT_EQ(MapNode().getContent(), CONTENT_AIR);
	// The constructor stores param2 first, so the id's nibble wins.
	EXPECT_EQ(MapNode(2049, 0x01, 0xf7), rawNode(0x80, 0x01, 0x17));
	EXPECT_EQ(MapNode(5, 0x01, 0xf7), rawNode(0x05, 0x01, 0xf7));
	// 4095 is 0xfff, the largest id this packing can hold: 0xff in param0 and 0xf in the upper
	// nibble of param2.
	EXPECT_EQ(MapNode(4095, 0x12), rawNode(0xff, 0x12, 0xf0));
}

// These ids are slots in the fixture's table, so a new one also needs a define() call in SetUp().
enum : u16 {
	STONE = 1,
	LAMP = 2,
	TORCH = 3,
	ORE = 4,
	WATER = 5,
	WATER_FLOWING = 6,
	LAVA = 7,
	GLASS = 8,
	LEAVES = 9,
	EMPTY = 10,
};

// Gives each test its own set of node types that differ in light, solidness or liquid settings, so
// a result can be traced to a few fields.
class MapNodeTypes : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ndef.reset(new CNodeDefManager());
		define(STONE, "stone", [](ContentFeatures &f) { f.solidness = 2; });
		define(LAMP, "lamp", [](ContentFeatures &f) { f.light_source = 10; });
		define(TORCH, "torch", [](ContentFeatures &f) {
			f.paramtype = CPT_LIGHT;
			f.light_source = 13;
		});
		define(ORE, "ore", [](ContentFeatures &f) { f.paramtype = CPT_MINERAL; });
		define(WATER, "water", [](ContentFeatures &f) {
			liquid(f, LIQUID_SOURCE, "water_flowing");
			f.solidness = 1;
		});
		define(WATER_FLOWING, "water_flowing", [](ContentFeatures &f) {
			liquid(f, LIQUID_FLOWING, "water_flowing");
			f.solidness = 0;
			f.visual_solidness = 1;
		});
		define(LAVA, "lava", [](ContentFeatures &f) {
			liquid(f, LIQUID_SOURCE, "lava_flowing");
			f.solidness = 2;
		});
		define(GLASS, "glass", [](ContentFeatures &f) {
			f.solidness = 0;
			f.visual_solidness = 1;
		});
		define(LEAVES, "leaves", [](ContentFeatures &f) { f.solidness = 1; });
		define(EMPTY, "empty", [](ContentFeatures &f) {
			f.paramtype = CPT_LIGHT;
			f.light_propagates = true;
			f.solidness = 0;
			f.visual_solidness = 0;
		});
	}

	// Two liquids count as the same one when their flowing names match: water and water_flowing
	// get no face between them, water and lava do. It is static because the captureless lambdas in
	// SetUp() have no object to call it on.
	static void liquid(ContentFeatures &f, LiquidType type, const char *flowing)
	{
		f.liquid_type = type;
		f.liquid_alternative_flowing = flowing;
	}

	// Fields that adjust does not touch keep the ContentFeatures defaults. A plain function
	// pointer is taken, so the lambdas passed in must not capture anything.
	void define(u16 id, const char *name, void (*adjust)(ContentFeatures &))
	{
		ContentFeatures f;
		f.name = name;
		adjust(f);
		ndef->set(id, f);
	}

	std::unique_ptr<CNodeDefManager> ndef;
};

TEST_F(MapNodeTypes, LightOfTypesWithoutLightParamIsTheirSource)
{
	MapNode lamp(LAMP, 0xC3);
	EXPECT_EQ(lamp.getLight(LIGHTBANK_DAY, ndef.get()), 10);
	EXPECT_EQ(lamp.getLight(LIGHTBANK_NIGHT, ndef.get()), 10);
	// Without CPT_LIGHT, param1 may carry other data, such as a mineral, so setLight() must leave
	// it alone.
	lamp.setLight(LIGHTBANK_DAY, 5, ndef.get());
	lamp.setLight(LIGHTBANK_NIGHT, 5, ndef.get());
	EXPECT_EQ(lamp, MapNode(LAMP, 0xC3));
	EXPECT_EQ(MapNode(STONE, 0xff).getLight(LIGHTBANK_DAY, ndef.get()), 0);
}

// Day light is the lower nibble and night light the upper: day 12 and night 3 give 0x3c. Param2
// starts as 0x5a to show that it is not disturbed.
TEST_F(MapNodeTypes, LightBanksAreTheNibblesOfParam1)
{
	MapNode n(EMPTY, 0x00, 0x5a);
	n.setLight(LIGHTBANK_DAY, 12, ndef.get());
	n.setLight(LIGHTBANK_NIGHT, 3, ndef.get());
	EXPECT_EQ(n, MapNode(EMPTY, 0x3c, 0x5a));
	EXPECT_EQ(n.getLight(LIGHTBANK_DAY, ndef.get()), 12);
	EXPECT_EQ(n.getLight(LIGHTBANK_NIGHT, ndef.get()), 3);
	// A light source raises the stored level but never lowers it.
	EXPECT_EQ(MapNode(TORCH, 0xe2).getLight(LIGHTBANK_DAY, ndef.get()), 13);
	// 0xe2 holds night 14 and day 2, so the torch's 13 replaces the day value but not the night
	// value.
	EXPECT_EQ(MapNode(TORCH, 0xe2).getLight(LIGHTBANK_NIGHT, ndef.get()), 14);
}

// The ratio runs from 0 for night to 1000 for day, and the weighted mean is rounded down: day 15
// and night 0 at 500 give 7. Night 15 alone is capped to 14, but 0xff at ratio 0 gives 15 because
// its day nibble is 15.
TEST_F(MapNodeTypes, LightBlendCapsAt14UnlessTheDayIsSunlight)
{
	const struct {
		u8 param1; // night << 4 | day
		u32 ratio;
		u8 expected;
	} rows[] = {
	    {0x0f, 1000, 15}, {0x3e, 1000, 14}, {0x3a, 1000, 10}, {0x0f, 500, 7},
	    {0x8f, 0, 8},     {0xf0, 0, 14},    {0xff, 0, 15},    {0xf0, 500, 7},
	};
	for (const auto &row : rows)
		EXPECT_EQ(MapNode(EMPTY, row.param1).getLightBlend(row.ratio, ndef.get()),
		          row.expected)
		    << std::hex << int(row.param1) << std::dec << " at " << row.ratio;
}

// 0x32 yields mineral 2, so the upper nibble is not part of the number.
TEST_F(MapNodeTypes, MineralOnlyForMineralTypes)
{
	EXPECT_EQ(MapNode(ORE, 0x32).getMineral(ndef.get()), 2);
	EXPECT_EQ(MapNode(STONE, 0x32).getMineral(ndef.get()), 0);
}

// EXPECT_DEATH runs each call in a child process and matches its error output, so the test needs a
// build with assertions enabled.
TEST_F(MapNodeTypes, UnknownLightBankFailsTheAssertion)
{
	MapNode n(EMPTY);
	const LightBank bad = static_cast<LightBank>(2);
	EXPECT_DEATH(n.getLight(bad, ndef.get()), "MapNode::getLight");
	EXPECT_DEATH(n.setLight(bad, 3, ndef.get()), "MapNode::setLight");
}

// Zero stays zero instead of wrapping around, and 15 drops by two, landing on 13 just as 14 does.
TEST(MapNodeLight, DiminishLight)
{
	const u8 rows[][2] = {{0, 0}, {1, 0}, {2, 1}, {13, 12}, {14, 13}, {15, 13}};
	for (const auto &row : rows)
		EXPECT_EQ(diminishLight(row[0]), row[1]) << int(row[0]);
}

// Face 1 belongs to m1, face 2 to m2, and 0 means none. A solidness of 0 is replaced by
// visual_solidness, so glass counts as 1 and ties with leaves and water. A tie sets equivalent;
// the liquid then wins, or m2 if neither side is liquid.
TEST_F(MapNodeTypes, FaceBetweenContents)
{
	const struct {
		u16 m1, m2;
		u8 face;
		bool equivalent;
	} rows[] = {
	    {CONTENT_IGNORE, STONE, 0, false}, {STONE, CONTENT_IGNORE, 0, false},
	    {STONE, STONE, 0, false},          {WATER, WATER_FLOWING, 0, false},
	    {WATER, LAVA, 2, false},           {EMPTY, STONE, 2, false},
	    {STONE, EMPTY, 1, false},          {GLASS, LEAVES, 2, true},
	    {LEAVES, GLASS, 2, true},          {WATER, GLASS, 1, true},
	    {GLASS, WATER, 2, true},
	};
	for (const auto &row : rows) {
		// Starting from the opposite value catches a call that returns without setting the flag,
		// even when there is no face.
		bool equivalent = !row.equivalent;
		EXPECT_EQ(faceBetweenContents(row.m1, row.m2, equivalent, ndef.get()), row.face)
		    << row.m1 << " " << row.m2;
		EXPECT_EQ(equivalent, row.equivalent) << row.m1 << " " << row.m2;
	}
}

// The brighter node counts, whichever argument it is. From 14, an upward face keeps 14, Z faces
// get 13, and X and downward faces get 12.
TEST_F(MapNodeTypes, ComputeFaceLightDarkensSidesAndBottom)
{
	const MapNode bright(EMPTY, 0x0e);
	const MapNode dim(EMPTY, 0x0a);
	const struct {
		v3s16 dir;
		u8 expected;
	} rows[] = {
	    {v3s16(0, 1, 0), 14},  {v3s16(1, 0, 0), 12}, {v3s16(-1, 0, 0), 12},
	    {v3s16(0, -1, 0), 12}, {v3s16(0, 0, 1), 13}, {v3s16(0, 0, -1), 13},
	};
	for (const auto &row : rows) {
		EXPECT_EQ(computeFaceLight(1000, dim, bright, row.dir, ndef.get()), row.expected)
		    << row.dir.X << "," << row.dir.Y << "," << row.dir.Z;
		EXPECT_EQ(computeFaceLight(1000, bright, dim, row.dir, ndef.get()), row.expected);
	}
}

// Each step is a quarter turn about Y that maps (x, z) to (-z, x), so (1, 3) becomes (-3, 1).
// Facedir 4 gives the vector back unchanged.
TEST(MapNodeDirections, RotateByFacedir)
{
	const v3s16 dir(1, 2, 3);
	const v3s16 expected[] = {v3s16(1, 2, 3), v3s16(-3, 2, 1), v3s16(-1, 2, -3),
	                          v3s16(3, 2, -1), v3s16(1, 2, 3)};
	for (u8 facedir = 0; facedir < 5; facedir++)
		EXPECT_EQ(rotateByFacedir(dir, facedir), expected[facedir]) << int(facedir);
}

// Each axis has a bit for its positive and one for its negative direction, so (1, -1, 1) is 0x01 +
// 0x08 + 0x10 = 0x19.
TEST(MapNodeDirections, DirectionFlags)
{
	const struct {
		v3s16 dir;
		u8 flags;
	} to_flags[] = {
	    {v3s16(1, 0, 0), 0x01},  {v3s16(-1, 0, 0), 0x02}, {v3s16(0, 1, 0), 0x04},
	    {v3s16(0, -1, 0), 0x08}, {v3s16(0, 0, 1), 0x10},  {v3s16(0, 0, -1), 0x20},
	    {v3s16(1, -1, 1), 0x19}, {v3s16(0, 0, 0), 0x00},
	};
	for (const auto &row : to_flags) {
		EXPECT_EQ(directionToFlags(row.dir), row.flags) << int(row.flags);
		EXPECT_EQ(flagsToDirection(row.flags), row.dir) << int(row.flags);
	}
	// Both bits of an axis: the positive one wins.
	EXPECT_EQ(flagsToDirection(0x03), v3s16(1, 0, 0));
	EXPECT_EQ(flagsToDirection(0x0c), v3s16(0, 1, 0));
	EXPECT_EQ(flagsToDirection(0x3f), v3s16(1, 1, 1));
	EXPECT_EQ(flagsToDirection(0x2a), v3s16(-1, -1, -1));
}
} // namespace
