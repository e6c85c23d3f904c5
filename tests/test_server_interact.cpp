/*
 * Checks what the server does with TOSERVER_INTERACT: punching, digging, placing and using items,
 * and acting on objects. The fixture starts a server with a small mod that logs node callbacks to
 * a file, defines a few test nodes and stands a player beside one node in a loaded block. A test
 * then prepares the node and the wielded item, sends one interaction and looks at the map,
 * inventory, log and callback file. Refusals are also judged by the client's list of sent blocks:
 * a block dropped from it will be sent again, which corrects a client that has already shown the
 * change.
 */
#include "server/server.h"

#include <gtest/gtest.h>

#include "content/inventory.h"
#include "content/nodedef.h"
#include "content/tooldef.h"
#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "map/content_nodemeta.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "server/emerge.h"
#include "support/commandfixture.h"
#include "support/filetext.h"
#include "support/logcapture.h"
#include "support/testmap.h"
#include "support/testobjects.h"
#include "util/constants.h"
#include "util/filesys.h"
#include "util/settings.h"
#include "util/utility.h"

namespace
{

// The loaded test block; the one at +x stays unloaded.
const v3s16 BLOCK(20, 2, 20);
// A node in the middle of the block, and the player standing 3 nodes from it along -x.
const v3s16 NODE(328, 40, 328);
// Three nodes are 30 world units, well inside the reach limit of 100.
const v3f PLAYER_POS = nodePosToWorldPos(NODE - v3s16(3, 0, 0));

// `under` is the node being pointed at and `above` the one in front of the touched face, where a
// placed node goes.
PointedThing nodePointed(v3s16 under, v3s16 above)
{
	PointedThing p;
	p.type = POINTEDTHING_NODE;
	p.node_under = under;
	p.node_above = above;
	return p;
}

PointedThing objectPointed(u16 id)
{
	PointedThing p;
	p.type = POINTEDTHING_OBJECT;
	// Object ids are u16 while this field is set from an s16, so ids above 32767 travel as
	// negative numbers: 40000 becomes -25536.
	p.object_id = static_cast<s16>(id);
	return p;
}

// Holds the server, the test nodes and the player alice. alice is added directly instead of
// through a login, so her account is created here with the privileges that the tests later take
// away or rely on.
class InteractTest : public CommandTest
{
protected:
	void SetUp() override
	{
		// The order matters: the mod's text contains this path, the mod must be on disk before the
		// server starts and loads it, and the nodes can be defined only once the server exists.
		record = tmp.sub("callbacks.txt");
		writeRecordingMod();
		startServer();
		defineNodes();
		// Block (20,2,20) covers x and z from 320 to 335 and y from 32 to 47, which puts NODE
		// inside it. Filling it with air gives each test a known start.
		fillBlock(env().getServerMap().createBlock(BLOCK), MapNode(CONTENT_AIR));
		AuthManager &auth = ServerTestAccess::auth(*server);
		auth.add("alice");
		auth.setPrivs("alice", PRIV_INTERACT | PRIV_SHOUT);
		alice = addPlayer("alice", PLAYER_POS);
		alice_peer = peers.back().get();
	}

	// A mod that writes every punch, dig and place callback into `record`.
	void writeRecordingMod()
	{
		const std::string dir = tmp.sub("data") + DIR_DELIM + "mods" + DIR_DELIM + "rec";
		fs::createAllDirectories(dir);
		// The script opens the file in append mode and closes it after each event, so the test can
		// read complete lines while the server keeps running.
		std::string lua =
		    "local function rec(kind)\n"
		    "  return function(p, node)\n"
		    "    local f = io.open('" +
		    record +
		    "', 'a')\n"
		    "    f:write(kind .. ' ' .. p.x .. ',' .. p.y .. ',' .. p.z .. '\\n')\n"
		    "    f:close()\n"
		    "  end\n"
		    "end\n";
		// Builds one registration per event. For "dignode" the function is inserted into
		// voxelund.registered_on_dignodes and writes lines such as "dignode 328,40,328".
		for (const char *kind : {"punchnode", "dignode", "placenode"})
			lua += std::string("table.insert(voxelund.registered_on_") + kind +
			       "s, rec('" + kind + "'))\n";
		writeFile(dir + DIR_DELIM + "init.lua", lua);
	}

	// The file appears with the first callback, so a missing file means that none has run.
	std::string callbacks() const { return fs::pathExists(record) ? readFile(record) : ""; }

