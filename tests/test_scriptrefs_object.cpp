// Active objects in scripts: an item object, a scripted entity and a player moved, hurt,
// filled and read through ObjectRef, and references whose object is gone.
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "environment/content_sao.h"
#include "environment/luaentity_sao.h"
#include "environment/serverremoteplayer.h"
#include "support/logcapture.h"
#include "support/objectmessages.h"
#include "support/scriptworld.h"
#include "support/testobjects.h"
#include "util/serialize.h"

namespace
{

// Drives active objects from Lua and checks the effect on the C++ side. SetUp adds an item object,
// a scripted entity and a player to the environment, then binds their references, found by id in
// voxelund.object_refs, to the globals item, ent and pl. Tests call methods on these and look at
// the object, its queued messages, the log or the table hits, which the entity's callbacks fill.
// Scripts give positions in nodes and the C++ side holds ten units to a node, so 1 in a script is
// 10 here.
const char ENTITIES[] = R"(
hits = {}
voxelund.register_entity("fix:ent", {
	on_punch = function(self, puncher, t) table.insert(hits, "punch " .. t) end,
	on_rightclick = function(self, clicker) table.insert(hits, "click") end,
})
voxelund.register_entity("fix:bad", {on_punch = function() error("no punch") end})
)";

// In C++ units, so scripts must see 1.5, -0.5 and 0. The halves and the negative value would
// expose a conversion that rounds to whole nodes.
const v3f AT(15, -5, 0);

// Keeps every moveTo it is given.
class MoveRecorder : public TestObject
{
public:
	using TestObject::TestObject;
	// Notes the call without moving the object, so that the position and the flag can be checked
	// just as the binding passed them.
	void moveTo(v3f pos, bool continuous) override { moves.emplace_back(pos, continuous); }
	std::vector<std::pair<v3f, bool>> moves;
};

class ScriptObjectRef : public ScriptWorldTest
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(start(ENTITIES), "");
		item = new ItemSAO(env.get(), AT, "node \"dirt\" 1");
		env->addActiveObject(item);
		entity = new LuaEntitySAO(env.get(), AT, "fix:ent", "");
		env->addActiveObject(entity);
		player = addPlayer("alice", AT);
		// The lookup comes after the objects have been added, because their ids are the keys of
		// object_refs.
		ASSERT_EQ(run("item = voxelund.object_refs[" + std::to_string(item->getId()) +
		              "]\n" + "ent = voxelund.object_refs[" +
		              std::to_string(entity->getId()) + "]\n" +
		              "pl = voxelund.object_refs[" + std::to_string(player->getId()) + "]"),
		          "");
	}

	// The value travels as text, so std::stod throws if the expression gives something like "nil".
	lua_Number number(const std::string &expression) { return std::stod(eval(expression)); }

	ItemSAO *item = nullptr;
	LuaEntitySAO *entity = nullptr;
	ServerRemotePlayer *player = nullptr;
};

TEST_F(ScriptObjectRef, PositionsOfEveryKindAreInNodes)
{
	const char *refs[] = {"item", "ent", "pl"};
	ServerActiveObject *objects[] = {item, entity, player};
	for (size_t i = 0; i < 3; i++) {
		const std::string ref = refs[i];
		EXPECT_EQ(eval("(function(p) return p.x .. ' ' .. p.y .. ' ' .. p.z end)(" + ref +
		               ":getpos())"),
		          "1.5 -0.5 0")
		    << ref;
		ASSERT_EQ(run(ref + ":setpos({x = 1, y = 2, z = 3})"), "") << ref;
		EXPECT_EQ(objects[i]->getBasePosition(), v3f(10, 20, 30)) << ref;
		EXPECT_NE(run(ref + ":setpos({x = 1, y = 2})").find("number expected, got nil"),
		          std::string::npos)
		    << ref;
	}
	// One entry, although setpos was called twice on the player: the call without z raised before
	// it moved anything, and the position below is still that of the valid call.
	EXPECT_EQ(server.moved_players, (std::vector<Player *>{player}));
	EXPECT_EQ(player->getPosition(), v3f(10, 20, 30));

	auto *recorder = new MoveRecorder(env.get());
	env->addActiveObject(recorder);
	// The second argument is taken by Lua truth: 1 arrives as true, and leaving it out arrives as
	// false.
	ASSERT_EQ(run("o = voxelund.object_refs[" + std::to_string(recorder->getId()) + "]\n" +
	              "o:moveto({x = 1, y = 2, z = 3}, 1) o:moveto({x = -1, y = 0, z = 0})"),
	          "");
	ASSERT_EQ(recorder->moves.size(), 2u);
	EXPECT_EQ(recorder->moves[0], std::make_pair(v3f(10, 20, 30), true));
	EXPECT_EQ(recorder->moves[1], std::make_pair(v3f(-10, 0, 0), false));
}

