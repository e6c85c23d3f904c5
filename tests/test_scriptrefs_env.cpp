// The world in scripts: nodes and their light, new objects, metadata, players and objects
// near a point, read and changed through EnvRef.
#include <string>

#include <gtest/gtest.h>

#include "environment/activeobject.h"
#include "environment/serverremoteplayer.h"
#include "support/logcapture.h"
#include "support/scriptworld.h"
#include "support/testobjects.h"

namespace
{

// Loaded with the world. The entity's activation stores its reference in the global activated, so
// a test can compare it with what add_entity returned. ids finds references by identity and keeps
// the order of the list it is given, so it also exposes the order of results.
const char ENTITIES[] = R"(
voxelund.register_entity("fix:ent", {on_activate = function(self, state)
	activated = self.object
end})
function where(p) return p.x .. " " .. p.y .. " " .. p.z end
function describe(n) return n.name .. " " .. n.param1 .. " " .. n.param2 end
-- The ids of a list of references, by their entries in object_refs.
function ids(list)
	local out = {}
	for _, ref in ipairs(list) do
		for id, known in pairs(voxelund.object_refs) do
			if known == ref then table.insert(out, id) end
		end
	end
	return table.concat(out, " ")
end
)";

class ScriptEnvRef : public ScriptWorldTest
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(start(ENTITIES), "");
		// Inside Lua snippets env is this EnvRef, while in the C++ code env is the server
		// environment behind it. Tests change the world through one and check it through the
		// other.
		ASSERT_EQ(run("env = voxelund.env"), "");
	}

	// Ids of the environment's objects of that type, ascending.
	std::vector<u16> objectsOfType(u8 type)
	{
		std::vector<u16> ids;
		// The radius is large enough to take in all objects that the tests create, so the query
		// serves as a full listing to filter by type.
		for (u16 id : env->getObjectsInsideRadius(v3f(0, 0, 0), 1e9))
			if (env->getActiveObject(id)->getType() == type)
				ids.push_back(id);
		return ids;
	}
};

TEST_F(ScriptEnvRef, NodesArePlacedReadAndRemovedAtRoundedPositions)
{
	// Halves round away from zero: 0.5 becomes 1 and -0.5 becomes -1, while 0.49 becomes 0. The
	// node must therefore appear at (1, -1, 0).
	ASSERT_EQ(eval("env:add_node({x = 0.5, y = -0.5, z = 0.49}, {name = 'dirt'})"), "true");
	EXPECT_EQ(env->getMap().getNode(v3s16(1, -1, 0)).getContent(),
	          server.gamedef.ndef->getId("dirt"));
	ASSERT_EQ(map_events.events.size(), 1u);
	EXPECT_EQ(map_events.events[0].type, MEET_ADDNODE);
	EXPECT_EQ(map_events.events[0].position, v3s16(1, -1, 0));
	EXPECT_EQ(eval("describe(env:get_node({x = 1, y = -1, z = 0}))"), "dirt 0 0");
	EXPECT_EQ(eval("describe(env:get_node_or_nil({x = 1, y = -1, z = 0}))"), "dirt 0 0");

	// Cleared before each step, so the count of one below belongs to the removal alone.
	map_events.events.clear();
	// Rounds to the same node: 1.4 to 1 and -0.2 to 0.
	EXPECT_EQ(eval("env:remove_node({x = 1.4, y = -1, z = -0.2})"), "true");
	EXPECT_EQ(eval("env:get_node({x = 1, y = -1, z = 0}).name"), "air");
	ASSERT_EQ(map_events.events.size(), 1u);
	EXPECT_EQ(map_events.events[0].type, MEET_REMOVENODE);

	// Block (6, 0, 0) is not loaded.
	map_events.events.clear();
	// An unloaded position is not an error for scripts: both changes return false and send no
	// event.
	EXPECT_EQ(eval("env:add_node({x = 100, y = 0, z = 0}, {name = 'dirt'})"), "false");
	EXPECT_EQ(eval("env:remove_node({x = 100, y = 0, z = 0})"), "false");
	EXPECT_TRUE(map_events.events.empty());
	// The two getters differ only here: get_node answers with an "ignore" node, get_node_or_nil
	// with nil.
	EXPECT_EQ(eval("describe(env:get_node({x = 100, y = 0, z = 0}))"), "ignore 0 0");
	EXPECT_EQ(eval("env:get_node_or_nil({x = 100, y = 0, z = 0})"), "nil");

	EXPECT_NE(run("env:get_node(5)").find("table expected, got number"), std::string::npos);
	EXPECT_NE(run("env:add_node({x = 0, y = 0, z = 0}, {})").find("string expected, got nil"),
	          std::string::npos);
}

