/*
 * Turns a list of static objects into bytes and back. An object sits either in m_stored, without
 * an id, or in m_active under a nonzero id. Writing merges both into one counted run, and reading
 * puts everything into m_stored, so ids do not survive a round trip. An object that cannot be
 * encoded, or that exceeds the limit, is logged and left out while the rest are still written.
 */
#include "map/staticobject.h"

#include <sstream>

#include "util/debug.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/serialize.h"

namespace
{
constexpr u8 LIST_VERSION = 0;

// One object's bytes, or false (logged) when it cannot be written.
bool serializeOne(const StaticObject &obj, std::string &out)
{
	std::ostringstream os(std::ios_base::binary);
	try {
		obj.serialize(os);
	} catch (SerializationError &e) {
		errorstream << "StaticObjectList::serialize(): leaving out an object of type "
		            << static_cast<int>(obj.type) << " with " << obj.data.size()
		            << " bytes of static data: " << e.what() << std::endl;
		return false;
	}
	out = os.str();
	return true;
}
} // namespace

void StaticObject::serialize(std::ostream &os) const
{
	// The data is encoded first, so a refused object writes nothing at all.
	const std::string encoded_data = serializeString(data);
	writeU8(os, type);
	writeV3FMilli(os, pos);
	os << encoded_data;
}

void StaticObject::deSerialize(std::istream &is)
{
	const char *cut = "StaticObject::deSerialize: input ended early";
	type = readU8(is);
	checkNotEnded(is, cut);
	pos = readV3FMilli(is);
	checkNotEnded(is, cut);
	data = deSerializeString(is);
}

void StaticObjectList::insert(u16 id, const StaticObject &obj)
{
	if (id == 0) {
		m_stored.push_back(obj);
		return;
	}
	if (m_active.count(id) != 0) {
		dstream << "ERROR: StaticObjectList::insert(): "
		        << "id already exists" << std::endl;
		assertionFailed("0", __FILE__, __LINE__, "StaticObjectList::insert");
	}
	m_active[id] = obj;
}

void StaticObjectList::remove(u16 id)
{
	ASSERT(id != 0);
	if (m_active.erase(id) == 0)
		dstream << "WARNING: StaticObjectList::remove(): id=" << id << " not found"
		        << std::endl;
}

void StaticObjectList::serialize(std::ostream &os) const
{
	std::string objects;
	size_t count = 0;
	// The count rises only after an object's bytes are appended, so a refused one takes no slot
	// under MAX_OBJECTS.
	auto add = [&](const StaticObject &obj) {
		if (count == MAX_OBJECTS) {
			errorstream << "StaticObjectList::serialize(): more than " << MAX_OBJECTS
			            << " objects; leaving out one of type "
			            << static_cast<int>(obj.type) << std::endl;
			return;
		}
		std::string one;
		if (!serializeOne(obj, one))
			return;
		objects += one;
		count++;
	};
	// Stored objects go first, so at the limit the active ones are dropped before them.
	for (const StaticObject &obj : m_stored)
		add(obj);
	for (const auto &entry : m_active)
		add(entry.second);
	// The header has to wait for the loops: with 2 stored and 3 active objects, one of them
	// refused, the count must be 4.
	writeU8(os, LIST_VERSION);
	writeU16(os, static_cast<u16>(count));
	os << objects;
}

void StaticObjectList::deSerialize(std::istream &is)
{
	const char *cut = "StaticObjectList::deSerialize: input ended early";
	// Written as 0 and never checked: there has only ever been one list format.
	readU8(is);
	checkNotEnded(is, cut);
	const u16 count = readU16(is);
	checkNotEnded(is, cut);
	for (u16 i = 0; i < count; i++) {
		StaticObject obj;
		obj.deSerialize(is);
		// Appends without clearing, so earlier entries stay, as do objects read before an
		// exception.
		m_stored.push_back(obj);
	}
}
