// A server environment over a server map in a temporary world, with the built-in nodes, the
// recording emerger, the script fake, a recording map event receiver and a fake clock, for
// tests of the environment's step, objects and files. Blocks are made by hand; nothing is
// generated unless a test asks the map to.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "map/map.h"
#include "map/mapnode.h"
#include "support/fakeemerger.h"
#include "support/fakegamedef.h"
#include "support/tempdir.h"
#include "util/timer.h"

class MapBlock;
struct lua_State;
class ServerEnvironment;
class ServerMap;
class TestPlayer;

class RecordingReceiver : public MapEventReceiver
{
public:
	void receiveMapEditEvent(MapEditEvent *event) override { events.push_back(*event); }
	std::vector<MapEditEvent> events;
};

// Installed as g_time_source while it lives (the one before comes back after); reads `now`.
class FakeClock : public TimeGetter
{
public:
	FakeClock();
	~FakeClock() override;
	FakeClock(const FakeClock &) = delete;
	FakeClock &operator=(const FakeClock &) = delete;
	u32 getTime() override { return now; }
	u32 now = 1000;

private:
	TimeGetter *m_previous;
};

class EnvWorld
{
public:
	// Resets the script fake and the settings the step reads; seeds myrand with `seed`.
	explicit EnvWorld(u32 seed = 1);
	~EnvWorld();

	ServerEnvironment &env() { return *m_env; }
	ServerMap &map();
	const std::string &worldDir() const { return m_world; }
	u16 id(const char *name) const;
	MapNode node(const char *name, u8 daylight = 0) const;

	// A block of `fill` everywhere, made in the map (replacing what was there), then
	// marked clean.
	MapBlock *addBlock(v3s16 blockpos, MapNode fill);
	// A connected test player at a world position; the environment owns it.
	TestPlayer *addPlayer(const char *name, v3f pos, u16 peer_id);
	// Ends the environment (storing its objects into the map and saving the map), and
	// opens the world again in a fresh map, owned by the caller.
	std::unique_ptr<ServerMap> destroyAndReopen();

	FakeGameDef gamedef;
	FakeBackgroundBlockEmerger emerger;
	RecordingReceiver receiver;
	FakeClock clock;

private:
	TempDir m_dir;
	std::string m_world;
	lua_State *m_lua;
	std::unique_ptr<ServerEnvironment> m_env;
};
