/*
 * Drives a Server through its public calls and through ServerTestAccess, then checks what its
 * clients receive, what it logs and what it writes into the world directory. The usual course is
 * to start the server, join recording peers, perform one action or step, and wait for packets; the
 * newest peer is peers.back(). Packets take time to arrive, so waitFor() awaits those expected,
 * while a packet's absence is asserted only after collect() has listened for a while. Tables of
 * cases often share one server, which is why their loops first reset positions, flags and received
 * packets.
 */
#include "server/server.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "content/content_mapnode.h"
#include "content/craftdef.h"
#include "content/inventory.h"
#include "content/nodedef.h"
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
				// A line that matches two prefixes is listed once.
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
		// The colon after the name keeps a longer name with the same beginning from matching.
		if (line.find("  " + name + ": ") != 0)
			continue;
		// The value is whatever follows the last space or dash on the line.
		return stringToFloat(line.substr(line.find_last_of("- ") + 1));
	}
	return -1;
}

// Creates the mod's directory with its init.lua, and a depends.txt only when dependencies are
// given.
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
	// alpha needs beta, so beta must load first although its name sorts later.
	writeMod(modsDir(), "alpha", "", "beta");
	writeMod(modsDir(), "beta", "");
	// The four spaces pick up the indented search paths listed below their heading.
	const std::vector<std::string> prefixes = {"Mod search paths:", "    ",
	                                           "Server: Initializing", "Server: Loading"};
	for (bool with_meta : {false, true}) {
		SCOPED_TRACE(with_meta);
		LogCapture log(LOGLEVEL_INFO);
		{
			// The inner block ends the server's life before the file check, since it is the
			// destructor that writes env_meta.txt. The log is read while the server still exists,
			// so shutdown lines are not in it.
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
	// The dependency fixes the order, so the broken mod is reached before this one. Lua's [[ ]]
	// quotes take the path literally, so backslashes in it are not escapes.
	writeMod(modsDir(), "second", "io.open([[" + marker + "]], 'w'):close()", "first");
	const std::string first_init = modsDir() + DIR_DELIM + "first" + DIR_DELIM + "init.lua";
	struct Case {
		const char *name;
		bool break_builtin;
		std::string path;
	} cases[] = {{"builtin", true, builtinPath()}, {"mod", false, first_init}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A lone bracket is a syntax error. The second case puts the working builtin back, so that
		// the mod is the first thing to fail.
		writeFile(builtinPath(), c.break_builtin ? "(" : MINIMAL_BUILTIN_LUA);
		LogCapture log;
		try {
			Server s(world, "");
			ADD_FAILURE() << "constructed";
		} catch (const ModError &e) {
			EXPECT_EQ(std::string(e.what()),
			          "ModError: Failed to load and run " + c.path);
		}
		EXPECT_TRUE(log.has(LOGLEVEL_ERROR, "Server: Failed to load and run " + c.path));
		// The marker would exist if the second mod had run after the failure.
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
		// Starting a running server is allowed and logs a second start, but no stop line in
		// between.
		server->start(port);
		server->stop();
		EXPECT_EQ(linesStartingWith(log, {"Server: St", "Server: Th"}),
		          (std::vector<std::string>{
		              "Server: Started on port " + std::to_string(port),
		              "Server: Started on port " + std::to_string(port),
		              "Server: Stopping and waiting threads", "Server: Threads stopped"}));
	}
	{
		const std::string other_world = tmp.sub("other");
		fs::createAllDirectories(other_world);
		Server second(other_world, "");
		LogCapture log(LOGLEVEL_INFO);
		// The first server still holds the port after stop(), so binding it again throws, and the
		// start line is not logged.
		EXPECT_THROW(second.start(port), SocketException);
		EXPECT_FALSE(log.textContains("Server: Started"));
	}

	// step() only adds up time, and AsyncRunStep() consumes the sum. One call counts for at most 2
	// seconds, so 5.0 and 0.5 make 2.5.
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
	    {"leaves", true, false, L"*** bob left game",
	     "bob leaves game. List of players: alice "},
	    {"times out", true, true, L"*** bob left game (timed out)",
	     "bob times out. List of players: alice "},
	    {"no player", false, false, nullptr, nullptr},
	};
	startServer();
	addPlayer("alice");
	RecordingPeer &alice = *peers.back();
	// alice stays connected through all cases as the witness who must, or must not, hear of the
	// departure.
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
		// One client, the leaving one, knows this object, so its count must fall to 0.
		known->m_known_by_count = 1;
		// This object is on the client's list although its count is 0 already; the count must not
		// drop below that.
		auto *unknown = new TestObject(&env(), v3f(0, 0, 0));
		unknown->static_allowed = false;
		const u16 unknown_id = env().addActiveObject(unknown);
		// No object has the id 999; the removal has to pass over it.
		leaving.m_known_objects = {known_id, unknown_id, 999};

		alice.received.clear();
		LogCapture log(LOGLEVEL_INFO);
		con::Peer gone(id, Address());
		server->deletingPeer(&gone, c.timeout);
		// deletingPeer() only queues the change. The client stays in the table until
		// handlePeerChanges() runs.
		EXPECT_NE(ServerTestAccess::clients(*server).count(id), 0u);
		server->handlePeerChanges();

		EXPECT_EQ(ServerTestAccess::clients(*server).count(id), 0u);
		EXPECT_EQ(known->m_known_by_count, 0);
		EXPECT_EQ(unknown->m_known_by_count, 0);
		if (c.with_player) {
			// The player object outlives the connection: it is kept with peer id 0, which marks it
			// as offline, so that a returning player finds it again.
			EXPECT_EQ(env().getPlayer("bob"), bob);
			EXPECT_EQ(bob->peer_id, 0);
			EXPECT_TRUE(bob->m_removed);
			EXPECT_EQ(chatText(alice.waitFor(TOCLIENT_CHAT_MESSAGE)), c.chat);
			EXPECT_TRUE(log.has(LOGLEVEL_ACTION, c.action));
		} else {
			// Without a player there is nobody to announce, so no chat line and no action line may
			// appear.
			alice.collect(200);
			EXPECT_FALSE(alice.has(TOCLIENT_CHAT_MESSAGE));
			EXPECT_TRUE(linesStartingWith(log, {"bob "}).empty());
		}
		// Marked as removed so that the objects do not linger into the next case.
		known->m_removed = true;
		unknown->m_removed = true;
	}
}

// Accounts

TEST_F(ServerTest, Privileges)
{
	// The player named in this setting gets every privilege, whatever the account says.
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
	// The two calls differ on purpose: getPlayerPrivs() applies the override for the named player,
	// while getAuthPrivs() reports what the account holds.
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
	// Setting privileges warns about a missing account and does not create it.
	EXPECT_FALSE(auth.exists("y"));
}

