// The handling of client commands: the checks every command passes, the login and join,
// and the commands that need only a few lines each.
#include "server/server.h"

#include <set>

#include "content/craftitemdef.h"
#include "content/nodedef.h"
#include "content/tooldef.h"
#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "map/servermap.h"
#include "network/conexceptions.h"
#include "server/protocol.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/logescape.h"
#include "util/password.h"
#include "util/settings.h"
#include "util/string.h"
#include "util/utility.h"
#include "version.h"

namespace
{

// A refused peer is deleted this long (seconds) after its refusal was queued, so that
// the refusal reaches it first.
constexpr f32 KICK_DELAY = 1.0f;
// Privileges that let a name in past the user limit: privs, the administration privilege,
// ban and password.
constexpr u64 PRIVS_PAST_USER_LIMIT = PRIV_PRIVS | PRIV_SERVER | PRIV_BAN | PRIV_PASSWORD;

const wchar_t *const VERSION_REFUSAL =
    L"Your client's version is not supported.\nServer version is ";

} // namespace

// One received packet while it is handled. The pointers are borrowed and must not be kept after
// processCommand returns; data still begins with the command number.
struct Server::Command {
	const u8 *data;
	u32 size;
	u16 peer_id;
	u16 command;
	RemoteClient *client;
	// Null for TOSERVER_INIT and TOSERVER_INIT2.
	ServerRemotePlayer *player;
};

// What checkLogin learns about a login, passed on so that acceptLogin need not look it up again.
struct Server::Login {
	ToServerInit init;
	// The name has no account yet; it gets `password` and `privs` once accepted.
	bool is_new = false;
	// For a known name this is the stored password, in the same form as hashPassword gives.
	// checkLogin compares the client's password with it in either case.
	std::string password;
	u64 privs = 0;
};

// Commands that need a joined player. TOSERVER_INIT and TOSERVER_INIT2 are missing because
// processCommand handles them before a player is required. A command known to findToServerCommand
// but without a row here is dropped silently.
const Server::CommandHandlerRow Server::COMMAND_HANDLERS[] = {
    {TOSERVER_PLAYERPOS, &Server::handlePlayerPos},
    {TOSERVER_GOTBLOCKS, &Server::handleGotBlocks},
    {TOSERVER_DELETEDBLOCKS, &Server::handleDeletedBlocks},
    {TOSERVER_INVENTORY_ACTION, &Server::handleInventoryAction},
    {TOSERVER_CHAT_MESSAGE, &Server::handleChatMessage},
    {TOSERVER_SIGNNODETEXT, &Server::handleSignNodeText},
    {TOSERVER_DAMAGE, &Server::handleDamage},
    {TOSERVER_PASSWORD, &Server::handlePassword},
    {TOSERVER_PLAYERITEM, &Server::handlePlayerItem},
    {TOSERVER_RESPAWN, &Server::handleRespawn},
    {TOSERVER_INTERACT, &Server::handleInteract},
    {TOSERVER_REQUEST_TEXTURES, &Server::handleRequestTextures},
};

void Server::ProcessData(u8 *data, u32 datasize, u16 peer_id)
{
	DebugStackScope stack("Server::ProcessData");
	// Both locks are held for the whole command. Code that needs both must take them in this
	// order, or two threads can block each other for good.
	JMutexAutoLock envlock(m_env_mutex);
	JMutexAutoLock conlock(m_con_mutex);
	// An exception ends only this command. Whatever the handler changed before the throw stays
	// changed.
	try {
		processCommand(data, datasize, peer_id);
	} catch (SendFailedException &e) {
		errorstream << "Server::ProcessData(): SendFailedException: "
		            << "what=" << e.what() << std::endl;
	} catch (SerializationError &e) {
		// A malformed command ends here; the peer's next one is handled as usual.
		infostream << "Server::ProcessData(): SerializationError: what=" << e.what()
		           << std::endl;
	} catch (FileNotGoodException &e) {
		errorstream << "Server::ProcessData(): FileNotGoodException: what=" << e.what()
		            << std::endl;
	}
}

