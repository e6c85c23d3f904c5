// The environment's lifetime end and its env_meta.txt.
#include <fstream>
#include <set>
#include <sstream>

#include "environment/activeblockmodifier.h"
#include "environment/serverenvironment.h"
#include "util/constants.h"
#include "util/exceptions.h"
#include "util/filesys.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/string.h"

namespace
{

const char ENV_ARGS_END[] = "EnvArgsEnd";

} // namespace

ServerEnvironment::~ServerEnvironment()
{
	// Every object now stands outside the active blocks and is stored where it is.
	m_active_block_set.clear();
	deactivateFarObjects(true);
	// Released only after the objects have been stored, since they go into the map's blocks.
	m_map->drop();
	for (ABMWithState &state : m_block_modifiers)
		delete state.abm;
}

void ServerEnvironment::saveMeta(const std::string &savedir)
{
	const std::string path = savedir + DIR_DELIM + "env_meta.txt";
	Settings args;
	// Only whole seconds are kept; the fraction gathered by step is not written.
	args.setU64("game_time", m_game_time);
	args.setU64("time_of_day", getTimeOfDay());
	std::ostringstream os(std::ios::binary);
	args.writeAll(os);
	// Written last, so its presence tells loadMeta that the settings before it are complete.
	os << ENV_ARGS_END << "\n";
	if (!fs::writeFileReplacing(path, os.str())) {
		infostream << "ServerEnvironment::saveMeta(): Failed to open " << path << std::endl;
		throw SerializationError("Couldn't save env meta");
	}
}

void ServerEnvironment::loadMeta(const std::string &savedir)
{
	const std::string path = savedir + DIR_DELIM + "env_meta.txt";
	std::ifstream is(path, std::ios::binary);
	if (!is.good()) {
		infostream << "ServerEnvironment::loadMeta(): Failed to open " << path << std::endl;
		throw SerializationError("Couldn't load env meta");
	}
	Settings args;
	for (;;) {
		// Tested before each read, so a marker on a last line without a newline is still accepted,
		// while a file that ends without the marker throws. Lines after the marker are not read.
		if (is.eof())
			throw SerializationError(
			    "ServerEnvironment::loadMeta(): EnvArgsEnd not found");
		std::string line;
		std::getline(is, line);
		if (trim(line) == ENV_ARGS_END)
			break;
		args.parseLine(line);
	}
	// The game time is required, whereas a file without a time of day gets 9000. Both fields are
	// still untouched when the missing game time throws.
	try {
		m_game_time = (u32)args.getU64("game_time");
	} catch (const SettingNotFoundException &) {
		throw SerializationError("Couldn't load env meta game_time");
	}
	m_time_of_day = args.exists("time_of_day") ? (u32)args.getU64("time_of_day") : 9000;
}