TEST_F(ServerTest, SettingAPasswordCreatesTheAccountAndSavesAtOnce)
{
	settings.set("default_privs", "interact, shout");
	startServer();
	LogCapture log(LOGLEVEL_INFO);
	server->setPlayerPassword("newbie", L"secret");
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Server: adding player newbie to auth manager"));
	// No step has run, so the file can only have been written by the call itself.
	const std::string file = readFile(world + DIR_DELIM + "auth.txt");
	EXPECT_NE(file.find("newbie:" + hashPassword("newbie", L"secret") + ":" +
	                    privilegeBitsToText(PRIV_INTERACT | PRIV_SHOUT)),
	          std::string::npos)
	    << file;
	// A successful save clears the modified mark, so the periodic save has nothing left to do.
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
	// Peer id 0 makes bob count as offline, although his test connection is still open and would
	// record anything sent to it.
	bob->peer_id = 0;

	server->tellPlayer("bob", L"to bob");
	server->tellPlayer("nobody", L"to nobody");
	// Sent last, so when it arrives the two earlier calls have been dealt with as well.
	server->tellPlayer("alice", L"hi");
	EXPECT_EQ(chatText(alice.waitFor(TOCLIENT_CHAT_MESSAGE)), L"Server: -!- hi");
	bob_peer.collect(200);
	EXPECT_EQ(chatLines(alice), std::vector<std::wstring>{L"Server: -!- hi"});
	EXPECT_TRUE(chatLines(bob_peer).empty());
	// Puts the id back, so that player and connection match again before the fixture takes them
	// down.
	bob->peer_id = bob_peer.server_peer_id;
}

// Inventories and edit events

TEST_F(ServerTest, InventoryLocations)
{
	startServer();
	ServerRemotePlayer *alice = addPlayer("alice");
	addPlayer("bob");
	ServerMap &map = env().getServerMap();
	// The block has to exist before metadata can be attached to one of its nodes.
	MapBlock *block = map.createBlock(v3s16(0, 0, 0));
	const v3s16 chest_pos(1, 2, 3), bare_pos(4, 2, 3);
	map.setNodeMetadata(chest_pos, new ChestNodeMetadata(server.get()));
	Inventory *chest = map.getNodeMetadata(chest_pos)->getInventory();

	// These cover an address with no kind set, a known and an unknown player, and a node with and
	// without metadata. The unresolvable ones must give null.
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
	// A player's inventory is only flagged here; the packet goes out in a later step.
	EXPECT_TRUE(alice->m_inventory_not_sent);

	// Clears the mark left by creating the block, so that WRITE_NEEDED below can only come from
	// the call.
	block->resetModified();
	for (RecordingPeer *peer : {peers[0].get(), peers[1].get()}) {
		ServerTestAccess::blocksSent(client(*peer))[v3s16(0, 0, 0)] = true;
		// A value other than 0 makes the reset visible.
		ServerTestAccess::nearestUnsent(client(*peer)) = 3;
	}
	server->setInventoryModified(node);
	EXPECT_EQ(block->getModified(), MapBlock::WRITE_NEEDED);
	EXPECT_EQ(block->getModifiedReason(), "unknown");
	for (RecordingPeer *peer : {peers[0].get(), peers[1].get()}) {
		// Changed metadata travels with its block, so each client must forget having received it
		// and start its search from the nearest distance again.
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
			// The inner guard finds the flag already set and leaves it alone when it ends. Only
			// the guard that set the flag clears it; otherwise edits would be reported again while
			// the outer scope is still running.
			MapEditEventIgnorer inner(&flag);
		}
		EXPECT_TRUE(flag);
	}
	EXPECT_FALSE(flag);

	// The map's own edits reach the queue through the registration.
	env().getServerMap().createBlock(v3s16(0, 0, 0));
	EXPECT_TRUE(env().getMap().placeNodeAndNotify(v3s16(1, 1, 1), MapNode(CONTENT_AIR)));
	// One event comes from the direct call above and one from the placed node; creating the block
	// adds none.
	EXPECT_EQ(ServerTestAccess::unsentEdits(*server), 2u);
}

// RemoteClient

TEST(RemoteClientTest, BlockBookkeeping)
{
	RemoteClient c;
	c.peer_id = 4;
	const v3s16 a(1, 2, 3), b(0, 0, 1);

	// Confirming a block that was never sent counts as an excess, yet the block is still recorded
	// as sent.
	c.GotBlock(a);
	EXPECT_EQ(ServerTestAccess::excessGotBlocks(c), 1u);
	c.SentBlock(b);
	{
		LogCapture log(LOGLEVEL_INFO);
		// Sending a block that is still on its way is logged and does not add a second entry.
		c.SentBlock(b);
		EXPECT_TRUE(
		    log.has(LOGLEVEL_INFO,
		            "RemoteClient::SentBlock(): Sent block already in m_blocks_sending"));
	}
	EXPECT_EQ(c.SendingCount(), 1u);
	// The confirmation moves b from the sending list to the sent list and leaves the excess count
	// alone.
	c.GotBlock(b);
	EXPECT_EQ(c.SendingCount(), 0u);
	EXPECT_EQ(ServerTestAccess::excessGotBlocks(c), 1u);
	EXPECT_EQ(ServerTestAccess::blocksSent(c).size(), 2u);

	ServerTestAccess::nearestUnsent(c) = 5;
	// Even an empty set of blocks resets the search distance.
	c.SetBlocksNotSent(MapBlockPtrMap());
	EXPECT_EQ(ServerTestAccess::nearestUnsent(c), 0);
	c.SentBlock(a);
	ServerTestAccess::nearestUnsent(c) = 5;
	// Takes the block off both lists, the one being sent and the one already sent.
	c.SetBlockNotSent(a);
	EXPECT_EQ(ServerTestAccess::nearestUnsent(c), 0);
	EXPECT_EQ(c.SendingCount(), 0u);
	EXPECT_EQ(ServerTestAccess::blocksSent(c).count(a), 0u);

	std::ostringstream os;
	c.PrintInfo(os);
	// Only b is still listed as sent. Printing reads the excess count and then clears it, so the
	// number covers the time since the last print.
	EXPECT_EQ(os.str(), "RemoteClient 4: m_blocks_sent.size()=1, m_blocks_sending.size()=0, "
	                    "m_nearest_unsent_d=0, m_excess_gotblocks=1\n");
	EXPECT_EQ(ServerTestAccess::excessGotBlocks(c), 0u);
}

// The step

class ServerStepTest : public ServerTest
{
protected:
	ServerStepTest()
	{
		// At speed 96 the clock moves 24000 * 96 / 86400 = 26.67 units per second; the time tests
		// work from this rate.
		settings.set("time_speed", "96");
		startServer();
	}

	// A still object of the environment at `pos` (world units) with the preset id.
	TestObject *addObject(u16 id, v3f pos)
	{
		auto *obj = new TestObject(&env(), pos);
		obj->static_allowed = false;
		obj->setId(id);
		// The environment has to keep the preset id, because expected packets spell it out byte by
		// byte.
		EXPECT_EQ(env().addActiveObject(obj), id);
		return obj;
	}
};