// Passes a packet through the checks in order: known peer, not banned, long enough, joined, has a
// player. Only then does dispatchCommand see it.
void Server::processCommand(const u8 *data, u32 datasize, u16 peer_id)
{
	Address address;
	try {
		// The peer may have gone between the arrival of the packet and its handling.
		address = m_con.GetPeerAddress(peer_id);
	} catch (con::PeerNotFoundException &) {
		infostream << "Server::ProcessData(): Cancelling: peer " << peer_id << " not found"
		           << std::endl;
		return;
	}
	// Its refusal is on its way; the peer goes soon.
	if (m_pending_kicks.count(peer_id) != 0 || refuseBanned(peer_id, address))
		return;
	RemoteClient *client = getClient(peer_id);
	// The command number takes two bytes, so commandNumber must not read a shorter packet.
	if (datasize < 2)
		return;
	Command c{data, datasize, peer_id, commandNumber(data), client, nullptr};
	// The two login commands come before the format test, because they are what sets the format.
	if (c.command == TOSERVER_INIT) {
		handleInit(c);
		return;
	}
	if (c.command == TOSERVER_INIT2) {
		handleInit2(c);
		return;
	}
	// The format stays invalid until TOSERVER_INIT2, so a peer that has sent only TOSERVER_INIT
	// gets no further than this.
	if (client->serialization_version == SER_FMT_VER_INVALID) {
		infostream
		    << "Server::ProcessData(): Cancelling: Peer serialization format invalid "
		       "or not initialized. Skipping incoming command="
		    << c.command << std::endl;
		return;
	}
	c.player = getServerPlayer(peer_id);
	if (!c.player) {
		infostream << "Server::ProcessData(): Cancelling: No player for peer_id=" << peer_id
		           << std::endl;
		return;
	}
	dispatchCommand(c);
}

// True means the peer is banned and its refusal and kick are queued. processCommand tests
// m_pending_kicks first, so the refusal is sent once and not for each packet.
bool Server::refuseBanned(u16 peer_id, const Address &address)
{
	const std::string ip = address.getIPString();
	if (!m_banmanager.isIpBanned(ip))
		return false;
	SendAccessDenied(m_con, peer_id,
	                 L"Your ip is banned. Banned name was " +
	                     narrowToWide(m_banmanager.getBanName(ip)));
	// Deleting the peer now would drop the refusal still queued for it.
	m_pending_kicks.emplace(peer_id, KICK_DELAY);
	return true;
}

void Server::stepPendingKicks(float dtime)
{
	JMutexAutoLock conlock(m_con_mutex);
	for (auto it = m_pending_kicks.begin(); it != m_pending_kicks.end();) {
		// With a delay of 1.0 and steps of 0.4 the time left goes 0.6, 0.2, -0.2, and the peer is
		// deleted in the third step.
		it->second -= dtime;
		if (it->second > 0) {
			++it;
			continue;
		}
		m_con.DeletePeer(it->first);
		// erase returns the next entry, so only the waiting branch advances the iterator itself.
		it = m_pending_kicks.erase(it);
	}
}

void Server::dispatchCommand(const Command &c)
{
	const CommandSpec *spec = findToServerCommand(c.command);
	if (!spec) {
		infostream << "Server::ProcessData(): Ignoring unknown command " << c.command
		           << std::endl;
		return;
	}
	// Obsolete commands are still recognised, so that they are logged with their own text and not
	// as unknown.
	if (spec->obsolete_text) {
		infostream << spec->obsolete_text << std::endl;
		return;
	}
	// The accepted size can depend on the client's format, which is why this runs after the format
	// test in processCommand.
	if (!commandSizeAccepted(*spec, c.size, c.client->serialization_version))
		return;
	for (const CommandHandlerRow &row : COMMAND_HANDLERS) {
		if (row.command == c.command) {
			(this->*row.handle)(c);
			return;
		}
	}
}

