/*
 * Runs a game server from world load to shutdown: it loads the saved world, drives a worker thread
 * that alternates simulation steps with receiving, and keeps a table of connected clients. The
 * connection reports peers coming and going through callbacks that only queue a record; the worker
 * later turns each record into a change of the client table. The code here that holds both
 * m_env_mutex and m_con_mutex takes the environment's first. The rest answers lookups for scripts
 * and inventories: inventory addresses, definition managers, mods, privileges and passwords.
 */
#include "server/server.h"

#include <chrono>
#include <thread>

#include "content/craftdef.h"
#include "content/craftitemdef.h"
#include "content/inventory.h"
#include "content/nodedef.h"
#include "content/tooldef.h"
#include "environment/content_abm.h"
#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "map/mapblock.h"
#include "map/nodemetadata.h"
#include "map/servermap.h"
#include "network/conexceptions.h"
#include "script/scripterrorlog.h"
#include "server/protocol.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/exceptions.h"
#include "util/filesys.h"
#include "util/log.h"
#include "util/password.h"
#include "util/settings.h"
#include "util/string.h"
#include "util/utility.h"

namespace
{

constexpr u32 PROTOCOL_ID = 0x4f457403;
constexpr f32 PEER_TIMEOUT = 30.0f;
// Bounds how long the worker thread waits in one receive, so with no traffic it still gets back to
// stepping the world and to testing its run flag.
constexpr int RECEIVE_TIMEOUT_MS = 30;
constexpr float MAX_STEP_DTIME = 2.0f;
constexpr std::chrono::milliseconds GOODBYE_DELIVERY_TIME(150);

} // namespace

// Moves a block from "sending" to "sent" when the client confirms it. A confirmation for a block
// not in flight, such as a second one for the same position, raises the excess count but still
// marks the block sent.
void RemoteClient::GotBlock(v3s16 p)
{
	if (m_blocks_sending.erase(p) == 0)
		m_excess_gotblocks++;
	m_blocks_sent[p] = true;
	m_blocks_sending_timed_out = false;
}

// Starts the block's in-flight time at 0. If the position is already in flight, emplace leaves the
// old entry and its time as they were, and only a log line results.
void RemoteClient::SentBlock(v3s16 p)
{
	if (!m_blocks_sending.emplace(p, 0.0f).second)
		infostream << "RemoteClient::SentBlock(): Sent block already in m_blocks_sending"
		           << std::endl;
}

// Takes the block out of both records, so it counts neither as in flight nor as delivered. A
// confirmation that arrives afterwards is counted as excess by GotBlock and marks the block sent
// again.
void RemoteClient::SetBlockNotSent(v3s16 p)
{
	m_nearest_unsent_d = 0;
	m_blocks_sending.erase(p);
	m_blocks_sent.erase(p);
}

void RemoteClient::SetBlocksNotSent(const MapBlockPtrMap &blocks)
{
	m_nearest_unsent_d = 0;
	for (const auto &entry : blocks) {
		m_blocks_sending.erase(entry.first);
		m_blocks_sent.erase(entry.first);
	}
}

void RemoteClient::PrintInfo(std::ostream &o)
{
	o << "RemoteClient " << peer_id << ": "
	  << "m_blocks_sent.size()=" << m_blocks_sent.size()
	  << ", m_blocks_sending.size()=" << m_blocks_sending.size()
	  << ", m_nearest_unsent_d=" << m_nearest_unsent_d
	  << ", m_excess_gotblocks=" << m_excess_gotblocks << std::endl;
	// The count starts over with each print, so a line shows the excess confirmations since the
	// previous one.
	m_excess_gotblocks = 0;
}

// Remembers whether the flag was already set, which lets these guards nest. With an outer and an
// inner guard on one flag, the inner one finds it true and leaves it alone on destruction; the
// outer one found it false and clears it.
MapEditEventIgnorer::MapEditEventIgnorer(bool *flag) : m_flag(flag), m_flag_was_set(*flag)
{
	*m_flag = true;
}

MapEditEventIgnorer::~MapEditEventIgnorer()
{
	if (m_flag_was_set)
		return;
	// Nothing else may clear the flag during the guard's lifetime; the outermost guard checks that
	// here.
	ASSERT(*m_flag);
	*m_flag = false;
}

ServerThread::~ServerThread() = default;

