// A server environment over a fresh world in a temporary directory, for fuzz targets of
// what the environment reads from disk. Made anew for each input; the directory is removed
// with the object.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "content/content_mapnode.h"
#include "environment/serverenvironment.h"
#include "map/servermap.h"
#include "script/scriptapi.h"
#include "support/fakeemerger.h"
#include "support/fakegamedef.h"
#include "util/constants.h"

class FuzzWorld
{
public:
	FuzzWorld()
	{
		static FakeGameDef *gamedef = makeGameDef();
		char dir[] = "/tmp/voxelund-fuzz-XXXXXX";
		if (mkdtemp(dir) == nullptr)
			std::abort();
		m_dir = dir;
		world = m_dir + DIR_DELIM + "world";
		// The scripting entry points of the library run on a state without mods: no
		// entity is registered, and references come and go as for a real server.
		m_lua = createLuaState();
		scriptapi_export(m_lua.get(), nullptr);
		env = std::make_unique<ServerEnvironment>(new ServerMap(world, gamedef),
		                                          m_lua.get(), gamedef, &m_emerger);
	}
	~FuzzWorld()
	{
		env.reset();
		std::error_code ignored;
		std::filesystem::remove_all(m_dir, ignored);
	}
	FuzzWorld(const FuzzWorld &) = delete;
	FuzzWorld &operator=(const FuzzWorld &) = delete;

	std::string world;

private:
	LuaStatePtr m_lua; // outlives the environment, which calls into it until its end

public:
	std::unique_ptr<ServerEnvironment> env;

private:
	static FakeGameDef *makeGameDef()
	{
		auto *def = new FakeGameDef();
		defineBuiltinNodes(def->ndef.get());
		return def;
	}

	std::string m_dir;
	FakeBackgroundBlockEmerger m_emerger;
};
