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
	SharedBuffer<u8> b(header_size + data.getSize());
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
	BufferedPacket p(SharedBuffer<u8>(BASE_HEADER_SIZE + data.size));
	writeBaseHeader(*p.data, protocol_id, sender_peer_id, channel);
	if (data.size > 0)
		memcpy(&p.data[BASE_HEADER_SIZE], data.data, data.size);
	p.address = address;
	return p;
}

BufferedPacket makeReliableDatagram(const Address &address, ByteRange body, u16 seqnum,
                                    u32 protocol_id, u16 sender_peer_id, u8 channel)
{
	constexpr u32 headers = BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE;
	BufferedPacket p(SharedBuffer<u8>(headers + body.size));
	writeBaseHeader(*p.data, protocol_id, sender_peer_id, channel);
	writeU8(&p.data[OFFSET_TYPE], TYPE_RELIABLE);
	writeU16(&p.data[OFFSET_SEQNUM], seqnum);
	if (body.size > 0)
		memcpy(&p.data[headers], body.data, body.size);
	p.address = address;
	return p;
}

SharedBuffer<u8> makeOriginalPacket(const SharedBuffer<u8> &data)
{
	SharedBuffer<u8> b = withHeader(ORIGINAL_HEADER_SIZE, data);
	writeU8(&b[0], TYPE_ORIGINAL);
	return b;
}

std::vector<SharedBuffer<u8>> makeSplitPacket(const SharedBuffer<u8> &data, u32 chunksize_max,
                                              u16 split_seqnum)
{
	ASSERT(chunksize_max > SPLIT_HEADER_SIZE);
	ASSERT(data.getSize() > 0);
	const u32 chunk_data = chunksize_max - SPLIT_HEADER_SIZE;
	const u32 chunk_count = chunkCountFor(data.getSize(), chunk_data);
	ASSERT(chunk_count <= 65535);

	std::vector<SharedBuffer<u8>> chunks;
	chunks.reserve(chunk_count);
	for (u32 start = 0; start < data.getSize(); start += chunk_data) {
		const u32 len = std::min(chunk_data, data.getSize() - start);
		SharedBuffer<u8> chunk(SPLIT_HEADER_SIZE + len);
		writeU8(&chunk[0], TYPE_SPLIT);
		writeU16(&chunk[1], split_seqnum);
		writeU16(&chunk[5], static_cast<u16>(chunks.size()));
		memcpy(&chunk[SPLIT_HEADER_SIZE], &data[start], len);
		chunks.push_back(chunk);
	}
	// The count goes in once every chunk is made.
	for (SharedBuffer<u8> &chunk : chunks)
		writeU16(&chunk[3], static_cast<u16>(chunks.size()));
	return chunks;
}

std::vector<SharedBuffer<u8>> makeAutoSplitPacket(const SharedBuffer<u8> &data, u32 chunksize_max,
                                                  u16 &split_seqnum)
{
	if (data.getSize() + ORIGINAL_HEADER_SIZE <= chunksize_max)
		return {makeOriginalPacket(data)};
	std::vector<SharedBuffer<u8>> chunks = makeSplitPacket(data, chunksize_max, split_seqnum);
	split_seqnum++;
	return chunks;
}

SharedBuffer<u8> makeReliablePacket(const SharedBuffer<u8> &data, u16 seqnum)
{
	SharedBuffer<u8> b = withHeader(RELIABLE_HEADER_SIZE, data);
	writeU8(&b[0], TYPE_RELIABLE);
	writeU16(&b[1], seqnum);
	return b;
}

bool seqnum_higher(u16 higher, u16 lower)
{
	if (lower > higher)
		return lower - higher > 32767;
	if (higher > lower)
		return higher - lower <= 32767;
	return false;
}

} // namespace con
