// The server's map: owns the seed and the world directory, keeps blocks in the block
// database (and reads the older sector files), and brings blocks into memory by loading or
// generating them through the three-step generation hand-off.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "map/database.h"
#include "map/map.h"
#include "util/irrlichttypes.h"

class IGameDef;
class MapBlock;
class ServerMapSector;
struct BlockMakeJob;

// Blocks and sectors exist only with every coordinate within ±this.
constexpr s16 MAP_GENERATION_LIMIT_BLOCKS = 1937;

// Every operation runs under the server's environment lock, the database handle and its
// statements included; the emerge thread takes that lock for initBlockMake and
// finishBlockMake and runs the generator between them without it.
class ServerMap : public Map
{
public:
	// Accepts or refuses `savedir` (saving stays disabled when its metadata is broken) and
	// saves a new map at once. `gamedef` is not owned and must outlive the map.
	ServerMap(const std::string &savedir, IGameDef *gamedef);
	// Saves at level 2 when saving is enabled; failures are logged, never thrown.
	~ServerMap() override;

	s32 mapType() const override { return 1; }
	void printInfo(std::ostream &out) const override;

	// Whether any coordinate of the block position is beyond MAP_GENERATION_LIMIT_BLOCKS.
	static bool overLimit(v3s16 p);

	u64 mapSeed() const { return m_map_seed; }
	const std::string &worldDir() const { return m_world_dir; }
	bool isSavingEnabled() const { return m_saving_enabled; }
	bool isMetaDirty() const { return m_meta_dirty; }

	// Seed into "map_meta.txt", written through a temporary file. FileNotGoodException
	// "Cannot open chunk metadata" when that fails; the old file and the dirty flag stay.
	void saveMapMeta();
	// FileNotGoodException "Cannot open map metadata" when there is no readable file,
	// SerializationError without the end line, SettingNotFoundException without "seed".
	void loadMapMeta();

	// Writes every block whose modified state is at least `level` (0 clean, 2 write at
	// unload, 4 write needed) and the metadata that differs from disk; level 0 writes
	// everything. Nothing when saving is disabled. False when something was not written: a
	// block that was not stays modified for the next save.
	bool save(u32 level) override;

	// In block positions. Over the limit: InvalidPositionException.
	ServerMapSector *createSector(v2s16 p2d);
	// A blank block, or the existing one (a dummy gets its node array first).
	MapBlock *createBlock(v3s16 p);
	// From memory, then storage, then (when allowed) generation, which tells the receivers
	// of every block it changed in one MEET_OTHER event. NULL when none of them gives one.
	// FileNotGoodException when storage cannot be read safely.
	MapBlock *emergeBlock(v3s16 p, bool allow_generate = true) override;
	// All three generation steps at once; the changed blocks go into `modified_blocks`.
	MapBlock *generateBlock(v3s16 p, MapBlockPtrMap &modified_blocks);

	// Step one, under the lock: makes the 27 blocks around `blockpos` and copies them into
	// the job. A neighbourhood over the limit gives a no-op job.
	void initBlockMake(BlockMakeJob *data, v3s16 blockpos);
	// Step three, under the lock: writes the job back, relights the central block and
	// marks the blocks. The central block, or NULL for a no-op job.
	MapBlock *finishBlockMake(BlockMakeJob *data, MapBlockPtrMap &changed_blocks);

	// Storage. The database opens lazily; open failures throw FileNotGoodException.
	void openDatabase() { m_database.open(); }
	void createDatabase() { m_database.createDatabase(); }
	bool usesLegacyFilesOnly() const { return m_database.usesLegacyFilesOnly(); }
	BlockDatabase &database() { return m_database; }

	// A transaction for the saveBlock calls up to endSave. When its commit fails, every
	// block written since is raised back to WRITE_NEEDED "endSave failed".
	void beginSave() override;
	bool endSave() override;
	// False when the row was not written; the block then keeps its state and reason.
	bool saveBlock(MapBlock *block) override;

	// From the database, else from the older sector files (moving the block into the
	// database). NULL when there is none, or when its stored bytes are corrupt (logged; a
	// corrupt row is copied to "corrupt_blocks" first, so that regeneration loses nothing).
	// FileNotGoodException when the row cannot be read, or a corrupt row cannot be copied:
	// nothing may then be generated over it.
	MapBlock *loadBlock(v3s16 p);
	// One stored record (version byte, block, disk tail) into `sector`, replacing a block
	// already at its y only once the whole record has been read. SerializationError or
	// VersionMismatchException for bad bytes; the map is then unchanged.
	MapBlock *loadBlock(const std::string &blob, v3s16 p, MapSector *sector,
	                    bool save_after_load);
	// One legacy block file. NULL when its bytes are bad (the file stays). After a move into
	// the database the file is deleted, inside a transaction only once it is committed.
	MapBlock *loadBlock(const std::string &sectordir, const std::string &blockfile,
	                    MapSector *sector, bool save_after_load);
	void listAllLoadableBlocks(std::vector<v3s16> &dst);

	std::string getSectorDir(v2s16 pos, int layout) const;
	static v2s16 getSectorPos(const std::string &dirname);
	static v3s16 legacyBlockPos(const std::string &sectordir, const std::string &blockfile);
	static std::string legacyBlockFileName(v3s16 p);
	static s64 blockKey(v3s16 p);
	static v3s16 blockFromKey(s64 key);

	// The sector's meta record in the sectors2 layout; FileNotGoodException "Cannot open
	// sector metafile" when it cannot be written (the sector stays meta_unsaved).
	void saveSectorMeta(ServerMapSector *sector);
	// The sector a legacy directory holds, added to the map; FileNotGoodException "Cannot
	// open sector metafile" when the directory does not exist.
	MapSector *loadSectorMeta(const std::string &sectordir, bool save_after_load);
	// The same from either layout; false instead of any exception.
	bool loadSectorMeta(v2s16 p2d);

private:
	struct SaveRun;

	static u64 initialSeed();
	// True when the map is new and must be saved at once.
	bool acceptWorldDirectory();
	std::string mapMetaPath() const;
	MapBlock *loadFromDatabase(v3s16 p, const std::string &blob);
	MapBlock *loadLegacyBlock(v3s16 p);
	void reportCorruptRow(v3s16 p, const std::string &blob, const char *kind, const char *what);
	bool corruptRowPreserved(v3s16 p);
	void removeAfterCommit(const std::string &path);
	void raiseUncommitted();
	// The written-but-uncommitted rows of blocks no longer in memory, written again.
	void rewriteUncommittedRows();
	void makeNeighbourhood(BlockMakeJob *data, v3s16 blockpos);
	void saveSector(MapSector *sector, SaveRun &run);
	void reportSave(SaveRun &run);
	// Runs a metadata write; a failure is logged and answered false.
	static bool tryWrite(const char *what, const std::function<void()> &write);

	u64 m_map_seed = 0;
	std::string m_world_dir;
	bool m_saving_enabled = false;
	bool m_meta_dirty = true;

	BlockDatabase m_database;
	// Rows written since beginSave, by block, kept until COMMIT so that blocks unloaded in
	// the meantime are not lost when it fails.
	std::map<v3s16, std::string> m_batch;
	// Rows whose commit failed and whose block has left memory; written again by the next
	// save and read in place of the database row meanwhile.
	std::map<v3s16, std::string> m_uncommitted;
	// Legacy files to delete once the transaction that moved their blocks commits.
	std::vector<std::string> m_pending_removals;
	// Corrupt rows that could not be copied aside yet; their rows are not overwritten.
	std::map<v3s16, std::string> m_corrupt_rows;
};
