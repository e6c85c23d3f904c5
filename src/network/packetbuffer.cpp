/*
 * Holds a channel's packets until they can be used. ReliablePacketBuffer is a list sorted by
 * wrapping sequence number: insert finds the place, the pop methods hand a datagram out through
 * take, and the timeout methods serve resending. IncomingSplitBuffer gathers SPLIT chunks per
 * split number and returns the joined payload from the insert call that completes it. Its
 * m_entries and m_unreliable_by_age, and the byte and chunk counters, must change together, which
 * create, insert and erase see to.
 */
#include "network/packetbuffer.h"

#include <cstring>

#include "network/conexceptions.h"
#include "network/packet.h"
#include "util/debug.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/serialize.h"

namespace con
{

static_assert(TYPE_SPLIT == 2 && TYPE_RELIABLE == 3, "the assertion texts below spell them");

// Emptied list nodes a reliable store keeps for reuse: a full send window's worth.
constexpr size_t MAX_SPARE_NODES = 8;

u16 BufferedPacket::getPeerId() const
{
	return readU16(&data[OFFSET_PEER_ID]);
}
u8 BufferedPacket::getChannel() const
{
	return readU8(&data[OFFSET_CHANNEL]);
}
u8 BufferedPacket::getType() const
{
	return readU8(&data[OFFSET_TYPE]);
}
u16 BufferedPacket::getSeqnum() const
{
	return readU16(&data[OFFSET_SEQNUM]);
}

// Walks from the front to the first higher number and inserts before it: with 65534, 65535 and 1
// held, 0 goes just before 1. A duplicate throws before any member has changed.
void ReliablePacketBuffer::insert(BufferedPacket p)
{
	// clang-format off
	ASSERT(p.data.getSize() >= 7+3);
	// clang-format on
	u8 type = p.getType();
	ASSERT(type == 3);
	const u16 seqnum = p.getSeqnum();
	auto it = m_list.begin();
	for (; it != m_list.end(); ++it) {
		const u16 s = it->getSeqnum();
		if (s == seqnum)
			throw AlreadyExistsException("Same seqnum in list");
		if (seqnum_higher(s, seqnum))
			break;
	}
	// Read while p still owns its data, since both ways below move it out.
	m_bytes += p.data.getSize();
	if (m_spare.empty()) {
		m_list.insert(it, std::move(p));
		return;
	}
	// Relinking a spare node allocates nothing, and `it` stays valid, so the element before it is
	// the node just moved in.
	m_list.splice(it, m_spare, m_spare.begin());
	*std::prev(it) = std::move(p);
}

u16 ReliablePacketBuffer::getFirstSeqnum() const
{
	if (m_list.empty())
		throw NotFoundException("Buffer is empty");
	return m_list.front().getSeqnum();
}

BufferedPacket ReliablePacketBuffer::popFirst()
{
	if (m_list.empty())
		throw NotFoundException("Buffer is empty");
	return take(m_list.begin());
}

BufferedPacket ReliablePacketBuffer::popSeqnum(u16 seqnum)
{
	auto it = find(seqnum);
	if (it == m_list.end()) {
		nullout << "Not found" << std::endl;
		throw NotFoundException("seqnum not found in buffer");
	}
	return take(it);
}

void ReliablePacketBuffer::incrementTimeouts(f32 dtime)
{
	for (BufferedPacket &p : m_list) {
		p.time += dtime;
		p.totaltime += dtime;
	}
}

// Only time restarts; totaltime runs on for anyTotaltimeReached. Called before getTimedOuts with
// the same positive timeout, this would leave nothing for it to find.
void ReliablePacketBuffer::resetTimedOuts(f32 timeout)
{
	for (BufferedPacket &p : m_list) {
		if (p.time >= timeout)
			p.time = 0.0f;
	}
}

bool ReliablePacketBuffer::anyTotaltimeReached(f32 timeout) const
{
	for (const BufferedPacket &p : m_list) {
		if (p.totaltime >= timeout)
			return true;
	}
	return false;
}

std::vector<BufferedPacket> ReliablePacketBuffer::getTimedOuts(f32 timeout) const
{
	std::vector<BufferedPacket> timed_outs;
	for (const BufferedPacket &p : m_list) {
		if (p.time >= timeout)
			timed_outs.push_back(p);
	}
	return timed_outs;
}

std::list<BufferedPacket>::iterator ReliablePacketBuffer::find(u16 seqnum)
{
	for (auto it = m_list.begin(); it != m_list.end(); ++it) {
		if (it->getSeqnum() == seqnum)
			return it;
	}
	return m_list.end();
}

// `it` must point at a packet. The emptied node joins m_spare while that holds fewer than 8,
// otherwise it is freed.
BufferedPacket ReliablePacketBuffer::take(std::list<BufferedPacket>::iterator it)
{
	BufferedPacket p = std::move(*it);
	m_bytes -= p.data.getSize();
	if (m_spare.size() < MAX_SPARE_NODES)
		m_spare.splice(m_spare.begin(), m_list, it);
	else
		m_list.erase(it);
	return p;
}

u64 ReliablePacketBuffer::bytesCharged() const
{
	return m_bytes + (u64)m_list.size() * RELIABLE_ACCOUNTING_OVERHEAD;
}

namespace
{
constexpr u32 SPLIT_DATAGRAM_HEADER = BASE_HEADER_SIZE + SPLIT_HEADER_SIZE;

// Shared by all buffers, so that the oldest entry of all peers can be found.
std::atomic<u64> s_next_split_serial{0};

u32 maxChunkCount(bool reliable)
{
	return reliable ? MAX_RELIABLE_CHUNK_COUNT : MAX_UNRELIABLE_CHUNK_COUNT;
}
} // namespace

SharedBuffer<u8> IncomingSplitBuffer::insert(const BufferedPacket &p, bool reliable)
{
	const u32 headersize = SPLIT_DATAGRAM_HEADER;
	// Checked first because from() subtracts unsigned sizes, which would wrap on a datagram
	// shorter than the base header.
	ASSERT(p.data.getSize() >= headersize);
	return insert(rangeOf(p.data).from(BASE_HEADER_SIZE), reliable);
}

SharedBuffer<u8> IncomingSplitBuffer::insert(ByteRange body, bool reliable)
{
	ASSERT(body.size >= SPLIT_HEADER_SIZE);
	u8 type = body[0];
	ASSERT(type == 2);

	const u16 seqnum = readU16(body.data + 1);
	const u16 chunk_count = readU16(body.data + 3);
	const u16 chunk_num = readU16(body.data + 5);
	if (chunk_count == 0)
		throw InvalidIncomingDataException("Split packet with chunk count 0");

	auto it = m_entries.find(seqnum);
	if (it == m_entries.end()) {
		// A new entry is created only after these checks, so a refused chunk leaves no empty entry
		// behind.
		if (chunk_num >= chunk_count)
			throw InvalidIncomingDataException("Chunk number not below chunk count");
		if (chunk_count > maxChunkCount(reliable))
			throw PeerLimitException("Split packet has too many chunks");
		it = create(seqnum, chunk_count, reliable);
	}
	IncomingSplitPacket &sp = it->second;
	// A differing count or reliability is only logged and the entry's own values stay in force:
	// with a count of 3 stored, a chunk claiming number 4 of 9 is refused, while number 2 of 9 is
	// taken.
	warnOnMismatch(sp, chunk_count, reliable);
	if (chunk_num >= sp.chunk_count)
		throw InvalidIncomingDataException("Chunk number not below chunk count");
	const auto place = sp.chunks.lower_bound(chunk_num);
	if (place != sp.chunks.end() && place->first == chunk_num)
		throw AlreadyExistsException("Chunk already in buffer");

	const u32 size = body.size - SPLIT_HEADER_SIZE;
	// The whole entry goes, as its payload could no longer be completed within the limit; sp and
	// `it` dangle after erase.
	if (sp.bytes + size > MAX_MESSAGE_SIZE) {
		erase(it);
		throw PeerLimitException("Split packet larger than the message size limit");
	}
	const ByteRange chunk = body.from(SPLIT_HEADER_SIZE);
	// Held numbers are distinct and below chunk_count, so counting them is enough to know the set
	// is full. A split of one chunk completes here without being stored.
	if (sp.chunks.size() + 1 == sp.chunk_count) {
		// The last missing chunk goes straight into the payload, never stored on its own.
		SharedBuffer<u8> whole = reassemble(sp, chunk_num, chunk);
		// Only after reassemble, which reads the chunks that erase lets go.
		erase(it);
		return whole;
	}
	sp.chunks.emplace_hint(place, chunk_num, SharedBuffer<u8>(chunk.data, chunk.size));
	sp.bytes += size;
	m_bytes += size;
	m_chunks++;
	return SharedBuffer<u8>();
}

void IncomingSplitBuffer::removeUnreliableTimedOuts(f32 dtime, f32 timeout)
{
	for (auto &entry : m_entries) {
		if (!entry.second.reliable)
			entry.second.time += dtime;
	}
	for (auto it = m_entries.begin(); it != m_entries.end();) {
		// Stepping on first keeps `it` valid when current is erased.
		auto current = it++;
		const IncomingSplitPacket &sp = current->second;
		if (sp.reliable || sp.time < timeout)
			continue;
		nullout << "NOTE: Removing timed out unreliable split packet" << std::endl;
		erase(current);
	}
}

bool IncomingSplitBuffer::removeOldestUnreliable()
{
	if (m_unreliable_by_age.empty())
		return false;
	// create and erase keep both maps in step, so find cannot miss.
	erase(m_entries.find(m_unreliable_by_age.begin()->second));
	return true;
}

u64 IncomingSplitBuffer::oldestUnreliableSerial() const
{
	return m_unreliable_by_age.empty() ? NO_UNRELIABLE_SPLIT
	                                   : m_unreliable_by_age.begin()->first;
}

u64 IncomingSplitBuffer::bytesCharged() const
{
	return m_bytes + m_chunks * CHUNK_ACCOUNTING_OVERHEAD +
	       (u64)m_entries.size() * SPLIT_ENTRY_ACCOUNTING_OVERHEAD;
}

IncomingSplitBuffer::Entries::iterator IncomingSplitBuffer::create(u16 seqnum, u16 chunk_count,
                                                                   bool reliable)
{
	IncomingSplitPacket sp;
	sp.chunk_count = chunk_count;
	sp.reliable = reliable;
	// Relaxed order is enough, as only distinct, rising numbers are needed.
	sp.serial = s_next_split_serial.fetch_add(1, std::memory_order_relaxed);
	if (!reliable)
		m_unreliable_by_age.emplace(sp.serial, seqnum);
	return m_entries.emplace(seqnum, std::move(sp)).first;
}

void IncomingSplitBuffer::warnOnMismatch(const IncomingSplitPacket &sp, u16 chunk_count,
                                         bool reliable)
{
	if (chunk_count != sp.chunk_count) {
		verbosestream << "Connection: WARNING: chunk_count=" << chunk_count
		              << " != sp->chunk_count=" << sp.chunk_count << std::endl;
	}
	if (reliable != sp.reliable) {
		verbosestream << "Connection: WARNING: reliable=" << reliable
		              << " != sp->reliable=" << sp.reliable << std::endl;
	}
}

void IncomingSplitBuffer::erase(Entries::iterator it)
{
	const IncomingSplitPacket &sp = it->second;
	m_bytes -= sp.bytes;
	m_chunks -= sp.chunks.size();
	if (!sp.reliable)
		m_unreliable_by_age.erase(sp.serial);
	m_entries.erase(it);
}

SharedBuffer<u8> IncomingSplitBuffer::reassemble(const IncomingSplitPacket &sp, u16 last_num,
                                                 ByteRange last)
{
	// insert has held this sum to MAX_MESSAGE_SIZE, so the cast loses nothing.
	SharedBuffer<u8> whole =
	    SharedBuffer<u8>::uninitialised(static_cast<u32>(sp.bytes + last.size));
	u8 *out = *whole;
	auto append = [&out](const u8 *bytes, u32 size) {
		if (size > 0)
			memcpy(out, bytes, size);
		out += size;
	};
	bool last_placed = false;
	// The map yields chunks in number order, so the last one goes before the first higher number:
	// with 0 and 2 held, chunk 1 is copied when 2 comes up. If no number is higher, it follows the
	// loop.
	for (const auto &chunk : sp.chunks) {
		if (!last_placed && chunk.first > last_num) {
			append(last.data, last.size);
			last_placed = true;
		}
		append(*chunk.second, chunk.second.getSize());
	}
	if (!last_placed)
		append(last.data, last.size);
	return whole;
}

} // namespace con
