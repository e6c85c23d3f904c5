/*
 * Runs a server with two connected players, alice and bob, and checks what the commands alice
 * sends do to inventories, chat and sign text. The fixture builds the shared world: a block of air
 * holding a chest locked by bob and an ownerless chest, one recipe, and a script that swallows
 * some chat lines. Tests set alice's privileges, arrange the slots directly on the server, send an
 * encoded packet through her peer, then compare server state, received packets and captured log
 * lines with what is expected. The server and its slots are shared by the cases within a test, so
 * a case has to reset whatever it depends on before it sends.
 */
#include "server/server.h"

#include <gtest/gtest.h>

#include "content/craftdef.h"
#include "content/inventory.h"
#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "map/content_nodemeta.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "support/commandfixture.h"
#include "support/filetext.h"
#include "support/logcapture.h"
#include "support/testmap.h"
#include "util/constants.h"
#include "util/filesys.h"
#include "util/settings.h"
#include "util/string.h"

namespace
{

typedef std::vector<std::wstring> Lines;

// Block coordinates, while the three positions below are node coordinates. With 16 nodes to a
// side, 328 / 16 gives 20 and 40 / 16 gives 2, so the chests and the sign all lie in this block.
const v3s16 BLOCK(20, 2, 20);
const v3s16 BOBS_CHEST(328, 40, 328);
const v3s16 OPEN_CHEST(329, 40, 328);
const v3s16 SIGN(330, 40, 328);
// These inventory names spell out the same coordinates as BOBS_CHEST and OPEN_CHEST, so a change
// to one must be made in the other.
const char *const BOBS = "nodemeta:328,40,328";
const char *const OPEN = "nodemeta:329,40,328";
// Used both to create the stack and to compare with getItemString(), so it must be written exactly
// as the server serializes it.
const char *const WOOD = "node \"t:wood\" 5";

// Decodes the recorded chat packets of one peer in the order they are stored; other packet types
// are passed over.
Lines chatLines(const RecordingPeer &peer)
{
	Lines lines;
	for (const std::vector<u8> &bytes : peer.all(TOCLIENT_CHAT_MESSAGE))
		lines.push_back(decodeToClientChatMessage(bytes.data(), bytes.size()));
	return lines;
}

class PlayerCommandTest : public CommandTest
{
protected:
	void SetUp() override
	{
		// Lines starting with "eaten" are taken by a script.
		const std::string mod = tmp.sub("data") + DIR_DELIM + "mods" + DIR_DELIM + "eat";
		fs::createAllDirectories(mod);
		writeFile(mod + DIR_DELIM + "init.lua",
		          "table.insert(voxelund.registered_on_chat_messages, function(name, m)\n"
		          "  return m:sub(1, 5) == 'eaten'\nend)\n");
		// The mod is written before the server starts, so its chat hook is in place when the first
		// line arrives.
		startServer();
		// The chests below need an existing block to sit in, and SignText later looks the same
		// block up with findBlock().
		fillBlock(env().getServerMap().createBlock(BLOCK), MapNode(CONTENT_AIR));
		ServerMap &map = env().getServerMap();
		auto *locked = new LockingChestNodeMetadata(server.get());
		locked->setOwner("bob");
		map.setNodeMetadata(BOBS_CHEST, locked);
		map.setNodeMetadata(OPEN_CHEST, new ChestNodeMetadata(server.get()));
		// Two wood make four sticks, so a grid cell of five wood is left with three after one
		// craft.
		server->getWritableCraftDefManager()->registerCraft(
		    CraftDefinition("craft \"t:stick\" 4", 1, {"node \"t:wood\" 2"}));
		AuthManager &auth = ServerTestAccess::auth(*server);
		auth.add("alice");
		auth.add("bob");
		// Player positions are ten times node coordinates: 3280 / 10 is 328, which puts both
		// players at bob's chest.
		alice = addPlayer("alice", v3f(3280, 400, 3280));
		// peers.back() is the peer that was just added, so it has to be read before the next
		// addPlayer() call.
		alice_peer = peers.back().get();
		bob = addPlayer("bob", v3f(3280, 400, 3280));
		bob_peer = peers.back().get();
	}

