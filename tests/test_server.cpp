#include "server/server.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "content/craftdef.h"
#include "content/inventory.h"
#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "map/content_nodemeta.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "network/conexceptions.h"
#include "support/filetext.h"
#include "support/logcapture.h"
#include "support/serverfixture.h"
#include "support/testobjects.h"
#include "util/constants.h"
#include "util/exceptions.h"
#include "util/filesys.h"
#include "util/password.h"
#include "util/porting.h"
#include "util/profiler.h"
#include "util/settings.h"
#include "util/string.h"
#include "util/utility.h"
#include "version.h"

namespace
{

typedef std::vector<u8> Bytes;

// The texts of the lines at `level` that start with one of `prefixes`, in order.
std::vector<std::string> linesStartingWith(const LogCapture &log,
                                           const std::vector<std::string> &prefixes)
{
	std::vector<std::string> found;
	for (const std::string &text : log.texts())
		for (const std::string &prefix : prefixes)
			if (text.compare(0, prefix.size(), prefix) == 0) {
				found.push_back(text);
				break;
			}
	return found;
}

std::wstring chatText(const Bytes &bytes)
{
	return decodeToClientChatMessage(bytes.data(), bytes.size());
}

std::vector<std::wstring> chatLines(const RecordingPeer &peer)
{
	std::vector<std::wstring> lines;
	for (const Bytes &bytes : peer.all(TOCLIENT_CHAT_MESSAGE))
		lines.push_back(chatText(bytes));
	return lines;
}

// The profiler's printed value for `name`, -1 when it is not listed.
float profilerValue(const std::string &name)
{
	std::ostringstream os;
	g_profiler.print(os);
	std::istringstream is(os.str());
	for (std::string line; std::getline(is, line);) {
		if (line.find("  " + name + ": ") != 0)
			continue;
		return stringToFloat(line.substr(line.find_last_of("- ") + 1));
	}
	return -1;
}

void writeMod(const std::string &mods_dir, const std::string &name, const std::string &init,
              const std::string &depends = "")
{
	const std::string dir = mods_dir + DIR_DELIM + name;
	fs::createAllDirectories(dir);
	writeFile(dir + DIR_DELIM + "init.lua", init);
	if (!depends.empty())
		writeFile(dir + DIR_DELIM + "depends.txt", depends);
}

} // namespace

// Construction

class ServerConstructionTest : public ServerTest
{
protected:
	std::string modsDir() const { return tmp.sub("data") + DIR_DELIM + "mods"; }
	std::string builtinPath() const { return tmp.sub("data") + DIR_DELIM + "builtin.lua"; }
};

TEST_F(ServerConstructionTest, LogsItsStepsInOrderAndLoadsMetadataOnlyWhenPresent)
{
	writeMod(modsDir(), "alpha", "", "beta");
	writeMod(modsDir(), "beta", "");
	const std::vector<std::string> prefixes = {"Mod search paths:", "    ", "Server: Initializing",
	                                           "Server: Loading"};
	for (bool with_meta : {false, true}) {
		SCOPED_TRACE(with_meta);
		LogCapture log(LOGLEVEL_INFO);
		{
			Server s(world, "");
			std::vector<std::string> expected = {
			    "Mod search paths:",
			    "    " + tmp.sub("data") + DIR_DELIM + "mods",
			    "    " + world + DIR_DELIM + "worldmods",
			    "    " + tmp.sub("user") + DIR_DELIM + "usermods",
			    "Server: Initializing scripting",
			    "Server: Loading builtin Lua stuff from \"" + builtinPath() + "\"",
			    "Server: Loading mod \"beta\"",
			    "Server: Loading mod \"alpha\""};
			if (with_meta)
				expected.push_back("Server: Loading environment metadata");
			expected.push_back("Server: Loading players");
			EXPECT_EQ(linesStartingWith(log, prefixes), expected);
		}
		// The first server's destruction wrote env_meta.txt for the second.
		EXPECT_TRUE(fs::pathExists(world + DIR_DELIM + "env_meta.txt"));
	}
}

