// Everything the scripting layer reaches of the server: definitions to fill, inventories,
// chat, privileges, mods and the world. The server implements it; the scripts find it in the
// registry under "voxelund_server".
//
// Called only on the thread that holds the server's environment mutex.
#pragma once

#include <string>

#include "util/irrlichttypes.h"

class IGameDef;
class IWritableNodeDefManager;
class IWritableToolDefManager;
class IWritableCraftDefManager;
class IWritableCraftItemDefManager;
class InventoryManager;
class Player;
class ServerEnvironment;
struct ModSpec;

class IScriptServer
{
public:
	virtual ~IScriptServer() = default;

	// The managers stay owned by the server.
	virtual IGameDef *getGameDef() = 0;
	virtual IWritableNodeDefManager *getWritableNodeDefManager() = 0;
	virtual IWritableToolDefManager *getWritableToolDefManager() = 0;
	virtual IWritableCraftDefManager *getWritableCraftDefManager() = 0;
	virtual IWritableCraftItemDefManager *getWritableCraftItemDefManager() = 0;
	// Finds inventories by location and hears of their changes.
	virtual InventoryManager *getInventoryManager() = 0;
	// NULL until the world exists.
	virtual ServerEnvironment *getEnv() = 0;

	// The text, unchanged, to every client that completed the handshake.
	virtual void BroadcastChatMessage(const std::wstring &message) = 0;
	// "Server: -!- " + message to the named player, when connected.
	virtual void tellPlayer(const std::string &name, const std::wstring &message) = 0;
	// The stored privilege bits of the name; 0 for a name without entry.
	virtual u64 getAuthPrivs(const std::string &name) = 0;
	// The loaded mod of that name, borrowed, or NULL.
	virtual const ModSpec *findMod(const std::string &name) = 0;
	// Tells the player's client its position, pitch and yaw.
	virtual void SendMovePlayer(Player *player) = 0;
};
