// A world for tests of what scripts reach: the shipped builtin.lua and a fixture mod run in
// a real Lua state, for a server whose environment is a server environment in a temporary
// world. Inventories resolve as the game server resolves them; every report of an inventory
// change and every map event is recorded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <lua.hpp>

#include "content/inventorymanager.h"
#include "environment/serverenvironment.h"
#include "map/map.h"
#include "script/scriptapi.h"
#include "support/datapaths.h"
#include "support/fakeemerger.h"
#include "support/fakescriptserver.h"
#include "support/tempdir.h"

class ServerRemotePlayer;

// Player inventories by name and node metadata inventories by position in `env`.
class WorldInventoryManager : public InventoryManager
{
public:
	using InventoryManager::getInventory;
	Inventory *getInventory(const InventoryAddress &address) override;
	void setInventoryModified(const InventoryAddress &address) override;

	ServerEnvironment *env = nullptr;
	std::vector<InventoryAddress> modified;
};

class WorldScriptServer : public FakeScriptServer
{
public:
	InventoryManager *getInventoryManager() override { return &world_inventories; }
	ServerEnvironment *getEnv() override { return world_inventories.env; }

	WorldInventoryManager world_inventories;
};

// Copies of the events the map dispatched, oldest first.
class MapEventRecorder : public MapEventReceiver
{
public:
	void receiveMapEditEvent(MapEditEvent *event) override { events.push_back(*event); }
	std::vector<MapEditEvent> events;
};

// Blocks (-1,-1,-1) to (0,0,0) are loaded, all air and clean. The definitions are the built-in nodes, the tool "pick" and the craft item
// "apple".
class ScriptWorldTest : public TempDirTest
{
protected:
	ScriptWorldTest();
	~ScriptWorldTest() override;

	// Loads builtin.lua and the fixture mod "fix" holding `code`, then makes the world and
	// hands it to the scripts; "" or the error text.
	std::string start(const std::string &code = "");
	// Runs the chunk; "" or the error message.
	std::string run(const std::string &code);
	// tostring() of the expression's value, or "error: " and the message.
	std::string eval(const std::string &expression);

	// A player in the environment with its standard lists, at `pos` (world units).
	ServerRemotePlayer *addPlayer(const char *name, v3f pos = v3f(0, 0, 0));
	// Places a node with its metadata (a chest, a furnace) at `p` through the map.
	void placeNode(v3s16 p, const char *name);

	WorldScriptServer server;
	FakeBackgroundBlockEmerger emerger;
	LuaStatePtr state;
	lua_State *L = nullptr;
	std::unique_ptr<ServerEnvironment> env;
	MapEventRecorder map_events;

private:
	DataPathsOverride m_paths;
};
