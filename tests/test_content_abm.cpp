/*
 * Runs the five built-in active block rules against a test world and checks the node, object,
 * event and log changes they cause. The fixture adds the rules in its constructor, and the
 * behaviour tests then call trigger() themselves with a chosen position, node and object counts,
 * so neither interval nor chance plays a part. Random choices are made repeatable by finding a
 * seed that gives the wanted draw and seeding again just before the call. That works only while a
 * rule makes its draws in the order the test assumes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "environment/activeblockmodifier.h"
#include "environment/content_abm.h"
#include "environment/serverenvironment.h"
#include "environment/serverobject.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "support/envworld.h"
#include "support/logcapture.h"
#include "util/settings.h"
#include "util/utility.h"

namespace
{

// Values are positions in the environment's modifier list, so they must keep the order in which
// addBuiltinABMs() appends its rules: SAPLINGS is 4, the fifth entry.
enum Rule { GROW_GRASS, REMOVE_GRASS, RATS, CAVES, SAPLINGS };

class BuiltinABMTest : public ::testing::Test
{
protected:
	// The body runs after both members below are built, so log already exists while the rules are
	// added.
	BuiltinABMTest() { addBuiltinABMs(&world.env()); }

	ActiveBlockModifier *rule(Rule r) { return world.env().blockModifiers().at(r).abm; }
	ServerEnvironment *env() { return &world.env(); }
	Map &map() { return world.map(); }
	// The types of the active objects, by id.
	std::vector<u8> objectTypes()
	{
		std::vector<u8> types;
		// Ids 1 to 99 are probed in ascending order, so the result is sorted by id, and an empty
		// vector means no object in that range.
		for (u16 id = 1; id < 100; id++)
			if (ServerActiveObject *obj = world.env().getActiveObject(id))
				types.push_back(obj->getType());
		return types;
	}
	// The first seed whose first myrand() % 5 is `i`.
	static u32 seedDrawing(int i)
	{
		// The search has no upper bound, so `i` must be a possible remainder, 0 to 4. On return
		// the matching draw has already been used up, so the caller has to seed again.
		for (u32 seed = 1;; seed++) {
			mysrand(seed);
			if (myrand() % 5 == i)
				return seed;
		}
	}

	EnvWorld world;
	LogCapture log;
};

TEST_F(BuiltinABMTest, RulesAreAppendedInTableOrder)
{
	struct Expected {
		std::set<std::string> names;
		float interval;
		u32 chance;
	};
	const Expected table[] = {
	    {{"dirt"}, 2.0f, 200},
	    {{"dirt_with_grass"}, 2.0f, 20},
	    {{"tree", "jungletree"}, 10.0f, 200},
	    {{"stone", "mossycobble"}, 2.0f, 1000},
	    {{"sapling"}, 10.0f, 50},
	};
	ASSERT_EQ(world.env().blockModifiers().size(), 5u);
	for (int i = 0; i < 5; i++) {
		ActiveBlockModifier *abm = rule((Rule)i);
		EXPECT_EQ(abm->getTriggerNodeNames(), table[i].names) << i;
		EXPECT_TRUE(abm->getRequiredNeighbors().empty()) << i;
		EXPECT_EQ(abm->getTriggerInterval(), table[i].interval) << i;
		EXPECT_EQ(abm->getTriggerChance(), table[i].chance) << i;
	}
}

TEST_F(BuiltinABMTest, GrassGrowsInLightAndDiesUnderCover)
{
	struct Case {
		const char *what;
		Rule rule;
		const char *ground;
		MapNode above;
		const char *result;
	};
	// The second argument of node() is the light: 15 turns dirt into grass, 12 does not. The last
	// case keeps its grass at light 0, so removal depends on what covers the node and not on
	// darkness.
	const Case cases[] = {
	    {"dirt in daylight", GROW_GRASS, "dirt", world.node("air", 15), "dirt_with_grass"},
	    {"dirt in the dark", GROW_GRASS, "dirt", world.node("air", 12), "dirt"},
	    {"dirt under water", GROW_GRASS, "dirt", world.node("water_source", 15), "dirt"},
	    {"grass under water", REMOVE_GRASS, "dirt_with_grass", world.node("water_source"),
	     "dirt"},
	    {"grass under stone", REMOVE_GRASS, "dirt_with_grass", world.node("stone"), "dirt"},
	    {"grass at night", REMOVE_GRASS, "dirt_with_grass", world.node("air", 0),
	     "dirt_with_grass"},
	};
	const v3s16 p(5, 5, 5);
	world.addBlock(v3s16(0, 0, 0), world.node("air", 15));
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		map().setNode(p, world.node(c.ground));
		map().setNode(p + v3s16(0, 1, 0), c.above);
		// Drops whatever placing the two nodes recorded, so that the count below covers the
		// trigger alone.
		world.receiver.events.clear();
		rule(c.rule)->trigger(env(), p, map().getNode(p));
		EXPECT_EQ(map().getNode(p).getContent(), world.id(c.result));
		const bool changed = std::string(c.ground) != c.result;
		// Must be an ASSERT, since events[0] is read next. A node that stays the same must send no
		// event.
		ASSERT_EQ(world.receiver.events.size(), changed ? 1u : 0u);
		if (changed) {
			EXPECT_EQ(world.receiver.events[0].type, MEET_ADDNODE);
		}
	}
}

TEST_F(BuiltinABMTest, RatsAppearBesideTreesOnlyWhereNoObjectIs)
{
	MapBlock *block = world.addBlock(v3s16(0, 0, 0), world.node("air", 15));
	// A grass floor at y = 4 puts ground under every spot the rule may pick: offsets of -2 to 2
	// around x = 8 and z = 8 stay within 6 to 10.
	for (s16 x = 0; x < 16; x++)
		for (s16 z = 0; z < 16; z++)
			block->setNodeNoCheck(x, 4, z, world.node("dirt_with_grass"));
	const v3s16 tree(8, 5, 8);
	// One object in the wider area, the last argument, is enough to keep rats away.
	rule(RATS)->trigger(env(), tree, world.node("tree"), 0, 1);
	EXPECT_TRUE(objectTypes().empty());

	// A seed whose two offsets differ, so that their order shows.
	u32 seed = 1;
	int dz = 0, dx = 0;
	// The increment still runs after the draw that ends the loop, so the matching seed is seed -
	// 1. The z offset is drawn before the x offset, as the rule is expected to do.
	for (; dz == dx; seed++) {
		mysrand(seed);
		dz = myrand_range(-2, 2);
		dx = myrand_range(-2, 2);
	}
	mysrand(seed - 1);
	log.clear();
	rule(RATS)->trigger(env(), tree, world.node("tree"), 0, 0);
	ASSERT_EQ(objectTypes(), std::vector<u8>{ACTIVEOBJECT_TYPE_RAT});
	EXPECT_EQ(world.env().getActiveObject(1)->getBasePosition(),
	          nodePosToWorldPos(tree + v3s16(dx, 0, dz)));
	EXPECT_FALSE(log.textContains("spawn"));
}

TEST_F(BuiltinABMTest, DarkCavesSpawnByTheDraw)
{
	struct Case {
		int draw;
		const char *line;
		std::vector<u8> types;
	};
	const Case cases[] = {
	    {0, "A dungeon master spawns at (3,5,3)", {ACTIVEOBJECT_TYPE_MOBV2}},
	    {2,
	     "Rats spawn at (3,5,3)",
	     {ACTIVEOBJECT_TYPE_RAT, ACTIVEOBJECT_TYPE_RAT, ACTIVEOBJECT_TYPE_RAT}},
	    {4, "An oerkki spawns at (3,5,3)", {ACTIVEOBJECT_TYPE_OERKKI1}},
	};
	const v3s16 stone(3, 4, 3);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		// A new world for each case keeps the objects of one case out of the next.
		EnvWorld w;
		addBuiltinABMs(&w.env());
		w.addBlock(v3s16(0, 0, 0), w.node("air", 3));
		w.map().setNode(stone, w.node("stone"));
		// seedDrawing() leaves the generator one draw ahead; seeding again makes the wanted draw
		// the rule's first.
		mysrand(seedDrawing(c.draw));
		log.clear();
		w.env().blockModifiers().at(CAVES).abm->trigger(&w.env(), stone, w.node("stone"), 0,
		                                                0);
		EXPECT_TRUE(log.has(LOGLEVEL_ACTION, c.line));
		std::vector<u8> types;
		std::set<std::string> positions;
		for (u16 id = 1; id < 10; id++)
			if (ServerActiveObject *obj = w.env().getActiveObject(id)) {
				types.push_back(obj->getType());
				positions.insert(positionString(obj->getBasePosition()));
			}
		EXPECT_EQ(types, c.types);
		// A node is ten units wide, so node (3,5,3) is at (30,50,30). In a set the three rats
		// collapse into one entry, which shows that they share the spot.
		EXPECT_EQ(positions, std::set<std::string>{"(30,50,30)"});
	}

	// Too bright above the stone, or wider objects around: nothing.
	world.addBlock(v3s16(0, 0, 0), world.node("air", 4));
	map().setNode(stone, world.node("stone"));
	rule(CAVES)->trigger(env(), stone, world.node("stone"), 0, 0);
	// With darkness above the stone, only the object count of 1 is left to stop the second call.
	map().setNode(stone + v3s16(0, 1, 0), world.node("air", 0));
	rule(CAVES)->trigger(env(), stone, world.node("stone"), 0, 1);
	EXPECT_TRUE(objectTypes().empty());
}

TEST_F(BuiltinABMTest, DungeonMasterProperties)
{
	Settings properties;
	setDungeonMasterProperties(&properties);
	const std::pair<const char *, const char *> expected[] = {
	    {"looks", "dungeon_master"},
	    {"yaw", "1.57"},
	    {"hp", "30"},
	    {"bright_shooting", "true"},
	    {"shoot_type", "fireball"},
	    {"shoot_y", "0.7"},
	    {"player_hit_damage", "1"},
	    {"player_hit_distance", "1.0"},
	    {"player_hit_interval", "0.5"},
	};
	for (const auto &kv : expected)
		EXPECT_EQ(properties.get(kv.first), kv.second) << kv.first;
	EXPECT_TRUE(properties.exists("mindless_rage"));

	// In rage exactly when the draw from 0..100 gives 0.
	for (u32 seed = 1; seed < 400; seed++) {
		// Both seedings use the same number, so the draw here predicts the one inside
		// setDungeonMasterProperties(), provided that function draws nothing before it.
		mysrand(seed);
		const bool rage = myrand_range(0, 100) == 0;
		mysrand(seed);
		setDungeonMasterProperties(&properties);
		ASSERT_EQ(properties.getBool("mindless_rage"), rage) << seed;
	}
}

TEST_F(BuiltinABMTest, ASaplingAtABlockEdgeGrowsIntoItsNeighbours)
{
	v3s16 b;
	// The 27 blocks hold dirt below y = 0 and daylit air from there up, so a sapling at y = 0
	// stands on ground.
	for (b.X = -1; b.X <= 1; b.X++)
		for (b.Y = -1; b.Y <= 1; b.Y++)
			for (b.Z = -1; b.Z <= 1; b.Z++)
				world.addBlock(b, b.Y < 0 ? world.node("dirt")
				                          : world.node("air", 15));
	// Blocks are 16 nodes wide: x = 15 is the last column of its block, and x = 16 already belongs
	// to block (1,0,0).
	const v3s16 sapling(15, 0, 8);
	map().setNode(sapling, world.node("sapling"));
	world.receiver.events.clear();
	rule(SAPLINGS)->trigger(env(), sapling, world.node("sapling"), 0, 0);

	EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "A sapling grows into a tree at (15,0,8)"));
	EXPECT_EQ(map().getNode(sapling).getContent(), world.id("tree"));
	// The whole tree is reported as one event listing the changed blocks, not as one event per
	// node.
	ASSERT_EQ(world.receiver.events.size(), 1u);
	const MapEditEvent &event = world.receiver.events[0];
	EXPECT_EQ(event.type, MEET_OTHER);
	EXPECT_EQ(event.changed_blocks.count(v3s16(0, 0, 0)), 1u);
	EXPECT_EQ(event.changed_blocks.count(v3s16(1, 0, 0)), 1u);
	// The leaves shade the ground beside the trunk.
	EXPECT_LT(map()
	              .getNode(sapling + v3s16(1, 0, 0))
	              .getLight(LIGHTBANK_DAY, world.gamedef.ndef.get()),
	          15);
}

} // namespace