// Alternates one step and one receive until the run flag drops. A receive that ends without data
// is the normal idle case and simply leads to the next round. Receive() swallows its own
// PeerNotFoundException, so the one logged here comes from the step.
void *ServerThread::Thread()
{
	runThreadBody("ServerThread", "ServerThread::Thread", [this] {
		while (getRunFlag()) {
			try {
				m_server->AsyncRunStep();
				m_server->Receive();
			} catch (con::NoIncomingDataException &) {
			} catch (con::PeerNotFoundException &) {
				infostream << "Server: PeerNotFoundException" << std::endl;
			}
		}
	});
	return nullptr;
}

EmergeThread::~EmergeThread() = default;

Server::Server(const std::string &mapsavedir, const std::string &configpath)
    : m_con(PROTOCOL_ID, PEER_TIMEOUT, this), m_authmanager(mapsavedir + DIR_DELIM + "auth.txt"),
      m_banmanager(mapsavedir + DIR_DELIM + "ipban.txt"), m_toolmgr(new CToolDefManager()),
      m_nodedef(new CNodeDefManager()), m_craftdef(createCraftDefManager()),
      m_craftitemdef(new CCraftItemDefManager()), m_thread(this), m_emergethread(this),
      m_mapsavedir(mapsavedir), m_configpath(configpath)
{
	JMutexAutoLock envlock(m_env_mutex);
	JMutexAutoLock conlock(m_con_mutex);

	// Scripting starts before the environment exists because the environment's constructor takes
	// the Lua state; the environment is then made known to the scripts in a second call.
	m_lua = startScripting(this, m_mapsavedir, m_mods);
	PrepareTextures();

	ServerMap *map = new ServerMap(m_mapsavedir, this);
	m_env.reset(new ServerEnvironment(map, m_lua.get(), this, this));
	scriptapi_add_environment(m_lua.get(), m_env.get());
	// From here on, map edits reach receiveMapEditEvent().
	map->registerReceiver(this);

	if (fs::pathExists(m_mapsavedir + DIR_DELIM + "env_meta.txt")) {
		infostream << "Server: Loading environment metadata" << std::endl;
		m_env->loadMeta(m_mapsavedir);
	}
	infostream << "Server: Loading players" << std::endl;
	m_env->loadPlayers(m_mapsavedir);

	addBuiltinABMs(m_env.get());
}

Server::~Server()
{
	infostream << "Server::~Server()" << std::endl;
	bool said_goodbye = false;
	{
		// Held only for the farewell. It must be released before stop(), because the worker takes
		// this mutex to handle peer changes and waiting for it with the lock held could deadlock.
		JMutexAutoLock conlock(m_con_mutex);
		for (auto &entry : m_clients) {
			// A client that has not agreed on a version yet gets no farewell.
			if (entry.second->serialization_version == SER_FMT_VER_INVALID)
				continue;
			SendChatMessage(entry.first, L"*** Server shutting down");
			said_goodbye = true;
		}
	}
	const auto goodbye_time = std::chrono::steady_clock::now();
	// Saved only once ServerThread can change nothing more.
	stop();
	{
		JMutexAutoLock envlock(m_env_mutex);
		infostream << "Server: Saving players" << std::endl;
		m_env->savePlayers(m_mapsavedir);
		infostream << "Server: Saving environment metadata" << std::endl;
		// An exception leaving a destructor would end the program, so a failed save is logged
		// instead.
		saveLogged("environment metadata", [this] { m_env->saveMeta(m_mapsavedir); });
	}
	{
		JMutexAutoLock conlock(m_con_mutex);
		m_clients.clear();
	}
	// The environment was given a raw pointer to the Lua state, so it goes first.
	m_env.reset();
	infostream << "Server: Deinitializing scripting" << std::endl;
	m_lua.reset();
	// The connection paces its sends, a new peer's first ones by up to 0.1 s; the goodbye
	// gets that long to leave before the connection stops.
	if (said_goodbye)
		std::this_thread::sleep_until(goodbye_time + GOODBYE_DELIVERY_TIME);
}

// Can also be called on a running server: the old worker is stopped and waited for before anything
// is changed.
void Server::start(unsigned short port)
{
	DebugStackScope stack("Server::start");
	m_thread.stopAndWait();
	m_con.setTimeoutMs(RECEIVE_TIMEOUT_MS);
	// The socket stays bound once served; a restart on the same port only restarts the
	// thread.
	if (m_port != port) {
		m_con.Serve(port);
		// Recorded only after Serve() returns, so if that throws, the next start with this port
		// tries to bind again.
		m_port = port;
	}
	// Must precede Start(): the thread tests the flag before its first round and would otherwise
	// leave at once.
	m_thread.setRunFlag(true);
	m_thread.Start();
	infostream << "Server: Started on port " << port << std::endl;
}

