/*
 * Checks the packet buffers and the per-channel byte accounts against hand-built datagrams. Small
 * builders wrap a patterned body in a reliable or split header, and the tests feed the results to
 * a ReliablePacketBuffer, an IncomingSplitBuffer or a Channel that holds both. After inserts,
 * pops, expiry and refusals they compare order, payload and the held counters, so bookkeeping is
 * tested along with the data. An empty result from a split insert is read as a message still
 * incomplete; the completing insert returns the joined payload and drops the entry.
 */
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "network/conexceptions.h"
#include "network/packet.h"
#include "network/packetbuffer.h"
#include "network/peer.h"
#include "support/allocationtracker.h"
#include "support/packet_bytes.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/serialize.h"

using namespace con;
using ::testing::HasSubstr;

namespace
{

const Address PEER_ADDRESS(127, 0, 0, 1, 40000);

// The packet is 10 bytes longer than its body, 7 of base header and 3 of reliable header, so the
// default body gives 11 bytes.
BufferedPacket reliablePacket(u16 seqnum, u32 body_size = 1)
{
	return makePacket(PEER_ADDRESS, makeReliablePacket(patternBytes(body_size, seqnum), seqnum),
	                  0x4f457403, 2, 0);
}

// Drains the buffer to read its order, so checks of its size or first sequence number have to come
// before this call.
std::vector<u16> seqnumsOf(ReliablePacketBuffer &b)
{
	std::vector<u16> order;
	while (!b.empty())
		order.push_back(b.popFirst().getSeqnum());
	return order;
}

// A SPLIT datagram with any header values, as a peer could send it.
BufferedPacket splitChunk(u16 split_seqnum, u16 chunk_count, u16 chunk_num,
                          const SharedBuffer<u8> &bytes)
{
	// The header fields fill bytes 0 to 6: the type, then three 16-bit values at offsets 1, 3 and
	// 5. Nothing here compares chunk_num with chunk_count, so tests can build headers that
	// contradict themselves.
	SharedBuffer<u8> body(SPLIT_HEADER_SIZE + bytes.getSize());
	writeU8(&body[0], TYPE_SPLIT);
	writeU16(&body[1], split_seqnum);
	writeU16(&body[3], chunk_count);
	writeU16(&body[5], chunk_num);
	for (u32 i = 0; i < bytes.getSize(); i++)
		body[SPLIT_HEADER_SIZE + i] = bytes[i];
	return makePacket(PEER_ADDRESS, body, 0x4f457403, 2, 0);
}

// Without a size the chunk carries 10 payload bytes, which is where the 10 and 20 in later byte
// checks come from.
BufferedPacket splitChunk(u16 split_seqnum, u16 chunk_count, u16 chunk_num, u32 size = 10)
{
	return splitChunk(split_seqnum, chunk_count, chunk_num, patternBytes(size, chunk_num));
}

// Collects the verbose log lines written while it lives.
class VerboseLog : public ILogOutput
{
public:
	// The log is handed a pointer to this object, so the destructor has to withdraw it before the
	// object dies.
	VerboseLog() { registerLogOutput(this, LOGLEVEL_VERBOSE); }
	~VerboseLog() override { unregisterLogOutput(this); }
	using ILogOutput::printLog;
	void printLog(const std::string &line) override { m_lines += line + "\n"; }
	const std::string &text() const { return m_lines; }

private:
	std::string m_lines;
};

} // namespace

TEST(ReliablePacketBuffer, KeepsSequenceOrderAcrossTheWrap)
{
	// Plain numeric order would give 0, 1, 65534, 65535. Here 65534 counts as the oldest, because
	// the numbers run on through 65535 to 0.
	ReliablePacketBuffer b;
	for (u16 s : {0, 65535, 1, 65534})
		b.insert(reliablePacket(s));
	EXPECT_EQ(b.size(), 4u);
	EXPECT_EQ(b.getFirstSeqnum(), 65534);
	EXPECT_EQ(seqnumsOf(b), (std::vector<u16>{65534, 65535, 0, 1}));
}

