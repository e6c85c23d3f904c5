// Objects kept inside a map block while they are not active: their type, position and
// static data, stored with the block on disk and handed back to the environment later.
#pragma once

#include <istream>
#include <list>
#include <map>
#include <ostream>
#include <string>

#include "util/irrlichttypes.h"

struct StaticObject {
	// Active object type id.
	u8 type = 0;
	// World units (10 per node).
	v3f pos;
	std::string data;

	StaticObject() = default;
	StaticObject(u8 a_type, v3f a_pos, const std::string &a_data)
	    : type(a_type), pos(a_pos), data(a_data)
	{
	}

	// u8 type, position as three fixed-point s32 (× 1000), data with a u16 length. Throws
	// SerializationError, writing nothing, when the data is longer than 65535 bytes.
	void serialize(std::ostream &os) const;
	// Throws SerializationError when the input ends early.
	void deSerialize(std::istream &is);
};

// A block's stored objects. Used only by the thread that holds the map.
class StaticObjectList
{
public:
	// The count on disk is 16 bits.
	static constexpr size_t MAX_OBJECTS = 65535;

	// Id 0 appends to m_stored; another id goes to m_active, where it must not be yet (an
	// assertion fails otherwise).
	void insert(u16 id, const StaticObject &obj);
	// Takes `id` (not 0, asserted) out of m_active; a missing id is only logged.
	void remove(u16 id);
	size_t size() const { return m_stored.size() + m_active.size(); }

	// u8 version 0, u16 count, then m_stored in order and m_active by ascending id. Objects
	// that cannot be written (data over 65535 bytes, or beyond MAX_OBJECTS) are left out
	// with an error line, and the count covers only what is written; never throws.
	void serialize(std::ostream &os) const;
	// Appends every object read to m_stored: ids are not stored. Throws SerializationError
	// when the input ends early; the objects read before stay.
	void deSerialize(std::istream &is);

	// Objects without an id, in insertion order: everything read from disk and whatever
	// the environment stores without one.
	std::list<StaticObject> m_stored;
	// Stored copies of active objects, by object id.
	std::map<u16, StaticObject> m_active;
};
