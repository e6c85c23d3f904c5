/*
 * Builds a scripted world in a temporary directory in two stages. The constructor lays out the
 * files and registers the definitions; start() then writes the fixture mod, runs the scripts,
 * creates the environment and hands it to them. The helpers for running Lua, adding players and
 * placing nodes work on what start() made, so they need it to have returned an empty string first.
 */
#include "support/scriptworld.h"

#include "content/content_mapnode.h"
#include "environment/serverremoteplayer.h"
#include "map/mapblock.h"
#include "map/nodemetadata.h"
#include "map/servermap.h"
#include "support/filetext.h"
#include "support/testmap.h"
#include "util/constants.h"
#include "util/defaultsettings.h"
#include "util/filesys.h"

namespace
{

// The message on top of the stack, popped.
std::string popMessage(lua_State *L)
{
	const char *text = lua_tostring(L, -1);
	std::string message = text ? text : "(not a string)";
	lua_pop(L, 1);
	return message;
}

} // namespace

// An unknown player, a node without metadata and an address of another kind all give null.
Inventory *WorldInventoryManager::getInventory(const InventoryAddress &address)
{
	if (address.kind == INVENTORY_ADDRESS_PLAYER) {
		Player *player = env->getPlayer(address.name.c_str());
		return player ? &player->inventory : nullptr;
	}
	if (address.kind == INVENTORY_ADDRESS_NODEMETA) {
		NodeMetadata *meta = env->getMap().getNodeMetadata(address.position);
		return meta ? meta->getInventory() : nullptr;
	}
	return nullptr;
}

void WorldInventoryManager::setInventoryModified(const InventoryAddress &address)
{
	modified.push_back(address);
}

ScriptWorldTest::ScriptWorldTest() : m_paths(tmp.sub("data"), tmp.sub("user"))
{
	fs::createAllDirectories(tmp.sub("world"));
	fs::createAllDirectories(tmp.sub("data"));
	writeFile(tmp.sub("data") + DIR_DELIM + "builtin.lua",
	          readFile(std::string(VOXELUND_SOURCE_DIR) + "/data/builtin.lua"));
	fillDefaultSettings();
	defineBuiltinNodes(server.gamedef.ndef.get());
	server.gamedef.tdef->registerTool("pick", ToolDefinition());
	CraftItemDefinition apple;
	apple.stack_max = 99;
	server.gamedef.cidef->registerCraftItem("apple", apple);
}

ScriptWorldTest::~ScriptWorldTest()
{
	// The environment was given the raw L, so it has to go before the state behind L is closed.
	env.reset();
	state.reset();
}

std::string ScriptWorldTest::start(const std::string &code)
{
	const std::string dir = tmp.sub("data") + DIR_DELIM + "mods" + DIR_DELIM + "fix";
	fs::createAllDirectories(dir);
	writeFile(dir + DIR_DELIM + "init.lua", code);
	try {
		// If this throws, L keeps its old value, null on a first start, and the error text is
		// returned below.
		state = startScripting(&server, tmp.sub("world"), server.mods);
		L = state.get();
		env.reset(new ServerEnvironment(new ServerMap(tmp.sub("world"), &server.gamedef), L,
		                                &server.gamedef, &emerger));
		// From here on the server's getEnv() answers with this environment; on a first start it is
		// still null while builtin.lua and the mod load.
		server.world_inventories.env = env.get();
		for (s16 z = -1; z <= 0; z++)
			for (s16 y = -1; y <= 0; y++)
				for (s16 x = -1; x <= 0; x++) {
					MapBlock *block =
					    env->getServerMap().createBlock(v3s16(x, y, z));
					fillBlock(block, MapNode(CONTENT_AIR));
					// Clears what creating and filling the block may have marked, so a modified
					// block later on is the test's doing.
					block->resetModified();
				}
		// Registered after the fill, so the recorder starts without events from the setup.
		env->getMap().registerReceiver(&map_events);
		scriptapi_add_environment(L, env.get());
	} catch (const std::exception &e) {
		return e.what();
	}
	return "";
}

std::string ScriptWorldTest::run(const std::string &code)
{
	if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 0, 0) != 0)
		return popMessage(L);
	return "";
}

std::string ScriptWorldTest::eval(const std::string &expression)
{
	const std::string code = "return tostring(" + expression + ")";
	if (luaL_loadstring(L, code.c_str()) != 0 || lua_pcall(L, 0, 1, 0) != 0)
		return "error: " + popMessage(L);
	return popMessage(L);
}

ServerRemotePlayer *ScriptWorldTest::addPlayer(const char *name, v3f pos)
{
	auto *player = new ServerRemotePlayer(env.get(), pos, 0, name);
	env->addPlayer(player);
	env->addActiveObject(player);
	return player;
}

void ScriptWorldTest::placeNode(v3s16 p, const char *name)
{
	MapBlockPtrMap modified;
	env->getMap().addNodeAndUpdate(p, MapNode(server.gamedef.ndef->getId(name)), modified);
}