// Scripts give yaw in radians and the entity keeps degrees, so pi is stored as 180. Velocity and
// acceleration are scaled by ten like positions, so 0.5 becomes 5, and the getters turn both back.
TEST_F(ScriptObjectRef, EntityMotionAndSprites)
{
	ASSERT_EQ(run("ent:setyaw(math.pi) ent:setvelocity({x = 1, y = 2, z = 3}) "
	              "ent:setacceleration({x = 0, y = -1, z = 0.5})"),
	          "");
	EXPECT_NEAR(entity->getYaw(), 180.0f, 1e-4);
	EXPECT_EQ(eval("math.abs(ent:getyaw() - math.pi) < 1e-6"), "true");
	EXPECT_EQ(entity->getVelocity(), v3f(10, 20, 30));
	EXPECT_EQ(entity->getAcceleration(), v3f(0, -10, 5));
	EXPECT_EQ(eval("(function(v, a) return v.x .. ' ' .. v.y .. ' ' .. v.z .. '|' .. a.x .. ' "
	               "' .. a.y .. ' ' .. a.z end)(ent:getvelocity(), ent:getacceleration())"),
	          "1 2 3|0 -1 0.5");

	// Entity methods on a player or an item do nothing.
	const v3f speed = player->getSpeed();
	// select('#') counts returned values, so "0" means that the method returned nothing at all,
	// which is different from returning nil.
	for (const char *ref : {"pl", "item"}) {
		EXPECT_EQ(eval(std::string("select('#', ") + ref +
		               ":setvelocity({x = 1, y = 1, z = 1}))"),
		          "0");
		EXPECT_EQ(eval(std::string("select('#', ") + ref + ":getvelocity())"), "0");
		EXPECT_EQ(eval(std::string("select('#', ") + ref + ":get_entity_name())"), "0");
	}
	EXPECT_EQ(player->getSpeed(), speed);

	// Drops whatever the motion calls above have queued, so that each sprite call can be held to
	// exactly one message.
	drainMessages(*entity);
	// An explicit nil differs from an argument left out: four nils give 1 frame and a length of
	// 0.2, while a call with just the position gives 0 for both. Numbers are cut toward zero, -1.7
	// to -1 and 3.9 to 3; a missing y becomes 0, and the string 'yes' counts as true.
	const struct {
		const char *call;
		v2s16 p;
		u16 frames;
		f32 length;
		u8 by_yaw;
	} sprites[] = {
	    {"ent:setsprite(nil, nil, nil, nil)", v2s16(0, 0), 1, 0.2f, 0},
	    {"ent:setsprite({x = 1, y = 2})", v2s16(1, 2), 0, 0, 0},
	    {"ent:setsprite({x = -1.7}, 3.9, 0.5, 'yes')", v2s16(-1, 0), 3, 0.5f, 1},
	};
	for (const auto &s : sprites) {
		ASSERT_EQ(run(s.call), "") << s.call;
		const std::vector<std::string> messages = drainMessages(*entity);
		ASSERT_EQ(messages.size(), 1u) << s.call;
		// The message is read front to back, so these reads have to keep the order and widths in
		// which the fields were packed.
		std::istringstream is(messages[0], std::ios::binary);
		EXPECT_EQ(readU8(is), 2) << s.call;
		EXPECT_EQ(readV2S16(is), s.p) << s.call;
		EXPECT_EQ(readU16(is), s.frames) << s.call;
		EXPECT_FLOAT_EQ(readFloatMilli(is), s.length) << s.call;
		EXPECT_EQ(readU8(is), s.by_yaw) << s.call;
	}
	EXPECT_NE(run("ent:setsprite()").find("table expected, got no value"), std::string::npos);
	ASSERT_EQ(run("ent:settexturemod('^[brighten')"), "");
	EXPECT_EQ(drainMessages(*entity).size(), 1u);
	EXPECT_NE(run("ent:setyaw('east')").find("number expected"), std::string::npos);
}

TEST_F(ScriptObjectRef, EntityTablesPunchesAndClicks)
{
	EXPECT_EQ(eval("ent:get_luaentity() == voxelund.luaentities[" +
	               std::to_string(entity->getId()) + "]"),
	          "true");
	EXPECT_EQ(eval("type(ent:get_luaentity())"), "table");
	EXPECT_EQ(eval("ent:get_entity_name()"), "fix:ent");
	// Punching the player must add nothing to hits, as the table is filled by the callbacks of
	// fix:ent alone.
	ASSERT_EQ(run("ent:punch(pl) ent:right_click(pl) pl:punch(item)"), "");
	EXPECT_EQ(eval("table.concat(hits, ',')"), "punch 1000000,click");
	EXPECT_NE(run("ent:punch(5)").find("userdata expected, got number"), std::string::npos);

	// A failing entity callback stays with the entity.
	auto *bad = new LuaEntitySAO(env.get(), AT, "fix:bad", "");
	env->addActiveObject(bad);
	LogCapture log(LOGLEVEL_ERROR);
	// An empty result from run() shows that the callback's error did not reach the calling script;
	// it turns up in the log instead.
	EXPECT_EQ(run("voxelund.object_refs[" + std::to_string(bad->getId()) + "]:punch(pl)"), "");
	EXPECT_TRUE(log.contains("no punch"));

	// An entity name without registration has no table.
	auto *unknown = new LuaEntitySAO(env.get(), AT, "fix:unknown", "");
	env->addActiveObject(unknown);
	EXPECT_EQ(
	    eval("voxelund.object_refs[" + std::to_string(unknown->getId()) + "]:get_luaentity()"),
	    "nil");
}

