// What a player points at (nothing, a node face or an active object), as the client sends
// it with every interaction and the server reads it back.
#pragma once

#include <iosfwd>
#include <string>

#include "util/irrlichttypes.h"

// A fixed underlying type, because a value read from the wire is stored before it is
// checked and may be out of range.
enum PointedThingType : u8 {
	POINTEDTHING_NOTHING = 0,
	POINTEDTHING_NODE = 1,
	POINTEDTHING_OBJECT = 2,
};

struct PointedThing {
	PointedThingType type = POINTEDTHING_NOTHING;
	// For a node: the node that was hit, and the one on the side of the hit face (where a
	// placed node would go). Node positions.
	v3s16 node_under;
	v3s16 node_above;
	// For an object: its active-object id on the wire's 16 bits; -1 otherwise. Ids of
	// 32768 and above therefore show as negative.
	s16 object_id = -1;

	// Text for logs: "[nothing]", "[node under=x,y,z above=x,y,z]", "[object id]".
	std::string dump() const;
	// Writes 2, 14 or 4 bytes.
	void serialize(std::ostream &os) const;
	// Throws SerializationError for a version other than 0, an unknown type (the type
	// field then holds it) or a stream that ends before the record does.
	void deSerialize(std::istream &is);

	// Only the fields that the type uses are compared.
	bool operator!=(const PointedThing &other) const;
	bool operator==(const PointedThing &other) const { return !(*this != other); }
};
