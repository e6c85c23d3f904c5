// For targets of the command decoders: a table of decoders by command number, run on one
// received command the way a dispatch would, and the round-trip check of their results.
#pragma once

#include <string>

#include "network/conexceptions.h"
#include "network/packet.h"
#include "server/protocol.h"
#include "support/fuzztarget.h"
#include "util/exceptions.h"

struct FuzzDecoder {
	u16 command;
	void (*decode)(const u8 *data, u32 size);
};

inline std::string fuzzBytesOf(const SharedBuffer<u8> &b)
{
	return std::string(reinterpret_cast<const char *>(*b), b.getSize());
}

// Decoding, encoding and decoding again must give the same bytes the second time.
template <auto Decode, auto Encode> void fuzzRoundTrip(const u8 *data, u32 size)
{
	const std::string once = fuzzBytesOf(Encode(Decode(data, size)));
	const std::string twice =
	    fuzzBytesOf(Encode(Decode(reinterpret_cast<const u8 *>(once.data()), once.size())));
	fuzzCheck(once == twice, "a decoded command does not encode and decode back");
}

// The decoders only ever end in their own exceptions; anything else aborts the run.
template <size_t N>
void fuzzDispatch(const FuzzDecoder (&decoders)[N], const uint8_t *data, size_t size)
{
	if (size < 2 || size > con::MAX_MESSAGE_SIZE)
		return;
	const u16 number = commandNumber(data);
	for (const FuzzDecoder &d : decoders) {
		if (d.command != number)
			continue;
		try {
			d.decode(data, static_cast<u32>(size));
		} catch (const SerializationError &) {
		} catch (const con::InvalidIncomingDataException &) {
		}
	}
}

template <size_t N> std::vector<std::string> fuzzSeedsOf(const SharedBuffer<u8> (&seeds)[N])
{
	std::vector<std::string> out;
	for (const SharedBuffer<u8> &s : seeds)
		out.push_back(fuzzBytesOf(s));
	return out;
}
