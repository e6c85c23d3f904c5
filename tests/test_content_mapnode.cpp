/*
 * Checks the node definitions that defineBuiltinNodes() puts into a definition manager. A new
 * manager is filled before each test, and the tests read features back from it by name or by id.
 * Expected ids, textures and item strings are literals, so a changed definition has to be changed
 * here too. One test compares the ids with the legacy name table, one captures the log during
 * registration, and one sends the torch through its serialized form and back.
 */
#include <memory>

#include <gtest/gtest.h>

#include "content/content_mapnode.h"
#include "content/legacy_content.h"
#include "content/nodedef.h"
#include "support/logcapture.h"
#include "support/wirebytes.h"

namespace
{
class BuiltinNodes : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ndef.reset(new CNodeDefManager());
		defineBuiltinNodes(ndef.get());
	}
	// Hands on what the manager returns, so the result is usable only as long as ndef keeps its
	// present manager.
	const ContentFeatures &node(const char *name) { return ndef->get(name); }

	std::unique_ptr<CNodeDefManager> ndef;
};

TEST_F(BuiltinNodes, IdsFollowTheFixedNumbering)
{
	// Item strings in the later tests carry these same numbers, for example 0 for stone and 2080
	// for sapling.
	const struct {
		const char *name;
		u16 id;
	} rows[] = {
	    {"stone", 0},   {"dirt", 2053},       {"sapling", 2080}, {"steelblock", 2059},
	    {"steel", 127}, {"water_source", 9},  {"torch", 3},      {"wooden_fence", 21},
	    {"air", 126},   {"lava_flowing", 32}, {"nyancat", 2071}, {"apple", 2073},
	};
	for (const auto &row : rows)
		EXPECT_EQ(ndef->getId(row.name), row.id) << row.name;
	NameIdMapping fixed;
	getLegacyNameIdMapping(fixed);
	int defined = 0;
	// The u16 counter can end the loop only while MAX_CONTENT is below 65535. An id whose name is
	// empty counts as not defined.
	for (u16 id = 0; id <= MAX_CONTENT; id++) {
		if (id == CONTENT_IGNORE || ndef->get(id).name.empty())
			continue;
		defined++;
		std::string fixed_name;
		// Every defined id needs an entry in the legacy table, 2059 included; only the comparison
		// of names leaves that id out.
		ASSERT_TRUE(fixed.getName(id, fixed_name)) << id;
		if (id != 2059) {
			EXPECT_EQ(ndef->get(id).name, fixed_name) << id;
		}
	}
	EXPECT_EQ(defined, 41);
}

TEST_F(BuiltinNodes, EachRegistrationIsLogged)
{
	LogCapture log;
	// The fixture's manager was filled in SetUp(), before the capture began, so a second one has
	// to be filled to see the messages.
	std::unique_ptr<CNodeDefManager> fresh(new CNodeDefManager());
	defineBuiltinNodes(fresh.get());
	EXPECT_TRUE(
	    log.contains("registerNode: registering content id \"2080\": name=\"sapling\""));
	EXPECT_TRUE(log.contains("registerNode: registering content id \"126\": name=\"air\""));
	EXPECT_FALSE(log.contains("IGNORING ERROR"));
}

TEST_F(BuiltinNodes, SpotChecks)
{
	const ContentFeatures &grass = node("dirt_with_grass");
	EXPECT_EQ(grass.inventory_image, "mud.png^grass_side.png");
	// Tile 0 is the top, 1 the bottom, and the sides start at 2. The ^ lays the second texture
	// over the first.
	EXPECT_EQ(grass.tile_images[0], "grass.png");
	EXPECT_EQ(grass.tile_images[1], "mud.png");
	EXPECT_EQ(grass.tile_images[2], "mud.png^grass_side.png");
	EXPECT_EQ(node("dirt").inventory_image, "[inventorycube{mud.png{mud.png{mud.png");
	EXPECT_EQ(node("cactus").inventory_image,
	          "[inventorycube{cactus_top.png{cactus_side.png{cactus_side.png");

	const ContentFeatures &leaves = node("leaves");
	EXPECT_EQ(leaves.drawtype, NDT_ALLFACES_OPTIONAL);
	// The string reads as item kind, content id and count: one node of id 2080, the sapling.
	EXPECT_EQ(leaves.extra_dug_item, "MaterialItem2 2080 1");
	EXPECT_EQ(leaves.extra_dug_item_rarity, 20);

	for (const char *name : {"coalstone", "bookshelf", "air"})
		EXPECT_EQ(node(name).dug_item, "") << name;
	EXPECT_EQ(node("stone").dug_item, "MaterialItem2 2058 1");
	EXPECT_EQ(node("ladder").dug_item, "MaterialItem 31 1");
	EXPECT_EQ(node("clay").dug_item, "CraftItem lump_of_clay 4");
	EXPECT_EQ(node("furnace").dug_item, "MaterialItem2 2058 6");
	// Cooking cobble yields id 0, which is stone, while digging stone yields id 2058 and not stone
	// itself.
	EXPECT_EQ(node("cobble").cookresult_itemstring, "MaterialItem2 0 1");
	EXPECT_FLOAT_EQ(node("tree").furnace_burntime, 30);
	EXPECT_FLOAT_EQ(node("furnace").furnace_burntime, -1);
	EXPECT_EQ(node("locked_chest").tile_images[5], "chest_lock.png");
	EXPECT_EQ(node("locked_chest").inventory_image, "chest_lock.png");
	EXPECT_EQ(node("chest").inventory_image, "chest_top.png");
	EXPECT_EQ(node("sign_wall").metadata_name, "sign");

	const ContentFeatures &stone = node("stone");
	EXPECT_EQ(stone.paramtype, CPT_MINERAL);
	EXPECT_TRUE(stone.often_contains_mineral);
	EXPECT_EQ(stone.material.diggability, DIGGABLE_NORMAL);
	EXPECT_FLOAT_EQ(stone.material.weight, 5);
	EXPECT_FLOAT_EQ(node("steelblock").material.weight, 25);
	EXPECT_EQ(node("cloud").material.diggability, DIGGABLE_NOT);
	EXPECT_EQ(node("sign_wall").material.diggability, DIGGABLE_CONSTANT);
	EXPECT_FLOAT_EQ(node("sign_wall").material.constant_time, 0.5f);
}