TEST_F(ServerStepTest, ShortStepsOnlyCountTheCall)
{
	g_profiler.clear();
	const u32 time = env().getTimeOfDay();
	// Half a millisecond is too short to act on: the call is counted, but neither the clock nor
	// the uptime moves.
	server->step(0.0005f);
	server->AsyncRunStep();
	EXPECT_EQ(profilerValue("Server::AsyncRunStep (num)"), 1);
	// Accepts 0 as well as the -1 that profilerValue() gives for a name that is not listed.
	EXPECT_LE(profilerValue("Server::AsyncRunStep with dtime (num)"), 0);
	EXPECT_EQ(env().getTimeOfDay(), time);
	EXPECT_EQ(ServerTestAccess::uptime(*server), 0);
}

TEST_F(ServerStepTest, TimeOfDayAdvancesAtTheConfiguredSpeed)
{
	// One second at speed 96 is worth 26.67 units and shows as 26. 3000 steps of 0.03 seconds are
	// 90 seconds, or 2400 units, which come out right only if fractions are carried from step to
	// step. Zero and negative speeds stop the clock.
	struct Case {
		const char *speed;
		float dtime;
		int steps;
		int advance;
	} cases[] = {{"96", 1.0f, 1, 26},
	             {"96", 0.03f, 3000, 2400},
	             {"0", 1.0f, 10, 0},
	             {"-5", 1.0f, 10, 0}};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.speed) + " x" + std::to_string(c.steps));
		settings.set("time_speed", c.speed);
		env().setTimeOfDay(1000);
		// A remainder left by the previous case would shift the result by up to one unit.
		ServerTestAccess::timeCounter(*server) = 0;
		for (int i = 0; i < c.steps; i++)
			runStep(c.dtime);
		EXPECT_NEAR((int)env().getTimeOfDay() - 1000, c.advance, c.steps > 1 ? 1 : 0);
		// With speed 0 the time per unit would be a division by zero; the counter must not take up
		// infinity or NaN.
		EXPECT_TRUE(std::isfinite(ServerTestAccess::timeCounter(*server)));
	}
	// The remainder of one 96-speed second is carried, not dropped.
	settings.set("time_speed", "96");
	ServerTestAccess::timeCounter(*server) = 0;
	runStep(1.0f);
	// The 0.67 units left over are kept as time: 0.67 / 26.67 = 0.025 seconds.
	EXPECT_NEAR(ServerTestAccess::timeCounter(*server), (26.6667f - 26) / 26.6667f, 1e-3);
}

TEST_F(ServerStepTest, TimeOfDayGoesToEveryPeerAtItsInterval)
{
	settings.set("time_send_interval", "1");
	for (const char *speed : {"96", "0"}) {
		SCOPED_TRACE(speed);
		settings.set("time_speed", speed);
		// The clients go before their server, and a fresh server is started for each speed so that
		// the send timer starts anew. Speed 0 shows that a stopped clock is still sent.
		peers.clear();
		server.reset();
		startServer();
		// This peer has no player, but gets the time all the same.
		RecordingPeer &anonymous = addPeer();
		addPlayer("bob");
		RecordingPeer &bob = *peers.back();
		// The first step sends at once, without waiting for the interval.
		runStep(0.05f);
		const u16 time = env().getTimeOfDay();
		// A two-byte command comes first, then the time with its high byte first.
		const Bytes expected = {0x00, 0x29, (u8)(time >> 8), (u8)(time & 0xff)};
		EXPECT_EQ(anonymous.waitFor(TOCLIENT_TIME_OF_DAY), expected);
		EXPECT_EQ(bob.waitFor(TOCLIENT_TIME_OF_DAY), expected);

		bob.received.clear();
		// 0.5 seconds stay below the interval of 1; the following 0.6 bring the sum to 1.1 and
		// trigger the next packet.
		runStep(0.5f);
		bob.collect(150);
		EXPECT_FALSE(bob.has(TOCLIENT_TIME_OF_DAY));
		runStep(0.6f);
		EXPECT_FALSE(bob.waitFor(TOCLIENT_TIME_OF_DAY).empty());
	}
}

TEST_F(ServerStepTest, MovementCheck)
{
	// Distances are covered within one 2-second step. Sideways, 999 passes and 1100 does not;
	// rising 1001 is too much as well, but falling is not limited, so even 5000 passes.
	struct Case {
		const char *name;
		v3f to;
		bool reset;
	} cases[] = {{"1100 horizontally", v3f(1100, 0, 0), true},
	             {"falling 5000", v3f(0, -5000, 0), false},
	             {"999 horizontally", v3f(0, 0, 999), false},
	             {"rising 1001", v3f(0, 1001, 0), true}};
	ServerRemotePlayer *bob = addPlayer("bob");
	RecordingPeer &peer = *peers.back();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case starts from the origin with a fresh reference position and age, because the
		// check measures the distance from the last good position.
		bob->setPosition(v3f(0, 0, 0));
		bob->m_last_good_position = v3f(0, 0, 0);
		bob->m_last_good_position_age = 0;
		bob->setPosition(c.to);
		peer.received.clear();
		LogCapture log(LOGLEVEL_ACTION);
		runStep(2.0f);
		// A move that passes becomes the new reference; one that fails puts both positions back to
		// the old one.
		EXPECT_EQ(bob->getPosition(), c.reset ? v3f(0, 0, 0) : c.to);
		EXPECT_EQ(bob->m_last_good_position, c.reset ? v3f(0, 0, 0) : c.to);
		EXPECT_EQ(log.has(LOGLEVEL_ACTION, "Player bob moved too fast; resetting position"),
		          c.reset);
		if (c.reset) {
			// The client has moved on its own side already, so it must be told to go back.
			EXPECT_FALSE(peer.waitFor(TOCLIENT_MOVE_PLAYER).empty());
		}
	}
}

TEST_F(ServerStepTest, PlayersAreRefreshed)
{
	ServerRemotePlayer *bob = addPlayer("bob");
	RecordingPeer &peer = *peers.back();
	runStep(0.05f);
	// The first step puts the player's object into the world.
	EXPECT_TRUE(bob->m_is_in_environment);
	EXPECT_NE(bob->getId(), 0);
	EXPECT_EQ(env().getActiveObject(bob->getId()), bob);

	bob->m_inventory_not_sent = true;
	bob->m_hp_not_sent = true;
	bob->hp = 13;
	runStep(0.05f);
	EXPECT_FALSE(bob->m_inventory_not_sent);
	EXPECT_FALSE(bob->m_hp_not_sent);
	EXPECT_FALSE(peer.waitFor(TOCLIENT_INVENTORY).empty());
	// The command, then the hit points in a single byte.
	EXPECT_EQ(peer.waitFor(TOCLIENT_HP), (Bytes{0x00, 0x33, 13}));

	// Out of the world without being dead: back with a new id on the step that took it out.
	bob->m_removed = true;
	runStep(0.6f);
	EXPECT_TRUE(bob->m_is_in_environment);
	EXPECT_FALSE(bob->m_removed);
	EXPECT_EQ(env().getActiveObject(bob->getId()), bob);

	// A script may set the hit points to 0: the next step applies the death.
	bob->hp = 0;
	LogCapture log(LOGLEVEL_INFO);
	runStep(0.05f);
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Server::HandlePlayerHP(): Player bob dies"));
	// Dying leaves the player waiting until a respawn is asked for.
	EXPECT_TRUE(bob->m_awaiting_respawn);
}

