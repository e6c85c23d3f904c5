/*
 * Keeps one column's blocks in a map keyed by height, which owns them from insertion until
 * deletion. Cached lookups go through a raw pointer to the last block found, so both ways of
 * deleting clear that pointer first. The server part writes a one-byte version record, and on
 * reading it finds or creates the sector in the caller's map.
 */
#include "map/mapsector.h"

#include "map/mapblock.h"
#include "util/debug.h"
#include "util/exceptions.h"

namespace
{

// The first version the older sector meta record never had.
constexpr u8 SECTOR_META_VERSION_UNSUPPORTED = 22;

} // namespace

MapSector::MapSector(Map *parent, v2s16 pos, IGameDef *gamedef)
    : m_parent(parent), m_pos(pos), m_gamedef(gamedef)
{
}

MapSector::~MapSector()
{
	deleteBlocks();
}

MapBlock *MapSector::getBlockBuffered(s16 y) const
{
	auto it = m_blocks.find(y);
	return it == m_blocks.end() ? nullptr : it->second.get();
}

MapBlock *MapSector::getBlockCached(s16 y)
{
	// Only a found block counts as a hit. A remembered miss is null and is looked up again, so
	// insertBlock need not reset the cache.
	if (m_block_cache && m_block_cache_y == y)
		return m_block_cache;
	m_block_cache_y = y;
	m_block_cache = getBlockBuffered(y);
	return m_block_cache;
}

MapBlock *MapSector::createBlankBlockNoInsert(s16 y)
{
	if (getBlockBuffered(y) != nullptr)
		assertionFailed("getBlockBuffered(y) == 0", __FILE__, __LINE__,
		                "MapSector::createBlankBlockNoInsert");
	return new MapBlock(m_parent, v3s16(m_pos.X, y, m_pos.Y), m_gamedef);
}

void MapSector::insertBlock(MapBlock *block)
{
	const v3s16 pos = block->getPos();
	// Both checks come before the map is touched, so a refused block is not yet owned here.
	if (getBlockBuffered(pos.Y) != nullptr)
		throw AlreadyExistsException("Block already exists");
	const v2s16 p2d(pos.X, pos.Z);
	if (p2d != m_pos)
		assertionFailed("p2d == m_pos", __FILE__, __LINE__, "MapSector::insertBlock");
	m_blocks[pos.Y].reset(block);
}

void MapSector::deleteBlock(MapBlock *block)
{
	m_block_cache = nullptr;
	auto it = m_blocks.find(block->getPos().Y);
	// Lookup is by height alone, so the pointer is compared too, in case another block sits at
	// that y.
	ASSERT(it != m_blocks.end() && it->second.get() == block);
	// Frees the block; the caller's pointer is invalid from here on.
	m_blocks.erase(it);
}

void MapSector::deleteBlocks()
{
	m_block_cache = nullptr;
	m_blocks.clear();
}

void MapSector::getBlocks(std::vector<MapBlock *> &dest) const
{
	for (const auto &entry : m_blocks)
		dest.push_back(entry.second.get());
}

void ServerMapSector::serialize(std::ostream &os, u8 version) const
{
	os.put((char)version);
}

ServerMapSector *ServerMapSector::deSerialize(std::istream &is, Map *parent, v2s16 pos,
                                              MapSectorMap &sectors, IGameDef *gamedef)
{
	// Stays 255 when no byte can be read, which the version check then rejects.
	u8 version = 255;
	char c;
	if (is.get(c))
		version = (u8)c;
	if (version >= SECTOR_META_VERSION_UNSUPPORTED)
		throw VersionMismatchException("ERROR: MapSector format not supported");

	auto it = sectors.find(pos);
	if (it != sectors.end()) {
		dstream << "WARNING: deSerializing existent sectors not supported "
		           "at the moment, because code hasn't been tested."
		        << std::endl;
		MapSector *sector = it->second.get();
		// The cast below checks nothing itself; the id tells a server sector from a client one.
		if (sector->getId() != 0)
			assertionFailed("sector->getId() == 0", __FILE__, __LINE__,
			                "ServerMapSector::deSerialize");
		return static_cast<ServerMapSector *>(sector);
	}

	auto sector = std::make_unique<ServerMapSector>(parent, pos, gamedef);
	// Fetched before the move, which leaves the unique_ptr empty.
	ServerMapSector *result = sector.get();
	sectors[pos] = std::move(sector);
	return result;
}