TEST_F(BuiltinNodes, Liquids)
{
	const struct {
		const char *name;
		NodeDrawType drawtype;
		LiquidType liquid_type;
		// Source and flowing kinds both name the flowing node here, so water_source expects
		// water_flowing.
		const char *flowing;
		u8 viscosity;
		u8 alpha;
		// Packed as alpha, red, green, blue with one byte each: 0x406464c8 is alpha 64 over 100,
		// 100, 200.
		u32 colour;
		u8 light;
		u32 damage;
		// Whether the second special material has an image. It does for the flowing kinds only;
		// the first one is checked for all four.
		bool second_special;
	} rows[] = {
	    {"water_flowing", NDT_FLOWINGLIQUID, LIQUID_FLOWING, "water_flowing", 1, 160,
	     0x406464c8, 0, 0, true},
	    {"water_source", NDT_LIQUID, LIQUID_SOURCE, "water_flowing", 1, 160, 0x406464c8, 0, 0,
	     false},
	    {"lava_flowing", NDT_FLOWINGLIQUID, LIQUID_FLOWING, "lava_flowing", 7, 255, 0xc0ff4000,
	     13, 8, true},
	    {"lava_source", NDT_LIQUID, LIQUID_SOURCE, "lava_flowing", 7, 255, 0xc0ff4000, 13, 8,
	     false},
	};
	for (const auto &row : rows) {
		const ContentFeatures &f = node(row.name);
		EXPECT_EQ(f.drawtype, row.drawtype) << row.name;
		EXPECT_EQ(f.liquid_type, row.liquid_type) << row.name;
		EXPECT_EQ(f.liquid_alternative_flowing, row.flowing) << row.name;
		EXPECT_EQ(f.liquid_viscosity, row.viscosity) << row.name;
		EXPECT_EQ(f.alpha, row.alpha) << row.name;
		EXPECT_EQ(f.post_effect_color.color, row.colour) << row.name;
		EXPECT_EQ(f.light_source, row.light) << row.name;
		EXPECT_EQ(f.damage_per_second, row.damage) << row.name;
		// Passes only if all three flags are off.
		EXPECT_FALSE(f.walkable || f.pointable || f.diggable) << row.name;
		EXPECT_TRUE(f.buildable_to) << row.name;
		EXPECT_FALSE(f.special_material_specs[0].backface_culling) << row.name;
		EXPECT_EQ(!f.special_material_specs[1].image.empty(), row.second_special)
		    << row.name;
	}
	EXPECT_EQ(node("water_source").liquid_alternative_source, "water_source");
	EXPECT_TRUE(node("water_source").light_propagates);
	// Lava stops light from passing through although it gives off light 13 itself.
	EXPECT_FALSE(node("lava_source").light_propagates);
	EXPECT_FLOAT_EQ(node("lava_source").furnace_burntime, 60);
}

TEST_F(BuiltinNodes, WallMountedBoxesSurviveTheWireForm)
{
	ContentFeatures torch;
	// The torch is rebuilt from its bytes, so the box numbers, -1.999 among them, are what a
	// reader of the serialized form gets. Ladder, rail and fence are read straight from the
	// manager.
	readBytes(torch, serializedBytes(node("torch")));
	const NodeBox &box = torch.selection_box;
	EXPECT_EQ(box.type, NODEBOX_WALLMOUNTED);
	EXPECT_FLOAT_EQ(box.wall_top.MinEdge.Y, -1.0f);
	EXPECT_FLOAT_EQ(box.wall_bottom.MaxEdge.Y, 1.0f);
	EXPECT_FLOAT_EQ(box.wall_side.MinEdge.Y, -3.0f);
	EXPECT_FLOAT_EQ(box.wall_side.MaxEdge.X, -1.999f);
	EXPECT_EQ(torch.tile_images[2], "torch.png");
	EXPECT_EQ(torch.inventory_image, "torch_on_floor.png");
	EXPECT_EQ(node("ladder").selection_box.type, NODEBOX_WALLMOUNTED);
	EXPECT_EQ(node("rail").selection_box.type, NODEBOX_FIXED);
	// With nodes ten units wide, the fence's box reaches a seventh of a node out from the centre.
	EXPECT_FLOAT_EQ(node("wooden_fence").selection_box.fixed.MaxEdge.X, 10.0f / 7);
}

TEST_F(BuiltinNodes, AirLetsLightThroughAndStoneDoesNot)
{
	// Looked up by the constant and not by name, so the test also fails if air is registered under
	// a different id.
	const ContentFeatures &air = ndef->get(CONTENT_AIR);
	// Air has the draw type of an ordinary cube, so the type does not set it apart; the loop below
	// checks that its tiles name no texture.
	EXPECT_EQ(air.drawtype, NDT_NORMAL);
	EXPECT_TRUE(air.light_propagates);
	EXPECT_TRUE(air.sunlight_propagates);
	EXPECT_FALSE(air.walkable);
	for (const std::string &tile : air.tile_images)
		EXPECT_EQ(tile, "");
	EXPECT_FALSE(node("stone").light_propagates);
	EXPECT_FALSE(node("stone").sunlight_propagates);
}
} // namespace
