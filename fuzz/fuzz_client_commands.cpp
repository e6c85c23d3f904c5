// The client's decoders of server commands on hostile input. The input is one received
// command; it goes to the decoder its number names, as the client's dispatch does. Bad
// data may only end in SerializationError, and what a decoder returns must encode and
// decode back to the same fields.
#include "network/packet.h"
#include "server/protocol.h"
#include "support/fuzztarget.h"
#include "util/exceptions.h"

namespace
{
std::string bytesOf(const SharedBuffer<u8> &b)
{
	return std::string(reinterpret_cast<const char *>(*b), b.getSize());
}

const u8 *bytes(const std::string &s)
{
	return reinterpret_cast<const u8 *>(s.data());
}

// Decoding, encoding and decoding again must give the same bytes the second time.
template <typename Decode, typename Encode>
void checkRoundTrip(const u8 *data, u32 size, Decode decode, Encode encode, const char *what)
{
	const std::string once = bytesOf(encode(decode(data, size)));
	const std::string twice = bytesOf(encode(decode(bytes(once), once.size())));
	fuzzCheck(once == twice, what);
}

void decodeAddNode(const u8 *data, u32 size)
{
	for (u8 version : {0, 9, 21, 22, 255}) {
		const auto f = decodeToClientAddNode(data, size, version);
		fuzzCheck(!f || size >= 8 + MapNode::serializedLength(version),
		          "TOCLIENT_ADDNODE read past the end");
	}
}

void decodeObjectMessages(const u8 *data, u32 size)
{
	u64 consumed = 2;
	decodeToClientObjectMessages(
	    data, size, [&](const ObjectMessage &m) { consumed += 4 + m.data.size(); });
	fuzzCheck(consumed <= size, "TOCLIENT_ACTIVE_OBJECT_MESSAGES read past the end");
}

void decodeRemoveAdd(const u8 *data, u32 size)
{
	checkRoundTrip(data, size, decodeToClientObjectRemoveAdd, encodeToClientObjectRemoveAdd,
	               "TOCLIENT_ACTIVE_OBJECT_REMOVE_ADD does not decode back");
}

void decodePlayerItems(const u8 *data, u32 size)
{
	checkRoundTrip(data, size, decodeToClientPlayerItems, encodeToClientPlayerItems,
	               "TOCLIENT_PLAYERITEM does not decode back");
}

void decodeTextures(const u8 *data, u32 size)
{
	checkRoundTrip(data, size, decodeToClientTextures, encodeToClientTextures,
	               "TOCLIENT_TEXTURES does not decode back");
}

void decodeAnnouncement(const u8 *data, u32 size)
{
	checkRoundTrip(data, size, decodeToClientAnnounceTextures, encodeToClientAnnounceTextures,
	               "TOCLIENT_ANNOUNCE_TEXTURES does not decode back");
}

struct Decoder {
	u16 command;
	void (*decode)(const u8 *data, u32 size);
};

const Decoder DECODERS[] = {
    {TOCLIENT_INIT, [](const u8 *d, u32 s) { decodeToClientInit(d, s); }},
    {TOCLIENT_BLOCKDATA, [](const u8 *d, u32 s) { decodeToClientBlockData(d, s); }},
    {TOCLIENT_ADDNODE, decodeAddNode},
    {TOCLIENT_REMOVENODE, [](const u8 *d, u32 s) { decodeToClientRemoveNode(d, s); }},
    {TOCLIENT_INVENTORY, [](const u8 *d, u32 s) { decodeToClientInventory(d, s); }},
    {TOCLIENT_TIME_OF_DAY, [](const u8 *d, u32 s) { decodeToClientTimeOfDay(d, s); }},
    {TOCLIENT_CHAT_MESSAGE, [](const u8 *d, u32 s) { decodeToClientChatMessage(d, s); }},
    {TOCLIENT_ACTIVE_OBJECT_REMOVE_ADD, decodeRemoveAdd},
    {TOCLIENT_ACTIVE_OBJECT_MESSAGES, decodeObjectMessages},
    {TOCLIENT_HP, [](const u8 *d, u32 s) { decodeToClientHP(d, s); }},
    {TOCLIENT_MOVE_PLAYER, [](const u8 *d, u32 s) { decodeToClientMovePlayer(d, s); }},
    {TOCLIENT_ACCESS_DENIED, [](const u8 *d, u32 s) { decodeToClientAccessDenied(d, s); }},
    {TOCLIENT_PLAYERITEM, decodePlayerItems},
    {TOCLIENT_DEATHSCREEN, [](const u8 *d, u32 s) { decodeToClientDeathscreen(d, s); }},
    {TOCLIENT_TEXTURES, decodeTextures},
    {TOCLIENT_TOOLDEF, [](const u8 *d, u32 s) { decodeToClientDefinitions(d, s); }},
    {TOCLIENT_NODEDEF, [](const u8 *d, u32 s) { decodeToClientDefinitions(d, s); }},
    {TOCLIENT_CRAFTITEMDEF, [](const u8 *d, u32 s) { decodeToClientDefinitions(d, s); }},
    {TOCLIENT_ANNOUNCE_TEXTURES, decodeAnnouncement},
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > con::MAX_MESSAGE_SIZE)
		return 0;
	const u16 number = commandNumber(data);
	for (const Decoder &d : DECODERS) {
		if (d.command != number)
			continue;
		try {
			d.decode(data, static_cast<u32>(size));
		} catch (const SerializationError &) {
		}
	}
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	ToClientObjectRemoveAdd remove_add;
	remove_add.removed = {3, 4};
	remove_add.added = {{5, 7, std::string("\0\0\0\0", 4)}};
	const SharedBuffer<u8> seeds[] = {
	    encodeToClientInit(SER_FMT_VER_HIGHEST, v3s16(0, 2, 0), 0x0102030405060708ULL),
	    encodeToClientBlockData(v3s16(1, -2, 3), std::string(20, '\x01')),
	    encodeToClientAddNode(v3s16(1, 2, 3), MapNode(CONTENT_AIR, 15, 3), 21),
	    encodeToClientRemoveNode(v3s16(-1, 0, 1)),
	    encodeToClientInventory("List main 32\nEndInventoryList\nEndInventory\n"),
	    makePacketTimeOfDay(6000),
	    encodeToClientChatMessage(L"<bob> hi \u00e9"),
	    encodeToClientObjectRemoveAdd(remove_add),
	    encodeToClientObjectMessages({{5, "ab"}, {6, ""}}),
	    encodeToClientHP(20),
	    encodeToClientMovePlayer({v3f(1.5f, -2, 300), 0, 90}),
	    encodeToClientAccessDenied(L"Invalid password"),
	    encodeToClientPlayerItems({{2, "node \"dirt\" 5"}, {3, ""}}),
	    encodeToClientDeathscreen(v3f(0, 0, 0)),
	    encodeToClientTextures({2, 1, {{"a.png", std::string(80, 'p')}}}),
	    encodeToClientDefinitions(TOCLIENT_NODEDEF, std::string(12, '\0')),
	    encodeToClientAnnounceTextures({{"a.png", "qUqP5cyxm6YcTAhz05Hph5gvu9M"}}),
	};
	std::vector<std::string> out;
	for (const SharedBuffer<u8> &s : seeds)
		out.push_back(bytesOf(s));
	return out;
}
