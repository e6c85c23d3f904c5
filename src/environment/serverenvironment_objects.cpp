// The environment's active objects after they entered: queries for the clients, removal, and
// the way between the active set and the stored objects of map blocks.
#include <algorithm>
#include <iomanip>
#include <vector>

#include "environment/serverenvironment.h"
#include "environment/serverobject.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "map/staticobject.h"
#include "script/scriptapi.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/utility.h"

namespace
{

// A block keeps at most this many objects, stored and active copies together.
constexpr size_t MAX_BLOCK_OBJECTS = 49;
// What one stored object's data may hold on disk.
constexpr size_t MAX_STATIC_DATA = 65535;

v3s16 blockOfWorldPos(v3f pos)
{
	return blockPosOfNode(worldPosToNodePos(pos, BS));
}

// Squared, so no square root is taken; double keeps the comparison exact for float inputs.
double distanceSq(v3f a, v3f b)
{
	const double dx = (double)a.X - b.X, dy = (double)a.Y - b.Y, dz = (double)a.Z - b.Z;
	return dx * dx + dy * dy + dz * dz;
}

// Moves the stored copy under `id` from the block's active map to its stored list, where the
// block's next activation finds it.
void moveCopyToStored(MapBlock *block, u16 id)
{
	StaticObjectList &list = block->m_static_objects;
	auto it = list.m_active.find(id);
	if (it == list.m_active.end())
		return;
	// The copy has to be pushed before the erase, which invalidates the iterator it is read
	// through.
	list.m_stored.push_back(it->second);
	list.m_active.erase(it);
}

} // namespace

// 20 bytes give two rows, the second with 4 bytes and 12 blank columns; 16 bytes give a full row
// and a blank one; no bytes give a single blank row.
void printHexDump(std::ostream &o, const std::string &data)
{
	const size_t linelength = 16;
	// Runs once past a full last row, so such data ends with a row of blank columns.
	for (size_t i0 = 0; i0 <= data.size(); i0 += linelength) {
		// Cannot wrap around, because the loop condition keeps i0 at or below the size; at i0
		// equal to the size the row length is 0.
		const size_t thislinelength = std::min(linelength, data.size() - i0);
		for (size_t di = 0; di < linelength; di++) {
			// Going through u8 keeps bytes from 128 up at two digits where char is signed; without
			// it they would be sign-extended to eight.
			if (di < thislinelength)
				o << std::hex << std::setw(2) << std::setfill('0')
				  << (unsigned)(u8)data[i0 + di] << std::dec << " ";
			else
				o << "   ";
		}
		o << " ";
		for (size_t di = 0; di < thislinelength; di++) {
			const u8 c = (u8)data[i0 + di];
			o << ((c >= 32 && c <= 127) ? (char)c : '.');
		}
		o << std::endl;
	}
}

// Turns two expected failures into null, so that a loop over many objects or blocks can skip one
// and go on.
MapBlock *ServerEnvironment::emergeBlockOrNull(v3s16 blockpos, bool allow_generate)
{
	try {
		return m_map->emergeBlock(blockpos, allow_generate);
	} catch (const FileNotGoodException &e) {
		errorstream << "ServerEnvironment: cannot emerge block " << positionString(blockpos)
		            << ": " << e.what() << std::endl;
		return nullptr;
	} catch (const InvalidPositionException &) {
		// Beyond the map's limit: there is no block to be had; the caller says so.
		return nullptr;
	}
}

std::set<u16> ServerEnvironment::getObjectsInsideRadius(v3f pos, float radius)
{
	std::set<u16> objects;
	// The bound is inclusive: with radius 30 it is 900, and an object 18 and 24 units away along
	// two axes has 324 + 576 = 900 and is found.
	const double radius_sq = (double)radius * radius;
	for (const auto &entry : m_objects)
		if (distanceSq(entry.second->getBasePosition(), pos) <= radius_sq)
			objects.insert(entry.first);
	return objects;
}

