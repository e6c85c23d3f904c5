// A server for scripting tests: definitions and inventories that the test fills, and a
// record of every chat line, privilege query and player move the scripts cause. Pair it with
// a state from startScripting or createLuaState plus scriptapi_export.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "content/craftdef.h"
#include "content/inventory.h"
#include "content/inventorymanager.h"
#include "script/mods.h"
#include "script/scriptserver.h"
#include "support/fakegamedef.h"

// Player inventories by name and node metadata inventories by position; every query is
// recorded.
class FakeInventoryManager : public InventoryManager
{
public:
	using InventoryManager::getInventory;
	Inventory *getInventory(const InventoryAddress &address) override;
	void setInventoryModified(const InventoryAddress &address) override;

	std::map<std::string, Inventory> players;
	std::map<std::tuple<s16, s16, s16>, Inventory> nodes;
	std::vector<InventoryAddress> queried;
	std::vector<InventoryAddress> modified;
};

class FakeScriptServer : public IScriptServer
{
public:
	FakeScriptServer();

	IGameDef *getGameDef() override { return &gamedef; }
	IWritableNodeDefManager *getWritableNodeDefManager() override { return gamedef.ndef.get(); }
	IWritableToolDefManager *getWritableToolDefManager() override { return gamedef.tdef.get(); }
	IWritableCraftDefManager *getWritableCraftDefManager() override { return &craftdef; }
	IWritableCraftItemDefManager *getWritableCraftItemDefManager() override
	{
		return gamedef.cidef.get();
	}
	InventoryManager *getInventoryManager() override { return &inventories; }
	ServerEnvironment *getEnv() override { return nullptr; }

	void BroadcastChatMessage(const std::wstring &message) override;
	void tellPlayer(const std::string &name, const std::wstring &message) override;
	// From `privs`; 0 for a name not there.
	u64 getAuthPrivs(const std::string &name) override;
	// From `mods`, which startScripting fills.
	const ModSpec *findMod(const std::string &name) override;
	void SendMovePlayer(Player *player) override { moved_players.push_back(player); }

	FakeGameDef gamedef;
	CCraftDefManager craftdef;
	FakeInventoryManager inventories;
	std::map<std::string, u64> privs;
	std::vector<ModSpec> mods;

	std::vector<std::wstring> broadcasts;
	std::vector<std::pair<std::string, std::wstring>> told;
	std::vector<std::string> privs_queried;
	std::vector<Player *> moved_players;
};