TEST_F(ServerStepTest, ClientListEveryThirtySeconds)
{
	addPlayer("bob");
	const u16 id = peers.back()->server_peer_id;
	LogCapture log(LOGLEVEL_INFO);
	// 14 steps of 2 seconds make 28; the next one reaches 30. Longer steps would not help, since
	// one step counts for 2 seconds at most.
	for (int i = 0; i < 14; i++)
		runStep(2.0f);
	EXPECT_FALSE(log.has(LOGLEVEL_INFO, "Players:"));
	runStep(2.0f);
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Players:"));
	EXPECT_TRUE(
	    log.has(LOGLEVEL_INFO, "* bob\tRemoteClient " + std::to_string(id) +
	                               ": m_blocks_sent.size()=0, m_blocks_sending.size()=0,"
	                               " m_nearest_unsent_d=0, m_excess_gotblocks=0"));
}

TEST_F(ServerStepTest, ActiveObjectsAndTheirMessages)
{
	addPlayer("bob", v3f(0, 0, 0));
	RecordingPeer &bob = *peers.back();
	// Objects are announced only to clients that have their definitions. carol is left without
	// them on purpose.
	client(bob).definitions_sent = true;
	addPlayer("carol", v3f(0, 0, 0));
	RecordingPeer &carol = *peers.back();
	runStep(0.5f);
	// bob knows the two players now, and their first positions went out.
	EXPECT_EQ(client(bob).m_known_objects.size(), 2u);
	EXPECT_FALSE(bob.waitFor(TOCLIENT_ACTIVE_OBJECT_REMOVE_ADD).empty());
	// Picks up packets still on their way before clearing, so that none of them is taken for a
	// result of the next step.
	bob.collect(200);
	bob.received.clear();
	// Only the object at 100 is within bob's range; the one at 10000 must not appear in the
	// packet.
	TestObject *near = addObject(5, v3f(100, 0, 0));
	addObject(6, v3f(10000, 0, 0));
	{
		LogCapture log(LOGLEVEL_INFO);
		runStep(0.05f);
		// After the command come the count of removed objects, 0, and of added ones, 1, then the
		// id 5 and the object's type byte.
		const Bytes expected = {0x00, 0x31, 0x00, 0x00, 0x00, 0x01, 0x00,
		                        0x05, 42,   0x00, 0x00, 0x00, 0x00};
		EXPECT_EQ(bob.waitFor(TOCLIENT_ACTIVE_OBJECT_REMOVE_ADD), expected);
		EXPECT_TRUE(log.has(
		    LOGLEVEL_INFO,
		    "Server: Sent object remove/add: 0 removed, 1 added, packet size is 13"));
	}
	bob.collect(200);
	bob.received.clear();
	EXPECT_EQ(near->m_known_by_count, 1);

	// bob does not know object 6, so its message must reach no packet sent to him.
	env().getActiveObject(6)->m_messages_out.pushBack(ActiveObjectMessage(6, true, "zz"));
	near->m_messages_out.pushBack(ActiveObjectMessage(5, true, "ab"));
	// The two messages for object 5 differ in their second argument, and so they go out in
	// separate packets.
	near->m_messages_out.pushBack(ActiveObjectMessage(5, false, "c"));
	runStep(0.05f);
	bob.collect(300);
	EXPECT_FALSE(bob.has(TOCLIENT_ACTIVE_OBJECT_REMOVE_ADD));
	// Each message carries the object id, the length and the text: 0x0005, 0x0002, "ab".
	EXPECT_EQ(bob.all(TOCLIENT_ACTIVE_OBJECT_MESSAGES),
	          (std::vector<Bytes>{{0x00, 0x32, 0x00, 0x05, 0x00, 0x02, 'a', 'b'},
	                              {0x00, 0x32, 0x00, 0x05, 0x00, 0x01, 'c'}}));
	// A client without definitions hears of no object.
	EXPECT_FALSE(carol.has(TOCLIENT_ACTIVE_OBJECT_REMOVE_ADD));
	EXPECT_FALSE(carol.has(TOCLIENT_ACTIVE_OBJECT_MESSAGES));

	// Moving away makes bob forget it.
	bob.received.clear();
	// At 5000 the object is out of range, so the step must take it off the client's list and lower
	// its count.
	near->setBasePosition(v3f(5000, 0, 0));
	runStep(0.05f);
	// One object removed, id 5, and none added.
	EXPECT_EQ(bob.waitFor(TOCLIENT_ACTIVE_OBJECT_REMOVE_ADD),
	          (Bytes{0x00, 0x31, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00}));
	EXPECT_EQ(near->m_known_by_count, 0);
	EXPECT_EQ(client(bob).m_known_objects.count(5), 0u);
}

TEST_F(ServerStepTest, NodeEditsGoSinglyToNearClientsAndAsBlocksToFarOnes)
{
	// The distance for single packets depends on how many edits are waiting: with two, 30 nodes is
	// near and 31 far; with five, 5 is near and 6 far. The two players stand on either side of the
	// limit.
	struct Case {
		const char *name;
		int edits;
		float near_distance;
		float far_distance;
	} cases[] = {{"two edits", 2, 30, 31}, {"five edits", 5, 5, 6}};
	const v3s16 node(0, 0, 0);
	const v3s16 block(0, 0, 0);
	addPlayer("near");
	RecordingPeer &near = *peers.back();
	addPlayer("far");
	RecordingPeer &far = *peers.back();
	// Out of the way: the edits the spawn search's generation made.
	runStep(0.05f);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		dynamic_cast<ServerRemotePlayer *>(env().getPlayer("near"))
		    ->setPosition(v3f(c.near_distance * BS, 0, 0));
		dynamic_cast<ServerRemotePlayer *>(env().getPlayer("far"))
		    ->setPosition(v3f(0, 0, c.far_distance * BS));
		for (RecordingPeer *peer : {&near, &far}) {
			peer->received.clear();
			// Both clients are recorded as holding the block; whether that record survives tells
			// the two treatments apart.
			ServerTestAccess::blocksSent(client(*peer))[block] = true;
		}
		for (int i = 0; i < c.edits; i++) {
			MapEditEvent event;
			// Alternating the types gives both kinds of packet even with two edits.
			event.type = i % 2 == 0 ? MEET_ADDNODE : MEET_REMOVENODE;
			event.position = node;
			event.node = MapNode(CONTENT_AIR);
			event.changed_blocks[block] = false;
			server->receiveMapEditEvent(&event);
		}
		LogCapture log(LOGLEVEL_INFO);
		runStep(0.05f);
		EXPECT_EQ(ServerTestAccess::unsentEdits(*server), 0u);
		EXPECT_FALSE(near.waitFor(TOCLIENT_ADDNODE).empty());
		EXPECT_FALSE(near.waitFor(TOCLIENT_REMOVENODE).empty());
		// The near client got the changes one by one, so its copy of the block stays valid.
		EXPECT_EQ(ServerTestAccess::blocksSent(client(near)).count(block), 1u);
		far.collect(150);
		EXPECT_FALSE(far.has(TOCLIENT_ADDNODE));
		EXPECT_FALSE(far.has(TOCLIENT_REMOVENODE));
		// Taking the block off the sent list makes the server send it whole later on, with all the
		// edits in it.
		EXPECT_EQ(ServerTestAccess::blocksSent(client(far)).count(block), 0u);
		EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Server: MapEditEvents:"));
	}
}