	void setPrivs(u64 privs) { ServerTestAccess::auth(*server).setPrivs("alice", privs); }

	// Resolves names as the server would for alice, so "current_player" means her inventory. Both
	// the inventory and the list must exist, because the results are dereferenced unchecked.
	InventoryList &list(const std::string &inventory, const std::string &name)
	{
		InventoryActionContext c(alice, alice->getName());
		return *server->getInventory(&c, inventory)->getList(name);
	}
	// Replaces the content of a slot; a null item empties it. changeItem() hands back the previous
	// item, which is deleted here. Nothing refreshes the craft preview, which
	// StalePreviewIsNotTaken relies on.
	void put(const std::string &inventory, const std::string &name, u32 i, const char *item)
	{
		delete list(inventory, name)
		    .changeItem(i, item ? InventoryItem::deSerializeFromString(item, server.get())
		                        : nullptr);
	}
	// An empty slot reads as "", so tests can compare it with a plain string.
	std::string at(const std::string &inventory, const std::string &name, u32 i)
	{
		InventoryItem *item = list(inventory, name).getItem(i);
		return item ? item->getItemString() : "";
	}
	// Occupies each slot with an item unrelated to the recipe, leaving no room for sticks.
	void fill(const std::string &inventory, const std::string &name)
	{
		for (u32 i = 0; i < list(inventory, name).getSize(); i++)
			put(inventory, name, i, "craft \"t:filler\" 1");
	}
	void clearAll()
	{
		for (const char *name : {"main", "craft", "craftresult"})
			list("current_player", name).clearItems();
		list(BOBS, "0").clearItems();
		list(OPEN, "0").clearItems();
	}
	void action(const std::string &text)
	{
		send(*alice_peer, encodeToServerInventoryAction(text));
	}
	// Five wood in the grid's first cell and the preview of its sticks.
	void prepareCraft()
	{
		put("current_player", "craft", 0, WOOD);
		// A successful craft leaves this flag false, so it is set again before the preview is
		// requested; otherwise a case that follows a crafted one would inherit the wrong state.
		alice->craftresult_is_preview = true;
		server->UpdateCrafting(alice->peer_id);
		// A failed ASSERT returns from this function but does not end the test that called it.
		ASSERT_EQ(at("current_player", "craftresult", 0), "craft \"t:stick\" 4");
	}

