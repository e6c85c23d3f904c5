/*
 * Checks how the server environment takes in, stores and gives up active objects, along with its
 * game clock and the calls used for dropped and used items. An added object gets an id, is made
 * known to the scripts, and, if it may be stored, leaves a static copy in the map block it stands
 * in. The tests see these steps through the block's object lists and modified state, the calls
 * recorded by the fake script API, the captured log and a count of deleted objects. That state
 * builds up over a test, so many tests clear it after their setup to count just the step they
 * check.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "environment/content_sao.h"
#include "environment/serverenvironment.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "support/fakescriptapi.h"
#include "support/logcapture.h"
#include "support/testobjects.h"
#include "support/testplayer.h"
#include "support/testserverenv.h"
#include "util/constants.h"
#include "util/utility.h"

namespace
{
const std::string ADD_RAW = "ServerEnvironment::addActiveObjectRaw(): ";

// Block (0,0,0) lies from 0 to 155 units on each axis; (5,30,5) is the node (1,3,1).
const v3f IN_BLOCK(5, 30, 5);
// Block (3,0,0) is not in memory.
const v3f OUTSIDE(500, 30, 5);

// Supplies objects that report their own deletion, so a test can tell whether the environment
// freed them.
class EnvObjectsTest : public ServerEnvironmentTest
{
protected:
	// An object the test keeps a pointer to; the environment owns it once added.
	TestObject *object(v3f pos = IN_BLOCK, u16 id = 0)
	{
		// A plain pointer, as addActiveObject takes over the object: it deletes it even when it
		// refuses it, unless `environment_deletes` is false. Id 0 asks for a free id, another
		// value asks for that very id.
		auto *obj = new TestObject(env.get(), pos);
		obj->setId(id);
		obj->static_data = "data";
		obj->deleted = &deleted;
		return obj;
	}

	// The names of the recorded script calls in the order they were made, for comparing a whole
	// sequence at once.
	std::vector<std::string> scriptEntries()
	{
		std::vector<std::string> entries;
		for (const FakeScriptCall &call : fakeScriptApi().calls)
			entries.push_back(call.entry);
		return entries;
	}

	int deleted = 0;
	LogCapture log;
};

TEST_F(EnvObjectsTest, NewEnvironmentState)
{
	EXPECT_EQ(env->getTimeOfDay(), 9000u);
	EXPECT_EQ(env->getGameTime(), 0u);
	EXPECT_EQ(env->getGameDef(), &gamedef);
	EXPECT_EQ(&env->getMap(), &env->getServerMap());
	// The cast reaches the map through the base class, which must give the server's map too.
	EXPECT_EQ(static_cast<Environment &>(*env).getMap().mapType(), 1);
	EXPECT_EQ(env->getActiveObject(1), nullptr);
}

TEST_F(EnvObjectsTest, StepAdvancesTheGameClockByWholeSeconds)
{
	// The part below a second is carried over: 2.75 counts 2 and keeps 0.75, the next 0.25
	// completes the third second, and the last 0.5 is not enough for a fourth.
	env->step(2.75f);
	EXPECT_EQ(env->getGameTime(), 2u);
	env->step(0.25f);
	EXPECT_EQ(env->getGameTime(), 3u);
	env->step(0.5f);
	EXPECT_EQ(env->getGameTime(), 3u);
}

TEST_F(EnvObjectsTest, IdsTable)
{
	// An expected id of 0 means refused. Without a preset the lowest free id is taken, so {1, 2,
	// 4} gives 3 and not 5; a preset id is used as it is or refused, never replaced by another.
	const struct {
		const char *what;
		std::vector<u16> present;
		u16 preset;
		u16 expected;
		const char *line; // verbose or error text; "" for none checked
	} cases[] = {
	    {"lowest gap", {1, 2, 4}, 0, 3, ""},
	    {"after the last", {1, 2, 3}, 0, 4, ""},
	    {"below the first", {2, 3}, 0, 1, ""},
	    {"preset free", {1}, 7, 7, "supplied with id 7"},
	    {"preset taken", {1, 2}, 2, 0, "id is not free (2)"},
	    {"preset 65535", {}, 65535, 65535, "supplied with id 65535"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The old environment goes first, since the map of each case uses the same directory, and
		// the log is cleared after it so that lines from its teardown don't count.
		env.reset();
		log.clear();
		env = std::make_unique<ServerEnvironment>(new ServerMap(tmp.sub("w"), &gamedef), L,
		                                          &gamedef, &emerger);
		for (u16 id : c.present)
			ASSERT_EQ(env->addActiveObject(object(IN_BLOCK, id)), id);
		// Deleting the previous case's environment deleted its objects and raised the count.
		deleted = 0;
		TestObject *obj = object(IN_BLOCK, c.preset);
		EXPECT_EQ(env->addActiveObject(obj), c.expected);
		// A refused object is already deleted here, so the pointer is compared just for an
		// accepted one.
		if (c.expected != 0) {
			EXPECT_EQ(env->getActiveObject(c.expected), obj);
		}
		EXPECT_EQ(deleted, c.expected == 0 ? 1 : 0);
		if (*c.line != '\0') {
			EXPECT_TRUE(log.textContains(ADD_RAW + c.line));
		}
	}
}

TEST_F(EnvObjectsTest, TakenIdKeepsAnObjectTheEnvironmentDoesNotDelete)
{
	ASSERT_EQ(env->addActiveObject(object(IN_BLOCK, 5)), 5);
	// The test stays the owner, because the environment leaves an object with
	// `environment_deletes` off alone even when it refuses it.
	auto kept = std::unique_ptr<TestObject>(object(IN_BLOCK, 5));
	kept->environment_deletes = false;
	EXPECT_EQ(env->addActiveObject(kept.get()), 0);
	EXPECT_EQ(deleted, 0);
	EXPECT_NE(env->getActiveObject(5), kept.get());
}

TEST_F(EnvObjectsTest, NoFreeIdsLeft)
{
	// The counter is wider than an id: a u16 would wrap from 65535 to 0 and the loop would not
	// end.
	for (u32 id = 1; id <= 65535; id++) {
		TestObject *obj = object(IN_BLOCK, static_cast<u16>(id));
		// Keeps 65535 static copies out of the block; the ids alone matter here.
		obj->static_allowed = false;
		obj->deleted = nullptr;
		ASSERT_EQ(env->addActiveObjectRaw(obj, false), id);
	}
	log.clear();
	// Asks for any free id while 1 to 65535 are all in use; 0 is the answer for failure and is
	// never given out.
	EXPECT_EQ(env->addActiveObject(object()), 0);
	EXPECT_EQ(deleted, 1);
	EXPECT_TRUE(log.has(LOGLEVEL_ERROR, ADD_RAW + "no free ids available"));

	// The drop seam answers 0 and leaves nothing behind.
	EXPECT_EQ(env->addItemObject(IN_BLOCK, "node \"dirt\" 5"), 0);
	EXPECT_EQ(env->getActiveObject(0), nullptr);
}

TEST_F(EnvObjectsTest, AddingTellsTheScriptsFirstAndStoresACopy)
{
	for (u16 id : {1, 2, 4})
		env->addActiveObject(object(IN_BLOCK, id));
	// The three objects added above marked the block as modified and called the scripts; both are
	// cleared so that what follows comes from the fourth object.
	block(v3s16(0, 0, 0))->resetModified();
	fakeScriptApi().reset();
	log.clear();

	TestObject *obj = object();
	size_t script_calls_when_added = 0;
	// Notes how many script calls were made by the time the object hears of being added. One means
	// the scripts already had their reference, so code run from there can use the object.
	obj->on_added = [&] { script_calls_when_added = fakeScriptApi().calls.size(); };
	ASSERT_EQ(env->addActiveObject(obj), 3);

	ASSERT_EQ(fakeScriptApi().calls.size(), 1u);
	EXPECT_EQ(fakeScriptApi().calls[0].entry, "add_object_reference");
	EXPECT_EQ(fakeScriptApi().calls[0].L, L);
	EXPECT_EQ(fakeScriptApi().calls[0].object, obj);
	EXPECT_EQ(script_calls_when_added, 1u);
	EXPECT_EQ(obj->added_calls, 1);
	EXPECT_TRUE(
	    log.has(LOGLEVEL_VERBOSE, ADD_RAW + "Added id=3; there are now 4 active objects."));

	MapBlock *b = block(v3s16(0, 0, 0));
	// The copy is filed under the object's id, which is 3, the gap left by 1, 2 and 4.
	ASSERT_EQ(b->m_static_objects.m_active.count(3), 1u);
	const StaticObject &copy = b->m_static_objects.m_active.at(3);
	EXPECT_EQ(copy.type, obj->type);
	EXPECT_EQ(copy.pos, IN_BLOCK);
	EXPECT_EQ(copy.data, "data");
	EXPECT_TRUE(obj->m_static_exists);
	EXPECT_EQ(obj->m_static_block, v3s16(0, 0, 0));
	EXPECT_EQ(b->getModified(), MapBlock::WRITE_NEEDED);
	EXPECT_EQ(b->getModifiedReason(), "addActiveObjectRaw");
}

TEST_F(EnvObjectsTest, CopyPlacement)
{
	// Whether a copy is made depends on the object and on its block being in memory; `set_changed`
	// decides just whether the block is marked for writing. An object that gets no copy is still
	// added and has an id.
	const struct {
		const char *what;
		v3f pos;
		bool static_allowed;
		bool set_changed;
		bool copy;
		u32 modified;
	} cases[] = {
	    {"set changed", IN_BLOCK, true, true, true, MapBlock::WRITE_NEEDED},
	    {"unchanged", IN_BLOCK, true, false, true, MapBlock::CLEAN},
	    {"negative block", v3f(-5, -30, -155), true, false, true, MapBlock::CLEAN},
	    {"not storable", IN_BLOCK, false, true, false, MapBlock::CLEAN},
	    {"block not in memory", OUTSIDE, true, true, false, MapBlock::CLEAN},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		log.clear();
		TestObject *obj = object(c.pos);
		obj->static_allowed = c.static_allowed;
		const v3s16 blockpos = blockPosOfNode(worldPosToNodePos(c.pos, BS));
		// Calls the raw form, as it lets the caller choose `set_changed`.
		const u16 id = env->addActiveObjectRaw(obj, c.set_changed);
		ASSERT_NE(id, 0);
		EXPECT_EQ(obj->m_static_exists, c.copy);
		// Null for the block that is not in memory, where there is nothing to look into.
		if (MapBlock *b = block(blockpos)) {
			EXPECT_EQ(b->m_static_objects.m_active.count(id), c.copy ? 1u : 0u);
			EXPECT_EQ(b->getModified(), c.modified);
			if (c.copy) {
				EXPECT_EQ(obj->m_static_block, blockpos);
			}
			// Several cases share a block, so one that marked it would spoil the CLEAN expected by
			// the next.
			b->resetModified();
		}
		// The line is logged when a copy was wanted but had no block to go to; an object that may
		// not be stored gives no such line.
		EXPECT_EQ(log.textContains("could not find block for storing id=" +
		                           std::to_string(id) + " statically"),
		          c.static_allowed && !c.copy);
	}
}

TEST_F(EnvObjectsTest, OrphanedCopyMovesToTheStoredList)
{
	MapBlock *b = block(v3s16(0, 0, 0));
	// A copy filed as active under id 1 though no such object is live. The new object is given id
	// 1 as the lowest free one and needs the same place, so the old copy must move to the stored
	// list or its data would be lost.
	b->m_static_objects.insert(1, StaticObject(7, v3f(1, 2, 3), "orphan"));
	TestObject *obj = object();
	ASSERT_EQ(env->addActiveObject(obj), 1);
	ASSERT_EQ(b->m_static_objects.m_stored.size(), 1u);
	EXPECT_EQ(b->m_static_objects.m_stored.front().data, "orphan");
	EXPECT_EQ(b->m_static_objects.m_active.at(1).data, "data");
}

TEST_F(EnvObjectsTest, OversizedStaticDataStaysActiveWithoutACopy)
{
	TestObject *obj = object();
	// Longer than the 65535 bytes a copy may have. The object stays live, and just its copy is
	// left out.
	obj->static_data = std::string(70000, 'x');
	const u16 id = env->addActiveObject(obj);
	ASSERT_NE(id, 0);
	EXPECT_EQ(env->getActiveObject(id), obj);
	EXPECT_FALSE(obj->m_static_exists);
	MapBlock *b = block(v3s16(0, 0, 0));
	EXPECT_TRUE(b->m_static_objects.m_active.empty());
	EXPECT_TRUE(log.has(LOGLEVEL_ERROR, ADD_RAW + "static data of id=1 type=42 is 70000 bytes "
	                                              "(over 65535); not storing it statically"));
	std::ostringstream os(std::ios_base::binary);
	// With the oversized copy kept out of the lists, the block can still be written.
	EXPECT_NO_THROW(b->serializeDiskExtra(os, 21));
}

TEST_F(EnvObjectsTest, ReaddedObjectLosesItsPendingDeactivation)
{
	TestObject *obj = object();
	obj->m_pending_deactivation = true;
	ASSERT_NE(env->addActiveObject(obj), 0);
	EXPECT_FALSE(obj->m_pending_deactivation);
}

TEST_F(EnvObjectsTest, DestructorTakesEveryObjectOut)
{
	TestObject *deleting = object();
	// Declared outside the environment's ownership, so it is still there to be looked at after the
	// environment is gone.
	auto kept = std::unique_ptr<TestObject>(object());
	kept->environment_deletes = false;
	env->addActiveObject(deleting);
	env->addActiveObject(kept.get());
	// Forgets the two calls made on adding, leaving those of the removal.
	fakeScriptApi().reset();
	env.reset();
	EXPECT_EQ(deleted, 1);
	EXPECT_EQ(kept->removing_calls, 1);
	// Both references are taken back, also that of the object the environment does not delete;
	// otherwise scripts would hold on to objects that have left.
	EXPECT_EQ(scriptEntries(),
	          (std::vector<std::string>{"rm_object_reference", "rm_object_reference"}));
	EXPECT_EQ(fakeScriptApi().calls[1].object, kept.get());
}

TEST_F(EnvObjectsTest, DestructorDeletesThePlayers)
{
	// The environment owns the player once added, so the pointer must not be used after the reset.
	auto *player = new TestPlayer(&gamedef, "Sam");
	env->addPlayer(player);
	EXPECT_EQ(env->getPlayer("Sam"), player);
	env.reset(); // a leak shows in the address-sanitiser build
}

TEST_F(EnvObjectsTest, DropSeamAddsAnItemObject)
{
	const u16 id = env->addItemObject(IN_BLOCK, "node \"dirt\" 5");
	ASSERT_NE(id, 0);
	// The cast proves that the id leads to a real item object, whose item string comes back
	// unchanged.
	auto *item = dynamic_cast<ItemSAO *>(env->getActiveObject(id));
	ASSERT_NE(item, nullptr);
	EXPECT_EQ(item->getInventoryString(), "node \"dirt\" 5");
	EXPECT_EQ(item->getBasePosition(), IN_BLOCK);
	EXPECT_EQ(item->getEnv(), env.get());
	EXPECT_EQ(env->getObjectBasePosition(item), IN_BLOCK);
	EXPECT_EQ(env->getPlayerObject(nullptr), nullptr);
}

TEST_F(EnvObjectsTest, DropSeamFindsBlocksWithoutGenerating)
{
	EXPECT_TRUE(env->emergeBlock(v3s16(0, 0, 0)));
	// A block that is not there is reported as missing. The next check makes sure that asking for
	// it did not create it.
	EXPECT_FALSE(env->emergeBlock(v3s16(5, 5, 5)));
	EXPECT_EQ(block(v3s16(5, 5, 5)), nullptr);
}

TEST_F(EnvObjectsTest, DropSeamCallsTheCraftItemScripts)
{
	// The first value of an answer is what `exists` becomes, the second what the call returns:
	// {true, false} for use gives `exists` true and a result of false. An entry without an answer
	// gives false for both, as placing shows.
	fakeScriptApi().craftitem_answers["craftitem_on_drop"] = {true, true};
	fakeScriptApi().craftitem_answers["craftitem_on_use"] = {true, false};
	// Never added to the environment, so the test has to free it.
	std::unique_ptr<TestObject> actor(object());
	bool exists = false;
	EXPECT_FALSE(env->craftItemOnPlaceOnGround("stick", actor.get(), IN_BLOCK, exists));
	EXPECT_FALSE(exists);
	EXPECT_TRUE(env->craftItemOnDrop("apple", actor.get(), OUTSIDE, exists));
	EXPECT_TRUE(exists);
	PointedThing pointed;
	EXPECT_FALSE(env->craftItemOnUse("wand", actor.get(), pointed, exists));
	EXPECT_TRUE(exists);

	const std::vector<FakeScriptCall> &calls = fakeScriptApi().calls;
	ASSERT_EQ(calls.size(), 3u);
	const char *const entries[] = {"craftitem_on_place_on_ground", "craftitem_on_drop",
	                               "craftitem_on_use"};
	const char *const names[] = {"stick", "apple", "wand"};
	for (size_t i = 0; i < 3; i++) {
		EXPECT_EQ(calls[i].entry, entries[i]);
		EXPECT_EQ(calls[i].name, names[i]);
		EXPECT_EQ(calls[i].L, L);
		EXPECT_EQ(calls[i].object, actor.get());
	}
	// The drop position must reach the script unchanged, even though its block is not in memory.
	EXPECT_EQ(calls[1].pos, OUTSIDE);
}
} // namespace
