/*
 * Keeps a world's blocks on disk and brings them into memory on demand. A request for a block goes
 * through emergeBlock, which looks in memory, then in the stored data, then runs the map
 * generator. Saving goes from save through saveSector to saveBlock, with the rows written between
 * beginSave and endSave. Three containers tie the two paths together: m_batch holds rows written
 * but not yet committed, m_uncommitted holds rows whose commit failed and whose block has left
 * memory, and m_pending_removals holds old files to delete after a commit. loadBlock consults
 * m_uncommitted before the database, so a failed commit does not bring back older data.
 */
#include "map/servermap.h"

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "content/gamedef.h"
#include "map/mapblock.h"
#include "map/mapgen.h"
#include "map/mapsector.h"
#include "map/mapvoxelmanipulator.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/exceptions.h"
#include "util/filesys.h"
#include "util/log.h"
#include "util/profiler.h"
#include "util/serialize.h"
#include "util/settings.h"
#include "util/string.h"
#include "util/timer.h"
#include "util/utility.h"

namespace
{

// Stored records are small; anything larger is not one of ours.
constexpr std::streamoff MAX_MAP_META_BYTES = 1 << 20;
constexpr std::streamoff MAX_BLOCK_FILE_BYTES = 64 << 20;

std::string positionText(v3s16 p)
{
	char text[64];
	std::snprintf(text, sizeof(text), "(%d,%d,%d)", p.X, p.Y, p.Z);
	return text;
}

// False when the file cannot be opened; SerializationError when it exceeds `limit`.
bool readFileBounded(const std::string &path, std::streamoff limit, std::string &out)
{
	// Opening at the end makes tellg give the size, so the limit is checked before any memory is
	// taken for the contents.
	std::ifstream is(path, std::ios::binary | std::ios::ate);
	if (!is.good())
		return false;
	const std::streamoff size = is.tellg();
	if (size < 0)
		return false;
	if (size > limit)
		throw SerializationError("ServerMap: stored file too large");
	out.resize((size_t)size);
	is.seekg(0);
	is.read(&out[0], size);
	// A short read counts as failure. An empty file succeeds with an empty string, since zero
	// bytes are both asked for and read, so callers must handle empty contents themselves.
	return !is.bad() && is.gcount() == size;
}

// A listing that fails also gives false, so an unreadable directory is handled as one with
// contents and not as a new world.
bool isEmptyDirectory(const std::string &path)
{
	std::vector<fs::DirEntry> entries;
	return fs::listDirectory(path, entries) && entries.empty();
}

bool mapgenDebug()
{
	return g_settings.isFlagSet("enable_mapgen_debug_info");
}

// Times a scope; the line is printed only with the map generator's debug setting.
class MapgenTimer
{
public:
	explicit MapgenTimer(const char *name)
	    : m_timer(name, mapgenDebug() ? nullptr : &m_quiet_ms)
	{
	}

private:
	// Must stay declared before m_timer: members are destroyed in reverse order, so the timer that
	// was given this address goes first.
	int m_quiet_ms = 0;
	ScopeTimer m_timer;
};

} // namespace

ServerMap::ServerMap(const std::string &savedir, IGameDef *gamedef)
    : Map(gamedef), m_world_dir(savedir), m_database(savedir)
{
	infostream << "ServerMap::ServerMap" << std::endl;
	// Drawn before the directory is examined, so a seed is in place whatever happens there;
	// loadMapMeta replaces it when a world is loaded.
	m_map_seed = initialSeed();
	// False means an existing world was accepted and nothing needs writing. After a failed load
	// the result is true but saving is off, so the save(0) below returns at once and leaves the
	// directory as it is.
	if (!acceptWorldDirectory())
		return;
	infostream << "Initializing new map." << std::endl;
	try {
		save(0);
	} catch (std::exception &e) {
		errorstream << "WARNING: Server: Failed to save new map to " << m_world_dir
		            << ", exception: " << e.what() << std::endl;
		errorstream << "WARNING: Map saving will be disabled." << std::endl;
		m_saving_enabled = false;
	}
}

