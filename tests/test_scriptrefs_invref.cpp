// Inventories by location in scripts: the player's and a chest's, read and changed through
// InvRef, each change reported once to the inventory manager.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/inventory.h"
#include "content/inventorymanager.h"
#include "environment/serverremoteplayer.h"
#include "support/logcapture.h"
#include "support/scriptworld.h"
#include "support/serverfixture.h"

namespace
{

// Runs short scripts against an inventory reference and compares the script's result, the contents
// left behind and the addresses collected in server.world_inventories.modified. The fixture loads
// the Lua helpers, adds a player and places a chest; a test then sets the global inv, and the
// table-driven one also sets list, which slot() reads. Preparation reports its changes too, so the
// addresses are cleared before the calls being measured. The last test uses a started server
// instead, to follow a deleted craft list through a move, a crafting update and further steps.
const char HELPERS[] = R"(
-- Empties the stack: how many units it held.
function count(s) local n = 0 while s:take_item() do n = n + 1 end return n end
function slot(i) return inv:get_list(list)[i] end
function tools(n) local t = {} for i = 1, n do t[i] = 'tool "pick" 0' end return t end
)";

const v3s16 CHEST(2, 0, 2);

// reset(): forgets the reports made so far, for cases that prepare through the reference.
int resetReports(lua_State *L)
{
	// The upvalue is the bare address of the vector, put there by SetUp. Lua neither owns nor
	// copies it, so the function may be called only while the fixture's server exists.
	static_cast<std::vector<InventoryAddress> *>(lua_touserdata(L, lua_upvalueindex(1)))
	    ->clear();
	return 0;
}

// Reports are counted from one vector, read here by reports() and cleared from Lua by reset(), so
// a case can separate its own preparation from the call it measures.
class ScriptInvRef : public ScriptWorldTest
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(start(HELPERS), "");
		player = addPlayer("alice");
		placeNode(CHEST, "chest");
		lua_pushlightuserdata(L, &server.world_inventories.modified);
		lua_pushcclosure(L, resetReports, 1);
		lua_setglobal(L, "reset");
	}

	size_t reports() const { return server.world_inventories.modified.size(); }

	ServerRemotePlayer *player = nullptr;
};