	// Registers a node with default features except for what `edit` changes, and returns its
	// content id.
	u16 define(const std::string &name, const std::function<void(ContentFeatures &)> &edit)
	{
		ContentFeatures f;
		f.name = name;
		edit(f);
		return server->getWritableNodeDefManager()->set(name, f);
	}

	void defineNodes()
	{
		// The mineral type makes param1 select what is dug. With param1 at 0 the node drops
		// itself.
		stone = define("t:stone", [](ContentFeatures &f) {
			f.paramtype = CPT_MINERAL;
			f.dug_item = "node \"t:stone\" 1";
		});
		dirt =
		    define("t:dirt", [](ContentFeatures &f) { f.dug_item = "node \"t:dirt\" 1"; });
		// A rarity of 1 makes the extra item drop at each dig, which keeps the test free of
		// chance.
		lucky = define("t:lucky", [](ContentFeatures &f) {
			f.extra_dug_item = "craft \"t:gem\" 1";
			f.extra_dug_item_rarity = 1;
		});
		bedrock = define("t:bedrock", [](ContentFeatures &f) { f.diggable = false; });
		torch = define("t:torch", [](ContentFeatures &f) { f.wall_mounted = true; });
		furnace = define("t:furnace",
		                 [](ContentFeatures &f) { f.paramtype = CPT_FACEDIR_SIMPLE; });
		ToolDefinition pick;
		// The default properties are enough, as ToolWear looks only at whether the tool survives.
		server->getWritableToolDefManager()->registerTool("t:pick", pick);
	}

	void setNode(v3s16 p, u16 content, u8 param1 = 0)
	{
		// Writes to the map directly, past the interaction code, so preparing a node leaves no
		// line in the callback file.
		env().getServerMap().setNode(p, MapNode(content, param1));
	}
	u16 nodeAt(v3s16 p) { return env().getServerMap().getNode(p).getContent(); }

	// The wielded slot 0 holds `item` (owned by the list from now on).
	void wield(InventoryItem *item)
	{
		InventoryList *main = alice->inventory.getList("main");
		main->clearItems();
		// The list takes over the new item and returns the old one for deletion. Deleting null, as
		// for an empty slot, does nothing.
		delete main->changeItem(0, item);
	}
	InventoryList &mainList() { return *alice->inventory.getList("main"); }
	// Lists the occupied slots in order and skips empty ones, so an empty result means an empty
	// list.
	std::vector<std::string> mainItems()
	{
		std::vector<std::string> items;
		for (u32 i = 0; i < mainList().getSize(); i++)
			if (InventoryItem *item = mainList().getItem(i))
				items.push_back(item->getItemString());
		return items;
	}

	// The action numbers used by the tests are 0 for punching, 1 for stopping a dig, 2 for
	// finishing it, 3 for placing or right-clicking and 4 for using the item. Without a peer the
	// packet comes from alice.
	void interact(u8 action, const PointedThing &pointed, u16 item = 0,
	              RecordingPeer *peer = nullptr)
	{
		ToServerInteract fields;
		fields.action = action;
		fields.item = item;
		fields.pointed = pointed;
		send(peer ? *peer : *alice_peer, encodeToServerInteract(fields));
	}
	// Sends the finished dig alone, with no punch before it. The touched face is the top one.
	void dig(v3s16 p) { interact(2, nodePointed(p, p + v3s16(0, 1, 0))); }
	void place(v3s16 under, v3s16 above) { interact(3, nodePointed(under, above)); }

	// Marks the block sent to the peer's client; true when it is marked not sent later.
	void markSent(RecordingPeer &peer, v3s16 block)
	{
		ServerTestAccess::blocksSent(client(peer))[block] = true;
	}
	// Looks only at the server's bookkeeping: a missing entry means the block is due to be sent
	// again, though no packet need have gone out yet.
	bool resent(RecordingPeer &peer, v3s16 block)
	{
		return ServerTestAccess::blocksSent(client(peer)).count(block) == 0;
	}

