// A block's stored objects, as read from disk.
#include "map/staticobject.h"
#include "support/roundtrip.h"
#include "support/sameobjects.h"

namespace
{
StaticObjectList read(const std::string &bytes)
{
	StaticObjectList list;
	std::istringstream is(bytes, std::ios::binary);
	list.deSerialize(is);
	return list;
}
} // namespace

// Read objects write back to the same objects, their positions as near as the format holds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	StaticObjectList first;
	try {
		first = read(fuzzInput(data, size));
	} catch (SerializationError &) {
		return 0;
	}
	fuzzCheck(first.size() <= StaticObjectList::MAX_OBJECTS,
	          "more objects than the count holds");
	fuzzCheck(sameObjects(first, read(serialized(first))), "objects changed in a round trip");
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	StaticObjectList list;
	list.insert(0, StaticObject(7, v3f(10.5f, -20, 3000), "item data"));
	list.insert(0, StaticObject(1, v3f(0, 0, 0), ""));
	list.insert(12, StaticObject(2, v3f(-1, 2, -3), std::string(300, 'x')));
	return {serialized(list)};
}
