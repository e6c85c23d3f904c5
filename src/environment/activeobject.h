// What the server's and the client's moving objects share: the object id, the type ids that
// name each kind on both sides, and the message by which a server object tells clients
// about itself.
#pragma once

#include <map>
#include <string>

#include "util/irrlichttypes.h"

// Type ids, the same on the server and the client.
enum ActiveObjectType : u8 {
	ACTIVEOBJECT_TYPE_INVALID = 0,
	ACTIVEOBJECT_TYPE_TEST = 1,
	ACTIVEOBJECT_TYPE_ITEM = 2,
	ACTIVEOBJECT_TYPE_RAT = 3,
	ACTIVEOBJECT_TYPE_OERKKI1 = 4,
	ACTIVEOBJECT_TYPE_FIREFLY = 5,
	ACTIVEOBJECT_TYPE_MOBV2 = 6,
	ACTIVEOBJECT_TYPE_LUAENTITY = 7,
	// Players are never stored in blocks, so this id has no factory.
	ACTIVEOBJECT_TYPE_PLAYER = 100,
};

struct ActiveObjectMessage {
	explicit ActiveObjectMessage(u16 id_ = 0, bool reliable_ = true,
	                             const std::string &data_ = "")
	    : id(id_), reliable(reliable_), data(data_)
	{
	}

	// The sending object.
	u16 id;
	bool reliable;
	// For every kind but the test object: a u8 command, then the command's fields.
	std::string data;
};

class ActiveObject
{
public:
	explicit ActiveObject(u16 id) : m_id(id) {}
	virtual ~ActiveObject() = default;

	// 0 until the environment gives the object an id (1 ... 65535).
	u16 getId() const { return m_id; }
	void setId(u16 id) { m_id = id; }

	virtual u8 getType() const = 0;

protected:
	u16 m_id;
};

// Whether `id` can be given to a new object: not 0 and not a key of `objects`.
template <typename T> bool isFreeObjectId(u16 id, const std::map<u16, T *> &objects)
{
	return id != 0 && objects.find(id) == objects.end();
}

// The lowest free id (1 ... 65535), 0 when every one is taken.
template <typename T> u16 findFreeObjectId(const std::map<u16, T *> &objects)
{
	u32 candidate = 1;
	for (const auto &entry : objects) {
		if (entry.first < candidate)
			continue;
		if (entry.first > candidate)
			break;
		candidate++;
	}
	return candidate > 65535 ? 0 : static_cast<u16>(candidate);
}
