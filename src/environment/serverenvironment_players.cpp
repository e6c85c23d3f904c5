// The players directory of the world: one file per player, matched by the name
// inside.
#include <fstream>
#include <set>
#include <sstream>

#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "util/constants.h"
#include "util/exceptions.h"
#include "util/filesys.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/string.h"

namespace
{

const char PLAYERNAME_ALLOWED_CHARS[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
// What a write through a temporary file may leave behind after a crash; never a
// player.
const char TEMPORARY_SUFFIX[] = ".tmp";

std::string playersDir(const std::string &world)
{
	return world + DIR_DELIM + "players";
}

bool isPlayerFileEntry(const fs::DirEntry &entry)
{
	const std::string suffix = TEMPORARY_SUFFIX;
	const std::string &name = entry.name;
	const bool temporary =
	    name.size() >= suffix.size() &&
	    name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
	return !entry.dir && !temporary;
}

// Reads the file into `player`. False, with a log line, when it cannot be
// opened or read.
bool readPlayerFile(const std::string &path, Player &player)
{
	std::ifstream is(path, std::ios::binary);
	if (!is.good()) {
		infostream << "Failed to read " << path << std::endl;
		return false;
	}
	try {
		player.deSerialize(is);
	} catch (const SerializationError &e) {
		errorstream << "Skipping unreadable player file " << path << ": " << e.what()
		            << std::endl;
		return false;
	} catch (const SettingNotFoundException &e) {
		errorstream << "Skipping unreadable player file " << path << ": " << e.what()
		            << std::endl;
		return false;
	}
	return true;
}

// Replaces the file as a whole; on failure the old file stays and the next save
// retries.
void writePlayerFile(const std::string &path, const Player &player)
{
	std::ostringstream os(std::ios::binary);
	player.serialize(os);
	if (!fs::writeFileReplacing(path, os.str()))
		errorstream << "Failed to overwrite " << path << std::endl;
}

// The first of base, base0 ... base998 where nothing exists; "" when none is
// free.
std::string freePlayerFilePath(const std::string &dir, const std::string &base)
{
	std::string path = dir + DIR_DELIM + base;
	for (int i = 0; i < 1000; i++) {
		if (!fs::pathExists(path))
			return path;
		path = dir + DIR_DELIM + base + intToString(i);
	}
	return "";
}

} // namespace

void ServerEnvironment::savePlayers(const std::string &savedir)
{
	const std::string players_path = playersDir(savedir);
	fs::createDirectory(players_path);
	std::set<Player *> saved_players;

	for (const fs::DirEntry &entry : fs::listDirectory(players_path)) {
		if (!isPlayerFileEntry(entry))
			continue;
		const std::string path = players_path + DIR_DELIM + entry.name;
		ServerRemotePlayer testplayer(this);
		if (!readPlayerFile(path, testplayer))
			continue;
		Player *player = getPlayer(testplayer.getName());
		if (player == nullptr) {
			infostream << "Didn't find matching player, ignoring file " << path
			           << std::endl;
			continue;
		}
		writePlayerFile(path, *player);
		saved_players.insert(player);
	}

	for (const std::unique_ptr<Player> &owned : m_players) {
		Player *player = owned.get();
		if (saved_players.count(player) != 0)
			continue;
		const std::string name = player->getName();
		if (name.empty())
			continue;
		const std::string base =
		    allCharsAllowed(name, PLAYERNAME_ALLOWED_CHARS) ? name : "player";
		const std::string path = freePlayerFilePath(players_path, base);
		if (path.empty()) {
			infostream << "Didn't find free file for player" << std::endl;
			continue;
		}
		writePlayerFile(path, *player);
		saved_players.insert(player);
	}
}

void ServerEnvironment::loadPlayers(const std::string &savedir)
{
	const std::string players_path = playersDir(savedir);
	for (const fs::DirEntry &entry : fs::listDirectory(players_path)) {
		if (!isPlayerFileEntry(entry))
			continue;
		const std::string path = players_path + DIR_DELIM + entry.name;
		infostream << "Checking player file " << path << std::endl;
		loadPlayerFile(path);
	}
}

void ServerEnvironment::loadPlayerFile(const std::string &path)
{
	ServerRemotePlayer testplayer(this);
	if (!readPlayerFile(path, testplayer))
		return;
	// The name as a player holds it (cut to fit), so two long names that share
	// their first bytes meet in one player.
	const std::string name = testplayer.getName();
	if (!allCharsAllowed(name, PLAYERNAME_ALLOWED_CHARS)) {
		infostream << "Not loading player with invalid name: " << name << std::endl;
		return;
	}
	infostream << "Loaded test player with name " << name << std::endl;

	Player *player = getPlayer(name.c_str());
	std::unique_ptr<ServerRemotePlayer> new_player;
	if (player == nullptr) {
		infostream << "Is a new player" << std::endl;
		new_player = std::make_unique<ServerRemotePlayer>(this);
		player = new_player.get();
	}
	infostream << "Reading player " << name << " from " << path << std::endl;
	if (!readPlayerFile(path, *player))
		return;
	// The server's players are all remote ones.
	if (auto *remote = dynamic_cast<ServerRemotePlayer *>(player)) {
		remote->m_last_good_position = remote->getPosition();
		remote->m_last_good_position_age = 0;
	}
	if (new_player)
		addPlayer(new_player.release());
}
