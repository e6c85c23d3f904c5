/*
 * Runs a ServerRemotePlayer through the server-side work around it: wire formats, hit points,
 * punches, tool wear, inventory, positions and dropped items. The fixture resets the global
 * settings and adds the player sam before each test; tests then switch settings or add further
 * players. Effects are read from the object's fields, the messages drained from its queue and the
 * captured log. Messages stay queued until drained, so a test that compares them exactly has to
 * clear out older ones first.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/inventory.h"
#include "content/inventorymanager.h"
#include "content/tooldef.h"
#include "environment/content_sao.h"
#include "environment/creature_sao.h"
#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "support/logcapture.h"
#include "support/objectmessages.h"
#include "support/objectworld.h"
#include "support/wirebytes.h"
#include "util/settings.h"

namespace
{

const v3f STANDING(0, WORLD_FLOOR_Y, 0);

// GoogleTest builds a new fixture for each test, so the settings written by the constructor undo
// what an earlier test left in g_settings.
class RemotePlayerTest : public ObjectWorldTest
{
protected:
	RemotePlayerTest()
	{
		g_settings.set("enable_pvp", "true");
		g_settings.set("creative_mode", "false");
		g_settings.set("unlimited_player_transfer_distance", "false");
		ToolDiggingSpec pick;
		// WieldedTool looks for this 0.3 to see that the pick, not the empty hand, supplies the
		// digging properties.
		pick.basetime = 0.3f;
		gamedef.tdef->registerTool("pick", ToolDefinition("pick.png", pick));
		sam = addPlayer("Sam", STANDING, 1);
	}

	InventoryList &main() { return *sam->inventory.getList("main"); }
	// Returns a raw owning pointer: hand it to an inventory or wrap it, or it leaks.
	ToolItem *pick(u16 wear = 0) { return new ToolItem(&gamedef, "pick", wear); }
	// Every slot of "main" but those listed holds a pick.
	void fillMainExcept(const std::vector<u32> &free_slots)
	{
		for (u32 i = 0; i < main().getSize(); i++) {
			// Whatever addItemAt hands back belongs to the caller and is deleted here; deleting
			// null does nothing.
			if (std::find(free_slots.begin(), free_slots.end(), i) == free_slots.end())
				delete main().addItemAt(i, pick(100));
		}
	}

	ServerRemotePlayer *sam;
};

TEST_F(RemotePlayerTest, WireForms)
{
	ServerRemotePlayer *player = addPlayer("Pat", v3f(10, 20, -30), 2);
	sam->setPosition(v3f(10, 20, -30));
	sam->setYaw(90);
	EXPECT_EQ(sam->getType(), ACTIVEOBJECT_TYPE_PLAYER);
	// After a zero byte come the name length 00 03 and "Sam", then big-endian 32-bit numbers
	// scaled by 1000: 10 gives 10000 = 00 00 27 10, -30 gives -30000 = FF FF 8A D0, and the yaw of
	// 90 gives 90000 = 00 01 5F 90.
	EXPECT_EQ(hexOfBytes(sam->getClientInitializationData()),
	          hexOfBytes(bytesFromHex("00 00 03 53 61 6D 00 00 27 10 00 00 4E 20 FF FF 8A D0 "
	                                  "00 01 5F 90")));
	EXPECT_EQ(sam->getDescription(), "player Sam");

	// A joining player's position goes out once, in a step that may send.
	player->step(0.1f, false);
	// The position is held back, not lost: the next step, called with true, sends it.
	EXPECT_TRUE(drainMessages(*player).empty());
	player->step(0.1f, true);
	// The zero byte is built by count because a "\0" literal converted to a string would end at
	// once and add nothing.
	const std::string position =
	    std::string(1, '\0') + v3fBytes(v3f(10, 20, -30)) + f1000Bytes(0);
	EXPECT_EQ(drainMessages(*player), std::vector<std::string>{position});
	player->step(0.1f, true);
	EXPECT_TRUE(drainMessages(*player).empty());
	player->setPosition(v3f(1, 2, 3));
	player->step(0.1f, true);
	EXPECT_EQ(drainMessages(*player).size(), 1u);

	// A loaded player's position waits for a change.
	ServerRemotePlayer loaded(env.get());
	loaded.step(0.1f, true);
	EXPECT_TRUE(drainMessages(loaded).empty());
	EXPECT_EQ(loaded.getBasePosition(), v3f(0, 0, 0));
}

TEST_F(RemotePlayerTest, NeverStoredAndNeverDeletedByTheEnvironment)
{
	EXPECT_FALSE(sam->isStaticAllowed());
	EXPECT_FALSE(sam->environmentDeletes());
	// A death check runs its statement in a child process, so sam keeps its state in this one and
	// the test can go on using it.
	EXPECT_DEATH(sam->getStaticData(), "Assertion '0' failed");
	const u16 id = env->addActiveObject(sam);
	ASSERT_NE(id, 0);
	EXPECT_TRUE(sam->m_is_in_environment);
	EXPECT_FALSE(sam->m_static_exists);
	EXPECT_DEATH(sam->addedToEnvironment(), "!m_is_in_environment");
	sam->removingFromEnvironment();
	EXPECT_DEATH(sam->removingFromEnvironment(), "Assertion 'm_is_in_environment' failed");
	sam->addedToEnvironment(); // as the environment left it, for its destructor
}

TEST_F(RemotePlayerTest, HitPointsAreClamped)
{
	// Rows depend on their order, as each starts from the hit points the last one left: 20 to 0, 0
	// to 20, 20 to 20, 20 to 7. The third changes nothing and so must not raise the flag.
	const struct {
		s16 set;
		s16 stored;
		bool not_sent;
	} cases[] = {{-5, 0, true}, {25, 20, true}, {20, 20, false}, {7, 7, true}};
	sam->setHP(20);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.set);
		// Cleared for each row, so that a raised flag can come only from the setHP call below.
		sam->m_hp_not_sent = false;
		sam->setHP(c.set);
		EXPECT_EQ(sam->getHP(), c.stored);
		EXPECT_EQ(sam->hp, c.stored);
		EXPECT_EQ(sam->m_hp_not_sent, c.not_sent);
	}
}

TEST_F(RemotePlayerTest, PunchedByAnotherPlayer)
{
	ServerRemotePlayer *bob = addPlayer("Bob", STANDING + v3f(10, 0, 0), 2);
	// The same bare-handed punch takes 5 hit points after a gap of 100 but only 1 after a gap of
	// 0.5.
	const struct {
		f32 gap;
		s16 damage;
	} cases[] = {{100, 5}, {0.5f, 1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.gap);
		sam->setHP(20);
		// Drops messages from earlier rows, since the queue is compared as a whole below.
		drainMessages(*sam);
		LogCapture log;
		sam->punch(bob, c.gap);
		EXPECT_EQ(sam->getHP(), 20 - c.damage);
		EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "Player Sam punched by player Bob, damage " +
		                                         std::to_string(c.damage) + " HP"));
		// The damage is the last byte of the message: 5 gives 01 00 05.
		const std::string message = bytesFromHex("01 00") + std::string(1, char(c.damage));
		EXPECT_EQ(drainMessages(*sam), std::vector<std::string>{message});
	}
}

TEST_F(RemotePlayerTest, WithoutPvpOnlyOtherPunchersHurt)
{
	g_settings.set("enable_pvp", "false");
	ServerRemotePlayer *bob = addPlayer("Bob", STANDING + v3f(10, 0, 0), 2);
	sam->punch(bob, 100);
	EXPECT_EQ(sam->getHP(), 20);
	EXPECT_TRUE(drainMessages(*sam).empty());

	// With enable_pvp off a creature still hurts: 20 falls to 15. A null puncher is accepted and
	// takes nothing.
	RatSAO rat(env.get(), STANDING);
	sam->punch(&rat, 100);
	EXPECT_EQ(sam->getHP(), 15);
	sam->punch(nullptr, 100);
	EXPECT_EQ(sam->getHP(), 15);
}

TEST_F(RemotePlayerTest, HarmlessPunchStillWearsTheTool)
{
	ToolPuncher puncher(STANDING);
	puncher.tool = toolOfPunchTime(5);
	sam->punch(&puncher, 100);
	EXPECT_EQ(sam->getHP(), 20);
	EXPECT_TRUE(drainMessages(*sam).empty());
	// Wear is charged to the puncher once although no hit points were lost and no message was
	// queued.
	EXPECT_EQ(puncher.wear.size(), 1u);
}

TEST_F(RemotePlayerTest, WieldedTool)
{
	EXPECT_EQ(sam->getWieldDiggingProperties().basetime, ToolDiggingSpec().basetime);
	delete main().addItemAt(0, pick(65000));
	EXPECT_EQ(sam->getWieldDiggingProperties().basetime, 0.3f);
	EXPECT_EQ(sam->getWieldItem(), main().getItem(0));

	// Wear adds up to 65000 + 100 = 65100, which still fits in a u16. A further 600 would pass
	// 65535, so the tool breaks and its slot becomes empty.
	sam->damageWieldedItem(100);
	ASSERT_NE(main().getItem(0), nullptr);
	EXPECT_EQ(static_cast<ToolItem *>(main().getItem(0))->getWear(), 65100);
	sam->damageWieldedItem(600);
	EXPECT_EQ(main().getItem(0), nullptr);
	EXPECT_FALSE(sam->m_inventory_not_sent);
}

TEST_F(RemotePlayerTest, AddToInventory)
{
	LogCapture log;
	EXPECT_FALSE(sam->addToInventory(nullptr));

	// A refused item stays with the caller, so one pick held by a unique_ptr serves both refusals
	// in this test.
	std::unique_ptr<InventoryItem> kept(pick());
	g_settings.set("creative_mode", "true");
	EXPECT_FALSE(sam->addToInventory(kept.get()));
	ItemSAO lying(env.get(), STANDING, "tool \"pick\" 0");
	// Punching a lying item picks it up; as creative mode refuses it, the object must stay in the
	// world.
	lying.punch(sam, 1);
	EXPECT_FALSE(lying.m_removed);
	g_settings.set("creative_mode", "false");

	// Once accepted, the inventory owns this very pointer, so it is not deleted here.
	InventoryItem *taken = pick();
	EXPECT_TRUE(sam->addToInventory(taken));
	EXPECT_EQ(main().getItem(0), taken);
	EXPECT_TRUE(sam->m_inventory_not_sent);
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Adding ToolItem into Sam's inventory"));

	fillMainExcept({});
	EXPECT_FALSE(sam->addToInventory(kept.get()));
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Player inventory has no free space"));
}

TEST_F(RemotePlayerTest, AddToInventoryLater)
{
	// With two free slots, finishing with slot 3 puts the first item there, the second in the
	// remaining slot 10, and leaves none for the third.
	fillMainExcept({3, 10});
	InventoryItem *first = pick(1);
	InventoryItem *second = pick(2);
	LogCapture log;
	sam->addToInventoryLater(first);
	sam->addToInventoryLater(second);
	sam->addToInventoryLater(pick(3)); // finds no room: deleted
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Adding (later) ToolItem into Sam's inventory"));
	sam->finishAddToInventoryLater(3);
	EXPECT_EQ(main().getItem(3), first);
	EXPECT_EQ(main().getItem(10), second);
	EXPECT_TRUE(sam->m_inventory_not_sent);

	// In creative mode the queue is dropped.
	delete main().changeItem(3, nullptr);
	// Reset so that the check below shows that dropping the queue does not raise it.
	sam->m_inventory_not_sent = false;
	g_settings.set("creative_mode", "true");
	sam->addToInventoryLater(pick());
	sam->finishAddToInventoryLater(3);
	EXPECT_EQ(main().getItem(3), nullptr);
	EXPECT_FALSE(sam->m_inventory_not_sent);
	// Finishing again outside creative mode shows that the queue was emptied and not merely
	// skipped: a kept pick would now land in slot 3.
	g_settings.set("creative_mode", "false");
	sam->finishAddToInventoryLater(3);
	EXPECT_EQ(main().getItem(3), nullptr);
}

TEST_F(RemotePlayerTest, PositionSettersMoveBothHalves)
{
	// A nonzero age is planted so that the reset to 0 can be seen.
	sam->m_last_good_position_age = 3;
	sam->setBasePosition(v3f(1, 2, 3));
	EXPECT_EQ(sam->getPosition(), v3f(1, 2, 3));
	EXPECT_EQ(sam->getBasePosition(), v3f(1, 2, 3));
	EXPECT_EQ(sam->m_last_good_position, v3f(1, 2, 3));
	EXPECT_EQ(sam->m_last_good_position_age, 0);

	sam->m_last_good_position_age = 3;
	sam->moveTo(v3f(4, 5, 6), true);
	EXPECT_EQ(sam->getPosition(), v3f(4, 5, 6));
	EXPECT_EQ(sam->getBasePosition(), v3f(4, 5, 6));
	EXPECT_EQ(sam->m_last_good_position, v3f(4, 5, 6));
	EXPECT_EQ(sam->m_last_good_position_age, 0);

	// Unlike the two setters above, setPosition leaves the last good position alone, so that still
	// holds (4, 5, 6).
	sam->setPosition(v3f(7, 8, 9));
	EXPECT_EQ(sam->getBasePosition(), v3f(7, 8, 9));
	EXPECT_EQ(sam->m_last_good_position, v3f(4, 5, 6));
}

TEST_F(RemotePlayerTest, SettingsAndNames)
{
	EXPECT_FALSE(sam->unlimitedTransferDistance());
	g_settings.set("unlimited_player_transfer_distance", "true");
	EXPECT_TRUE(sam->unlimitedTransferDistance());

	// The 25-letter name is cut to its first 19 characters, a to s.
	ServerRemotePlayer *long_name = addPlayer("abcdefghijklmnopqrstuvwxy", STANDING, 3);
	EXPECT_EQ(std::string(long_name->getName()), "abcdefghijklmnopqrs");
	EXPECT_EQ(long_name->peer_id, 3);
	EXPECT_FALSE(long_name->isLocal());
	EXPECT_EQ(sam->m_time_from_last_punch, 0);
	// Time since the last punch grows even in a step that may not send. 0.25 is exact in binary,
	// so plain equality works.
	sam->step(0.25f, false);
	EXPECT_EQ(sam->m_time_from_last_punch, 0.25f);
}

// The player's own inventory as "current_player".
class PlayerInventories : public InventoryManager
{
public:
	explicit PlayerInventories(Player *player) : m_player(player) {}
	using InventoryManager::getInventory;
	Inventory *getInventory(const InventoryAddress &address) override
	{
		// Addresses of another kind yield null; the drop below needs just the player's own
		// inventory.
		return address.kind == INVENTORY_ADDRESS_PLAYER ? &m_player->inventory : nullptr;
	}

private:
	Player *m_player;
};

// The item should appear a quarter node above the player's base position, half a node up and a
// quarter down. With nodes 10 units wide that is 5 - 2.5 = 2.5.
TEST_F(RemotePlayerTest, DropGoesThroughTheEnvironmentFromThePlayersObject)
{
	delete main().addItemAt(2, pick(7));
	PlayerInventories inventories(sam);
	InventoryActionContext context(sam, "Sam");
	IDropAction drop;
	drop.from_inv = "current_player";
	drop.from_list = "main";
	drop.from_i = 2;
	drop.apply(&context, &inventories, env.get());
	EXPECT_EQ(main().getItem(2), nullptr);
	// Id 1 assumes the dropped item is the first object to get an id here; adding an active object
	// before the drop would shift it.
	ServerActiveObject *item = env->getActiveObject(1);
	ASSERT_NE(item, nullptr);
	EXPECT_EQ(item->getType(), ACTIVEOBJECT_TYPE_ITEM);
	// Half a node above the player's base position, then a quarter node down.
	EXPECT_EQ(item->getBasePosition(), STANDING + v3f(0, 2.5f, 0));
}

} // namespace