TEST_F(ServerConstructionTest, BrokenScriptsThrowModErrorAndLaterModsNeverRun)
{
	const std::string marker = tmp.sub("second_ran");
	writeMod(modsDir(), "first", "this is not lua");
	writeMod(modsDir(), "second", "io.open([[" + marker + "]], 'w'):close()", "first");
	const std::string first_init = modsDir() + DIR_DELIM + "first" + DIR_DELIM + "init.lua";
	struct Case {
		const char *name;
		bool break_builtin;
		std::string path;
	} cases[] = {{"builtin", true, builtinPath()}, {"mod", false, first_init}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		writeFile(builtinPath(), c.break_builtin ? "(" : MINIMAL_BUILTIN_LUA);
		LogCapture log;
		try {
			Server s(world, "");
			ADD_FAILURE() << "constructed";
		} catch (const ModError &e) {
			EXPECT_EQ(std::string(e.what()), "ModError: Failed to load and run " + c.path);
		}
		EXPECT_TRUE(log.has(LOGLEVEL_ERROR, "Server: Failed to load and run " + c.path));
		EXPECT_FALSE(fs::pathExists(marker));
	}
}

// Start and stop

TEST_F(ServerTest, StartAndStop)
{
	startServer();
	{
		LogCapture log(LOGLEVEL_INFO);
		server->start(port);
		server->start(port);
		server->stop();
		EXPECT_EQ(linesStartingWith(log, {"Server: St", "Server: Th"}),
		          (std::vector<std::string>{"Server: Started on port " + std::to_string(port),
		                                    "Server: Started on port " + std::to_string(port),
		                                    "Server: Stopping and waiting threads",
		                                    "Server: Threads stopped"}));
	}
	{
		const std::string other_world = tmp.sub("other");
		fs::createAllDirectories(other_world);
		Server second(other_world, "");
		LogCapture log(LOGLEVEL_INFO);
		EXPECT_THROW(second.start(port), SocketException);
		EXPECT_FALSE(log.textContains("Server: Started"));
	}

	server->step(5.0f);
	server->step(0.5f);
	const f32 before = ServerTestAccess::uptime(*server);
	server->AsyncRunStep();
	EXPECT_NEAR(ServerTestAccess::uptime(*server) - before, 2.5, 1e-5);
}

// Peer changes

TEST_F(ServerTest, PeerRemovals)
{
	struct Case {
		const char *name;
		bool with_player;
		bool timeout;
		const wchar_t *chat;
		const char *action;
	} cases[] = {
	    {"leaves", true, false, L"*** bob left game", "bob leaves game. List of players: alice "},
	    {"times out", true, true, L"*** bob left game (timed out)",
	     "bob times out. List of players: alice "},
	    {"no player", false, false, nullptr, nullptr},
	};
	startServer();
	addPlayer("alice");
	RecordingPeer &alice = *peers.back();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ServerRemotePlayer *bob = nullptr;
		if (c.with_player) {
			bob = addPlayer("bob");
			// A returning bob is the same player.
			ASSERT_EQ(bob, env().getPlayer("bob"));
		} else {
			addPeer();
		}
		const u16 id = peers.back()->server_peer_id;
		RemoteClient &leaving = client(*peers.back());

		auto *known = new TestObject(&env(), v3f(0, 0, 0));
		known->static_allowed = false;
		const u16 known_id = env().addActiveObject(known);
		known->m_known_by_count = 1;
		auto *unknown = new TestObject(&env(), v3f(0, 0, 0));
		unknown->static_allowed = false;
		const u16 unknown_id = env().addActiveObject(unknown);
		leaving.m_known_objects = {known_id, unknown_id, 999};

		alice.received.clear();
		LogCapture log(LOGLEVEL_INFO);
		con::Peer gone(id, Address());
		server->deletingPeer(&gone, c.timeout);
		EXPECT_NE(ServerTestAccess::clients(*server).count(id), 0u);
		server->handlePeerChanges();

		EXPECT_EQ(ServerTestAccess::clients(*server).count(id), 0u);
		EXPECT_EQ(known->m_known_by_count, 0);
		EXPECT_EQ(unknown->m_known_by_count, 0);
		if (c.with_player) {
			EXPECT_EQ(env().getPlayer("bob"), bob);
			EXPECT_EQ(bob->peer_id, 0);
			EXPECT_TRUE(bob->m_removed);
			EXPECT_EQ(chatText(alice.waitFor(TOCLIENT_CHAT_MESSAGE)), c.chat);
			EXPECT_TRUE(log.has(LOGLEVEL_ACTION, c.action));
		} else {
			alice.collect(200);
			EXPECT_FALSE(alice.has(TOCLIENT_CHAT_MESSAGE));
			EXPECT_TRUE(linesStartingWith(log, {"bob "}).empty());
		}
		known->m_removed = true;
		unknown->m_removed = true;
	}
}

