// The id-name table stored with every map block.
#include "content/nameidmapping.h"
#include "support/roundtrip.h"

namespace
{
std::string readThenWrite(std::istream &is)
{
	NameIdMapping mapping;
	mapping.deSerialize(is);
	std::ostringstream os(std::ios::binary);
	mapping.serialize(os);
	return os.str();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	checkRoundTrip(fuzzInput(data, size), readThenWrite);
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	NameIdMapping mapping;
	mapping.set(0, "stone");
	mapping.set(126, "air");
	mapping.set(2048, "dirt_with_grass");
	std::ostringstream os(std::ios::binary);
	mapping.serialize(os);
	return {os.str()};
}