// Clears both flags before waiting for either thread, so the two wind down at the same time. The
// caller must hold neither the environment nor the connection mutex, since the worker may need
// them to finish its round.
void Server::stop()
{
	DebugStackScope stack("Server::stop");
	infostream << "Server: Stopping and waiting threads" << std::endl;
	m_thread.setRunFlag(false);
	m_emergethread.setRunFlag(false);
	m_thread.stopAndWait();
	m_emergethread.stopAndWait();
	infostream << "Server: Threads stopped" << std::endl;
}

// Adds elapsed time to a total kept under its own mutex, so a caller need not wait for the
// environment lock. The limit applies to each call, not to the sum: one call with 5 s adds 2 s,
// while two calls with 1.5 s add 3 s.
void Server::step(float dtime)
{
	if (dtime > MAX_STEP_DTIME)
		dtime = MAX_STEP_DTIME;
	JMutexAutoLock lock(m_step_dtime_mutex);
	m_step_dtime += dtime;
}

// Handles at most one command per call. When nothing arrives, NoIncomingDataException is not
// caught here and passes to the thread's loop.
void Server::Receive()
{
	DebugStackScope stack("Server::Receive");
	SharedBuffer<u8> data;
	u16 peer_id = 0;
	try {
		// The connection serves this one consumer without a lock; m_con_mutex guards the
		// client table, so holding it through the wait would only stall its other users.
		const u32 datasize = m_con.Receive(peer_id, data);
		// Comes before the command is processed, so a new peer's first command finds its client
		// already in the table.
		handlePeerChanges();
		ProcessData(*data, datasize, peer_id);
	} catch (const LuaError &e) {
		// The rest of the command is dropped; the next one is handled as usual.
		logScriptError("Server::ProcessData", e);
	} catch (con::InvalidIncomingDataException &e) {
		infostream << "Server::Receive(): InvalidIncomingDataException: what()=" << e.what()
		           << std::endl;
	} catch (con::PeerNotFoundException &) {
	}
}

void Server::ProcessData(u8 * /*data*/, u32 /*datasize*/, u16 /*peer_id*/)
{
	JMutexAutoLock envlock(m_env_mutex);
	JMutexAutoLock conlock(m_con_mutex);
	// No client command is handled yet: every one is dropped.
}

void Server::PrepareTextures()
{
	// No textures are offered yet.
}

// Only queues the change, with type 0 for an arrival. The client table is left to
// handlePeerChange(), which takes the locks it needs.
void Server::peerAdded(con::Peer *peer)
{
	DebugStackScope stack("Server::peerAdded");
	infostream << "Server::peerAdded(): peer->id=" << peer->id << std::endl;
	m_peer_change_queue.push_back(PeerChange{0, peer->id, false});
}

void Server::deletingPeer(con::Peer *peer, bool timeout)
{
	DebugStackScope stack("Server::deletingPeer");
	infostream << "Server::deletingPeer(): peer->id=" << peer->id << ", timeout=" << timeout
	           << std::endl;
	// Type 1 is a departure. The record keeps the id, not the pointer, because the peer is being
	// deleted.
	m_peer_change_queue.push_back(PeerChange{1, peer->id, timeout});
}

void Server::handlePeerChanges()
{
	while (!m_peer_change_queue.empty()) {
		const PeerChange change = m_peer_change_queue.front();
		// Removed from the queue before it is handled, so a change whose handling throws is not
		// tried again.
		m_peer_change_queue.pop_front();
		infostream << "Server: Handling peer change: "
		           << "id=" << change.peer_id << ", timeout=" << change.timeout
		           << std::endl;
		handlePeerChange(change);
	}
}

void Server::handlePeerChange(const PeerChange &change)
{
	JMutexAutoLock envlock(m_env_mutex);
	JMutexAutoLock conlock(m_con_mutex);
	if (change.type == 0)
		addClient(change.peer_id);
	else if (change.type == 1)
		removeClient(change.peer_id, change.timeout);
	else
		ASSERT(0);
}

