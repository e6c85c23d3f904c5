// A client logs into the dedicated server (the real program, started as a user would) over
// 127.0.0.1 as a peer would: login, join, texture transfer and the first blocks, then the
// files the server leaves when it is stopped with SIGINT.
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

#include "network/packet.h"
#include "network/socket.h"
#include "support/childprocess.h"
#include "support/filetext.h"
#include "support/serverfixture.h"
#include "support/tempdir.h"
#include "support/waituntil.h"
#include "util/constants.h"
#include "util/filesys.h"
#include "util/password.h"
#include "util/string.h"
#include "util/utility.h"
#include "version.h"

namespace
{

typedef std::vector<u8> Bytes;

const std::string ABC_DIGEST = "qZk+NkcGgWq6PiVxeFDCbJzQ2J0";

Bytes bytesOf(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

Bytes concat(std::initializer_list<Bytes> parts)
{
	Bytes out;
	for (const Bytes &part : parts)
		out.insert(out.end(), part.begin(), part.end());
	return out;
}

u16 numberOf(const Bytes &bytes)
{
	return bytes.size() < 2 ? 0xffff : commandNumber(bytes.data());
}

// Index of the first command after `from` with that number; received.size() when none.
size_t findFrom(const std::vector<Bytes> &received, size_t from, u16 command)
{
	for (size_t i = from; i < received.size(); i++)
		if (numberOf(received[i]) == command)
			return i;
	return received.size();
}

} // namespace

constexpr int START_DEADLINE_MS = 30000;
constexpr int EXIT_DEADLINE_MS = 30000;

// `<t>/inst/bin/voxelund` (a copy of the built program) with a data directory holding the
// smallest builtin.lua, run in `<t>/run` on `<t>/world` with `<t>/voxelund.conf`.
class ServerLoginTest : public ::testing::Test
{
protected:
	ServerLoginTest() : world(tmp.sub("world"))
	{
		initializeSockets();
		namespace stdfs = std::filesystem;
		const std::string bin = tmp.sub("inst") + DIR_DELIM + "bin";
		stdfs::create_directories(bin);
		stdfs::create_directories(tmp.sub("inst") + DIR_DELIM + "data");
		stdfs::create_directories(tmp.sub("run"));
		m_program = bin + DIR_DELIM + "voxelund";
		stdfs::copy_file(VOXELUND_BINARY, m_program);
		writeFile(tmp.sub("inst") + DIR_DELIM + "data" + DIR_DELIM + "builtin.lua",
		          MINIMAL_BUILTIN_LUA);
		writeFile(tmp.sub("voxelund.conf"), "fixed_map_seed = 12345\n");
		const std::string mod = world + DIR_DELIM + "worldmods" + DIR_DELIM + "testtex";
		fs::createAllDirectories(mod + DIR_DELIM + "textures");
		writeFile(mod + DIR_DELIM + "init.lua", "");
		writeFile(mod + DIR_DELIM + "textures" + DIR_DELIM + "test_abc.png", "abc");
	}

	// Starts the server on a free port; a run that cannot bind ends, and the next port is
	// tried. The peer that saw it serve.
	RecordingPeer &startServer()
	{
		for (int attempt = 0; attempt < 10; attempt++) {
			port = static_cast<u16>(40000 + (getpid() * 13 + attempt * 149) % 20000);
			m_server = std::make_unique<ChildProcess>(
			    m_program,
			    std::vector<std::string>{"--server", "--port", std::to_string(port),
			                             "--map-dir", world, "--config",
			                             tmp.sub("voxelund.conf")},
			    tmp.sub("run"), tmp.sub("stderr.txt"));
			RecordingPeer &peer = connect();
			if (waitUntil(
			        [&] { return peer.con.IsConnected() || !m_server->running(); },
			        START_DEADLINE_MS) &&
			    peer.con.IsConnected())
				return peer;
		}
		ADD_FAILURE() << "the server never served";
		return *peers.back();
	}

	// SIGINT, then its exit code.
	int stopServer()
	{
		m_server->signal(SIGINT);
		return m_server->wait(EXIT_DEADLINE_MS);
	}

	RecordingPeer &connect()
	{
		peers.push_back(std::make_unique<RecordingPeer>(port));
		return *peers.back();
	}

	static void send(RecordingPeer &peer, const SharedBuffer<u8> &command, u8 channel = 0,
	                 bool reliable = true)
	{
		peer.con.Send(con::PEER_ID_SERVER, channel, command, reliable);
	}

	// TOSERVER_INIT, unreliably every 2 s until answered with TOCLIENT_INIT or a refusal.
	static Bytes login(RecordingPeer &peer, const std::string &name,
	                   const std::string &password)
	{
		for (int attempt = 0; attempt < 5; attempt++) {
			send(peer, encodeToServerInit(25, name, password, PROTOCOL_VERSION), 0,
			     false);
			for (int i = 0; i < 100; i++) {
				peer.collect(20);
				if (peer.has(TOCLIENT_INIT))
					return peer.all(TOCLIENT_INIT)[0];
				if (peer.has(TOCLIENT_ACCESS_DENIED))
					return peer.all(TOCLIENT_ACCESS_DENIED)[0];
			}
		}
		return {};
	}

	static std::wstring refusalOf(const Bytes &bytes)
	{
		if (numberOf(bytes) != TOCLIENT_ACCESS_DENIED)
			return L"";
		return decodeToClientAccessDenied(bytes.data(), bytes.size());
	}

