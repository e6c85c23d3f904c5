// The client's decoders of server commands on hostile input. The input is one received
// command; it goes to the decoder its number names, as the client's dispatch does. Bad
// data may only end in the decoders' own exceptions, and what a decoder returns must encode and
// decode back to the same fields.
#include "support/fuzzcommands.h"

namespace
{
// The packet does not say which serialisation version its node was written in, so one input is
// decoded under several. A result counts as valid only if the input holds the 8 bytes before the
// node plus the node's own length in that version; an empty result passes.
void decodeAddNode(const u8 *data, u32 size)
{
	for (u8 version : {0, 9, 21, 22, 255}) {
		const auto f = decodeToClientAddNode(data, size, version);
		fuzzCheck(!f || size >= 8 + MapNode::serializedLength(version),
		          "TOCLIENT_ADDNODE read past the end");
	}
}

// Recounts from the outside what the decoder must have read: 2 bytes up front, then 4 bytes and
// the text for each message handed to the callback. The seed {5, "ab"}, {6, ""} gives 2 + 6 + 4 =
// 12. The sum is 64 bits wide so that it cannot wrap before it is compared with the size.
void decodeObjectMessages(const u8 *data, u32 size)
{
	u64 consumed = 2;
	decodeToClientObjectMessages(
	    data, size, [&](const ObjectMessage &m) { consumed += 4 + m.data.size(); });
	fuzzCheck(consumed <= size, "TOCLIENT_ACTIVE_OBJECT_MESSAGES read past the end");
}

// Maps each command to the function that exercises it; a decoder without an entry here is not
// reached. The lambdas drop the decoded value, which lets decoders with different return types
// share one table, and they test the decoding alone. The fuzzRoundTrip entries name the matching
// encoder as well. The three definition commands share one decoder.
const FuzzDecoder DECODERS[] = {
    {TOCLIENT_INIT, [](const u8 *d, u32 s) { decodeToClientInit(d, s); }},
    {TOCLIENT_BLOCKDATA, [](const u8 *d, u32 s) { decodeToClientBlockData(d, s); }},
    {TOCLIENT_ADDNODE, decodeAddNode},
    {TOCLIENT_REMOVENODE, [](const u8 *d, u32 s) { decodeToClientRemoveNode(d, s); }},
    {TOCLIENT_INVENTORY, [](const u8 *d, u32 s) { decodeToClientInventory(d, s); }},
    {TOCLIENT_TIME_OF_DAY, [](const u8 *d, u32 s) { decodeToClientTimeOfDay(d, s); }},
    {TOCLIENT_CHAT_MESSAGE, [](const u8 *d, u32 s) { decodeToClientChatMessage(d, s); }},
    {TOCLIENT_ACTIVE_OBJECT_REMOVE_ADD,
     fuzzRoundTrip<decodeToClientObjectRemoveAdd, encodeToClientObjectRemoveAdd>},
    {TOCLIENT_ACTIVE_OBJECT_MESSAGES, decodeObjectMessages},
    {TOCLIENT_HP, [](const u8 *d, u32 s) { decodeToClientHP(d, s); }},
    {TOCLIENT_MOVE_PLAYER, [](const u8 *d, u32 s) { decodeToClientMovePlayer(d, s); }},
    {TOCLIENT_ACCESS_DENIED, [](const u8 *d, u32 s) { decodeToClientAccessDenied(d, s); }},
    {TOCLIENT_PLAYERITEM, fuzzRoundTrip<decodeToClientPlayerItems, encodeToClientPlayerItems>},
    {TOCLIENT_DEATHSCREEN, [](const u8 *d, u32 s) { decodeToClientDeathscreen(d, s); }},
    {TOCLIENT_TEXTURES, fuzzRoundTrip<decodeToClientTextures, encodeToClientTextures>},
    {TOCLIENT_TOOLDEF, [](const u8 *d, u32 s) { decodeToClientDefinitions(d, s); }},
    {TOCLIENT_NODEDEF, [](const u8 *d, u32 s) { decodeToClientDefinitions(d, s); }},
    {TOCLIENT_CRAFTITEMDEF, [](const u8 *d, u32 s) { decodeToClientDefinitions(d, s); }},
    {TOCLIENT_ANNOUNCE_TEXTURES,
     fuzzRoundTrip<decodeToClientAnnounceTextures, encodeToClientAnnounceTextures>},
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzzDispatch(DECODERS, data, size);
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	ToClientObjectRemoveAdd remove_add;
	remove_add.removed = {3, 4};
	// The explicit length matters: built from the literal alone, the string would end at the first
	// zero byte and be empty.
	remove_add.added = {{5, 7, std::string("\0\0\0\0", 4)}};
	// Built with the real encoders, so a change of format carries over to the seeds. The node is
	// written for version 21, which must stay among the versions decodeAddNode tries for this seed
	// to be read in its own format.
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
	return fuzzSeedsOf(seeds);
}
