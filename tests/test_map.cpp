/*
 * Checks a map made of 16-node blocks: setting single nodes, placing and removing with metadata,
 * liquid queue and change events, and unloading idle blocks with or without writing them. The
 * MapTest fixture supplies a game definition with the built-in nodes and a TestMap that refers to
 * it; a test adds the blocks it needs, makes an edit or a sweep, and then compares the map's
 * state, the captured log and the recorded storage calls. Small recording classes stand in for
 * event receivers, metadata records and a map that loads on demand. Tests that go through several
 * cases build a new TestMap for each one, so queues and storage calls start empty.
 */
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/content_mapnode.h"
#include "content/nodedef.h"
#include "map/map.h"
#include "map/mapblock.h"
#include "map/nodemetadata.h"
#include "support/fakegamedef.h"
#include "support/logcapture.h"
#include "support/testmap.h"
#include "util/constants.h"

namespace
{

// std::map iterates in key order, so the result is sorted however the blocks were entered, and
// expected lists must be written in that order.
std::vector<v3s16> keysOf(const std::map<v3s16, bool> &m)
{
	std::vector<v3s16> keys;
	for (const auto &entry : m)
		keys.push_back(entry.first);
	return keys;
}

// Takes the queue by reference and leaves it empty, so a second call returns nothing.
std::vector<v3s16> drain(UniqueQueue<v3s16> &q)
{
	std::vector<v3s16> values;
	while (!q.empty())
		values.push_back(q.takeFirst());
	return values;
}

// Keeps a copy of every event it is handed.
class RecordingReceiver : public MapEventReceiver
{
public:
	void receiveMapEditEvent(MapEditEvent *event) override
	{
		// The address shows which event was delivered and is only for comparing. The copy is what
		// tests read, because an event created inside a wrapper may be gone by the time the test
		// looks.
		pointers.push_back(event);
		events.push_back(*event);
	}

	std::vector<MapEditEvent *> pointers;
	std::vector<MapEditEvent> events;
};

// A record that tells when it dies.
class ProbeMetadata : public NodeMetadata
{
public:
	explicit ProbeMetadata(bool *deleted) : NodeMetadata(nullptr), m_deleted(deleted) {}
	~ProbeMetadata() override { *m_deleted = true; }
	u16 typeId() const override { return 0x7ff0; }
	const char *typeName() const override { return "probe"; }
	// A clone shares the flag, so the death of either record sets it.
	NodeMetadata *clone(IGameDef *) override { return new ProbeMetadata(m_deleted); }
	void serializeBody(std::ostream &) override {}

private:
	bool *m_deleted;
};

class MapTest : public ::testing::Test
{
protected:
	MapTest() : map(&gamedef)
	{
		// Must run before the first node() call, which looks names up in this registry.
		defineBuiltinNodes(gamedef.ndef.get());
		stone = node("stone");
		air = MapNode(CONTENT_AIR);
	}

	MapNode node(const std::string &name) { return MapNode(gamedef.ndef->getId(name)); }

