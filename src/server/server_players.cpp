// The server's players: joining, spawning, damage, death and respawn, crafting previews and
// the summaries of who is connected.
#include "server/server.h"

#include <cstdio>
#include <sstream>

#include "content/craftdef.h"
#include "content/inventory.h"
#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "map/mapgen.h"
#include "map/servermap.h"
#include "network/conexceptions.h"
#include "server/protocol.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/string.h"
#include "util/utility.h"
#include "version.h"

namespace
{

constexpr s32 SPAWN_SEARCH_RANGES = 1000;
// A column qualifies when its estimated ground lies in this range (nodes).
constexpr s16 SPAWN_MIN_GROUND = 1;
constexpr s16 SPAWN_MAX_GROUND = 5;
// Nodes tested upwards from two below the estimated ground.
constexpr s32 SPAWN_COLUMN_TESTS = 10;
constexpr u16 PLAYER_HP_RESPAWN = 20;
// Clients from this protocol version on show a death screen and ask for their respawn.
constexpr u16 DEATHSCREEN_PROTOCOL_VERSION = 3;
constexpr u32 CRAFT_GRID_WIDTH = 3;

// The lower of the first two air nodes on top of each other among the tested ones.
bool findAirInColumn(ServerMap &map, v3s16 &nodepos)
{
	s32 air_count = 0;
	for (s32 i = 0; i < SPAWN_COLUMN_TESTS; i++) {
		map.emergeBlock(blockPosOfNode(nodepos), true);
		if (map.getNodeOrIgnore(nodepos).getContent() == CONTENT_AIR) {
			if (++air_count == 2) {
				nodepos.Y -= 1;
				return true;
			}
		} else {
			air_count = 0;
		}
		nodepos.Y++;
	}
	return false;
}

} // namespace

s16 estimateGroundLevel(u64 seed, v2s16 column)
{
	return mapgen::search_ground_level(seed, column, 1);
}

v3f findSpawnPosition(ServerMap &map, const GroundLevelEstimate &estimate)
{
	v3s16 nodepos(0, 0, 0);
	for (s32 range = 1; range <= SPAWN_SEARCH_RANGES; range++) {
		const s16 z = static_cast<s16>(myrand() % (range * 2) - range);
		const s16 x = static_cast<s16>(myrand() % (range * 2) - range);
		const s16 ground = estimate(map.mapSeed(), v2s16(x, z));
		if (ground < SPAWN_MIN_GROUND || ground > SPAWN_MAX_GROUND)
			continue;
		nodepos = v3s16(x, ground - 2, z);
		if (findAirInColumn(map, nodepos))
			break;
	}
	return nodePosToWorldPos(nodepos);
}

Player *Server::emergePlayer(const char *name, u16 peer_id)
{
	Player *player = m_env->getPlayer(name);
	if (player) {
		if (player->peer_id != 0) {
			infostream << "emergePlayer(): Player already connected" << std::endl;
			return nullptr;
		}
		// A returning player keeps what its file held.
		player->peer_id = peer_id;
	} else {
		if (m_env->getPlayer(peer_id)) {
			infostream
			    << "emergePlayer(): Player with wrong name but same peer_id already "
			       "exists"
			    << std::endl;
			return nullptr;
		}
		infostream << "Server: Finding spawn place for player \"" << name << "\""
		           << std::endl;
		const v3f pos = findSpawnPosition(m_env->getServerMap());
		auto *srp = new ServerRemotePlayer(m_env.get(), pos, peer_id, name);
		m_env->addPlayer(srp);
		scriptapi_on_newplayer(m_lua.get(), srp);
		player = srp;
	}
	if (g_settings.getBool("creative_mode")) {
		// Only the first creative join of a run keeps the real inventory: a later one would
		// back up the creative inventory over it.
		if (!player->inventory_backup)
			player->inventory_backup.reset(new Inventory(player->inventory));
		player->resetInventory();
		scriptapi_fill_creative_inventory(m_lua.get(), player);
	}
	return player;
}

void Server::HandlePlayerHP(ServerRemotePlayer *player, s16 damage)
{
	if (player->m_awaiting_respawn)
		return;
	if (player->hp > damage) {
		if (damage == 0)
			return;
		player->hp = static_cast<u16>(player->hp - damage);
		SendHP(m_con, player->peer_id, static_cast<u8>(player->hp));
		player->m_hp_not_sent = false;
		return;
	}

	infostream << "Server::HandlePlayerHP(): Player " << player->getName() << " dies"
	           << std::endl;
	player->hp = 0;
	scriptapi_on_dieplayer(m_lua.get(), player);
	if (player->peer_id != 0) {
		SendHP(m_con, player->peer_id, 0);
		player->m_hp_not_sent = false;
		RemoteClient *client = findClient(player->peer_id);
		if (client && client->net_proto_version >= DEATHSCREEN_PROTOCOL_VERSION) {
			SendDeathscreen(m_con, player->peer_id, v3f(0, 0, 0));
			// Out of the world until the client asks to respawn.
			player->m_removed = true;
			player->m_awaiting_respawn = true;
			return;
		}
	}
	RespawnPlayer(player);
}