TEST(ReliablePacketBuffer, ReusedNodesKeepOrderAndBytes)
{
	// Takes free nodes that later inserts reuse, at the front, middle and end.
	ReliablePacketBuffer b;
	// Each body is as long as its sequence number, so a packet mixed up with the former content of
	// its node shows in the sizes below.
	for (u16 s : {10, 11, 12, 13, 14, 15, 16, 17, 18, 19})
		b.insert(reliablePacket(s, s));
	b.popSeqnum(12);
	b.popFirst();
	b.popSeqnum(19);
	for (u16 s : {20, 9, 12})
		b.insert(reliablePacket(s, s));
	// Ten packets remain after ten inserts, three removals and three more inserts, each with 10
	// header bytes plus its body.
	EXPECT_EQ(b.bytesHeld(), 10u * 10 + (9 + 11 + 12 + 13 + 14 + 15 + 16 + 17 + 18 + 20));
	std::vector<u32> sizes;
	// popFirst throws on an empty buffer, so emptiness is tested after each packet and before the
	// next pop.
	for (BufferedPacket p = b.popFirst();; p = b.popFirst()) {
		sizes.push_back(p.data.getSize() - 10);
		EXPECT_EQ(p.getSeqnum(), sizes.back());
		if (b.empty())
			break;
	}
	EXPECT_EQ(sizes, (std::vector<u32>{9, 11, 12, 13, 14, 15, 16, 17, 18, 20}));
	EXPECT_EQ(b.bytesHeld(), 0u);
}

TEST(ReliablePacketBuffer, DuplicateLeavesListUnchanged)
{
	ReliablePacketBuffer b;
	b.insert(reliablePacket(5, 1));
	b.insert(reliablePacket(6, 1));
	const u64 bytes = b.bytesHeld();
	try {
		// The refused copy has a 30-byte body against 1 byte in the stored one, so the size tells
		// later which of them survived.
		b.insert(reliablePacket(5, 30));
		FAIL() << "duplicate accepted";
	} catch (AlreadyExistsException &e) {
		EXPECT_STREQ(e.what(), "Same seqnum in list");
	}
	EXPECT_EQ(b.bytesHeld(), bytes);
	BufferedPacket first = b.popFirst();
	EXPECT_EQ(first.getSeqnum(), 5);
	EXPECT_EQ(first.data.getSize(), 11u); // the first copy, not the refused one
	EXPECT_EQ(seqnumsOf(b), (std::vector<u16>{6}));
}

TEST(ReliablePacketBuffer, PopSeqnum)
{
	ReliablePacketBuffer b;
	for (u16 s : {10, 11, 12})
		b.insert(reliablePacket(s));
	try {
		b.popSeqnum(13);
		FAIL() << "missing seqnum popped";
	} catch (NotFoundException &e) {
		EXPECT_STREQ(e.what(), "seqnum not found in buffer");
	}
	EXPECT_EQ(b.size(), 3u);
	BufferedPacket p = b.popSeqnum(11);
	EXPECT_EQ(p.getSeqnum(), 11);
	EXPECT_EQ(p.address, PEER_ADDRESS);
	EXPECT_EQ(b.size(), 2u);
	EXPECT_EQ(seqnumsOf(b), (std::vector<u16>{10, 12}));
}

TEST(ReliablePacketBuffer, EmptyBufferThrows)
{
	ReliablePacketBuffer b;
	EXPECT_TRUE(b.empty());
	for (int op = 0; op < 2; op++) {
		try {
			if (op == 0)
				b.getFirstSeqnum();
			else
				b.popFirst();
			FAIL() << "op " << op << " did not throw";
		} catch (NotFoundException &e) {
			EXPECT_STREQ(e.what(), "Buffer is empty");
		}
	}
}

TEST(ReliablePacketBuffer, TimeoutThresholdsAreInclusive)
{
	ReliablePacketBuffer b;
	b.insert(reliablePacket(1));
	// Quarters and halves are exact in binary floating point, so the checks right at a threshold
	// do not depend on rounding.
	b.incrementTimeouts(0.25f);
	b.insert(reliablePacket(2));
	b.incrementTimeouts(0.25f); // 1: 0.5 s, 2: 0.25 s

	EXPECT_TRUE(b.anyTotaltimeReached(0.5f));
	EXPECT_FALSE(b.anyTotaltimeReached(0.51f));
	std::vector<BufferedPacket> timed_out = b.getTimedOuts(0.25f);
	ASSERT_EQ(timed_out.size(), 2u);
	EXPECT_EQ(timed_out[0].getSeqnum(), 1);
	EXPECT_EQ(timed_out[1].getSeqnum(), 2);
	ASSERT_EQ(b.getTimedOuts(0.5f).size(), 1u);

	// Only packet 1, at exactly 0.5 s, reaches the limit. Its time returns to 0 while packet 2
	// keeps its 0.25 s.
	b.resetTimedOuts(0.5f);
	EXPECT_TRUE(b.getTimedOuts(0.5f).empty());
	BufferedPacket first = b.popFirst();
	EXPECT_EQ(first.time, 0.0f);
	EXPECT_EQ(first.totaltime, 0.5f); // a resend keeps the total
	EXPECT_EQ(b.popFirst().time, 0.25f);
}

