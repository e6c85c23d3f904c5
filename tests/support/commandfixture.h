// A test server whose peers speak the game protocol: commands handed to
// Server::ProcessData as the reception would hand them, the login and join of a named
// player, and the texture folders of fixture mods.
#pragma once

#include <string>
#include <vector>

#include "server/protocol.h"
#include "support/serverfixture.h"

class ServerRemotePlayer;

class CommandTest : public ServerTest
{
protected:
	// Handles `command` as if `peer` had sent it.
	void send(RecordingPeer &peer, const SharedBuffer<u8> &command);
	void sendBytes(RecordingPeer &peer, const std::vector<u8> &bytes);
	// A new peer that has sent TOSERVER_INIT.
	RecordingPeer &sendInit(const std::string &name, const std::string &password = "",
	                        u16 protocol = PROTOCOL_VERSION, u8 ser_version = 25);
	// A new peer logged in and joined (INIT and INIT2), its answers received.
	RecordingPeer &join(const std::string &name, const std::string &password = "");
	ServerRemotePlayer *playerOf(RecordingPeer &peer);
	// The reason of the peer's TOCLIENT_ACCESS_DENIED, waiting for it; "" when none came.
	std::wstring refusal(RecordingPeer &peer, int timeout_ms = 1000);
	// A mod under the data directory's "mods" with an empty init.lua; `textures` are file
	// names and contents of its "textures" folder.
	void writeTextureMod(const std::string &mod,
	                     const std::vector<std::pair<std::string, std::string>> &textures);
	std::string authText() const;
};

// The numbers of the recorded commands, in order.
std::vector<u16> commandNumbers(const std::vector<std::vector<u8>> &received);