bool ServerMap::acceptWorldDirectory()
{
	try {
		if (!fs::pathExists(m_world_dir)) {
			m_saving_enabled = true;
			return true;
		}
		if (isEmptyDirectory(m_world_dir)) {
			infostream << "Server: Empty save directory is valid." << std::endl;
			m_saving_enabled = true;
			return true;
		}
		// Metadata that cannot be read is tolerated and the drawn seed stays. A file that is too
		// large or lacks its end marker raises SerializationError instead, which reaches the outer
		// handler and turns saving off.
		try {
			loadMapMeta();
		} catch (FileNotGoodException &) {
			infostream << "WARNING: Could not load map metadata" << std::endl;
		}
		infostream << "Server: Successfully loaded map "
		           << "and chunk metadata from " << m_world_dir
		           << ", assuming valid save directory." << std::endl;
		m_saving_enabled = true;
		return false;
	} catch (std::exception &e) {
		errorstream << "WARNING: Server: Failed to load map from " << m_world_dir
		            << ", exception: " << e.what() << std::endl;
		errorstream << "Please remove the map or fix it." << std::endl;
		errorstream << "WARNING: Map saving will be disabled." << std::endl;
		m_saving_enabled = false;
		return true;
	}
}

ServerMap::~ServerMap()
{
	infostream << "ServerMap::~ServerMap" << std::endl;
	// An exception leaving a destructor would end the process, so a failed last save is only
	// logged.
	try {
		if (m_saving_enabled && save(MOD_STATE_WRITE_AT_UNLOAD))
			infostream << "Server: saved map to " << m_world_dir << std::endl;
		else
			infostream << "Server: map not saved" << std::endl;
	} catch (std::exception &e) {
		errorstream << "Server: Failed to save map to " << m_world_dir
		            << ", exception: " << e.what() << std::endl;
	}
}

void ServerMap::printInfo(std::ostream &out) const
{
	out << "ServerMap: ";
}

u64 ServerMap::initialSeed()
{
	const std::string fixed =
	    g_settings.exists("fixed_map_seed") ? g_settings.get("fixed_map_seed") : "";
	if (!fixed.empty())
		return g_settings.getU64("fixed_map_seed");
	u64 seed = 0;
	// Four remainders of at most 65534 fill four separate 16-bit fields, so the additions cannot
	// carry into one another. Parts 1, 2, 0 and 0 give 1 + 2 * 65536 = 131073.
	for (int shift = 0; shift < 64; shift += 16)
		seed += (u64)(myrand() % 65535) << shift;
	return seed;
}

// The limit itself is still allowed on each axis, in both directions; the first position refused
// is one block beyond it.
bool ServerMap::overLimit(v3s16 p)
{
	const s16 lim = MAP_GENERATION_LIMIT_BLOCKS;
	return p.X < -lim || p.X > lim || p.Y < -lim || p.Y > lim || p.Z < -lim || p.Z > lim;
}

std::string ServerMap::mapMetaPath() const
{
	return m_world_dir + DIR_DELIM + "map_meta.txt";
}

void ServerMap::saveMapMeta()
{
	DebugStackScope scope("ServerMap::saveMapMeta");
	infostream << "ServerMap::saveMapMeta(): "
	           << "seed=" << m_map_seed << std::endl;
	makeDirectories(m_world_dir);
	Settings params;
	params.setU64("seed", m_map_seed);
	std::ostringstream os;
	params.writeAll(os);
	// loadMapMeta refuses a file without this line, which is how a file cut short is noticed.
	os << "[end_of_params]\n";
	if (!fs::writeFileReplacing(mapMetaPath(), os.str())) {
		errorstream << "ERROR: ServerMap::saveMapMeta(): "
		            << "could not open" << mapMetaPath() << std::endl;
		throw FileNotGoodException("Cannot open chunk metadata");
	}
	// Cleared last: when the write throws, the flag keeps its value, and a flag that was set makes
	// the next save try again.
	m_meta_dirty = false;
}

void ServerMap::loadMapMeta()
{
	DebugStackScope scope("ServerMap::loadMapMeta");
	infostream << "ServerMap::loadMapMeta(): Loading map metadata" << std::endl;
	std::string text;
	if (!readFileBounded(mapMetaPath(), MAX_MAP_META_BYTES, text)) {
		errorstream << "ERROR: ServerMap::loadMapMeta(): "
		            << "could not open" << mapMetaPath() << std::endl;
		throw FileNotGoodException("Cannot open map metadata");
	}
	std::istringstream is(text);
	Settings params;
	for (;;) {
		std::string line;
		if (!std::getline(is, line))
			throw SerializationError(
			    "ServerMap::loadMapMeta(): [end_of_params] not found");
		if (trim(line) == "[end_of_params]")
			break;
		params.parseLine(line);
	}
	m_map_seed = params.getU64("seed");
	infostream << "ServerMap::loadMapMeta(): "
	           << "seed=" << m_map_seed << std::endl;
}