void Server::handleInit(const Command &c)
{
	Login login;
	std::optional<ToServerInit> init = decodeToServerInit(c.data, c.size);
	if (!init)
		return;
	infostream << "Server: Got TOSERVER_INIT from " << c.peer_id << std::endl;
	login.init = std::move(*init);
	const std::wstring refusal = checkLogin(c, login);
	if (!refusal.empty()) {
		// No kick is queued here, unlike for a ban, so the peer may send TOSERVER_INIT again.
		SendAccessDenied(m_con, c.peer_id, refusal);
		return;
	}
	acceptLogin(c, login);
}

// Returns the refusal text, or an empty string when the login is good. It fills in `login` but
// creates no account, so a refused newcomer leaves no trace in the auth manager.
std::wstring Server::checkLogin(const Command &c, Login &login)
{
	const ToServerInit &init = login.init;
	const std::wstring server_version = VERSION_REFUSAL + narrowToWide(VERSION_STRING);
	// Version 0 is refused whatever the settings say; other mismatches are refused only under
	// strict checking.
	if (init.protocol_version == 0)
		return server_version + L".";
	if (g_settings.getBool("strict_protocol_version_checking") &&
	    init.protocol_version != PROTOCOL_VERSION)
		return server_version + L",\nserver's PROTOCOL_VERSION is " +
		       std::to_wstring(PROTOCOL_VERSION) + L", client's PROTOCOL_VERSION is " +
		       std::to_wstring(init.protocol_version);
	if (init.name.empty()) {
		infostream << "Server: Player has empty name" << std::endl;
		return L"Empty name";
	}
	// Comes before the name is used as a key in the auth manager.
	if (!allCharsAllowed(init.name, PLAYERNAME_ALLOWED_CHARS)) {
		infostream << "Server: Player has invalid name" << std::endl;
		return L"Name contains unallowed characters";
	}

	login.is_new = !m_authmanager.exists(init.name);
	if (login.is_new) {
		// Without a default password the newcomer's own one is taken, and the comparison below
		// passes because both sides are equal. With one set, the newcomer must have typed it; it
		// is hashed with the name to match what the client sends.
		const std::string default_password = g_settings.get("default_password");
		login.password = default_password.empty()
		                     ? init.password
		                     : hashPassword(init.name, narrowToWide(default_password));
		login.privs = privilegeTextToBits(g_settings.get("default_privs"));
	} else {
		login.password = m_authmanager.getPassword(init.name);
		login.privs = m_authmanager.getPrivs(init.name);
	}
	if (init.password != login.password) {
		infostream << "Server: peer_id=" << c.peer_id << ": supplied invalid password for "
		           << init.name << std::endl;
		return L"Invalid password";
	}

	// The newcomer counts: at most max_users - 1 others get in.
	const bool past_limit =
	    (login.privs & PRIVS_PAST_USER_LIMIT) != 0 || init.name == g_settings.get("name");
	// With max_users at 10, a newcomer that brings m_clients to 10 is refused and one that brings
	// it to 9 gets in, unless past_limit holds.
	if (m_clients.size() >= g_settings.getU16("max_users") && !past_limit)
		return L"Too many users.";
	return L"";
}

void Server::acceptLogin(const Command &c, const Login &login)
{
	const std::string &name = login.init.name;
	// emergePlayer's refusals, checked before the account exists. A peer with a player
	// keeps it, whatever name it logs in with again.
	Player *named = m_env->getPlayer(name.c_str());
	// A player object with peer_id 0 belongs to nobody connected, so this login may take it over.
	if ((named && named->peer_id != 0) || m_env->getPlayer(c.peer_id)) {
		infostream << "Server: peer_id=" << c.peer_id << ": failed to emerge player"
		           << std::endl;
		return;
	}
	if (login.is_new) {
		infostream << "Server: adding player " << name << " to auth manager" << std::endl;
		m_authmanager.add(name);
		m_authmanager.setPassword(name, login.password);
		m_authmanager.setPrivs(name, login.privs);
		// A new account is saved at once, while a later password change waits for the periodic
		// save.
		saveLogged("auth.txt", [this] { m_authmanager.save(); });
	}
	Player *player = emergePlayer(name.c_str(), c.peer_id);
	if (!player) {
		infostream << "Server: peer_id=" << c.peer_id << ": failed to emerge player"
		           << std::endl;
		return;
	}
	// The lower of the two highest formats is used: a client offering 20 to a server that knows 22
	// gets 20.
	const u8 deployed = std::min(login.init.ser_version, SER_FMT_VER_HIGHEST);
	// Kept as pending until TOSERVER_INIT2, so that the client is not treated as joined before it
	// has confirmed.
	c.client->pending_serialization_version = deployed;
	c.client->net_proto_version = login.init.protocol_version;

	// Half a node is added so that feet on the boundary between two nodes give the upper one.
	const v3s16 node = worldPosToNodePos(player->getPosition() + v3f(0, BS / 2, 0), BS);
	m_con.Send(c.peer_id, CHANNEL_DEFAULT,
	           encodeToClientInit(deployed, node, m_env->getServerMap().mapSeed()), true);
	SendMovePlayer(player);
}