	TempDir tmp;
	std::string world;
	u16 port = 0;
	// Declared before the server, so they outlive its process.
	std::vector<std::unique_ptr<RecordingPeer>> peers;

private:
	std::string m_program;
	std::unique_ptr<ChildProcess> m_server;
};

TEST_F(ServerLoginTest, LoginJoinTexturesAndBlocks)
{
	RecordingPeer &alice = startServer();
	const Bytes init = login(alice, "alice", "");
	ASSERT_EQ(init.size(), 17u);
	EXPECT_EQ(Bytes(init.begin(), init.begin() + 3), (Bytes{0x00, 0x10, 0x15}));
	EXPECT_EQ(Bytes(init.begin() + 9, init.end()),
	          (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x39}));
	const Bytes move = alice.waitFor(TOCLIENT_MOVE_PLAYER);
	ASSERT_FALSE(move.empty());
	const ToClientMovePlayer moved = decodeToClientMovePlayer(move.data(), move.size());
	const v3s16 node = worldPosToNodePos(moved.position + v3f(0, 5, 0), BS);
	const std::optional<ToClientInit> fields = decodeToClientInit(init.data(), init.size());
	ASSERT_TRUE(fields);
	EXPECT_EQ(fields->player_node, node);

	const size_t join_start = alice.received.size();
	send(alice, encodeToServerInit2(), CHANNEL_BLOCKS);
	ASSERT_TRUE(waitUntil(
	    [&] {
		    alice.collect(10);
		    for (const Bytes &chat : alice.all(TOCLIENT_CHAT_MESSAGE))
			    if (decodeToClientChatMessage(chat.data(), chat.size()) ==
			        L"*** alice joined game")
				    return true;
		    return false;
	    },
	    10000));

	// The join in order; the step may send inventories, times, hit points and wielded
	// items in between.
	const std::vector<u16> order = {0x39, 0x3a, 0x3b, 0x3c, 0x27, 0x36, 0x33, 0x29, 0x30, 0x30};
	std::vector<size_t> at;
	size_t next = join_start;
	for (u16 command : order) {
		next = findFrom(alice.received, next, command);
		ASSERT_LT(next, alice.received.size()) << "missing " << command;
		at.push_back(next++);
	}
	const auto &r = alice.received;
	EXPECT_EQ(r[at[6]], (Bytes{0x00, 0x33, 0x14}));
	EXPECT_EQ(r[at[7]].size(), 4u);
	const std::vector<AnnouncedTexture> announced =
	    decodeToClientAnnounceTextures(r[at[3]].data(), r[at[3]].size());
	ASSERT_EQ(announced.size(), 1u);
	EXPECT_EQ(announced[0].name, "test_abc.png");
	EXPECT_EQ(announced[0].sha1_digest, ABC_DIGEST);
	const std::wstring status = decodeToClientChatMessage(r[at[8]].data(), r[at[8]].size());
	EXPECT_EQ(status.rfind(L"# Server: version=" + narrowToWide(VERSION_STRING), 0), 0u);
	EXPECT_NE(status.find(L"clients={alice,}"), std::wstring::npos);
	EXPECT_EQ(decodeToClientChatMessage(r[at[9]].data(), r[at[9]].size()),
	          L"*** alice joined game");

	// Nothing of the map before the textures are answered.
	alice.collect(300);
	EXPECT_FALSE(alice.has(TOCLIENT_BLOCKDATA));
	EXPECT_FALSE(alice.has(TOCLIENT_ACTIVE_OBJECT_REMOVE_ADD));
	send(alice, encodeToServerRequestTextures({"test_abc.png"}));
	EXPECT_EQ(alice.waitFor(TOCLIENT_TEXTURES),
	          concat({{0x00, 0x38, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x0c},
	                  bytesOf("test_abc.png"),
	                  {0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63}}));

	const v3s16 spawn_block = blockPosOfNode(node);
	size_t acknowledged = 0;
	bool got_spawn = false;
	// Every block is acknowledged, as a client does.
	waitUntil(
	    [&] {
		    alice.collect(10);
		    const std::vector<Bytes> blocks = alice.all(TOCLIENT_BLOCKDATA);
		    for (; acknowledged < blocks.size(); acknowledged++) {
			    const Bytes &b = blocks[acknowledged];
			    const auto data = decodeToClientBlockData(b.data(), b.size());
			    if (!data)
				    continue;
			    send(alice, encodeToServerGotBlocks({data->position}), CHANNEL_BLOCKS);
			    got_spawn = got_spawn || data->position == spawn_block;
		    }
		    return got_spawn;
	    },
	    30000);
	EXPECT_TRUE(got_spawn);

	RecordingPeer &spaced = connect();
	EXPECT_EQ(refusalOf(login(spaced, "a b", "")), L"Name contains unallowed characters");
	RecordingPeer &impostor = connect();
	EXPECT_EQ(refusalOf(login(impostor, "alice", hashPassword("alice", L"guess"))),
	          L"Invalid password");

	EXPECT_EQ(stopServer(), 0);
	EXPECT_EQ(readFile(world + DIR_DELIM + "auth.txt"), "alice::interact,shout\n");
	for (const char *file : {"ipban.txt", "env_meta.txt", "players/alice"})
		EXPECT_TRUE(fs::pathExists(world + DIR_DELIM + file)) << file;
}