// The tallies of one save call.
struct ServerMap::SaveRun {
	// Blocks whose modified state is below this level are skipped. Level 0 skips none, because no
	// unsigned value is below 0.
	u32 level;
	bool ok = true;
	// Set once beginSave has run for this save, so a pass that finds nothing to write opens no
	// transaction.
	bool began = false;
	u32 sector_metas = 0;
	u32 blocks_written = 0;
	u32 blocks_in_memory = 0;
	u32 blocks_failed = 0;
	Profiler modified_by;
};

// Writes the map metadata, then each sector's metadata and blocks, then commits. One failed item
// does not stop the others; it makes the result false. Blocks skipped for being below the level do
// not count as failures.
bool ServerMap::save(u32 level)
{
	DebugStackScope scope("ServerMap::save");
	if (!m_saving_enabled) {
		infostream << "WARNING: Not saving map, saving disabled." << std::endl;
		return false;
	}
	if (level == 0) {
		printInfo(infostream);
		infostream << "Saving whole map, this can take time." << std::endl;
	}
	SaveRun run;
	run.level = level;
	if (m_meta_dirty || level == 0)
		run.ok = tryWrite("map_meta.txt", [this] { saveMapMeta(); });
	for (auto &entry : m_sectors)
		saveSector(entry.second.get(), run);
	// Rows left from an earlier failed commit need a retry even when no block in memory needs
	// saving; beginSave rewrites them.
	if (!run.began && !m_uncommitted.empty()) {
		beginSave();
		run.began = true;
	}
	// Counted before endSave, which empties m_batch whether it succeeds or fails. With 5 blocks
	// written, 1 failed and 1 old row rewritten, the batch is 6, so a failed commit reports 1 + 6
	// = 7 failures and 0 written.
	const u32 batch = (u32)m_batch.size();
	if (run.began && !endSave()) {
		run.blocks_failed += batch;
		run.blocks_written = 0;
	}
	reportSave(run);
	return run.ok && run.blocks_failed == 0;
}

// Turns a BaseException into a false result so that the rest of the save goes on. Other
// exceptions, such as std::bad_alloc, pass through to the caller of save.
bool ServerMap::tryWrite(const char *what, const std::function<void()> &write)
{
	try {
		write();
		return true;
	} catch (BaseException &e) {
		errorstream << "ServerMap: " << what << " not saved: " << e.what() << std::endl;
		return false;
	}
}

void ServerMap::saveSector(MapSector *sector, SaveRun &run)
{
	// An id of 0 is what justifies the static_cast to ServerMapSector below.
	ASSERT(sector->getId() == 0);
	if (sector->meta_unsaved || run.level == 0) {
		const bool written = tryWrite("sector meta", [this, sector] {
			saveSectorMeta(static_cast<ServerMapSector *>(sector));
		});
		run.sector_metas += written ? 1 : 0;
		run.ok = run.ok && written;
	}
	std::vector<MapBlock *> blocks;
	sector->getBlocks(blocks);
	for (MapBlock *block : blocks) {
		run.blocks_in_memory++;
		if (block->getModified() < run.level)
			continue;
		// The reason is read before saveBlock runs, because a successful saveBlock resets the
		// block's modified state.
		run.modified_by.add(block->getModifiedReason(), 1);
		if (!run.began) {
			beginSave();
			run.began = true;
		}
		if (saveBlock(block))
			run.blocks_written++;
		else
			run.blocks_failed++;
	}
}

void ServerMap::reportSave(SaveRun &run)
{
	// A save above level 0 that wrote nothing prints no summary, which keeps repeated saves out of
	// the log. Failures are still reported below.
	if (run.level == 0 || run.sector_metas != 0 || run.blocks_written != 0) {
		printInfo(infostream);
		infostream << "Written: " << run.sector_metas << " sector metadata files, "
		           << run.blocks_written << " block files"
		           << ", " << run.blocks_in_memory << " blocks in memory." << std::endl;
		printInfo(infostream);
		infostream << "Blocks modified by: " << std::endl;
		run.modified_by.print(infostream);
	}
	if (run.blocks_failed != 0)
		errorstream << "WARNING: ServerMap: " << run.blocks_failed
		            << " blocks not written; they stay modified for the next save"
		            << std::endl;
}