// The second half of the login: makes the pending format the active one, sends what the client
// needs to start, and tells the others.
void Server::handleInit2(const Command &c)
{
	infostream << "Server: Got TOSERVER_INIT2 from " << c.peer_id << std::endl;
	ServerRemotePlayer *player = getServerPlayer(c.peer_id);
	RemoteClient *client = c.client;
	// Ignored without a player, without an accepted TOSERVER_INIT, or when already joined. A
	// repeat would otherwise send everything again and announce the player twice.
	if (!player || client->pending_serialization_version == SER_FMT_VER_INVALID ||
	    client->serialization_version != SER_FMT_VER_INVALID) {
		infostream << "Server: Ignoring TOSERVER_INIT2 from " << c.peer_id
		           << " (no login pending)" << std::endl;
		return;
	}
	// From here on processCommand lets the peer's other commands through, and chat reaches it.
	client->serialization_version = client->pending_serialization_version;
	sendJoinData(c, player);

	BroadcastChatMessage(L"*** " + narrowToWide(player->getName()) + L" joined game");
	if (client->net_proto_version < PROTOCOL_VERSION)
		SendChatMessage(c.peer_id, L"# Server: WARNING: YOUR CLIENT IS OLD AND MAY WORK "
		                           L"PROPERLY WITH THIS SERVER");
	HandlePlayerHP(player, 0);
	actionstream << player->getName() << " joins game. List of players: " << listPlayerNames(0)
	             << std::endl;
}

void Server::sendJoinData(const Command &c, ServerRemotePlayer *player)
{
	// Definitions go ahead of the inventory, whose items refer to them. UpdateCrafting comes
	// before SendInventory so that the inventory goes out with the current craft result.
	SendToolDef(m_con, c.peer_id, m_toolmgr.get());
	SendNodeDef(m_con, c.peer_id, m_nodedef.get());
	SendCraftItemDef(m_con, c.peer_id, m_craftitemdef.get());
	SendTextureAnnouncement(c.peer_id);
	UpdateCrafting(c.peer_id);
	SendInventory(c.peer_id);
	SendPlayerItems();
	SendPlayerHP(player);
	m_con.Send(c.peer_id, CHANNEL_DEFAULT,
	           makePacketTimeOfDay(static_cast<u16>(m_env->getTimeOfDay())), true);
	SendChatMessage(c.peer_id, getStatusString());
}

void Server::handlePlayerPos(const Command &c)
{
	const std::optional<ToServerPlayerPos> pos = decodeToServerPlayerPos(c.data, c.size);
	if (!pos)
		return;
	c.player->setPosition(pos->position);
	c.player->setSpeed(pos->speed);
	// Keeps the angle within one turn however far the client has counted: 370 becomes 10.
	c.player->setPitch(wrapDegrees(pos->pitch));
	c.player->setYaw(wrapDegrees(pos->yaw));
}

void Server::handleGotBlocks(const Command &c)
{
	decodeToServerGotBlocks(c.data, c.size, [&](v3s16 p) { c.client->GotBlock(p); });
}

void Server::handleDeletedBlocks(const Command &c)
{
	// A block the client has thrown away must count as not sent, or it would be missing when the
	// player comes back to it.
	decodeToServerDeletedBlocks(c.data, c.size, [&](v3s16 p) { c.client->SetBlockNotSent(p); });
}

