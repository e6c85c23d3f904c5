// env_meta.txt and a player file of the players directory on hostile input. Whatever loads
// must save and load again to the same values, and loading never throws past a file.
#include <fstream>
#include <sstream>

#include "environment/player.h"
#include "environment/serverenvironment.h"
#include "support/fuzztarget.h"
#include "support/fuzzworld.h"
#include "support/testplayer.h"
#include "util/exceptions.h"
#include "util/filesys.h"

namespace
{
// The stream closes on return, so the data is on file before the caller loads it. Binary mode
// keeps line ends and zero bytes as the fuzzer made them.
void writeTo(const std::string &path, const std::string &data)
{
	std::ofstream os(path, std::ios::binary);
	os << data;
}

// A SerializationError is the one accepted way to refuse the file; another exception leaves the
// function and fails the run. What did load is saved from this environment and read by a second
// one, so the two times are compared after a trip through the file.
void checkMeta(FuzzWorld &w, const std::string &input)
{
	writeTo(w.world + DIR_DELIM + "env_meta.txt", input);
	try {
		w.env->loadMeta(w.world);
	} catch (SerializationError &) {
		return;
	}
	const u32 game_time = w.env->getGameTime(), time_of_day = w.env->getTimeOfDay();
	FuzzWorld again;
	w.env->saveMeta(again.world);
	again.env->loadMeta(again.world);
	fuzzCheck(again.env->getGameTime() == game_time, "game time changed");
	fuzzCheck(again.env->getTimeOfDay() == time_of_day, "time of day changed");
}

// A player without a name loads but is never saved.
std::vector<std::string> savedNames(ServerEnvironment &env)
{
	std::vector<std::string> result;
	for (Player *p : env.getPlayers())
		if (p->getName()[0] != '\0')
			result.push_back(p->getName());
	return result;
}

// The same content goes into two files, so both carry the same player name and at most one player
// may result. No exception is caught here, because a bad player file must not make loadPlayers
// throw.
void checkPlayers(FuzzWorld &w, const std::string &input)
{
	const std::string dir = w.world + DIR_DELIM + "players";
	fs::createDirectory(dir);
	writeTo(dir + DIR_DELIM + "a", input);
	writeTo(dir + DIR_DELIM + "b", input);
	w.env->loadPlayers(w.world);
	fuzzCheck(w.env->getPlayers().size() <= 1, "one name made several players");
	FuzzWorld again;
	w.env->savePlayers(again.world);
	again.env->loadPlayers(again.world);
	fuzzCheck(savedNames(*again.env) == savedNames(*w.env), "saved players load differently");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string input = fuzzInput(data, size);
	FuzzWorld w;
	// Both checks get the whole input, so a seed for one format is also bad input for the other.
	// The players load into the same world even when the meta file was refused.
	checkMeta(w, input);
	checkPlayers(w, input);
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	FuzzWorld w;
	w.env->setTimeOfDay(12000);
	w.env->saveMeta(w.world);
	std::ifstream is(w.world + DIR_DELIM + "env_meta.txt", std::ios::binary);
	std::ostringstream meta;
	meta << is.rdbuf();

	TestPlayer player(nullptr, "Sam_1");
	player.setPosition(v3f(0, 150, 0));
	std::ostringstream file(std::ios::binary);
	player.serialize(file);
	return {meta.str(), file.str()};
}