ServerMapSector *ServerMap::createSector(v2s16 p2d)
{
	char text[100];
	std::snprintf(text, sizeof(text), "%s: p2d=(%d,%d)", "ServerMap::createSector", p2d.X,
	              p2d.Y);
	DebugStackScope scope(text);
	if (MapSector *found = findSector(p2d)) {
		ASSERT(found->getId() == 0);
		return static_cast<ServerMapSector *>(found);
	}
	// A sector position holds the map's X and Z, so p2d.Y goes into the Z place; the height plays
	// no part and is passed as 0. A sector already in memory was returned above without this
	// check.
	if (overLimit(v3s16(p2d.X, 0, p2d.Y)))
		throw InvalidPositionException("createSector(): pos. over limit");
	ServerMapSector *sector = new ServerMapSector(this, p2d, m_gamedef);
	m_sectors[p2d].reset(sector);
	return sector;
}

MapBlock *ServerMap::createBlock(v3s16 p)
{
	char text[100];
	std::snprintf(text, sizeof(text), "%s: p=(%d,%d,%d)", "ServerMap::createBlock", p.X, p.Y,
	              p.Z);
	DebugStackScope scope(text);
	if (overLimit(p))
		throw InvalidPositionException("createBlock(): pos. over limit");
	ServerMapSector *sector;
	try {
		sector = createSector(v2s16(p.X, p.Z));
	} catch (InvalidPositionException &) {
		infostream << "createBlock: createSector() failed" << std::endl;
		throw;
	}
	ASSERT(sector->getId() == 0);
	// A block already present is returned with its contents untouched. A dummy is reallocated in
	// place, so the same pointer stays in the sector.
	if (MapBlock *block = sector->getBlockCached(p.Y)) {
		if (block->isDummy())
			block->reallocate();
		return block;
	}
	MapBlock *block = sector->createBlankBlockNoInsert(p.Y);
	sector->insertBlock(block);
	return block;
}

MapBlock *ServerMap::emergeBlock(v3s16 p, bool allow_generate)
{
	char text[120];
	std::snprintf(text, sizeof(text), "%s: p=(%d,%d,%d), allow_generate=%d",
	              "ServerMap::emergeBlock", p.X, p.Y, p.Z, (int)allow_generate);
	DebugStackScope scope(text);
	MapBlock *block = findBlock(p);
	if (block && !block->isDummy())
		return block;
	// When a corrupt row could not be copied aside, loadBlock throws instead of returning null.
	// The exception must pass through here: catching it and going on would generate a new block
	// over the row that is being kept.
	if ((block = loadBlock(p)))
		return block;
	if (!allow_generate)
		return nullptr;
	MapBlockPtrMap modified_blocks;
	block = generateBlock(p, modified_blocks);
	if (!block)
		return nullptr;
	// One event carries the positions of all blocks the generation changed, neighbours included,
	// and is sent after the map has its final contents.
	MapEditEvent event;
	event.type = MEET_OTHER;
	for (const auto &entry : modified_blocks)
		event.changed_blocks[entry.first] = false;
	dispatchEvent(&event);
	return block;
}

MapBlock *ServerMap::generateBlock(v3s16 p, MapBlockPtrMap &modified_blocks)
{
	char text[100];
	std::snprintf(text, sizeof(text), "%s: p=(%d,%d,%d)", "ServerMap::generateBlock", p.X, p.Y,
	              p.Z);
	DebugStackScope scope(text);
	MapgenTimer timer("generateBlock");
	if (overLimit(p)) {
		infostream << "ServerMap::generateBlock"
		           << ": Block position over limit" << std::endl;
		throw InvalidPositionException("generateBlock(): pos. over limit");
	}
	BlockMakeJob data;
	initBlockMake(&data, p);
	if (!data.no_op) {
		MapgenTimer make_timer("mapgen::make_block()");
		mapgen::make_block(&data);
	}
	finishBlockMake(&data, modified_blocks);
	// Looked up again instead of using the result of finishBlockMake, which is null for a skipped
	// job even if the map holds a block here. The result can still be null.
	return findBlock(p);
}