void Server::RespawnPlayer(ServerRemotePlayer *player)
{
	player->hp = PLAYER_HP_RESPAWN;
	// Death took the object part out of the world; the scripts and the other clients get
	// it back before anything else happens to the player.
	putPlayerObjectBack(player);
	if (!scriptapi_on_respawnplayer(m_lua.get(), player)) {
		const v3f pos = findSpawnPosition(m_env->getServerMap());
		player->setPosition(pos);
		player->m_last_good_position = pos;
		player->m_last_good_position_age = 0;
	}
	if (player->peer_id == 0)
		return;
	SendMovePlayer(player);
	SendPlayerHP(player);
}

bool Server::hasCraftLists(Player *player)
{
	for (const char *name : {"craft", "craftresult", "main"}) {
		if (player->inventory.getList(name))
			continue;
		// A script may delete a list; crafting waits until it is back.
		errorstream << "Server::UpdateCrafting: player " << player->getName()
		            << " has no \"" << name << "\" list" << std::endl;
		return false;
	}
	return true;
}

void Server::takeCraftResult(ServerRemotePlayer *player)
{
	InventoryList *rlist = player->inventory.getList("craftresult");
	InventoryList *mlist = player->inventory.getList("main");
	if (player->craftresult_is_preview || rlist->getUsedSlots() == 0)
		return;
	InventoryItem *left = mlist->addItem(rlist->changeItem(0, nullptr));
	if (left)
		delete rlist->addItem(left);
	player->m_inventory_not_sent = true;
}

void Server::previewCraftResult(Player *player)
{
	InventoryList *clist = player->inventory.getList("craft");
	InventoryList *rlist = player->inventory.getList("craftresult");
	rlist->clearItems();
	std::vector<std::unique_ptr<InventoryItem>> copies;
	std::vector<InventoryItem *> items;
	for (u32 i = 0; i < CRAFT_GRID_WIDTH * CRAFT_GRID_WIDTH; i++) {
		InventoryItem *item = i < clist->getSize() ? clist->getItem(i) : nullptr;
		copies.emplace_back(item ? item->clone() : nullptr);
		items.push_back(copies.back().get());
	}
	InventoryItem *result =
	    m_craftdef->getCraftResult(CraftGrid(CRAFT_GRID_WIDTH, items), this);
	if (result)
		delete rlist->addItem(result);
}

void Server::UpdateCrafting(u16 peer_id)
{
	DebugStackScope stack("Server::UpdateCrafting");
	ServerRemotePlayer *player = getServerPlayer(peer_id);
	ASSERT(player);
	if (g_settings.getBool("creative_mode") || !hasCraftLists(player))
		return;
	takeCraftResult(player);
	if (player->inventory.getList("craftresult")->getUsedSlots() == 0)
		player->craftresult_is_preview = true;
	if (player->craftresult_is_preview)
		previewCraftResult(player);
}

void PlayerInfo::PrintLine(std::ostream *s) const
{
	(*s) << id << ": \"" << name << "\" (" << (position.X / BS) << "," << (position.Y / BS)
	     << "," << (position.Z / BS) << ") ";
	address.print(*s);
	(*s) << " avg_rtt=" << avg_rtt << std::endl;
}

std::vector<PlayerInfo> Server::getPlayerInfo()
{
	DebugStackScope stack("Server::getPlayerInfo");
	JMutexAutoLock envlock(m_env_mutex);
	JMutexAutoLock conlock(m_con_mutex);
	std::vector<PlayerInfo> list;
	for (Player *player : m_env->getPlayers()) {
		PlayerInfo info;
		// Player names hold at most 19 bytes, so the copy always ends with its zero.
		std::snprintf(info.name, sizeof(info.name), "%s", player->getName());
		info.position = player->getPosition();
		try {
			info.address = m_con.GetPeerAddress(player->peer_id);
			info.avg_rtt = m_con.GetPeerAvgRTT(player->peer_id);
			info.id = player->peer_id;
		} catch (con::PeerNotFoundException &) {
			info.id = 0;
			info.address = Address();
			info.avg_rtt = 0;
		}
		list.push_back(info);
	}
	return list;
}

std::wstring Server::getStatusString()
{
	std::wostringstream os(std::ios_base::binary);
	os << L"# Server: " << L"version=" << narrowToWide(VERSION_STRING);
	{
		JMutexAutoLock lock(m_uptime_mutex);
		os << L", uptime=" << m_uptime;
	}
	os << L", clients={";
	for (auto &entry : m_clients) {
		if (entry.second->serialization_version == SER_FMT_VER_INVALID)
			continue;
		Player *player = m_env->getPlayer(entry.first);
		os << (player ? narrowToWide(player->getName()) : std::wstring(L"unknown")) << L",";
	}
	os << L"}";
	if (!m_env->getServerMap().isSavingEnabled())
		os << L"\n# Server: " << L" WARNING: Map saving is disabled.";
	const std::string motd = g_settings.get("motd");
	if (!motd.empty())
		os << L"\n# Server: " << narrowToWide(motd);
	return os.str();
}
