// The server environment fixture with a wall and a pit, for tests of the object kinds, and a
// puncher with a chosen tool.
//
// Over the fixture's floor (node layer y = 0, its top at WORLD_FLOOR_Y) stands a stone wall
// at node X = 4, from y = 1 up, across every Z; its face is at WORLD_WALL_X. The floor has a
// hole at node (-4, 0, 0) over the air below it, which reaches down to the unloaded y = -17.
// myrand is reseeded with 1.
#pragma once

#include <string>
#include <vector>

#include "environment/serverremoteplayer.h"
#include "support/testobjects.h"
#include "support/testserverenv.h"

constexpr f32 WORLD_FLOOR_Y = 5;
constexpr f32 WORLD_WALL_X = 35;

class ObjectWorldTest : public ServerEnvironmentTest
{
protected:
	ObjectWorldTest();

	// A player added to the environment (which owns it) at `pos`; peer id 0 leaves it
	// disconnected. Its object part is not added.
	ServerRemotePlayer *addPlayer(const char *name, v3f pos, u16 peer_id);
	bool isAir(v3s16 p);
};

// Punches with `tool`, names itself `description`, records the wear it is given and takes
// the items offered unless told otherwise.
class ToolPuncher : public TestPuncher
{
public:
	explicit ToolPuncher(v3f pos, bool accepts_ = true) : TestPuncher(accepts_)
	{
		setBasePosition(pos);
	}

	std::string getDescription() const override { return description; }
	ToolDiggingSpec getWieldDiggingProperties() override { return tool; }
	void damageWieldedItem(u16 amount) override { wear.push_back(amount); }

	std::string description = "SAO";
	ToolDiggingSpec tool;
	std::vector<u16> wear;
};

// A tool whose punch on a creature or player takes `time` seconds (at least 0.2), whatever
// the time from the last punch.
ToolDiggingSpec toolOfPunchTime(f32 time);
