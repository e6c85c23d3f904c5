// Per-channel packet stores of the transport: reliable datagrams kept in sequence order
// (sent and unacknowledged, or received ahead of their turn) and the reassembly of split
// payloads. Used on the connection thread only, so nothing here is locked. Both stores
// count the bytes they hold so the connection can bound what a peer makes it keep.
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include "network/packet.h"
#include "network/socket.h"
#include "util/irrlichttypes.h"
#include "util/pointer.h"

namespace con
{

// One whole datagram, base header included, kept for resending or reordering.
struct BufferedPacket {
	BufferedPacket() = default;
	explicit BufferedPacket(SharedBuffer<u8> d) : data(std::move(d)) {}

	// These read the header: valid on datagrams at least that long (the stores check).
	u16 getPeerId() const;
	u8 getChannel() const;
	u8 getType() const;
	u16 getSeqnum() const; // RELIABLE sequence number, or SPLIT split number

	SharedBuffer<u8> data;
	f32 time = 0.0f;      // seconds since last sent (outgoing)
	f32 totaltime = 0.0f; // seconds since first stored (outgoing)
	Address address;      // destination (outgoing) or sender (incoming)
};

// RELIABLE datagrams with distinct sequence numbers, each higher (seqnum_higher) than the
// one before it.
class ReliablePacketBuffer
{
public:
	// The packet must be a RELIABLE datagram (asserted: only our own code inserts).
	// Throws AlreadyExistsException "Same seqnum in list" and changes nothing when the
	// number is present.
	void insert(BufferedPacket p);

	// Both throw NotFoundException "Buffer is empty" on an empty buffer.
	u16 getFirstSeqnum() const;
	BufferedPacket popFirst();
	// Throws NotFoundException "seqnum not found in buffer".
	BufferedPacket popSeqnum(u16 seqnum);

	// Adds `dtime` seconds to every packet's time and total time.
	void incrementTimeouts(f32 dtime);
	// Thresholds are inclusive (>=).
	void resetTimedOuts(f32 timeout);
	bool anyTotaltimeReached(f32 timeout) const;
	std::vector<BufferedPacket> getTimedOuts(f32 timeout) const;

	u32 size() const { return static_cast<u32>(m_list.size()); }
	bool empty() const { return m_list.empty(); }
	// Sum of the datagram sizes held.
	u64 bytesHeld() const { return m_bytes; }
	// The memory held: the bytes, and RELIABLE_ACCOUNTING_OVERHEAD per datagram.
	u64 bytesCharged() const;

private:
	std::list<BufferedPacket>::iterator find(u16 seqnum);
	BufferedPacket take(std::list<BufferedPacket>::iterator it);

