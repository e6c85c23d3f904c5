/*
 * Fixes the wire format of the connection's packets and the order of sequence numbers. The
 * builders nest: a body becomes an original, control or split packet, may be wrapped as reliable,
 * and makePacket puts the base header in front. The tests write the resulting bytes out or take
 * them apart again. Splitting shares a caller-held counter that must move on once per split
 * payload and not at all otherwise.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/packet.h"
#include "network/packetbuffer.h"
#include "network/socket.h"
#include "support/packet_bytes.h"
#include "util/serialize.h"

using namespace con;

namespace
{

constexpr u32 GAME_PROTOCOL_ID = 0x4f457403;
const Address SERVER_ADDRESS(127, 0, 0, 1, 30000);

// A whole datagram from the game's protocol id, as the connection would send it.
std::string datagram(const SharedBuffer<u8> &body, u16 sender, u8 channel)
{
	return hexOf(makePacket(SERVER_ADDRESS, body, GAME_PROTOCOL_ID, sender, channel).data);
}

SharedBuffer<u8> reliable(const SharedBuffer<u8> &body, u16 seqnum)
{
	return makeReliablePacket(body, seqnum);
}

} // namespace

TEST(PacketBuilders, ProduceExactBytes)
{
	struct Case {
		const char *what;
		// A function, so that the packet is built while its case runs and the expectations inside
		// the first one belong to this test.
		std::function<std::string()> build;
		const char *bytes;
	};
	// A datagram starts with 4 bytes of protocol id, 2 of sender and 1 of channel. A reliable
	// wrapper adds 03 and the sequence number, high byte first: 34352 is 86 30. The initial number
	// is ff dc, or 65500, so the fourth reliable carries ff df.
	const Case cases[] = {
	    {"makePacket",
	     [] {
		     BufferedPacket p =
		         makePacket(Address(127, 0, 0, 1, 10), bytesOf({100}), 0x12345678, 123, 2);
		     EXPECT_EQ(p.address, Address(127, 0, 0, 1, 10));
		     EXPECT_EQ(p.time, 0.0f);
		     EXPECT_EQ(p.totaltime, 0.0f);
		     return hexOf(p.data);
	     },
	     "12 34 56 78 00 7b 02 64"},
	    {"makeReliablePacket", [] { return hexOf(reliable(bytesOf({100}), 34352)); },
	     "03 86 30 64"},
	    {"empty ORIGINAL", [] { return hexOf(makeOriginalPacket(SharedBuffer<u8>())); }, "01"},
	    {"client's first datagram",
	     [] {
		     return datagram(
		         reliable(makeOriginalPacket(SharedBuffer<u8>()), SEQNUM_INITIAL),
		         PEER_ID_INEXISTENT, 0);
	     },
	     "4f 45 74 03 00 00 00 03 ff dc 01"},
	    {"server's ACK",
	     [] {
		     return datagram(bytesOf({TYPE_CONTROL, CONTROLTYPE_ACK, 0xff, 0xdc}),
		                     PEER_ID_SERVER, 0);
	     },
	     "4f 45 74 03 00 01 00 00 00 ff dc"},
	    {"SET_PEER_ID to peer 2",
	     [] {
		     return datagram(
		         reliable(bytesOf({TYPE_CONTROL, CONTROLTYPE_SET_PEER_ID, 0, 2}),
		                  SEQNUM_INITIAL),
		         PEER_ID_SERVER, 0);
	     },
	     "4f 45 74 03 00 01 00 03 ff dc 00 01 00 02"},
	    {"PING as 4th reliable",
	     [] {
		     return datagram(
		         reliable(bytesOf({TYPE_CONTROL, CONTROLTYPE_PING}), SEQNUM_INITIAL + 3),
		         PEER_ID_SERVER, 0);
	     },
	     "4f 45 74 03 00 01 00 03 ff df 00 02"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.build(), c.bytes) << c.what;
}

TEST(PacketBuilders, CopyTheirInput)
{
	SharedBuffer<u8> body = bytesOf({1, 2});
	SharedBuffer<u8> original = makeOriginalPacket(body);
	SharedBuffer<u8> rel = makeReliablePacket(body, 7);
	BufferedPacket p = makePacket(Address(), body, 0, 0, 0);
	// Changed after building: a packet that still shared the body's memory would show 99 in place
	// of 1.
	body[0] = 99;
	EXPECT_EQ(hexOf(original), "01 01 02");
	EXPECT_EQ(hexOf(rel), "03 00 07 01 02");
	// Index 7 is the first byte behind the 7-byte base header.
	EXPECT_EQ(p.data[7], 1);
}

TEST(AutoSplit, SizesPayloadsAtTheLimits)
{
	struct Case {
		u32 payload;
		u32 chunksize_max;
		std::vector<u32> chunk_data; // empty: one ORIGINAL
	};
	// An original needs 1 header byte, so 504 bytes just fit into 505. One more forces a split,
	// whose 7-byte header leaves 498 per chunk and 7 for the second. The reliable limit is 3 lower
	// for its wrapper, which gives 495 and again 7.
	const Case cases[] = {
	    {504, MAX_UNRELIABLE_CHUNK_PACKET, {}}, {505, MAX_UNRELIABLE_CHUNK_PACKET, {498, 7}},
	    {501, MAX_RELIABLE_CHUNK_PACKET, {}},   {502, MAX_RELIABLE_CHUNK_PACKET, {495, 7}},
	    {0, MAX_UNRELIABLE_CHUNK_PACKET, {}},
	};
	EXPECT_EQ(MAX_UNRELIABLE_CHUNK_PACKET, 505u);
	EXPECT_EQ(MAX_RELIABLE_CHUNK_PACKET, 502u);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.payload);
		const SharedBuffer<u8> payload = patternBytes(c.payload);
		u16 counter = 1000;
		std::vector<SharedBuffer<u8>> packets =
		    makeAutoSplitPacket(payload, c.chunksize_max, counter);
		if (c.chunk_data.empty()) {
			ASSERT_EQ(packets.size(), 1u);
			EXPECT_EQ(packets[0][0], TYPE_ORIGINAL);
			EXPECT_EQ(packets[0].getSize(), c.payload + 1);
			EXPECT_EQ(hexOf(&packets[0][1], c.payload), hexOf(payload));
			EXPECT_LE(BASE_HEADER_SIZE + packets[0].getSize(), MAX_PACKET_SIZE);
			// An unsplit payload must not use up a split number.
			EXPECT_EQ(counter, 1000);
			continue;
		}
		ASSERT_EQ(packets.size(), c.chunk_data.size());
		// One number covers the whole payload, as the chunks are recognised as belonging together
		// by it.
		EXPECT_EQ(counter, 1001);
		std::string joined;
		for (size_t i = 0; i < packets.size(); i++) {
			EXPECT_EQ(packets[i].getSize(), SPLIT_HEADER_SIZE + c.chunk_data[i]);
			// hexOf separates bytes with a space, so the joints between chunks need one as well to
			// match the payload in one piece.
			if (!joined.empty())
				joined += ' ';
			joined += hexOf(&packets[i][SPLIT_HEADER_SIZE], c.chunk_data[i]);
		}
		EXPECT_EQ(joined, hexOf(payload));
	}
}

TEST(AutoSplit, ThirtyThousandReliableBytesMakeSixtyOneChunks)
{
	const SharedBuffer<u8> payload = patternBytes(30000);
	u16 counter = 0x1234;
	std::vector<SharedBuffer<u8>> chunks =
	    makeAutoSplitPacket(payload, MAX_RELIABLE_CHUNK_PACKET, counter);
	ASSERT_EQ(chunks.size(), 61u);
	EXPECT_EQ(counter, 0x1235);
	for (u16 i = 0; i < 61; i++) {
		SCOPED_TRACE(i);
		// 60 chunks of 495 bytes carry 29700, which leaves 300 for the last.
		const u32 size = i < 60 ? 495 : 300;
		ASSERT_EQ(chunks[i].getSize(), SPLIT_HEADER_SIZE + size);
		// Type, split number 0x1234 and chunk count 0x3d = 61 are the same in each chunk; the
		// index goes into the last two bytes below.
		u8 header[SPLIT_HEADER_SIZE] = {TYPE_SPLIT, 0x12, 0x34, 0x00, 0x3d};
		writeU16(&header[5], i);
		EXPECT_EQ(hexOf(*chunks[i], SPLIT_HEADER_SIZE), hexOf(header, SPLIT_HEADER_SIZE));
		EXPECT_EQ(hexOf(&chunks[i][SPLIT_HEADER_SIZE], size),
		          hexOf(&payload[i * 495u], size));
	}
}

TEST(AutoSplit, SplitCounterWraps)
{
	// Both chunks must carry the old value 65535. The counter wraps to 0 afterwards, not between
	// them.
	u16 counter = 65535;
	std::vector<SharedBuffer<u8>> chunks =
	    makeAutoSplitPacket(patternBytes(600), MAX_UNRELIABLE_CHUNK_PACKET, counter);
	ASSERT_EQ(chunks.size(), 2u);
	for (const SharedBuffer<u8> &chunk : chunks)
		EXPECT_EQ(readU16(&chunk[1]), 65535);
	EXPECT_EQ(counter, 0);
}

TEST(SeqnumHigher, KnownPairs)
{
	struct Case {
		u16 higher;
		u16 lower;
		bool expected;
	};
	// 3 is later than 65500 because it lies just 39 steps ahead across the wrap. 0 and 32768 are
	// exactly half the circle apart, where distance cannot decide and the smaller number counts as
	// later.
	const Case cases[] = {
	    {3, 65500, true},  {100, 99, true},   {0, 32768, true},  {32768, 1, true},
	    {65500, 3, false}, {7, 7, false},     {32768, 0, false}, {1, 32768, false},
	    {0, 65535, true},  {65535, 0, false}, {32767, 0, true},  {0, 32767, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(seqnum_higher(c.higher, c.lower), c.expected)
		    << c.higher << " vs " << c.lower;
}

// Every later decision (reordering, old-packet detection) relies on the order being
// consistent in both directions, including across the wrap.
TEST(SeqnumHigher, ExactlyOneDirectionForDistinctValues)
{
	const u16 bases[] = {0, 1, 3, 32767, 32768, 65500, 65534, 65535};
	for (u16 base : bases) {
		EXPECT_FALSE(seqnum_higher(base, base));
		for (u32 distance = 1; distance <= 65535; distance++) {
			// The cast wraps the sum into u16: 65500 + 39 = 65539 becomes 3.
			const u16 other = static_cast<u16>(base + distance);
			const bool forward = seqnum_higher(other, base);
			// If both directions gave the same answer, two packets would each be later than the
			// other, or neither would, and sorting by this order would break.
			ASSERT_NE(forward, seqnum_higher(base, other)) << base << " and " << other;
			// Less than half the circle ahead is later; at exactly half, the
			// smaller value is.
			const bool expected =
			    distance < 32768 || (distance == 32768 && other < base);
			ASSERT_EQ(forward, expected) << base << " + " << distance;
		}
	}
}
