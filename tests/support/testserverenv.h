// A server environment for tests: a server map in a temporary world over the built-in
// nodes, with the eight blocks from (-1,-1,-1) to (0,0,0) in memory, all air but for a stone
// floor in node layer y = 0 (its top at 5 units), left clean; the recording script fake is
// reset, and the environment holds a distinct stand-in Lua state.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "environment/serverenvironment.h"
#include "support/fakeemerger.h"
#include "support/fakegamedef.h"
#include "support/tempdir.h"

class ServerEnvironmentTest : public ::testing::Test
{
protected:
	ServerEnvironmentTest();
	~ServerEnvironmentTest() override;

	ServerMap &map() { return env->getServerMap(); }
	// A loaded block of the fixture.
	MapBlock *block(v3s16 blockpos);

	// Never dereferenced: the script fake only records it.
	lua_State *const L;
	FakeGameDef gamedef;
	TempDir tmp;
	FakeBackgroundBlockEmerger emerger;
	std::unique_ptr<ServerEnvironment> env;
};