	std::string record;
	ServerRemotePlayer *alice = nullptr;
	RecordingPeer *alice_peer = nullptr;
	u16 stone = 0, dirt = 0, lucky = 0, bedrock = 0, torch = 0, furnace = 0;
};

TEST_F(InteractTest, ReachIsMeasuredFromTheLastGoodPosition)
{
	// The limit itself is still within reach: 100 units are accepted and 105 are not.
	struct Case {
		f32 distance; // world units along x
		bool allowed;
	} cases[] = {{105, false}, {100, true}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.distance);
		setNode(NODE, dirt);
		// The reported position does not count.
		alice->setPosition(nodePosToWorldPos(NODE));
		// The server must measure from here. The position set just above is on the node itself, so
		// using that one would accept both cases.
		alice->m_last_good_position = nodePosToWorldPos(NODE) - v3f(c.distance, 0, 0);
		markSent(*alice_peer, BLOCK);
		LogCapture log(LOGLEVEL_ACTION);
		dig(NODE);
		EXPECT_EQ(nodeAt(NODE), c.allowed ? CONTENT_AIR : dirt);
		EXPECT_EQ(log.has(LOGLEVEL_ACTION,
		                  "Player alice tried to access [node under=328,40,328 "
		                  "above=328,41,328] from too far: d=105, max_d=100. ignoring."),
		          !c.allowed);
		// After an accepted dig the block stays marked as sent, since the client already shows the
		// right result.
		EXPECT_EQ(resent(*alice_peer, BLOCK), !c.allowed);
	}
}

TEST_F(InteractTest, WithoutInteractNothingChanges)
{
	// Takes away interact and leaves shout, which is the 32 in the log line expected below.
	ServerTestAccess::auth(*server).setPrivs("alice", PRIV_SHOUT);
	LogCapture log(LOGLEVEL_INFO);
	setNode(NODE, dirt);
	// Punching changes no node, so the traces to look for are the log line about missing
	// privileges and the still empty callback file.
	interact(0, nodePointed(NODE, NODE + v3s16(0, 1, 0)));
	markSent(*alice_peer, BLOCK);
	dig(NODE);
	EXPECT_EQ(nodeAt(NODE), dirt);
	EXPECT_TRUE(resent(*alice_peer, BLOCK));

	// A material item and a craft item are both tried, because they are refused with different
	// results: the node case marks the block for sending again, the craft item case logs the
	// missing build privilege.
	wield(new MaterialItem(server.get(), "t:dirt", 5));
	markSent(*alice_peer, BLOCK);
	place(NODE, NODE + v3s16(0, 1, 0));
	EXPECT_EQ(nodeAt(NODE + v3s16(0, 1, 0)), CONTENT_AIR);
	EXPECT_TRUE(resent(*alice_peer, BLOCK));

	wield(new CraftItem(server.get(), "t:gem", 1));
	place(NODE, NODE + v3s16(0, 1, 0));
	interact(4, PointedThing());
	EXPECT_TRUE(
	    log.has(LOGLEVEL_INFO, "Not allowing player to place item: no build privileges"));
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Not allowing player to use item: no build privileges"));
	EXPECT_TRUE(log.has(LOGLEVEL_INFO,
	                    "Ignoring interaction from player alice because privileges are 32"));

	// With an object as the target, neither a right-click nor a punch may get as far as its action
	// log line.
	auto *object = new TestObject(&env(), nodePosToWorldPos(NODE));
	const u16 id = env().addActiveObject(object);
	interact(3, objectPointed(id));
	interact(0, objectPointed(id));
	EXPECT_FALSE(log.textContains("right-clicks"));
	EXPECT_FALSE(log.textContains("punches"));
	EXPECT_EQ(callbacks(), "");
	// The refused place and use attempts must not consume the item.
	EXPECT_EQ(mainItems(), std::vector<std::string>{"craft \"t:gem\" 1"});
}