void ServerEnvironment::getAddedActiveObjects(v3s16 pos, s16 radius,
                                              const std::set<u16> &current_objects,
                                              std::set<u16> &added_objects)
{
	const v3f pos_f = nodePosToWorldPos(pos);
	// The radius comes in nodes while base positions are in world units: 5 nodes become 50 units,
	// compared as 2500.
	const double radius_f = radius * BS;
	for (const auto &entry : m_objects) {
		ServerActiveObject *obj = entry.second;
		if (obj == nullptr || obj->m_removed)
			continue;
		if (!obj->unlimitedTransferDistance() &&
		    distanceSq(obj->getBasePosition(), pos_f) > radius_f * radius_f)
			continue;
		if (current_objects.count(entry.first) != 0)
			continue;
		// Ids are added to what the set already holds; it is not cleared here.
		added_objects.insert(entry.first);
	}
}

void ServerEnvironment::getRemovedActiveObjects(v3s16 pos, s16 radius,
                                                const std::set<u16> &current_objects,
                                                std::set<u16> &removed_objects)
{
	const v3f pos_f = nodePosToWorldPos(pos);
	const double radius_f = radius * BS;
	// Walks the client's ids instead of m_objects, so that ids whose object has already gone are
	// reported too.
	for (u16 id : current_objects) {
		ServerActiveObject *obj = getActiveObject(id);
		if (obj == nullptr) {
			infostream << "ServerEnvironment::getRemovedActiveObjects():"
			           << " object in current_objects is NULL" << std::endl;
			removed_objects.insert(id);
			continue;
		}
		// Reported whatever the distance, and tested before the unlimited-distance exemption:
		// removeRemovedObjects keeps a removed object in place for as long as a client knows it.
		if (obj->m_removed) {
			removed_objects.insert(id);
			continue;
		}
		if (obj->unlimitedTransferDistance())
			continue;
		if (distanceSq(obj->getBasePosition(), pos_f) >= radius_f * radius_f)
			removed_objects.insert(id);
	}
}

ActiveObjectMessage ServerEnvironment::getActiveObjectMessage()
{
	if (m_object_messages.size() == 0)
		return ActiveObjectMessage(0);
	return m_object_messages.popFront();
}

// Works in stages: a removed object loses its stored copy at once, but the object and its id stay
// until no client knows it. Ids are collected and erased after the loop, since erasing the current
// entry would break the iteration.
void ServerEnvironment::removeRemovedObjects()
{
	std::vector<u16> objects_to_remove;
	for (const auto &entry : m_objects) {
		const u16 id = entry.first;
		ServerActiveObject *obj = entry.second;
		if (obj == nullptr) {
			infostream << "NULL object found in ServerEnvironment"
			           << " while finding removed objects. id=" << id << std::endl;
			objects_to_remove.push_back(id);
			continue;
		}
		if (!obj->m_removed && !obj->m_pending_deactivation)
			continue;
		// Without this the block's next activation would bring the removed object back. If the
		// block cannot be emerged, m_static_exists stays true, and a later pass tries again as
		// long as clients keep the object here.
		if (obj->m_static_exists && obj->m_removed) {
			MapBlock *block = emergeBlockOrNull(obj->m_static_block, true);
			if (block != nullptr) {
				block->m_static_objects.remove(id);
				block->markModified(MapBlock::WRITE_NEEDED, "removeRemovedObjects");
				obj->m_static_exists = false;
			}
		}
		// While clients know the object its id must stay taken, or a new object could appear to
		// them under the same id.
		if (obj->m_known_by_count > 0)
			continue;
		// A deactivated object's copy waits under its id; once the id is free it must be
		// an ordinary stored object again.
		if (obj->m_pending_deactivation && !obj->m_removed && obj->m_static_exists) {
			MapBlock *block = m_map->findBlock(obj->m_static_block);
			if (block != nullptr)
				moveCopyToStored(block, id);
		}
		takeOut(obj);
		objects_to_remove.push_back(id);
	}
	for (u16 id : objects_to_remove)
		m_objects.erase(id);
}

ServerActiveObject *ServerEnvironment::createStoredObject(const StaticObject &s_obj)
{
	try {
		// Data the object's class cannot read throws; turning that into null lets the caller keep
		// the stored copy and carry on with the next one.
		return ServerActiveObject::create(s_obj.type, this, s_obj.pos, s_obj.data);
	} catch (const SerializationError &e) {
		errorstream << "ServerEnvironment::activateObjects(): " << e.what() << std::endl;
		return nullptr;
	}
}

