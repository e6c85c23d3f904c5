/*
 * Admits objects into the live set, keeps a stored copy of the storable ones in the map block
 * where they stand, and hands item operations on to the map and the scripts. A dropped item runs
 * the full path: addItemObject builds the object, addActiveObjectRaw settles its id and enters it
 * in m_objects, then storeStaticCopy writes the copy. The object's m_static_exists and
 * m_static_block record where that copy lies, and the deactivation code finds it through them.
 * takeOut is the way back out, but it leaves the entry in m_objects for the caller to erase.
 */
#include "environment/serverenvironment.h"

#include <cmath>

#include "environment/content_sao.h"
#include "environment/serverobject.h"
#include "environment/serverremoteplayer.h"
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
const char *const ADD_RAW = "ServerEnvironment::addActiveObjectRaw(): ";

// A block stores at most this many bytes of one object's static data (a u16 length).
const size_t STATIC_DATA_MAX = 65535;
} // namespace

ServerEnvironment::ServerEnvironment(ServerMap *map, lua_State *L, IGameDef *gamedef,
                                     IBackgroundBlockEmerger *emerger)
    : m_map(map), m_script(L), m_gamedef(gamedef), m_block_emerger(emerger)
{
}

u16 ServerEnvironment::addActiveObject(ServerActiveObject *object)
{
	ASSERT(object);
	return addActiveObjectRaw(object, true);
}

u16 ServerEnvironment::addActiveObjectRaw(ServerActiveObject *object, bool set_changed)
{
	ASSERT(object);
	if (object->getId() == 0) {
		// Id 0 stands for no id, both on an object and as the result of the search, so it can
		// double as the failure value returned to the caller.
		const u16 new_id = findFreeObjectId(m_objects);
		if (new_id == 0) {
			errorstream << ADD_RAW << "no free ids available" << std::endl;
			if (object->environmentDeletes())
				delete object;
			return 0;
		}
		object->setId(new_id);
	} else {
		verbosestream << ADD_RAW << "supplied with id " << object->getId() << std::endl;
	}
	const u16 id = object->getId();
	// A preset id may already belong to a live object; overwriting that entry would lose the older
	// object, so the newcomer is refused.
	if (!isFreeObjectId(id, m_objects)) {
		errorstream << ADD_RAW << "id is not free (" << id << ")" << std::endl;
		// The caller must go by the returned 0: its pointer is dead if the environment deletes
		// this kind of object.
		if (object->environmentDeletes())
			delete object;
		return 0;
	}
	m_objects[id] = object;
	// A pending flag left from an earlier stay would make every step skip the object.
	object->m_pending_deactivation = false;
	verbosestream << ADD_RAW << "Added id=" << id << "; there are now " << m_objects.size()
	              << " active objects." << std::endl;

	// The id and the m_objects entry are in place before the scripts and the object hear of it.
	// The stored copy comes last, so it holds the state that addedToEnvironment leaves.
	scriptapi_add_object_reference(m_script, object);
	object->addedToEnvironment();
	if (object->isStaticAllowed())
		storeStaticCopy(object, set_changed);
	return id;
}

void ServerEnvironment::storeStaticCopy(ServerActiveObject *object, bool set_changed)
{
	const u16 id = object->getId();
	const StaticObject s_obj(object->getType(), object->getBasePosition(),
	                         object->getStaticData());
	// 65535 bytes still fit, 65536 do not. A refused object stays active and merely gets no copy.
	if (s_obj.data.size() > STATIC_DATA_MAX) {
		errorstream << ADD_RAW << "static data of id=" << id
		            << " type=" << static_cast<int>(s_obj.type) << " is "
		            << s_obj.data.size() << " bytes (over 65535); not storing it statically"
		            << std::endl;
		return;
	}
	const v3s16 blockpos = blockPosOfNode(worldPosToNodePos(s_obj.pos, BS));
	MapBlock *block = m_map->findBlock(blockpos);
	if (block == nullptr) {
		errorstream << ADD_RAW << "could not find block for storing id=" << id
		            << " statically" << std::endl;
		return;
	}
	StaticObjectList &list = block->m_static_objects;
	// A copy left under this id belongs to an object deleted earlier; it is activated with
	// the block later instead of being taken for the new object's.
	auto orphan = list.m_active.find(id);
	if (orphan != list.m_active.end()) {
		list.m_stored.push_back(orphan->second);
		list.m_active.erase(orphan);
	}
	list.insert(id, s_obj);
	// These two go together: removal and deactivation look for the copy in m_static_block whenever
	// m_static_exists is true.
	object->m_static_exists = true;
	object->m_static_block = blockpos;
	if (set_changed)
		block->markModified(MapBlock::WRITE_NEEDED, "addActiveObjectRaw");
}

ServerActiveObject *ServerEnvironment::getActiveObject(u16 id)
{
	auto it = m_objects.find(id);
	return it == m_objects.end() ? nullptr : it->second;
}

void ServerEnvironment::takeOut(ServerActiveObject *object)
{
	// The object is told first, while its script reference still exists, and deletion comes last
	// because both earlier calls use the object.
	object->removingFromEnvironment();
	scriptapi_rm_object_reference(m_script, object);
	if (object->environmentDeletes())
		delete object;
}

bool ServerEnvironment::emergeBlock(v3s16 blockpos)
{
	try {
		return m_map->emergeBlock(blockpos, false) != nullptr;
	} catch (FileNotGoodException &) {
		// The stored row cannot be read safely: nothing may be put there.
		return false;
	}
}

u16 ServerEnvironment::addItemObject(v3f pos, const std::string &itemstring)
{
	return addActiveObject(new ItemSAO(this, pos, itemstring));
}

bool ServerEnvironment::craftItemOnPlaceOnGround(const std::string &name,
                                                 ServerActiveObject *placer, v3f pos,
                                                 bool &callback_exists)
{
	return scriptapi_craftitem_on_place_on_ground(m_script, name, placer, pos, callback_exists);
}

bool ServerEnvironment::craftItemOnDrop(const std::string &name, ServerActiveObject *dropper,
                                        v3f pos, bool &callback_exists)
{
	return scriptapi_craftitem_on_drop(m_script, name, dropper, pos, callback_exists);
}

bool ServerEnvironment::craftItemOnUse(const std::string &name, ServerActiveObject *user,
                                       const PointedThing &pointed, bool &callback_exists)
{
	return scriptapi_craftitem_on_use(m_script, name, user, pointed, callback_exists);
}

ServerActiveObject *ServerEnvironment::getPlayerObject(Player *player)
{
	// A server's players are also its objects.
	return dynamic_cast<ServerRemotePlayer *>(player);
}

v3f ServerEnvironment::getObjectBasePosition(ServerActiveObject *obj)
{
	return obj->getBasePosition();
}