void ServerMap::initBlockMake(BlockMakeJob *data, v3s16 blockpos)
{
	if (mapgenDebug())
		infostream << "initBlockMake(): (" << blockpos.X << "," << blockpos.Y << ","
		           << blockpos.Z << ")" << std::endl;
	const v3s16 first = blockpos - v3s16(1, 1, 1);
	const v3s16 last = blockpos + v3s16(1, 1, 1);
	// Generation needs all 26 neighbours. A block exactly at the limit passes the check in
	// generateBlock, but its neighbour one further out does not, so the outermost layer of blocks
	// is never generated.
	if (overLimit(first) || overLimit(last)) {
		data->no_op = true;
		return;
	}
	data->no_op = false;
	data->seed = m_map_seed;
	data->block_pos = blockpos;
	data->nodedef = m_gamedef->getNodeDefManager();
	// The order matters: makeNeighbourhood reads data->seed, set above, and it puts all 27 blocks
	// into the map before the manipulator takes in the same region.
	makeNeighbourhood(data, blockpos);
	data->vmanip.reset(new ManualMapVoxelManipulator(this));
	data->vmanip->initialEmerge(first, last);
}

void ServerMap::makeNeighbourhood(BlockMakeJob *data, v3s16 blockpos)
{
	for (s16 x = -1; x <= 1; x++)
		for (s16 z = -1; z <= 1; z++) {
			const v2s16 sectorpos(blockpos.X + x, blockpos.Z + z);
			ServerMapSector *sector = createSector(sectorpos);
			ASSERT(sector);
			// The estimate is costly; only blank blocks need it.
			bool have_ground_min = false;
			double ground_min = 0;
			for (s16 y = -1; y <= 1; y++) {
				const v3s16 p = blockpos + v3s16(x, y, z);
				// Generation is not allowed here; otherwise each missing neighbour would start
				// generating its own neighbours in turn.
				MapBlock *block = emergeBlock(p, false);
				if (!block) {
					block = createBlock(p);
					if (!have_ground_min) {
						ground_min = mapgen::sector_ground_min(data->seed,
						                                       sectorpos);
						have_ground_min = true;
					}
					// A block is underground when the lowest estimated ground of its column is at
					// or above the block's top. With a block size of 16, a block at Y = -2 covers
					// nodes -32 to -17, so a ground_min of -16 or more counts.
					block->setIsUnderground(ground_min >=
					                        (p.Y + 1) * MAP_BLOCKSIZE);
				}
				// Set on all 27 blocks, whether loaded or new; finishBlockMake clears it after its
				// lighting pass.
				block->setLightingExpired(true);
			}
		}
}

MapBlock *ServerMap::finishBlockMake(BlockMakeJob *data, MapBlockPtrMap &changed_blocks)
{
	if (data->no_op)
		return nullptr;
	const v3s16 blockpos = data->block_pos;
	std::vector<v3s16> neighbourhood;
	for (s16 x = -1; x <= 1; x++)
		for (s16 z = -1; z <= 1; z++)
			for (s16 y = -1; y <= 1; y++) {
				neighbourhood.push_back(blockpos + v3s16(x, y, z));
				// Blocks missing from memory are loaded again where they are stored, so that
				// blitBackAll finds them in the map.
				emergeBlock(neighbourhood.back(), false);
			}
	data->vmanip->blitBackAll(&changed_blocks);
	if (mapgenDebug())
		infostream << "finishBlockMake: changed_blocks.size()=" << changed_blocks.size()
		           << std::endl;
	while (!data->liquid_queue.empty())
		m_liquid_queue.add(data->liquid_queue.takeFirst());

	MapBlock *block = findBlock(blockpos);
	if (!block)
		return nullptr;
	{
		MapgenTimer timer("finishBlockMake lighting update");
		MapBlockPtrMap lighting_blocks;
		lighting_blocks[blockpos] = block;
		// The job's manipulator now holds what the map holds around the block.
		updateLightingBothBanks(lighting_blocks, changed_blocks, *data->vmanip);
		// The neighbours stay unlit until they are generated themselves.
		for (v3s16 p : neighbourhood)
			if (MapBlock *b = findBlock(p))
				b->setLightingExpired(false);
	}
	// Comes after the lighting update, which is also handed changed_blocks, so that the day and
	// night difference is taken from the final light and the marked blocks reach the next save.
	for (auto &entry : changed_blocks) {
		entry.second->updateDayNightDiff();
		entry.second->markModified(MOD_STATE_WRITE_NEEDED,
		                           "finishBlockMake updateDayNightDiff");
	}
	block->setGenerated(true);
	return block;
}

void ServerMap::beginSave()
{
	// A save inside an open transaction joins it and keeps its batch.
	if (!m_database.inTransaction()) {
		// Both lists describe a single transaction, so they start empty with a new one. Clearing
		// them while joining an open transaction would lose track of rows that a failed commit has
		// to restore.
		m_batch.clear();
		m_pending_removals.clear();
		m_database.beginSave();
	}
	rewriteUncommittedRows();
}