// Accounts

TEST_F(ServerTest, Privileges)
{
	settings.set("name", "alice");
	startServer();
	AuthManager &auth = ServerTestAccess::auth(*server);
	auth.add("alice");
	auth.setPrivs("alice", PRIV_SHOUT);
	auth.add("bob");
	auth.setPrivs("bob", PRIV_SHOUT | PRIV_INTERACT);
	ServerRemotePlayer *alice = addPlayer("alice");
	ServerRemotePlayer *bob = addPlayer("bob");

	EXPECT_EQ(server->getPlayerPrivs(nullptr), 0u);
	EXPECT_EQ(server->getPlayerPrivs(alice), PRIV_ALL);
	EXPECT_EQ(server->getAuthPrivs("alice"), PRIV_SHOUT);
	EXPECT_EQ(server->getPlayerPrivs(bob), PRIV_SHOUT | PRIV_INTERACT);
	{
		DstreamCapture capture;
		EXPECT_EQ(server->getAuthPrivs("x"), 0u);
		server->setAuthPrivs("y", PRIV_BAN);
		EXPECT_NE(capture.text().find("WARNING: Auth not found for x"), std::string::npos);
		EXPECT_NE(capture.text().find("WARNING: Auth not found for y"), std::string::npos);
	}
	EXPECT_FALSE(auth.exists("y"));
}

TEST_F(ServerTest, SettingAPasswordCreatesTheAccountAndSavesAtOnce)
{
	settings.set("default_privs", "interact, shout");
	startServer();
	LogCapture log(LOGLEVEL_INFO);
	server->setPlayerPassword("newbie", L"secret");
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Server: adding player newbie to auth manager"));
	const std::string file = readFile(world + DIR_DELIM + "auth.txt");
	EXPECT_NE(file.find("newbie:" + hashPassword("newbie", L"secret") + ":" +
	                    privilegeBitsToText(PRIV_INTERACT | PRIV_SHOUT)),
	          std::string::npos)
	    << file;
	EXPECT_FALSE(ServerTestAccess::auth(*server).isModified());
	EXPECT_FALSE(log.textContains("secret"));

	// An unwritable auth.txt keeps the change in memory for the periodic save.
	ASSERT_TRUE(fs::removeRecursive(world + DIR_DELIM + "auth.txt"));
	ASSERT_TRUE(fs::createDirectory(world + DIR_DELIM + "auth.txt"));
	server->setPlayerPassword("newbie", L"other");
	EXPECT_TRUE(ServerTestAccess::auth(*server).isModified());
	EXPECT_TRUE(log.textContains("Server: Failed to save auth.txt"));
	EXPECT_EQ(ServerTestAccess::auth(*server).getPassword("newbie"),
	          hashPassword("newbie", L"other"));
}

TEST_F(ServerTest, TellPlayerReachesConnectedPlayersOnly)
{
	startServer();
	addPlayer("alice");
	RecordingPeer &alice = *peers.back();
	ServerRemotePlayer *bob = addPlayer("bob");
	RecordingPeer &bob_peer = *peers.back();
	bob->peer_id = 0;

	server->tellPlayer("bob", L"to bob");
	server->tellPlayer("nobody", L"to nobody");
	server->tellPlayer("alice", L"hi");
	EXPECT_EQ(chatText(alice.waitFor(TOCLIENT_CHAT_MESSAGE)), L"Server: -!- hi");
	bob_peer.collect(200);
	EXPECT_EQ(chatLines(alice), std::vector<std::wstring>{L"Server: -!- hi"});
	EXPECT_TRUE(chatLines(bob_peer).empty());
	bob->peer_id = bob_peer.server_peer_id;
}

// Inventories and edit events