void Server::handleDamage(const Command &c)
{
	const u8 damage = decodeToServerDamage(c.data, c.size);
	if (!g_settings.getBool("enable_damage")) {
		// The client may have lowered its own count already, so the unchanged value is sent back.
		SendPlayerHP(c.player);
		return;
	}
	actionstream << c.player->getName() << " damaged by " << static_cast<int>(damage)
	             << " hp at " << positionString(c.player->getPosition() / BS) << std::endl;
	HandlePlayerHP(c.player, damage);
}

void Server::handlePassword(const Command &c)
{
	const std::optional<ToServerPassword> fields = decodeToServerPassword(c.data, c.size);
	if (!fields)
		return;
	const std::string name = c.player->getName();
	infostream << "Server: Client requests a password change" << std::endl;
	if (!m_authmanager.exists(name)) {
		infostream << "Server: playername not found in authmanager" << std::endl;
		SendChatMessage(c.peer_id, L"playername not found in authmanager");
		return;
	}
	// The old password proves who is asking. Both sides are compared as they come, so the client
	// must send the stored form; nothing is hashed here.
	if (m_authmanager.getPassword(name) != fields->old_password) {
		infostream << "Server: invalid old password" << std::endl;
		SendChatMessage(c.peer_id, L"Invalid old password supplied. Password NOT changed.");
		return;
	}
	actionstream << name << " changes password" << std::endl;
	// Written by the next periodic save.
	m_authmanager.setPassword(name, fields->new_password);
	infostream << "Server: password change successful for " << name << std::endl;
	SendChatMessage(c.peer_id, L"Password change successful");
}

void Server::handlePlayerItem(const Command &c)
{
	const std::optional<u16> item = decodeToServerPlayerItem(c.data, c.size);
	if (!item)
		return;
	// The slot is stored first, because SendWieldedItem gets nothing but the player to work from.
	c.player->setSelectedItem(*item);
	SendWieldedItem(c.player);
}

void Server::handleRespawn(const Command &c)
{
	// A living player's request is ignored; otherwise respawning would be a free trip away from
	// danger.
	if (c.player->hp != 0)
		return;
	c.player->m_awaiting_respawn = false;
	RespawnPlayer(c.player);
	// Logged after RespawnPlayer, so the position is the new one.
	actionstream << c.player->getName() << " respawns at "
	             << positionString(c.player->getPosition() / BS) << std::endl;
}

void Server::handleRequestTextures(const Command &c)
{
	// Textures are answered once per client, and later requests are ignored.
	if (c.client->definitions_sent) {
		infostream << "Server: Ignoring TOSERVER_REQUEST_TEXTURES from " << c.peer_id
		           << " (already answered)" << std::endl;
		return;
	}
	const std::vector<std::string> names = decodeToServerRequestTextures(c.data, c.size);
	infostream << "TOSERVER_REQUEST_TEXTURES: " << std::endl;
	std::set<std::string> seen;
	std::vector<TextureRequest> requests;
	for (const std::string &name : names) {
		// Duplicates are dropped and the order is kept: a, b, a gives requests for a and b.
		if (!seen.insert(name).second)
			continue;
		infostream << "TOSERVER_REQUEST_TEXTURES: requested texture "
		           << escapeLogField(name) << std::endl;
		requests.push_back(TextureRequest{name});
	}
	SendTexturesRequested(c.peer_id, requests);
	// Set only at the end: if decoding throws, the client has had no answer and may ask again.
	c.client->definitions_sent = true;
}

// Interaction, inventory actions, chat and signs are handled in their own files.

void Server::handleInteract(const Command &c)
{
	// This and the three below unpack the Command for the overload with separate arguments, so
	// that the table can hold handlers of one type.
	handleInteract(c.player, c.peer_id, c.data, c.size);
}

void Server::handleInventoryAction(const Command &c)
{
	handleInventoryAction(c.player, c.data, c.size);
}

void Server::handleChatMessage(const Command &c)
{
	handleChatMessage(c.player, c.peer_id, c.data, c.size);
}

void Server::handleSignNodeText(const Command &c)
{
	handleSignNodeText(c.player, c.data, c.size);
}
