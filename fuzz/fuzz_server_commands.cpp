// The server's decoders of client commands on hostile input. The input is one received
// command; it goes to the decoder its number names, as the server's dispatch does. Bad
// data may only end in the decoders' own exceptions, and what a decoder returns must
// encode and decode back to the same fields.
#include "network/conexceptions.h"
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

// Decoding, encoding and decoding again must give the same bytes the second time.
template <typename Decode, typename Encode>
void checkRoundTrip(const u8 *data, u32 size, Decode decode, Encode encode, const char *what)
{
	const std::string once = bytesOf(encode(decode(data, size)));
	const std::string twice =
	    bytesOf(encode(decode(reinterpret_cast<const u8 *>(once.data()), once.size())));
	fuzzCheck(once == twice, what);
}

void decodeInit(const u8 *data, u32 size)
{
	const auto f = decodeToServerInit(data, size);
	if (!f)
		return;
	fuzzCheck(f->name.size() < PLAYERNAME_SIZE && f->password.size() < PASSWORD_SIZE,
	          "TOSERVER_INIT text longer than its field");
	fuzzCheck(f->name.find('\0') == std::string::npos, "zero byte in a name");
}

void decodeBlocks(const u8 *data, u32 size)
{
	u32 handed = 0;
	decodeToServerGotBlocks(data, size, [&](v3s16) { handed++; });
	fuzzCheck(handed == 0 || 3 + 6 * handed <= size, "a position past the end");
}

void decodeChat(const u8 *data, u32 size)
{
	checkRoundTrip(data, size, decodeToServerChatMessage, encodeToServerChatMessage,
	               "TOSERVER_CHAT_MESSAGE does not decode back");
}

void decodeSign(const u8 *data, u32 size)
{
	checkRoundTrip(data, size, decodeToServerSignNodeText, encodeToServerSignNodeText,
	               "TOSERVER_SIGNNODETEXT does not decode back");
}

void decodePassword(const u8 *data, u32 size)
{
	const auto f = decodeToServerPassword(data, size);
	if (!f)
		return;
	const SharedBuffer<u8> again = encodeToServerPassword(*f);
	const auto g = decodeToServerPassword(*again, again.getSize());
	fuzzCheck(g && g->old_password == f->old_password && g->new_password == f->new_password,
	          "TOSERVER_PASSWORD does not decode back");
}

void decodeInteract(const u8 *data, u32 size)
{
	checkRoundTrip(data, size, decodeToServerInteract, encodeToServerInteract,
	               "TOSERVER_INTERACT does not decode back");
}

void decodeTextures(const u8 *data, u32 size)
{
	checkRoundTrip(data, size, decodeToServerRequestTextures, encodeToServerRequestTextures,
	               "TOSERVER_REQUEST_TEXTURES does not decode back");
}

struct Decoder {
	u16 command;
	void (*decode)(const u8 *data, u32 size);
};

const Decoder DECODERS[] = {
    {TOSERVER_INIT, decodeInit},
    {TOSERVER_PLAYERPOS, [](const u8 *d, u32 s) { decodeToServerPlayerPos(d, s); }},
    {TOSERVER_GOTBLOCKS, decodeBlocks},
    {TOSERVER_DELETEDBLOCKS,
     [](const u8 *d, u32 s) { decodeToServerDeletedBlocks(d, s, [](v3s16) {}); }},
    {TOSERVER_INVENTORY_ACTION, [](const u8 *d, u32 s) { decodeToServerInventoryAction(d, s); }},
    {TOSERVER_CHAT_MESSAGE, decodeChat},
    {TOSERVER_SIGNNODETEXT, decodeSign},
    {TOSERVER_DAMAGE, [](const u8 *d, u32 s) { decodeToServerDamage(d, s); }},
    {TOSERVER_PASSWORD, decodePassword},
    {TOSERVER_PLAYERITEM, [](const u8 *d, u32 s) { decodeToServerPlayerItem(d, s); }},
    {TOSERVER_INTERACT, decodeInteract},
    {TOSERVER_REQUEST_TEXTURES, decodeTextures},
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
		} catch (const con::InvalidIncomingDataException &) {
		}
	}
	return 0;
}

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
	std::vector<std::string> out;
	for (const SharedBuffer<u8> &s : seeds)
		out.push_back(bytesOf(s));
	return out;
}
