/*
 * Answers scripts from maps and lists that the test fills, and logs what they ask for or send.
 * Lookups hand out pointers into those containers, so changes a script makes to an inventory are
 * visible to the test directly.
 */
#include "support/fakescriptserver.h"

namespace
{
std::tuple<s16, s16, s16> positionKey(v3s16 p)
{
	return std::make_tuple(p.X, p.Y, p.Z);
}
} // namespace

Inventory *FakeInventoryManager::getInventory(const InventoryAddress &address)
{
	// Logged before the lookup, so queries that end in null are recorded too.
	queried.push_back(address);
	if (address.kind == INVENTORY_ADDRESS_PLAYER) {
		auto it = players.find(address.name);
		return it == players.end() ? nullptr : &it->second;
	}
	if (address.kind == INVENTORY_ADDRESS_NODEMETA) {
		auto it = nodes.find(positionKey(address.position));
		return it == nodes.end() ? nullptr : &it->second;
	}
	return nullptr;
}

void FakeInventoryManager::setInventoryModified(const InventoryAddress &address)
{
	modified.push_back(address);
}

FakeScriptServer::FakeScriptServer()
{
	// Points the game definition at the same craft manager that getWritableCraftDefManager
	// returns, so recipes registered through one are seen through the other.
	gamedef.craftdef = &craftdef;
}

void FakeScriptServer::BroadcastChatMessage(const std::wstring &message)
{
	broadcasts.push_back(message);
}

void FakeScriptServer::tellPlayer(const std::string &name, const std::wstring &message)
{
	told.emplace_back(name, message);
}

u64 FakeScriptServer::getAuthPrivs(const std::string &name)
{
	privs_queried.push_back(name);
	auto it = privs.find(name);
	return it == privs.end() ? 0 : it->second;
}

const ModSpec *FakeScriptServer::findMod(const std::string &name)
{
	for (const ModSpec &mod : mods) {
		if (mod.name == name)
			return &mod;
	}
	return nullptr;
}
