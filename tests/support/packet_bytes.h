// Byte-buffer helpers for transport tests: build a buffer from listed bytes and show one as
// spaced lower-case hex, so a mismatch prints the datagram.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>

#include "util/irrlichttypes.h"
#include "util/pointer.h"

inline SharedBuffer<u8> bytesOf(std::initializer_list<u8> bytes)
{
	return SharedBuffer<u8>(bytes.begin(), static_cast<u32>(bytes.size()));
}

// A buffer of `size` bytes where byte i is i mod 251, so shifted or reordered data shows.
inline SharedBuffer<u8> patternBytes(u32 size, u32 seed = 0)
{
	SharedBuffer<u8> b(size);
	for (u32 i = 0; i < size; i++)
		b[i] = static_cast<u8>((i + seed) % 251);
	return b;
}

// "12 34 56"; empty for an empty buffer.
inline std::string hexOf(const u8 *data, u32 size)
{
	std::string s;
	char byte[4];
	for (u32 i = 0; i < size; i++) {
		snprintf(byte, sizeof(byte), "%02x", data[i]);
		if (i > 0)
			s += ' ';
		s += byte;
	}
	return s;
}

inline std::string hexOf(const SharedBuffer<u8> &b)
{
	return hexOf(*b, b.getSize());
}
