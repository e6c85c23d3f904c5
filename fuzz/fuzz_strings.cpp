// The length-prefixed string readers on hostile input. The first byte picks the reader;
// the rest is read string after string until it ends, and each string read must write
// back to exactly the bytes it came from.
#include <sstream>

#include "support/fuzztarget.h"
#include "util/exceptions.h"
#include "util/serialize.h"

namespace
{
struct StringKind {
	std::string (*read_again)(std::istream &is);
};

std::string narrowAgain(std::istream &is)
{
	return serializeString(deSerializeString(is));
}

std::string longAgain(std::istream &is)
{
	return serializeLongString(deSerializeLongString(is));
}

std::string wideAgain(std::istream &is)
{
	return serializeWideString(deSerializeWideString(is));
}

const StringKind KINDS[] = {{narrowAgain}, {longAgain}, {wideAgain}};
const size_t KIND_COUNT = sizeof(KINDS) / sizeof(KINDS[0]);
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const StringKind &kind = KINDS[data[0] % KIND_COUNT];
	const std::string input = fuzzInput(data + 1, size - 1);
	std::istringstream is(input, std::ios::binary);
	size_t offset = 0;
	while (offset < input.size()) {
		std::string again;
		try {
			again = kind.read_again(is);
		} catch (SerializationError &) {
			return 0;
		}
		fuzzCheck(input.compare(offset, again.size(), again) == 0,
		          "a string read does not write back to its bytes");
		offset += again.size();
	}
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	return {
	    std::string(1, 0) + serializeString("") + serializeString("sign text"),
	    std::string(1, 1) + serializeLongString(std::string(70000, 'l')),
	    std::string(1, 2) + serializeWideString(L"w\u00e9\u4e2d") + serializeWideString(L""),
	};
}
