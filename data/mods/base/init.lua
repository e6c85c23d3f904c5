-- The base game: every node the map generator writes, the items digging gives, a few
-- things to build and play with, tools, recipes and the creative inventory. Names are
-- registered with ":" so they stay bare, as the generator and stored worlds use them.

local function node(name) return 'node "' .. name .. '" 1' end
local function craft(name) return 'craft "' .. name .. '" 1' end

local function normal(weight, crackiness, crumbliness, cuttability)
	return {diggability = "normal", weight = weight, crackiness = crackiness,
		crumbliness = crumbliness, cuttability = cuttability}
end
local function rock(k) return normal(5 * k, 1.0, -0.1, -0.2) end
local function soil() return normal(1.2, 0, 1.2, -0.4) end
local function gravelly() return normal(2.0, 0.2, 1.5, -1.0) end
local function woody(k) return normal(1.0 * k, 0.75, -1.0, 1.5) end
local function plant(k) return normal(-0.5 * k, 0, 0, 2.0) end

local function define(name, def)
	voxelund.register_node(":" .. name, def)
	table.insert(voxelund.creative_inventory, node(name))
end

-- A block with the same picture on every face.
local function cube(name, texture, material, extra)
	local def = {tile_images = {texture}, inventory_image = texture,
		is_ground_content = true, material = material}
	for k, v in pairs(extra or {}) do def[k] = v end
	define(name, def)
end

-- Blocks of the ground: ores may sit in param1.
local function ground(name, texture, material, extra)
	extra = extra or {}
	extra.paramtype = "mineral"
	cube(name, texture, material, extra)
end

ground("stone", "stone.png", rock(1), {often_contains_mineral = true, dug_item = node("cobble")})
ground("dirt", "mud.png", soil())
ground("sand", "sand.png", soil(), {cookresult_itemstring = node("glass")})
ground("gravel", "gravel.png", gravelly())
ground("cobble", "cobble.png", rock(0.9), {cookresult_itemstring = node("stone")})
ground("mossycobble", "mossycobble.png", rock(0.8))
ground("clay", "clay.png", soil())
cube("mese", "mese.png", rock(0.5), {furnace_burntime = 30})
cube("wood", "wood.png", woody(0.75), {furnace_burntime = 7})
cube("glass", "glass.png", normal(0.1, 2.0, -1.0, -1.0), {drawtype = "glasslike",
	paramtype = "light", sunlight_propagates = true, is_ground_content = false})

for _, grass in ipairs({{"dirt_with_grass", "grass.png"},
		{"dirt_with_grass_footsteps", "grass_footsteps.png"}}) do
	define(grass[1], {
		tile_images = {grass[2], "mud.png", "mud.png^grass_side.png"},
		inventory_image = "mud.png^grass_side.png",
		paramtype = "mineral", is_ground_content = true,
		material = soil(), dug_item = node("dirt"),
	})
end

-- Trunks show rings at both ends.
local function trunk(name, texture, extra)
	local def = {
		tile_images = {name .. "_top.png", name .. "_top.png", texture},
		inventory_image = texture, paramtype = "mineral",
		material = woody(1), furnace_burntime = 30,
		cookresult_itemstring = craft("lump_of_coal"),
	}
	for k, v in pairs(extra or {}) do def[k] = v end
	define(name, def)
end
trunk("tree", "tree.png", {is_ground_content = true})
trunk("jungletree", "jungletree.png")

define("cactus", {tile_images = {"cactus_top.png", "cactus_top.png", "cactus_side.png"},
	inventory_image = "cactus_side.png", paramtype = "mineral", is_ground_content = true,
	material = woody(0.75), furnace_burntime = 15})

define("leaves", {drawtype = "allfaces_optional", tile_images = {"leaves.png"},
	inventory_image = "leaves.png", paramtype = "light", material = plant(1),
	extra_dug_item = node("sapling"), extra_dug_item_rarity = 20, furnace_burntime = 1})

-- Pictures standing in the node, walked through.
local function plantlike(name, extra)
	local def = {drawtype = "plantlike", tile_images = {name .. ".png"},
		inventory_image = name .. ".png", paramtype = "light", walkable = false,
		material = plant(1), furnace_burntime = 1}
	for k, v in pairs(extra or {}) do def[k] = v end
	define(name, def)
end
plantlike("papyrus", {is_ground_content = true, material = plant(0.5)})
plantlike("junglegrass", {visual_scale = 1.3, furnace_burntime = 2})
plantlike("sapling", {furnace_burntime = 10})
plantlike("apple", {material = plant(0.25), selection_box = {type = "fixed",
	fixed = {-0.3, -0.5, -0.3, 0.3, 0.1, 0.3}}})

define("nyancat", {tile_images = {"nc_side.png", "nc_side.png", "nc_side.png",
	"nc_side.png", "nc_back.png", "nc_front.png"}, inventory_image = "nc_front.png",
	paramtype = "facedir_simple", material = rock(1)})
define("nyancat_rainbow", {tile_images = {"nc_rb.png"}, inventory_image = "nc_rb.png",
	material = rock(1)})

-- Liquids: a source and the flowing form it spreads as.
local function liquid(kind, texture, viscosity, extra)
	for _, source in ipairs({true, false}) do
		local name = kind .. (source and "_source" or "_flowing")
		local def = {
			drawtype = source and "liquid" or "flowingliquid",
			tile_images = {texture}, inventory_image = texture,
			special_materials = source and {{image = texture, backface_culling = false}}
				or {{image = texture, backface_culling = false},
				    {image = texture, backface_culling = true}},
			paramtype = "light", walkable = false, pointable = false,
			diggable = false, buildable_to = true,
			liquidtype = source and "source" or "flowing",
			liquid_alternative_flowing = kind .. "_flowing",
			liquid_alternative_source = kind .. "_source",
			liquid_viscosity = viscosity,
		}
		for k, v in pairs(extra) do def[k] = v end
		voxelund.register_node(":" .. name, def)
		if source then table.insert(voxelund.creative_inventory, node(name)) end
	end
