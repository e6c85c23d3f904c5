/*
 * Builds the test world in dependency order: default settings and node definitions first, then the
 * environment over a new map, then the eight blocks, whose floor needs the id of "stone".
 */
#include "support/testserverenv.h"

#include "content/content_mapnode.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "support/fakescriptapi.h"
#include "util/defaultsettings.h"

namespace
{
// Only its address is used, as a non-null value for L.
char g_lua_token;

void fillBlock(MapBlock *block, u16 floor)
{
	const v3s16 origin = block->getPosRelative();
	// Blocks at height -1 span world y -16 to -1, so just those at height 0 get the floor.
	for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
		for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
			for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
				block->setNode(x, y, z,
				               MapNode(origin.Y + y == 0 ? floor : CONTENT_AIR));
	block->resetModified();
}
} // namespace

ServerEnvironmentTest::ServerEnvironmentTest() : L(reinterpret_cast<lua_State *>(&g_lua_token))
{
	fakeScriptApi().reset();
	// The step reads the environment's settings.
	fillDefaultSettings();
	defineBuiltinNodes(gamedef.ndef.get());
	env = std::make_unique<ServerEnvironment>(new ServerMap(tmp.sub("world"), &gamedef), L,
	                                          &gamedef, &emerger);
	const u16 stone = gamedef.ndef->getId("stone");
	for (s16 z = -1; z <= 0; z++)
		for (s16 y = -1; y <= 0; y++)
			for (s16 x = -1; x <= 0; x++)
				fillBlock(map().createBlock(v3s16(x, y, z)), stone);
}

ServerEnvironmentTest::~ServerEnvironmentTest()
{
	// Goes while the emerger, game definition and world directory it was given still exist.
	env.reset();
}

MapBlock *ServerEnvironmentTest::block(v3s16 blockpos)
{
	return map().findBlock(blockpos);
}
