// The server's handling of client commands on hostile input. The first byte picks the
// sender (even: a peer that has logged in and joined, odd: a peer that has only connected),
// the rest is one received command, handed to Server::ProcessData as the reception would.
// Bad data may only end the command; nothing may abort, read out of bounds or loop.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include <unistd.h>

#include "environment/serverenvironment.h"
#include "network/conexceptions.h"
#include "server/protocol.h"
#include "server/server.h"
#include "support/filetext.h"
#include "support/fuzzcommands.h"
#include "support/minimalbuiltin.h"
#include "util/constants.h"
#include "util/defaultsettings.h"
#include "util/exceptions.h"
#include "util/filesys.h"
#include "util/porting.h"
#include "util/settings.h"

namespace
{

constexpr u32 PROTOCOL_ID = 0x4f457403;

std::string g_scratch;

void removeScratch()
{
	std::error_code ignored;
	std::filesystem::remove_all(g_scratch, ignored);
}

// A server on a loopback port with two client connections; the server's own thread stays
// stopped, so everything runs on the fuzzing thread.
class Harness
{
public:
	Harness()
	{
		char dir[] = "/tmp/voxelund-fuzz-XXXXXX";
		if (mkdtemp(dir) == nullptr)
			std::abort();
		g_scratch = dir;
		std::atexit(removeScratch);
		porting::path_data = g_scratch + DIR_DELIM + "data";
		porting::path_userdata = g_scratch + DIR_DELIM + "user";
		const std::string mod = porting::path_data + DIR_DELIM + "mods" + DIR_DELIM + "tex";
		const std::string textures = mod + DIR_DELIM + "textures";
		fs::createAllDirectories(textures);
		fs::createAllDirectories(porting::path_userdata);
		writeFile(porting::path_data + DIR_DELIM + "builtin.lua", MINIMAL_BUILTIN_LUA);
		writeFile(textures + DIR_DELIM + "a.png", "abc");
		writeFile(mod + DIR_DELIM + "init.lua", "");
		initializeSockets();
		fillDefaultSettings();

		server = std::make_unique<Server>(g_scratch + DIR_DELIM + "world", "");
		startOnFreePort();
		joined = connect();
		fresh = connect();
		send(joined,
		     encodeToServerInit(SER_FMT_VER_HIGHEST, "alice", "", PROTOCOL_VERSION));
		send(joined, encodeToServerInit2());
		const std::vector<PlayerInfo> players = server->getPlayerInfo();
		fuzzCheck(players.size() == 1 && players[0].id == joined.peer_id,
		          "the fuzzing peer did not log in");
	}

	struct Client {
		std::unique_ptr<con::Connection> con;
		u16 peer_id = 0;
	};

	void send(const Client &client, const SharedBuffer<u8> &command)
	{
		server->ProcessData(*command, command.getSize(), client.peer_id);
	}

	// Drops what the server sent, so the clients' queues stay small.
	void drain()
	{
		for (Client *client : {&joined, &fresh}) {
			try {
				SharedBuffer<u8> data;
				u16 from = 0;
				for (;;)
					client->con->Receive(from, data);
			} catch (con::NoIncomingDataException &) {
			}
		}
	}

	std::unique_ptr<Server> server;
	Client joined;
	Client fresh;

private:
	void startOnFreePort()
	{
		for (int attempt = 0; attempt < 50; attempt++) {
			try {
				m_port = static_cast<u16>(40000 +
				                          (getpid() * 11 + attempt * 137) % 20000);
				server->start(m_port);
				server->stop();
				return;
			} catch (SocketException &) {
			}
		}
		std::abort();
	}

	// A client the server has taken in. A fresh server gives ids in order from 2.
	Client connect()
	{
		Client client;
		const u16 expected_id = m_next_peer_id++;
		client.con = std::make_unique<con::Connection>(PROTOCOL_ID, 30.0f, nullptr);
		client.con->setTimeoutMs(0);
		client.con->Connect(Address(127, 0, 0, 1, m_port));
		for (int i = 0; i < 500 && client.peer_id == 0; i++) {
			try {
				server->Receive();
			} catch (con::NoIncomingDataException &) {
			}
			server->handlePeerChanges();
			if (client.con->IsConnected())
				client.peer_id = expected_id;
		}
		if (client.peer_id == 0)
			std::abort();
		return client;
	}

	u16 m_port = 0;
	u16 m_next_peer_id = con::PEER_ID_SERVER + 1;
};

Harness &harness()
{
	// Never destroyed: its threads may still run when the process exits.
	static Harness *h = new Harness();
	return *h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > con::MAX_MESSAGE_SIZE)
		return 0;
	Harness &h = harness();
	const Harness::Client &from = data[0] % 2 == 0 ? h.joined : h.fresh;
	SharedBuffer<u8> command(data + 1, static_cast<u32>(size - 1));
	try {
		h.send(from, command);
	} catch (con::InvalidIncomingDataException &) {
		// Left for the reception to log.
	}
	h.drain();
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	ToServerPlayerPos pos;
	pos.position = v3f(10, 20, 30);
	pos.yaw = 370;
	ToServerInteract interact;
	interact.pointed.type = POINTEDTHING_NODE;
	const SharedBuffer<u8> commands[] = {
	    encodeToServerInit(25, "bob", "", PROTOCOL_VERSION),
	    encodeToServerInit2(),
	    encodeToServerPlayerPos(pos),
	    encodeToServerGotBlocks({v3s16(0, 0, 0), v3s16(1, -1, 2)}),
	    encodeToServerDeletedBlocks({v3s16(0, 0, 0)}),
	    encodeToServerInventoryAction("Move 1 current_player main 0 current_player main 1"),
	    encodeToServerChatMessage(L"hello"),
	    encodeToServerSignNodeText({v3s16(0, 1, 0), "text"}),
	    encodeToServerDamage(3),
	    encodeToServerPassword({"", "x"}),
	    encodeToServerPlayerItem(2),
	    encodeToServerRespawn(),
	    encodeToServerInteract(interact),
	    encodeToServerRequestTextures({"a.png", "b.png", "a.png"}),
	};
	std::vector<std::string> seeds;
	for (const std::string &command : fuzzSeedsOf(commands))
		for (char sender : {'\0', '\1'})
			seeds.push_back(sender + command);
	return seeds;
}