end
liquid("water", "water.png", 1, {alpha = 160,
	post_effect_color = {a = 64, r = 100, g = 100, b = 200}})
liquid("lava", "lava.png", 7, {light_source = 13, damage_per_second = 8,
	post_effect_color = {a = 192, r = 255, g = 64, b = 0}})

define("torch", {drawtype = "torchlike",
	tile_images = {"torch_on_floor.png", "torch_on_ceiling.png", "torch.png"},
	inventory_image = "torch_on_floor.png", paramtype = "light",
	sunlight_propagates = true, walkable = false, wall_mounted = true, light_source = 13,
	material = {diggability = "constant", constant_time = 0.0}, furnace_burntime = 4,
	selection_box = {type = "wallmounted",
		wall_top = {-0.1, -0.1, -0.1, 0.1, 0.5, 0.1},
		wall_bottom = {-0.1, -0.5, -0.1, 0.1, 0.1, 0.1},
		wall_side = {-0.5, -0.3, -0.1, -0.2, 0.3, 0.1}}})

define("sign_wall", {drawtype = "signlike", tile_images = {"sign_wall.png"},
	inventory_image = "sign_wall.png", paramtype = "light", sunlight_propagates = true,
	walkable = false, wall_mounted = true, metadata_name = "sign",
	material = {diggability = "constant", constant_time = 0.5}, furnace_burntime = 10,
	selection_box = {type = "wallmounted"}})

-- Blocks that face the player who placed them and keep an inventory.
local function container(name, front, metadata_name, material, burntime)
	define(name, {tile_images = {name .. "_top.png", name .. "_top.png", name .. "_side.png",
			name .. "_side.png", name .. "_side.png", front},
		inventory_image = front, paramtype = "facedir_simple",
		metadata_name = metadata_name, material = material, furnace_burntime = burntime})
end
container("chest", "chest_front.png", "chest", woody(1), 30)
container("furnace", "furnace_front.png", "furnace", rock(3), nil)

-- What a dug mineral gives.
for _, lump in ipairs({"lump_of_coal", "lump_of_iron"}) do
	voxelund.register_craftitem(":" .. lump, {image = lump .. ".png",
		furnace_burntime = lump == "lump_of_coal" and 40 or nil,
		cookresult_itemstring = lump == "lump_of_iron" and craft("steel_ingot") or nil})
end
voxelund.register_craftitem(":steel_ingot", {image = "steel_ingot.png"})
voxelund.register_craftitem(":stick", {image = "stick.png", furnace_burntime = 1})
for _, item in ipairs({"lump_of_coal", "lump_of_iron", "steel_ingot", "stick"}) do
	table.insert(voxelund.creative_inventory, craft(item))
end

-- Bare hands dig with the tool named "".
voxelund.register_tool(":", {basetime = 0.5, dt_weight = 1, dt_crackiness = 2,
	dt_crumbliness = -0.5, dt_cuttability = 0, basedurability = 50})

local tools = {
	{"pick_wood", basetime = 1.5, dt_weight = 0.4, dt_crackiness = -0.6, basedurability = 30},
	{"pick_stone", basetime = 0.8, dt_weight = 0.2, dt_crackiness = -0.7, basedurability = 100},
	{"pick_steel", basetime = 0.3, dt_weight = 0.1, dt_crackiness = -0.8, basedurability = 300},
	{"shovel_wood", basetime = 0.4, dt_weight = 0.3, dt_crumbliness = -0.4, basedurability = 30},
	{"axe_wood", basetime = 0.4, dt_weight = 0.3, dt_cuttability = -0.4, basedurability = 30},
}
for _, tool in ipairs(tools) do
	local name = tool[1]
	tool[1] = nil
	tool.image = name .. ".png"
	voxelund.register_tool(":" .. name, tool)
	table.insert(voxelund.creative_inventory, 'tool "' .. name .. '" 0')
end

local W, C, S, I, O = node("wood"), node("cobble"), craft("stick"), craft("steel_ingot"), ""
local recipes = {
	{'node "wood" 4', {{node("tree")}}},
	{'node "wood" 4', {{node("jungletree")}}},
	{'craft "stick" 4', {{W}}},
	{'node "torch" 4', {{craft("lump_of_coal")}, {S}}},
	{node("sign_wall"), {{W, W, W}, {W, W, W}, {O, S, O}}},
	{node("chest"), {{W, W, W}, {W, O, W}, {W, W, W}}},
	{node("furnace"), {{C, C, C}, {C, O, C}, {C, C, C}}},
	{'tool "pick_wood" 0', {{W, W, W}, {O, S, O}, {O, S, O}}},
	{'tool "pick_stone" 0', {{C, C, C}, {O, S, O}, {O, S, O}}},
	{'tool "pick_steel" 0', {{I, I, I}, {O, S, O}, {O, S, O}}},
	{'tool "shovel_wood" 0', {{W}, {S}, {S}}},
	{'tool "axe_wood" 0', {{W, W}, {W, S}, {O, S}}},
}
for _, recipe in ipairs(recipes) do
	voxelund.register_craft({output = recipe[1], recipe = recipe[2]})
end