// An item text with count 0 still gives one unit, both at once and through the delayed gift. An
// object without an inventory answers like a full one, with false and "failed to add item".
TEST_F(ScriptObjectRef, GiftsToInventories)
{
	const struct {
		const char *call;
		const char *result;
	} cases[] = {
	    {"pl:add_to_inventory('node \"dirt\" 0')", "true"},
	    {"pl:add_to_inventory('craft \"apple\" 3')", "true"},
	    {"pl:add_to_inventory('bogus')", "false Invalid item:"},
	    {"item:add_to_inventory('node \"dirt\" 1')", "false failed to add item"},
	};
	// The wrapper joins both results into one text and cuts the message after its first colon, so
	// the details that follow "Invalid item:" are not compared.
	for (const auto &c : cases)
		EXPECT_EQ(eval("(function(a, b) return tostring(a) .. (b and ' ' .. b:gsub(':.*', "
		               "':') or '') "
		               "end)(" +
		               std::string(c.call) + ")"),
		          c.result)
		    << c.call;
	InventoryList *main = player->inventory.getList("main");
	EXPECT_EQ(main->getItem(0)->getItemString(), "node \"dirt\" 1");
	EXPECT_EQ(main->getItem(1)->getItemString(), "craft \"apple\" 3");

	ASSERT_EQ(run("for i = 1, 32 do pl:get_inventory():set_stack('main', i, "
	              "ItemStack('tool \"pick\" 0')) end"),
	          "");
	EXPECT_EQ(eval("select(2, pl:add_to_inventory('node \"dirt\" 1'))"), "failed to add item");

	// Slot 5 in Lua is index 4 in C++. It is the one free slot among the tools, so the delayed
	// gift can land nowhere else.
	ASSERT_EQ(run("pl:get_inventory():set_stack('main', 5, ItemStack())"), "");
	LogCapture log;
	ASSERT_EQ(run("pl:add_to_inventory_later('node \"stone\" 0') "
	              "pl:add_to_inventory_later('bogus') item:add_to_inventory_later('node "
	              "\"dirt\" 1')"),
	          "");
	EXPECT_EQ(main->getItem(4), nullptr);
	EXPECT_TRUE(log.contains("ObjectRef::l_add_to_inventory_later(): invalid item string "
	                         "\"bogus\""));
	// The gift waits in a queue until this call, which is why the slot was still empty above
	// although the script had finished.
	player->finishAddToInventoryLater(0);
	ASSERT_NE(main->getItem(4), nullptr);
	EXPECT_EQ(main->getItem(4)->getItemString(), "node \"stone\" 1");
	EXPECT_NE(run("pl:add_to_inventory(nil)").find("string expected, got nil"),
	          std::string::npos);
}