TEST_F(ServerStepTest, OtherEditsMarkBlocksNotSentForEveryone)
{
	addPlayer("alice");
	addPlayer("bob");
	runStep(0.05f);
	const v3s16 meta_block(1, 0, 0), other_block(0, 2, 0);
	for (auto &peer : peers)
		for (v3s16 p : {meta_block, other_block})
			ServerTestAccess::blocksSent(client(*peer))[p] = true;
	MapEditEvent meta, other, unknown;
	meta.type = MEET_BLOCK_NODE_METADATA_CHANGED;
	// A metadata event names its block in position, whereas MEET_OTHER lists blocks in
	// changed_blocks.
	meta.position = meta_block;
	other.type = MEET_OTHER;
	other.changed_blocks[other_block] = false;
	// A number outside the known types must be logged and otherwise ignored.
	unknown.type = static_cast<MapEditEventType>(9);
	for (MapEditEvent *event : {&meta, &other, &unknown})
		server->receiveMapEditEvent(event);
	LogCapture log(LOGLEVEL_INFO);
	runStep(0.05f);
	for (auto &peer : peers)
		EXPECT_TRUE(ServerTestAccess::blocksSent(client(*peer)).empty());
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Server: MEET_BLOCK_NODE_METADATA_CHANGED"));
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Server: MEET_OTHER"));
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "WARNING: Server: Unknown MapEditEvent 9"));
}

TEST_F(ServerStepTest, LiquidsMarkTheirBlocksNotSent)
{
	// The water node used below gets its id here.
	defineBuiltinNodes(server->getWritableNodeDefManager());
	// The spawn search generated the ground around the player.
	ServerRemotePlayer *bob = addPlayer("bob", std::nullopt);
	runStep(0.05f);
	// One node above the player's own position, which lies in ground the spawn search has
	// generated.
	const v3s16 water = worldPosToNodePos(bob->getPosition(), BS) + v3s16(0, 1, 0);
	const v3s16 block = blockPosOfNode(water);
	MapBlockPtrMap modified;
	env().getMap().addNodeAndUpdate(
	    water, MapNode(server->getNodeDefManager()->getId("water_source")), modified);
	// A reference to the client's live list, so the steps below change what it shows.
	std::map<v3s16, bool> &sent = ServerTestAccess::blocksSent(client(*peers.back()));
	sent[block] = true;
	runStep(0.5f);
	// Flowing liquid is not handled in every step. The first half second is too early, the second
	// one brings it due.
	EXPECT_EQ(sent.count(block), 1u);
	runStep(0.5f);
	EXPECT_EQ(sent.count(block), 0u);
}

TEST_F(ServerStepTest, SavesAtTheIntervalAndRetriesFailedStores)
{
	ServerRemotePlayer *bob = addPlayer("bob");
	(void)bob;
	// Creates the account and saves it at once, so that auth.txt exists and can be replaced by a
	// directory below.
	server->setPlayerPassword("bob", L"pw");
	const std::string auth_path = world + DIR_DELIM + "auth.txt";
	const std::string ban_path = world + DIR_DELIM + "ipban.txt";
	// Changed after that save, so there is something for the periodic save to write.
	ServerTestAccess::auth(*server).setPrivs("bob", PRIV_BAN);
	ServerTestAccess::bans(*server).add("10.0.0.1", "mallory");
	// auth.txt cannot be replaced while a directory stands at its name.
	ASSERT_TRUE(fs::removeRecursive(auth_path));
	ASSERT_TRUE(fs::createDirectory(auth_path));

	LogCapture log;
	// 5.0 seconds in all are not yet enough for a save, while the 0.5 that follow are. The time is
	// split up because one step counts for at most 2 seconds.
	runStep(2.0f);
	runStep(2.0f);
	runStep(1.0f);
	EXPECT_FALSE(log.textContains("Server: Failed to save"));
	runStep(0.5f);
	EXPECT_TRUE(log.textContains("Server: Failed to save auth.txt"));
	// The failed store stays marked as modified, which is what makes the next interval try again.
	// The other files are still written in the same pass.
	EXPECT_TRUE(ServerTestAccess::auth(*server).isModified());
	EXPECT_NE(readFile(ban_path).find("10.0.0.1|mallory"), std::string::npos);
	EXPECT_TRUE(fs::pathExists(world + DIR_DELIM + "players" + DIR_DELIM + "bob"));
	EXPECT_TRUE(fs::pathExists(world + DIR_DELIM + "env_meta.txt"));
	EXPECT_TRUE(fs::pathExists(world + DIR_DELIM + "map.sqlite"));

	// With the obstacle gone, 6 more seconds reach the next interval and the retry succeeds.
	ASSERT_TRUE(fs::removeRecursive(auth_path));
	for (int i = 0; i < 3; i++)
		runStep(2.0f);
	EXPECT_FALSE(ServerTestAccess::auth(*server).isModified());
	EXPECT_NE(readFile(auth_path).find("bob:"), std::string::npos);
}

// Senders

