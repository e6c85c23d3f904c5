/*
 * Holds the players in one owning list and finds them by walking it from the front. The pointers
 * handed out stay valid only while the list keeps the player. The light ratio is looked up by time
 * of day, and the grass helper uses no state of the class.
 */
#include "environment/environment.h"

#include <cstring>

#include "content/legacy_content.h"
#include "environment/player.h"
#include "map/map.h"
#include "util/debug.h"
#include "util/exceptions.h"

Environment::Environment() = default;

Environment::~Environment() = default;

void Environment::addPlayer(Player *player)
{
	DebugStackScope scope("Environment::addPlayer");
	// Id 0 is exempt: the lookup would find a player who is merely disconnected.
	if (player->peer_id != 0)
		ASSERT(getPlayer(player->peer_id) == 0);
	ASSERT(getPlayer(player->getName()) == 0);
	m_players.emplace_back(player);
}

Player *Environment::getPlayer(u16 peer_id)
{
	for (const std::unique_ptr<Player> &player : m_players) {
		if (player->peer_id == peer_id)
			return player.get();
	}
	return nullptr;
}

Player *Environment::getPlayer(const char *name)
{
	for (const std::unique_ptr<Player> &player : m_players) {
		if (std::strcmp(player->getName(), name) == 0)
			return player.get();
	}
	return nullptr;
}

std::vector<Player *> Environment::getPlayers()
{
	std::vector<Player *> players;
	for (const std::unique_ptr<Player> &player : m_players)
		players.push_back(player.get());
	return players;
}

std::vector<Player *> Environment::getConnectedPlayers()
{
	std::vector<Player *> players;
	for (const std::unique_ptr<Player> &player : m_players) {
		if (player->peer_id != 0)
			players.push_back(player.get());
	}
	return players;
}

u32 Environment::getDayNightRatio() const
{
	// By sixteenths of the day (1500 ticks each).
	static const u32 RATIOS[16] = {350,  350,  350,  750,  1000, 1000, 1000, 1000,
	                               1000, 1000, 1000, 1000, 750,  350,  350,  350};
	// The modulo keeps the index within 0 to 15: 9000 gives 6 and so 1000, 24000 wraps to 0 and so
	// 350.
	return RATIOS[(m_time_of_day % 24000) / 1500];
}

bool treadGrassAt(Map &map, const INodeDefManager *ndef, v3s16 p)
{
	try {
		MapNode n = map.getNode(p);
		if (n.getContent() != contentIdFromLegacyName(ndef, "CONTENT_GRASS"))
			return false;
		// n is a copy, so the map changes only with the setNode below.
		n.setContent(contentIdFromLegacyName(ndef, "CONTENT_GRASS_FOOTSTEPS"));
		map.setNode(p, n);
		return true;
	} catch (const InvalidPositionException &) {
		return false;
	}
}
