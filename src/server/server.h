// The game server: owns the world, the connection to the clients, the scripts, the
// definition managers, the accounts and bans, one record per connected peer and the two
// worker threads; steps the world and keeps every client's view of it current.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "content/gamedef.h"
#include "content/inventorymanager.h"
#include "map/map.h"
#include "network/connection.h"
#include "network/socket.h"
#include "script/mods.h"
#include "script/scriptapi.h"
#include "script/scriptserver.h"
#include "server/auth.h"
#include "server/backgroundblockemerger.h"
#include "server/ban.h"
#include "server/blocksending.h"
#include "server/emerge.h"
#include "util/jthread.h"
#include "util/profiler.h"
#include "util/thread.h"

class IWritableToolDefManager;
class IWritableNodeDefManager;
class IWritableCraftDefManager;
class IWritableCraftItemDefManager;
class Player;
class ServerEnvironment;
class ServerMap;
class ServerRemotePlayer;
class Server;
class ServerTestAccess;

// The server's record of one peer: the agreed versions and what the client has of the map
// and of the active objects. No lock of its own: the server's connection mutex guards every
// record. Block positions are in blocks.
class RemoteClient
{
public:
	// The client acknowledged the block.
	void GotBlock(v3s16 p);
	// The block went out and waits for its acknowledgement.
	void SentBlock(v3s16 p);
	// The block is to be sent again; the search restarts at distance 0.
	void SetBlockNotSent(v3s16 p);
	// The same for every key; the search restarts also when `blocks` is empty.
	void SetBlocksNotSent(const MapBlockPtrMap &blocks);
	// Blocks in flight.
	u32 SendingCount() const { return m_blocks_sending.size(); }
	// One statistics line; resets the count of excess acknowledgements.
	void PrintInfo(std::ostream &o);

	// Appends the blocks to send next to `dest` and queues the missing ones for emerging;
	// `dtime` in seconds.
	void GetNextBlocks(Server *server, float dtime,
	                   std::vector<PrioritySortedBlockTransfer> &dest);
	// Ages the blocks in flight by `dtime` seconds. One unacknowledged for longer than
	// BLOCK_SEND_GIVE_UP_S is unsent again, and the client gets no new blocks until its next
	// acknowledgement, so that a silent client cannot keep its slots.
	void ageBlocksSending(float dtime);
	// Blocks in flight that still count towards the server-wide limit: those sent at most
	// BLOCK_SEND_UNCOUNTED_S ago.
	u32 countedSendingCount() const;

	u16 peer_id = 0;
	// SER_FMT_VER_INVALID (255) until the handshake agreed one.
	u8 serialization_version = 255;
	// 3 or more: the client shows a death screen.
	u16 net_proto_version = 0;
	// Chosen at TOSERVER_INIT, made current at TOSERVER_INIT2.
	u8 pending_serialization_version = 255;
	// Until set, neither blocks nor objects are sent.
	bool definitions_sent = false;
	// Seconds since the player last dug or placed.
	f32 m_time_from_building = 9999.0f;
	// Ids of the active objects the client was told about.
	std::set<u16> m_known_objects;

private:
	friend class Server;
	friend class ServerTestAccess;

	std::map<v3s16, bool> m_blocks_sent;
	// Distance in blocks where the next search starts.
	s16 m_nearest_unsent_d = 0;
	v3s16 m_last_center = v3s16(0, 0, 0);
	f32 m_nearest_unsent_reset_timer = 0;
	// Blocks sent but not acknowledged, with the seconds since they were sent.
	std::map<v3s16, f32> m_blocks_sending;
	// Acknowledgements for blocks that were not in flight.
	u32 m_excess_gotblocks = 0;
	// While positive, no new blocks are selected.
	f32 m_nothing_to_send_pause_timer = 0;
	// A block in flight was given up; cleared by the next acknowledgement.
	bool m_blocks_sending_timed_out = false;
};

// One row of the connected-players summary.
struct PlayerInfo {
	// 0 when not connected.
	u16 id = 0;
	char name[20] = {};
	// World units.
	v3f position;
	// Zero when not connected.
	Address address;
	// Seconds; 0 when not connected.
	f32 avg_rtt = 0;

	// `id: "name" (x,y,z) address avg_rtt=rtt`, the position in nodes, ended by a new line.
	void PrintLine(std::ostream *s) const;
};

