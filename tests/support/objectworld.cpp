/*
 * Builds the wall and the pit by setting nodes in the fixture's map, and provides helpers for
 * players, nodes and tools.
 */
#include "support/objectworld.h"

#include "util/utility.h"

ObjectWorldTest::ObjectWorldTest()
{
	const MapNode stone(gamedef.ndef->getId("stone"));
	// The wall covers z from -16 to 15 and y from 1 to 15, 480 nodes in all.
	for (s16 z = -16; z < 16; z++)
		for (s16 y = 1; y < 16; y++)
			map().setNode(v3s16(4, y, z), stone);
	map().setNode(v3s16(-4, 0, 0), MapNode(CONTENT_AIR));
	// The fixed seed makes myrand give the same sequence in each test.
	mysrand(1);
}

ServerRemotePlayer *ObjectWorldTest::addPlayer(const char *name, v3f pos, u16 peer_id)
{
	ServerRemotePlayer *player = new ServerRemotePlayer(env.get(), pos, peer_id, name);
	env->addPlayer(player);
	return player;
}

bool ObjectWorldTest::isAir(v3s16 p)
{
	return map().getNodeOrIgnore(p).getContent() == CONTENT_AIR;
}

ToolDiggingSpec toolOfPunchTime(f32 time)
{
	ToolDiggingSpec tool;
	tool.basetime = time;
	tool.full_punch_interval = 0;
	return tool;
}