void ServerEnvironment::activateObjects(MapBlock *block)
{
	if (block == nullptr || block->m_static_objects.m_stored.empty())
		return;
	std::list<StaticObject> &stored = block->m_static_objects.m_stored;
	const v3s16 blockpos = block->getPos();
	verbosestream << "ServerEnvironment::activateObjects(): "
	              << "activating objects of block " << positionString(blockpos) << " ("
	              << stored.size() << " objects)" << std::endl;
	// With 60 stored objects the last 11 are dropped and the first 49 go on. The block is marked
	// so that the shortened list is what gets written.
	if (stored.size() > MAX_BLOCK_OBJECTS) {
		errorstream << "suspiciously large amount of objects detected: " << stored.size()
		            << " in " << positionString(blockpos) << "; removing "
		            << stored.size() - MAX_BLOCK_OBJECTS << " of them." << std::endl;
		stored.resize(MAX_BLOCK_OBJECTS);
		block->markModified(MapBlock::WRITE_NEEDED,
		                    "stored list cleared in activateObjects due to large amount of "
		                    "objects");
	}
	std::list<StaticObject> to_activate;
	// The loop below needs a list of its own, because adding an object can change the static lists
	// of the block it stands on.
	to_activate.swap(stored);
	std::list<StaticObject> new_stored;
	for (const StaticObject &s_obj : to_activate) {
		ServerActiveObject *obj = createStoredObject(s_obj);
		if (obj == nullptr) {
			errorstream << "ServerEnvironment::activateObjects(): "
			            << "failed to create active object from static object "
			            << "in block " << positionString(s_obj.pos / BS)
			            << " type=" << (int)s_obj.type << " data:" << std::endl;
			printHexDump(verbosestream, s_obj.data);
			// An object that cannot be created goes back to the stored list with its data
			// unchanged.
			new_stored.push_back(s_obj);
			continue;
		}
		verbosestream << "ServerEnvironment::activateObjects(): "
		              << "activated static object pos=" << positionString(s_obj.pos / BS)
		              << " type=" << (int)s_obj.type << std::endl;
		// False, because the data came from a block's stored list: activation alone is no reason
		// to write the block again. The object gets a fresh id, and its copy is filed under that
		// id.
		addActiveObjectRaw(obj, false);
	}
	stored = new_stored;
}

void ServerEnvironment::deactivateFarObjects(bool force_delete)
{
	std::vector<u16> objects_to_remove;
	for (const auto &entry : m_objects) {
		ServerActiveObject *obj = entry.second;
		ASSERT(obj);
		// True means the object has been through takeOut, so its entry must go as well; erasing
		// waits until the loop is done.
		if (deactivateFarObject(entry.first, obj, force_delete))
			objects_to_remove.push_back(entry.first);
	}
	for (u16 id : objects_to_remove)
		m_objects.erase(id);
}

// Checks whether the object may leave, stores its copy, then either takes it out or flags it to
// wait for the clients. False covers three cases: it is not due, it could not be stored, or it is
// waiting.
bool ServerEnvironment::deactivateFarObject(u16 id, ServerActiveObject *obj, bool force_delete)
{
	// Unforced, objects that may not be stored stay active wherever they are, and an object
	// already waiting is not stored a second time.
	if (!force_delete && (!obj->isStaticAllowed() || obj->m_pending_deactivation))
		return false;
	// The current position decides, not m_static_block, so an object that has walked into an
	// active block stays.
	const v3s16 blockpos = blockOfWorldPos(obj->getBasePosition());
	if (!force_delete && m_active_block_set.contains(blockpos))
		return false;
	verbosestream << "ServerEnvironment::deactivateFarObjects(): "
	              << "deactivating object id=" << id << " on inactive block "
	              << positionString(blockpos) << std::endl;
	// Also decides how the copy is filed: under the object's own id while clients know it, under 0
	// when it leaves now.
	const bool pending_delete = obj->m_known_by_count > 0 && !force_delete;

	if (obj->isStaticAllowed()) {
		const StaticObject s_obj(obj->getType(), obj->getBasePosition(),
		                         obj->getStaticData());
		if (s_obj.data.size() > MAX_STATIC_DATA) {
			errorstream
			    << "ServerEnvironment::deactivateFarObjects(): static data of id=" << id
			    << " type=" << (int)s_obj.type << " is " << s_obj.data.size()
			    << " bytes (over " << MAX_STATIC_DATA << "); not storing it"
			    << std::endl;
			// Unforced, the object stays active and is tried again on the next call. When forced
			// it has to go, so the last copy that did fit is kept in its place.
			if (!force_delete)
				return false;
			keepOldCopyStored(id, obj);
		} else {
			switch (storeStatically(id, obj, s_obj, blockpos, pending_delete)) {
			case StoreResult::Stored:
				break;
			case StoreResult::BlockFull:
				// A full block turns this into a forced deletion, which overrides the waiting
				// below: the object goes even if clients still know it.
				force_delete = true;
				break;
			case StoreResult::NoBlock:
				// Unforced, the object stays active for a later attempt; forced, it is taken out
				// without a new copy.
				if (!force_delete) {
					errorstream << "ServerEnv: Could not find or generate "
					            << "a block for storing id=" << id
					            << " statically" << std::endl;
					return false;
				}
				break;
			}
		}
	}

	if (pending_delete && !force_delete) {
		verbosestream << "ServerEnvironment::deactivateFarObjects(): "
		              << "object id=" << id << " is known by clients"
		              << "; not deleting yet" << std::endl;
		// Steps skip the object from now on, and removeRemovedObjects takes it out once no client
		// knows it.
		obj->m_pending_deactivation = true;
		return false;
	}
	verbosestream << "ServerEnvironment::deactivateFarObjects(): "
	              << "object id=" << id << " is not known by clients"
	              << "; deleting" << std::endl;
	takeOut(obj);
	return true;
}

