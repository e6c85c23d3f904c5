// The server's decoders of client commands on hostile input. The input is one received
// command; it goes to the decoder its number names, as the server's dispatch does. Bad
// data may only end in the decoders' own exceptions, and what a decoder returns must
// encode and decode back to the same fields.
#include "support/fuzzcommands.h"

namespace
{
// An Init that decodes to nothing passes without checks; only a decoded one has its name and
// password lengths tested.
void decodeInit(const u8 *data, u32 size)
{
	const auto f = decodeToServerInit(data, size);
	if (!f)
		return;
	// Strictly shorter, so a terminating zero still fits in a buffer of either size.
	fuzzCheck(f->name.size() < PLAYERNAME_SIZE && f->password.size() < PASSWORD_SIZE,
	          "TOSERVER_INIT text longer than its field");
	fuzzCheck(f->name.find('\0') == std::string::npos, "zero byte in a name");
}

void decodeBlocks(const u8 *data, u32 size)
{
	u32 handed = 0;
	decodeToServerGotBlocks(data, size, [&](v3s16) { handed++; });
	// Three bytes come before the first position and each position takes six (three 16-bit
	// coordinates), so two positions need at least 15 bytes. With none handed over, commands
	// shorter than three bytes pass too.
	fuzzCheck(handed == 0 || 3 + 6 * handed <= size, "a position past the end");
}

// Compares fields after a second decode. fuzzRoundTrip does not fit here, since it hands the
// result straight to the encoder, while this result can be empty and must be tested first.
void decodePassword(const u8 *data, u32 size)
{
	const auto f = decodeToServerPassword(data, size);
	if (!f)
		return;
	const SharedBuffer<u8> again = encodeToServerPassword(*f);
	const auto g = decodeToServerPassword(*again, again.getSize());
	// Testing g first makes an empty second decode fail the check instead of being dereferenced.
	fuzzCheck(g && g->old_password == f->old_password && g->new_password == f->new_password,
	          "TOSERVER_PASSWORD does not decode back");
}

// Rows whose lambda drops the result only check how decoding ends; the others also check what was
// decoded. A command number with no row here runs nothing.
const FuzzDecoder DECODERS[] = {
    {TOSERVER_INIT, decodeInit},
    {TOSERVER_PLAYERPOS, [](const u8 *d, u32 s) { decodeToServerPlayerPos(d, s); }},
    {TOSERVER_GOTBLOCKS, decodeBlocks},
    {TOSERVER_DELETEDBLOCKS,
     [](const u8 *d, u32 s) { decodeToServerDeletedBlocks(d, s, [](v3s16) {}); }},
    {TOSERVER_INVENTORY_ACTION, [](const u8 *d, u32 s) { decodeToServerInventoryAction(d, s); }},
    {TOSERVER_CHAT_MESSAGE, fuzzRoundTrip<decodeToServerChatMessage, encodeToServerChatMessage>},
    {TOSERVER_SIGNNODETEXT, fuzzRoundTrip<decodeToServerSignNodeText, encodeToServerSignNodeText>},
    {TOSERVER_DAMAGE, [](const u8 *d, u32 s) { decodeToServerDamage(d, s); }},
    {TOSERVER_PASSWORD, decodePassword},
    {TOSERVER_PLAYERITEM, [](const u8 *d, u32 s) { decodeToServerPlayerItem(d, s); }},
    {TOSERVER_INTERACT, fuzzRoundTrip<decodeToServerInteract, encodeToServerInteract>},
    {TOSERVER_REQUEST_TEXTURES,
     fuzzRoundTrip<decodeToServerRequestTextures, encodeToServerRequestTextures>},
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The command number stays at the front of the data, so the decoders' sizes include its two
	// bytes.
	fuzzDispatch(DECODERS, data, size);
	return 0;
}

// The encoders write the command number themselves, so each seed reaches its row in DECODERS.
std::vector<std::string> fuzzSeeds()
{
	PointedThing node;
	node.type = POINTEDTHING_NODE;
	node.node_under = v3s16(1, 2, 3);
	node.node_above = v3s16(1, 3, 3);
	PointedThing object;
	object.type = POINTEDTHING_OBJECT;
	object.object_id = 7;
	const SharedBuffer<u8> seeds[] = {
	    encodeToServerInit(SER_FMT_VER_HIGHEST, "alice", "k9Xbz1YfL0eDbV8uDMhxkfY7pE0",
	                       PROTOCOL_VERSION),
	    encodeToServerPlayerPos({v3f(12.34f, -5, 1000), v3f(1, 0, -2), 45, -361}),
	    encodeToServerGotBlocks({v3s16(1, 2, 3), v3s16(-4, 5, -6)}),
	    encodeToServerDeletedBlocks({v3s16(0, 0, 0)}),
	    encodeToServerInventoryAction("Move 1 current main 0 current craft 0"),
	    encodeToServerChatMessage(L"/grant bob shout \u00e9"),
	    encodeToServerSignNodeText({v3s16(1, -2, 3), "sign text"}),
	    encodeToServerDamage(4),
	    encodeToServerPassword({"old", "new"}),
	    encodeToServerPlayerItem(3),
	    encodeToServerInteract({0, 1, node}),
	    encodeToServerInteract({3, 2, object}),
	    encodeToServerRequestTextures({"default_stone.png", "default_dirt.png"}),
	};
	return fuzzSeedsOf(seeds);
}
