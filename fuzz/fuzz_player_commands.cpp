// The server's handling of a logged-in player's interactions, inventory actions, chat lines
// (chat commands included) and sign texts on hostile input. The first input byte chooses the
// player's privileges, the rest is one received command. Bad data may only end in
// SerializationError, where the server drops the command.
#include <filesystem>
#include <memory>

#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "map/content_nodemeta.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "network/socket.h"
#include "server/server.h"
#include "support/fuzzcommands.h"
#include "util/defaultsettings.h"
#include "util/exceptions.h"
#include "util/porting.h"
#include "util/settings.h"

// The server's friend for tests, here for this program alone.
class ServerTestAccess
{
public:
	static void addClient(Server &s, u16 peer_id)
	{
		auto client = std::make_unique<RemoteClient>();
		client->peer_id = peer_id;
		client->serialization_version = SER_FMT_VER_HIGHEST;
		s.m_clients[peer_id] = std::move(client);
	}
	static AuthManager &auth(Server &s) { return s.m_authmanager; }
	static void handle(Server &s, ServerRemotePlayer *p, u16 command, const u8 *d, u32 n)
	{
		switch (command) {
		case TOSERVER_INTERACT:
			s.handleInteract(p, p->peer_id, d, n);
			return;
		case TOSERVER_INVENTORY_ACTION:
			s.handleInventoryAction(p, d, n);
			return;
		case TOSERVER_CHAT_MESSAGE:
			s.handleChatMessage(p, p->peer_id, d, n);
			return;
		case TOSERVER_SIGNNODETEXT:
			s.handleSignNodeText(p, d, n);
			return;
		}
	}
};

namespace
{

constexpr u16 PEER_ID = 2;
const v3s16 BLOCK(0, 0, 0);
const v3s16 CHEST(3, 2, 3);
const v3s16 SIGN(4, 2, 3);
// Privileges by the first byte's low two bits.
const u64 PRIVS[] = {0, PRIV_INTERACT | PRIV_SHOUT, PRIV_ALL & ~PRIV_SERVER, PRIV_ALL};

struct FuzzServer {
	FuzzServer()
	{
		char dir[] = "/tmp/voxelund-fuzz-XXXXXX";
		if (mkdtemp(dir) == nullptr)
			std::abort();
		root = dir;
		// The server lives as long as the process; only its directory is cleaned up.
		static std::string cleanup;
		cleanup = root;
		std::atexit([] {
			std::error_code ignored;
			std::filesystem::remove_all(cleanup, ignored);
		});
		initializeSockets();
		fillDefaultSettings();
		porting::initializePaths();
		porting::path_userdata = root;
		server = std::make_unique<Server>(root + DIR_DELIM + "world", "");
		ServerTestAccess::addClient(*server, PEER_ID);
		ServerEnvironment &env = *server->getEnv();
		env.getServerMap().createBlock(BLOCK);
		player = new ServerRemotePlayer(&env, v3f(30, 30, 30), PEER_ID, "fuzzer");
		env.addPlayer(player);
	}

	// The same world for every input: an air block with a chest and a sign.
	void reset(u8 selector)
	{
		ServerMap &map = server->getEnv()->getServerMap();
		MapBlock *block = map.findBlock(BLOCK);
		for (s16 i = 0; i < MAP_BLOCKSIZE * MAP_BLOCKSIZE * MAP_BLOCKSIZE; i++)
			block->setNodeNoCheck(v3s16(i % 16, i / 16 % 16, i / 256),
			                      MapNode(CONTENT_AIR));
		map.setNodeMetadata(CHEST, new ChestNodeMetadata(server.get()));
		map.setNodeMetadata(SIGN, new SignNodeMetadata(server.get(), ""));
		player->resetInventory();
		player->setPosition(v3f(30, 30, 30));
		player->m_last_good_position = v3f(30, 30, 30);
		g_settings.set("creative_mode", selector & 0x4 ? "true" : "false");
		ServerTestAccess::auth(*server).add("fuzzer");
	}

	std::string root;
	std::unique_ptr<Server> server;
	ServerRemotePlayer *player = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static FuzzServer *fuzz = new FuzzServer();
	if (size < 3 || size > con::MAX_MESSAGE_SIZE)
		return 0;
	fuzz->reset(data[0]);
	fuzz->server->setAuthPrivs("fuzzer", PRIVS[data[0] & 0x3]);
	try {
		ServerTestAccess::handle(*fuzz->server, fuzz->player, commandNumber(data + 1),
		                         data + 1, static_cast<u32>(size - 1));
	} catch (const SerializationError &) {
	} catch (const LuaError &) {
		// Stopped by the server's reception, like a malformed command.
	}
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	const auto node = [](u8 action, v3s16 under, v3s16 above) {
		ToServerInteract fields;
		fields.action = action;
		fields.pointed.type = POINTEDTHING_NODE;
		fields.pointed.node_under = under;
		fields.pointed.node_above = above;
		return encodeToServerInteract(fields);
	};
	const SharedBuffer<u8> commands[] = {
	    node(0, v3s16(3, 1, 3), v3s16(3, 2, 3)),
	    node(2, v3s16(2, 2, 2), v3s16(2, 3, 2)),
	    node(3, v3s16(2, 2, 2), v3s16(2, 3, 2)),
	    node(4, v3s16(2, 2, 2), v3s16(2, 3, 2)),
	    encodeToServerInventoryAction("Move 0 current_player main 0 nodemeta:3,2,3 0 0"),
	    encodeToServerInventoryAction("Move 0 current_player craftresult 0 current_player "
	                                  "craftresult 0"),
	    encodeToServerInventoryAction("Drop 0 current_player main 0"),
	    encodeToServerChatMessage(L"hello"),
	    encodeToServerChatMessage(L"/help"),
	    encodeToServerChatMessage(L"/#time -1"),
	    encodeToServerChatMessage(L"/teleport 1,2,3"),
	    encodeToServerChatMessage(L"/grant fuzzer interact,shout"),
	    encodeToServerChatMessage(L"/privs fuzzer"),
	    encodeToServerChatMessage(L"/me waves"),
	    encodeToServerChatMessage(L"/setpassword fuzzer x"),
	    encodeToServerChatMessage(L"/unban 10.0.0.1"),
	    encodeToServerSignNodeText({SIGN, "text"}),
	};
	std::vector<std::string> seeds;
	for (u8 selector : {0x1, 0x3, 0x5})
		for (const SharedBuffer<u8> &command : commands)
			seeds.push_back(std::string(1, static_cast<char>(selector)) +
			                fuzzBytesOf(command));
	return seeds;
}
