/*
 * Drives a test server with encoded commands and reads its answers from recording peers. Commands
 * go straight into ProcessData under the peer's server-side id, on the calling thread. Joining
 * builds on the init step, sends the second one and then waits for the answers. The file helpers
 * prepare mods in the temporary data directory and read the world's auth file.
 */
#include "support/commandfixture.h"

#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "support/filetext.h"
#include "util/constants.h"
#include "util/filesys.h"

void CommandTest::send(RecordingPeer &peer, const SharedBuffer<u8> &command)
{
	server->ProcessData(*command, command.getSize(), peer.server_peer_id);
}

void CommandTest::sendBytes(RecordingPeer &peer, const std::vector<u8> &bytes)
{
	send(peer, SharedBuffer<u8>(bytes.data(), static_cast<u32>(bytes.size())));
}

RecordingPeer &CommandTest::sendInit(const std::string &name, const std::string &password,
                                     u16 protocol, u8 ser_version)
{
	RecordingPeer &peer = addPeer();
	send(peer, encodeToServerInit(ser_version, name, password, protocol));
	return peer;
}

RecordingPeer &CommandTest::join(const std::string &name, const std::string &password)
{
	RecordingPeer &peer = sendInit(name, password);
	send(peer, encodeToServerInit2());
	// A chat message is taken as the sign that the join went through; collect() then picks up what
	// still follows it.
	peer.waitFor(TOCLIENT_CHAT_MESSAGE);
	peer.collect(100);
	return peer;
}

ServerRemotePlayer *CommandTest::playerOf(RecordingPeer &peer)
{
	// Null when the player found is of another type; a null from getPlayer stays null through the
	// cast.
	return dynamic_cast<ServerRemotePlayer *>(env().getPlayer(peer.server_peer_id));
}

std::wstring CommandTest::refusal(RecordingPeer &peer, int timeout_ms)
{
	const std::vector<u8> bytes = peer.waitFor(TOCLIENT_ACCESS_DENIED, timeout_ms);
	// There is nothing to decode when no refusal came, so to the caller that looks the same as a
	// refusal with an empty reason.
	if (bytes.empty())
		return L"";
	return decodeToClientAccessDenied(bytes.data(), static_cast<u32>(bytes.size()));
}

void CommandTest::writeTextureMod(const std::string &mod,
                                  const std::vector<std::pair<std::string, std::string>> &textures)
{
	const std::string dir = tmp.sub("data") + DIR_DELIM + "mods" + DIR_DELIM + mod;
	// Creating the deepest folder also creates the mod folder that init.lua goes into, so this
	// comes before the writes.
	fs::createAllDirectories(dir + DIR_DELIM + "textures");
	writeFile(dir + DIR_DELIM + "init.lua", "");
	for (const auto &texture : textures)
		writeFile(dir + DIR_DELIM + "textures" + DIR_DELIM + texture.first, texture.second);
}

std::string CommandTest::authText() const
{
	// Reads the disk at each call, so successive calls can show what the server has written in
	// between.
	return readFile(world + DIR_DELIM + "auth.txt");
}

std::vector<u16> commandNumbers(const std::vector<std::vector<u8>> &received)
{
	std::vector<u16> numbers;
	// A command too short for its two-byte number is listed as 0xffff, which keeps the result
	// index for index with `received`: sizes 2, 1 and 5 give a number, 65535 and a number.
	for (const std::vector<u8> &bytes : received)
		numbers.push_back(bytes.size() < 2 ? 0xffff : commandNumber(bytes.data()));
	return numbers;
}
