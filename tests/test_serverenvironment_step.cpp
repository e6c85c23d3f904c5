#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/craftitemdef.h"
#include "content/inventory.h"
#include "environment/creature_sao.h"
#include "environment/serverenvironment.h"
#include "map/content_nodemeta.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "support/envworld.h"
#include "support/fakescriptapi.h"
#include "support/filetext.h"
#include "support/logcapture.h"
#include "support/recordingrule.h"
#include "support/testobjects.h"
#include "support/testplayer.h"
#include "util/constants.h"
#include "util/settings.h"
#include "util/utility.h"

namespace
{

// The centre of node (8,8,8) of block (0,0,0), in world units.
const v3f BLOCK0_CENTRE(80, 80, 80);

// Records what each step gives it; hostile unless told otherwise.
class SteppedObject : public TestObject
{
public:
	using TestObject::TestObject;
	bool isPeaceful() const override { return peaceful; }
	// Records and does nothing else, so the object stays where it is and sends no messages.
	void step(f32 dtime, bool send_recommended) override
	{
		steps.push_back(dtime);
		recommended.push_back(send_recommended);
	}
	// Starts as true; a test that needs a hostile object sets it to false.
	bool peaceful = true;
	std::vector<f32> steps;
	std::vector<bool> recommended;
};

// A furnace with coal and something to cook, so that its steps change it.
FurnaceNodeMetadata *burningFurnace(EnvWorld &w)
{
	// Two coals of 30 s outlast the five lumps of 3 s each, so the fire does not go out before the
	// cooking is done.
	CraftItemDefinition coal;
	coal.furnace_burntime = 30;
	w.gamedef.cidef->registerCraftItem("coal", coal);
	CraftItemDefinition lump;
	lump.cookresult_item = "craft \"ingot\" 1";
	lump.furnace_cooktime = 3;
	w.gamedef.cidef->registerCraftItem("lump", lump);
	w.gamedef.cidef->registerCraftItem("ingot", CraftItemDefinition());
	auto *furnace = new FurnaceNodeMetadata(&w.gamedef);
	Inventory *inv = furnace->getInventory();
	// changeItem gives back the item that was in the slot, and the caller must delete it; for an
	// empty slot that does no harm.
	delete inv->getList("fuel")->changeItem(0, new CraftItem(&w.gamedef, "coal", 2));
	delete inv->getList("src")->changeItem(0, new CraftItem(&w.gamedef, "lump", 5));
	return furnace;
}

// Sets the game time through env_meta.txt.
void setGameTime(EnvWorld &w, u32 t)
{
	// EnvArgsEnd closes the list of settings. Loading replaces the clock, so tests call this
	// before they rely on any timestamp.
	writeFile(w.worldDir() + DIR_DELIM + "env_meta.txt",
	          "game_time = " + std::to_string(t) + "\nEnvArgsEnd\n");
	w.env().loadMeta(w.worldDir());
}

TEST(ActiveBlockSetTest, CubesAroundPlayersAndWhatLeftOrJoined)
{
	struct Case {
		const char *what;
		std::vector<v3s16> players;
		s16 radius;
		size_t size;
	};
	// Radius 2 gives 5 × 5 × 5 = 125 blocks. Two neighbours with radius 1 share most of their
	// cubes and cover 4 × 3 × 3 = 36. At the edge x has only 32766 and 32767, y only -32768 and
	// -32767, z all three: 2 × 2 × 3 = 12; without the cut the coordinates would wrap around.
	const Case cases[] = {
	    {"one player", {v3s16(0, 0, 0)}, 2, 125},
	    {"overlapping", {v3s16(0, 0, 0), v3s16(1, 0, 0)}, 1, 36},
	    {"negative radius", {v3s16(0, 0, 0)}, -1, 0},
	    {"nobody", {}, 2, 0},
	    // The cube ends at the edge of the coordinate range.
	    {"at the edge", {v3s16(32767, -32768, 0)}, 1, 12},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ActiveBlockSet set;
		ActiveBlockSet::Set removed, added;
		// Starts the set with one block that none of the cases reaches, so each has something to
		// remove. The results of this first update are then thrown away.
		set.update({v3s16(5, 5, 5)}, 0, removed, added);
		removed.clear();
		added.clear();
		set.update(c.players, c.radius, removed, added);
		EXPECT_EQ(set.positions().size(), c.size);
		EXPECT_EQ(removed.size(), set.contains(v3s16(5, 5, 5)) ? 0u : 1u);
		EXPECT_EQ(added.size(), c.size - (set.contains(v3s16(5, 5, 5)) ? 1 : 0));
	}
}

class EnvStepTest : public ::testing::Test
{
protected:
	ServerEnvironment &env() { return world.env(); }
	// Requests pile up over the steps, so the tests compare running totals.
	size_t requests() const { return world.emerger.requests.size(); }
	SteppedObject *addObject(v3f pos)
	{
		SteppedObject *obj = new SteppedObject(&env(), pos);
		env().addActiveObject(obj);
		return obj;
	}

