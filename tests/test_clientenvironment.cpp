/*
 * Drives a ClientEnvironment over a small loaded world with a local player and objects that log
 * their calls, and checks what comes of it. The fixture hands over a map, a player and opaque
 * handles; a test then sets nodes, positions and settings and mostly calls step() with a chosen
 * time. Results are read from the player, from the event queue that events() empties, from nodes
 * and mesh flags, or from the shared g_calls list. Ten units make a node, and node y = 0 ends at 5
 * units.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/clientenvironment.h"
#include "client/clientobject.h"
#include "map/mapblock.h"
#include "render/clientmap.h"
#include "support/clientworld.h"
#include "support/faketexturesource.h"
#include "support/logcapture.h"
#include "support/testplayer.h"
#include "util/settings.h"
#include "util/utility.h"

namespace
{

// What the recording objects were asked, in order, as "id: call".
std::vector<std::string> g_calls;

constexpr u8 RECORDING_TYPE = 77;

// Writes its calls to g_calls, so that one list shows both their order and the object they went
// to. Tests pass such objects in directly, or let the environment build them through make().
class RecordingObject : public ClientActiveObject
{
public:
	explicit RecordingObject(u16 id = 0, v3f pos = v3f(0, 0, 0))
	    : ClientActiveObject(id, nullptr, nullptr), position(pos)
	{
	}
	~RecordingObject() override { record("deleted"); }

	u8 getType() const override { return RECORDING_TYPE; }
	void addToScene(irr::scene::ISceneManager *smgr, ITextureSource *tsrc,
	                irr::IrrlichtDevice *irr) override
	{
		record(smgr && tsrc && irr ? "addToScene" : "addToScene without handles");
	}
	void removeFromScene() override { record("removeFromScene"); }
	void updateLight(u8 light) override { record("light " + std::to_string(light)); }
	v3s16 getLightPosition() override { return worldPosToNodePos(position, BS); }
	v3f getPosition() override { return position; }
	void step(float, ClientEnvironment *) override { record("step"); }
	void processMessage(const std::string &data) override { record("message " + data); }
	void initialize(const std::string &data) override { record("initialize " + data); }

	static ClientActiveObject *make(IGameDef *, ClientEnvironment *)
	{
		return new RecordingObject();
	}

	v3f position;

private:
	void record(const std::string &call)
	{
		// The id is read at the moment of the call, so "1: addToScene" also shows that an id was
		// given before the scene call.
		g_calls.push_back(std::to_string(getId()) + ": " + call);
	}
};

// Opaque handles that are only handed on, never used.
irr::scene::ISceneManager *const SCENE = reinterpret_cast<irr::scene::ISceneManager *>(0x10);
irr::IrrlichtDevice *const DEVICE = reinterpret_cast<irr::IrrlichtDevice *>(0x20);

// Loaded nodes run from -16 to 31 on every axis. The local player "me" is at the origin.
class ClientEnvironmentTest : public ::testing::Test
{
protected:
	ClientEnvironmentTest()
	{
		g_calls.clear();
		ClientActiveObject::registerType(RECORDING_TYPE, RecordingObject::make);
		world.addAirBlocks(v3s16(-1, -1, -1), v3s16(1, 1, 1));
		// The environment drops one reference to the map when it is destroyed; this extra one
		// keeps the map alive for world. The player made below needs no such care, since the
		// environment deletes the players added to it.
		world.map->grab();
		env.reset(new ClientEnvironment(world.map, SCENE, &tsrc, &world.gamedef, DEVICE));
		player = new LocalPlayer(&world.gamedef);
		player->updateName("me");
		env->addPlayer(player);
	}

	void place(std::initializer_list<v3s16> nodes, u16 content)
	{
		for (const v3s16 &p : nodes)
			world.setNode(p, content);
	}
	void placeFloor(u16 content)
	{
		for (s16 x = -1; x <= 1; x++)
			for (s16 z = -1; z <= 1; z++)
				world.setNode(v3s16(x, 0, z), content);
	}
	// Air with day light 12 and night light 4: blended 10 at ratio 750 (time 5000).
	void lightNode(v3s16 p)
	{
		// (12 · 750 + 4 · 250) / 1000 = 10. The banks differ, so a result of 10 can come from
		// neither of them alone.
		MapNode n(CONTENT_AIR);
		n.setLight(LIGHTBANK_DAY, 12, world.gamedef.ndef.get());
		n.setLight(LIGHTBANK_NIGHT, 4, world.gamedef.ndef.get());
		world.map->setNode(p, n);
	}
	std::vector<ClientEnvEvent> events()
	{
		std::vector<ClientEnvEvent> out;
		for (ClientEnvEvent e = env->getClientEvent(); e.type != CLIENTENV_EVENT_NONE;
		     e = env->getClientEvent())
			out.push_back(e);
		return out;
	}

	MovementSettings settings;
	ClientWorld world;
	FakeTextureSource tsrc;
	std::unique_ptr<ClientEnvironment> env;
	LocalPlayer *player;
};

struct StepCase {
	const char *name;
	std::vector<const char *> settings;
	std::function<void(LocalPlayer &)> setup;
	f32 dtime;
	v3f speed;
	// How far the player fell; negative when not checked.
	f32 drop;
};

TEST_F(ClientEnvironmentTest, SubStepsGravityAndWaterDrag)
{
	const auto start = [](v3f speed, bool water = false, bool climbing = false,
	                      bool swimming = false) {
		return [=](LocalPlayer &p) {
			p.setSpeed(speed);
			p.in_water = water;
			p.is_climbing = climbing;
			p.swimming_up = swimming;
		};
	};
	// Falling from rest in n sub-steps of dtime / n drops g·dtime²·(n + 1) / (2n).
	const auto drop = [](f32 dtime, int n) {
		// The speed is raised before the move, so with h = dtime / n the drops are g·h² times 1,
		// 2, … n. For 0.05 s this gives 0.294 units with 5 sub-steps and 0.270 with 10, far enough
		// apart for a tolerance of 1e-4 to tell the counts apart.
		return 196.2f * dtime * dtime * (n + 1) / (2 * n);
	};
	// Gravity of 196.2 units/s² gives 9.81 in 0.05 s and 98.1 in 0.5 s. In water a fall at 100
	// ends at 20, and a sideways 40 with 1.962 of gravity is scaled back to length 25, keeping its
	// direction. Free move and climbing leave the 100 untouched.
	const std::vector<StepCase> cases = {
	    {"still: 5 sub-steps of 0.01 s",
	     {},
	     start(v3f(0, 0, 0)),
	     0.05f,
	     v3f(0, -9.81f, 0),
	     drop(0.05f, 5)},
	    {"at 200: 10 sub-steps of 0.005 s",
	     {},
	     start(v3f(200, 0, 0)),
	     0.05f,
	     v3f(200, -9.81f, 0),
	     drop(0.05f, 10)},
	    {"2 s count as 0.5 s", {}, start(v3f(0, 0, 0)), 2.0f, v3f(0, -98.1f, 0), -1},
	    {"free move", {"free_move"}, start(v3f(0, 0, 0)), 0.05f, v3f(0, 0, 0), 0},
	    {"climbing", {}, start(v3f(0, 0, 0), false, true), 0.05f, v3f(0, 0, 0), 0},
	    {"swimming up", {}, start(v3f(0, 0, 0), false, false, true), 0.05f, v3f(0, 0, 0), 0},
	    {"water: sinking slowed", {}, start(v3f(0, -100, 0), true), 0.01f, v3f(0, -20, 0), -1},
	    {"water: speed limited",
	     {},
	     start(v3f(40, 0, 0), true),
	     0.01f,
	     v3f(40, -1.962f, 0).normalize() * 25,
	     -1},
	    {"water, swimming up: limited",
	     {},
	     start(v3f(0, -100, 0), true, false, true),
	     0.01f,
	     v3f(0, -20, 0),
	     -1},
	    {"water, free move: not limited",
	     {"free_move"},
	     start(v3f(0, -100, 0), true),
	     0.01f,
	     v3f(0, -100, 0),
	     -1},
	    {"water, climbing: not limited",
	     {},
	     start(v3f(0, -100, 0), true, true),
	     0.01f,
	     v3f(0, -100, 0),
	     -1},
	};
	for (const StepCase &c : cases) {
		// The settings are global, so a row that turned on free_move would otherwise change the
		// rows after it.
		for (const char *name : {"free_move", "fast_move"})
			g_settings.set(name, "false");
		for (const char *name : c.settings)
			g_settings.set(name, "true");
		// Twenty nodes up, inside the loaded air: even the 0.5 s fall of about 25 units meets
		// nothing.
		const v3f origin(0, 200, 0);
		player->setPosition(origin);
		c.setup(*player);
		env->step(c.dtime);
		const v3f speed = player->getSpeed();
		EXPECT_NEAR(speed.X, c.speed.X, 1e-3) << c.name;
		EXPECT_NEAR(speed.Y, c.speed.Y, 1e-3) << c.name;
		EXPECT_NEAR(speed.Z, c.speed.Z, 1e-3) << c.name;
		if (c.drop >= 0) {
			EXPECT_NEAR(origin.Y - player->getPosition().Y, c.drop, 1e-4) << c.name;
		}
	}
}

// The player starts half a unit above the floor, so even at 120 units/s a step of 0.01 s, worth
// 1.2 units, reaches it.
TEST_F(ClientEnvironmentTest, HardLandingsHurt)
{
	struct Case {
		f32 fall_speed;
		u16 hp_before;
		int amount; // -1: no event
		u16 hp_after;
	};
	// The amounts fit one point per 10 units/s above 120, rounded to nearest: 135 gives 1.5 and so
	// 2, 165 gives 4.5 and so 5. At 3115 that makes 300: the event carries 255, yet 300 hp still
	// fall to 0.
	const std::vector<Case> cases = {
	    {120, 20, -1, 20}, {130, 20, 1, 19},   {135, 20, 2, 18},
	    {165, 3, 5, 0},    {3115, 20, 255, 0}, {3115, 300, 255, 0},
	};
	placeFloor(world.ids.stone);
	for (const Case &c : cases) {
		player->hp = c.hp_before;
		player->setPosition(v3f(0, 5.5f, 0));
		player->setSpeed(v3f(0, -c.fall_speed, 0));
		// No gravity: the landing speed is exactly the falling speed.
		player->swimming_up = true;
		env->step(0.01f);
		const std::vector<ClientEnvEvent> got = events();
		EXPECT_EQ(player->hp, c.hp_after) << c.fall_speed;
		if (c.amount < 0) {
			EXPECT_TRUE(got.empty()) << c.fall_speed;
			continue;
		}
		ASSERT_EQ(got.size(), 1u) << c.fall_speed;
		EXPECT_EQ(got[0].type, CLIENTENV_EVENT_PLAYER_DAMAGE);
		EXPECT_EQ(got[0].amount, c.amount) << c.fall_speed;
		EXPECT_TRUE(got[0].send_to_server);
	}
}

// Four steps of 0.25 s make the second between doses, so the events come in steps 3, 7 and 11. The
// stone floor holds the player inside the fire node, which spans 5 to 15 units.
TEST_F(ClientEnvironmentTest, HarmfulNodesHurtOncePerSecond)
{
	placeFloor(world.ids.stone);
	place({{0, 1, 0}}, world.ids.fire);
	player->hp = 20;
	player->setPosition(v3f(0, 5, 0));
	std::vector<size_t> counts;
	for (int i = 0; i < 12; i++) {
		env->step(0.25f);
		for (const ClientEnvEvent &e : events()) {
			EXPECT_EQ(e.amount, 4);
			EXPECT_TRUE(e.send_to_server);
			counts.push_back(i);
		}
	}
	EXPECT_EQ(counts, (std::vector<size_t>{3, 7, 11}));
	// Node damage is reported by the event and leaves hp as it was, unlike a hard landing.
	EXPECT_EQ(player->hp, 20);
}

TEST_F(ClientEnvironmentTest, NodeDamageTakesTheWorseOfTwoProbes)
{
	g_settings.set("free_move", "true");
	struct Case {
		const char *name;
		u16 at_1, at_8; // nodes (0,0,0) and (0,1,0); feet at y 1
		int amount;
	};
	const u16 air = CONTENT_AIR, fire = world.ids.fire, lava = world.ids.lava;
	const std::vector<Case> cases = {
	    {"feet + 1", fire, air, 4},      {"feet + 8", air, fire, 4},
	    {"the larger", fire, lava, 255}, {"300 is carried as 255", lava, air, 255},
	    {"harmless", air, air, -1},
	};
	for (const Case &c : cases) {
		place({{0, 0, 0}}, c.at_1);
		place({{0, 1, 0}}, c.at_8);
		// Feet + 1 is y = 2, in node 0, which spans −5 to 5; feet + 8 is y = 9, in node 1, which
		// spans 5 to 15. Free move keeps the feet there through both half-second steps.
		player->setPosition(v3f(0, 1, 0));
		env->step(0.5f);
		env->step(0.5f);
		const std::vector<ClientEnvEvent> got = events();
		if (c.amount < 0) {
			EXPECT_TRUE(got.empty()) << c.name;
			continue;
		}
		ASSERT_EQ(got.size(), 1u) << c.name;
		EXPECT_EQ(got[0].amount, c.amount) << c.name;
	}
}

// With true the hp fall and the event is marked for the server; with false the hp stay, but an
// event is still queued. At 15 hp a hit of 200 stops at 0, while the event keeps the full 200.
TEST_F(ClientEnvironmentTest, DamageFromObjects)
{
	player->hp = 20;
	env->damageLocalPlayer(5, true);
	EXPECT_EQ(player->hp, 15);
	env->damageLocalPlayer(5, false);
	EXPECT_EQ(player->hp, 15);
	env->damageLocalPlayer(200, true);
	EXPECT_EQ(player->hp, 0);
	const std::vector<ClientEnvEvent> got = events();
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[0].amount, 5);
	EXPECT_TRUE(got[0].send_to_server);
	EXPECT_EQ(got[1].amount, 5);
	EXPECT_FALSE(got[1].send_to_server);
	EXPECT_EQ(got[2].amount, 200);
	EXPECT_EQ(env->getClientEvent().type, CLIENTENV_EVENT_NONE);
}

TEST_F(ClientEnvironmentTest, PlayersGetTheLightWhereTheyStand)
{
	g_settings.set("free_move", "true");
	env->setTimeOfDay(5000);
	TestPlayer *other = new TestPlayer(&world.gamedef, "other");
	env->addPlayer(other);
	player->setPosition(v3f(0, 5, 0));
	lightNode(player->getLightPosition());
	// Node 100 lies outside the loaded blocks. A player there gets 14, whereas an object at the
	// same place gets 0.
	other->setPosition(v3f(1000, 0, 0));
	env->step(0.05f);
	EXPECT_EQ(player->light, 10);
	EXPECT_EQ(other->light, 14);
	EXPECT_EQ(other->moves, 1);
}

// The local player stands on node (0, 0, 0) and the other on (1, 0, 0), both in the block whose
// mesh flag is checked. With footprints off a step must leave node and mesh alone; with them on it
// changes the node under both players but not the one beside them.
TEST_F(ClientEnvironmentTest, FootprintsInGrass)
{
	g_settings.set("free_move", "true");
	placeFloor(world.ids.grass);
	TestPlayer *other = new TestPlayer(&world.gamedef, "other");
	env->addPlayer(other);
	other->setPosition(v3f(10, 5, 0));
	player->setPosition(v3f(0, 5, 0));
	MapBlock *block = world.map->findBlock(v3s16(0, 0, 0));

	env->step(0.05f);
	EXPECT_EQ(world.map->getNode(v3s16(0, 0, 0)).getContent(), world.ids.grass);
	EXPECT_FALSE(block->getMeshExpired());

	g_settings.set("footprints", "true");
	env->step(0.05f);
	EXPECT_EQ(world.map->getNode(v3s16(0, 0, 0)).getContent(), world.ids.grass_footsteps);
	EXPECT_EQ(world.map->getNode(v3s16(1, 0, 0)).getContent(), world.ids.grass_footsteps);
	EXPECT_EQ(world.map->getNode(v3s16(0, 0, 1)).getContent(), world.ids.grass);
	EXPECT_TRUE(block->getMeshExpired());

	// Where no block is loaded there is nothing to tread on.
	player->setPosition(v3f(1000, 5, 0));
	other->setPosition(v3f(1000, 5, 10));
	env->step(0.05f);
}

TEST_F(ClientEnvironmentTest, ObjectsAreLitWhenAddedAndThenInTurn)
{
	// Has to come before the objects, which are lit at the moment they are added.
	env->setTimeOfDay(5000);
	lightNode(v3s16(0, 1, 0));
	ASSERT_EQ(env->addActiveObject(new RecordingObject(0, v3f(0, 10, 0))), 1);
	ASSERT_EQ(env->addActiveObject(new RecordingObject(0, v3f(0, 10, 0))), 2);
	ASSERT_EQ(env->addActiveObject(new RecordingObject(0, v3f(1000, 0, 0))), 3);
	EXPECT_EQ(g_calls,
	          (std::vector<std::string>{"1: addToScene", "1: light 10", "2: addToScene",
	                                    "2: light 10", "3: addToScene", "3: light 0"}));
	g_settings.set("free_move", "true");
	// 0.3 s of object turns per step against a period of 0.21 s.
	g_calls.clear();
	env->step(0.1f);
	EXPECT_EQ(g_calls,
	          (std::vector<std::string>{"1: step", "2: step", "3: step", "3: light 0"}));
	// The first step left 0.09 s over. The second makes it 0.39, enough for one turn, and leaves
	// 0.18; the third makes 0.48, enough for two. So two more steps give three lights, and the
	// turns run 3, 2, 1 and then 3 again.
	std::vector<std::string> lights;
	for (int i = 0; i < 2; i++) {
		g_calls.clear();
		env->step(0.1f);
		for (const std::string &call : g_calls) {
			if (call.find("light") != std::string::npos)
				lights.push_back(call);
		}
	}
	EXPECT_EQ(lights, (std::vector<std::string>{"2: light 10", "1: light 10", "3: light 0"}));
}

// Adding passes ownership: an object whose id is taken is deleted at once and 0 comes back. That
// is the "1: deleted" in the list; the first object with id 1 stays.
TEST_F(ClientEnvironmentTest, AddingObjects)
{
	LogCapture log;
	DstreamCapture dstream_capture;
	EXPECT_EQ(env->addActiveObject(new RecordingObject()), 1);
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "ClientEnvironment::addActiveObject(): added (id=1)"));
	EXPECT_EQ(env->addActiveObject(new RecordingObject(1)), 0);
	EXPECT_TRUE(
	    log.has(LOGLEVEL_INFO, "ClientEnvironment::addActiveObject(): id is not free (1)"));

	// Builds the object from a type number, and an unknown type adds nothing. The log prints the
	// number as a character, so 99 shows as "c".
	env->addActiveObject(5, 99, "data");
	EXPECT_EQ(dstream_capture.text(), "WARNING: ClientActiveObject: No factory for type=99\n");
	EXPECT_TRUE(
	    log.has(LOGLEVEL_INFO,
	            "ClientEnvironment::addActiveObject(): id=5 type=c: Couldn't create object"));
	EXPECT_EQ(env->getActiveObject(5), nullptr);

	env->addActiveObject(7, RECORDING_TYPE, "hello");
	ASSERT_NE(env->getActiveObject(7), nullptr);
	EXPECT_EQ(env->getActiveObject(7)->getId(), 7);
	EXPECT_EQ(g_calls,
	          (std::vector<std::string>{"1: addToScene", "1: light 0", "1: deleted",
	                                    "7: initialize hello", "7: addToScene", "7: light 0"}));
	EXPECT_EQ(env->getActiveObject(1)->getType(), RECORDING_TYPE);
	// The lowest free id, below the ones taken.
	EXPECT_EQ(env->addActiveObject(new RecordingObject()), 2);
}

// An unknown id is logged and otherwise ignored. For a known one, removal from the scene comes
// before deletion, since that call still needs the object.
TEST_F(ClientEnvironmentTest, RemovingAndFeedingObjects)
{
	env->addActiveObject(new RecordingObject(3));
	LogCapture log;
	g_calls.clear();
	env->processActiveObjectMessage(3, "abc");
	env->processActiveObjectMessage(9, "abc");
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "ClientEnvironment::processActiveObjectMessage(): got "
	                                   "message for id=9, which doesn't exist."));
	env->removeActiveObject(3);
	env->removeActiveObject(9);
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "ClientEnvironment::removeActiveObject(): id=3"));
	EXPECT_TRUE(
	    log.has(LOGLEVEL_INFO, "ClientEnvironment::removeActiveObject(): id=9 not found"));
	EXPECT_EQ(g_calls,
	          (std::vector<std::string>{"3: message abc", "3: removeFromScene", "3: deleted"}));
	EXPECT_EQ(env->getActiveObject(3), nullptr);
}

// The limit of 40 units counts as inside: 40.0 is found and 40.1 is not, whichever axis the offset
// lies on.
TEST_F(ClientEnvironmentTest, FindsObjectsWithinFourNodes)
{
	env->addActiveObject(new RecordingObject(4, v3f(40.1f, 0, 0)));
	env->addActiveObject(new RecordingObject(2, v3f(0, 0, 40.0f)));
	env->addActiveObject(new RecordingObject(1, v3f(0, -39.9f, 0)));
	std::vector<DistanceSortedActiveObject> found;
	env->getActiveObjects(v3f(0, 0, 0), found);
	ASSERT_EQ(found.size(), 2u);
	EXPECT_EQ(found[0].obj->getId(), 1);
	EXPECT_FLOAT_EQ(found[0].d, 39.9f);
	EXPECT_EQ(found[1].obj->getId(), 2);
	EXPECT_FLOAT_EQ(found[1].d, 40.0f);
}

// Objects go first, by rising id and without removeFromScene(), and the added player after them.
TEST_F(ClientEnvironmentTest, DestructionDeletesObjectsAndPlayersAndDropsTheMap)
{
	struct RecordingPlayer : TestPlayer {
		using TestPlayer::TestPlayer;
		~RecordingPlayer() override { g_calls.push_back("player deleted"); }
	};
	env->addPlayer(new RecordingPlayer(&world.gamedef, "other"));
	env->addActiveObject(new RecordingObject(2));
	env->addActiveObject(new RecordingObject(1));
	g_calls.clear();
	env.reset();
	EXPECT_EQ(g_calls,
	          (std::vector<std::string>{"1: deleted", "2: deleted", "player deleted"}));
	EXPECT_EQ(world.map->getReferenceCount(), 1);
}

TEST_F(ClientEnvironmentTest, DayNightChangesExpireMeshes)
{
	MapBlock *lit = world.map->findBlock(v3s16(0, 0, 0));
	MapBlock *neighbour = world.map->findBlock(v3s16(1, 0, 0));
	MapBlock *far = world.map->findBlock(v3s16(-1, -1, -1));
	// Day and night light differ only in non-air nodes.
	MapNode water(world.ids.water);
	water.setLight(LIGHTBANK_DAY, 12, world.gamedef.ndef.get());
	world.map->setNode(v3s16(5, 5, 5), water);
	// The block keeps the difference as a flag, which has to be worked out again after the node is
	// set.
	lit->updateDayNightDiff();
	ASSERT_TRUE(lit->getDayNightDiff());

	// Reads the flags and clears them, so the next call shows just what happened since.
	const auto expired = [&] {
		std::vector<bool> flags = {lit->getMeshExpired(), neighbour->getMeshExpired(),
		                           far->getMeshExpired()};
		for (MapBlock *b : {lit, neighbour, far})
			b->setMeshExpired(false);
		return flags;
	};
	env->setTimeOfDay(5000);
	expired();
	env->setTimeOfDay(5500);
	EXPECT_EQ(expired(), (std::vector<bool>{false, false, false}));
	env->setTimeOfDay(5999);
	EXPECT_EQ(expired(), (std::vector<bool>{false, false, false}));
	env->setTimeOfDay(6000);
	EXPECT_EQ(expired(), (std::vector<bool>{true, true, false}));
}

TEST_F(ClientEnvironmentTest, InvariantsOfTheLocalPlayer)
{
	// EXPECT_DEATH runs the statement in a child process, so env lives on here. The text is a
	// regular expression, hence the escaped brackets. The fixture has already added a local
	// player, which makes this one the second.
	EXPECT_DEATH(env->addPlayer(new LocalPlayer(&world.gamedef)),
	             "!\\(player->isLocal\\(\\) == true && getLocalPlayer\\(\\) != 0\\)");
	ClientMap *map = new ClientMap(&world.gamedef);
	// Takes over the first reference of the new map, so there is no grab() and no drop() here.
	ClientEnvironment empty(map, nullptr, nullptr, &world.gamedef, nullptr);
	EXPECT_DEATH(empty.step(0.1f), "lplayer");
	EXPECT_DEATH(empty.damageLocalPlayer(5, true), "lplayer");
}

} // namespace
