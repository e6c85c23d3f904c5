/*
 * Assembles a server environment over a map in a temporary directory and can end it and open the
 * same world again. Nodes and settings are in place before the map and the environment are made.
 * Both are handed pointers to members of the world object; the environment is declared after those
 * members and so is destroyed before them.
 */
#include "support/envworld.h"

#include "content/content_mapnode.h"
#include "environment/serverenvironment.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "support/fakescriptapi.h"
#include "support/testmap.h"
#include "support/testplayer.h"
#include "util/defaultsettings.h"
#include "util/settings.h"
#include "util/utility.h"

// Clocks nest: each puts back the source it found, so they must end in the reverse order of their
// creation.
FakeClock::FakeClock() : m_previous(g_time_source)
{
	g_time_source = this;
}

FakeClock::~FakeClock()
{
	g_time_source = m_previous;
}

EnvWorld::EnvWorld(u32 seed) : m_world(m_dir.sub("world"))
{
	static int lua_stand_in;
	// This points at a plain int, so it must not reach a function of the Lua library itself.
	m_lua = reinterpret_cast<lua_State *>(&lua_stand_in);
	defineBuiltinNodes(gamedef.ndef.get());
	fakeScriptApi().reset();
	fillDefaultSettings();
	g_settings.set("footprints", "false");
	g_settings.set("only_peaceful_mobs", "false");
	g_settings.set("active_block_range", "2");
	mysrand(seed);
	ServerMap *map = new ServerMap(m_world, &gamedef);
	map->registerReceiver(&receiver);
	m_env = std::make_unique<ServerEnvironment>(map, m_lua, &gamedef, &emerger);
}

// Defined here because deleting through the unique_ptr needs ServerEnvironment as a complete type.
EnvWorld::~EnvWorld() = default;

ServerMap &EnvWorld::map()
{
	return m_env->getServerMap();
}

u16 EnvWorld::id(const char *name) const
{
	return gamedef.ndef->getId(name);
}

MapNode EnvWorld::node(const char *name, u8 daylight) const
{
	MapNode n(id(name));
	n.setLight(LIGHTBANK_DAY, daylight, gamedef.ndef.get());
	return n;
}

MapBlock *EnvWorld::addBlock(v3s16 blockpos, MapNode fill)
{
	MapBlock *block = map().createBlock(blockpos);
	fillBlock(block, fill);
	// The reset follows the fill, so a modified mark seen later comes from what the test did.
	block->resetModified();
	return block;
}

TestPlayer *EnvWorld::addPlayer(const char *name, v3f pos, u16 peer_id)
{
	TestPlayer *player = new TestPlayer(&gamedef, name, peer_id);
	player->setPosition(pos);
	m_env->addPlayer(player);
	return player;
}

std::unique_ptr<ServerMap> EnvWorld::destroyAndReopen()
{
	// The old environment must be gone before the new map opens the same directory. Afterwards
	// m_env is null, so env(), map() and the add methods must not be called.
	m_env.reset();
	return std::make_unique<ServerMap>(m_world, &gamedef);
}
