// A block's stored objects, as read from disk.
#include "map/staticobject.h"
#include "support/roundtrip.h"

namespace
{
std::string readThenWrite(std::istream &is)
{
	StaticObjectList list;
	list.deSerialize(is);
	fuzzCheck(list.size() <= StaticObjectList::MAX_OBJECTS,
	          "more objects than the count holds");
	return serialized(list);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return roundTripTarget(data, size, readThenWrite);
}

std::vector<std::string> fuzzSeeds()
{
	StaticObjectList list;
	list.insert(0, StaticObject(7, v3f(10.5f, -20, 3000), "item data"));
	list.insert(0, StaticObject(1, v3f(0, 0, 0), ""));
	list.insert(12, StaticObject(2, v3f(-1, 2, -3), std::string(300, 'x')));
	return {serialized(list)};
}