TEST_F(InteractTest, RefusedDigsResendTheBlock)
{
	// Each case puts its own obstacle on the same node just before the dig: first a node type that
	// cannot be dug, then a diggable node whose metadata forbids removal.
	struct Case {
		const char *name;
		std::function<void()> prepare;
		const char *reason;
	} cases[] = {
	    {"not diggable", [&] { setNode(NODE, bedrock); }, "Node not diggable"},
	    {"metadata",
	     [&] {
		     setNode(NODE, dirt);
		     auto *meta = new GenericNodeMetadata(server.get());
		     meta->setRemovalDisabled(true);
		     env().getServerMap().setNodeMetadata(NODE, meta);
	     },
	     "Node metadata disables removal"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		c.prepare();
		const u16 before = nodeAt(NODE);
		markSent(*alice_peer, BLOCK);
		LogCapture log(LOGLEVEL_INFO);
		dig(NODE);
		EXPECT_EQ(nodeAt(NODE), before);
		EXPECT_TRUE(resent(*alice_peer, BLOCK));
		// Two lines are expected: the reason for the refusal, then the note that the block was
		// marked as not sent.
		EXPECT_TRUE(log.has(LOGLEVEL_INFO,
		                    std::string("Server: Not finishing digging: ") + c.reason));
		EXPECT_TRUE(log.has(LOGLEVEL_INFO,
		                    "Client " + std::to_string(alice->peer_id) +
		                        " tried to dig node; but node cannot be removed. setting "
		                        "MapBlock not sent."));
	}
	EXPECT_EQ(callbacks(), "");
}

TEST_F(InteractTest, DugItems)
{
	// The low four bits of param1 give the mineral: 1 yields coal, 2 yields iron and 0 leaves the
	// node's own dug item. In creative mode the node is removed but nothing is handed out.
	struct Case {
		const char *name;
		u16 *content;
		u8 param1;
		bool creative;
		std::vector<std::string> items;
	} cases[] = {
	    {"mineral", &stone, 1, false, {"craft \"lump_of_coal\" 1"}},
	    {"iron", &stone, 2, false, {"craft \"lump_of_iron\" 1"}},
	    {"no mineral", &stone, 0, false, {"node \"t:stone\" 1"}},
	    {"dug item", &dirt, 0, false, {"node \"t:dirt\" 1"}},
	    {"extra item", &lucky, 0, false, {"craft \"t:gem\" 1"}},
	    {"creative", &stone, 1, true, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		settings.set("creative_mode", c.creative ? "true" : "false");
		setNode(NODE, *c.content, c.param1);
		// Empties the list so that it holds only what this dig yields.
		mainList().clearItems();
		LogCapture log(LOGLEVEL_ACTION);
		dig(NODE);
		EXPECT_EQ(nodeAt(NODE), CONTENT_AIR);
		EXPECT_EQ(mainItems(), c.items);
		EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "alice digs (328,40,328), gets material " +
		                                         std::to_string(*c.content) + ", mineral " +
		                                         std::to_string(c.param1 & 0x0f)));
	}
	// The callback file grows over all the cases, so this looks for the line somewhere in it
	// instead of comparing the whole text.
	EXPECT_NE(callbacks().find("dignode 328,40,328"), std::string::npos);
}

TEST_F(InteractTest, ToolWear)
{
	// 65535 is the largest wear a u16 can hold, so one more use breaks the tool. Creative mode
	// adds no wear and leaves the tool as it was.
	struct Case {
		bool creative;
		u16 wear;
		const char *left;
	} cases[] = {{false, 65535, nullptr}, {true, 65535, "tool \"t:pick\" 65535"}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.creative);
		settings.set("creative_mode", c.creative ? "true" : "false");
		wield(new ToolItem(server.get(), "t:pick", c.wear));
		setNode(NODE, dirt);
		dig(NODE);
		// When the tool breaks, slot 0 may be empty or already hold the dug dirt, so the check
		// accepts anything except a tool.
		InventoryItem *item = mainList().getItem(0);
		if (c.left)
			EXPECT_EQ(item ? item->getItemString() : "", c.left);
		else
			EXPECT_TRUE(item == nullptr || item->getName() != std::string("ToolItem"));
	}
}

TEST_F(InteractTest, UnloadedBlocksAreQueuedFromDiskOnly)
{
	// p_under lies in the unloaded block beside the test block.
	const v3s16 under(336, 40, 328);
	// x = 335 is the last column of the loaded block and 336 = 21 * 16 the first of its neighbour,
	// so the two nodes touch across the border.
	const v3s16 above(335, 40, 328);
	// Keeps the player within reach, so that the unloaded block is what stops the action.
	alice->m_last_good_position = nodePosToWorldPos(above);
	for (u8 action : {0, 2}) {
		SCOPED_TRACE(static_cast<int>(action));
		LogCapture log(LOGLEVEL_INFO);
		interact(action, nodePointed(under, above));
		EXPECT_TRUE(log.has(LOGLEVEL_INFO,
		                    action == 0
		                        ? "Server: Not punching: Node not found. Adding block "
		                          "to emerge queue."
		                        : "Server: Not finishing digging: Node not found. "
		                          "Adding block to emerge queue."));
		// Taking the entry out also empties the queue for the next action, so each one must queue
		// the block itself.
		std::unique_ptr<QueuedBlockEmerge> queued =
		    ServerTestAccess::emergeQueue(*server).pop();
		ASSERT_TRUE(queued);
		EXPECT_EQ(queued->pos, blockPosOfNode(under));
		// The request carries alice's peer id and the disk-only flag, so pointing at an unloaded
		// place does not ask for new terrain.
		EXPECT_EQ(queued->peer_ids,
		          (std::map<u16, u8>{{alice->peer_id, EMERGE_FROM_DISK_ONLY}}));
	}
	// A craft item placed into the unloaded block.
	wield(new CraftItem(server.get(), "t:gem", 1));
	LogCapture log(LOGLEVEL_INFO);
	// The arguments trade places here: the loaded node is pointed at, and the target position lies
	// in the unloaded block. The item must stay in the inventory.
	place(above, under);
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Error while placing item: block not found"));
	EXPECT_EQ(mainItems(), std::vector<std::string>{"craft \"t:gem\" 1"});
}