TEST_F(ServerTest, NodeChangesPerClientVersionAndDistance)
{
	startServer();
	addPlayer("old", v3f(0, 0, 0), 9);
	RecordingPeer &old_peer = *peers.back();
	addPlayer("new", v3f(0, 0, 0), 21);
	RecordingPeer &new_peer = *peers.back();
	server->sendAddNode(v3s16(1, 2, 3), MapNode(CONTENT_AIR));
	// The command and position take 8 bytes. The node itself takes 2 more for the older version
	// and 3 for the newer.
	EXPECT_EQ(old_peer.waitFor(TOCLIENT_ADDNODE).size(), 10u);
	EXPECT_EQ(new_peer.waitFor(TOCLIENT_ADDNODE).size(), 11u);

	// The limit passed below is 30 nodes, or 300 world units: exactly 300 still counts as near,
	// 310 does not.
	env().getPlayer("old")->setPosition(v3f(300, 0, 0));
	env().getPlayer("new")->setPosition(v3f(0, 310, 0));
	std::vector<u16> far;
	server->sendRemoveNode(v3s16(0, 0, 0), 0, &far, 30);
	// A distant peer gets no packet; its id is handed back so that the caller can send it the
	// whole block.
	EXPECT_EQ(far, std::vector<u16>{new_peer.server_peer_id});
	EXPECT_EQ(old_peer.waitFor(TOCLIENT_REMOVENODE),
	          (Bytes{0x00, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
	// The peer that made the change already has it.
	far.clear();
	server->sendAddNode(v3s16(0, 0, 0), MapNode(CONTENT_AIR), old_peer.server_peer_id, &far,
	                    30);
	EXPECT_EQ(far, std::vector<u16>{new_peer.server_peer_id});
	old_peer.collect(150);
	// Only the packet from the first sendAddNode() call is there, so nothing was sent for the
	// peer's own change.
	EXPECT_EQ(old_peer.all(TOCLIENT_ADDNODE).size(), 1u);
}

TEST_F(ServerTest, ChatDeathscreenAndMoveSenders)
{
	startServer();
	RecordingPeer &anonymous = addPeer();
	ServerRemotePlayer *bob = addPlayer("bob");
	RecordingPeer &peer = *peers.back();

	server->BroadcastChatMessage(L"hello");
	EXPECT_EQ(chatText(peer.waitFor(TOCLIENT_CHAT_MESSAGE)), L"hello");
	anonymous.collect(150);
	// Broadcast chat goes to peers that have a player; this one never joined with one.
	EXPECT_FALSE(anonymous.has(TOCLIENT_CHAT_MESSAGE));

	Server::SendDeathscreen(ServerTestAccess::con(*server), peer.server_peer_id, v3f(1, 2, 3));
	const Bytes deathscreen = peer.waitFor(TOCLIENT_DEATHSCREEN);
	ASSERT_GE(deathscreen.size(), 3u);
	EXPECT_EQ(deathscreen[2], 0);

	bob->setPosition(v3f(10, 20, 30));
	bob->setPitch(1.5f);
	bob->setYaw(2);
	LogCapture log(LOGLEVEL_INFO);
	server->SendMovePlayer(bob);
	EXPECT_TRUE(log.has(LOGLEVEL_INFO,
	                    "Server sending TOCLIENT_MOVE_PLAYER pos=(10,20,30) pitch=1.5 yaw=2"));
	const Bytes move = peer.waitFor(TOCLIENT_MOVE_PLAYER);
	const ToClientMovePlayer fields = decodeToClientMovePlayer(move.data(), move.size());
	EXPECT_EQ(fields.position, v3f(10, 20, 30));
}

// Players

namespace
{

InventoryItem *item(Server &server, const std::string &text)
{
	return InventoryItem::deSerializeFromString(text, &server);
}

// An empty slot gives an empty string, so that the tests can compare without a null check.
std::string itemText(InventoryList *list, u32 slot)
{
	InventoryItem *it = list->getItem(slot);
	return it ? it->getItemString() : "";
}

} // namespace

TEST_F(ServerTest, EmergePlayer)
{
	startServer();
	ServerRemotePlayer *alice = addPlayer("alice");
	const u16 alice_id = peers.back()->server_peer_id;
	{
		LogCapture log(LOGLEVEL_INFO);
		// Both are refused without side effects: a name that is already connected, and a peer id
		// that belongs to another player.
		EXPECT_EQ(server->emergePlayer("alice", 77), nullptr);
		EXPECT_EQ(server->emergePlayer("zed", alice_id), nullptr);
		EXPECT_TRUE(log.has(LOGLEVEL_INFO, "emergePlayer(): Player already connected"));
		EXPECT_TRUE(log.has(
		    LOGLEVEL_INFO,
		    "emergePlayer(): Player with wrong name but same peer_id already exists"));
		EXPECT_EQ(env().getPlayer("zed"), nullptr);
	}

	// Offline, alice keeps where she was and what she carried.
	alice->setPosition(v3f(50, 60, 70));
	alice->inventory.getList("main")->addItem(item(*server, "craft \"stick\" 4"));
	// Marks alice as offline; otherwise the next call would be refused like the first.
	alice->peer_id = 0;
	EXPECT_EQ(server->emergePlayer("alice", 78), alice);
	EXPECT_EQ(alice->peer_id, 78);
	EXPECT_EQ(alice->getPosition(), v3f(50, 60, 70));
	EXPECT_EQ(itemText(alice->inventory.getList("main"), 0), "craft \"stick\" 4");
	alice->peer_id = alice_id;

	LogCapture log(LOGLEVEL_INFO);
	Player *newcomer = server->emergePlayer("newcomer", 79);
	ASSERT_NE(newcomer, nullptr);
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Server: Finding spawn place for player \"newcomer\""));
	EXPECT_EQ(newcomer->peer_id, 79);
	// No connection exists for peer 79, so the player is set offline again before the fixture is
	// taken down.
	newcomer->peer_id = 0;
}

TEST_F(ServerTest, CreativeJoinsKeepTheRealInventoryInThePlayerFile)
{
	settings.set("creative_mode", "true");
	startServer();
	ServerRemotePlayer *bob = addPlayer("bob");
	const u16 id = peers.back()->server_peer_id;
	// Joining in creative mode sets the real inventory aside as a backup.
	ASSERT_NE(bob->inventory_backup, nullptr);
	// The real inventory is the backup; what bob now holds is for creative play.
	bob->inventory_backup->getList("main")->addItem(item(*server, "craft \"stick\" 4"));
	bob->inventory.getList("craftresult")->addItem(item(*server, "craft \"wood\" 1"));
	// Outside creative mode a result that is no preview would be moved to "main"; here it has to
	// stay where it is.
	bob->craftresult_is_preview = false;
	server->UpdateCrafting(id);
	EXPECT_EQ(itemText(bob->inventory.getList("craftresult"), 0), "craft \"wood\" 1");
	EXPECT_EQ(bob->inventory.getList("main")->getUsedSlots(), 0u);

	// Leaving and joining again within the run takes no second backup.
	bob->peer_id = 0;
	EXPECT_EQ(server->emergePlayer("bob", id), bob);
	// A second backup would store the creative items over the real ones, and the stick would be
	// lost from the file read below.
	EXPECT_EQ(bob->inventory.getList("main")->getUsedSlots(), 0u);
	env().savePlayers(world);
	const std::string file = readFile(world + DIR_DELIM + "players" + DIR_DELIM + "bob");
	EXPECT_NE(file.find("craft \"stick\" 4"), std::string::npos) << file;
}

// Spawn

TEST_F(ServerTest, SpawnPosition)
{
	startServer();
	ServerMap &map = env().getServerMap();
	// None of these ground heights is accepted, so the search gives up and returns the origin.
	for (s16 height : {0, 6, -20, 100}) {
		SCOPED_TRACE(height);
		EXPECT_EQ(findSpawnPosition(map, [height](u64, v2s16) { return height; }),
		          v3f(0, 0, 0));
	}

	// The column from h - 2 upwards: air, stone, air, air.
	const s16 h = 3;
	// The same seed is set again before the search, which makes its random choice of column
	// predictable. z is drawn before x here, as swapping the two would put the test's nodes in the
	// wrong column.
	mysrand(4242);
	const s16 z = static_cast<s16>(myrand() % 2 - 1);
	const s16 x = static_cast<s16>(myrand() % 2 - 1);
	MapBlock *block = map.createBlock(blockPosOfNode(v3s16(x, h, z)));
	block->setGenerated(true);
	// Any content but air counts as solid here; 0 is stone in the built-in numbering.
	const u16 column[] = {CONTENT_AIR, 0, CONTENT_AIR, CONTENT_AIR};
	// With h = 3 this fills y = 1 to 4 with air, stone, air, air. The player stands on the stone,
	// with free space at 3 and 4, so the expected height is 3.
	for (s16 i = 0; i < 4; i++)
		map.setNode(v3s16(x, h - 2 + i, z), MapNode(column[i]));
	mysrand(4242);
	EXPECT_EQ(findSpawnPosition(map, [](u64, v2s16) { return h; }),
	          v3f(x * BS, h * BS, z * BS));
}

// Hit points, death and respawn

TEST_F(ServerTest, HitPoints)
{
	// Damage is subtracted, so -5 raises 10 to 15. Damage equal to the hit points is already
	// deadly, and 12 against 10 ends at 0 without wrapping. Clients below protocol 3 are respawned
	// at once with 20 hit points, the others wait to ask for it.
	struct Case {
		const char *name;
		u16 hp;
		bool dead;
		s16 damage;
		u16 protocol;
		u16 hp_after;
		bool awaiting_respawn;
	} cases[] = {
	    {"heal", 10, false, -5, 6, 15, false},
	    {"dead already", 0, true, 5, 6, 0, true},
	    {"dies, protocol 2", 10, false, 10, 2, 20, false},
	    {"dies, protocol 3", 10, false, 12, 3, 0, true},
	};
	startServer();
	ServerRemotePlayer *bob = addPlayer("bob");
	RecordingPeer &peer = *peers.back();
	// The first step puts the player's object into the world.
	runStep(0.05f);
	ASSERT_TRUE(bob->m_is_in_environment);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		bob->hp = c.hp;
		bob->m_awaiting_respawn = c.dead;
		bob->m_removed = false;
		client(peer).net_proto_version = c.protocol;
		// Away from the spawn point, so that a respawn shows as a change of position.
		bob->setPosition(v3f(1234, 0, 0));
		peer.received.clear();
		LogCapture log(LOGLEVEL_INFO);
		server->HandlePlayerHP(bob, c.damage);
		EXPECT_EQ(bob->hp, c.hp_after);
		EXPECT_EQ(bob->m_awaiting_respawn, c.awaiting_respawn);
		const bool dies = !c.dead && c.damage >= c.hp;
		EXPECT_EQ(log.has(LOGLEVEL_INFO, "Server::HandlePlayerHP(): Player bob dies"),
		          dies);
		if (c.dead) {
			// Damage to a dead player changes nothing and sends nothing.
			peer.collect(150);
			EXPECT_TRUE(peer.received.empty());
			continue;
		}
		// The comma operator runs these in order: wait for the first packet, listen for
		// stragglers, then take them all. Taking them straight away could miss the second one.
		const std::vector<Bytes> hps =
		    (peer.waitFor(TOCLIENT_HP), peer.collect(150), peer.all(TOCLIENT_HP));
		if (!dies) {
			EXPECT_EQ(hps, std::vector<Bytes>{(Bytes{0x00, 0x33, 15})});
		} else if (c.protocol < 3) {
			// The death is reported first, then the refilled hit points from the immediate
			// respawn.
			EXPECT_EQ(hps, (std::vector<Bytes>{{0x00, 0x33, 0}, {0x00, 0x33, 20}}));
			EXPECT_TRUE(peer.has(TOCLIENT_MOVE_PLAYER));
			// The spawn position passes the next movement check.
			EXPECT_EQ(bob->m_last_good_position, bob->getPosition());
			EXPECT_NE(bob->getPosition(), v3f(1234, 0, 0));
		} else {
			EXPECT_EQ(hps, std::vector<Bytes>{(Bytes{0x00, 0x33, 0})});
			EXPECT_TRUE(peer.has(TOCLIENT_DEATHSCREEN));
			EXPECT_TRUE(bob->m_removed);
		}
	}
}

