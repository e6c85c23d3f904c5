/*
 * Packs up to three bytes at a time into a 24-bit group and reads it off from the top as six-bit
 * indices into the alphabet.
 */
#include "util/base64.h"

#include <algorithm>

namespace
{
const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(const u8 *bytes, size_t length)
{
	std::string out;
	// The exact length, rounded up: 20 bytes give (80 + 2) / 3 = 27.
	out.reserve((length * 4 + 2) / 3);
	for (size_t i = 0; i < length; i += 3) {
		const size_t n = std::min<size_t>(3, length - i);
		u32 group = static_cast<u32>(bytes[i]) << 16;
		if (n > 1)
			group |= static_cast<u32>(bytes[i + 1]) << 8;
		if (n > 2)
			group |= bytes[i + 2];
		// n bytes carry 8n bits: n + 1 characters of six bits each.
		for (size_t c = 0; c <= n; c++)
			out += ALPHABET[(group >> (18 - 6 * c)) & 0x3F];
	}
	return out;
}