TEST_F(InteractTest, PlacingNodes)
{
	const v3s16 above = NODE + v3s16(0, 1, 0);
	// Placing uses up one item: a stack of 5 leaves 4, and a stack of 1 leaves the slot empty.
	struct Case {
		u16 count;
		std::vector<std::string> left;
	} cases[] = {{5, {"node \"t:dirt\" 4"}}, {1, {}}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.count);
		setNode(above, CONTENT_AIR);
		wield(new MaterialItem(server.get(), "t:dirt", c.count));
		// Starts from a value other than zero, so that the reset by a successful placement can be
		// seen.
		client(*alice_peer).m_time_from_building = 50;
		alice_peer->received.clear();
		LogCapture log(LOGLEVEL_ACTION);
		place(NODE, above);
		EXPECT_EQ(nodeAt(above), dirt);
		EXPECT_EQ(mainItems(), c.left);
		EXPECT_EQ(client(*alice_peer).m_time_from_building, 0);
		// The log line names the node pointed at, with y 40, whereas the callback checked at the
		// end reports the placed node, with y 41.
		EXPECT_TRUE(
		    log.has(LOGLEVEL_ACTION,
		            "alice places material " + std::to_string(dirt) + " at (328,40,328)"));
		// The placer is told too.
		EXPECT_FALSE(alice_peer->waitFor(TOCLIENT_ADDNODE, 1000).empty());
	}
	EXPECT_NE(callbacks().find("placenode 328,41,328"), std::string::npos);
}

TEST_F(InteractTest, RefusedPlacements)
{
	const v3s16 above = NODE + v3s16(0, 1, 0);
	// Each case breaks one rule: the target must be free, the node must be defined, and the target
	// must be next to the node pointed at. In the last case y 42 is two above y 40.
	struct Case {
		const char *name;
		const char *node;
		v3s16 above;
		const char *log;
		v3s16 resent_node;
	} cases[] = {
	    {"not buildable_to", "t:dirt", above, "tried to place node in invalid position.",
	     above},
	    {"undefined node", "t:nothing", above, "tried to place undefined node \"t:nothing\"",
	     above},
	    {"not a neighbour", "t:dirt", NODE + v3s16(0, 2, 0),
	     "tried to place at (328,42,328), which is not next to (328,40,328)", NODE},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		setNode(c.above, CONTENT_AIR);
		// Must follow the line before it: in the first case both lines address the same node, and
		// the stone has to be what remains.
		setNode(above, std::string(c.name) == "not buildable_to" ? stone : CONTENT_AIR);
		wield(new MaterialItem(server.get(), c.node, 3));
		markSent(*alice_peer, blockPosOfNode(c.resent_node));
		// The blocks are loaded, so a refusal has no reason to queue one. The size is compared
		// with the one from before the attempt.
		const size_t queued = ServerTestAccess::emergeQueue(*server).size();
		LogCapture log(LOGLEVEL_INFO);
		place(NODE, c.above);
		EXPECT_TRUE(log.textContains(c.log));
		EXPECT_TRUE(resent(*alice_peer, blockPosOfNode(c.resent_node)));
		EXPECT_EQ(mainList().getItem(0)->getCount(), 3);
		EXPECT_EQ(ServerTestAccess::emergeQueue(*server).size(), queued);
	}
	EXPECT_EQ(callbacks(), "");
}