TEST(ReliablePacketBuffer, CountsBytesHeld)
{
	ReliablePacketBuffer b;
	b.insert(reliablePacket(1, 5));   // 7 + 3 + 5
	b.insert(reliablePacket(2, 100)); // 7 + 3 + 100
	EXPECT_EQ(b.bytesHeld(), 125u);
	b.popSeqnum(2);
	EXPECT_EQ(b.bytesHeld(), 15u);
	b.popFirst();
	EXPECT_EQ(b.bytesHeld(), 0u);
}

TEST(IncomingSplitBuffer, ReassemblesInChunkOrder)
{
	IncomingSplitBuffer b;
	const SharedBuffer<u8> first = bytesOf({1, 2, 3});
	const SharedBuffer<u8> second = bytesOf({4, 5});
	EXPECT_EQ(b.insert(splitChunk(7, 2, 1, second), true).getSize(), 0u);
	EXPECT_EQ(b.size(), 1u);
	EXPECT_EQ(b.bytesHeld(), 2u);
	EXPECT_EQ(hexOf(b.insert(splitChunk(7, 2, 0, first), true)), "01 02 03 04 05");
	EXPECT_EQ(b.size(), 0u);
	EXPECT_EQ(b.bytesHeld(), 0u);
	EXPECT_EQ(b.chunksHeld(), 0u);

	// The entry is gone: a late duplicate starts a new one.
	EXPECT_EQ(b.insert(splitChunk(7, 2, 1, second), true).getSize(), 0u);
	EXPECT_EQ(b.size(), 1u);
}

