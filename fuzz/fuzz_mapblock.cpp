// Map blocks as stored and received: the first byte picks the serialisation version (one
// past the highest included), the rest is the block and its disk tail. Whatever is read
// must write at the highest version in a form that reads back the same: the same body and
// the same stored objects (whose positions may round).
#include <memory>

#include "content/inventory.h"
#include "map/content_nodemeta.h"
#include "map/mapblock.h"
#include "support/fuzzgame.h"
#include "support/roundtrip.h"
#include "support/sameobjects.h"
#include "support/testmap.h"

namespace
{
// Reading tails defines placeholder nodes in the game, so it is the target's own.
FuzzGame &game()
{
	static FuzzGame game;
	return game;
}

TestMap &map()
{
	static TestMap map(&game());
	return map;
}

std::unique_ptr<MapBlock> newBlock()
{
	return std::make_unique<MapBlock>(&map(), v3s16(1, -2, 3), &game());
}

std::string written(const MapBlock &block, u8 version)
{
	std::ostringstream os(std::ios::binary);
	block.serialize(os, version);
	block.serializeDiskExtra(os, version);
	return os.str();
}

std::string body(const MapBlock &block)
{
	std::ostringstream os(std::ios::binary);
	block.serialize(os, MAPBLOCK_SER_VER_HIGHEST);
	return os.str();
}

void read(MapBlock &block, const std::string &record, u8 version)
{
	std::istringstream is(record, std::ios::binary);
	block.deSerialize(is, version);
	block.deSerializeDiskExtra(is, version);
}

std::unique_ptr<MapBlock> seedBlock()
{
	auto block = newBlock();
	for (s16 i = 0; i < MAP_BLOCKSIZE; i++)
		block->setNode(v3s16(i, i, 15 - i), MapNode(i % 2 ? 0 : 2048, 0x5a, i));
	block->m_node_metadata.set(v3s16(1, 1, 1), new SignNodeMetadata(&game(), "sign"));
	block->m_node_metadata.set(v3s16(2, 1, 1), NodeMetadata::create("chest", &game()));
	block->m_static_objects.insert(0, StaticObject(7, v3f(1, 2, 3), "object"));
	block->setTimestamp(12345);
	return block;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	game().unknown_names.clear();
	const u8 version = data[0] % (MAPBLOCK_SER_VER_HIGHEST + 2);
	std::string once;
	try {
		auto block = newBlock();
		read(*block, fuzzInput(data + 1, size - 1), version);
		once = written(*block, MAPBLOCK_SER_VER_HIGHEST);
	} catch (SerializationError &) {
		return 0;
	} catch (VersionMismatchException &) {
		return 0;
	}
	auto first = newBlock();
	read(*first, once, MAPBLOCK_SER_VER_HIGHEST);
	auto again = newBlock();
	read(*again, written(*first, MAPBLOCK_SER_VER_HIGHEST), MAPBLOCK_SER_VER_HIGHEST);
	fuzzCheck(body(*again) == body(*first), "a block written does not read back the same");
	fuzzCheck(sameObjects(again->m_static_objects, first->m_static_objects),
	          "the stored objects of a block changed in a round trip");
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	auto block = seedBlock();
	std::vector<std::string> seeds;
	for (u8 version = 0; version <= MAPBLOCK_SER_VER_HIGHEST; version++) {
		try {
			seeds.push_back(std::string(1, char(version)) + written(*block, version));
		} catch (BaseException &) {
			// Versions the writer does not make are left to the fuzzer.
		}
	}
	return seeds;
}
