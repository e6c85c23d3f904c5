// The game data the program ships: builtin.lua and the base mod, loaded as a server loads
// them from the real data directory.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lua.hpp>

#include "content/craftdef.h"
#include "content/craftitemdef.h"
#include "content/inventory.h"
#include "content/nodedef.h"
#include "map/mapblock.h"
#include "map/mapgen.h"
#include "map/servermap.h"
#include "map/voxel.h"
#include "script/scriptapi.h"
#include "support/datapaths.h"
#include "support/fakescriptserver.h"
#include "support/logcapture.h"
#include "support/serverfixture.h"
#include "support/tempdir.h"
#include "support/testmap.h"
#include "util/porting.h"
#include "util/settings.h"

namespace
{

// Copies each recipe before passing it on, so the manager still works as usual and a test can walk
// the complete list of what scripts registered.
class RecordingCraftDefs : public CCraftDefManager
{
public:
	void registerCraft(const CraftDefinition &def) override
	{
		recipes.push_back(def);
		CCraftDefManager::registerCraft(def);
	}
	std::vector<CraftDefinition> recipes;
};

// Hands the recording manager to the scripting code, so craft registrations made while the data
// loads land in recipes.
class RecordingServer : public FakeScriptServer
{
public:
	IWritableCraftDefManager *getWritableCraftDefManager() override { return &recipes; }
	RecordingCraftDefs recipes;
};

class ShippedData : public TempDirTest
{
protected:
	// Base and members are built before the body runs, so the path override is in force when
	// startScripting looks for the data. The world and user directories lie in the temporary
	// directory.
	ShippedData() : m_paths(std::string(VOXELUND_SOURCE_DIR) + "/data", tmp.sub("user"))
	{
		// Captures only while the data loads; the texts are copied out because the capture ends
		// with the constructor.
		LogCapture log(LOGLEVEL_ERROR);
		state = startScripting(&server, tmp.sub("world"), server.mods);
		error_lines = log.texts();
	}

	u16 id(const std::string &name) const { return server.gamedef.ndef->getId(name); }