bool ServerMap::endSave()
{
	if (!m_database.endSave()) {
		raiseUncommitted();
		return false;
	}
	// Old files are deleted after the commit has succeeded; until then they are the only lasting
	// copy of their blocks.
	for (const std::string &path : m_pending_removals)
		fs::removeRecursive(path);
	m_pending_removals.clear();
	m_batch.clear();
	return true;
}

void ServerMap::raiseUncommitted()
{
	// A block still in memory is marked modified, and the next save serializes it afresh. One that
	// has been unloaded exists nowhere else, so its serialized bytes move to m_uncommitted.
	for (auto &entry : m_batch) {
		if (MapBlock *block = findBlock(entry.first))
			block->markModified(MOD_STATE_WRITE_NEEDED, "endSave failed");
		else
			m_uncommitted[entry.first] = std::move(entry.second);
	}
	m_batch.clear();
	// Their blocks were not committed, so the files are still the only copy.
	m_pending_removals.clear();
}

void ServerMap::rewriteUncommittedRows()
{
	for (auto it = m_uncommitted.begin(); it != m_uncommitted.end();) {
		if (!m_database.writeRow(it->first, it->second)) {
			++it;
			continue;
		}
		// The row stays tracked until the commit: if that fails, raiseUncommitted finds it in
		// m_batch. Rows that could not be written remain in m_uncommitted for the next beginSave.
		if (m_database.inTransaction())
			m_batch[it->first] = std::move(it->second);
		it = m_uncommitted.erase(it);
	}
}

bool ServerMap::saveBlock(MapBlock *block)
{
	DebugStackScope scope("ServerMap::saveBlock");
	if (block->isDummy())
		return true;
	const v3s16 p = block->getPos();
	// Writing the row would overwrite corrupt bytes of which no copy exists yet. Returning false
	// leaves the block modified, so a later save tries the copy again.
	if (!corruptRowPreserved(p))
		return false;
	std::ostringstream os(std::ios::binary);
	// This leading byte is the version that loadBlock reads first to choose how to decode the
	// rest.
	writeU8(os, STORED_BLOCK_VERSION);
	block->serialize(os, STORED_BLOCK_VERSION);
	block->serializeDiskExtra(os, STORED_BLOCK_VERSION);
	std::string data = os.str();
	if (!m_database.writeRow(p, data))
		return false;
	// The state is reset before the commit; raiseUncommitted marks the block again if the commit
	// fails. An older pending row for this position is now superseded and dropped, or it would
	// later overwrite the newer one.
	block->resetModified();
	m_uncommitted.erase(p);
	if (m_database.inTransaction())
		m_batch[p] = std::move(data);
	return true;
}

MapBlock *ServerMap::loadBlock(v3s16 p)
{
	DebugStackScope scope("ServerMap::loadBlock");
	if (overLimit(p))
		return nullptr;
	auto pending = m_uncommitted.find(p);
	// A pending row is newer than whatever the database holds. Its entry is taken out here, so the
	// loaded block must be marked modified or nothing would write it again.
	if (pending != m_uncommitted.end()) {
		const std::string blob = std::move(pending->second);
		m_uncommitted.erase(pending);
		MapBlock *block = loadBlock(blob, p, createSector(v2s16(p.X, p.Z)), false);
		block->markModified(MOD_STATE_WRITE_NEEDED, "endSave failed");
		return block;
	}
	if (!usesLegacyFilesOnly()) {
		std::string blob;
		if (m_database.readRow(p, blob))
			return loadFromDatabase(p, blob);
	}
	return loadLegacyBlock(p);
}

// Returns null once a corrupt row has been copied aside, which lets emergeBlock generate a
// replacement. Old block files are not tried in that case. If the copy fails, reportCorruptRow
// throws.
MapBlock *ServerMap::loadFromDatabase(v3s16 p, const std::string &blob)
{
	MapSector *sector = createSector(v2s16(p.X, p.Z));
	try {
		return loadBlock(blob, p, sector, false);
	} catch (SerializationError &e) {
		reportCorruptRow(p, blob, "SerializationError", e.what());
	} catch (VersionMismatchException &e) {
		reportCorruptRow(p, blob, "VersionMismatchException", e.what());
	}
	return nullptr;
}

