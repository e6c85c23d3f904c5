// Helpers for tests of binary records: bytes written as hex text, hex shown back for
// readable mismatches, and a record's serialised bytes.
#pragma once

#include <cctype>
#include <sstream>
#include <string>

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
