/*
 * Five rules that act on nodes a modifier run has drawn, each naming its contents, interval and
 * chance and overriding one of the two trigger forms the run calls. The grass pair swaps a single
 * node through replaceNode, the spawners add objects to the environment, and the sapling rule
 * edits many nodes in bulk and so does its own lighting and event. No rule keeps state between
 * triggers; each reads what it needs from the map and the environment.
 */
#include "environment/content_abm.h"

#include <map>

#include "content/gamedef.h"
#include "content/nodedef.h"
#include "environment/activeblockmodifier.h"
#include "environment/creature_sao.h"
#include "environment/mobv2_sao.h"
#include "environment/serverenvironment.h"
#include "map/map.h"
#include "map/mapgen.h"
#include "map/mapvoxelmanipulator.h"
#include "map/servermap.h"
#include "util/constants.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/utility.h"

namespace
{

// Grass needs this much light above it to grow.
constexpr u8 GRASS_GROW_LIGHT = 13;
// Monsters appear only where the light above the ground is at most this.
constexpr u8 CAVE_SPAWN_MAX_LIGHT = 3;

const INodeDefManager *nodeDefs(ServerEnvironment *env)
{
	return env->getGameDef()->getNodeDefManager();
}

// Liquids count as blocking even if light passes through them, so dirt under a liquid does not
// turn to grass, and grass under one reverts.
bool letsLightThrough(const ContentFeatures &f)
{
	return f.light_propagates && f.liquid_type == LIQUID_NONE;
}

// Places `n` with the content `name` at p, with lighting and the map's event.
void replaceNode(ServerEnvironment *env, v3s16 p, MapNode n, const char *name)
{
	n.setContent(nodeDefs(env)->getId(name));
	env->getMap().placeNodeAndNotify(p, n);
}

// An eligible node waits about 200 runs of 2 s on average, some 400 s. The light is blended by the
// current day-night ratio, so the same node can qualify at one hour and not at another.
class GrowGrassABM : public ActiveBlockModifier
{
public:
	std::set<std::string> getTriggerNodeNames() override { return {"dirt"}; }
	float getTriggerInterval() override { return 2.0f; }
	u32 getTriggerChance() override { return 200; }
	void trigger(ServerEnvironment *env, v3s16 p, MapNode n) override
	{
		const INodeDefManager *ndef = nodeDefs(env);
		const MapNode above = env->getMap().getNodeOrIgnore(p + v3s16(0, 1, 0));
		if (letsLightThrough(ndef->get(above)) &&
		    above.getLightBlend(env->getDayNightRatio(), ndef) >= GRASS_GROW_LIGHT)
			replaceNode(env, p, n, "dirt_with_grass");
	}
};

// Tests what the node above is, not how bright it is, so nightfall does not strip open grass.
// GrowGrassABM requires the opposite condition, which keeps the two from undoing each other.
class RemoveGrassABM : public ActiveBlockModifier
{
public:
	std::set<std::string> getTriggerNodeNames() override { return {"dirt_with_grass"}; }
	float getTriggerInterval() override { return 2.0f; }
	u32 getTriggerChance() override { return 20; }
	void trigger(ServerEnvironment *env, v3s16 p, MapNode n) override
	{
		const MapNode above = env->getMap().getNodeOrIgnore(p + v3s16(0, 1, 0));
		if (!letsLightThrough(nodeDefs(env)->get(above)))
			replaceNode(env, p, n, "dirt");
	}
};

class SpawnRatsAroundTreesABM : public ActiveBlockModifier
{
public:
	std::set<std::string> getTriggerNodeNames() override { return {"tree", "jungletree"}; }
	float getTriggerInterval() override { return 10.0f; }
	u32 getTriggerChance() override { return 200; }
	void trigger(ServerEnvironment *env, v3s16 p, MapNode /*n*/, u32 /*active_object_count*/,
	             u32 active_object_count_wider) override
	{
		// The count covers the stored objects of this block and its 26 neighbours; a single one of
		// whatever kind stops the spawn.
		if (active_object_count_wider != 0)
			return;
		// Separate statements fix the order of the draws, which is unspecified between arguments
		// of one call. An offset of 0, 0 is the trunk itself and fails the air test below.
		const int dz = myrand_range(-2, 2);
		const int dx = myrand_range(-2, 2);
		const v3s16 p1 = p + v3s16(dx, 0, dz);
		Map &map = env->getMap();
		if (map.getNodeOrIgnore(p1 + v3s16(0, -1, 0)).getContent() !=
		        nodeDefs(env)->getId("dirt_with_grass") ||
		    map.getNodeOrIgnore(p1).getContent() != CONTENT_AIR)
			return;
		env->addActiveObject(new RatSAO(env, nodePosToWorldPos(p1)));
	}
};

class SpawnInCavesABM : public ActiveBlockModifier
{
public:
	std::set<std::string> getTriggerNodeNames() override { return {"stone", "mossycobble"}; }
	float getTriggerInterval() override { return 2.0f; }
	u32 getTriggerChance() override { return 1000; }
	void trigger(ServerEnvironment *env, v3s16 p, MapNode /*n*/, u32 /*active_object_count*/,
	             u32 active_object_count_wider) override
	{
		if (active_object_count_wider != 0)
			return;
		Map &map = env->getMap();
		const v3s16 p1 = p + v3s16(0, 1, 0);
		const MapNode n1 = map.getNodeOrIgnore(p1);
		if (n1.getLightBlend(env->getDayNightRatio(), nodeDefs(env)) > CAVE_SPAWN_MAX_LIGHT)
			return;
		if (map.getNodeOrIgnore(p1 + v3s16(0, 1, 0)).getContent() != CONTENT_AIR ||
		    n1.getContent() != CONTENT_AIR)
			return;
		spawn(env, p1);
	}

private:
	static void spawn(ServerEnvironment *env, v3s16 p1)
	{
		const v3f pos = nodePosToWorldPos(p1);
		// Of five equally likely values, two give a dungeon master, two give three rats and one
		// gives an oerkki.
		const int i = myrand() % 5;
		if (i == 0 || i == 1) {
			actionstream << "A dungeon master spawns at " << positionString(p1)
			             << std::endl;
			Settings properties;
			setDungeonMasterProperties(&properties);
			env->addActiveObject(new MobV2SAO(env, pos, &properties));
		} else if (i == 2 || i == 3) {
			actionstream << "Rats spawn at " << positionString(p1) << std::endl;
			for (int j = 0; j < 3; j++)
				env->addActiveObject(new RatSAO(env, pos));
		} else {
			actionstream << "An oerkki spawns at " << positionString(p1) << std::endl;
			env->addActiveObject(new Oerkki1SAO(env, pos));
		}
	}
};

class MakeTreesFromSaplingsABM : public ActiveBlockModifier
{
public:
	std::set<std::string> getTriggerNodeNames() override { return {"sapling"}; }
	float getTriggerInterval() override { return 10.0f; }
	u32 getTriggerChance() override { return 50; }
	void trigger(ServerEnvironment *env, v3s16 p, MapNode /*n*/, u32 /*active_object_count*/,
	             u32 /*active_object_count_wider*/) override
	{
		actionstream << "A sapling grows into a tree at " << positionString(p) << std::endl;
		Map &map = env->getMap();
		ManualMapVoxelManipulator vmanip(&map);
		const v3s16 blockpos = blockPosOfNode(p);
		// Loads the sapling's block and its 26 neighbours, since a tree at a block's edge reaches
		// into the next one.
		vmanip.initialEmerge(blockpos - v3s16(1, 1, 1), blockpos + v3s16(1, 1, 1));
		const bool is_apple_tree = myrand() % 4 == 0;
		mapgen::place_tree(vmanip, p, is_apple_tree, nodeDefs(env));
		MapBlockPtrMap modified_blocks;
		vmanip.blitBackAll(&modified_blocks);
		// The lighting update reads this fixed copy while it can add further blocks to the live
		// map, so the event below names those too.
		const MapBlockPtrMap lighting_modified_blocks = modified_blocks;
		map.updateLightingBothBanks(lighting_modified_blocks, modified_blocks);
		// The bulk write does not go through placeNodeAndNotify, so the event has to be sent here.
		MapEditEvent event;
		event.type = MEET_OTHER;
		for (const auto &entry : modified_blocks)
			event.changed_blocks[entry.first] = false;
		map.dispatchEvent(&event);
	}
};

} // namespace

void setDungeonMasterProperties(Settings *properties)
{
	properties->set("looks", "dungeon_master");
	properties->setFloat("yaw", 1.57f);
	properties->setFloat("hp", 30);
	properties->setBool("bright_shooting", true);
	properties->set("shoot_type", "fireball");
	properties->set("shoot_y", "0.7");
	properties->set("player_hit_damage", "1");
	properties->set("player_hit_distance", "1.0");
	properties->set("player_hit_interval", "0.5");
	properties->setBool("mindless_rage", myrand_range(0, 100) == 0);
}

void addBuiltinABMs(ServerEnvironment *env)
{
	// No two of these rules name the same content, so order counts only against script rules: a
	// run applies a content's modifiers in registration order.
	env->addActiveBlockModifier(new GrowGrassABM());
	env->addActiveBlockModifier(new RemoveGrassABM());
	env->addActiveBlockModifier(new SpawnRatsAroundTreesABM());
	env->addActiveBlockModifier(new SpawnInCavesABM());
	env->addActiveBlockModifier(new MakeTreesFromSaplingsABM());
}