void ServerMap::reportCorruptRow(v3s16 p, const std::string &blob, const char *kind,
                                 const char *what)
{
	// The block is named in the error line below.
	infostream << "WARNING: Invalid block data in database "
	           << " (" << kind << "). "
	           << "what()=" << what << std::endl;
	std::string file;
	if (m_database.preserveCorruptRow(p, blob, file)) {
		errorstream << "ServerMap: corrupt block " << positionText(p) << " (" << kind
		            << ": " << what << ") copied to " << file << std::endl;
		return;
	}
	// Until the copy exists the row must not be replaced, so the block is neither
	// loaded nor generated.
	errorstream << "ServerMap: corrupt block " << positionText(p) << " (" << kind << ": "
	            << what << ") could not be copied to " << file << "; its row is kept"
	            << std::endl;
	// The bytes are held so that corruptRowPreserved can retry the copy before saveBlock replaces
	// the row.
	m_corrupt_rows[p] = blob;
	throw FileNotGoodException("Cannot keep a copy of a corrupt block");
}

bool ServerMap::corruptRowPreserved(v3s16 p)
{
	auto it = m_corrupt_rows.find(p);
	if (it == m_corrupt_rows.end())
		return true;
	std::string file;
	if (!m_database.preserveCorruptRow(p, it->second, file))
		return false;
	errorstream << "ServerMap: corrupt block " << positionText(p) << " copied to " << file
	            << std::endl;
	m_corrupt_rows.erase(it);
	return true;
}

MapBlock *ServerMap::loadBlock(const std::string &blob, v3s16 p, MapSector *sector,
                               bool save_after_load)
{
	std::istringstream is(blob, std::ios::binary);
	// Kept as an int because get() returns 0 to 255 for a byte and a separate value at the end; a
	// u8 could not tell an empty blob from a real version.
	const int version = is.get();
	if (version == std::char_traits<char>::eof())
		throw SerializationError("ServerMap::loadBlock(): Failed to read MapBlock version");
	if (version > STORED_BLOCK_VERSION)
		throw VersionMismatchException("ERROR: MapBlock format not supported");
	// Read into a block of its own, so that bad bytes leave the map as it was.
	std::unique_ptr<MapBlock> fresh(new MapBlock(this, p, m_gamedef));
	fresh->deSerialize(is, (u8)version);
	fresh->deSerializeDiskExtra(is, (u8)version);
	// The old block goes only after both decoding steps have succeeded. Pointers to it held
	// elsewhere are invalid from here on.
	if (MapBlock *old = sector->getBlockCached(p.Y))
		sector->deleteBlock(old);
	MapBlock *block = fresh.release();
	sector->insertBlock(block);
	block->resetModified();
	if (save_after_load)
		saveBlock(block);
	return block;
}

MapBlock *ServerMap::loadBlock(const std::string &sectordir, const std::string &blockfile,
                               MapSector *sector, bool save_after_load)
{
	const std::string fullpath = sectordir + DIR_DELIM + blockfile;
	const v3s16 p = legacyBlockPos(sectordir, blockfile);
	const v2s16 p2d(p.X, p.Z);
	ASSERT(sector->getPos() == p2d);
	MapBlock *block = nullptr;
	std::string blob;
	try {
		if (!readFileBounded(fullpath, MAX_BLOCK_FILE_BYTES, blob))
			throw FileNotGoodException("Cannot open block file");
		// Passes false so that the save happens below, where its result decides whether the file
		// may be removed.
		block = loadBlock(blob, p, sector, false);
	} catch (SerializationError &e) {
		infostream << "WARNING: Invalid block data on disk "
		           << "fullpath=" << fullpath << " (SerializationError). "
		           << "what()=" << e.what() << std::endl;
		return nullptr;
	} catch (VersionMismatchException &e) {
		infostream << "WARNING: Invalid block data on disk "
		           << "fullpath=" << fullpath << " (VersionMismatchException). "
		           << "what()=" << e.what() << std::endl;
		return nullptr;
	}
	// The blob has at least one byte here, since an empty one has already raised
	// SerializationError. The cast keeps version bytes above 127 from turning negative.
	const bool old_version = (u8)blob[0] < STORED_BLOCK_VERSION;
	// Moves the block from its file into the database. If saveBlock fails, the file stays and can
	// be loaded again.
	if ((old_version || save_after_load) && saveBlock(block))
		removeAfterCommit(fullpath);
	return block;
}

