/*
 * Builds the records of the built-in nodes and registers them under fixed content ids. The helpers
 * stack: a material function gives the digging values, a shape builder such as cube or picture
 * fills in looks and behaviour, and dropping adds the dug item and burning time. The define
 * functions then adjust single fields and pass the finished record to `set`, so an adjustment has
 * to come before that call. Ids appear both as keys of `set` and as plain numbers inside item
 * strings, so renumbering a node means changing both.
 */
#include "content/content_mapnode.h"

#include "content/nodedef.h"

namespace
{
// The four numbers are passed by position, in the order weight, crackiness, crumbliness,
// cuttability; swapping two of them still compiles.
MaterialProperties normalMaterial(f32 weight, f32 crackiness, f32 crumbliness, f32 cuttability)
{
	MaterialProperties m;
	m.diggability = DIGGABLE_NORMAL;
	m.weight = weight;
	m.crackiness = crackiness;
	m.crumbliness = crumbliness;
	m.cuttability = cuttability;
	return m;
}

// `k` scales the weight alone: rock(1) weighs 5, steelblock with rock(5) weighs 25 and mese with
// rock(0.5f) 2.5, all with the same crackiness.
MaterialProperties rock(f32 k)
{
	return normalMaterial(5 * k, 1.0f, -0.1f, -0.2f);
}
MaterialProperties soil()
{
	return normalMaterial(1.2f, 0, 1.2f, -0.4f);
}
MaterialProperties gravel()
{
	return normalMaterial(2.0f, 0.2f, 1.5f, -1.0f);
}
MaterialProperties wood(f32 k)
{
	return normalMaterial(1.0f * k, 0.75f, -1.0f, 1.5f);
}
// The weight is negative, so a larger `k` lowers it: plant(1) has -0.5 and plant(0.5f) has -0.25.
MaterialProperties plant(f32 k)
{
	return normalMaterial(-0.5f * k, 0, 0, 2.0f);
}
MaterialProperties glass()
{
	return normalMaterial(0.1f, 2.0f, -1.0f, -1.0f);
}
// The values of soil except for the weight, 0.9 instead of 1.2.
MaterialProperties rail()
{
	return normalMaterial(0.9f, 0, 1.2f, -0.4f);
}

// Sets the fixed time and leaves weight and the other digging values at their defaults. Torch,
// sapling and apple use 0, the sign 0.5.
MaterialProperties constantTime(f32 t)
{
	MaterialProperties m;
	m.diggability = DIGGABLE_CONSTANT;
	m.constant_time = t;
	return m;
}

// Writes the id first and the count second: materialItem2(2058, 6) gives "MaterialItem2 2058 6".
// The id is only text here, so the node it names may be registered later.
std::string materialItem2(u16 id, int count)
{
	return "MaterialItem2 " + std::to_string(id) + " " + std::to_string(count);
}

// The common start of the builders. Textures, draw type and light behaviour stay at their defaults
// until the caller sets them.
ContentFeatures named(const std::string &name, const MaterialProperties &material)
{
	ContentFeatures f;
	f.name = name;
	f.material = material;
	return f;
}

// A block with one texture on every face and as its inventory cube.
ContentFeatures cube(const std::string &name, const std::string &texture,
                     const MaterialProperties &material)
{
	ContentFeatures f = named(name, material);
	f.setAllTextures(texture);
	f.setInventoryTextureCube(texture, texture, texture);
	f.is_ground_content = true;
	return f;
}

// Adds nothing to cube but the mineral parameter type; blocks that need no such parameter, such as
// cobble or glass, use cube directly.
ContentFeatures groundCube(const std::string &name, const std::string &texture,
                           const MaterialProperties &material)
{
	ContentFeatures f = cube(name, texture, material);
	f.paramtype = CPT_MINERAL;
	return f;
}

// A block whose top and bottom differ from its sides.
ContentFeatures pillar(const std::string &name, const std::string &side,
                       const std::string &top_bottom, const MaterialProperties &material)
{
	ContentFeatures f = named(name, material);
	f.setAllTextures(side);
	// Faces 0 and 1 are top and bottom. They have to follow setAllTextures, which would otherwise
	// paint them with the side again.
	f.setTexture(0, top_bottom);
	f.setTexture(1, top_bottom);
	f.paramtype = CPT_MINERAL;
	f.is_ground_content = true;
	return f;
}

// Drawn as a single picture that is also its inventory image; players walk through it.
ContentFeatures picture(const std::string &name, NodeDrawType drawtype, const std::string &texture,
                        const MaterialProperties &material)
{
	// Sunlight and ground content are left at their defaults, so sign and apple switch on the
	// first themselves, and papyrus and ladder the second.
	ContentFeatures f = named(name, material);
	f.drawtype = drawtype;
	f.setAllTextures(texture);
	f.setInventoryTexture(texture);
	f.paramtype = CPT_LIGHT;
	f.light_propagates = true;
	f.walkable = false;
	return f;
}

// Takes the record by value and returns the changed copy, so it can wrap a builder call directly.
// It writes both fields each time: leaving out `burntime` stores -1 even if the record had another
// value.
ContentFeatures dropping(ContentFeatures f, const std::string &dug_item, float burntime = -1)
{
	f.dug_item = dug_item;
	f.furnace_burntime = burntime;
	return f;
}

void defineSoils(IWritableNodeDefManager *nodedef)
{
	// Stone drops cobble (2058), and cobble cooks back into id 0 in defineStones, so the two ids
	// have to be kept in step.
	ContentFeatures stone =
	    dropping(groundCube("stone", "stone.png", rock(1)), materialItem2(2058, 1));
	stone.often_contains_mineral = true;
	nodedef->set(0, stone);
	const struct {
		u16 id;
		const char *name;
		const char *top;
	} grasses[] = {
	    {2048, "dirt_with_grass", "grass.png"},
	    {2051, "dirt_with_grass_footsteps", "grass_footsteps.png"},
	};
	// The two grasses differ only in id and top picture. pillar puts mud on both ends, then face 0
	// is replaced, so the underside stays mud; both drop plain dirt (2053).
	for (const auto &grass : grasses) {
		ContentFeatures f = pillar(grass.name, "mud.png^grass_side.png", "mud.png", soil());
		f.setTexture(0, grass.top);
		nodedef->set(grass.id, dropping(f, materialItem2(2053, 1)));
	}
	nodedef->set(2053, dropping(groundCube("dirt", "mud.png", soil()), materialItem2(2053, 1)));
	ContentFeatures sand =
	    dropping(groundCube("sand", "sand.png", soil()), materialItem2(2057, 1));
	// Sand cooks into glass, which defineBuildingBlocks registers as 2060.
	sand.cookresult_itemstring = materialItem2(2060, 1);
	nodedef->set(2057, sand);
	nodedef->set(
	    2062, dropping(groundCube("gravel", "gravel.png", gravel()), materialItem2(2062, 1)));
	// Drops sand (2057), so a dug sandstone does not come back as itself.
	nodedef->set(2063, dropping(groundCube("sandstone", "sandstone.png", soil()),
	                            materialItem2(2057, 1)));
	nodedef->set(2066,
	             dropping(groundCube("clay", "clay.png", soil()), "CraftItem lump_of_clay 4"));
	nodedef->set(2065,
	             dropping(groundCube("brick", "brick.png", rock(1)), "CraftItem clay_brick 4"));
}

void definePlants(IWritableNodeDefManager *nodedef)
{
	ContentFeatures tree = dropping(pillar("tree", "tree.png", "tree_top.png", wood(1)),
	                                materialItem2(2049, 1), 30);
	tree.cookresult_itemstring = "CraftItem lump_of_coal 1";
	nodedef->set(2049, tree);
	ContentFeatures jungletree =
	    dropping(pillar("jungletree", "jungletree.png", "jungletree_top.png", wood(1)),
	             materialItem2(2069, 1), 30);
	// pillar marks its blocks as ground content; this one opts out, unlike the ordinary tree
	// above.
	jungletree.is_ground_content = false;
	nodedef->set(2069, jungletree);
	ContentFeatures junglegrass =
	    dropping(picture("junglegrass", NDT_PLANTLIKE, "junglegrass.png", plant(1)),
	             materialItem2(2070, 1), 2);
	junglegrass.visual_scale = 1.3f;
	nodedef->set(2070, junglegrass);

	// Built from named and not from picture, because picture would let players walk through the
	// leaves.
	ContentFeatures leaves = dropping(named("leaves", plant(1)), materialItem2(2050, 1), 1);
	leaves.drawtype = NDT_ALLFACES_OPTIONAL;
	leaves.setAllTextures("leaves.png");
	leaves.paramtype = CPT_LIGHT;
	leaves.light_propagates = true;
	// The extra item is the sapling, registered later by defineDecorations.
	leaves.extra_dug_item = materialItem2(2080, 1);
	leaves.extra_dug_item_rarity = 20;
	nodedef->set(2050, leaves);

	ContentFeatures cactus =
	    dropping(pillar("cactus", "cactus_side.png", "cactus_top.png", wood(0.75f)),
	             materialItem2(2064, 1), 15);
	// pillar sets no inventory picture, so the cube is given here, with the top texture first.
	cactus.setInventoryTextureCube("cactus_top.png", "cactus_side.png", "cactus_side.png");
	nodedef->set(2064, cactus);
	ContentFeatures papyrus =
	    dropping(picture("papyrus", NDT_PLANTLIKE, "papyrus.png", plant(0.5f)),
	             materialItem2(2067, 1), 1);
	papyrus.is_ground_content = true;
	nodedef->set(2067, papyrus);
}

void defineBuildingBlocks(IWritableNodeDefManager *nodedef)
{
	ContentFeatures bookshelf =
	    dropping(pillar("bookshelf", "bookshelf.png", "wood.png", wood(0.75f)), "", 30);
	bookshelf.setInventoryTextureCube("bookshelf.png", "bookshelf.png", "bookshelf.png");
	nodedef->set(2068, bookshelf);

	// The variable cannot be called `glass`: its name would hide the function glass() inside its
	// own initialiser. The same goes for `rail_node` below.
	ContentFeatures glass_node =
	    dropping(cube("glass", "glass.png", glass()), materialItem2(2060, 1));
	glass_node.drawtype = NDT_GLASSLIKE;
	glass_node.paramtype = CPT_LIGHT;
	glass_node.light_propagates = true;
	glass_node.sunlight_propagates = true;
	nodedef->set(2060, glass_node);

	ContentFeatures fence =
	    dropping(named("wooden_fence", wood(0.75f)), materialItem2(21, 1), 15);
	fence.drawtype = NDT_FENCELIKE;
	fence.setInventoryTexture("fence.png");
	fence.setTexture(0, "wood.png");
	fence.paramtype = CPT_LIGHT;
	fence.is_ground_content = true;
	fence.light_propagates = true;
	fence.selection_box.type = NODEBOX_FIXED;
	// In world units around the node's centre, where a node spans -5 to 5: full height, but only
	// 20 / 7, about 2.9, wide, so pointing beside the post misses it.
	fence.selection_box.fixed =
	    irr::core::aabbox3d<f32>(-10.0f / 7, -5, -10.0f / 7, 10.0f / 7, 5, 10.0f / 7);
	nodedef->set(21, fence);

	ContentFeatures rail_node = dropping(named("rail", rail()), materialItem2(30, 1), 5);
	rail_node.drawtype = NDT_RAILLIKE;
	rail_node.setInventoryTexture("rail.png");
	// The position in this array becomes the texture index, so the order counts: straight, curved,
	// junction, crossing.
	const char *const rail_tiles[] = {"rail.png", "rail_curved.png", "rail_t_junction.png",
	                                  "rail_crossing.png"};
	for (u16 i = 0; i < 4; i++)
		rail_node.setTexture(i, rail_tiles[i]);
	rail_node.paramtype = CPT_LIGHT;
	rail_node.is_ground_content = true;
	rail_node.light_propagates = true;
	rail_node.walkable = false;
	rail_node.selection_box.type = NODEBOX_FIXED;
	nodedef->set(30, rail_node);

	ContentFeatures ladder = dropping(picture("ladder", NDT_SIGNLIKE, "ladder.png", wood(0.5f)),
	                                  "MaterialItem 31 1", 5);
	ladder.is_ground_content = true;
	ladder.wall_mounted = true;
	ladder.climbable = true;
	ladder.selection_box.type = NODEBOX_WALLMOUNTED;
	nodedef->set(31, ladder);

	ContentFeatures coalstone = named("coalstone", rock(1.5f));
	coalstone.setAllTextures("stone.png^mineral_coal.png");
	coalstone.is_ground_content = true;
	nodedef->set(2055, coalstone);
	nodedef->set(2056,
	             dropping(cube("wood", "wood.png", wood(0.75f)), materialItem2(2056, 1), 7));
	nodedef->set(2052,
	             dropping(cube("mese", "mese.png", rock(0.5f)), materialItem2(2052, 1), 30));
	nodedef->set(2054, dropping(cube("cloud", "cloud.png", MaterialProperties()),
	                            materialItem2(2054, 1)));
}

void defineAir(IWritableNodeDefManager *nodedef)
{
	// Unlike the manager's own air record this one keeps the draw type "normal".
	ContentFeatures air = airFeatures();
	air.drawtype = NDT_NORMAL;
	nodedef->set(CONTENT_AIR, air);
}

// What the flowing and the source form of one liquid share. Both names go into both records, so
// they have to match the names the nodes are registered under.
struct LiquidKind {
	const char *flowing_name;
	const char *source_name;
	const char *texture;
	u8 viscosity;
};

ContentFeatures liquid(const LiquidKind &kind, bool source)
{
	ContentFeatures f =
	    named(source ? kind.source_name : kind.flowing_name, MaterialProperties());
	f.drawtype = source ? NDT_LIQUID : NDT_FLOWINGLIQUID;
	f.setAllTextures(kind.texture);
	f.setInventoryTextureCube(kind.texture, kind.texture, kind.texture);
	// Both forms get special material 0; the flowing form also gets material 1, with the same
	// texture and the other flag.
	f.setSpecialMaterial(0, SpecialMaterialSpec(kind.texture, false));
	if (!source)
		f.setSpecialMaterial(1, SpecialMaterialSpec(kind.texture, true));
	f.paramtype = CPT_LIGHT;
	f.walkable = false;
	// A liquid can be neither pointed at nor dug, but a block may be placed into its space.
	f.pointable = false;
	f.diggable = false;
	f.buildable_to = true;
	f.liquid_type = source ? LIQUID_SOURCE : LIQUID_FLOWING;
	// Each form names itself and its partner: the record of water_flowing holds "water_flowing"
	// and "water_source", and so does that of water_source.
	f.liquid_alternative_flowing = kind.flowing_name;
	f.liquid_alternative_source = kind.source_name;
	f.liquid_viscosity = kind.viscosity;
	return f;
}

void defineLiquids(IWritableNodeDefManager *nodedef)
{
	const LiquidKind water = {"water_flowing", "water_source", "water.png", 1};
	// Flowing is registered first, as id 2, then the source as 9. Only the source gets a dug item.
	for (bool source : {false, true}) {
		ContentFeatures f = liquid(water, source);
		f.alpha = 160;
		f.light_propagates = true;
		// SColor takes alpha first: 64 of 255 tints the view lightly, while the 192 used for lava
		// covers most of it.
		f.post_effect_color = irr::video::SColor(64, 100, 100, 200);
		if (source)
			f.dug_item = materialItem2(9, 1);
		nodedef->set(source ? 9 : 2, f);
	}
	const LiquidKind lava = {"lava_flowing", "lava_source", "lava.png", 7};
	for (bool source : {false, true}) {
		ContentFeatures f = liquid(lava, source);
		f.light_source = 13;
		// Both forms do harm; applyNodeDamage on the client reads this value once per second.
		f.damage_per_second = 8;
		f.post_effect_color = irr::video::SColor(192, 255, 64, 0);
		if (source) {
			f.dug_item = materialItem2(33, 1);
			// Set directly because dropping is not used here; flowing lava keeps the default
			// burning time.
			f.furnace_burntime = 60;
		}
		nodedef->set(source ? 33 : 32, f);
	}
}

void defineWallMounted(IWritableNodeDefManager *nodedef)
{
	ContentFeatures torch = dropping(named("torch", constantTime(0)), materialItem2(3, 1), 4);
	torch.drawtype = NDT_TORCHLIKE;
	// Three mountings, three pictures: index 0 on the floor, 1 on the ceiling, 2 on a wall. The
	// boxes below follow the same split.
	torch.setTexture(0, "torch_on_floor.png");
	torch.setTexture(1, "torch_on_ceiling.png");
	torch.setTexture(2, "torch.png");
	torch.setInventoryTexture("torch_on_floor.png");
	torch.paramtype = CPT_LIGHT;
	torch.light_propagates = true;
	torch.sunlight_propagates = true;
	torch.walkable = false;
	torch.wall_mounted = true;
	torch.light_source = 13;
	torch.selection_box.type = NODEBOX_WALLMOUNTED;
	// Each box starts at the surface that holds the torch: this one reaches the ceiling at y = 5,
	// the next the floor at y = -5, and the last the wall at x = -5, ending near x = -2.
	torch.selection_box.wall_top = irr::core::aabbox3d<f32>(-1, -1.0006f, -1, 1, 5, 1);
	torch.selection_box.wall_bottom = irr::core::aabbox3d<f32>(-1, -5, -1, 1, 1.0006f, 1);
	torch.selection_box.wall_side =
	    irr::core::aabbox3d<f32>(-5, -3.0003f, -1, -1.9997f, 3.0003f, 1);
	nodedef->set(3, torch);

	ContentFeatures sign =
	    dropping(picture("sign_wall", NDT_SIGNLIKE, "sign_wall.png", constantTime(0.5f)),
	             materialItem2(14, 1), 10);
	sign.sunlight_propagates = true;
	sign.wall_mounted = true;
	sign.metadata_name = "sign";
	sign.selection_box.type = NODEBOX_WALLMOUNTED;
	nodedef->set(14, sign);
}

// A block that faces the player who placed it.
ContentFeatures facing(const std::string &name, const std::string &side, const std::string &front,
                       const MaterialProperties &material)
{
	ContentFeatures f = named(name, material);
	f.setAllTextures(side);
	// Face 5 is the front and is set after setAllTextures, which would overwrite it. The front
	// also serves as the inventory picture.
	f.setTexture(5, front);
	f.setInventoryTexture(front);
	f.paramtype = CPT_FACEDIR_SIMPLE;
	return f;
}

void defineContainers(IWritableNodeDefManager *nodedef)
{
	for (const auto &kind : {std::make_pair(15, "chest"), std::make_pair(17, "locked_chest")}) {
		const bool locked = kind.first == 17;
		ContentFeatures f =
		    dropping(facing(kind.second, "chest_side.png",
		                    locked ? "chest_lock.png" : "chest_front.png", wood(1)),
		             materialItem2(kind.first, 1), 30);
		f.setTexture(0, "chest_top.png");
		f.setTexture(1, "chest_top.png");
		// The locked chest keeps the front with the lock as its inventory picture, so the two
		// kinds can be told apart there.
		if (!locked)
			f.setInventoryTexture("chest_top.png");
		// The metadata name equals the node name, "chest" or "locked_chest", so renaming a kind in
		// the list changes both.
		f.metadata_name = kind.second;
		nodedef->set(kind.first, f);
	}
	// Yields six cobble (2058) when dug, not a furnace.
	ContentFeatures furnace =
	    dropping(facing("furnace", "furnace_side.png", "furnace_front.png", rock(3)),
	             materialItem2(2058, 6));
	furnace.metadata_name = "furnace";
	nodedef->set(16, furnace);
}

void defineStones(IWritableNodeDefManager *nodedef)
{
	ContentFeatures cobble =
	    dropping(cube("cobble", "cobble.png", rock(0.9f)), materialItem2(2058, 1));
	cobble.cookresult_itemstring = materialItem2(0, 1);
	nodedef->set(2058, cobble);
	nodedef->set(2061, dropping(cube("mossycobble", "mossycobble.png", rock(0.8f)),
	                            materialItem2(2061, 1)));
	nodedef->set(
	    2059, dropping(cube("steelblock", "steel_block.png", rock(5)), materialItem2(2059, 1)));
}

void defineDecorations(IWritableNodeDefManager *nodedef)
{
	ContentFeatures nyancat = dropping(
	    facing("nyancat", "nc_side.png", "nc_front.png", rock(3)), materialItem2(2071, 1), 1);
	// facing has put the side texture on face 4; the back replaces it, opposite the front on face
	// 5.
	nyancat.setTexture(4, "nc_back.png");
	nodedef->set(2071, nyancat);
	ContentFeatures rainbow =
	    dropping(named("nyancat_rainbow", rock(3)), materialItem2(2072, 1), 1);
	rainbow.setAllTextures("nc_rb.png");
	rainbow.setInventoryTexture("nc_rb.png");
	nodedef->set(2072, rainbow);

	ContentFeatures sapling =
	    dropping(picture("sapling", NDT_PLANTLIKE, "sapling.png", constantTime(0)),
	             materialItem2(2080, 1), 10);
	nodedef->set(2080, sapling);
	// Drops a craft item named "apple" instead of the node, so digging does not give back
	// something to place.
	ContentFeatures apple = dropping(
	    picture("apple", NDT_PLANTLIKE, "apple.png", constantTime(0)), "CraftItem apple 1", 3);
	apple.sunlight_propagates = true;
	nodedef->set(2073, apple);
}
} // namespace

// No id occurs twice across the groups, so none overwrites another's node. A new node needs an
// unused id no higher than MAX_CONTENT (0xfff, 4095).
void defineBuiltinNodes(IWritableNodeDefManager *nodedef)
{
	// Registration order is the table's; each `set` is logged.
	defineSoils(nodedef);
	definePlants(nodedef);
	defineBuildingBlocks(nodedef);
	defineAir(nodedef);
	defineLiquids(nodedef);
	defineWallMounted(nodedef);
	defineContainers(nodedef);
	defineStones(nodedef);
	defineDecorations(nodedef);
}
