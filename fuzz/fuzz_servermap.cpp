// A world directory as the server finds it on disk, read through the map: the input's parts
// (see splitParts) are "map_meta.txt", the database row of block (0,0,0), the legacy
// sector metadata and block file of block (0,1,0), each left out when empty, and, when
// there is a fifth part, "map.sqlite" as it stands before the row goes in (empty, say, as
// a first save cut short leaves it). A map that can save must save such a world.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include <unistd.h>

#include "map/mapblock.h"
#include "map/mapsector.h"
#include "map/servermap.h"
#include "support/fuzzgame.h"
#include "support/roundtrip.h"
#include "util/constants.h"
#include "util/filesys.h"

namespace
{
const v3s16 ROW_BLOCK(0, 0, 0);
const v3s16 LEGACY_BLOCK(0, 1, 0);

// In memory where the system has it: the map syncs what it writes.
std::string worldDir()
{
	const std::string dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
	return dir + "/voxelund-fuzz-world-" + std::to_string(::getpid());
}

// The world of this process, removed between inputs and at exit.
struct ScratchWorld {
	~ScratchWorld() { clear(); }
	void clear()
	{
		std::error_code ignored;
		std::filesystem::remove_all(path, ignored);
	}
	const std::string path = worldDir();
};

FuzzGame &game()
{
	static FuzzGame game;
	return game;
}

void writeFile(const std::string &path, const std::string &bytes)
{
	fs::createAllDirectories(path.substr(0, path.rfind(DIR_DELIM_CHAR)));
	std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::string &path)
{
	std::ifstream is(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(is), {});
}

// The legacy files of one sector, in the layout with one folder per coordinate.
std::string sectorDir(const std::string &world)
{
	return world + DIR_DELIM + "sectors2" + DIR_DELIM + "000" + DIR_DELIM + "000";
}

void plantWorld(const std::string &world, const std::vector<std::string> &parts)
{
	auto part = [&](size_t i) { return i < parts.size() ? parts[i] : std::string(); };
	fs::createAllDirectories(world);
	if (parts.size() > 4)
		writeFile(world + DIR_DELIM + "map.sqlite", parts[4]);
	if (!part(0).empty())
		writeFile(world + DIR_DELIM + "map_meta.txt", part(0));
	if (!part(1).empty()) {
		BlockDatabase db(world);
		db.writeRow(ROW_BLOCK, part(1));
	}
	if (!part(2).empty())
		writeFile(sectorDir(world) + DIR_DELIM + "meta", part(2));
	if (!part(3).empty())
		writeFile(sectorDir(world) + DIR_DELIM + "0001", part(3));
}

void loadEach(ServerMap &map)
{
	for (v3s16 p : {ROW_BLOCK, LEGACY_BLOCK}) {
		try {
			map.loadBlock(p);
		} catch (BaseException &) {
			// Unreadable storage is reported to the caller; the map goes on.
		}
	}
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static ScratchWorld world;
	world.clear();
	game().unknown_names.clear();
	const std::vector<std::string> parts = splitParts(data, size);
	// Only what our own database wrote, or nothing at all, is sure to be writable.
	const bool sound_database = parts.size() < 5 || parts[4].empty();
	try {
		plantWorld(world.path, parts);
		ServerMap map(world.path, &game());
		loadEach(map);
		if (sound_database && map.isSavingEnabled())
			fuzzCheck(map.save(0), "a world with a sound database did not save");
	} catch (BaseException &) {
		// A world the map refuses to open at all.
	}
	return 0;
}

// A world written by the map itself: its metadata, a saved block, and a sector saved in
// the legacy layout with the same block as its file.
std::vector<std::string> fuzzSeeds()
{
	ScratchWorld scratch;
	const std::string &world = scratch.path;
	std::string row;
	std::string sector_meta;
	{
		ServerMap map(world, &game());
		MapBlock *block = map.createBlock(ROW_BLOCK);
		for (s16 i = 0; i < MAP_BLOCKSIZE; i++)
			block->setNode(v3s16(i, 0, i), MapNode(0));
		map.save(0);
		map.database().readRow(ROW_BLOCK, row);
		ServerMapSector *sector = map.createSector(v2s16(0, 0));
		map.saveSectorMeta(sector);
		sector_meta = readFile(map.getSectorDir(v2s16(0, 0), 2) + DIR_DELIM + "meta");
	}
	const std::string meta = readFile(world + DIR_DELIM + "map_meta.txt");
	return {joinParts({meta, row, sector_meta, row}), joinParts({meta, "", sector_meta, row}),
	        joinParts({"", row})};
}
