// What a client says it points at, with every interaction.
#include "support/roundtrip.h"
#include "util/pointedthing.h"

namespace
{
// Reads a pointed thing, dumps it only to run that code on the decoded values, and returns it
// written out again for the round-trip target to judge.
std::string readThenWrite(std::istream &is)
{
	PointedThing pointed;
	pointed.deSerialize(is);
	pointed.dump();
	return serialized(pointed);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return roundTripTarget(data, size, readThenWrite);
}

std::vector<std::string> fuzzSeeds()
{
	std::vector<std::string> seeds;
	PointedThing pointed;
	for (PointedThingType type :
	     {POINTEDTHING_NOTHING, POINTEDTHING_NODE, POINTEDTHING_OBJECT}) {
		// Every field is set for each type, so the type alone varies between seeds.
		pointed.type = type;
		pointed.node_under = v3s16(1, -2, 3);
		pointed.node_above = v3s16(1, -1, 3);
		pointed.object_id = 1234;
		seeds.push_back(serialized(pointed));
	}
	return seeds;
}
