// The check most targets make: what a reader accepted, our writer writes in a form that
// reads back to the same thing.
#pragma once

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/fuzztarget.h"
#include "util/exceptions.h"

// Reads `input` and writes what was read; throws SerializationError (or another exception
// the reader documents, caught by the caller) to refuse it.
using ReadThenWrite = std::function<std::string(std::istream &is)>;

// What the value's serialize writes.
template <typename T> std::string serialized(const T &value)
{
	std::ostringstream os(std::ios::binary);
	value.serialize(os);
	return os.str();
}

// The reader and writer of a plain value type.
template <typename T> std::string readThenWriteValue(std::istream &is)
{
	T value;
	value.deSerialize(is);
	return serialized(value);
}

// What `input` reads and writes to; false when the reader refuses it, which is fine.
inline bool readsAndWrites(const std::string &input, const ReadThenWrite &read_then_write,
                           std::string &written)
{
	try {
		std::istringstream is(input, std::ios::binary);
		written = read_then_write(is);
		return true;
	} catch (SerializationError &) {
		return false;
	}
}

// Accepted input is written; that text must be accepted too (any exception escapes) and
// written again unchanged.
inline void checkRoundTrip(const std::string &input, const ReadThenWrite &read_then_write)
{
	std::string once;
	if (!readsAndWrites(input, read_then_write, once))
		return;
	std::istringstream again(once, std::ios::binary);
	fuzzCheck(read_then_write(again) == once, "what was written does not read back the same");
}

// For formats with fractions as truncated thousandths: a value read and written again may
// lose a thousandth each time (65.436 reads as 65.435997 and writes as 65435), so only the
// shape must hold: what was written reads back and writes to as many bytes.
inline void checkRoundTripShape(const std::string &input, const ReadThenWrite &read_then_write)
{
	std::string once;
	if (!readsAndWrites(input, read_then_write, once))
		return;
	std::istringstream again(once, std::ios::binary);
	fuzzCheck(read_then_write(again).size() == once.size(),
	          "what was written does not read back to the same shape");
}

// The whole of a target whose check is the round trip.
inline int roundTripTarget(const uint8_t *data, size_t size, const ReadThenWrite &read_then_write)
{
	checkRoundTrip(fuzzInput(data, size), read_then_write);
	return 0;
}

// Splits an input into parts, each prefixed by its u16 length (big-endian); a last part
// cut short keeps what there is.
inline std::vector<std::string> splitParts(const uint8_t *data, size_t size)
{
	std::vector<std::string> parts;
	size_t at = 0;
	while (at + 2 <= size) {
		const size_t length = (size_t(data[at]) << 8) | data[at + 1];
		at += 2;
		const size_t take = std::min(length, size - at);
		parts.push_back(fuzzInput(data + at, take));
		at += take;
	}
	return parts;
}

// The inverse of splitParts, for seeds.
inline std::string joinParts(const std::vector<std::string> &parts)
{
	std::string out;
	for (const std::string &part : parts) {
		out += char(part.size() >> 8);
		out += char(part.size() & 0xff);
		out += part.substr(0, 0xffff);
	}
	return out;
}