TEST_F(ServerTest, InventoryLocations)
{
	startServer();
	ServerRemotePlayer *alice = addPlayer("alice");
	addPlayer("bob");
	ServerMap &map = env().getServerMap();
	MapBlock *block = map.createBlock(v3s16(0, 0, 0));
	const v3s16 chest_pos(1, 2, 3), bare_pos(4, 2, 3);
	map.setNodeMetadata(chest_pos, new ChestNodeMetadata(server.get()));
	Inventory *chest = map.getNodeMetadata(chest_pos)->getInventory();

	InventoryAddress none, player, unknown_player, node, bare_node;
	player.kind = unknown_player.kind = INVENTORY_ADDRESS_PLAYER;
	player.name = "alice";
	unknown_player.name = "carol";
	node.kind = bare_node.kind = INVENTORY_ADDRESS_NODEMETA;
	node.position = chest_pos;
	bare_node.position = bare_pos;
	EXPECT_EQ(server->getInventory(none), nullptr);
	EXPECT_EQ(server->getInventory(player), &alice->inventory);
	EXPECT_EQ(server->getInventory(unknown_player), nullptr);
	EXPECT_EQ(server->getInventory(node), chest);
	EXPECT_EQ(server->getInventory(bare_node), nullptr);

	server->setInventoryModified(player);
	EXPECT_TRUE(alice->m_inventory_not_sent);

	block->resetModified();
	for (RecordingPeer *peer : {peers[0].get(), peers[1].get()}) {
		ServerTestAccess::blocksSent(client(*peer))[v3s16(0, 0, 0)] = true;
		ServerTestAccess::nearestUnsent(client(*peer)) = 3;
	}
	server->setInventoryModified(node);
	EXPECT_EQ(block->getModified(), MapBlock::WRITE_NEEDED);
	EXPECT_EQ(block->getModifiedReason(), "unknown");
	for (RecordingPeer *peer : {peers[0].get(), peers[1].get()}) {
		EXPECT_TRUE(ServerTestAccess::blocksSent(client(*peer)).empty());
		EXPECT_EQ(ServerTestAccess::nearestUnsent(client(*peer)), 0);
	}
}

TEST_F(ServerTest, MapEditEventsAreQueuedUnlessIgnored)
{
	startServer();
	MapEditEvent event;
	event.type = MEET_ADDNODE;
	event.known_by_peer = 7;
	server->receiveMapEditEvent(&event);
	EXPECT_EQ(ServerTestAccess::unsentEdits(*server), 1u);

	bool flag = false;
	{
		MapEditEventIgnorer outer(&flag);
		EXPECT_TRUE(flag);
		{
			MapEditEventIgnorer inner(&flag);
		}
		EXPECT_TRUE(flag);
	}
	EXPECT_FALSE(flag);

	// The map's own edits reach the queue through the registration.
	env().getServerMap().createBlock(v3s16(0, 0, 0));
	EXPECT_TRUE(env().getMap().placeNodeAndNotify(v3s16(1, 1, 1), MapNode(CONTENT_AIR)));
	EXPECT_EQ(ServerTestAccess::unsentEdits(*server), 2u);
}

// RemoteClient

TEST(RemoteClientTest, BlockBookkeeping)
{
	RemoteClient c;
	c.peer_id = 4;
	const v3s16 a(1, 2, 3), b(0, 0, 1);

	c.GotBlock(a);
	EXPECT_EQ(ServerTestAccess::excessGotBlocks(c), 1u);
	c.SentBlock(b);
	{
		LogCapture log(LOGLEVEL_INFO);
		c.SentBlock(b);
		EXPECT_TRUE(log.has(LOGLEVEL_INFO,
		                    "RemoteClient::SentBlock(): Sent block already in m_blocks_sending"));
	}
	EXPECT_EQ(c.SendingCount(), 1u);
	c.GotBlock(b);
	EXPECT_EQ(c.SendingCount(), 0u);
	EXPECT_EQ(ServerTestAccess::excessGotBlocks(c), 1u);
	EXPECT_EQ(ServerTestAccess::blocksSent(c).size(), 2u);

	ServerTestAccess::nearestUnsent(c) = 5;
	c.SetBlocksNotSent(MapBlockPtrMap());
	EXPECT_EQ(ServerTestAccess::nearestUnsent(c), 0);
	c.SentBlock(a);
	ServerTestAccess::nearestUnsent(c) = 5;
	c.SetBlockNotSent(a);
	EXPECT_EQ(ServerTestAccess::nearestUnsent(c), 0);
	EXPECT_EQ(c.SendingCount(), 0u);
	EXPECT_EQ(ServerTestAccess::blocksSent(c).count(a), 0u);

	std::ostringstream os;
	c.PrintInfo(os);
	EXPECT_EQ(os.str(), "RemoteClient 4: m_blocks_sent.size()=1, m_blocks_sending.size()=0, "
	                    "m_nearest_unsent_d=0, m_excess_gotblocks=1\n");
	EXPECT_EQ(ServerTestAccess::excessGotBlocks(c), 0u);
}