TEST(IncomingSplitBuffer, AnyArrivalOrderGivesThePayload)
{
	const std::vector<std::vector<u16>> orders = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
	                                              {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
	for (const std::vector<u16> &order : orders) {
		SCOPED_TRACE(std::to_string(order[0]) + std::to_string(order[1]) +
		             std::to_string(order[2]));
		IncomingSplitBuffer b;
		// The chunks have 2, 1 and 3 bytes, so the position of a chunk has to come from the
		// lengths before it, not from its number times a fixed size.
		const SharedBuffer<u8> chunks[] = {bytesOf({1, 2}), bytesOf({3}),
		                                   bytesOf({4, 5, 6})};
		EXPECT_EQ(b.insert(splitChunk(3, 3, order[0], chunks[order[0]]), true).getSize(),
		          0u);
		EXPECT_EQ(b.insert(splitChunk(3, 3, order[1], chunks[order[1]]), true).getSize(),
		          0u);
		EXPECT_EQ(hexOf(b.insert(splitChunk(3, 3, order[2], chunks[order[2]]), true)),
		          "01 02 03 04 05 06");
		EXPECT_EQ(b.size(), 0u);
		EXPECT_EQ(b.bytesHeld(), 0u);
		EXPECT_EQ(b.chunksHeld(), 0u);
	}
}

TEST(IncomingSplitBuffer, SingleChunkReturnsAtOnce)
{
	IncomingSplitBuffer b;
	EXPECT_EQ(hexOf(b.insert(splitChunk(1, 1, 0, bytesOf({9, 8})), false)), "09 08");
	EXPECT_EQ(b.size(), 0u);
}

TEST(IncomingSplitBuffer, DuplicateChunkThrows)
{
	IncomingSplitBuffer b;
	b.insert(splitChunk(1, 3, 0), false);
	try {
		b.insert(splitChunk(1, 3, 0), false);
		FAIL() << "duplicate accepted";
	} catch (AlreadyExistsException &e) {
		EXPECT_STREQ(e.what(), "Chunk already in buffer");
	}
	EXPECT_EQ(b.chunksHeld(), 1u);
	EXPECT_EQ(b.bytesHeld(), 10u);
}

TEST(IncomingSplitBuffer, MismatchedHeadersWarnAndKeepTheEntry)
{
	VerboseLog log;
	IncomingSplitBuffer b;
	// The first chunk fixes the entry's count at 3 and its reliable flag at false; later headers
	// are measured against these.
	b.insert(splitChunk(1, 3, 0, bytesOf({1})), false);
	// A different count: the entry's 3 holds, so chunk 2 still fits and one is missing.
	EXPECT_EQ(b.insert(splitChunk(1, 5, 2, bytesOf({3})), false).getSize(), 0u);
	EXPECT_THAT(log.text(),
	            HasSubstr("Connection: WARNING: chunk_count=5 != sp->chunk_count=3"));
	// A different reliable flag: the entry goes on and completes.
	EXPECT_EQ(hexOf(b.insert(splitChunk(1, 3, 1, bytesOf({2})), true)), "01 02 03");
	EXPECT_THAT(log.text(), HasSubstr("Connection: WARNING: reliable=1 != sp->reliable=0"));
}

TEST(IncomingSplitBuffer, RefusesChunkNumbersOutsideTheCount)
{
	struct Case {
		const char *what;
		u16 chunk_count;
		u16 chunk_num;
	};
	const Case cases[] = {
	    {"number equal to count", 2, 2},
	    {"number above count", 2, 65535},
	    {"count 0", 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		IncomingSplitBuffer fresh;
		EXPECT_THROW(fresh.insert(splitChunk(1, c.chunk_count, c.chunk_num), false),
		             InvalidIncomingDataException);
		// A refused first chunk must not leave an empty entry behind.
		EXPECT_EQ(fresh.size(), 0u);
		EXPECT_EQ(fresh.bytesHeld(), 0u);

		// Against an existing entry the entry's count decides.
		IncomingSplitBuffer existing;
		existing.insert(splitChunk(1, 2, 0), false);
		// In the count 0 row, chunk 0 is already held, yet the invalid-data exception is expected.
		// That header therefore has to be refused before the duplicate check.
		EXPECT_THROW(existing.insert(splitChunk(1, c.chunk_count, c.chunk_num), false),
		             InvalidIncomingDataException);
		EXPECT_EQ(existing.chunksHeld(), 1u);
		// Completing with an empty chunk returns just the first chunk's 10 bytes, which shows that
		// the refused header did not alter the entry.
		EXPECT_EQ(hexOf(existing.insert(splitChunk(1, 2, 1, 0), false)),
		          hexOf(patternBytes(10, 0)));
	}
}

TEST(IncomingSplitBuffer, RefusesChunkCountsAboveTheMessageCap)
{
	struct Case {
		u16 chunk_count;
		bool reliable;
		bool accepted;
	};
	// The rows sit on either side of the limits, 33894 chunks for reliable and 33690 for
	// unreliable messages. The announced count alone decides, since the one chunk sent carries
	// only 10 bytes.
	const Case cases[] = {
	    {33894, true, true},   {33895, true, false},  {33690, false, true},
	    {33691, false, false}, {65535, false, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.chunk_count);
		IncomingSplitBuffer b;
		if (c.accepted) {
			EXPECT_EQ(b.insert(splitChunk(1, c.chunk_count, 0), c.reliable).getSize(),
			          0u);
			EXPECT_EQ(b.size(), 1u);
		} else {
			EXPECT_THROW(b.insert(splitChunk(1, c.chunk_count, 0), c.reliable),
			             PeerLimitException);
			EXPECT_EQ(b.size(), 0u);
			EXPECT_EQ(b.bytesHeld(), 0u);
		}
	}
}

// Holds all but the last chunk of a reliable payload of MAX_MESSAGE_SIZE, in 495-byte chunks
// as a sender makes them; the last chunk then decides.
class SplitAtMessageCap : public ::testing::Test
{
protected:
	static constexpr u16 COUNT = 33894;
	// 33893 full chunks of 495 bytes make 16777035 bytes; the last chunk supplies the rest up to
	// MAX_MESSAGE_SIZE.
	static constexpr u32 FULL_CHUNKS_BYTES = (COUNT - 1) * RELIABLE_CHUNK_DATA;

	void SetUp() override
	{
		const SharedBuffer<u8> chunk = patternBytes(RELIABLE_CHUNK_DATA);
		// The last number stored is COUNT - 2, or 33892, so the entry cannot complete during
		// setup. A failed assertion here also keeps Google Test from running the test body.
		for (u16 i = 0; i + 1 < COUNT; i++)
			ASSERT_EQ(b.insert(splitChunk(9, COUNT, i, chunk), true).getSize(), 0u);
		ASSERT_EQ(b.bytesHeld(), FULL_CHUNKS_BYTES);
	}

	IncomingSplitBuffer b;
};

TEST_F(SplitAtMessageCap, ExactlyTheCapIsDelivered)
{
	SharedBuffer<u8> whole =
	    b.insert(splitChunk(9, COUNT, COUNT - 1, MAX_MESSAGE_SIZE - FULL_CHUNKS_BYTES), true);
	EXPECT_EQ(whole.getSize(), MAX_MESSAGE_SIZE);
	// Index 498 is byte 3 of chunk 1, so this checks that chunk 1 starts straight after the 495
	// bytes of chunk 0.
	EXPECT_EQ(whole[RELIABLE_CHUNK_DATA + 3], patternBytes(RELIABLE_CHUNK_DATA)[3]);
	EXPECT_EQ(b.size(), 0u);
	EXPECT_EQ(b.bytesHeld(), 0u);
}

TEST_F(SplitAtMessageCap, OneByteMoreDropsTheWholeEntry)
{
	EXPECT_THROW(
	    b.insert(splitChunk(9, COUNT, COUNT - 1, MAX_MESSAGE_SIZE - FULL_CHUNKS_BYTES + 1),
	             true),
	    PeerLimitException);
	// Going over the cap discards the 33893 chunks already held too, instead of keeping them for
	// another try at the last one.
	EXPECT_EQ(b.size(), 0u);
	EXPECT_EQ(b.bytesHeld(), 0u);
	EXPECT_EQ(b.chunksHeld(), 0u);
}

TEST(IncomingSplitBuffer, EmptyChunkIsStoredWithoutBytes)
{
	IncomingSplitBuffer b;
	EXPECT_EQ(b.insert(splitChunk(1, 2, 0, 0), false).getSize(), 0u);
	EXPECT_EQ(b.bytesHeld(), 0u);
	// Arrival is counted apart from payload. If zero bytes meant a missing chunk, this message
	// could never complete.
	EXPECT_EQ(b.chunksHeld(), 1u);
	EXPECT_EQ(hexOf(b.insert(splitChunk(1, 2, 1, bytesOf({5})), false)), "05");
}

TEST(IncomingSplitBuffer, OnlyUnreliableEntriesExpire)
{
	IncomingSplitBuffer b;
	b.insert(splitChunk(1, 2, 0), false);
	b.insert(splitChunk(2, 2, 0), true);
	// Each call ages the entries by its first argument before comparing them with the second.
	// Entry 1 goes through 2.0, 4.5 and 5.0 s and is removed on reaching the limit, when entry 3
	// is only 3.0 s old.
	b.removeUnreliableTimedOuts(2.0f, 5.0f);
	b.insert(splitChunk(3, 2, 0), false); // younger by 2 s
	b.removeUnreliableTimedOuts(2.5f, 5.0f);
	EXPECT_EQ(b.size(), 3u);
	b.removeUnreliableTimedOuts(0.5f, 5.0f); // entry 1 is now exactly 5 s old
	EXPECT_EQ(b.size(), 2u);
	EXPECT_EQ(b.bytesHeld(), 20u);
	b.removeUnreliableTimedOuts(100.0f, 5.0f);
	EXPECT_EQ(b.size(), 1u);
	// The reliable entry survived every expiry and still completes.
	EXPECT_EQ(b.insert(splitChunk(2, 2, 1), true).getSize(), 20u);
}

TEST(Channel, BytesHeldFollowEveryChange)
{
	Channel ch;
	EXPECT_EQ(ch.incomingBytes(), 0u);
	ch.incoming_reliables.insert(reliablePacket(65501, 20)); // 30 bytes

	const u64 reliable = 30 + RELIABLE_ACCOUNTING_OVERHEAD;
	const u64 chunk = 10 + CHUNK_ACCOUNTING_OVERHEAD;
	const u64 entry = SPLIT_ENTRY_ACCOUNTING_OVERHEAD;
	EXPECT_EQ(ch.incomingBytes(), reliable);
	ch.incoming_splits.insert(splitChunk(1, 2, 0), false);
	ch.incoming_splits.insert(splitChunk(2, 2, 0), true);
	ch.incoming_splits.insert(splitChunk(3, 3, 0), false);
	ch.incoming_splits.insert(splitChunk(3, 3, 1, 0), false); // empty chunk: overhead only
	// Four chunks are held, one of them empty, hence the 10 bytes taken off. The two chunks of
	// message 3 share one entry, so three entries are charged.
	EXPECT_EQ(ch.incomingBytes(), reliable + 4 * chunk - 10 + 3 * entry);

	// Completion releases the charge for the chunk that was waiting and for its entry; the
	// arriving chunk is never added to the account.
	ch.incoming_splits.insert(splitChunk(1, 2, 1), false); // completion
	EXPECT_EQ(ch.incomingBytes(), reliable + 3 * chunk - 10 + 2 * entry);
	ch.incoming_splits.removeUnreliableTimedOuts(10.0f, 5.0f); // expiry of entry 3
	EXPECT_EQ(ch.incomingBytes(), reliable + chunk + entry);
	ch.incoming_reliables.popFirst();
	EXPECT_EQ(ch.incomingBytes(), chunk + entry);
}

TEST(Channel, EvictionTakesOldestUnreliableFirst)
{
	// The payloads of 1, 2, 4 and 8 bytes make each remaining sum unique: 15 less 1 is 14, less 2
	// is 12, less 8 is 4, so the totals reveal which entry went.
	Channel ch;
	// Creation order 5, 2, (reliable 1), 9: map order differs from age order.
	ch.incoming_splits.insert(splitChunk(5, 2, 0, 1), false);
	ch.incoming_splits.insert(splitChunk(2, 2, 0, 2), false);
	ch.incoming_splits.insert(splitChunk(1, 2, 0, 4), true);
	ch.incoming_splits.insert(splitChunk(9, 2, 0, 8), false);
	const u64 o = CHUNK_ACCOUNTING_OVERHEAD + SPLIT_ENTRY_ACCOUNTING_OVERHEAD;

	const u64 expected_after[] = {14 + 3 * o, 12 + 2 * o, 4 + o};
	for (u64 expected : expected_after) {
		ASSERT_TRUE(ch.discardOldestUnreliableSplit());
		EXPECT_EQ(ch.incomingBytes(), expected);
	}
	EXPECT_FALSE(ch.discardOldestUnreliableSplit());
	EXPECT_EQ(ch.incoming_splits.size(), 1u);
	EXPECT_EQ(ch.incoming_splits.insert(splitChunk(1, 2, 1, 1), true).getSize(), 5u);
}

TEST(IncomingSplitBuffer, ChargesWhatItsChunksReallyCost)
{
	// Tiny chunks make the overhead dominate, and separate entries add their own cost to each
	// chunk; with 495 bytes the payload dominates.
	const struct {
		u32 chunk_size;
		bool entry_per_chunk;
	} cases[] = {{1, true}, {1, false}, {100, true}, {495, false}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.chunk_size) +
		             (c.entry_per_chunk ? " own entries" : ""));
		// The packets are built before measuring, so their own memory stays out of the figures. No
		// message completes: each has 1 chunk of 2, or 1000 of 2000.
		std::vector<BufferedPacket> packets;
		for (u16 i = 0; i < 1000; i++)
			packets.push_back(c.entry_per_chunk ? splitChunk(i, 2, 0, c.chunk_size)
			                                    : splitChunk(7, 2000, i, c.chunk_size));
		// Declared outside the measured lambda, so what the buffer keeps is still allocated when
		// the figures are taken.
		IncomingSplitBuffer b;
		const AllocationFigures figures = allocationsDuring([&] {
			for (const BufferedPacket &p : packets)
				b.insert(p, false);
		});
		EXPECT_GE(b.bytesCharged(), figures.held);
		// Not wildly more either: the budget must still admit honest traffic.
		EXPECT_LE(b.bytesCharged(), figures.held * 2);
	}
}