	// Declared before `map`, so it is built before the map that holds its address and destroyed
	// after it.
	FakeGameDef gamedef;
	TestMap map;
	MapNode stone;
	MapNode air;
};

TEST_F(MapTest, SetNodeStoresOneNodeAndMarksItsBlock)
{
	MapBlock *block = map.addFilledBlock(v3s16(0, -1, 0), air);
	// Node y -1 lies in block y -1 at local y 15, because -1 = -1 * 16 + 15.
	map.setNode(v3s16(3, -1, 4), stone);
	EXPECT_EQ(block->getNode(3, 15, 4), stone);
	EXPECT_EQ(block->getModified(), MapBlock::WRITE_NEEDED);
	EXPECT_EQ(block->getModifiedReason(), "setNodeNoCheck");
	EXPECT_TRUE(block->m_node_metadata.empty());
	// Node y 0 belongs to block (0,0,0), which was never added. The call throws and does not
	// create the block.
	EXPECT_THROW(map.setNode(v3s16(3, 0, 4), stone), InvalidPositionException);
}

TEST_F(MapTest, SetNodeRefusesIgnoreAndDumpsTheDebugStacks)
{
	MapBlock *block = map.addFilledBlock(v3s16(0, 0, 0), stone);
	LogCapture log;
	// The refusal must leave both the node and the block's modified state alone, so nothing is
	// written later because of it.
	map.setNode(v3s16(1, 2, 3), MapNode(CONTENT_IGNORE));
	EXPECT_EQ(map.getNode(v3s16(1, 2, 3)), stone);
	EXPECT_EQ(block->getModified(), MapBlock::CLEAN);

	const std::vector<LogCapture::Entry> entries = log.entries();
	ASSERT_GE(entries.size(), 2u);
	EXPECT_EQ(entries[0].level, LOGLEVEL_ERROR);
	EXPECT_EQ(entries[0].text, "Map::setNode(): Not allowing to place CONTENT_IGNORE while "
	                           "trying to replace \"stone\" at (1,2,3) (block (0,0,0))");
	EXPECT_EQ(entries[1].level, LOGLEVEL_INFO);
	EXPECT_EQ(entries[1].text.rfind("Debug stacks:", 0), 0u) << entries[1].text;
}

TEST_F(MapTest, DayNightDifferenceLooksAtTheBlockAndItsFaceNeighbours)
{
	struct Case {
		v3s16 flagged;
		bool expected;
	};
	// One block carries the flag in each case and the question is always about (0,0,0). The block
	// itself and its six face neighbours count; (1,1,0) touches it only along an edge and (0,0,2)
	// is two blocks away, so both give false.
	const std::vector<Case> cases = {
	    {v3s16(0, 0, 0), true},  {v3s16(-1, 0, 0), true}, {v3s16(0, -1, 0), true},
	    {v3s16(0, 0, -1), true}, {v3s16(1, 0, 0), true},  {v3s16(0, 1, 0), true},
	    {v3s16(0, 0, 1), true},  {v3s16(1, 1, 0), false}, {v3s16(0, 0, 2), false},
	};
	// Glass lit by day only: the banks differ in a node that is not air.
	const MapNode lit_glass(gamedef.ndef->getId("glass"), 0x0F);
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << c.flagged.X << "," << c.flagged.Y << "," << c.flagged.Z);
		TestMap m(&gamedef);
		MapBlock *block = m.addBlock(c.flagged);
		block->setNode(0, 0, 0, lit_glass);
		block->updateDayNightDiff();
		// Makes sure the flag is really set; without it the cases that expect false would pass for
		// the wrong reason.
		ASSERT_TRUE(block->getDayNightDiff());
		// Loaded and unflagged neighbours change nothing.
		if (c.flagged != v3s16(0, -1, 0))
			m.addBlock(v3s16(0, -1, 0));
		EXPECT_EQ(m.hasDayNightDifference(v3s16(0, 0, 0)), c.expected);
	}
}

TEST_F(MapTest, BaseVirtualsAnswerTheirDefaults)
{
	Map plain(&gamedef);
	EXPECT_EQ(plain.mapType(), 0);
	EXPECT_EQ(plain.emergeBlock(v3s16(1, 2, 3), true), nullptr);
	EXPECT_EQ(plain.emergeBlock(v3s16(1, 2, 3), false), nullptr);
	EXPECT_EQ(plain.findSector(v2s16(1, 3)), nullptr);
	EXPECT_EQ(plain.emergeSector(v2s16(1, 3)), nullptr);
	MapBlockPtrMap changed;
	EXPECT_EQ(plain.emergeSector(v2s16(1, 3), changed), nullptr);
	// Given the map as its parent but never inserted into it, so the save calls below work on a
	// block the map does not hold.
	MapBlock loose(&plain, v3s16(0, 0, 0), &gamedef);
	plain.beginSave();
	EXPECT_TRUE(plain.saveBlock(&loose));
	EXPECT_TRUE(plain.endSave());
	// The base saveBlock() reports success without storing anything, and it must not mark the
	// block as written either.
	EXPECT_EQ(loose.getModified(), MapBlock::WRITE_NEEDED);

	// The base emergeBlock finds loaded blocks.
	MapBlock *block = map.addBlock(v3s16(1, 2, 3));
	EXPECT_EQ(map.emergeBlock(v3s16(1, 2, 3), false), block);
}