TEST_F(ScriptEnvRef, NodeLightFollowsTheTimeOfDay)
{
	// Full light by day and none by night, so the value read depends on the time alone.
	MapNode air(CONTENT_AIR);
	air.setLight(LIGHTBANK_DAY, 15, server.gamedef.ndef.get());
	air.setLight(LIGHTBANK_NIGHT, 0, server.gamedef.ndef.get());
	env->getMap().setNode(v3s16(2, 2, 2), air);
	// A number overrides the environment's clock: 0 gives 5 although the clock stands at 12000.
	// Times outside 0 to 1 also work, as 1.5 and -0.5 both read like 0.5. nil and text that is not
	// a number fall back to the clock, so 'noon' at 18000 gives 11.
	const struct {
		const char *time;
		u32 env_time;
		const char *light;
	} cases[] = {
	    {"0", 12000, "5"},   {"0.2", 12000, "11"},    {"0.25", 0, "15"}, {"0.5", 0, "15"},
	    {"1.5", 0, "15"},    {"-0.5", 0, "15"},       {"nil", 0, "5"},   {"nil", 6000, "15"},
	    {"nil", 4500, "11"}, {"'noon'", 18000, "11"},
	};
	for (const auto &c : cases) {
		env->setTimeOfDay(c.env_time);
		EXPECT_EQ(
		    eval(std::string("env:get_node_light({x = 2, y = 2, z = 2}, ") + c.time + ")"),
		    c.light)
		    << c.time << " at " << c.env_time;
	}
	// An unloaded position gives nil, which scripts can tell apart from darkness.
	EXPECT_EQ(eval("env:get_node_light({x = 100, y = 0, z = 0}, 0.5)"), "nil");
}

TEST_F(ScriptEnvRef, NewObjectsOfEveryKind)
{
	ASSERT_EQ(run("e = env:add_entity({x = 1, y = 2, z = 3}, 'fix:ent')"), "");
	// Activation has already run when add_entity returns, and both sides hold the same reference,
	// not two for one object.
	EXPECT_EQ(eval("e ~= nil and e == activated"), "true");
	EXPECT_EQ(eval("where(e:getpos())"), "1 2 3");
	EXPECT_EQ(eval("e:get_entity_name()"), "fix:ent");
	// An unregistered name still creates an object, but one without a Lua entity, so the count
	// below is 2.
	ASSERT_EQ(run("u = env:add_entity({x = 0, y = 0, z = 0}, 'fix:nothing')"), "");
	EXPECT_EQ(eval("u:get_entity_name() .. ' ' .. tostring(u:get_luaentity())"),
	          "fix:nothing nil");
	EXPECT_EQ(objectsOfType(ACTIVEOBJECT_TYPE_LUAENTITY).size(), 2u);

	LogCapture log;
	// Each object gets its own x, so the table below can tell them apart. Script positions are
	// scaled by ten: (1, 1, 0) becomes (10, 10, 0).
	ASSERT_EQ(run("env:add_item({x = 0, y = 1, z = 0}, 'node \"dirt\" 3') "
	              "env:add_rat({x = 1, y = 1, z = 0}) env:add_firefly({x = 2, y = 1, z = 0})"),
	          "");
	for (const char *line :
	     {"EnvRef::l_add_item()", "EnvRef::l_add_rat()", "EnvRef::l_add_firefly()"})
		EXPECT_TRUE(log.contains(line)) << line;
	const struct {
		u8 type;
		v3f pos;
	} added[] = {
	    {ACTIVEOBJECT_TYPE_ITEM, v3f(0, 10, 0)},
	    {ACTIVEOBJECT_TYPE_RAT, v3f(10, 10, 0)},
	    {ACTIVEOBJECT_TYPE_FIREFLY, v3f(20, 10, 0)},
	};
	for (const auto &a : added) {
		const std::vector<u16> ids = objectsOfType(a.type);
		// Must stop the test on failure, because ids[0] is read next.
		ASSERT_EQ(ids.size(), 1u) << int(a.type);
		EXPECT_EQ(env->getActiveObject(ids[0])->getBasePosition(), a.pos) << int(a.type);
	}
	// A missing field reads as nil, whereas the missing second argument in the next check is
	// reported as "no value".
	EXPECT_NE(run("env:add_rat({x = 1, y = 1})").find("number expected, got nil"),
	          std::string::npos);
	EXPECT_NE(
	    run("env:add_entity({x = 1, y = 1, z = 1})").find("string expected, got no value"),
	    std::string::npos);
}

