// The transport's wire format as named constants, and the pure builders of its packets.
// All multi-byte fields are big-endian. The builders copy into new buffers and check nothing
// about the bytes they are given: received packets are checked by the receive path.
#pragma once

#include <vector>

#include "util/irrlichttypes.h"
#include "util/pointer.h"

class Address;

namespace con
{

struct BufferedPacket;

// Datagram = base header (protocol id u32, sender peer id u16, channel u8) + body.
constexpr u32 BASE_HEADER_SIZE = 7;
constexpr u32 MAX_PACKET_SIZE = 512; // whole datagram, all headers included
// Offsets within a whole datagram.
constexpr u32 OFFSET_PROTOCOL_ID = 0;
constexpr u32 OFFSET_PEER_ID = 4;
constexpr u32 OFFSET_CHANNEL = 6;
constexpr u32 OFFSET_TYPE = 7;
constexpr u32 OFFSET_SEQNUM = 8; // RELIABLE sequence number or SPLIT split number

// The first body byte.
enum PacketType : u8 {
	TYPE_CONTROL = 0,  // u8 control type, then its fields
	TYPE_ORIGINAL = 1, // the payload to the end (may be empty)
	TYPE_SPLIT = 2,    // u16 split number, u16 chunk count, u16 chunk number, chunk bytes
	TYPE_RELIABLE = 3, // u16 sequence number, then one CONTROL, ORIGINAL or SPLIT body
};

// The byte after TYPE_CONTROL.
enum ControlType : u8 {
	CONTROLTYPE_ACK = 0,         // u16 acknowledged sequence number
	CONTROLTYPE_SET_PEER_ID = 1, // u16 the id the receiver is to use
	CONTROLTYPE_PING = 2,
	CONTROLTYPE_DISCO = 3,
};

constexpr u32 RELIABLE_HEADER_SIZE = 3; // type, sequence number
constexpr u32 ORIGINAL_HEADER_SIZE = 1; // type
constexpr u32 SPLIT_HEADER_SIZE = 7;    // type, split number, chunk count, chunk number
constexpr u32 CONTROL_HEADER_SIZE = 2;  // type, control type
constexpr u32 ACK_PACKET_SIZE = 4;      // type, control type, u16
constexpr u32 SET_PEER_ID_PACKET_SIZE = 4;

constexpr u16 PEER_ID_INEXISTENT = 0; // no id yet, or unknown sender
constexpr u16 PEER_ID_SERVER = 1;
constexpr u8 CHANNEL_COUNT = 3;

// Every sequence counter starts here, so the first wrap comes early in every connection.
constexpr u16 SEQNUM_INITIAL = 65500;
constexpr u16 SEQNUM_MAX = 65535;

// The largest payload the transport sends or reassembles (16 MiB).
constexpr u32 MAX_MESSAGE_SIZE = 16 * 1024 * 1024;

// Largest chunk packet (split header + chunk bytes) the sender makes, and so the chunk
// bytes per SPLIT datagram.
constexpr u32 MAX_UNRELIABLE_CHUNK_PACKET = MAX_PACKET_SIZE - BASE_HEADER_SIZE;
constexpr u32 MAX_RELIABLE_CHUNK_PACKET = MAX_UNRELIABLE_CHUNK_PACKET - RELIABLE_HEADER_SIZE;
constexpr u32 UNRELIABLE_CHUNK_DATA = MAX_UNRELIABLE_CHUNK_PACKET - SPLIT_HEADER_SIZE; // 498
constexpr u32 RELIABLE_CHUNK_DATA = MAX_RELIABLE_CHUNK_PACKET - SPLIT_HEADER_SIZE;     // 495

// Chunks a payload of MAX_MESSAGE_SIZE needs; more in one split is refused.
constexpr u32 chunkCountFor(u32 size, u32 chunk_data)
{
	return (size + chunk_data - 1) / chunk_data;
}
constexpr u32 MAX_RELIABLE_CHUNK_COUNT = chunkCountFor(MAX_MESSAGE_SIZE, RELIABLE_CHUNK_DATA);
constexpr u32 MAX_UNRELIABLE_CHUNK_COUNT = chunkCountFor(MAX_MESSAGE_SIZE, UNRELIABLE_CHUNK_DATA);

// Bytes owned elsewhere (a receive slot, a stored datagram); valid while their owner is.
struct ByteRange {
	const u8 *data = nullptr;
	u32 size = 0;

	// The bytes from `offset` on; `offset` must not exceed the size.
	ByteRange from(u32 offset) const { return {data + offset, size - offset}; }
	u8 operator[](u32 i) const { return data[i]; }
};

inline ByteRange rangeOf(const SharedBuffer<u8> &b)
{
	return {*b, b.getSize()};
}

// Writes the base header into the BASE_HEADER_SIZE bytes at `dest`.
void writeBaseHeader(u8 *dest, u32 protocol_id, u16 sender_peer_id, u8 channel);

// Both headers in front of a reliable datagram's inner body.
constexpr u32 RELIABLE_DATAGRAM_HEADERS = BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE;
// Writes the base header, TYPE_RELIABLE and `seqnum` into the RELIABLE_DATAGRAM_HEADERS
// bytes at `dest`.
void writeReliableHeaders(u8 *dest, u32 protocol_id, u16 sender_peer_id, u8 channel, u16 seqnum);

// Base header followed by a copy of `data`, addressed to `address`; times 0.
BufferedPacket makePacket(const Address &address, const SharedBuffer<u8> &data, u32 protocol_id,
                          u16 sender_peer_id, u8 channel);
BufferedPacket makePacket(const Address &address, ByteRange data, u32 protocol_id,
                          u16 sender_peer_id, u8 channel);
// makePacket of makeReliablePacket(body, seqnum), built in one buffer.
BufferedPacket makeReliableDatagram(const Address &address, ByteRange body, u16 seqnum,
                                    u32 protocol_id, u16 sender_peer_id, u8 channel);

// TYPE_ORIGINAL followed by a copy of `data`.
SharedBuffer<u8> makeOriginalPacket(const SharedBuffer<u8> &data);

// One SPLIT packet per chunk, in chunk order, each at most `chunksize_max` bytes.
// `data` must not be empty and must fit in 65535 chunks.
std::vector<SharedBuffer<u8>> makeSplitPacket(const SharedBuffer<u8> &data, u32 chunksize_max,
                                              u16 split_seqnum);

// One ORIGINAL when it fits into `chunksize_max`, else the chunks of makeSplitPacket with
// `split_seqnum`, which then advances by one (wrapping).
std::vector<SharedBuffer<u8>> makeAutoSplitPacket(const SharedBuffer<u8> &data, u32 chunksize_max,
                                                  u16 &split_seqnum);

// The packets of makeAutoSplitPacket appended to `packets`, each after `headroom` bytes
// left unwritten for headers the caller puts in front.
void appendAutoSplitPacketsAfter(u32 headroom, std::vector<SharedBuffer<u8>> &packets,
                                 const SharedBuffer<u8> &data, u32 chunksize_max,
                                 u16 &split_seqnum);

// TYPE_RELIABLE, the sequence number, then a copy of `data`.
SharedBuffer<u8> makeReliablePacket(const SharedBuffer<u8> &data, u16 seqnum);

// True when `higher` comes after `lower` in the wrapping sequence order. Of two values
// exactly 32768 apart the smaller counts as the higher.
bool seqnum_higher(u16 higher, u16 lower);

} // namespace con