void ServerEnvironment::keepOldCopyStored(u16 id, ServerActiveObject *obj)
{
	if (!obj->m_static_exists)
		return;
	// No generating here: the copy was put into an existing block, and a newly made one would not
	// contain it.
	MapBlock *block = emergeBlockOrNull(obj->m_static_block, false);
	if (block == nullptr)
		return;
	moveCopyToStored(block, id);
	obj->m_static_exists = false;
}

// Compares with the old copy, removes it, then inserts the new one into the block at blockpos. The
// order matters: the comparison needs the old copy, and the removal frees its place before the
// limit is checked.
ServerEnvironment::StoreResult ServerEnvironment::storeStatically(u16 id, ServerActiveObject *obj,
                                                                  const StaticObject &s_obj,
                                                                  v3s16 blockpos,
                                                                  bool pending_delete)
{
	const char *reason = "deactivateFarObjects: Static data changed considerably";
	bool stays = false;
	bool changed = true;
	// An object without an earlier copy keeps the defaults, so its block is marked for writing.
	if (obj->m_static_exists) {
		stays = obj->m_static_block == blockpos;
		changed = staticCopyChanged(id, obj, s_obj);
	}
	// An object that stays in its block with the same data and hardly any movement does not cause
	// a write.
	const bool write = !stays || changed;
	if (obj->m_static_exists) {
		MapBlock *block = emergeBlockOrNull(obj->m_static_block, false);
		if (block != nullptr) {
			// In a block holding 49 objects, this one's old copy included, the count drops to 48
			// here and the new copy passes the limit below.
			block->m_static_objects.remove(id);
			obj->m_static_exists = false;
			if (write)
				block->markModified(MapBlock::WRITE_NEEDED, reason);
		}
	}

	// Generating is allowed, since the object may have moved to a place where no block exists yet.
	MapBlock *block = emergeBlockOrNull(blockpos, true);
	if (block == nullptr)
		return StoreResult::NoBlock;
	StaticObjectList &list = block->m_static_objects;
	if (list.size() >= MAX_BLOCK_OBJECTS) {
		errorstream << "ServerEnv: Trying to store id=" << id << " statically but block "
		            << positionString(blockpos) << " already contains " << list.size()
		            << " (over " << MAX_BLOCK_OBJECTS << ") objects."
		            << " Forcing delete." << std::endl;
		return StoreResult::BlockFull;
	}
	// The object keeps its id while it waits, so its copy must be found under that id when the
	// object is removed or finally taken out.
	if (pending_delete) {
		// An older object's copy left under this id belongs to the stored objects.
		moveCopyToStored(block, id);
		list.insert(id, s_obj);
	} else {
		// The object leaves now and its id becomes free; filed under 0, the copy cannot be taken
		// for that of the id's next owner.
		list.insert(0, s_obj);
	}
	if (write)
		block->markModified(MapBlock::WRITE_NEEDED, reason);
	obj->m_static_exists = true;
	obj->m_static_block = block->getPos();
	return StoreResult::Stored;
}