TEST_F(MapTest, SaveOnAMapWithoutStorageIsFatal)
{
	Map plain(&gamedef);
	// The statement runs in a child process, so the abort does not end the test program; the
	// second argument is matched against that child's standard error.
	EXPECT_DEATH(plain.save(MapBlock::WRITE_NEEDED), "Map::save");
}

TEST_F(MapTest, DispatchReachesEachReceiverOnce)
{
	RecordingReceiver a, b;
	map.registerReceiver(&a);
	map.registerReceiver(&b);
	// Registered a second time on purpose: `a` must still get the event only once.
	map.registerReceiver(&a);
	MapEditEvent event;
	event.type = MEET_BLOCK_NODE_METADATA_CHANGED;
	map.dispatchEvent(&event);
	ASSERT_EQ(a.pointers.size(), 1u);
	ASSERT_EQ(b.pointers.size(), 1u);
	EXPECT_EQ(a.pointers[0], &event);
	EXPECT_EQ(b.pointers[0], &event);
}

TEST(MapEditEventTest, DefaultsAndCloneKeepsAllButThePeer)
{
	MapEditEvent event;
	EXPECT_EQ(event.type, MEET_OTHER);
	EXPECT_EQ(event.position, v3s16(0, 0, 0));
	EXPECT_EQ(event.node, MapNode(CONTENT_AIR, 0, 0));
	EXPECT_TRUE(event.changed_blocks.empty());
	EXPECT_EQ(event.known_by_peer, 0);
	// Pins the numeric values, so reordering the enumeration fails here.
	EXPECT_EQ((u32)MEET_ADDNODE, 0u);
	EXPECT_EQ((u32)MEET_REMOVENODE, 1u);
	EXPECT_EQ((u32)MEET_BLOCK_NODE_METADATA_CHANGED, 2u);

	event.type = MEET_ADDNODE;
	event.position = v3s16(-4, 5, 6);
	event.node = MapNode(3, 0x12, 0x34);
	event.changed_blocks[v3s16(-1, 0, 0)] = false;
	event.changed_blocks[v3s16(0, 0, 0)] = false;
	event.known_by_peer = 9;
	// clone() hands over a new object that the caller has to delete.
	std::unique_ptr<MapEditEvent> copy(event.clone());
	EXPECT_EQ(copy->type, MEET_ADDNODE);
	EXPECT_EQ(copy->position, v3s16(-4, 5, 6));
	EXPECT_EQ(copy->node, MapNode(3, 0x12, 0x34));
	EXPECT_EQ(copy->changed_blocks, event.changed_blocks);
	// The copy starts again at the default 0, although the original holds 9.
	EXPECT_EQ(copy->known_by_peer, 0);
}

// Placement and removal beyond light (light is checked in the lighting tests).

TEST_F(MapTest, UnknownMetadataKindIsLoggedAndTheNodeStillPlaced)
{
	ContentFeatures f;
	f.name = "oddbox";
	// No metadata kind has this name, so creating the record fails while the node itself is valid.
	f.metadata_name = "x";
	const MapNode oddbox(gamedef.ndef->set(f.name, f));
	map.addFilledBlock(v3s16(0, 0, 0), air);
	LogCapture log;
	MapBlockPtrMap modified;
	map.addNodeAndUpdate(v3s16(2, 2, 2), oddbox, modified);
	EXPECT_EQ(map.getNode(v3s16(2, 2, 2)).getContent(), oddbox.getContent());
	EXPECT_EQ(map.getNodeMetadata(v3s16(2, 2, 2)), nullptr);
	EXPECT_TRUE(log.contains("Failed to create node metadata \"x\""));
}