// A pitch of -90 looks straight up and a yaw of 90 looks along -X. Scripts get the pitch negated
// and the yaw increased by 90 degrees, both in radians: pitch 45 and yaw -90 are read as about
// -0.785 and 0.
TEST_F(ScriptObjectRef, WhereThePlayerLooksAndWhatItHolds)
{
	const struct {
		f32 pitch, yaw;
		v3f dir;
	} looks[] = {
	    {0, 0, v3f(0, 0, 1)},
	    {-90, 0, v3f(0, 1, 0)},
	    {0, 90, v3f(-1, 0, 0)},
	    {45, -90, v3f(std::cos(-M_PI / 4), std::sin(-M_PI / 4), 0)},
	};
	for (const auto &look : looks) {
		player->setPitch(look.pitch);
		player->setYaw(look.yaw);
		ASSERT_EQ(
		    run("d = pl:get_look_dir() p = pl:get_look_pitch() y = pl:get_look_yaw()"), "");
		const v3f dir(number("d.x"), number("d.y"), number("d.z"));
		EXPECT_NEAR(dir.X, look.dir.X, 1e-6) << look.pitch << " " << look.yaw;
		EXPECT_NEAR(dir.Y, look.dir.Y, 1e-6) << look.pitch << " " << look.yaw;
		EXPECT_NEAR(dir.Z, look.dir.Z, 1e-6) << look.pitch << " " << look.yaw;
		// Compared without tolerance, so the method has to use this same shortened factor; a more
		// exact pi / 180 would fail here.
		EXPECT_EQ(eval("p == " + std::to_string(-look.pitch) + " * 0.017453292"), "true");
		EXPECT_EQ(eval("y == (" + std::to_string(look.yaw) + " + 90) * 0.017453292"),
		          "true");
	}

	EXPECT_EQ(eval("pl:get_wielded_itemstring()"), "nil");
	EXPECT_EQ(eval("pl:get_wielded_item()"), "nil");
	EXPECT_EQ(eval("pl:get_player_name()"), "alice");
	EXPECT_EQ(eval("ent:get_player_name()"), "nil");
	EXPECT_EQ(eval("select('#', item:get_look_dir())"), "0");
	// These are the values for an empty hand, so they are read before the list set below puts dirt
	// into the first slot, which the player wields.
	EXPECT_EQ(eval("(function(d) return d.full_punch_interval .. ' ' .. d.basetime .. ' ' .. "
	               "d.basedurability .. ' ' .. d.dt_weight .. ' ' .. d.dd_cuttability end)("
	               "pl:get_wield_digging_properties())"),
	          "2 0.75 50 0 0");

	// Cleared first, so that the check below shows the deprecated setter marking the inventory for
	// sending again.
	player->m_inventory_not_sent = false;
	LogCapture log;
	ASSERT_EQ(
	    run("pl:inventory_set_list('main', {'node \"dirt\" 5', '', 'craft \"apple\" 1'})"), "");
	EXPECT_TRUE(log.contains("Deprecated: inventory_set_list"));
	EXPECT_TRUE(player->m_inventory_not_sent);
	EXPECT_EQ(player->inventory.getList("main")->getSize(), 32u);
	EXPECT_EQ(eval("pl:get_wielded_itemstring()"), "node \"dirt\" 5");
	EXPECT_EQ(eval("pl:get_wielded_item().name"), "dirt");
	EXPECT_EQ(eval("#pl:inventory_get_list('main') .. pl:inventory_get_list('main')[3]"),
	          "32craft \"apple\" 1");
	EXPECT_TRUE(log.contains("Deprecated: inventory_get_list"));
	EXPECT_EQ(eval("pl:get_inventory():get_size('craft')"), "9");
	EXPECT_EQ(eval("select('#', ent:inventory_set_list('main', {}))"), "0");
}

// Hit points are cut to a whole number, 7.9 to 7, and read back before the player is removed. The
// Lua globals outlive the removal, and calls through them must then do nothing instead of reaching
// the old object.
TEST_F(ScriptObjectRef, HitPointsAndGoneObjects)
{
	LogCapture log;
	ASSERT_EQ(run("pl:set_hp(7.9) hp = pl:get_hp() item:remove() pl:remove()"), "");
	EXPECT_EQ(eval("hp"), "7");
	EXPECT_EQ(player->getHP(), 7);
	EXPECT_TRUE(
	    log.contains("ObjectRef::l_set_hp(): id=" + std::to_string(player->getId()) + " hp=7"));
	EXPECT_TRUE(
	    log.contains("ObjectRef::l_get_hp(): id=" + std::to_string(player->getId()) + " hp=7"));
	EXPECT_TRUE(log.contains("ObjectRef::l_remove(): id=" + std::to_string(item->getId())));
	EXPECT_TRUE(item->m_removed);
	// Far outside the range of a 16-bit value the hit points are held at its end.
	ASSERT_EQ(run("ent:set_hp(1e9)"), "");
	EXPECT_TRUE(log.contains("hp=32767"));
	// Takes out the objects that remove() has marked. The checks after it go through the Lua
	// references and the player, and no longer touch the C++ item pointer.
	env->removeRemovedObjects();

	for (const char *ref : {"item", "pl"}) {
		const std::string r = ref;
		EXPECT_EQ(eval("select('#', " + r + ":getpos())"), "0") << ref;
		EXPECT_EQ(eval(r + ":get_player_name()"), "nil") << ref;
		EXPECT_EQ(eval("select('#', " + r + ":set_hp(3))"), "0") << ref;
		// Arguments are checked even when the object is gone, so a wrong type raises where a valid
		// call would quietly return nothing.
		EXPECT_NE(run(r + ":set_hp('x')").find("number expected, got string"),
		          std::string::npos)
		    << ref;
		EXPECT_NE(run(r + ":add_to_inventory({})").find("string expected, got table"),
		          std::string::npos)
		    << ref;
	}
	// The set_hp(3) made through the dead reference has not reached the player, whose C++ object
	// is still there to be read.
	EXPECT_EQ(player->getHP(), 7);
}

} // namespace