// Each case starts from the location's 32-slot list `list` holding dirt in slot 1.
TEST_F(ScriptInvRef, ListsOfThePlayerAndTheChest)
{
	// Some rows in numbers: a size of 31.9 is cut to 31. With 95 dirt in slot 4 and slot 1 empty,
	// inserting 10 puts 4 into slot 4, up to 99, and the other 6 into slot 1, while the script's
	// own stack s still counts 10. A tool in each of the 32 slots leaves no room, so nothing is
	// stored or reported. Three entries given to set_list leave the list at 32 slots, the rest
	// empty.
	const struct {
		const char *code; // sets `r`
		const char *result;
		// Does not follow from the result: storing into slot 33 of 32 returns false and still
		// reports once, while storing into a missing list returns false and reports nothing.
		size_t reports;
		const char *after; // an expression that must give "true", or nullptr
	} cases[] = {
	    {"r = inv:get_size('nothing')", "0", 0, nullptr},
	    {"r = inv:get_size(list)", "32", 0, nullptr},
	    {"inv:set_size(list, 0) r = inv:get_size(list)", "0", 1, "inv:get_list(list) == nil"},
	    {"inv:set_size(list, 40) r = inv:get_size(list)", "40", 1,
	     "slot(1) == 'node \"dirt\" 5' and slot(40) == '' and #inv:get_list(list) == 40"},
	    {"inv:set_size(list, 31.9) r = inv:get_size(list)", "31", 1, nullptr},
	    {"inv:set_size('new', 3) r = inv:get_size('new')", "3", 1, nullptr},
	    {"r = count(inv:get_stack(list, 1))", "5", 0, "slot(1) == 'node \"dirt\" 5'"},
	    {"r = count(inv:get_stack(list, 0)) .. count(inv:get_stack(list, 33)) .. "
	     "count(inv:get_stack(list, -1)) .. count(inv:get_stack('nothing', 1))",
	     "0000", 0, nullptr},
	    {"r = inv:set_stack(list, 2, ItemStack())", "false", 1, nullptr},
	    {"r = inv:set_stack(list, 1, ItemStack())", "true", 1, "slot(1) == ''"},
	    {"r = inv:set_stack(list, 3, ItemStack('craft \"apple\" 4'))", "true", 1,
	     "slot(3) == 'craft \"apple\" 4'"},
	    {"r = inv:set_stack(list, 33, ItemStack('craft \"apple\" 4'))", "false", 1,
	     "#inv:get_list(list) == 32"},
	    {"r = inv:set_stack('nothing', 1, ItemStack('craft \"apple\" 4'))", "false", 0,
	     nullptr},
	    {"r = inv:get_list(list)[1] .. '|' .. inv:get_list(list)[2]", "node \"dirt\" 5|", 0,
	     nullptr},
	    {"r = inv:get_list('nothing')", "nil", 0, nullptr},
	    {"inv:set_list(list, {'node \"stone\" 1', '', 'craft \"apple\" 2'}) "
	     "r = inv:get_size(list)",
	     "32", 1,
	     "slot(1) == 'node \"stone\" 1' and slot(3) == 'craft \"apple\" 2' and "
	     "slot(4) == '' and slot(32) == ''"},
	    {"inv:set_list('new', {'node \"stone\" 1', '', ''}) r = inv:get_size('new')", "3", 1,
	     nullptr},
	    {"inv:set_list(list, nil) r = inv:get_size(list)", "0", 1, nullptr},
	    {"inv:set_stack(list, 1, ItemStack()) inv:set_stack(list, 4, ItemStack('node \"dirt\" "
	     "95')) reset() "
	     "s = ItemStack('node \"dirt\" 10') r = inv:autoinsert_stack(list, s)",
	     "true", 1,
	     "slot(4) == 'node \"dirt\" 99' and slot(1) == 'node \"dirt\" 6' and count(s) == 10"},
	    {"r = inv:autoinsert_stackstring(list, 'craft \"apple\" 2')", "true", 1,
	     "slot(2) == 'craft \"apple\" 2'"},
	    {"inv:set_list(list, tools(32)) reset() "
	     "r = inv:autoinsert_stack(list, ItemStack('node \"dirt\" 1'))",
	     "false", 0, "slot(1) == 'tool \"pick\" 0'"},
	    {"r = inv:autoinsert_stackstring(list, 'bogus')", "false", 0, nullptr},
	    {"r = inv:autoinsert_stack(list, ItemStack())", "true", 0, nullptr},
	    {"r = inv:autoinsert_stack('nothing', ItemStack('node \"dirt\" 1'))", "false", 0,
	     nullptr},
	};
	const struct {
		const char *location;
		const char *list;
		u32 kind;
	} locations[] = {
	    {"{type = 'player', name = 'alice'}", "main", INVENTORY_ADDRESS_PLAYER},
	    {"{type = 'node', pos = {x = 2, y = 0, z = 2}}", "0", INVENTORY_ADDRESS_NODEMETA},
	};
	for (const auto &where : locations) {
		ASSERT_EQ(run(std::string("inv = voxelund.get_inventory(") + where.location +
		              ") list = '" + where.list + "'"),
		          "");
		for (const auto &c : cases) {
			// Size 0 deletes the list, and creating it again with 32 slots gets rid of what the
			// last case left, such as 40 slots or a full set of tools. Cases that create "new"
			// need it gone as well.
			ASSERT_EQ(run("inv:set_list('new', nil) inv:set_list(list, {}) "
			              "inv:set_size(list, 0) inv:set_size(list, 32) "
			              "inv:set_stack(list, 1, ItemStack('node \"dirt\" 5'))"),
			          "");
			// The preparation has reported its own changes, which would otherwise be added to the
			// count below.
			server.world_inventories.modified.clear();
			ASSERT_EQ(run(c.code), "") << where.list << ": " << c.code;
			EXPECT_EQ(eval("r"), c.result) << where.list << ": " << c.code;
			EXPECT_EQ(reports(), c.reports) << where.list << ": " << c.code;
			if (c.after != nullptr) {
				EXPECT_EQ(eval(c.after), "true") << where.list << ": " << c.code;
			}
			for (const InventoryAddress &address : server.world_inventories.modified)
				EXPECT_EQ(address.kind, where.kind) << c.code;
		}
	}
}

// One list and the whole inventory are both limited. A size of 4097 is more than a single list may
// have; 4087 for "main" and 4096 for "big16" are refused because of the slots the other lists
// already hold.
TEST_F(ScriptInvRef, SizesOutsideTheLimitsAreRefusedChangingNothing)
{
	// Fifteen lists of 4096 make 61440 slots, which brings the total so near its limit that "main"
	// can show the exact boundary.
	ASSERT_EQ(run("inv = voxelund.get_inventory({type = 'player', name = 'alice'})\n"
	              "for i = 1, 15 do inv:set_size('big' .. i, 4096) end"),
	          "");
	server.world_inventories.modified.clear();
	// "craft", "craftresult" and 15 full lists leave 4086 slots for "main".
	const struct {
		const char *call;
		// Matched as a part of the message. The 0/0 row stops before the number, because the
		// printed form of a NaN differs between platforms.
		const char *error;
	} cases[] = {
	    {"inv:set_size('main', -1)", "set_size: invalid size -1"},
	    {"inv:set_size('main', 4097)", "set_size: invalid size 4097"},
	    {"inv:set_size('main', 1e300)", "set_size: invalid size 1e+300"},
	    {"inv:set_size('main', 0/0)", "set_size: invalid size"},
	    {"inv:set_size('big16', 4096)", "set_size: invalid size 4096"},
	    {"inv:set_size('main', 4087)", "set_size: invalid size 4087"},
	    {"inv:set_size('main', {})", "number expected, got table"},
	    {"inv:set_size({}, 1)", "string expected, got table"},
	};
	for (const auto &c : cases) {
		const std::string error = run(c.call);
		EXPECT_NE(error.find(c.error), std::string::npos) << c.call << ": " << error;
	}
	// The refusals left "main" at 32 slots and did not create "big16": 18 lists are the three
	// standard ones and the fifteen big ones.
	EXPECT_EQ(eval("inv:get_size('main') .. ' ' .. inv:get_size('big16')"), "32 0");
	EXPECT_EQ(player->inventory.getListCount(), 18u);
	// Growing within the limit still works.
	EXPECT_EQ(run("inv:set_size('main', 4086)"), "");
	EXPECT_EQ(server.world_inventories.modified.size(), 1u);
}

