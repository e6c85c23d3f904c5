/*
 * Converts a pointed-at target to and from a compact binary record and compares or prints it. The
 * record is a version byte, a type byte and then a payload whose form the type selects, so the
 * writer and the reader must agree on the same switch. Reading goes through an exact-length
 * helper, which turns a cut-short stream into an exception.
 */
#include "util/pointedthing.h"

#include <istream>
#include <ostream>

#include "util/exceptions.h"
#include "util/serialize.h"

namespace
{
// Reads exactly n bytes (n at most 12) or throws; the stream readers would read zeros.
void readExact(std::istream &is, u8 *buf, std::streamsize n)
{
	is.read(reinterpret_cast<char *>(buf), n);
	// gcount tells how many bytes really arrived, so a partial read is caught too.
	if (is.gcount() != n)
		throw SerializationError("PointedThing: stream ended early");
}

std::string coords(v3s16 p)
{
	return std::to_string(p.X) + "," + std::to_string(p.Y) + "," + std::to_string(p.Z);
}
} // namespace

std::string PointedThing::dump() const
{
	switch (type) {
	case POINTEDTHING_NOTHING:
		return "[nothing]";
	case POINTEDTHING_NODE:
		return "[node under=" + coords(node_under) + " above=" + coords(node_above) + "]";
	case POINTEDTHING_OBJECT:
		return "[object " + std::to_string(object_id) + "]";
	}
	return "[unknown PointedThing]";
}

void PointedThing::serialize(std::ostream &os) const
{
	// The largest record is a node: 2 header bytes plus two positions of 6 bytes each, 14 in all.
	u8 buf[14];
	writeU8(buf, 0);
	writeU8(buf + 1, type);
	size_t size = 2;
	if (type == POINTEDTHING_NODE) {
		writeV3S16(buf + 2, node_under);
		writeV3S16(buf + 8, node_above);
		size = 14;
	} else if (type == POINTEDTHING_OBJECT) {
		writeS16(buf + 2, object_id);
		size = 4;
	}
	os.write(reinterpret_cast<const char *>(buf), size);
}

void PointedThing::deSerialize(std::istream &is)
{
	u8 buf[12];
	readExact(is, buf, 1);
	if (buf[0] != 0)
		throw SerializationError("unsupported PointedThing version");
	readExact(is, buf, 1);
	// Reusing buf is fine here, as the version has been checked. Fields that the new type does not
	// use keep their earlier values.
	type = static_cast<PointedThingType>(buf[0]);
	switch (type) {
	case POINTEDTHING_NOTHING:
		return;
	case POINTEDTHING_NODE:
		readExact(is, buf, 12);
		node_under = readV3S16(buf);
		node_above = readV3S16(buf + 6);
		return;
	case POINTEDTHING_OBJECT:
		readExact(is, buf, 2);
		object_id = readS16(buf);
		return;
	}
	throw SerializationError("unsupported PointedThingType");
}

bool PointedThing::operator!=(const PointedThing &other) const
{
	if (type != other.type)
		return true;
	switch (type) {
	case POINTEDTHING_NODE:
		return node_under != other.node_under || node_above != other.node_above;
	case POINTEDTHING_OBJECT:
		return object_id != other.object_id;
	// Two values without a payload are equal once their types match.
	default:
		return false;
	}
}