// Keeps the server from queueing the map edits it makes itself, for its lifetime. Nests:
// an inner guard of a flag already set does nothing.
class MapEditEventIgnorer
{
public:
	explicit MapEditEventIgnorer(bool *flag);
	~MapEditEventIgnorer();
	MapEditEventIgnorer(const MapEditEventIgnorer &) = delete;
	MapEditEventIgnorer &operator=(const MapEditEventIgnorer &) = delete;

private:
	bool *m_flag;
	bool m_flag_was_set;
};

// Alternates one server step and the reception of one packet while its run flag is set.
class ServerThread : public SimpleThread
{
public:
	explicit ServerThread(Server *server) : m_server(server) {}
	~ServerThread() override;

protected:
	void *Thread() override;

private:
	Server *m_server;
};

// Loads and generates the blocks clients wait for; started on demand.
class EmergeThread : public SimpleThread
{
public:
	explicit EmergeThread(Server *server) : m_server(server) {}
	~EmergeThread() override;
	// Starts the thread when requests may be waiting.
	void trigger();

protected:
	void *Thread() override;

private:
	// Loads or generates the block, then marks what changed as not sent for every client.
	void processRequest(const QueuedBlockEmerge &q, bool debug);

	Server *m_server;
};

// Estimated ground height (in nodes) of a column from the map seed.
typedef std::function<s16(u64 seed, v2s16 column)> GroundLevelEstimate;
// The generator's own estimate.
s16 estimateGroundLevel(u64 seed, v2s16 column);

// A spawn position in world units: random columns widening around the origin whose
// estimated ground is 1 to 5 nodes high, then two air nodes on top of each other there.
// (0,0,0) when no column qualifies. Emerges (and may generate) the blocks it looks at.
v3f findSpawnPosition(ServerMap &map, const GroundLevelEstimate &estimate = estimateGroundLevel);