// The id must be new to the table; a duplicate fails the assertion. The caller holds both mutexes.
void Server::addClient(u16 peer_id)
{
	const size_t n = m_clients.count(peer_id);
	ASSERT(n == 0);
	// Nothing is sent: the client starts the handshake.
	auto client = std::make_unique<RemoteClient>();
	client->peer_id = peer_id;
	m_clients[peer_id] = std::move(client);
}

// Lowers the count of clients knowing each object, then empties the client's list so a second call
// changes nothing. Ids whose object is already gone are skipped, and a count of 0 is not lowered
// further.
void Server::forgetKnownObjects(RemoteClient *client)
{
	for (u16 id : client->m_known_objects) {
		ServerActiveObject *obj = m_env->getActiveObject(id);
		if (obj && obj->m_known_by_count > 0)
			obj->m_known_by_count--;
	}
	client->m_known_objects.clear();
}

// Each name is followed by a space, the last one included, so two players give "ann bob ". Clients
// without an agreed version or without a player are left out.
std::string Server::listPlayerNames(u16 except_peer)
{
	std::string names;
	for (auto &entry : m_clients) {
		if (entry.first == except_peer ||
		    entry.second->serialization_version == SER_FMT_VER_INVALID)
			continue;
		if (Player *player = m_env->getPlayer(entry.first))
			names += std::string(player->getName()) + " ";
	}
	return names;
}

// Undoes everything tied to a peer, with both mutexes held by the caller. The known objects are
// released first, while the client still exists. A peer that never got a player leaves without a
// message.
void Server::removeClient(u16 peer_id, bool timeout)
{
	const size_t n = m_clients.count(peer_id);
	ASSERT(n != 0);
	RemoteClient *client = m_clients[peer_id].get();
	forgetKnownObjects(client);

	std::wstring message;
	if (ServerRemotePlayer *player = getServerPlayer(peer_id)) {
		const std::string name = player->getName();
		message = L"*** " + narrowToWide(name) + L" left game";
		if (timeout)
			message += L" (timed out)";
		// The player stays in the environment, offline; its object leaves the world.
		player->m_removed = true;
		// Zero marks the player as offline; getServerPlayer() and tellPlayer() rely on it.
		player->peer_id = 0;
		actionstream << name << " " << (timeout ? "times out." : "leaves game.")
		             << " List of players: " << listPlayerNames(peer_id) << std::endl;
	}
	// Erased before the broadcast, so the leave message goes out with the departed peer no longer
	// in the table. The client pointer above is invalid from here on.
	m_clients.erase(peer_id);
	if (!message.empty())
		BroadcastChatMessage(message);
}

RemoteClient *Server::findClient(u16 peer_id)
{
	auto it = m_clients.find(peer_id);
	return it == m_clients.end() ? nullptr : it->second.get();
}

// For callers that know the client exists; a missing one fails the assertion. Use findClient()
// where the peer may be gone.
RemoteClient *Server::getClient(u16 peer_id)
{
	RemoteClient *client = findClient(peer_id);
	const bool n = client != nullptr;
	ASSERT(n != 0);
	return client;
}

ServerRemotePlayer *Server::getServerPlayer(u16 peer_id)
{
	// Offline players carry peer id 0, so looking that id up could return one of them.
	if (peer_id == 0)
		return nullptr;
	return dynamic_cast<ServerRemotePlayer *>(m_env->getPlayer(peer_id));
}

void Server::receiveMapEditEvent(MapEditEvent *event)
{
	if (m_ignore_map_edit_events)
		return;
	// The event is the caller's and may not outlive this call, so the queue keeps its own copy.
	m_unsent_map_edit_queue.emplace_back(event->clone());
}

// Returns null for an empty address, an unknown player or a node without metadata, so callers must
// check. The inventory still belongs to the player or the metadata.
Inventory *Server::getInventory(const InventoryAddress &address)
{
	switch (address.kind) {
	case INVENTORY_ADDRESS_NONE:
		return nullptr;
	case INVENTORY_ADDRESS_PLAYER: {
		Player *player = m_env->getPlayer(address.name.c_str());
		return player ? &player->inventory : nullptr;
	}
	case INVENTORY_ADDRESS_NODEMETA: {
		NodeMetadata *meta = m_env->getMap().getNodeMetadata(address.position);
		return meta ? meta->getInventory() : nullptr;
	}
	}
	// The three handled kinds return inside the switch; only a value outside them gets here.
	assertionFailed("0", __FILE__, __LINE__, "Server::getInventory");
}

