/*
 * Builds outgoing packets, each in a newly allocated buffer and with no state kept between calls.
 * Bodies come first: a payload becomes one ORIGINAL or a run of SPLIT chunks, and may then be
 * wrapped as RELIABLE. makePacket or makeReliableDatagram puts the base header in front by copying
 * the body once more. The headroom variant avoids that copy: it leaves space before each body,
 * which writeBaseHeader or writeReliableHeaders can fill in place.
 */
#include "network/packet.h"

#include <algorithm>
#include <cstring>

#include "network/packetbuffer.h"
#include "network/socket.h"
#include "util/debug.h"
#include "util/serialize.h"

namespace con
{

namespace
{
// A new buffer of `header_size` bytes (left for the caller) followed by a copy of `data`.
SharedBuffer<u8> withHeader(u32 header_size, const SharedBuffer<u8> &data)
{
	// The header bytes hold no defined value until the caller writes every one of them.
	SharedBuffer<u8> b = SharedBuffer<u8>::uninitialised(header_size + data.getSize());
	// With empty data, index header_size would lie past the end of the buffer.
	if (data.getSize() > 0)
		memcpy(&b[header_size], *data, data.getSize());
	return b;
}
} // namespace

void writeBaseHeader(u8 *dest, u32 protocol_id, u16 sender_peer_id, u8 channel)
{
	writeU32(dest + OFFSET_PROTOCOL_ID, protocol_id);
	writeU16(dest + OFFSET_PEER_ID, sender_peer_id);
	writeU8(dest + OFFSET_CHANNEL, channel);
}

BufferedPacket makePacket(const Address &address, const SharedBuffer<u8> &data, u32 protocol_id,
                          u16 sender_peer_id, u8 channel)
{
	return makePacket(address, rangeOf(data), protocol_id, sender_peer_id, channel);
}

BufferedPacket makePacket(const Address &address, ByteRange data, u32 protocol_id,
                          u16 sender_peer_id, u8 channel)
{
	BufferedPacket p(SharedBuffer<u8>::uninitialised(BASE_HEADER_SIZE + data.size));
	writeBaseHeader(*p.data, protocol_id, sender_peer_id, channel);
	if (data.size > 0)
		memcpy(&p.data[BASE_HEADER_SIZE], data.data, data.size);
	p.address = address;
	return p;
}

void writeReliableHeaders(u8 *dest, u32 protocol_id, u16 sender_peer_id, u8 channel, u16 seqnum)
{
	writeBaseHeader(dest, protocol_id, sender_peer_id, channel);
	writeU8(dest + OFFSET_TYPE, TYPE_RELIABLE);
	writeU16(dest + OFFSET_SEQNUM, seqnum);
}

// Copies the body once, where makeReliablePacket followed by makePacket would copy it twice: a
// 100-byte body lands at offset 10 of a 110-byte datagram.
BufferedPacket makeReliableDatagram(const Address &address, ByteRange body, u16 seqnum,
                                    u32 protocol_id, u16 sender_peer_id, u8 channel)
{
	BufferedPacket p(SharedBuffer<u8>::uninitialised(RELIABLE_DATAGRAM_HEADERS + body.size));
	writeReliableHeaders(*p.data, protocol_id, sender_peer_id, channel, seqnum);
	if (body.size > 0)
		memcpy(&p.data[RELIABLE_DATAGRAM_HEADERS], body.data, body.size);
	p.address = address;
	return p;
}

namespace
{
SharedBuffer<u8> originalPacketAfter(u32 headroom, const SharedBuffer<u8> &data)
{
	SharedBuffer<u8> b = withHeader(headroom + ORIGINAL_HEADER_SIZE, data);
	writeU8(&b[headroom], TYPE_ORIGINAL);
	return b;
}

void appendSplitPacketsAfter(u32 headroom, std::vector<SharedBuffer<u8>> &chunks,
                             const SharedBuffer<u8> &data, u32 chunksize_max, u16 split_seqnum)
{
	ASSERT(chunksize_max > SPLIT_HEADER_SIZE);
	ASSERT(data.getSize() > 0);
	// With a limit of 505 each chunk carries up to 498 bytes, so 1000 bytes make three chunks of
	// 498, 498 and 4.
	const u32 chunk_data = chunksize_max - SPLIT_HEADER_SIZE;
	const u32 chunk_count = chunkCountFor(data.getSize(), chunk_data);
	// Count and number travel as u16, so a larger split would be truncated on the wire.
	ASSERT(chunk_count <= 65535);

	chunks.reserve(chunks.size() + chunk_count);
	u16 chunk_num = 0;
	for (u32 start = 0; start < data.getSize(); start += chunk_data, chunk_num++) {
		const u32 len = std::min(chunk_data, data.getSize() - start);
		SharedBuffer<u8> chunk =
		    SharedBuffer<u8>::uninitialised(headroom + SPLIT_HEADER_SIZE + len);
		u8 *header = &chunk[headroom];
		writeU8(header, TYPE_SPLIT);
		writeU16(header + 1, split_seqnum);
		writeU16(header + 3, static_cast<u16>(chunk_count));
		writeU16(header + 5, chunk_num);
		memcpy(header + SPLIT_HEADER_SIZE, &data[start], len);
		chunks.push_back(std::move(chunk));
	}
}
} // namespace

SharedBuffer<u8> makeOriginalPacket(const SharedBuffer<u8> &data)
{
	return originalPacketAfter(0, data);
}

std::vector<SharedBuffer<u8>> makeSplitPacket(const SharedBuffer<u8> &data, u32 chunksize_max,
                                              u16 split_seqnum)
{
	std::vector<SharedBuffer<u8>> chunks;
	appendSplitPacketsAfter(0, chunks, data, chunksize_max, split_seqnum);
	return chunks;
}

std::vector<SharedBuffer<u8>> makeAutoSplitPacket(const SharedBuffer<u8> &data, u32 chunksize_max,
                                                  u16 &split_seqnum)
{
	std::vector<SharedBuffer<u8>> packets;
	appendAutoSplitPacketsAfter(0, packets, data, chunksize_max, split_seqnum);
	return packets;
}

void appendAutoSplitPacketsAfter(u32 headroom, std::vector<SharedBuffer<u8>> &packets,
                                 const SharedBuffer<u8> &data, u32 chunksize_max, u16 &split_seqnum)
{
	// The limit leaves headroom out. At 505, a payload of 504 bytes goes as one ORIGINAL, and one
	// of 505 is split into 498 and 7.
	if (data.getSize() + ORIGINAL_HEADER_SIZE <= chunksize_max) {
		packets.push_back(originalPacketAfter(headroom, data));
		return;
	}
	appendSplitPacketsAfter(headroom, packets, data, chunksize_max, split_seqnum);
	// Advanced only after a real split, so payloads sent whole use up no split number.
	split_seqnum++;
}

SharedBuffer<u8> makeReliablePacket(const SharedBuffer<u8> &data, u16 seqnum)
{
	SharedBuffer<u8> b = withHeader(RELIABLE_HEADER_SIZE, data);
	writeU8(&b[0], TYPE_RELIABLE);
	writeU16(&b[1], seqnum);
	return b;
}

// The operands widen to int, so the differences are exact. With higher 5 and lower 65530 the
// difference is 65525, over 32767, which means the counter wrapped and 5 is later.
bool seqnum_higher(u16 higher, u16 lower)
{
	if (lower > higher)
		return lower - higher > 32767;
	if (higher > lower)
		return higher - lower <= 32767;
	return false;
}

} // namespace con