TEST_F(ScriptEnvRef, PlayersByNameAndObjectsNearAPoint)
{
	ServerRemotePlayer *alice = addPlayer("alice");
	// The lookup returns the reference already stored under the player's id, not a new one.
	EXPECT_EQ(eval("env:get_player_by_name('alice') == voxelund.object_refs[" +
	               std::to_string(alice->getId()) + "]"),
	          "true");
	// Names must match exactly, including case and length. The fourth holds a zero byte after
	// "alice", so a comparison that stopped there would wrongly find her.
	for (const char *name : {"Alice", "alic", "alice ", "alice\\0x", ""})
		EXPECT_EQ(eval(std::string("env:get_player_by_name('") + name + "')"), "nil")
		    << name;
	// A node without metadata still yields a reference; its methods answer nil.
	EXPECT_EQ(eval("env:get_meta({x = 1, y = 1, z = 1}):get_type()"), "nil");

	// The player stands at the origin; radius 3 nodes reaches (30, 0, 0) but not beyond.
	const v3f positions[] = {v3f(30.01f, 0, 0), v3f(0, 0, -30), v3f(0, 29, 0), v3f(30, 0, 0)};
	// Keeps the ids in step with positions: the first object lies just outside the radius, the
	// last exactly on its edge and still inside.
	std::vector<u16> ids;
	for (const v3f &p : positions)
		ids.push_back(env->addActiveObject(new TestObject(env.get(), p)));
	// Free an id below the others, so that the next object gets it.
	env->getActiveObject(ids[1])->m_removed = true;
	// Setting the flag only marks the object; this call takes it out and frees its id.
	env->removeRemovedObjects();
	const u16 reused = env->addActiveObject(new TestObject(env.get(), v3f(1, 1, 1)));
	ASSERT_EQ(reused, ids[1]);
	std::string expected;
	// ids[0] is left out as too far away. The object created last stands second because it reuses
	// ids[1], so the expected order follows the ids and not the time of creation.
	for (u16 id : {alice->getId(), ids[1], ids[2], ids[3]}) {
		expected += (expected.empty() ? "" : " ") + std::to_string(id);
	}
	EXPECT_EQ(eval("ids(env:get_objects_inside_radius({x = 0, y = 0, z = 0}, 3))"), expected);
	// No match gives an empty list, not nil.
	EXPECT_EQ(eval("#env:get_objects_inside_radius({x = 100, y = 0, z = 0}, 1)"), "0");
	EXPECT_NE(run("env:get_objects_inside_radius({x = 0, y = 0, z = 0})")
	              .find("number expected, got no value"),
	          std::string::npos);
}

// The reference lives as long as the scripts' state.
using ScriptEnvRefLifetime = ScriptWorldTest;

TEST_F(ScriptEnvRefLifetime, CreatedWithTheWorldAndCollectedWithTheState)
{
	// Opened before start, because the creation message is logged while the world is set up.
	LogCapture log;
	ASSERT_EQ(start(), "");
	EXPECT_TRUE(log.contains("EnvRef created"));
	EXPECT_FALSE(log.contains("EnvRef destructing"));
	env.reset();
	// Closing a Lua state collects the userdata still in it, so the reference's destructor logs
	// here, after the environment is already gone.
	state.reset();
	EXPECT_TRUE(log.contains("EnvRef destructing"));
}

} // namespace