// Answers true whenever the old copy cannot be looked at, so doubt leads to a write and not to
// lost changes.
bool ServerEnvironment::staticCopyChanged(u16 id, ServerActiveObject *obj,
                                          const StaticObject &s_obj)
{
	MapBlock *block = emergeBlockOrNull(obj->m_static_block, false);
	if (block == nullptr)
		return true;
	const auto &active = block->m_static_objects.m_active;
	auto it = active.find(id);
	if (it == active.end()) {
		errorstream << "ServerEnvironment::deactivateFarObjects(): "
		            << "id=" << id << " m_static_exists=true but "
		            << "static data doesn't actually exist in "
		            << positionString(obj->m_static_block) << std::endl;
		return true;
	}
	// Data must match exactly, while movement has a tolerance: with a minimum of 2 the bound is 4,
	// so a move of 1.5 (2.25) is ignored and a move of 2 counts. A minimum of 0 makes even a
	// resting object count as changed.
	const double min_move = obj->getMinimumSavedMovement();
	return !(it->second.data == s_obj.data &&
	         distanceSq(it->second.pos, obj->getBasePosition()) < min_move * min_move);
}

// Active objects go first, then the copies in the blocks. An object that clients know is only
// flagged here and leaves later through removeRemovedObjects.
void ServerEnvironment::clearAllObjects()
{
	infostream << "ServerEnvironment::clearAllObjects(): "
	           << "Removing all active objects" << std::endl;
	std::vector<u16> objects_to_remove;
	for (const auto &entry : m_objects) {
		ServerActiveObject *obj = entry.second;
		if (obj->m_static_exists) {
			// Looks the block up without emerging it; copies in other loadable blocks are left to
			// clearStoredObjects at the end.
			MapBlock *block = m_map->findBlock(obj->m_static_block);
			if (block != nullptr) {
				block->m_static_objects.remove(entry.first);
				block->markModified(MapBlock::WRITE_NEEDED, "clearAllObjects");
				obj->m_static_exists = false;
			}
		}
		if (obj->m_known_by_count > 0) {
			obj->m_pending_deactivation = true;
			// This flag makes getRemovedActiveObjects report the object, so that clients are told
			// to forget it.
			obj->m_removed = true;
			continue;
		}
		takeOut(obj);
		objects_to_remove.push_back(entry.first);
	}
	for (u16 id : objects_to_remove)
		m_objects.erase(id);
	clearStoredObjects();
}

void ServerEnvironment::clearStoredObjects()
{
	const char *prefix = "ServerEnvironment::clearAllObjects(): ";
	infostream << prefix << "Listing all loadable blocks" << std::endl;
	std::vector<v3s16> loadable_blocks;
	m_map->listAllLoadableBlocks(loadable_blocks);
	infostream << prefix << "Done listing all loadable blocks: " << loadable_blocks.size()
	           << ", now clearing" << std::endl;
	// About ten progress lines: 250 blocks give an interval of 25. For fewer than 10 blocks the
	// division gives 0, and the minimum of 1 keeps the modulo below from dividing by zero.
	const size_t report_interval = std::max<size_t>(loadable_blocks.size() / 10, 1);
	size_t examined = 0, cleared_blocks = 0, cleared_objects = 0;
	for (v3s16 p : loadable_blocks) {
		MapBlock *block = emergeBlockOrNull(p, false);
		if (block == nullptr) {
			errorstream << prefix << "Failed to emerge block " << positionString(p)
			            << std::endl;
			// A block that cannot be emerged keeps its objects and is not counted as examined, so
			// the last percentage can stay below 100.
			continue;
		}
		StaticObjectList &list = block->m_static_objects;
		// Blocks without objects are left unmarked, which spares writing them. The count is taken
		// before the lists are emptied.
		if (list.size() != 0) {
			cleared_objects += list.size();
			list.m_stored.clear();
			list.m_active.clear();
			block->markModified(MapBlock::WRITE_NEEDED, "clearAllObjects");
			cleared_blocks++;
		}
		examined++;
		if (examined % report_interval == 0)
			infostream << prefix << "Cleared " << cleared_objects << " objects"
			           << " in " << cleared_blocks << " blocks ("
			           << (float)(100.0 * examined / loadable_blocks.size()) << "%)"
			           << std::endl;
	}
	infostream << prefix << "Finished: Cleared " << cleared_objects << " objects"
	           << " in " << cleared_blocks << " blocks" << std::endl;
}