void ServerMap::removeAfterCommit(const std::string &path)
{
	// Inside a transaction the deletion waits for endSave; outside one the row has already been
	// written, so the file can go at once.
	if (m_database.inTransaction())
		m_pending_removals.push_back(path);
	else
		fs::removeRecursive(path);
}

MapBlock *ServerMap::loadLegacyBlock(v3s16 p)
{
	const v2s16 p2d(p.X, p.Z);
	int layout = 1;
	std::string sectordir = getSectorDir(p2d, 1);
	// Layout 1 is used when its directory exists, and layout 2 otherwise. When the sector is not
	// in memory and neither directory exists, loadSectorMeta throws and the block counts as not
	// stored.
	if (!fs::pathExists(sectordir)) {
		layout = 2;
		sectordir = getSectorDir(p2d, 2);
	}
	MapSector *sector = findSector(p2d);
	if (!sector) {
		try {
			sector = loadSectorMeta(sectordir, layout == 1);
		} catch (std::exception &) {
			return nullptr;
		}
	}
	const std::string blockfile = legacyBlockFileName(p);
	if (!fs::pathExists(sectordir + DIR_DELIM + blockfile))
		return nullptr;
	try {
		return loadBlock(sectordir, blockfile, sector, true);
	} catch (FileNotGoodException &e) {
		errorstream << "ServerMap: block file " << sectordir << DIR_DELIM << blockfile
		            << " not read: " << e.what() << std::endl;
		return nullptr;
	}
}

void ServerMap::listAllLoadableBlocks(std::vector<v3s16> &dst)
{
	m_database.listAllLoadableBlocks(dst);
}

std::string ServerMap::getSectorDir(v2s16 pos, int layout) const
{
	return ::getSectorDir(m_world_dir, pos, layout);
}

v2s16 ServerMap::getSectorPos(const std::string &dirname)
{
	// Without the leading :: the name would resolve to this member and the call would recurse
	// without end. The same holds for the forwarding functions below.
	return ::getSectorPos(dirname);
}

v3s16 ServerMap::legacyBlockPos(const std::string &sectordir, const std::string &blockfile)
{
	return ::legacyBlockPos(sectordir, blockfile);
}

std::string ServerMap::legacyBlockFileName(v3s16 p)
{
	return ::legacyBlockFileName(p);
}

s64 ServerMap::blockKey(v3s16 p)
{
	return ::blockKey(p);
}

v3s16 ServerMap::blockFromKey(s64 key)
{
	return ::blockFromKey(key);
}

void ServerMap::saveSectorMeta(ServerMapSector *sector)
{
	// Sector metadata is written in layout 2 even when it was loaded from layout 1.
	const std::string dir = getSectorDir(sector->getPos(), 2);
	makeDirectories(dir);
	std::ostringstream os(std::ios::binary);
	sector->serialize(os, STORED_BLOCK_VERSION);
	if (!fs::writeFileReplacing(dir + DIR_DELIM + "meta", os.str()))
		throw FileNotGoodException("Cannot open sector metafile");
	// Reached only after a successful write; a failure throws first, so a sector that was marked
	// unsaved stays so for the next save.
	sector->meta_unsaved = false;
}

MapSector *ServerMap::loadSectorMeta(const std::string &sectordir, bool save_after_load)
{
	const v2s16 p2d = getSectorPos(sectordir);
	std::ifstream is(sectordir + DIR_DELIM + "meta", std::ios::binary);
	ServerMapSector *sector;
	// A directory without a readable meta file still gives a sector, so the block files in it stay
	// reachable. Only a missing directory is an error.
	if (!is.good()) {
		if (!fs::pathExists(sectordir))
			throw FileNotGoodException("Cannot open sector metafile");
		sector = createSector(p2d);
	} else {
		sector = ServerMapSector::deSerialize(is, this, p2d, m_sectors, m_gamedef);
		if (save_after_load)
			saveSectorMeta(sector);
	}
	sector->meta_unsaved = false;
	return sector;
}

// Tries layout 1, then layout 2, and turns every standard exception into false, so a caller cannot
// tell a missing sector from a damaged one.
bool ServerMap::loadSectorMeta(v2s16 p2d)
{
	std::string sectordir = getSectorDir(p2d, 1);
	const bool layout1 = fs::pathExists(sectordir);
	if (!layout1)
		sectordir = getSectorDir(p2d, 2);
	try {
		loadSectorMeta(sectordir, layout1);
	} catch (std::exception &) {
		return false;
	}
	return true;
}