TEST_F(InteractTest, PlacedNodeOrientation)
{
	// The furnace's param1 depends on the side from which the player looks: from -z it is 0, from
	// -x 1, from +z 2 and from +x 3.
	struct Case {
		v3s16 player_offset; // nodes from p_above
		u8 param1;
	} cases[] = {
	    {v3s16(-3, 0, 0), 1}, {v3s16(0, 0, -3), 0}, {v3s16(3, 0, 0), 3}, {v3s16(0, 0, 3), 2}};
	const v3s16 above = NODE + v3s16(0, 1, 0);
	for (const Case &c : cases) {
		setNode(above, CONTENT_AIR);
		alice->setPosition(nodePosToWorldPos(above + c.player_offset));
		// Facing follows the current position and reach follows the last good one, so the player
		// can be moved around the node without affecting the reach check.
		alice->m_last_good_position = nodePosToWorldPos(NODE);
		wield(new MaterialItem(server.get(), "t:furnace", 1));
		place(NODE, above);
		EXPECT_EQ(env().getServerMap().getNode(above).param1, c.param1)
		    << c.player_offset.X << "," << c.player_offset.Z;
	}
	// A wall-mounted node below a ceiling faces the ceiling.
	const v3s16 below = NODE - v3s16(0, 1, 0);
	wield(new MaterialItem(server.get(), "t:torch", 1));
	place(NODE, below);
	const MapNode placed = env().getServerMap().getNode(below);
	EXPECT_EQ(placed.getContent(), torch);
	// The high nibble holds the low bits of the torch's extended content id.
	EXPECT_EQ(placed.param2 & 0x0f, directionToFlags(v3s16(0, 1, 0)));
}

TEST_F(InteractTest, NearClientsGetTheNodeFarOnesTheBlock)
{
	// near stands 10 nodes away and far 40. Both are added before the dig, so that each has a
	// position to be judged by.
	addPlayer("near", nodePosToWorldPos(NODE + v3s16(0, 0, 10)));
	RecordingPeer &near = *peers.back();
	addPlayer("far", nodePosToWorldPos(NODE + v3s16(0, 0, 40)));
	RecordingPeer &far = *peers.back();
	setNode(NODE, dirt);
	// Starts all three from the same state: nothing recorded and the block marked as sent.
	for (RecordingPeer *peer : {alice_peer, &near, &far}) {
		peer->received.clear();
		markSent(*peer, BLOCK);
	}
	dig(NODE);
	// A near client gets the single node change and keeps its block mark. The far one gets no such
	// message, but its block is marked for sending again.
	EXPECT_FALSE(near.waitFor(TOCLIENT_REMOVENODE, 1000).empty());
	far.collect(100);
	alice_peer->collect(50);
	EXPECT_FALSE(far.has(TOCLIENT_REMOVENODE));
	// The digger is not told about the removal, unlike the placer in PlacingNodes, who does
	// receive the added node.
	EXPECT_FALSE(alice_peer->has(TOCLIENT_REMOVENODE));
	EXPECT_TRUE(resent(far, BLOCK));
	EXPECT_FALSE(resent(near, BLOCK));
}

TEST_F(InteractTest, Objects)
{
	auto *object = new TestObject(&env(), nodePosToWorldPos(NODE));
	const u16 id = env().addActiveObject(object);
	LogCapture log(LOGLEVEL_INFO);
	// A value other than zero makes the reset by the punch visible.
	alice->m_time_from_last_punch = 7;
	interact(0, objectPointed(id));
	EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "alice punches object " + std::to_string(id)));
	EXPECT_EQ(alice->m_time_from_last_punch, 0);
	interact(3, objectPointed(id));
	EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "alice right-clicks object " + std::to_string(id)));

	// A missing object: only the selected item changes, and no queued item is handed over.
	alice->addToInventoryLater(new CraftItem(server.get(), "t:gem", 1));
	// The queued item is not yet in the list, so clearing it here leaves the queue intact.
	mainList().clearItems();
	// No object has this id. The packet's item number, 3, is applied before the object is looked
	// up, so the selection changes although the action ends early.
	interact(0, objectPointed(id + 100), 3);
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "TOSERVER_INTERACT: pointed object is NULL"));
	EXPECT_EQ(alice->getSelectedItem(), 3);
	EXPECT_TRUE(mainItems().empty());
	// A completed action (stopping to dig) hands the queued item over.
	interact(1, PointedThing(), 0);
	EXPECT_EQ(mainItems(), std::vector<std::string>{"craft \"t:gem\" 1"});
}

TEST_F(InteractTest, InvalidActionIsLoggedEscaped)
{
	LogCapture log(LOGLEVEL_INFO);
	// Action 7 is no known action, and its value is also a control character. The log must show it
	// as the four characters \x07 and not as the raw byte.
	interact(7, PointedThing());
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "WARNING: Server: Invalid action \\x07"));
}

} // namespace
