// A sector: the vertical column of loaded blocks that share one block x and z, with a
// one-entry cache for runs of lookups in the same column. The server and the client each
// have their own kind.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <vector>

#include "util/irrlichttypes.h"

class Map;
class MapBlock;
class IGameDef;
class MapSector;

// A map's sectors by position (x, then z), owned.
typedef std::map<v2s16, std::unique_ptr<MapSector>> MapSectorMap;

// Owns its blocks. Takes no locks: the server calls it under the environment mutex, the
// client from its main thread only. Lookups are not read-only (they rewrite the cache).
class MapSector
{
public:
	// `parent` and `gamedef` are not owned. `pos` holds the blocks' x and z (its Y is z).
	MapSector(Map *parent, v2s16 pos, IGameDef *gamedef);
	virtual ~MapSector();
	MapSector(const MapSector &) = delete;
	MapSector &operator=(const MapSector &) = delete;

	// 0 for a server sector, 1 for a client sector.
	virtual u32 getId() const = 0;

	v2s16 getPos() const { return m_pos; }

	// The block at y, or NULL; remembers the answer for the next call.
	MapBlock *getBlockCached(s16 y);
	// A new block at (x, y, z) for the parent map, not inserted; the caller owns it. A block
	// already at y is a programming error (assertion).
	MapBlock *createBlankBlockNoInsert(s16 y);
	// Takes ownership. AlreadyExistsException when y is taken (the sector and the block
	// stay as they were, the block the caller's); a block of another column is a
	// programming error (assertion).
	void insertBlock(MapBlock *block);
	// Deletes the block, which must be one of this sector's.
	void deleteBlock(MapBlock *block);
	void deleteBlocks();
	// Appends every block, in ascending y.
	void getBlocks(std::vector<MapBlock *> &dest) const;

	// Set by the storage when the sector's meta record differs from disk; nothing here
	// touches it.
	bool meta_unsaved = false;

protected:
	// The uncached lookup.
	MapBlock *getBlockBuffered(s16 y) const;

	std::map<s16, std::unique_ptr<MapBlock>> m_blocks;
	Map *m_parent;
	v2s16 m_pos;
	IGameDef *m_gamedef;
	MapBlock *m_block_cache = nullptr;
	s16 m_block_cache_y = 0;
};

// The server's sector, with the meta record of the older per-sector storage.
class ServerMapSector : public MapSector
{
public:
	using MapSector::MapSector;

	u32 getId() const override { return 0; }

	// The meta record: one byte, the serialisation version.
	void serialize(std::ostream &os, u8 version) const;
	// Reads a meta record (an empty stream counts as version 255). Versions of 22 or more
	// throw VersionMismatchException and create nothing. Returns the sector already in
	// `sectors` at `pos` (with a warning), else a new one inserted there. `sectors` keeps
	// ownership either way.
	static ServerMapSector *deSerialize(std::istream &is, Map *parent, v2s16 pos,
	                                    MapSectorMap &sectors, IGameDef *gamedef);
};

class ClientMapSector : public MapSector
{
public:
	using MapSector::MapSector;

	u32 getId() const override { return 1; }
};