TEST_F(ServerTest, OthersSeeADeadPlayerLeaveAndComeBackAtRespawn)
{
	startServer();
	addPlayer("alice");
	RecordingPeer &alice = *peers.back();
	client(alice).definitions_sent = true;
	ServerRemotePlayer *bob = addPlayer("bob");
	runStep(0.5f);
	// Noted before the death, since the removal packet must name the old id and the player gets
	// into the world anew afterwards.
	const u16 bob_id = bob->getId();
	ASSERT_EQ(client(alice).m_known_objects.count(bob_id), 1u);
	alice.collect(200);
	alice.received.clear();

	server->HandlePlayerHP(bob, 20);
	ASSERT_TRUE(bob->m_awaiting_respawn);
	runStep(0.05f);
	EXPECT_EQ(alice.waitFor(TOCLIENT_ACTIVE_OBJECT_REMOVE_ADD),
	          (Bytes{0x00, 0x31, 0x00, 0x01, (u8)(bob_id >> 8), (u8)bob_id, 0x00, 0x00}));
	// The other clients are told first; the object itself leaves the environment in this later
	// step.
	runStep(0.6f);
	EXPECT_FALSE(bob->m_is_in_environment);

	// What a respawn request does.
	alice.received.clear();
	bob->m_awaiting_respawn = false;
	// The object is back in the world when the call returns, without waiting for a step.
	server->RespawnPlayer(bob);
	EXPECT_TRUE(bob->m_is_in_environment);
	EXPECT_EQ(env().getActiveObject(bob->getId()), bob);
	runStep(0.05f);
	const Bytes added = alice.waitFor(TOCLIENT_ACTIVE_OBJECT_REMOVE_ADD);
	ASSERT_GE(added.size(), 9u);
	// Only the first nine bytes are fixed: command, no object removed, one added, its id and its
	// type. The player's own data follows.
	EXPECT_EQ(Bytes(added.begin(), added.begin() + 9),
	          (Bytes{0x00, 0x31, 0x00, 0x00, 0x00, 0x01, (u8)(bob->getId() >> 8),
	                 (u8)bob->getId(), ACTIVEOBJECT_TYPE_PLAYER}));
}

// Crafting