	// Declared before state, so the Lua state is destroyed first, while the server it was given a
	// pointer to still exists.
	RecordingServer server;
	LuaStatePtr state;
	std::vector<std::string> error_lines;

private:
	DataPathsOverride m_paths;
};

TEST_F(ShippedData, LoadsCleanlyAndDefinesWhatTheEngineWrites)
{
	// The streamed message is evaluated only on failure, so front() is not called on an empty
	// list.
	EXPECT_TRUE(error_lines.empty()) << error_lines.front();
	ASSERT_EQ(server.mods.size(), 1u);
	EXPECT_EQ(server.mods[0].name, "base");

	const char *const nodes[] = {
	    "stone",
	    "water_source",
	    "dirt",
	    "sand",
	    "gravel",
	    "lava_source",
	    "cobble",
	    "mossycobble",
	    "dirt_with_grass",
	    "mese",
	    "clay",
	    "tree",
	    "leaves",
	    "apple",
	    "jungletree",
	    "papyrus",
	    "cactus",
	    "junglegrass",
	    "nyancat",
	    "nyancat_rainbow",
	    "air",
	    "water_flowing",
	    "lava_flowing",
	    "sapling",
	    "dirt_with_grass_footsteps",
	    "wood",
	    "torch",
	    "sign_wall",
	    "chest",
	    "furnace",
	};
	// CONTENT_IGNORE is taken as the answer for an undefined name, so each entry must resolve to
	// another id.
	for (const char *name : nodes)
		EXPECT_NE(id(name), CONTENT_IGNORE) << name;
	const ContentFeatures &stone = server.gamedef.ndef->get("stone");
	EXPECT_EQ(stone.paramtype, CPT_MINERAL);
	EXPECT_TRUE(stone.is_ground_content);
	EXPECT_TRUE(stone.often_contains_mineral);
	EXPECT_EQ(server.gamedef.ndef->get("water_flowing").liquid_viscosity, 1);
	EXPECT_EQ(server.gamedef.ndef->get("lava_flowing").liquid_viscosity, 7);
	EXPECT_EQ(server.gamedef.ndef->get("lava_source").light_source, 13);
	EXPECT_EQ(server.gamedef.ndef->get("chest").metadata_name, "chest");

	for (const char *lump : {"lump_of_coal", "lump_of_iron"})
		EXPECT_NE(server.gamedef.cidef->getCraftItemDefinition(lump), nullptr) << lump;
	EXPECT_NE(server.gamedef.tdef->getToolDefinition(""), nullptr);
}

TEST_F(ShippedData, BuiltinListsTakeOnlyFunctions)
{
	lua_State *L = state.get();
	for (const char *event :
	     {"globalstep", "on_chat_message", "on_newplayer", "on_dieplayer", "on_respawnplayer",
	      "on_placenode", "on_dignode", "on_punchnode", "on_generated"}) {
		const std::string name = std::string("register_") + event;
		// Tries the number 5 under pcall, then registers print and returns the first error. A list
		// that stored the number before rejecting it would show up in the count below.
		const std::string code = "local ok, e = pcall(voxelund." + name +
		                         ", 5) "
		                         "voxelund." +
		                         name + "(print) return tostring(e)";
		// Leaves one value either way, the returned text or the error message, which the pop at
		// the end of the pass removes.
		ASSERT_EQ(luaL_dostring(L, code.c_str()), 0) << lua_tostring(L, -1);
		EXPECT_NE(
		    std::string(lua_tostring(L, -1)).find(name + ": function expected, got number"),
		    std::string::npos);
		lua_pop(L, 1);
	}
	// The step list lacks the "on_" in its name and is matched separately: eight on_ lists plus it
	// make 9. The assert also requires that print is the sole entry, so the shipped scripts may
	// not have added callbacks of their own.
	const char *count = "local n = 0 for k, v in pairs(voxelund) do "
	                    "if k:find('^registered_on_') or k == 'registered_globalsteps' then "
	                    "assert(#v == 1 and v[1] == print) n = n + 1 end end return n";
	ASSERT_EQ(luaL_dostring(L, count), 0) << lua_tostring(L, -1);
	EXPECT_EQ(lua_tointeger(L, -1), 9);
	lua_pop(L, 1);
}

// An item text names something defined, or is the empty slot.
void expectKnownItem(const std::string &text, IGameDef *gamedef)
{
	if (text.empty())
		return;
	// The caller owns the item that deserialization returns, so it is held in a unique_ptr.
	std::unique_ptr<InventoryItem> item(InventoryItem::deSerializeFromString(text, gamedef));
	// A fatal assertion leaves only this helper, not the calling test, so the remaining items are
	// still checked.
	ASSERT_NE(item, nullptr) << text;
	EXPECT_TRUE(item->isKnown()) << text;
	// The cast gives null for other kinds of item. For a node item the node name must resolve as
	// well.
	const auto *material = dynamic_cast<const MaterialItem *>(item.get());
	if (material != nullptr) {
		EXPECT_NE(gamedef->getNodeDefManager()->getId(material->getNodeName()),
		          CONTENT_IGNORE)
		    << text;
	}
}

TEST_F(ShippedData, RecipesAndCreativeItemsNameKnownItems)
{
	// Without this, an empty recipe list would pass the loop unnoticed.
	ASSERT_FALSE(server.recipes.recipes.empty());
	for (const CraftDefinition &def : server.recipes.recipes) {
		expectKnownItem(def.output, &server.gamedef);
		for (const std::string &input : def.input.items)
			expectKnownItem(input, &server.gamedef);
	}
	lua_State *L = state.get();
	lua_getglobal(L, "voxelund");
	lua_getfield(L, -1, "creative_inventory");
	ASSERT_TRUE(lua_istable(L, -1));
	// Taken once; the loop then runs from 1 because Lua lists start there.
	const size_t count = lua_objlen(L, -1);
	EXPECT_GE(count, 20u);
	for (size_t i = 1; i <= count; i++) {
		// The list is on top at this point in each pass, so -1 is right only because the entry is
		// popped again before the next one.
		lua_rawgeti(L, -1, static_cast<int>(i));
		expectKnownItem(lua_tostring(L, -1), &server.gamedef);
		lua_pop(L, 1);
	}
	lua_pop(L, 2);
}

TEST_F(ShippedData, GeneratedTerrainIsComplete)
{
	// g_settings outlives the test, so the setting is made before the map is built and emptied
	// again at the end.
	g_settings.set("fixed_map_seed", "12345");
	ServerMap map(tmp.sub("world"), &server.gamedef);
	// The positions include negative coordinates on each axis except z, and blocks both at and
	// below height 0.
	for (const v3s16 &bp :
	     {v3s16(0, 0, 0), v3s16(0, -1, 0), v3s16(-3, 0, 2), v3s16(5, -2, 1)}) {
		// Each block gets a fresh job, filled by initBlockMake and given the node definitions
		// before make_block runs on it.
		BlockMakeJob job;
		map.initBlockMake(&job, bp);
		job.nodedef = server.gamedef.ndef.get();
		mapgen::make_block(&job);
		// Scales a block position to the position of its lowest node, from which the loops count
		// up.
		const v3s16 min = bp * MAP_BLOCKSIZE;
		// Each comparison adds 0 or 1, so the sum is the number of nodes left as CONTENT_IGNORE,
		// and a failure reports how many.
		int ignored = 0;
		for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
			for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
				for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
					ignored += job.vmanip->getNodeNoEx(min + v3s16(x, y, z))
					               .getContent() == CONTENT_IGNORE;
		EXPECT_EQ(ignored, 0) << bp.X << "," << bp.Y << "," << bp.Z;
	}
	g_settings.set("fixed_map_seed", "");
}

TEST_F(ShippedData, WaterSourceFlowsIntoAir)
{
	TestMap map(&server.gamedef);
	MapBlock *block = map.addBlock(v3s16(0, 0, 0));
	// Layers 0 to 3 become stone and the rest air, so the source placed at height 4 rests on solid
	// ground and must spread sideways to x = 6.
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
			for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
				block->setNode(x, y, z, MapNode(y < 4 ? id("stone") : CONTENT_AIR));
	MapBlockPtrMap modified;
	map.addNodeAndUpdate(v3s16(5, 4, 5), MapNode(id("water_source")), modified);
	map.transformLiquids(modified);
	EXPECT_EQ(map.getNodeOrIgnore(v3s16(6, 4, 5)).getContent(), id("water_flowing"));
}

// Adds nothing to its base; it only gives the test below its own suite name.
class ShippedServer : public ServerTest
{
};

TEST_F(ShippedServer, StartsWithoutErrorsAndRunsItsFirstSteps)
{
	// Must be set before startServer, which loads the shipped data from this path.
	porting::path_data = std::string(VOXELUND_SOURCE_DIR) + "/data";
	// Opened before the start, so errors during loading count as well as those from the steps.
	LogCapture log(LOGLEVEL_ERROR);
	startServer();
	ASSERT_NE(server, nullptr);
	addPlayer("ann");
	// Five steps of 0.2 make 1.0 of step time in total, with a player present.
	for (int i = 0; i < 5; i++)
		runStep(0.2f);
	EXPECT_TRUE(log.texts().empty()) << log.texts().front();
}

} // namespace