	EnvWorld world;
	LogCapture log;
};

TEST_F(EnvStepTest, ClockAndPeriodicTasksCarryTheirSurplus)
{
	world.addPlayer("walker", BLOCK0_CENTRE, 1);
	// The clock shows 2 whole seconds and keeps 0.75. The block update, due every 2 s, runs once
	// and keeps 0.75 as well; five more quarters bring it to exactly 2 s, so it runs again at i =
	// 5 and not before. No block arrives in between, so all 125 are asked for twice.
	env().step(2.75f);
	EXPECT_EQ(env().getGameTime(), 2u);
	EXPECT_EQ(requests(), 125u);
	for (int i = 1; i <= 5; i++) {
		env().step(0.25f);
		EXPECT_EQ(requests(), i < 5 ? 125u : 250u) << i;
	}
	// 2 + 0.75 + 5 × 0.25 s.
	EXPECT_EQ(env().getGameTime(), 4u);

	std::vector<f32> script_steps;
	for (const FakeScriptCall &call : fakeScriptApi().calls)
		if (call.entry == "environment_step")
			script_steps.push_back(call.value);
	EXPECT_EQ(script_steps, (std::vector<f32>{2.75f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f}));
}

TEST_F(EnvStepTest, SendRecommendedAfterMoreThanATenth)
{
	SteppedObject *obj = addObject(BLOCK0_CENTRE);
	// 0.0625 is not yet over 0.1, but 0.125 is. After that at most 0.025 is left over, and 0.0875
	// stays below again.
	env().step(0.0625f);
	env().step(0.0625f);
	env().step(0.0625f);
	EXPECT_EQ(obj->recommended, (std::vector<bool>{false, true, false}));
	EXPECT_EQ(obj->steps, (std::vector<f32>{0.0625f, 0.0625f, 0.0625f}));
}

TEST_F(EnvStepTest, OnlyConnectedPlayersMoveAndKeepBlocksActive)
{
	world.addBlock(v3s16(0, 0, 0), world.node("dirt_with_grass"));
	world.addBlock(v3s16(1, 0, 0), world.node("air"));
	g_settings.set("footprints", "true");
	TestPlayer *away = world.addPlayer("away", BLOCK0_CENTRE, 0);
	env().step(2.0f);
	EXPECT_EQ(away->moves, 0);
	EXPECT_TRUE(env().activeBlocks().positions().empty());
	EXPECT_EQ(requests(), 0u);
	EXPECT_EQ(world.map().getNode(v3s16(8, 7, 8)).getContent(), world.id("dirt_with_grass"));

	TestPlayer *here = world.addPlayer("here", BLOCK0_CENTRE, 1);
	env().step(2.0f);
	EXPECT_EQ(here->moves, 1);
	// Only blocks that are loaded become active. Of the 125 around the player two exist and the
	// other 123 are requested, from storage only, as allow_generate is false; the next update asks
	// for them again.
	EXPECT_EQ(env().activeBlocks().positions(),
	          (ActiveBlockSet::Set{v3s16(0, 0, 0), v3s16(1, 0, 0)}));
	ASSERT_EQ(requests(), 123u);
	for (const auto &r : world.emerger.requests)
		EXPECT_FALSE(r.allow_generate);
	env().step(2.0f);
	EXPECT_EQ(requests(), 246u);
}

TEST_F(EnvStepTest, FootprintsOnGrassWithoutEvents)
{
	world.addBlock(v3s16(0, 0, 0), world.node("dirt_with_grass"));
	g_settings.set("footprints", "true");
	// Feet at 12.5 units: 2.5 units lower is the centre of node (1,1,1).
	world.addPlayer("walker", v3f(10, 12.5f, 10), 1);
	// Stands where no block is loaded, so the step must cope with a player who has no ground to
	// mark.
	world.addPlayer("far", v3f(10, 5000, 10), 2);
	// Drops the events of the setup, so that an empty list shows the footprint was set without
	// telling the receivers.
	world.receiver.events.clear();
	env().step(0.05f);
	EXPECT_EQ(world.map().getNode(v3s16(1, 1, 1)).getContent(),
	          world.id("dirt_with_grass_footsteps"));
	EXPECT_EQ(world.map().getNode(v3s16(1, 2, 1)).getContent(), world.id("dirt_with_grass"));
	EXPECT_TRUE(world.receiver.events.empty());
}

TEST_F(EnvStepTest, BlocksLeavingTheSetGetTheirTimestamp)
{
	MapBlock *block = world.addBlock(v3s16(0, 0, 0), world.node("air"));
	TestPlayer *player = world.addPlayer("walker", BLOCK0_CENTRE, 1);
	env().step(2.0f);
	ASSERT_TRUE(env().activeBlocks().contains(v3s16(0, 0, 0)));
	// Node 1000 is in block 62, far outside the radius, so the 3 s step drops block (0,0,0) and
	// stamps it with the time 2 + 3 = 5.
	player->setPosition(v3f(10000, 0, 0));
	block->resetModified();
	env().step(3.0f);
	EXPECT_FALSE(env().activeBlocks().contains(v3s16(0, 0, 0)));
	EXPECT_EQ(block->getTimestamp(), 5u);
	EXPECT_EQ(block->getModified(), MapBlock::WRITE_AT_UNLOAD);
	EXPECT_EQ(block->getModifiedReason(), "setTimestamp");
}

TEST_F(EnvStepTest, OldDiskTimestampsAreMarkedForWriting)
{
	setGameTime(world, 98);
	MapBlock *old = world.addBlock(v3s16(0, 0, 0), world.node("air"));
	MapBlock *recent = world.addBlock(v3s16(0, 0, 1), world.node("air"));
	// The limit is 60 s at time 100: a stamp of 39 is 61 s old and gets the block marked, a stamp
	// of 40 is exactly 60 s old and does not.
	old->setTimestamp(39);
	recent->setTimestamp(40);
	// Setting a timestamp marks the block itself, so the state is reset after it.
	old->resetModified();
	recent->resetModified();
	world.addPlayer("walker", BLOCK0_CENTRE, 1);
	env().step(2.0f);
	EXPECT_EQ(env().getGameTime(), 100u);
	EXPECT_EQ(old->getModified(), MapBlock::WRITE_AT_UNLOAD);
	EXPECT_EQ(old->getModifiedReason(), "Timestamp older than 60s (step)");
	EXPECT_EQ(recent->getModified(), MapBlock::CLEAN);
	EXPECT_EQ(old->getTimestamp(), 100u);
}

TEST_F(EnvStepTest, BurningFurnaceChangesItsBlock)
{
	MapBlock *block = world.addBlock(v3s16(0, 0, 0), world.node("air"));
	block->m_node_metadata.set(v3s16(1, 1, 1), burningFurnace(world));
	world.addPlayer("walker", BLOCK0_CENTRE, 1);
	// This step makes the block active; what it changes in block and events is cleared before
	// counting.
	env().step(2.0f);
	block->resetModified();
	world.receiver.events.clear();
	// The lump is cooked after 3 s.
	for (int i = 0; i < 3; i++)
		env().step(1.0f);
	ASSERT_EQ(world.receiver.events.size(), 1u);
	EXPECT_EQ(world.receiver.events[0].type, MEET_BLOCK_NODE_METADATA_CHANGED);
	// The event carries the position of the block, not that of the furnace at node (1,1,1).
	EXPECT_EQ(world.receiver.events[0].position, v3s16(0, 0, 0));
	EXPECT_EQ(block->getModified(), MapBlock::WRITE_NEEDED);
	EXPECT_EQ(block->getModifiedReason(), "node metadata modified in step");
}

TEST_F(EnvStepTest, ASlowModifierRunIsReported)
{
	world.addBlock(v3s16(0, 0, 0), world.node("dirt"));
	RecordingRule *slow = new RecordingRule({"dirt"}, 1.0f, 100000);
	// With chance 1 the rule hits for certain, so the effect is sure to run.
	slow->chance = 1;
	slow->names = {"dirt"};
	int calls = 0;
	// Time is measured with the world's fake clock. Only the first call moves it on, since each
	// further node would add another 250 ms and spoil the expected text.
	slow->effect = [&](ServerEnvironment *, v3s16) {
		if (calls++ == 0)
			world.clock.now += 250;
	};
	env().addActiveBlockModifier(slow);
	world.addPlayer("walker", BLOCK0_CENTRE, 1);
	env().step(2.0f);
	EXPECT_TRUE(log.has(LOGLEVEL_INFO,
	                    "WARNING: active block modifiers took 250ms (longer than 200ms)"));
}

TEST_F(EnvStepTest, OnlyPeacefulMobsRemovesHostileOnes)
{
	SteppedObject *hostile = addObject(BLOCK0_CENTRE);
	hostile->peaceful = false;
	// Known by a client, so the object is marked as removed but stays in memory for the checks.
	hostile->m_known_by_count = 1;
	SteppedObject *pending = addObject(BLOCK0_CENTRE);
	pending->m_pending_deactivation = true;
	pending->m_known_by_count = 1;
	SteppedObject *calm = addObject(BLOCK0_CENTRE);
	auto *oerkki = new Oerkki1SAO(&env(), BLOCK0_CENTRE);
	env().addActiveObject(oerkki);
	g_settings.set("only_peaceful_mobs", "true");
	// A hostile object is marked instead of stepped, and a pending one is skipped even if
	// peaceful.
	env().step(0.25f);
	EXPECT_TRUE(oerkki->m_removed);
	EXPECT_TRUE(hostile->m_removed);
	EXPECT_TRUE(hostile->steps.empty());
	EXPECT_TRUE(pending->steps.empty());
	EXPECT_EQ(calm->steps.size(), 1u);
	hostile->m_known_by_count = 0;
	const u16 id = hostile->getId();
	// Marked objects are cleared out every half second: 0.25 + 0.125 is too early, another 0.125
	// makes it 0.5.
	env().step(0.125f);
	EXPECT_NE(env().getActiveObject(id), nullptr);
	env().step(0.125f);
	EXPECT_EQ(env().getActiveObject(id), nullptr);
}

TEST_F(EnvStepTest, ActivationCatchesUpOnTheTimeAway)
{
	struct Case {
		const char *what;
		u32 stamp;
		u32 expected_dtime;
	};
	const Case cases[] = {
	    {"undefined", BLOCK_TIMESTAMP_UNDEFINED, 0},
	    {"not older", 100, 0},
	    {"20 s away", 80, 20},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EnvWorld w(3);
		setGameTime(w, 100);

		std::vector<RecordingRule::Call> calls;
		w.env().addActiveBlockModifier(new RecordingRule({"dirt"}, 2.0f, 200, &calls));
		MapBlock *block = w.addBlock(v3s16(0, 0, 0), w.node("dirt"));
		block->m_node_metadata.set(v3s16(0, 0, 0), burningFurnace(w));
		block->setTimestamp(c.stamp);
		block->resetModified();

		// The catch-up run draws one number per node, with the mended chance (20 for 20 s).
		size_t expected = 0;
		// Repeats the draws of the catch-up run from the same seed, one for each of the 16 × 16 ×
		// 16 = 4096 nodes. The rule has an interval of 2 s and a chance of 200; 20 s hold 10
		// intervals, so the chance becomes 200 / 10 = 20.
		if (c.expected_dtime > 0) {
			mysrand(77);
			for (int i = 0; i < 4096; i++)
				if (myrand() % 20 == 0)
					expected++;
		}
		// The seed is set again right before the call, as a single other draw in between would
		// shift the sequence.
		mysrand(77);
		w.env().activateBlock(block);
		EXPECT_EQ(block->getTimestamp(), 100u);
		// The rule records two calls for each hit.
		EXPECT_EQ(calls.size(), 2 * expected);
		if (c.expected_dtime > 0) {
			EXPECT_EQ(block->getModified(), MapBlock::WRITE_NEEDED);
			EXPECT_EQ(block->getModifiedReason(),
			          "node metadata modified in activateBlock");
		} else {
			// Without time to catch up the furnace is not run, and the new timestamp alone does
			// not mark the block.
			EXPECT_EQ(block->getModified(), MapBlock::CLEAN);
		}
	}
}

} // namespace