TEST_F(ServerTest, UpdateCrafting)
{
	startServer();
	// The recipe is one column wide: one wood makes four sticks.
	server->getWritableCraftDefManager()->registerCraft(
	    CraftDefinition("craft \"stick\" 4", 1, {"craft \"wood\" 1"}));
	ServerRemotePlayer *bob = addPlayer("bob");
	const u16 id = peers.back()->server_peer_id;
	InventoryList *main = bob->inventory.getList("main");
	InventoryList *craft = bob->inventory.getList("craft");
	InventoryList *result = bob->inventory.getList("craftresult");

	// A taken result goes to "main"; the grid's recipe becomes the new preview.
	craft->addItem(item(*server, "craft \"wood\" 1"));
	result->addItem(item(*server, "craft \"stick\" 4"));
	// Not a preview means that the player has claimed the result, so it is a real item which must
	// not be lost.
	bob->craftresult_is_preview = false;
	bob->m_inventory_not_sent = false;
	server->UpdateCrafting(id);
	EXPECT_EQ(itemText(main, 0), "craft \"stick\" 4");
	EXPECT_TRUE(bob->m_inventory_not_sent);
	EXPECT_TRUE(bob->craftresult_is_preview);
	EXPECT_EQ(itemText(result, 0), "craft \"stick\" 4");
	// The wood is still in the grid: working out a preview uses nothing up.
	EXPECT_EQ(itemText(craft, 0), "craft \"wood\" 1");

	// A preview is only recomputed: an emptied grid shows nothing.
	craft->clearItems();
	server->UpdateCrafting(id);
	EXPECT_EQ(result->getUsedSlots(), 0u);
	// The preview disappeared without being moved, so "main" still holds only the first result.
	EXPECT_EQ(main->getUsedSlots(), 1u);

	// A script may delete a list: an error line, and crafting is left alone.
	for (const char *name : {"craft", "craftresult", "main"}) {
		SCOPED_TRACE(name);
		// Brings back the list deleted in the previous case, so that each case lacks only its own.
		bob->resetInventory();
		bob->inventory.deleteList(name);
		LogCapture log(LOGLEVEL_ERROR);
		server->UpdateCrafting(id);
		EXPECT_TRUE(
		    log.has(LOGLEVEL_ERROR, std::string("Server::UpdateCrafting: player bob "
		                                        "has no \"") +
		                                name + "\" list"));
	}
}

// Summaries

TEST_F(ServerTest, PlayerInfoAndStatus)
{
	startServer();
	addPlayer("alice", v3f(10, 20, 30));
	const u16 alice_id = peers.back()->server_peer_id;
	ServerRemotePlayer *bob = addPlayer("bob", v3f(-15, 0, 5));
	EXPECT_EQ(server->getStatusString(), L"# Server: version=" + narrowToWide(VERSION_STRING) +
	                                         L", uptime=0, clients={alice,bob,}");

	// An offline player is still listed, but with peer id 0, an empty address and no round-trip
	// time.
	bob->peer_id = 0;
	const std::vector<PlayerInfo> infos = server->getPlayerInfo();
	ASSERT_EQ(infos.size(), 2u);
	std::ostringstream alice_line, bob_line;
	infos[0].PrintLine(&alice_line);
	infos[1].PrintLine(&bob_line);
	// Positions are printed in nodes, so (10,20,30) becomes (1,2,3). Only the start is compared,
	// because the port and the round-trip time vary.
	const std::string prefix = std::to_string(alice_id) + ": \"alice\" (1,2,3) 127.0.0.1:";
	EXPECT_EQ(alice_line.str().compare(0, prefix.size(), prefix), 0) << alice_line.str();
	EXPECT_NE(alice_line.str().find(" avg_rtt="), std::string::npos);
	EXPECT_EQ(bob_line.str(), "0: \"bob\" (-1.5,0,0.5) 0.0.0.0:0 avg_rtt=0\n");
	bob->peer_id = peers.back()->server_peer_id;

	settings.set("motd", "Be nice");
	EXPECT_EQ(server->getStatusString(),
	          L"# Server: version=" + narrowToWide(VERSION_STRING) +
	              L", uptime=0, clients={alice,bob,}\n# Server: Be nice");
}

TEST_F(ServerTest, StatusWarnsWhenSavingIsDisabled)
{
	// A world whose map metadata cannot be read is never written over.
	writeFile(world + DIR_DELIM + "map_meta.txt", "garbage");
	startServer();
	EXPECT_EQ(server->getStatusString(),
	          L"# Server: version=" + narrowToWide(VERSION_STRING) +
	              L", uptime=0, clients={}\n# Server:  WARNING: Map saving is disabled.");
}

// Destruction

TEST_F(ServerTest, DestructionSaysGoodbyeStopsThenSaves)
{
	startServer();
	addPlayer("alice");
	RecordingPeer &alice = *peers.back();
	// ServerThread runs until the destruction stops it.
	server->start(port);
	// Opened before the destruction, whose log lines are what the test is about.
	LogCapture log(LOGLEVEL_INFO);
	server.reset();
	// The goodbye has to go out while the connection still works, so it comes before the threads
	// stop.
	EXPECT_EQ(chatText(alice.waitFor(TOCLIENT_CHAT_MESSAGE)), L"*** Server shutting down");
	const std::vector<std::string> lines = linesStartingWith(
	    log, {"Server: Threads stopped", "Server: Saving", "Server: Deinitializing"});
	// Saving begins only after the threads have stopped, so nothing changes the world while it is
	// written. Scripting goes last.
	EXPECT_EQ(lines,
	          (std::vector<std::string>{"Server: Threads stopped", "Server: Saving players",
	                                    "Server: Saving environment metadata",
	                                    "Server: Deinitializing scripting"}));
	for (const std::string &name :
	     {std::string("players") + DIR_DELIM + "alice", std::string("env_meta.txt"),
	      std::string("map.sqlite"), std::string("map_meta.txt"), std::string("ipban.txt"),
	      std::string("auth.txt")})
		EXPECT_TRUE(fs::pathExists(world + DIR_DELIM + name)) << name;
}

TEST_F(ServerTest, ServerThreadStepsAndServesPeersOnItsOwn)
{
	// Sent again and again, so that a send before the peer was taken in does not matter.
	settings.set("time_send_interval", "0.1");
	startServer();
	server->start(port);
	RecordingPeer peer(port);
	Bytes time;
	for (int i = 0; i < 100 && time.empty(); i++) {
		// Only hands time to the running thread, which does the step itself. The loop gives up
		// after 100 rounds instead of hanging.
		server->step(0.05f);
		time = peer.waitFor(TOCLIENT_TIME_OF_DAY, 50);
	}
	EXPECT_EQ(time.size(), 4u);
	// The thread has to be stopped before the client table is read, because it uses the same
	// table.
	server->stop();
	EXPECT_EQ(ServerTestAccess::clients(*server).size(), 1u);
}
