// The common part of the server's and the client's world simulation: the players of one
// world and the time of day, which the owner sets and from which the day/night light ratio
// follows.
#pragma once

#include <memory>
#include <vector>

#include "util/irrlichttypes.h"

class Map;
class Player;

// No locking of its own: the server uses it with its environment mutex held, the client
// from its main thread only.
class Environment
{
public:
	// No players; time of day 9000.
	Environment();
	// Deletes every player.
	virtual ~Environment();
	Environment(const Environment &) = delete;
	Environment &operator=(const Environment &) = delete;

	// Advances the simulation by `dtime` seconds.
	virtual void step(f32 dtime) = 0;
	virtual Map &getMap() = 0;
	// Takes ownership and appends. A non-zero peer id or a name already present fails an
	// assertion: callers check both first. Several players may share peer id 0.
	virtual void addPlayer(Player *player);
	// Stored as given, also 24000 and above.
	virtual void setTimeOfDay(u32 time) { m_time_of_day = time; }

	// The first player in list order with the peer id (0 finds a disconnected one), else
	// NULL; borrowed.
	Player *getPlayer(u16 peer_id);
	// The first player whose name equals `name` byte for byte, else NULL; borrowed.
	Player *getPlayer(const char *name);
	// Every player, in the order added; borrowed.
	std::vector<Player *> getPlayers();
	// The players whose peer id is not 0, in the order added; borrowed.
	std::vector<Player *> getConnectedPlayers();

	u32 getTimeOfDay() const { return m_time_of_day; }
	// Weight of daylight in thousandths (350, 750 or 1000) for the time of day modulo 24000.
	u32 getDayNightRatio() const;

protected:
	// In the order added.
	std::vector<std::unique_ptr<Player>> m_players;
	u32 m_time_of_day = 9000;
};

class INodeDefManager;

// Turns the grass node at `p` into its footprint kind. False where the node is not grass
// or its block is not loaded; both environments mark footsteps with it.
bool treadGrassAt(Map &map, const INodeDefManager *ndef, v3s16 p);