TEST_F(MapTest, PlacedChestGetsItsOwnerAndRemovalDeletesTheRecord)
{
	map.addFilledBlock(v3s16(0, 0, 0), air);
	const v3s16 p(4, 1, 9);
	MapBlockPtrMap modified;
	// The last argument is the name of the placing player, which the new record reports as its
	// owner.
	map.addNodeAndUpdate(p, node("locked_chest"), modified, "player1");
	NodeMetadata *meta = map.getNodeMetadata(p);
	ASSERT_NE(meta, nullptr);
	EXPECT_STREQ(meta->typeName(), "locked_chest");
	EXPECT_EQ(meta->getOwner(), "player1");

	// A node without a metadata kind leaves the record alone.
	map.addNodeAndUpdate(p, stone, modified);
	// The same address shows that the record was kept and not created again.
	EXPECT_EQ(map.getNodeMetadata(p), meta);

	map.removeNodeAndUpdate(p, modified);
	EXPECT_EQ(map.getNodeMetadata(p), nullptr);
	EXPECT_EQ(map.getNode(p).getContent(), CONTENT_AIR);
}

TEST_F(MapTest, EditsNextToWaterQueueLiquidsInTheOperationsOrder)
{
	const v3s16 p(5, 5, 5);
	// These are the only two liquid neighbours; the rest of the block is stone and must not be
	// queued.
	const v3s16 east = p + v3s16(1, 0, 0), below = p + v3s16(0, -1, 0);
	struct Case {
		const char *name;
		std::function<void(TestMap &, MapBlockPtrMap &)> edit;
		std::vector<v3s16> queued;
	};
	const MapNode flowing = node("water_flowing");
	const std::vector<Case> cases = {
	    // The placed node comes first, the removed (now air) one last.
	    {"placement",
	     [&](TestMap &m, MapBlockPtrMap &mod) { m.addNodeAndUpdate(p, flowing, mod); },
	     {p, east, below}},
	    {"removal",
	     [&](TestMap &m, MapBlockPtrMap &mod) { m.removeNodeAndUpdate(p, mod); },
	     {east, below, p}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestMap m(&gamedef);
		m.addFilledBlock(v3s16(0, 0, 0), stone);
		// setNode() must queue nothing itself, or its positions would show up in the drained list.
		m.setNode(east, node("water_source"));
		m.setNode(below, flowing);
		MapBlockPtrMap modified;
		c.edit(m, modified);
		EXPECT_EQ(drain(m.liquidQueue()), c.queued);
	}
}

TEST_F(MapTest, NotifyWrappersOnAnUnloadedBlockFailWithoutAnEvent)
{
	RecordingReceiver receiver;
	map.registerReceiver(&receiver);
	EXPECT_FALSE(map.placeNodeAndNotify(v3s16(1, 1, 1), stone));
	EXPECT_FALSE(map.removeNodeAndNotify(v3s16(1, 1, 1)));
	EXPECT_TRUE(receiver.events.empty());
	// The failed edits must not leave an empty sector behind.
	EXPECT_TRUE(map.sectors().empty());
}

TEST_F(MapTest, NotifyWrappersSendOneEventListingTheModifiedBlocks)
{
	// Open sky over two blocks of air: a stone at y 2 shades the column down through
	// the lower block too.
	map.addFilledBlock(v3s16(0, 0, 0), air);
	map.addFilledBlock(v3s16(0, -1, 0), air);
	MapBlockPtrMap modified;
	// Light is settled first, so the blocks listed in the events below are those changed by the
	// stone and not by the initial lighting.
	map.updateLightingBothBanks({{v3s16(0, 0, 0), map.findBlock(v3s16(0, 0, 0))},
	                             {v3s16(0, -1, 0), map.findBlock(v3s16(0, -1, 0))}},
	                            modified);
	RecordingReceiver receiver;
	map.registerReceiver(&receiver);

	const v3s16 p(8, 2, 8);
	ASSERT_TRUE(map.placeNodeAndNotify(p, stone));
	ASSERT_EQ(receiver.events.size(), 1u);
	// In key order, with the lower block first. The stone lies in block y 0 alone; block y -1 is
	// listed because its light changes.
	const std::vector<v3s16> both = {v3s16(0, -1, 0), v3s16(0, 0, 0)};
	EXPECT_EQ(receiver.events[0].type, MEET_ADDNODE);
	EXPECT_EQ(receiver.events[0].position, p);
	EXPECT_EQ(receiver.events[0].node, stone);
	EXPECT_EQ(keysOf(receiver.events[0].changed_blocks), both);

	ASSERT_TRUE(map.removeNodeAndNotify(p));
	ASSERT_EQ(receiver.events.size(), 2u);
	EXPECT_EQ(receiver.events[1].type, MEET_REMOVENODE);
	EXPECT_EQ(receiver.events[1].position, p);
	// A removal carries a default node, since there is no new node to report.
	EXPECT_EQ(receiver.events[1].node, MapNode());
	EXPECT_EQ(keysOf(receiver.events[1].changed_blocks), both);

	// The operations themselves tell nobody; only the wrappers do.
	map.addNodeAndUpdate(p, stone, modified);
	map.removeNodeAndUpdate(p, modified);
	EXPECT_EQ(receiver.events.size(), 2u);
}

// Unloading and metadata access.

TEST_F(MapTest, IdleBlockGoesOnTheEleventhSweepAndQuietSweepsLogNothing)
{
	map.addFilledBlock(v3s16(0, 0, 0), air);
	LogCapture log;
	// Ten sweeps add up to 29.2, already above the timeout of 29.0, and the block must still be
	// there; the eleventh brings the sum to 32.12 and removes it. A step or timeout changed here
	// shifts that boundary.
	for (int sweep = 1; sweep <= 10; sweep++)
		map.unloadIdleBlocks(2.92f, 29.0f);
	EXPECT_NE(map.findBlock(v3s16(0, 0, 0)), nullptr);
	EXPECT_TRUE(log.texts().empty());
	map.unloadIdleBlocks(2.92f, 29.0f);
	EXPECT_EQ(map.findBlock(v3s16(0, 0, 0)), nullptr);
}

TEST_F(MapTest, ServerMapWritesModifiedBlocksThenDeletesThem)
{
	struct Case {
		const char *name;
		bool modified;
		std::vector<std::string> storage_calls;
		std::vector<std::string> texts;
	};
	// The storage is opened and closed around each of these sweeps, even when the only block is
	// clean; just the save between the two depends on the modified state.
	const std::vector<Case> cases = {
	    {"modified",
	     true,
	     {"begin", "save (0,0,0)", "end"},
	     {"Map: Unloaded 1 blocks from memory, of which 1 were written, 0 blocks in memory.",
	      "Map: Blocks modified by: "}},
	    {"clean",
	     false,
	     {"begin", "end"},
	     {"Map: Unloaded 1 blocks from memory, of which 0 were written, 0 blocks in memory."}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestMap m(&gamedef);
		MapBlock *block = m.addFilledBlock(v3s16(0, 0, 0), air);
		if (c.modified)
			block->setNode(1, 0, 0, stone);
		// Capturing starts after the setup, so only messages from the sweep are compared.
		LogCapture log;
		m.unloadIdleBlocks(31.0f, 29.0f);
		EXPECT_EQ(m.storage_calls, c.storage_calls);
		EXPECT_EQ(m.findBlock(v3s16(0, 0, 0)), nullptr);
		std::vector<std::string> texts = log.texts();
		if (c.modified) {
			// The profiler's listing: the reason counted once.
			ASSERT_EQ(texts.size(), 3u);
			EXPECT_EQ(texts[2].rfind("  setNode: ", 0), 0u) << texts[2];
			EXPECT_EQ(texts[2].back(), '1') << texts[2];
			// The listing line has been checked by its beginning and its last digit, so it is
			// taken off and the other two texts can be compared exactly.
			texts.pop_back();
		}
		EXPECT_EQ(texts, c.texts);
	}
}

TEST_F(MapTest, ClientMapDropsBlocksUnwrittenAndListsThem)
{
	TestMap client(&gamedef, 2);
	client.addBlock(v3s16(0, 0, 0));
	client.addBlock(v3s16(0, 2, 0));
	client.addBlock(v3s16(-1, 0, 5));
	// The entry already in the list must survive: the sweep appends to the list and does not clear
	// it.
	std::vector<v3s16> unloaded = {v3s16(9, 9, 9)};
	LogCapture log;
	client.unloadIdleBlocks(600.0f, 599.0f, &unloaded);
	// The positions come sector by sector, (-1,5) before (0,0), and by height within a sector, y 0
	// before y 2.
	EXPECT_EQ(unloaded, (std::vector<v3s16>{v3s16(9, 9, 9), v3s16(-1, 0, 5), v3s16(0, 0, 0),
	                                        v3s16(0, 2, 0)}));
	// Opening and closing the storage would be accepted here; only a save is ruled out.
	for (const std::string &call : client.storage_calls)
		EXPECT_EQ(call.find("save"), std::string::npos);
	EXPECT_EQ(log.texts(), (std::vector<std::string>{
	                           "Map: Unloaded 3 blocks from memory, 0 blocks in memory."}));
}

TEST_F(MapTest, EmptiedSectorsAreDeletedEvenWhenCached)
{
	map.addBlock(v3s16(2, 0, 2));
	map.addSector(v2s16(7, 7));
	map.addFilledBlock(v3s16(4, 0, 4), air);
	// After this sweep both blocks have been idle for 10 of the 29 allowed, and resetting one sets
	// them apart. The next 25 bring (2,0,2) to 35, so it goes, while (4,0,4) is at 25 and stays.
	map.unloadIdleBlocks(10.0f, 29.0f);
	map.findBlock(v3s16(4, 0, 4))->resetUsageTimer();
	// Also makes this sector the last one looked up before the sweep, so a pointer the map had
	// remembered and not dropped would turn up in the lookup that follows.
	ASSERT_NE(map.findSector(v2s16(2, 2)), nullptr);
	// The sector without blocks went in the first sweep.
	EXPECT_EQ(map.sectors().count(v2s16(7, 7)), 0u);

	map.unloadIdleBlocks(25.0f, 29.0f);
	EXPECT_EQ(map.findSector(v2s16(2, 2)), nullptr);
	EXPECT_EQ(map.sectors().size(), 1u);
	EXPECT_NE(map.findSector(v2s16(4, 4)), nullptr);
}

TEST_F(MapTest, FailedWriteOrCommitKeepsTheBlocksLoadedAndModified)
{
	struct Case {
		const char *name;
		bool fail_save_block;
		bool fail_end_save;
	};
	for (const Case &c :
	     {Case{"saveBlock fails", true, false}, Case{"endSave fails", false, true}}) {
		SCOPED_TRACE(c.name);
		TestMap m(&gamedef);
		m.fail_save_block = c.fail_save_block;
		m.fail_end_save = c.fail_end_save;
		MapBlock *first = m.addBlock(v3s16(0, 0, 0));
		MapBlock *second = m.addBlock(v3s16(0, 1, 0));
		// addBlock() leaves a block modified with a reason of its own. Clearing that first makes
		// "setNode" the only reason on the second block, so the two blocks must keep different
		// reasons.
		second->resetModified();
		second->setNode(0, 0, 0, stone);
		const std::string first_reason = first->getModifiedReason();
		m.addFilledBlock(v3s16(5, 0, 0), air);
		LogCapture log;
		m.unloadIdleBlocks(30.0f, 29.0f);

		// A failed save does not stop the sweep: the second block is still tried and the storage
		// is still closed. The clean block at (5,0,0) causes no save call.
		EXPECT_EQ(m.storage_calls, (std::vector<std::string>{"begin", "save (0,0,0)",
		                                                     "save (0,1,0)", "end"}));
		EXPECT_EQ(m.findBlock(v3s16(0, 0, 0)), first);
		EXPECT_EQ(m.findBlock(v3s16(0, 1, 0)), second);
		// A block may be marked clean only after the commit has succeeded too; otherwise its
		// changes would be lost on the next unload.
		EXPECT_EQ(first->getModified(), MapBlock::WRITE_NEEDED);
		EXPECT_EQ(first->getModifiedReason(), first_reason);
		EXPECT_EQ(second->getModified(), MapBlock::WRITE_NEEDED);
		EXPECT_EQ(second->getModifiedReason(), "setNode");
		// The clean block goes all the same.
		EXPECT_EQ(m.findBlock(v3s16(5, 0, 0)), nullptr);
		ASSERT_FALSE(log.texts().empty());
		EXPECT_EQ(log.texts()[0], "Map: Unloaded 1 blocks from memory, of which 0 were "
		                          "written, 2 blocks in memory.");

		// The next sweep tries again.
		m.fail_save_block = m.fail_end_save = false;
		// One more unit is enough because the failed sweep did not reset the idle time: 30 + 1 is
		// above 29.
		m.unloadIdleBlocks(1.0f, 29.0f);
		EXPECT_TRUE(m.sectors().empty());
	}
}

TEST_F(MapTest, MetadataOnAnUnloadedBlock)
{
	LogCapture log;
	// Node (17,-1,3) lies in block (1,-1,0): 17 = 1 * 16 + 1, -1 = -1 * 16 + 15 and 3 = 0 * 16 +
	// 3. The log names the block, not the node.
	EXPECT_EQ(map.getNodeMetadata(v3s16(17, -1, 3)), nullptr);
	EXPECT_EQ(log.texts(),
	          (std::vector<std::string>{"Map::getNodeMetadata(): Need to emerge (1,-1,0)",
	                                    "WARNING: Map::getNodeMetadata(): Block not found"}));

	log.clear();
	bool deleted = false;
	// The map takes ownership of the record at the call, so it has to delete it when there is no
	// block to keep it in.
	map.setNodeMetadata(v3s16(17, -1, 3), new ProbeMetadata(&deleted));
	EXPECT_TRUE(deleted);
	EXPECT_EQ(log.texts(),
	          (std::vector<std::string>{"Map::setNodeMetadata(): Need to emerge (1,-1,0)",
	                                    "WARNING: Map::setNodeMetadata(): Block not found"}));

	log.clear();
	// Removal does not ask for the block to be emerged, so one message is logged where the other
	// two calls log a pair.
	map.removeNodeMetadata(v3s16(17, -1, 3));
	EXPECT_EQ(log.texts(), (std::vector<std::string>{
	                           "WARNING: Map::removeNodeMetadata(): Block not found"}));
	EXPECT_TRUE(map.sectors().empty());
}

TEST_F(MapTest, MetadataOnALoadedBlock)
{
	MapBlock *block = map.addFilledBlock(v3s16(-1, 0, 0), air);
	bool first_deleted = false, second_deleted = false;
	map.setNodeMetadata(v3s16(-1, 2, 3), new ProbeMetadata(&first_deleted));
	// World x -1 is local x 15 in block x -1, so the record is looked up in the block under its
	// local position.
	NodeMetadata *held = block->m_node_metadata.get(v3s16(15, 2, 3));
	ASSERT_NE(held, nullptr);
	EXPECT_EQ(map.getNodeMetadata(v3s16(-1, 2, 3)), held);
	EXPECT_EQ(map.getNodeMetadata(v3s16(-2, 2, 3)), nullptr);
	// Metadata access leaves the modified state to the callers.
	EXPECT_EQ(block->getModified(), MapBlock::CLEAN);

	// Storing a second record at the same position deletes the first.
	map.setNodeMetadata(v3s16(-1, 2, 3), new ProbeMetadata(&second_deleted));
	EXPECT_TRUE(first_deleted);
	// Nothing is stored at this neighbouring position; the call must leave the other record alone.
	map.removeNodeMetadata(v3s16(-2, 2, 3));
	EXPECT_FALSE(second_deleted);
	map.removeNodeMetadata(v3s16(-1, 2, 3));
	EXPECT_TRUE(second_deleted);
	EXPECT_TRUE(block->m_node_metadata.empty());
}

// A map that can load a block on demand, recording how it was asked.
class EmergingMap : public TestMap
{
public:
	using TestMap::TestMap;
	// The block stays loaded after the first request, so later accesses to it need no second one.
	MapBlock *emergeBlock(v3s16 blockpos, bool allow_generate) override
	{
		asked.push_back(allow_generate);
		return addBlock(blockpos);
	}
	std::vector<bool> asked;
};

TEST_F(MapTest, MetadataAccessEmergesWithoutGenerating)
{
	EmergingMap m(&gamedef);
	bool deleted = false;
	m.setNodeMetadata(v3s16(1, 2, 3), new ProbeMetadata(&deleted));
	EXPECT_FALSE(deleted);
	EXPECT_NE(m.getNodeMetadata(v3s16(1, 2, 3)), nullptr);
	// A list with a single entry: storing the record asked once, with generation forbidden, and
	// reading it back found the block already loaded.
	EXPECT_EQ(m.asked, std::vector<bool>{false});
}

} // namespace