// Threads: the owner's thread calls the public control operations (step, start, stop,
// getPlayerInfo, getShutdownRequested); ServerThread runs AsyncRunStep and Receive; the
// connection's thread only queues. Lock order is always m_env_mutex before m_con_mutex.
// Everything else (senders, players, accounts, inventories, the script interface) expects
// the caller to be on ServerThread (or to have stopped it) with the locks it needs held.
class Server : public con::PeerHandler,
               public MapEventReceiver,
               public InventoryManager,
               public IGameDef,
               public IBackgroundBlockEmerger,
               public IScriptServer
{
public:
	struct PeerChange {
		// 0 peer added, 1 peer removed.
		int type = 0;
		u16 peer_id = 0;
		// The removal was a time-out.
		bool timeout = false;
	};

	// Loads the scripts, the map, the environment metadata and the players of the world
	// directory `mapsavedir`. `configpath` ("" for none) names the configuration file.
	// Throws ModError for a broken builtin.lua or mod; nothing is left running then.
	Server(const std::string &mapsavedir, const std::string &configpath);
	// Says goodbye to the clients, stops the threads, then saves players, env_meta.txt,
	// the map, the ban list and the auth store.
	~Server() override;
	Server(const Server &) = delete;
	Server &operator=(const Server &) = delete;

	// Serves the UDP port and (re)starts ServerThread. A failed bind throws
	// SocketException "Failed to bind socket" and starts nothing.
	void start(unsigned short port);
	// Ends both threads; the connection keeps serving.
	void stop();
	// Adds step time for ServerThread, at most 2.0 s per call (seconds).
	void step(float dtime);

	// One server step (ServerThread).
	void AsyncRunStep();
	// Waits up to 30 ms for one packet and handles it; NoIncomingDataException when none
	// came (ServerThread).
	void Receive();
	// Handles one client command (takes both mutexes).
	void ProcessData(u8 *data, u32 datasize, u16 peer_id);

	// con::PeerHandler: only queue the change (ServerThread, inside Receive).
	void peerAdded(con::Peer *peer) override;
	void deletingPeer(con::Peer *peer, bool timeout) override;
	// Applies the queued changes in order (takes both mutexes).
	void handlePeerChanges();

	// MapEventReceiver: queues a copy unless edits are being ignored.
	void receiveMapEditEvent(MapEditEvent *event) override;

	// InventoryManager
	using InventoryManager::getInventory;
	Inventory *getInventory(const InventoryAddress &address) override;
	void setInventoryModified(const InventoryAddress &address) override;
	// Clients' actions are applied by the command handling; this deletes `action`.
	void inventoryAction(InventoryAction *action) override;

	// IGameDef
	IToolDefManager *getToolDefManager() override;
	INodeDefManager *getNodeDefManager() override;
	ICraftDefManager *getCraftDefManager() override;
	ICraftItemDefManager *getCraftItemDefManager() override;
	// The server draws nothing.
	ITextureSource *getTextureSource() override { return nullptr; }
	u16 allocateUnknownNodeId(const std::string &name) override;

	// IBackgroundBlockEmerger
	void requestBlockEmerge(v3s16 blockpos, bool allow_generate) override;

	// IScriptServer
	IGameDef *getGameDef() override { return this; }
	IWritableNodeDefManager *getWritableNodeDefManager() override { return m_nodedef.get(); }
	IWritableToolDefManager *getWritableToolDefManager() override { return m_toolmgr.get(); }
	IWritableCraftDefManager *getWritableCraftDefManager() override { return m_craftdef.get(); }
	IWritableCraftItemDefManager *getWritableCraftItemDefManager() override
	{
		return m_craftitemdef.get();
	}
	InventoryManager *getInventoryManager() override { return this; }
	ServerEnvironment *getEnv() override { return m_env.get(); }
	void BroadcastChatMessage(const std::wstring &message) override;
	void tellPlayer(const std::string &name, const std::wstring &message) override;
	u64 getAuthPrivs(const std::string &name) override;
	const ModSpec *findMod(const std::string &name) override;
	void SendMovePlayer(Player *player) override;

	// Accounts. A name without entry is warned about on dstream.
	void setAuthPrivs(const std::string &name, u64 privs);
	// 0 for NULL; every privilege for the player named by the setting "name".
	u64 getPlayerPrivs(Player *player);
	// Creates a missing entry with "default_privs" and saves auth.txt at once (a failed
	// save is logged; the next periodic save retries).
	void setPlayerPassword(const std::string &name, const std::wstring &password);

	void requestShutdown() { m_shutdown_requested.store(true); }
	bool getShutdownRequested() const { return m_shutdown_requested.load(); }

	// The record of a peer that must exist (assertion).
	RemoteClient *getClient(u16 peer_id);

	// Players (ServerThread, both mutexes held).

	// The player of `name` for the peer, created at a spawn position when new; NULL when
	// the name is connected already or the peer has a player of another name.
	Player *emergePlayer(const char *name, u16 peer_id);
	// Damage in hit points; negative heals. A player reaching 0 dies.
	void HandlePlayerHP(ServerRemotePlayer *player, s16 damage);
	void RespawnPlayer(ServerRemotePlayer *player);
	// Moves a taken crafting result into "main" and refreshes the preview.
	void UpdateCrafting(u16 peer_id);
	// Takes both mutexes; any thread.
	std::vector<PlayerInfo> getPlayerInfo();
	std::wstring getStatusString();

	// Senders. Channel 0, reliable.
	static void SendHP(con::Connection &con, u16 peer_id, u8 hp);
	static void SendDeathscreen(con::Connection &con, u16 peer_id, v3f camera_point_target);
	void SendInventory(u16 peer_id);
	void SendChatMessage(u16 peer_id, const std::wstring &message);
	void SendPlayerHP(ServerRemotePlayer *player);
	// Node changes to every agreed client but `ignore_id`; with `far_players`, clients whose
	// player is farther than `far_d_nodes` get nothing and are listed instead.
	void sendRemoveNode(v3s16 p, u16 ignore_id = 0, std::vector<u16> *far_players = nullptr,
	                    float far_d_nodes = 100);
	void sendAddNode(v3s16 p, MapNode n, u16 ignore_id = 0,
	                 std::vector<u16> *far_players = nullptr, float far_d_nodes = 100);
	// The block is to be sent again to every client.
	void setBlockNotSent(v3s16 p);
	// The block serialised at `ver` as TOCLIENT_BLOCKDATA, reliably on channel 1. The
	// caller holds both mutexes.
	void SendBlockNoLock(u16 peer_id, MapBlock *block, u8 ver);

private:
	friend class ServerThread;
	friend class EmergeThread;
	friend class RemoteClient;
	friend class ServerTestAccess;

	void SendBlocks(float dtime);
	// SendBlocks' second half: the candidates in priority order while the server-wide
	// total allows; a block no longer in memory is skipped without counting.
	void sendSelectedBlocks(std::vector<PrioritySortedBlockTransfer> &queue, s32 total_sending);
	// Calls `send` for every agreed client but `ignore_id` that is near enough.
	void sendNodeChange(v3s16 p, u16 ignore_id, std::vector<u16> *far_players,
	                    float far_d_nodes, const std::function<void(RemoteClient *)> &send);
	void PrepareTextures();
	void handlePeerChange(const PeerChange &change);
	void addClient(u16 peer_id);
	void removeClient(u16 peer_id, bool timeout);
	// NULL for a peer without record.
	RemoteClient *findClient(u16 peer_id);
	// NULL for a peer without player.
	ServerRemotePlayer *getServerPlayer(u16 peer_id);
	void forgetKnownObjects(RemoteClient *client);
	// "name name ... " of the agreed clients' players but `except_peer`'s.
	std::string listPlayerNames(u16 except_peer);

	// Step sections, in their order.
	void stepTimeOfDay(float dtime);
	void stepEnvironment(float dtime);
	void stepMapTimers(float dtime);
	void handlePlayers(float dtime);
	void checkMovement(ServerRemotePlayer *player, float dtime);
	void stepLiquids(float dtime);
	void printClients(float dtime);
	void sendObjectChanges();
	void sendObjectChangesTo(RemoteClient *client, ServerRemotePlayer *player, s16 radius);
	void sendObjectMessages();
	void sendMapEdits();
	void handleMapEdit(const MapEditEvent &event, std::vector<u16> &far_players, float radius,
	                   Profiler &counts);
	void stepEmergeTrigger(float dtime);
	void stepSaving(float dtime);
	// Runs `save`; a SerializationError is logged under `what` and the store stays dirty.
	void saveLogged(const char *what, const std::function<void()> &save);
	void saveWorld();

	// Whether the three crafting lists exist; an error line names the first one missing.
	bool hasCraftLists(Player *player);
	void takeCraftResult(ServerRemotePlayer *player);
	void previewCraftResult(Player *player);
	// The object part back in the world, with a new id when it had left.
	void putPlayerObjectBack(ServerRemotePlayer *player);

	f32 m_liquid_transform_timer = 0;
	f32 m_print_info_timer = 0;
	f32 m_emergethread_trigger_timer = 0;
	f32 m_savemap_timer = 0;
	f32 m_map_timer_and_unload_interval = 0;

	// Declared first so that it goes last: its thread may still call no one after.
	con::Connection m_con;
	JMutex m_con_mutex;
	JMutex m_env_mutex;
	// By peer id.
	std::map<u16, std::unique_ptr<RemoteClient>> m_clients;

	AuthManager m_authmanager;
	BanManager m_banmanager;

	std::unique_ptr<IWritableToolDefManager> m_toolmgr;
	std::unique_ptr<IWritableNodeDefManager> m_nodedef;
	std::unique_ptr<IWritableCraftDefManager> m_craftdef;
	std::unique_ptr<IWritableCraftItemDefManager> m_craftitemdef;

	// Loaded mods in load order; before the Lua state, which findMod serves.
	std::vector<ModSpec> m_mods;
	LuaStatePtr m_lua;
	// After the Lua state: the environment's destruction still calls into the scripts.
	std::unique_ptr<ServerEnvironment> m_env;

	f32 m_step_dtime = 0;
	JMutex m_step_dtime_mutex;

	// Before the thread, which is stopped before either goes.
	BlockEmergeQueue m_emerge_queue;
	ServerThread m_thread;
	EmergeThread m_emergethread;

	f32 m_time_counter = 0;
	f32 m_time_of_day_send_timer = 0;
	f64 m_uptime = 0;
	JMutex m_uptime_mutex;

	// Filled and drained on ServerThread only, so without a lock.
	std::deque<PeerChange> m_peer_change_queue;

	std::string m_mapsavedir;
	// "" for none; the chat commands that change settings write it.
	std::string m_configpath;
	// The UDP port served, 0 before the first start.
	u16 m_port = 0;

	// Set on ServerThread, read by the owner's thread.
	std::atomic<bool> m_shutdown_requested{false};

	std::deque<std::unique_ptr<MapEditEvent>> m_unsent_map_edit_queue;
	bool m_ignore_map_edit_events = false;
};
