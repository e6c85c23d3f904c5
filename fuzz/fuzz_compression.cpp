// Both decompressors on hostile input, into a stream and into a buffer. The first byte
// picks the serialisation version (below 11 the run-length form, else zlib); the rest is
// the compressed data.
#include <sstream>

#include "support/fuzztarget.h"
#include "util/compression.h"
#include "util/exceptions.h"

namespace
{
// Callers pass their record's size as the limit; this one keeps inputs fast.
const size_t OUTPUT_LIMIT = 1024 * 1024;

std::string compressed(const std::string &plain, u8 version)
{
	SharedBuffer<u8> buffer(plain.size());
	for (size_t i = 0; i < plain.size(); i++)
		buffer[i] = plain[i];
	std::ostringstream os(std::ios::binary);
	compress(buffer, os, version);
	return os.str();
}

std::string decompressed(const std::string &data, u8 version)
{
	std::istringstream is(data, std::ios::binary);
	std::ostringstream os(std::ios::binary);
	decompress(is, os, version, OUTPUT_LIMIT);
	return os.str();
}

// Into a buffer of exactly `room` bytes; false when it was refused.
bool decompressedInto(const std::string &data, u8 version, size_t room, std::string &out)
{
	std::istringstream is(data, std::ios::binary);
	std::string buffer(room, '\0');
	try {
		buffer.resize(decompress(is, reinterpret_cast<u8 *>(&buffer[0]), room, version));
	} catch (SerializationError &) {
		return false;
	}
	out = buffer;
	return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const u8 version = data[0];
	std::string plain;
	try {
		plain = decompressed(fuzzInput(data + 1, size - 1), version);
	} catch (SerializationError &) {
		return 0;
	}
	fuzzCheck(plain.size() <= OUTPUT_LIMIT, "output over the limit");
	fuzzCheck(decompressed(compressed(plain, version), version) == plain,
	          "round trip changed the data");
	const std::string input = fuzzInput(data + 1, size - 1);
	std::string into;
	fuzzCheck(decompressedInto(input, version, plain.size(), into) && into == plain,
	          "a buffer of the output's size gave other bytes");
	fuzzCheck(plain.empty() || !decompressedInto(input, version, plain.size() - 1, into),
	          "a buffer too small was filled without an error");
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	const std::string texts[] = {"", "a", std::string(300, 'x'), "abcabcabc\n\0\xff"};
	std::vector<std::string> seeds;
	for (u8 version : {u8(10), u8(11), u8(25)})
		for (const std::string &text : texts)
			seeds.push_back(std::string(1, char(version)) + compressed(text, version));
	return seeds;
}
