// The id-name table stored with every map block.
#include "content/nameidmapping.h"
#include "support/roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return roundTripTarget(data, size, readThenWriteValue<NameIdMapping>);
}

std::vector<std::string> fuzzSeeds()
{
	NameIdMapping mapping;
	mapping.set(0, "stone");
	mapping.set(126, "air");
	mapping.set(2048, "dirt_with_grass");
	return {serialized(mapping)};
}