// The reference is taken while the chest exists and used after its node is gone, so the location
// has to be looked up at the call. Setters without a result return no value at all, which gives
// the joined "00".
TEST_F(ScriptInvRef, ALocationWithoutInventoryGivesEmptyResults)
{
	ASSERT_EQ(run("inv = voxelund.get_inventory({type = 'node', pos = {x = 2, y = 0, z = 2}})\n"
	              "assert(voxelund.env:remove_node({x = 2, y = 0, z = 2}))"),
	          "");
	server.world_inventories.modified.clear();
	EXPECT_EQ(eval("inv:get_size('0')"), "0");
	EXPECT_EQ(eval("count(inv:get_stack('0', 1))"), "0");
	EXPECT_EQ(eval("inv:set_stack('0', 1, ItemStack('node \"dirt\" 1'))"), "false");
	EXPECT_EQ(eval("inv:get_list('0')"), "nil");
	EXPECT_EQ(eval("inv:autoinsert_stack('0', ItemStack('node \"dirt\" 1'))"), "false");
	EXPECT_EQ(eval("inv:autoinsert_stackstring('0', 'node \"dirt\" 1')"), "false");
	EXPECT_EQ(eval("select('#', inv:set_size('0', 3)) .. select('#', inv:set_list('0', {}))"),
	          "00");
	EXPECT_EQ(server.world_inventories.modified.size(), 0u);
	// Arguments are still checked.
	EXPECT_NE(run("inv:get_size({})").find("string expected, got table"), std::string::npos);
	EXPECT_NE(run("inv:set_size('0', -1)").find("set_size: invalid size -1"),
	          std::string::npos);
}

using ScriptInvRefServer = ServerTest;

// Scripts may take a player's standard lists away; the server copes with what is left.
TEST_F(ScriptInvRefServer, DeletedCraftListRefusesTheNextMoveAndTheServerGoesOn)
{
	startServer();
	ServerRemotePlayer *ann = addPlayer("ann");
	ann->inventory.getList("main")->addItem(
	    InventoryItem::deSerializeFromString("node \"dirt\" 5", server.get()));
	// Cleared after the setup, so that finding it set below proves the script's deletion asked for
	// a resend.
	ann->m_inventory_not_sent = false;
	lua_State *L = env().getLua();
	ASSERT_EQ(luaL_dostring(L, "voxelund.get_inventory({type = 'player', name = 'ann'})"
	                           ":set_size('craft', 0)"),
	          0)
	    << lua_tostring(L, -1);
	EXPECT_EQ(ann->inventory.getList("craft"), nullptr);
	EXPECT_TRUE(ann->m_inventory_not_sent);

	LogCapture log;
	// Asks for one of the five dirt to go into the deleted list. The refusal must come before
	// anything is taken, which the unchanged count of 5 shows.
	IMoveAction move;
	move.count = 1;
	move.from_inv = move.to_inv = "current_player";
	move.from_list = "main";
	move.from_i = 0;
	move.to_list = "craft";
	move.to_i = 0;
	InventoryActionContext context(ann, ann->getName());
	move.apply(&context, server.get(), &env());
	EXPECT_TRUE(log.contains("IMoveAction::apply(): FAIL: destination list not found"));
	EXPECT_EQ(ann->inventory.getList("main")->getItem(0)->getCount(), 5);

	// The crafting update needs the same list; it has to log the absence and return, so that the
	// steps below can run.
	server->UpdateCrafting(ann->peer_id);
	EXPECT_TRUE(log.contains("has no \"craft\" list"));
	runStep(0.1f);
	runStep(0.1f);
	EXPECT_EQ(ann->inventory.getList("main")->getItem(0)->getCount(), 5);
}

} // namespace