// A player's inventory is only flagged as unsent. A node's inventory is part of its map block, so
// the metadata is notified, the block is marked for writing, and its position is passed to
// setBlockNotSent() for the clients' sake.
void Server::setInventoryModified(const InventoryAddress &address)
{
	switch (address.kind) {
	case INVENTORY_ADDRESS_NONE:
		return;
	case INVENTORY_ADDRESS_PLAYER: {
		Player *player = m_env->getPlayer(address.name.c_str());
		if (auto *srp = dynamic_cast<ServerRemotePlayer *>(player))
			srp->m_inventory_not_sent = true;
		return;
	}
	case INVENTORY_ADDRESS_NODEMETA: {
		Map &map = m_env->getMap();
		if (NodeMetadata *meta = map.getNodeMetadata(address.position))
			meta->inventoryModified();
		const v3s16 blockpos = blockPosOfNode(address.position);
		if (MapBlock *block = map.findBlock(blockpos))
			block->markModified(MapBlock::WRITE_NEEDED, "unknown");
		setBlockNotSent(blockpos);
		return;
	}
	}
	assertionFailed("0", __FILE__, __LINE__, "Server::setInventoryModified");
}

void Server::inventoryAction(InventoryAction *action)
{
	delete action;
}

IToolDefManager *Server::getToolDefManager()
{
	return m_toolmgr.get();
}

INodeDefManager *Server::getNodeDefManager()
{
	return m_nodedef.get();
}

ICraftDefManager *Server::getCraftDefManager()
{
	return m_craftdef.get();
}

ICraftItemDefManager *Server::getCraftItemDefManager()
{
	return m_craftitemdef.get();
}

u16 Server::allocateUnknownNodeId(const std::string &name)
{
	return m_nodedef->allocateDummy(name);
}

// The result points into m_mods and is valid only while that list stays unchanged; null means no
// mod has the name.
const ModSpec *Server::findMod(const std::string &name)
{
	for (const ModSpec &mod : m_mods)
		if (mod.name == name)
			return &mod;
	return nullptr;
}

// A name without an entry yields 0, meaning no privileges, and a warning in place of an exception.
u64 Server::getAuthPrivs(const std::string &name)
{
	try {
		return m_authmanager.getPrivs(name);
	} catch (AuthNotFoundException &) {
		dstream << "WARNING: Auth not found for " << name << std::endl;
		return 0;
	}
}

// Does not create an entry: for an unknown name the privileges are dropped with a warning.
void Server::setAuthPrivs(const std::string &name, u64 privs)
{
	try {
		m_authmanager.setPrivs(name, privs);
	} catch (AuthNotFoundException &) {
		dstream << "WARNING: Auth not found for " << name << std::endl;
	}
}

u64 Server::getPlayerPrivs(Player *player)
{
	if (!player)
		return 0;
	const std::string name = player->getName();
	// Read each time: the local player's name may change between games.
	if (name == g_settings.get("name"))
		return PRIV_ALL;
	return getAuthPrivs(name);
}

// An unknown name first gets an entry with the default privileges; a known one keeps the
// privileges it has. The name goes into the hash along with the password, so a hash does not carry
// over to another name.
void Server::setPlayerPassword(const std::string &name, const std::wstring &password)
{
	if (!m_authmanager.exists(name)) {
		infostream << "Server: adding player " << name << " to auth manager" << std::endl;
		m_authmanager.add(name);
		m_authmanager.setPrivs(name, privilegeTextToBits(g_settings.get("default_privs")));
	}
	m_authmanager.setPassword(name, hashPassword(name, password));
	// A failed write is only logged, and the new password stays in effect in memory.
	saveLogged("auth.txt", [this] { m_authmanager.save(); });
}

// Says nothing, and reports no error, when the player is unknown or offline.
void Server::tellPlayer(const std::string &name, const std::wstring &message)
{
	Player *player = m_env->getPlayer(name.c_str());
	if (!player || player->peer_id == 0)
		return;
	SendChatMessage(player->peer_id, L"Server: -!- " + message);
}

// Absorbs SerializationError only; any other exception from the save reaches the caller.
void Server::saveLogged(const char *what, const std::function<void()> &save)
{
	try {
		save();
	} catch (SerializationError &e) {
		errorstream << "Server: Failed to save " << what << ": " << e.what() << std::endl;
	}
}
