/*
 * Tests how the server environment manages its active objects and the static copies of them kept
 * in map blocks. An object goes in through the fixture's add(), an environment call runs on it,
 * and the test then looks at the block's m_active and m_stored lists, its modified state and
 * reason, the count of destroyed objects and the captured log. A copy in m_active lies under an
 * object's id, while one in m_stored has no id. Without a connected player no block is active, so
 * deactivation treats the objects as far away; one test adds a player and a step to change that.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "environment/content_sao.h"
#include "environment/serverenvironment.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "support/envworld.h"
#include "support/fakescriptapi.h"
#include "support/logcapture.h"
#include "support/testobjects.h"
#include "util/constants.h"
#include "util/serialize.h"
#include "util/utility.h"

namespace
{

const char *const DEACTIVATE = "ServerEnvironment::deactivateFarObjects(): ";
// Just the start of the reason: the test matches it at position 0 and leaves open what follows.
const char *const CHANGED = "deactivateFarObjects: Static data changed considerably";

// Block (0,0,0) spans 0 .. 155 world units; the node (1,3,1) is at (10,30,10).
const v3f IN_BLOCK0(10, 30, 10);
// x = 170 lies in node 17, the second node of block 1, which covers nodes 16 to 31.
const v3f IN_BLOCK1(170, 30, 10);

// Two neighbouring blocks of air exist before a test begins, and no objects yet. Destroyed objects
// are counted through the pointer to deleted that add() hands out, so an object a test creates
// with its own new is not counted.
class EnvObjectsFixture : public ::testing::Test
{
protected:
	EnvObjectsFixture()
	{
		block0 = world.addBlock(v3s16(0, 0, 0), world.node("air"));
		block1 = world.addBlock(v3s16(1, 0, 0), world.node("air"));
	}

	ServerEnvironment &env() { return world.env(); }

	// Added without marking its block; the test keeps the pointer, the environment owns it.
	TestObject *add(v3f pos, const std::string &data = "data")
	{
		// The data must be set before the raw add, because the first static copy is taken there. A
		// test that changes static_data afterwards still finds the earlier text in m_active.
		TestObject *obj = new TestObject(&env(), pos);
		obj->static_data = data;
		obj->deleted = &deleted;
		env().addActiveObjectRaw(obj, false);
		return obj;
	}
	std::string itemData(const std::string &itemstring)
	{
		// One zero byte, then the item string behind its length; the cut-short case of the
		// activation test follows this layout with too few bytes.
		std::ostringstream os(std::ios::binary);
		writeU8(os, 0);
		os << serializeString(itemstring);
		return os.str();
	}
	std::vector<std::string> scriptEntries()
	{
		// Keeps the order of the calls and drops their values. Calls pile up in the fake, so a
		// test clears the list just before the action it wants to see.
		std::vector<std::string> entries;
		for (const FakeScriptCall &call : fakeScriptApi().calls)
			entries.push_back(call.entry);
		return entries;
	}

	EnvWorld world;
	MapBlock *block0;
	MapBlock *block1;
	int deleted = 0;
	LogCapture log;
};

TEST_F(EnvObjectsFixture, RadiusAndClientRangeQueries)
{
	// Three nodes are 30 units, so this object stands exactly on the limit of both the radius
	// query and the client range.
	TestObject *at_edge = add(v3f(30, 0, 0));
	TestObject *beyond = add(v3f(30.01f, 0, 0));
	TestObject *removed = add(v3f(0, 0, 0));
	removed->m_removed = true;
	// The radius query includes its limit and ignores m_removed: 30 is in, 30.01 is out, and the
	// object marked as removed still counts.
	EXPECT_EQ(env().getObjectsInsideRadius(v3f(0, 0, 0), 30),
	          (std::set<u16>{at_edge->getId(), removed->getId()}));
	(void)beyond;

	// A client at node (0,0,0) seeing 3 nodes: at_edge is exactly at the range.
	std::set<u16> added;
	// Unlike the radius query, this one leaves out objects marked as removed.
	env().getAddedActiveObjects(v3s16(0, 0, 0), 3, {}, added);
	EXPECT_EQ(added, std::set<u16>{at_edge->getId()});
	std::set<u16> removed_ids;
	// The limit counts for both directions, so at_edge, just reported as added, is also reported
	// as removed. The other two go because one is marked as removed and because no object has id
	// 999, which is logged.
	env().getRemovedActiveObjects(v3s16(0, 0, 0), 3, {at_edge->getId(), removed->getId(), 999},
	                              removed_ids);
	EXPECT_EQ(removed_ids, (std::set<u16>{at_edge->getId(), removed->getId(), 999}));
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "ServerEnvironment::getRemovedActiveObjects(): object "
	                                   "in current_objects is NULL"));

	// An object with unlimited transfer distance skips the range check in both queries: at 10000
	// units it is still added for a range of 30 and is not taken away again.
	struct FarObject : TestObject {
		using TestObject::TestObject;
		bool unlimitedTransferDistance() const override { return true; }
	};
	FarObject *far = new FarObject(&env(), v3f(10000, 0, 0));
	env().addActiveObjectRaw(far, false);
	added.clear();
	removed_ids.clear();
	// at_edge is in range but already among the client's current objects, so only the far one is
	// new.
	env().getAddedActiveObjects(v3s16(0, 0, 0), 3, {at_edge->getId()}, added);
	env().getRemovedActiveObjects(v3s16(0, 0, 0), 3, {far->getId()}, removed_ids);
	EXPECT_EQ(added, std::set<u16>{far->getId()});
	EXPECT_TRUE(removed_ids.empty());
}

TEST_F(EnvObjectsFixture, MessagesComeOldestFirstAndAnEmptyQueueEndsThem)
{
	TestObject *a = add(IN_BLOCK0);
	TestObject *b = add(IN_BLOCK0);
	b->send("b1");
	a->send("a1");
	a->send("a2");
	// Messages wait in the objects' own queues until a step collects them. b sent first, yet the
	// result starts with object 1, because the queues are emptied object by object; within one
	// queue the order of sending holds.
	env().step(0.05f);
	std::vector<std::string> seen;
	// Id 0 belongs to no object, so it can mark the end of the queue.
	for (ActiveObjectMessage m = env().getActiveObjectMessage(); m.id != 0;
	     m = env().getActiveObjectMessage())
		seen.push_back(std::to_string(m.id) + m.data);
	EXPECT_EQ(seen, (std::vector<std::string>{"1a1", "1a2", "2b1"}));
	// Reading on past the end is allowed and gives the same empty message again.
	const ActiveObjectMessage end = env().getActiveObjectMessage();
	EXPECT_EQ(end.id, 0);
	EXPECT_TRUE(end.reliable);
	EXPECT_TRUE(end.data.empty());
}

TEST_F(EnvObjectsFixture, RemovedObjectsGoOnceNoClientKnowsThem)
{
	TestObject *obj = add(IN_BLOCK0);
	obj->m_removed = true;
	obj->m_known_by_count = 1;
	const u16 id = obj->getId();
	// Removal has two stages. While a client knows the object, only its static copy goes, which
	// marks the block for writing; the object itself stays until the count is 0, since clients
	// still refer to its id.
	env().removeRemovedObjects();
	EXPECT_TRUE(block0->m_static_objects.m_active.empty());
	EXPECT_EQ(block0->getModified(), MapBlock::WRITE_NEEDED);
	EXPECT_EQ(block0->getModifiedReason(), "removeRemovedObjects");
	EXPECT_FALSE(obj->m_static_exists);
	EXPECT_EQ(env().getActiveObject(id), obj);

	// Leaves only the script calls of the second removal in the list.
	fakeScriptApi().calls.clear();
	obj->m_known_by_count = 0;
	env().removeRemovedObjects();
	EXPECT_EQ(env().getActiveObject(id), nullptr);
	EXPECT_EQ(deleted, 1);
	EXPECT_EQ(scriptEntries(), std::vector<std::string>{"rm_object_reference"});

	// An object the environment does not delete (a player's) is only taken out.
	TestObject *player_part = add(IN_BLOCK0);
	// With this flag off the environment calls the object's removal hook once and forgets the
	// pointer. The count stays at 1, and the test has to free the object itself.
	player_part->environment_deletes = false;
	player_part->m_removed = true;
	env().removeRemovedObjects();
	EXPECT_EQ(env().getActiveObject(player_part->getId()), nullptr);
	EXPECT_EQ(player_part->removing_calls, 1);
	EXPECT_EQ(deleted, 1);
	delete player_part;
}

TEST(HexDumpTest, RowsOfSixteenWithPrintableCharacters)
{
	// A row is 16 cells of three characters plus one separating space, 16 × 3 + 1 = 49. Two bytes
	// fill 6 characters and leave 14 × 3 = 42 blanks. Data that ends exactly on a full row is
	// followed by one blank row, as 16 bytes show, and empty data gives just that row.
	const std::string blank_row(49, ' ');
	struct Case {
		std::string data;
		std::string expected;
	};
	const Case cases[] = {
	    {"\x41\xff", "41 ff " + std::string(42, ' ') + " A.\n"},
	    {"", blank_row + "\n"},
	    {"0123456789abcde\x7f",
	     "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 7f  0123456789abcde\x7f\n" + blank_row +
	         "\n"},
	};
	for (const Case &c : cases) {
		std::ostringstream os;
		printHexDump(os, c.data);
		EXPECT_EQ(os.str(), c.expected);
	}
}

TEST_F(EnvObjectsFixture, ActivationRestoresStoredObjectsWithinTheCap)
{
	// active and kept are the expected sizes of m_active and m_stored after activation, raised
	// tells whether the block must be marked for writing, and lines are texts the log must
	// contain.
	struct Case {
		const char *what;
		std::vector<StaticObject> stored;
		size_t active;
		size_t kept;
		bool raised;
		std::vector<std::string> lines;
	};
	const StaticObject item(ACTIVEOBJECT_TYPE_ITEM, IN_BLOCK0, itemData("CraftItem apple 1"));
	const StaticObject unknown(99, IN_BLOCK0, "xy");
	// The length bytes 00 20 promise 32 characters, but only two follow. The explicit size 5 is
	// needed because the text starts with zero bytes, and the literal is split so that the hex
	// escape does not swallow the a and b.
	const StaticObject cut_short(ACTIVEOBJECT_TYPE_ITEM, IN_BLOCK0,
	                             std::string("\0\0\x20"
	                                         "ab",
	                                         5));
	// The numbers (1,3,1) are the object's node position, 10, 30 and 10 units divided by 10.
	const std::string failed = "ServerEnvironment::activateObjects(): failed to create active "
	                           "object from static object in block (1,3,1) type=";
	// The cap is 49. Of 60 objects, 11 are dropped for good, so the block on disk is out of date
	// and gets marked. An object that cannot be created stays in the stored list instead, the
	// others are still activated, and the block stays clean. The dump 78 79 is the text xy.
	const Case cases[] = {
	    {"49", std::vector<StaticObject>(49, item), 49, 0, false, {}},
	    {"60",
	     std::vector<StaticObject>(60, item),
	     49,
	     0,
	     true,
	     {"suspiciously large amount of objects detected: 60 in (0,0,0); removing 11 of "
	      "them."}},
	    {"unknown type", {item, unknown, item}, 2, 1, false, {failed + "99 data:", "78 79 "}},
	    {"cut short", {item, cut_short, item}, 2, 1, false, {failed + "2 data:"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EnvWorld w;
		MapBlock *block = w.addBlock(v3s16(0, 0, 0), w.node("air"));
		// Id 0 puts a copy into the stored list; any other id would file it as the copy of an
		// active object.
		for (const StaticObject &s : c.stored)
			block->m_static_objects.insert(0, s);
		// Filling the list must not count, so that the state checked below comes from the
		// activation alone.
		block->resetModified();
		log.clear();
		w.env().activateObjects(block);
		EXPECT_EQ(block->m_static_objects.m_active.size(), c.active);
		EXPECT_EQ(block->m_static_objects.m_stored.size(), c.kept);
		EXPECT_EQ(block->getModified(),
		          c.raised ? MapBlock::WRITE_NEEDED : MapBlock::CLEAN);
		if (c.raised) {
			EXPECT_EQ(block->getModifiedReason(),
			          "stored list cleared in activateObjects due to large amount of "
			          "objects");
		}
		for (const std::string &line : c.lines)
			EXPECT_TRUE(log.textContains(line)) << line;
	}
}

TEST_F(EnvObjectsFixture, DeactivationStoresFarObjectsByTheRules)
{
	// Unchanged data, moved less than its minimum, same block: stored quietly.
	TestObject *quiet = add(IN_BLOCK0);
	// One unit is below the object's minimum and stays inside block 0, so the copy on disk is
	// still good enough and the block need not be written.
	quiet->setBasePosition(IN_BLOCK0 + v3f(1, 0, 0));
	block0->resetModified();
	env().deactivateFarObjects(false);
	EXPECT_EQ(block0->m_static_objects.m_stored.size(), 1u);
	EXPECT_TRUE(block0->m_static_objects.m_active.empty());
	EXPECT_EQ(block0->getModified(), MapBlock::CLEAN);
	EXPECT_EQ(deleted, 1);

	// Changed data raises the block.
	TestObject *changed = add(IN_BLOCK0);
	changed->static_data = "other";
	block0->resetModified();
	env().deactivateFarObjects(false);
	EXPECT_EQ(block0->getModified(), MapBlock::WRITE_NEEDED);
	// rfind with position 0 can match only at the very start, so this asks whether the reason
	// begins with CHANGED.
	EXPECT_EQ(block0->getModifiedReason().rfind(CHANGED, 0), 0u);
	EXPECT_EQ(deleted, 2);

	// Known by a client: the copy waits under its id and the object stays.
	TestObject *known = add(IN_BLOCK1);
	known->m_known_by_count = 1;
	// Deleting the object now would leave a client with an id that means nothing, so it is only
	// flagged as pending.
	env().deactivateFarObjects(false);
	EXPECT_EQ(block1->m_static_objects.m_active.count(known->getId()), 1u);
	EXPECT_TRUE(known->m_pending_deactivation);
	EXPECT_EQ(env().getActiveObject(known->getId()), known);
}

TEST_F(EnvObjectsFixture, AFullBlockForcesOneDeleteAndTheNextObjectIsStored)
{
	// Its old copy is in block 0; it now stands in block 1.
	TestObject *crowded = add(IN_BLOCK0);
	crowded->setBasePosition(IN_BLOCK1);
	// The call below destroys the object, so its id is copied while it can still be read.
	const u16 crowded_id = crowded->getId();
	StaticObject other(ACTIVEOBJECT_TYPE_TEST, IN_BLOCK1, "");
	// 30 stored copies and the 19 under ids 1000 to 1018 make 49. The limit counts both lists
	// together, so neither list reaches it alone.
	for (int i = 0; i < 30; i++)
		block1->m_static_objects.insert(0, other);
	for (u16 id = 1000; id < 1019; id++)
		block1->m_static_objects.insert(id, other);
	TestObject *next = add(IN_BLOCK0);
	env().deactivateFarObjects(false);
	EXPECT_TRUE(
	    log.has(LOGLEVEL_ERROR, "ServerEnv: Trying to store id=" + std::to_string(crowded_id) +
	                                " statically but block (1,0,0) already contains "
	                                "49 (over 49) objects. Forcing delete."));
	// The full block is left as it was. crowded is lost although no force was asked for, and the
	// one stored copy in block 0 belongs to next, so the old copy of crowded is gone as well.
	EXPECT_EQ(block1->m_static_objects.size(), 49u);
	EXPECT_EQ(block0->m_static_objects.m_stored.size(), 1u);
	EXPECT_EQ(deleted, 2);
	(void)next;
}

TEST_F(EnvObjectsFixture, WithoutABlockTheObjectStaysAndForceStoresEverything)
{
	// Two blocks past the generation limit, turned into units by 16 nodes per block and BS units
	// per node, so no block can be made there.
	const v3f beyond_limit((MAP_GENERATION_LIMIT_BLOCKS + 2) * 16 * BS, 0, 0);
	TestObject *lost = add(beyond_limit);
	env().deactivateFarObjects(false);
	EXPECT_EQ(env().getActiveObject(lost->getId()), lost);
	EXPECT_TRUE(log.has(LOGLEVEL_ERROR, "ServerEnv: Could not find or generate a block for "
	                                    "storing id=" +
	                                        std::to_string(lost->getId()) + " statically"));
	// Takes the lost object away, or the forced run below would meet it too.
	lost->m_removed = true;
	env().removeRemovedObjects();

	// Force: stored wherever it stands, also inside the active blocks and while known.
	world.addPlayer("near", IN_BLOCK0, 1);
	// The set of active blocks is worked out in a step; until then the player keeps nothing
	// active.
	env().step(2.0f);
	ASSERT_TRUE(env().activeBlocks().contains(v3s16(0, 0, 0)));
	TestObject *active = add(IN_BLOCK0);
	active->m_known_by_count = 2;
	const u16 active_id = active->getId();
	TestObject *unstorable = add(IN_BLOCK0);
	// An object that does not allow static storage is destroyed without a copy, which is why two
	// objects go but only one is stored.
	unstorable->static_allowed = false;
	const int before = deleted;
	env().deactivateFarObjects(true);
	EXPECT_EQ(env().getActiveObject(active_id), nullptr);
	EXPECT_EQ(block0->m_static_objects.m_stored.size(), 1u);
	EXPECT_EQ(deleted, before + 2);
}

TEST_F(EnvObjectsFixture, DeletedCopiesOfPendingObjectsAreNeverOrphaned)
{
	// A pending object whose clients forget it: its copy becomes a stored one.
	TestObject *pending = add(IN_BLOCK0, "old");
	const u16 id = pending->getId();
	pending->m_known_by_count = 1;
	// The client still knows the object, so its copy goes under its id in m_active and the object
	// becomes pending.
	env().deactivateFarObjects(false);
	pending->m_known_by_count = 0;
	// Now the object can be deleted. Its copy must move to m_stored in the same go: left under the
	// id, it would be overwritten or erased by the next object that gets this id.
	env().removeRemovedObjects();
	EXPECT_EQ(env().getActiveObject(id), nullptr);
	ASSERT_EQ(block0->m_static_objects.m_stored.size(), 1u);
	EXPECT_EQ(block0->m_static_objects.m_stored.front().data, "old");
	EXPECT_TRUE(block0->m_static_objects.m_active.empty());

	// A new object under that id, removed: the old copy survives.
	TestObject *reuse = add(IN_BLOCK0, "new");
	EXPECT_EQ(reuse->getId(), id);
	reuse->m_removed = true;
	env().removeRemovedObjects();
	ASSERT_EQ(block0->m_static_objects.m_stored.size(), 1u);
	EXPECT_EQ(block0->m_static_objects.m_stored.front().data, "old");

	// An orphan under the id when a known object is deactivated there: both copies kept.
	block0->m_static_objects.m_active[id] =
	    StaticObject(ACTIVEOBJECT_TYPE_TEST, IN_BLOCK0, "x");
	// Created in block 1, so that its first copy does not overwrite the orphan under the same id
	// in block 0; only then is it moved there.
	TestObject *known = new TestObject(&env(), IN_BLOCK1);
	known->setId(id);
	known->static_data = "known";
	env().addActiveObjectRaw(known, false);
	known->m_known_by_count = 1;
	known->setBasePosition(IN_BLOCK0);
	env().deactivateFarObjects(false);
	// The new copy takes the place under the id and the orphan moves to the stored list, next to
	// the one called old: two stored copies.
	EXPECT_EQ(block0->m_static_objects.m_active.at(id).data, "known");
	EXPECT_EQ(block0->m_static_objects.m_stored.size(), 2u);
}

TEST_F(EnvObjectsFixture, OversizedStateStaysActiveOrIsDeletedKeepingTheOldCopy)
{
	TestObject *big = add(IN_BLOCK0, "small");
	// 70000 bytes are over the limit of 65535 for one copy. Without force the object stays active,
	// and its last good copy is kept rather than lost.
	big->static_data = std::string(70000, 'x');
	env().deactivateFarObjects(false);
	EXPECT_EQ(env().getActiveObject(big->getId()), big);
	EXPECT_EQ(block0->m_static_objects.m_active.at(big->getId()).data, "small");
	EXPECT_TRUE(log.has(LOGLEVEL_ERROR, std::string(DEACTIVATE) + "static data of id=" +
	                                        std::to_string(big->getId()) +
	                                        " type=42 is 70000 bytes (over 65535); not "
	                                        "storing it"));

	// Force deletes the object in spite of the missing new copy; the old one then becomes a stored
	// one, so the object comes back in its earlier state.
	env().deactivateFarObjects(true);
	EXPECT_EQ(deleted, 1);
	ASSERT_EQ(block0->m_static_objects.m_stored.size(), 1u);
	EXPECT_EQ(block0->m_static_objects.m_stored.front().data, "small");
	std::ostringstream os(std::ios::binary);
	block0->m_static_objects.serialize(os);
	EXPECT_FALSE(os.str().empty());
}

TEST_F(EnvObjectsFixture, ClearAllObjectsEmptiesEveryLoadableBlock)
{
	add(IN_BLOCK0);
	TestObject *known = add(IN_BLOCK1);
	known->m_known_by_count = 1;
	const StaticObject s(ACTIVEOBJECT_TYPE_TEST, IN_BLOCK0, "");
	block1->m_static_objects.insert(0, s);
	MapBlock *block2 = world.addBlock(v3s16(2, 0, 0), world.node("air"));
	block2->m_static_objects.insert(0, s);
	block2->m_static_objects.insert(0, s);
	// Puts the three blocks into the map database before clearAllObjects lists the loadable ones.
	world.map().save(MapBlock::CLEAN);

	env().clearAllObjects();
	// Both flags are set because a client still knows the object: it cannot be deleted yet, but
	// must not be stored again either.
	EXPECT_TRUE(known->m_removed);
	EXPECT_TRUE(known->m_pending_deactivation);
	EXPECT_EQ(deleted, 1);
	for (MapBlock *b : {block0, block1, block2})
		EXPECT_EQ(b->m_static_objects.size(), 0u);
	// Only stored copies count, as those of active objects are gone by then: none in block 0, one
	// in block 1 and two in block 2, which makes 3 objects in 2 blocks.
	const std::string prefix = "ServerEnvironment::clearAllObjects(): ";
	for (const char *line :
	     {"Removing all active objects", "Listing all loadable blocks",
	      "Done listing all loadable blocks: 3, now clearing",
	      "Cleared 0 objects in 0 blocks (", "Cleared 1 objects in 1 blocks (",
	      "Cleared 3 objects in 2 blocks (100%)", "Finished: Cleared 3 objects in 2 blocks"})
		EXPECT_TRUE(log.textContains(prefix + line)) << line;
}

TEST_F(EnvObjectsFixture, ABlockThatCannotBeHadIsReportedAndNotCounted)
{
	block1->m_static_objects.insert(0, StaticObject(ACTIVEOBJECT_TYPE_TEST, IN_BLOCK1, ""));
	world.map().save(MapBlock::CLEAN);
	// The bad row is written through a connection of the test's own, closed again before the
	// environment lists the blocks.
	sqlite3 *db = nullptr;
	ASSERT_EQ(sqlite3_open((world.worldDir() + DIR_DELIM + "map.sqlite").c_str(), &db),
	          SQLITE_OK);
	// Block (5,0,0): a row that does not read as a block.
	ASSERT_EQ(
	    sqlite3_exec(db, "INSERT INTO blocks VALUES (5, x'00ff')", nullptr, nullptr, nullptr),
	    SQLITE_OK);
	sqlite3_close(db);

	env().clearAllObjects();
	const std::string prefix = "ServerEnvironment::clearAllObjects(): ";
	EXPECT_TRUE(log.has(LOGLEVEL_ERROR, prefix + "Failed to emerge block (5,0,0)"));
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, prefix + "Done listing all loadable blocks: 3, now "
	                                            "clearing"));
	// The progress counts blocks handled, 2 of 3 or 66.6667%, while the second number counts
	// blocks that had objects. The unreadable row adds to the list of 3 but to neither result.
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, prefix + "Cleared 1 objects in 1 blocks (66.6667%)"));
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, prefix + "Finished: Cleared 1 objects in 1 blocks"));
}

} // namespace
