// A game server in a temporary world for tests, driven step by step on the test thread,
// with recording peers on 127.0.0.1 that keep every command the server sends them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/connection.h"
#include "server/protocol.h"
#include "server/server.h"
#include "support/tempdir.h"

class ServerRemotePlayer;

// Reaches the server's and its records' private state.
class ServerTestAccess
{
public:
	static std::map<u16, std::unique_ptr<RemoteClient>> &clients(Server &s)
	{
		return s.m_clients;
	}
	static size_t unsentEdits(Server &s) { return s.m_unsent_map_edit_queue.size(); }
	static f32 &timeCounter(Server &s) { return s.m_time_counter; }
	static f64 uptime(Server &s) { return s.m_uptime; }
	static std::map<v3s16, bool> &blocksSent(RemoteClient &c) { return c.m_blocks_sent; }
	static std::map<v3s16, f32> &blocksSending(RemoteClient &c) { return c.m_blocks_sending; }
	static s16 &nearestUnsent(RemoteClient &c) { return c.m_nearest_unsent_d; }
	static u32 &excessGotBlocks(RemoteClient &c) { return c.m_excess_gotblocks; }
	static AuthManager &auth(Server &s) { return s.m_authmanager; }
	static con::Connection &con(Server &s) { return s.m_con; }
	static BanManager &bans(Server &s) { return s.m_banmanager; }

	// Block sending and emerging.
	static JMutex &envMutex(Server &s) { return s.m_env_mutex; }
	static JMutex &conMutex(Server &s) { return s.m_con_mutex; }
	static BlockEmergeQueue &emergeQueue(Server &s) { return s.m_emerge_queue; }
	static EmergeThread &emergeThread(Server &s) { return s.m_emergethread; }
	static bool &ignoringMapEdits(Server &s) { return s.m_ignore_map_edit_events; }
	static void sendBlocks(Server &s, float dtime) { s.SendBlocks(dtime); }
	static void sendSelectedBlocks(Server &s, std::vector<PrioritySortedBlockTransfer> &queue,
	                               s32 total_sending)
	{
		s.sendSelectedBlocks(queue, total_sending);
	}
	static v3s16 &lastCenter(RemoteClient &c) { return c.m_last_center; }
	static f32 &resetTimer(RemoteClient &c) { return c.m_nearest_unsent_reset_timer; }
	static f32 &pauseTimer(RemoteClient &c) { return c.m_nothing_to_send_pause_timer; }
};

// A client connection on its own thread that records every command it receives.
class RecordingPeer
{
public:
	explicit RecordingPeer(u16 server_port);

	// Receives until a command of that number arrives or `timeout_ms` pass; its bytes, or
	// an empty vector. Commands received on the way are recorded too.
	std::vector<u8> waitFor(u16 command, int timeout_ms = 3000);
	// Receives for `ms` milliseconds.
	void collect(int ms);
	// Every recorded command with that number, oldest first.
	std::vector<std::vector<u8>> all(u16 command) const;
	bool has(u16 command) const { return !all(command).empty(); }

	con::Connection con;
	std::vector<std::vector<u8>> received;
	// The peer's id on the server, known once the server took it in.
	u16 server_peer_id = 0;

private:
	// One receive of up to `ms`; false when nothing came.
	bool receiveOne(int ms);
};

// Settings changed by a test go back to their old values afterwards.
class SettingsRestorer
{
public:
	~SettingsRestorer();
	void set(const std::string &name, const std::string &value);

private:
	std::map<std::string, std::string> m_old;
};

class ServerTest : public ::testing::Test
{
protected:
	ServerTest();
	~ServerTest() override;

	// A data directory whose builtin.lua creates the tables the engine reads, a mods
	// directory, an empty world and user-data directory; porting paths point there.
	void prepareDirectories();
	// Constructs the server, starts it on a free port and stops its thread at once.
	void startServer();
	// A connected peer with its client record on the server.
	RecordingPeer &addPeer();
	// A peer with an agreed version and a player named `name` at `pos` (world units; none
	// keeps the spawn position).
	ServerRemotePlayer *addPlayer(const std::string &name,
	                              std::optional<v3f> pos = v3f(0, 0, 0),
	                              u8 ser_version = SER_FMT_VER_HIGHEST);
	// One Server::step of `dtime` and one AsyncRunStep.
	void runStep(float dtime);
	// Receive until the connection has nothing more for a moment.
	void pumpReceive(int rounds = 5);
	RemoteClient &client(RecordingPeer &peer)
	{
		return *server->getClient(peer.server_peer_id);
	}
	ServerEnvironment &env() { return *server->getEnv(); }

	TempDir tmp;
	std::string world;
	SettingsRestorer settings;
	std::unique_ptr<Server> server;
	u16 port = 0;
	std::vector<std::unique_ptr<RecordingPeer>> peers;

private:
	std::string m_saved_data;
	std::string m_saved_userdata;
};

// The builtin.lua that creates the tables the engine reads.
extern const char *const MINIMAL_BUILTIN_LUA;