	std::list<BufferedPacket> m_list;
	// Nodes of packets taken out, emptied and kept (a few) so that a steady stream of
	// inserts and takes allocates nothing.
	std::list<BufferedPacket> m_spare;
	u64 m_bytes = 0;
};

// One payload being reassembled.
struct IncomingSplitPacket {
	std::map<u16, SharedBuffer<u8>> chunks; // chunk number -> bytes after the 14 header bytes
	u16 chunk_count = 0;                    // from the first chunk received
	f32 time = 0.0f; // age in seconds, advanced for unreliable entries only
	bool reliable = false;
	u64 bytes = 0;  // sum of the chunk sizes held
	u64 serial = 0; // creation order across all buffers; the lowest is the oldest
};

// What the allocator adds to a heap block of `bytes`: an 8-byte header and the rounding to
// 16 bytes, 32 bytes at the least (the C library of the 64-bit platforms we run on).
constexpr u32 heapBlockCost(size_t bytes)
{
	return bytes + 8 <= 32 ? 32 : static_cast<u32>((bytes + 8 + 15) / 16 * 16);
}
// Links a node of a balanced tree (std::map) or of a list carries before its value.
constexpr size_t TREE_NODE_LINKS = 4 * sizeof(void *);
constexpr size_t LIST_NODE_LINKS = 2 * sizeof(void *);

// What the stores hold beyond the bytes they count, so that a flood of tiny chunks meets the
// budget at its real cost (144 bytes per chunk on 64-bit platforms, 8.5 times a one-byte
// chunk's bytes). A chunk: its tree node (number and buffer handle) and the allocator's
// share of the bytes' own block with the buffer's reference count at its head, charged as
// two smallest blocks, which covers the count and the rounding.
constexpr u32 CHUNK_ACCOUNTING_OVERHEAD =
    heapBlockCost(TREE_NODE_LINKS + sizeof(std::pair<const u16, SharedBuffer<u8>>)) +
    heapBlockCost(sizeof(std::atomic<u32>)) + heapBlockCost(0);
// A payload being reassembled: its tree node, and its node in the table by age.
constexpr u32 SPLIT_ENTRY_ACCOUNTING_OVERHEAD =
    heapBlockCost(TREE_NODE_LINKS + sizeof(std::pair<const u16, IncomingSplitPacket>)) +
    heapBlockCost(TREE_NODE_LINKS + sizeof(std::pair<const u64, u16>));
// A reliable datagram: its list node, and its reference count and the allocator's share
// of its bytes' block, charged as for a chunk.
constexpr u32 RELIABLE_ACCOUNTING_OVERHEAD =
    heapBlockCost(LIST_NODE_LINKS + sizeof(BufferedPacket)) +
    heapBlockCost(sizeof(std::atomic<u32>)) + heapBlockCost(0);

// Returned by oldestUnreliableSerial when there is no unreliable entry.
constexpr u64 NO_UNRELIABLE_SPLIT = ~u64(0);

// Split sequence number -> payload being reassembled.
class IncomingSplitBuffer
{
public:
	// Stores one SPLIT datagram's chunk; returns the whole payload once its last chunk is
	// in (the entry is then gone), else an empty buffer. The datagram must be a SPLIT one
	// with its full header (asserted: the receive path filters first). A chunk number not
	// below the entry's count, or a count of 0, throws InvalidIncomingDataException; a
	// duplicate chunk throws AlreadyExistsException "Chunk already in buffer"; a new
	// entry with more chunks than MAX_MESSAGE_SIZE needs, or a chunk taking an entry's
	// bytes over MAX_MESSAGE_SIZE, throws PeerLimitException. After a throw nothing of
	// that chunk is stored, and a refused entry is removed whole.
	SharedBuffer<u8> insert(const BufferedPacket &p, bool reliable);
	// The same for a SPLIT body alone (the datagram without its base header), read in place.
	SharedBuffer<u8> insert(ByteRange body, bool reliable);

	// Ages unreliable entries by `dtime` seconds and removes those whose age reaches
	// `timeout` (>=). Reliable entries never expire: the sender resends their chunks.
	void removeUnreliableTimedOuts(f32 dtime, f32 timeout);

	// Removes the oldest incomplete unreliable entry; false when there is none.
	bool removeOldestUnreliable();
	// The creation serial of that entry, comparable between buffers; NO_UNRELIABLE_SPLIT
	// when there is none.
	u64 oldestUnreliableSerial() const;

	u32 size() const { return static_cast<u32>(m_entries.size()); }
	// Sum of the chunk bytes held in all entries.
	u64 bytesHeld() const { return m_bytes; }
	// Number of chunks held in all entries (empty ones included).
	u64 chunksHeld() const { return m_chunks; }
	// The memory held: the bytes, CHUNK_ACCOUNTING_OVERHEAD per chunk and
	// SPLIT_ENTRY_ACCOUNTING_OVERHEAD per entry.
	u64 bytesCharged() const;

private:
	using Entries = std::map<u16, IncomingSplitPacket>;

	Entries::iterator create(u16 seqnum, u16 chunk_count, bool reliable);
	static void warnOnMismatch(const IncomingSplitPacket &sp, u16 chunk_count, bool reliable);
	void erase(Entries::iterator it);
	// The stored chunks with `last`, chunk number `last_num`, in its place among them.
	static SharedBuffer<u8> reassemble(const IncomingSplitPacket &sp, u16 last_num,
	                                   ByteRange last);

	Entries m_entries;
	// Unreliable entries by creation serial, so eviction finds the oldest at once.
	std::map<u64, u16> m_unreliable_by_age;
	u64 m_bytes = 0;
	u64 m_chunks = 0;
};

} // namespace con
