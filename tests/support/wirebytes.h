// Helpers for tests of binary records: bytes written as hex text, hex shown back for
// readable mismatches, a record's serialised bytes, and a node made of three given bytes.
#pragma once

#include <cctype>
#include <sstream>
#include <string>

#include "map/mapnode.h"
#include "support/packet_bytes.h"

// "00 0b B8" -> the three bytes; blanks are ignored.
inline std::string bytesFromHex(const std::string &hex)
{
	std::string out;
	std::string digits;
	for (char c : hex) {
		if (std::isspace(static_cast<unsigned char>(c)))
			continue;
		digits += c;
		if (digits.size() == 2) {
			out += static_cast<char>(std::stoi(digits, nullptr, 16));
			digits.clear();
		}
	}
	return out;
}

inline std::string hexOfBytes(const std::string &bytes)
{
	return hexOf(reinterpret_cast<const u8 *>(bytes.data()), static_cast<u32>(bytes.size()));
}

// The node with exactly these bytes; unlike the constructor it does not encode a content id.
inline MapNode rawNode(u8 param0, u8 param1, u8 param2)
{
	MapNode n;
	n.param0 = param0;
	n.param1 = param1;
	n.param2 = param2;
	return n;
}

// Anything with serialize (std::ostream &).
template <typename T> std::string serializedBytes(const T &value)
{
	std::ostringstream os(std::ios::binary);
	value.serialize(os);
	return os.str();
}

// Anything with deSerialize (std::istream &).
template <typename T> void readBytes(T &value, const std::string &bytes)
{
	std::istringstream is(bytes, std::ios::binary);
	value.deSerialize(is);
}