	ServerRemotePlayer *alice = nullptr;
	ServerRemotePlayer *bob = nullptr;
	RecordingPeer *alice_peer = nullptr;
	RecordingPeer *bob_peer = nullptr;
};

// Moves a stack from alice's main list to various destinations and checks that it either arrives
// completely or stays where it was. Creative mode and PRIV_ALL both open bob's chest, while
// interact alone is enough for the ownerless one.
TEST_F(PlayerCommandTest, InventoryMovePermissions)
{
	const u64 INTERACT = PRIV_INTERACT;
	struct Case {
		const char *name;
		u64 privs;
		bool creative;
		std::string to_inv;
		std::string to_list;
		bool moved;
		// Message expected at info level, or null when the case makes no claim about the log.
		const char *log;
	} cases[] = {
	    {"creative into bob's chest", 0, true, BOBS, "0", true, nullptr},
	    {"own inventory", 0, false, "current_player", "main", true, nullptr},
	    {"no interact", 0, false, OPEN, "0", false,
	     "Cannot move outside of player's inventory: No build privilege"},
	    {"into craftresult", INTERACT, false, "current_player", "craftresult", false,
	     "Ignoring IMoveAction from current_player:main to current_player:craftresult "
	     "because dst is craftresult and src isn't craftresult"},
	    {"not the owner", INTERACT, false, BOBS, "0", false,
	     "Cannot move item: not owner of metadata"},
	    {"administrator", PRIV_ALL, false, BOBS, "0", true, nullptr},
	    {"ownerless chest", INTERACT, false, OPEN, "0", true, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		setPrivs(c.privs);
		settings.set("creative_mode", c.creative ? "true" : "false");
		clearAll();
		put("current_player", "main", 0, WOOD);
		// Created inside the loop, after the setup, so a message from an earlier case cannot
		// satisfy this one.
		LogCapture log(LOGLEVEL_INFO);
		// A count of 0 moves the whole stack: the five wood leave slot 0 completely. The target is
		// slot 1, so the move within main also has a different source and destination.
		action("Move 0 current_player main 0 " + c.to_inv + " " + c.to_list + " 1");
		EXPECT_EQ(at(c.to_inv, c.to_list, 1), c.moved ? WOOD : "");
		EXPECT_EQ(at("current_player", "main", 0), c.moved ? "" : WOOD);
		if (c.log) {
			EXPECT_TRUE(log.has(LOGLEVEL_INFO, c.log));
		}
	}
	// Out of bob's chest is refused as well.
	setPrivs(INTERACT);
	// Set explicitly, so the refusal below does not depend on which table row ran last.
	settings.set("creative_mode", "false");
	clearAll();
	put(BOBS, "0", 0, WOOD);
	action(std::string("Move 0 ") + BOBS + " 0 0 current_player main 0");
	EXPECT_EQ(at(BOBS, "0", 0), WOOD);
}

// Dropping from her own list takes interact, and dropping from bob's chest takes more than that.
TEST_F(PlayerCommandTest, Drops)
{
	const std::string drop = std::string("Drop 0 current_player main 0");
	struct Case {
		u64 privs;
		std::string text;
		bool dropped;
	} cases[] = {{0, drop, false},
	             {PRIV_INTERACT, drop, true},
	             {PRIV_INTERACT, std::string("Drop 0 ") + BOBS + " 0 0", false},
	             {PRIV_ALL, std::string("Drop 0 ") + BOBS + " 0 0", true}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text + " " + std::to_string(c.privs));
		setPrivs(c.privs);
		clearAll();
		put("current_player", "main", 0, WOOD);
		put(BOBS, "0", 0, WOOD);
		// Both places hold wood, so the slot to check is chosen by the inventory the command
		// names.
		const bool from_chest = c.text.find("nodemeta") != std::string::npos;
		LogCapture log(LOGLEVEL_INFO);
		action(c.text);
		const std::string left =
		    from_chest ? at(BOBS, "0", 0) : at("current_player", "main", 0);
		EXPECT_EQ(left, c.dropped ? "" : WOOD);
		// Without interact the drop is refused silently, unlike a move to a chest, which logs a
		// "Cannot move" message.
		if (c.privs == 0) {
			EXPECT_FALSE(log.textContains("Cannot"));
		}
	}
}

// Taking the preview is what performs the craft, so each case checks the grid as well: a refusal
// must leave all five wood in place and the result still marked as a preview.
TEST_F(PlayerCommandTest, Crafting)
{
	setPrivs(PRIV_INTERACT);
	struct Case {
		const char *name;
		std::function<void()> prepare;
		std::string to;
		const char *log;
		bool crafted;
	} cases[] = {
	    {"into its own slot, main full", [&] { fill("current_player", "main"); },
	     "current_player craftresult", "Cannot craft: Main list doesn't have free slots",
	     false},
	    {"into its own slot", [] {}, "current_player craftresult", nullptr, true},
	    {"into a full chest", [&] { fill(OPEN, "0"); }, std::string(OPEN) + " 0",
	     "Cannot craft: Destination doesn't have free slots", false},
	    {"into main", [] {}, "current_player main", " crafts craft \"t:stick\" 4", true},
	    {"onto bob's occupied slot", [&] { put(BOBS, "0", 0, "craft \"t:gem\" 1"); },
	     std::string(BOBS) + " 0", "Cannot move item: not owner of metadata", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		clearAll();
		prepareCraft();
		// Runs after clearAll() and prepareCraft(), since clearing would wipe out the fillers or
		// the gem it places.
		c.prepare();
		LogCapture log(LOGLEVEL_INFO);
		action("Move 0 current_player craftresult 0 " + c.to + " 0");
		// The recipe takes two of the five.
		EXPECT_EQ(at("current_player", "craft", 0), c.crafted ? "node \"t:wood\" 3" : WOOD);
		if (c.log) {
			EXPECT_TRUE(log.textContains(c.log));
		}
		EXPECT_EQ(alice->craftresult_is_preview, !c.crafted);
	}
	// Without interact, bob's chest is out of reach as before.
	setPrivs(0);
	clearAll();
	prepareCraft();
	put(BOBS, "0", 0, "craft \"t:gem\" 1");
	action(std::string("Move 0 current_player craftresult 0 ") + BOBS + " 0 0");
	EXPECT_EQ(at(BOBS, "0", 0), "craft \"t:gem\" 1");
	EXPECT_EQ(at("current_player", "craftresult", 0), "craft \"t:stick\" 4");
	EXPECT_EQ(at("current_player", "craft", 0), WOOD);
}

// The server checks the grid again when the result is taken. One wood remains but the recipe needs
// two, so the four sticks still on show are not handed out and the wood is not consumed.
TEST_F(PlayerCommandTest, StalePreviewIsNotTaken)
{
	setPrivs(PRIV_INTERACT);
	clearAll();
	prepareCraft();
	// The grid changed after the preview was made.
	put("current_player", "craft", 0, "node \"t:wood\" 1");
	LogCapture log(LOGLEVEL_INFO);
	action("Move 0 current_player craftresult 0 current_player main 0");
	EXPECT_EQ(at("current_player", "main", 0), "");
	EXPECT_EQ(at("current_player", "craft", 0), "node \"t:wood\" 1");
	EXPECT_TRUE(log.textContains("Cannot craft: the craft grid does not make"));
}

// The move touches only main, yet it is refused when any of the three lists is missing, so the
// check does not depend on the lists the command names.
TEST_F(PlayerCommandTest, MissingListsAndBadTextAreRefused)
{
	setPrivs(PRIV_INTERACT);
	for (const char *name : {"craftresult", "craft", "main"}) {
		SCOPED_TRACE(name);
		// A full copy, assigned back at the end of the pass so that the next one lacks just its
		// own list.
		Inventory saved(alice->inventory);
		alice->inventory.deleteList(name);
		LogCapture log(LOGLEVEL_INFO);
		action("Move 0 current_player main 0 current_player main 1");
		EXPECT_TRUE(log.has(LOGLEVEL_INFO, std::string("Cannot move item: player alice has "
		                                               "no \"") +
		                                       name + "\" list"));
		alice->inventory = saved;
	}
	LogCapture log(LOGLEVEL_INFO);
	action("Shuffle everything\nplease");
	// The line feed in the client's text is logged as \x0a, which keeps the entry on one line.
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "TOSERVER_INVENTORY_ACTION: data=Shuffle "
	                                   "everything\\x0aplease"));
	EXPECT_TRUE(
	    log.has(LOGLEVEL_INFO,
	            "TOSERVER_INVENTORY_ACTION: InventoryAction::deSerialize() returned NULL"));
}

