// The per-channel stores fed with received datagrams: reliables kept for reordering and
// split chunks being reassembled. The input is a list of parts (see splitParts); the first
// byte of each picks what happens, the rest follows the type byte of the datagram.
#include "network/conexceptions.h"
#include "network/packet.h"
#include "network/packetbuffer.h"
#include "support/roundtrip.h"
#include "util/serialize.h"

using namespace con;

namespace
{
// Plays a list of operations against one set of stores that lives for a single input. Each part
// inserts a reliable, inserts a split chunk, pops the first reliable or lets time pass for the
// unreliable splits. Afterwards the reliables and unreliable splits are drained, which checks the
// sequence order and that the byte and chunk counts return to zero.
constexpr u32 PROTOCOL_ID = 0x4f457403;

BufferedPacket datagramOf(u8 type, const std::string &rest, size_t min_rest)
{
	std::string bytes = rest;
	// Pads a short input with zeros up to a full header and never cuts a longer one. Callers pass
	// the header size less one because the type byte is added below.
	bytes.resize(std::max(bytes.size(), min_rest), '\0');
	SharedBuffer<u8> body(1 + bytes.size());
	body[0] = type;
	for (size_t i = 0; i < bytes.size(); i++)
		body[1 + i] = bytes[i];
	return makePacket(Address(0x7f000001, 30000), body, PROTOCOL_ID, 2, 0);
}

struct Stores {
	ReliablePacketBuffer reliables;
	IncomingSplitBuffer unreliable_splits;
	IncomingSplitBuffer reliable_splits;
};

void insertChunk(IncomingSplitBuffer &buffer, const BufferedPacket &p, bool reliable)
{
	// These three exceptions are accepted refusals; another type would escape and end the run.
	try {
		const SharedBuffer<u8> whole = buffer.insert(p, reliable);
		fuzzCheck(whole.getSize() <= MAX_MESSAGE_SIZE, "a payload over the message limit");
	} catch (InvalidIncomingDataException &) {
	} catch (AlreadyExistsException &) {
	} catch (PeerLimitException &) {
	}
}

void apply(Stores &stores, u8 op, const std::string &rest)
{
	switch (op % 4) {
	case 0:
		try {
			stores.reliables.insert(
			    datagramOf(TYPE_RELIABLE, rest, RELIABLE_HEADER_SIZE - 1));
		} catch (AlreadyExistsException &) {
		}
		break;
	case 1: {
		// The same datagram goes to both split stores, so each path sees identical chunks.
		const BufferedPacket p = datagramOf(TYPE_SPLIT, rest, SPLIT_HEADER_SIZE - 1);
		insertChunk(stores.unreliable_splits, p, false);
		insertChunk(stores.reliable_splits, p, true);
		break;
	}
	case 2:
		if (!stores.reliables.empty())
			stores.reliables.popFirst();
		break;
	default:
		// The bits above the operation give the elapsed time in halves: 255 gives 63 * 0.5 = 31.5,
		// just past the 30 limit, while 3 gives 0.
		stores.unreliable_splits.removeUnreliableTimedOuts((op >> 2) * 0.5f, 30.0f);
		break;
	}
}

void checkDrained(Stores &stores)
{
	u16 last = 0;
	for (u32 n = 0; !stores.reliables.empty(); n++) {
		const u16 seqnum = stores.reliables.popFirst().getSeqnum();
		// The first reliable has no predecessor to compare with. A plain greater-than would reject
		// 3 after 65535, where the numbers wrap.
		fuzzCheck(n == 0 || seqnum_higher(seqnum, last), "reliables out of order");
		last = seqnum;
	}
	fuzzCheck(stores.reliables.bytesHeld() == 0, "bytes left in an empty reliable store");
	while (stores.unreliable_splits.removeOldestUnreliable()) {
	}
	const IncomingSplitBuffer &splits = stores.unreliable_splits;
	fuzzCheck(splits.size() == 0 && splits.bytesHeld() == 0 && splits.chunksHeld() == 0,
	          "bytes or chunks left after removing every unreliable split");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Stores stores;
	for (const std::string &part : splitParts(data, size)) {
		if (!part.empty())
			apply(stores, u8(part[0]), part.substr(1));
	}
	checkDrained(stores);
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	auto reliable = [](u16 seqnum, const std::string &payload) {
		return std::string(1, 0) + char(seqnum >> 8) + char(seqnum & 0xff) + payload;
	};
	// Three numbers follow the operation byte, high byte first: split 7 becomes 0, 7. Below, its
	// chunks arrive as 2, 0, 1, and split 8 stays one chunk short.
	auto chunk = [](u16 split, u16 count, u16 number, const std::string &bytes) {
		std::string out(1, 1);
		for (u16 v : {split, count, number})
			out += std::string{char(v >> 8), char(v & 0xff)};
		return out + bytes;
	};
	return {
	    joinParts({reliable(65501, "b"), reliable(65500, "a"), std::string(1, 2),
	               reliable(65535, "wrap"), reliable(3, "after")}),
	    joinParts({chunk(7, 3, 2, "c"), chunk(7, 3, 0, "a"), chunk(7, 3, 1, "b"),
	               chunk(8, 2, 0, "left"), std::string(1, char(3 + 4 * 100))}),
	};
}
