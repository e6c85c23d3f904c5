// The commands the server sends to clients outside the handshake and block transfer.
#include "server/server.h"

#include <map>
#include <sstream>

#include "content/inventory.h"
#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "server/protocol.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/log.h"

namespace
{

// Whether the client's player is farther than `far_d_nodes` from node `p`; false without
// a player.
bool isFar(Player *player, v3s16 p, float far_d_nodes)
{
	if (!player)
		return false;
	// Player positions are in world units, so the node position and the radius are both scaled by
	// BS before comparing. The test is strict: with a radius of 30, a player exactly 30 nodes away
	// still counts as near.
	const v3f node_pos(p.X * BS, p.Y * BS, p.Z * BS);
	return player->getPosition().getDistanceFrom(node_pos) > far_d_nodes * BS;
}

} // namespace

// Leaves m_hp_not_sent alone; HandlePlayerHP and SendPlayerHP clear it after calling this.
void Server::SendHP(con::Connection &con, u16 peer_id, u8 hp)
{
	DebugStackScope stack("Server::SendHP");
	con.Send(peer_id, CHANNEL_DEFAULT, encodeToClientHP(hp), true);
}

void Server::SendDeathscreen(con::Connection &con, u16 peer_id, v3f camera_point_target)
{
	DebugStackScope stack("Server::SendDeathscreen");
	con.Send(peer_id, CHANNEL_DEFAULT, encodeToClientDeathscreen(camera_point_target), true);
}

void Server::SendInventory(u16 peer_id)
{
	DebugStackScope stack("Server::SendInventory");
	ServerRemotePlayer *player = getServerPlayer(peer_id);
	ASSERT(player);
	// UpdateCrafting may raise this flag when it moves a crafted item to the main list, so
	// handlePlayers calls it first and one send covers both changes.
	player->m_inventory_not_sent = false;
	std::ostringstream os(std::ios::binary);
	player->inventory.serialize(os);
	m_con.Send(peer_id, CHANNEL_DEFAULT, encodeToClientInventory(os.str()), true);
}

void Server::SendChatMessage(u16 peer_id, const std::wstring &message)
{
	DebugStackScope stack("Server::SendChatMessage");
	m_con.Send(peer_id, CHANNEL_DEFAULT, encodeToClientChatMessage(message), true);
}

void Server::BroadcastChatMessage(const std::wstring &message)
{
	for (auto &entry : m_clients) {
		if (entry.second->serialization_version == SER_FMT_VER_INVALID)
			continue;
		SendChatMessage(entry.first, message);
	}
}

void Server::SendPlayerHP(ServerRemotePlayer *player)
{
	SendHP(m_con, player->peer_id, static_cast<u8>(player->hp));
	player->m_hp_not_sent = false;
}

// Takes the position and angles from the player object, so a caller that moves the player must
// call setPosition first, as checkMovement and RespawnPlayer do.
void Server::SendMovePlayer(Player *player)
{
	DebugStackScope stack("Server::SendMovePlayer");
	ToClientMovePlayer fields;
	fields.position = player->getPosition();
	fields.pitch = player->getPitch();
	fields.yaw = player->getYaw();
	infostream << "Server sending TOCLIENT_MOVE_PLAYER"
	           << " pos=(" << fields.position.X << "," << fields.position.Y << ","
	           << fields.position.Z << ")"
	           << " pitch=" << fields.pitch << " yaw=" << fields.yaw << std::endl;
	m_con.Send(player->peer_id, CHANNEL_DEFAULT, encodeToClientMovePlayer(fields), true);
}

// Shared client walk behind sendAddNode and sendRemoveNode. Each eligible client either gets
// `send` or, if too far away, lands in far_players for the caller to handle. The ignored peer gets
// neither. With a null far_players distance is not checked, and a client without a player counts
// as near.
void Server::sendNodeChange(v3s16 p, u16 ignore_id, std::vector<u16> *far_players,
                            float far_d_nodes, const std::function<void(RemoteClient *)> &send)
{
	for (auto &entry : m_clients) {
		RemoteClient *client = entry.second.get();
		ASSERT(client->peer_id == entry.first);
		if (client->serialization_version == SER_FMT_VER_INVALID ||
		    entry.first == ignore_id)
			continue;
		if (far_players && isFar(m_env->getPlayer(entry.first), p, far_d_nodes)) {
			far_players->push_back(entry.first);
			continue;
		}
		send(client);
	}
}

void Server::sendRemoveNode(v3s16 p, u16 ignore_id, std::vector<u16> *far_players,
                            float far_d_nodes)
{
	// This packet does not depend on a client's version, so one encoding serves them all.
	const SharedBuffer<u8> data = encodeToClientRemoveNode(p);
	sendNodeChange(p, ignore_id, far_players, far_d_nodes, [&](RemoteClient *client) {
		m_con.Send(client->peer_id, CHANNEL_DEFAULT, data, true);
	});
}

void Server::sendAddNode(v3s16 p, MapNode n, u16 ignore_id, std::vector<u16> *far_players,
                         float far_d_nodes)
{
	// Each client reads the node in its own agreed version; clients mostly share one.
	std::map<u8, SharedBuffer<u8>> by_version;
	sendNodeChange(p, ignore_id, far_players, far_d_nodes, [&](RemoteClient *client) {
		const u8 version = client->serialization_version;
		auto it = by_version.find(version);
		// Encodes on the first client of a version and reuses the buffer afterwards: three clients
		// on two versions cost two encodings.
		if (it == by_version.end())
			it = by_version.emplace(version, encodeToClientAddNode(p, n, version)).first;
		m_con.Send(client->peer_id, CHANNEL_DEFAULT, it->second, true);
	});
}

// Here `p` is a block position, not a node position. Nothing is sent; the block is only marked in
// each client's own record.
void Server::setBlockNotSent(v3s16 p)
{
	for (auto &entry : m_clients)
		entry.second->SetBlockNotSent(p);
}