// Checks who receives a line and what is logged. The speaker does not get her own line back, and a
// refusal is told to her alone.
TEST_F(PlayerCommandTest, Chat)
{
	struct Case {
		const char *name;
		u64 privs;
		std::wstring line;
		Lines alice;
		Lines bob;
		const char *log; // action log; NULL: no CHAT line
	} cases[] = {
	    {"shout", PRIV_SHOUT, L"hi", {}, {L"<alice> hi"}, "CHAT: <alice> hi"},
	    {"no shout", 0, L"hi", {L"Server: You are not allowed to shout"}, {}, nullptr},
	    {"line end", PRIV_SHOUT, L"a\nb", {}, {L"<alice> a\nb"}, "CHAT: <alice> a\\x0ab"},
	    {"taken by a script", PRIV_SHOUT, L"eaten", {}, {}, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		setPrivs(c.privs);
		alice_peer->received.clear();
		bob_peer->received.clear();
		LogCapture log(LOGLEVEL_ACTION);
		send(*alice_peer, encodeToServerChatMessage(c.line));
		// Some cases expect no packet at all, so both peers are given time to receive one before
		// the lists are compared.
		alice_peer->collect(150);
		bob_peer->collect(50);
		EXPECT_EQ(chatLines(*alice_peer), c.alice);
		EXPECT_EQ(chatLines(*bob_peer), c.bob);
		if (c.log) {
			EXPECT_TRUE(log.has(LOGLEVEL_ACTION, c.log));
		} else {
			EXPECT_FALSE(log.textContains("CHAT: "));
		}
	}
	// The longest line a client can send still arrives whole after the name, cut to fit.
	setPrivs(PRIV_SHOUT);
	bob_peer->received.clear();
	send(*alice_peer, encodeToServerChatMessage(std::wstring(65535, L'x')));
	const std::vector<u8> bytes = bob_peer->waitFor(TOCLIENT_CHAT_MESSAGE, 5000);
	const std::wstring got = decodeToClientChatMessage(bytes.data(), bytes.size());
	// The prefix "<alice> " takes 8 characters, so the last 8 of the 65535 sent are cut off and
	// the total stays at 65535.
	EXPECT_EQ(got.size(), 65535u);
	EXPECT_EQ(got.substr(0, 9), L"<alice> x");
	EXPECT_EQ(got.find_first_not_of(L'x', 8), std::wstring::npos);
}

// A sign changes only if the writer has interact and the node has sign metadata. A successful
// write must also mark the block for saving and cause it to be sent to both players again.
TEST_F(PlayerCommandTest, SignText)
{
	ServerMap &map = env().getServerMap();
	MapBlock *block = map.findBlock(BLOCK);
	// Puts the block in a known state first: unmodified and recorded as sent to both peers.
	// Without that, traces of an earlier write could pass for effects of this one.
	auto write = [&](v3s16 p, const std::string &text) {
		block->resetModified();
		for (RecordingPeer *peer : {alice_peer, bob_peer})
			ServerTestAccess::blocksSent(client(*peer))[BLOCK] = true;
		send(*alice_peer, encodeToServerSignNodeText({p, text}));
	};
	// True once the server has forgotten that either peer has the block, which is what makes it
	// send the block again.
	auto resent = [&] {
		return ServerTestAccess::blocksSent(client(*alice_peer)).empty() &&
		       ServerTestAccess::blocksSent(client(*bob_peer)).empty();
	};
	map.setNodeMetadata(SIGN, new SignNodeMetadata(server.get(), "old"));

	setPrivs(0);
	write(SIGN, "ignored");
	EXPECT_EQ(map.getNodeMetadata(SIGN)->getText(), "old");
	EXPECT_FALSE(resent());

	setPrivs(PRIV_INTERACT);
	// The neighbouring node has no metadata, and writing to it must not create any.
	write(SIGN + v3s16(1, 0, 0), "nowhere");
	EXPECT_EQ(map.getNodeMetadata(SIGN + v3s16(1, 0, 0)), nullptr);
	EXPECT_FALSE(resent());

	LogCapture log(LOGLEVEL_ACTION);
	write(SIGN, "new\ntext");
	EXPECT_EQ(map.getNodeMetadata(SIGN)->getText(), "new\ntext");
	EXPECT_TRUE(
	    log.has(LOGLEVEL_ACTION, "alice writes \"new\\x0atext\" to sign at (330,40,328)"));
	EXPECT_EQ(block->getModified(), MapBlock::WRITE_NEEDED);
	EXPECT_EQ(block->getModifiedReason(), "sign node text");
	EXPECT_TRUE(resent());

	// Of the 65535 characters passed in, 65533 end up on the sign; overlong text is shortened, not
	// refused.
	write(SIGN, std::string(65535, 's'));
	EXPECT_EQ(map.getNodeMetadata(SIGN)->getText(), std::string(65533, 's'));
}

} // namespace
