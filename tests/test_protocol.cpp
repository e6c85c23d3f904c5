/*
 * Tests the command layer between client and server: the table of command properties, the size
 * checks, and the encoders and decoders of both directions. Byte strings are built by hand or from
 * hex and passed to decoders as pointer and size, so one string can also play a shortened command.
 * Encoders are checked against exact bytes first and then by decoding their own output. Depending
 * on the command, bad input is refused with an empty result, dropped with an exception, or
 * delivered up to the damaged part, and the tests pin down which of these applies.
 */
#include "server/protocol.h"

#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "network/conexceptions.h"
#include "support/allocationtracker.h"
#include "support/wirebytes.h"
#include "util/exceptions.h"
#include "util/serialize.h"

namespace
{

// A command: its number, then `rest`.
std::string command(u16 number, const std::string &rest = "")
{
	// High byte first, as on the wire: 0x10 becomes 00 10.
	return std::string{static_cast<char>(number >> 8), static_cast<char>(number & 0xff)} + rest;
}

std::string zeros(size_t n)
{
	// Built from a count, because a string made from a literal would end at the first zero byte.
	return std::string(n, '\0');
}

std::string bytesOf(const SharedBuffer<u8> &b)
{
	// Takes the length from the buffer, so zero bytes inside the data are kept.
	return std::string(reinterpret_cast<const char *>(*b), b.getSize());
}

// The pointer is valid only as long as the string lives, which is why callers keep the encoded
// command in a variable.
const u8 *bytes(const std::string &s)
{
	return reinterpret_cast<const u8 *>(s.data());
}

u32 sizeOf(const std::string &s)
{
	return static_cast<u32>(s.size());
}

// TOSERVER_INIT of `size` bytes: version 21, the name and password fields, version 6.
std::string initOfSize(size_t size, const std::string &name_field = "alice",
                       const std::string &password_field = "secret")
{
	std::string c = command(TOSERVER_INIT, "\x15") + name_field;
	// The name field fills 20 bytes and the password field 28, padded with zeros. A longer
	// argument would make the unsigned subtraction wrap, so the fields passed in must not exceed
	// these widths.
	c += zeros(20 - name_field.size()) + password_field;
	c += zeros(28 - password_field.size()) + std::string("\x00\x06", 2);
	// The full command has 2 + 1 + 20 + 28 + 2 = 53 bytes; smaller sizes cut it off from the end.
	return c.substr(0, size);
}

using Decode = std::function<void(const std::string &)>;

// A command the decoder must drop whole with SerializationError `error`.
struct DropCase {
	const char *hex;
	Decode decode;
	const char *error;
};

template <size_t N> void expectDropped(const DropCase (&cases)[N])
{
	for (const DropCase &c : cases) {
		SCOPED_TRACE(c.hex);
		try {
			c.decode(bytesFromHex(c.hex));
			// Reached only if decoding succeeds. It does not leave the function, so the remaining
			// cases still run.
			ADD_FAILURE() << "no exception";
		} catch (const SerializationError &e) {
			EXPECT_STREQ(e.what(), c.error);
		}
	}
}

TEST(ProtocolTable, RowsFollowTheWire)
{
	// Number 0x10 is used in both directions with different meanings, so each direction needs its
	// own lookup.
	for (const CommandSpec *spec :
	     {findToServerCommand(TOSERVER_INIT), findToClientCommand(TOCLIENT_INIT)})
		EXPECT_EQ(spec->command, 0x10);
	EXPECT_STREQ(commandSpec(TOSERVER_INIT).name, "TOSERVER_INIT");
	EXPECT_STREQ(commandSpec(TOCLIENT_INIT).name, "TOCLIENT_INIT");
	// Numbers without a row give null instead of some default row.
	EXPECT_EQ(findToServerCommand(0x26), nullptr);
	EXPECT_EQ(findToClientCommand(0x11), nullptr);

	const struct {
		const CommandSpec &spec;
		u8 channel;
		bool reliable;
	} sending[] = {
	    {commandSpec(TOSERVER_INIT), 0, false},
	    {commandSpec(TOSERVER_INIT2), 1, true},
	    {commandSpec(TOSERVER_PLAYERPOS), 0, false},
	    {commandSpec(TOSERVER_GOTBLOCKS), 1, true},
	    {commandSpec(TOSERVER_DELETEDBLOCKS), 1, true},
	    {commandSpec(TOSERVER_INTERACT), 0, true},
	    {commandSpec(TOCLIENT_BLOCKDATA), 1, true},
	    {commandSpec(TOCLIENT_ADDNODE), 0, true},
	    {commandSpec(TOCLIENT_HP), 0, true},
	};
	// Channel and reliability must match for every row. Two commands on the same channel can still
	// differ: INIT and INTERACT both use channel 0, but only INTERACT is reliable.
	for (const auto &c : sending) {
		EXPECT_EQ(c.spec.channel, c.channel) << c.spec.name;
		EXPECT_EQ(c.spec.reliable, c.reliable) << c.spec.name;
	}

	// These retired numbers keep a row with a text of their own, which sets them apart from
	// unknown numbers.
	const std::pair<u16, const char *> obsolete[] = {
	    {0x27, "Server: CLICK_OBJECT not supported anymore"},
	    {0x28, "Server: GROUND_ACTION not supported anymore"},
	    {0x29, "Server: RELEASE not supported anymore"},
	    {0x30, "Server: SIGNTEXT not supported anymore"},
	    {0x34, "Server: CLICK_ACTIVEOBJECT not supported anymore"},
	};
	for (const auto &o : obsolete) {
		// Fatal on null, because the next line reads through the pointer.
		ASSERT_NE(findToServerCommand(o.first), nullptr);
		EXPECT_STREQ(findToServerCommand(o.first)->obsolete_text, o.second);
	}
	EXPECT_EQ(commandSpec(TOSERVER_CHAT_MESSAGE).obsolete_text, nullptr);
}

TEST(ProtocolTable, ShortestAcceptedSizes)
{
	// The two sizes differ by one, so they pin each limit from both sides. INIT needs number,
	// version and name, 2 + 1 + 20 = 23. PLAYERPOS needs 2 + 8 * 4 = 34. ADDNODE needs 8 bytes
	// plus the node, which takes 1, 2 or 3 bytes in versions 0, 9 and 21.
	const struct {
		const CommandSpec &spec;
		u8 version;
		u32 too_short;
		u32 enough;
	} cases[] = {
	    {commandSpec(TOSERVER_INIT), 21, 22, 23},
	    {commandSpec(TOSERVER_PLAYERPOS), 21, 33, 34},
	    {commandSpec(TOSERVER_GOTBLOCKS), 21, 2, 3},
	    {commandSpec(TOSERVER_DELETEDBLOCKS), 21, 2, 3},
	    {commandSpec(TOSERVER_PLAYERITEM), 21, 3, 4},
	    {commandSpec(TOSERVER_INIT2), 21, 1, 2},
	    {commandSpec(TOSERVER_RESPAWN), 21, 1, 2},
	    {commandSpec(TOCLIENT_INIT), 21, 2, 3},
	    {commandSpec(TOCLIENT_BLOCKDATA), 21, 7, 8},
	    {commandSpec(TOCLIENT_ADDNODE), 0, 8, 9},
	    {commandSpec(TOCLIENT_ADDNODE), 9, 9, 10},
	    {commandSpec(TOCLIENT_ADDNODE), 21, 10, 11},
	    {commandSpec(TOCLIENT_REMOVENODE), 21, 7, 8},
	    {commandSpec(TOCLIENT_INVENTORY), 21, 2, 3},
	    {commandSpec(TOCLIENT_TIME_OF_DAY), 21, 3, 4},
	    {commandSpec(TOCLIENT_CHAT_MESSAGE), 21, 1, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.spec.name) + " v" + std::to_string(c.version));
		EXPECT_FALSE(commandSizeAccepted(c.spec, c.too_short, c.version));
		EXPECT_TRUE(commandSizeAccepted(c.spec, c.enough, c.version));
		// For these commands the limit is only a minimum, so extra bytes at the end are accepted.
		EXPECT_TRUE(commandSizeAccepted(c.spec, c.enough + 100, c.version));
	}
	// The exception is the password command, which must have exactly 2 + 28 + 28 = 58 bytes;
	// longer is refused as well.
	const CommandSpec &password = commandSpec(TOSERVER_PASSWORD);
	EXPECT_FALSE(commandSizeAccepted(password, 57, 21));
	EXPECT_TRUE(commandSizeAccepted(password, 58, 21));
	EXPECT_FALSE(commandSizeAccepted(password, 59, 21));
	// With an invalid version the node has no usable length, so even 100 bytes are refused.
	EXPECT_FALSE(commandSizeAccepted(commandSpec(TOCLIENT_ADDNODE), 100, SER_FMT_VER_INVALID));
}

TEST(ServerDecoders, InitFields)
{
	// The sizes walk through the optional tail. At 50 the password field lacks one byte and is
	// ignored, at 51 it is complete, at 52 only half of the protocol version is there so it stays
	// 0, and at 53 everything is read. The last rows show that text ends at the first zero byte
	// and that the final byte of a field is never part of it: a name of 20 letters loses its last
	// one, a password of 28 keeps 27.
	const struct {
		std::string data;
		std::string name;
		std::string password;
		u16 version;
	} cases[] = {
	    {initOfSize(23), "alice", "", 0},
	    {initOfSize(50), "alice", "", 0},
	    {initOfSize(51), "alice", "secret", 0},
	    {initOfSize(52), "alice", "secret", 0},
	    {initOfSize(53), "alice", "secret", 6},
	    {initOfSize(53, "abcdefghijklmnopqrst"), "abcdefghijklmnopqrs", "secret", 6},
	    {initOfSize(53, std::string("bob\0xyz", 7)), "bob", "secret", 6},
	    {initOfSize(53, "a", std::string(28, 'p')), "a", std::string(27, 'p'), 6},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(hexOfBytes(c.data));
		const auto init = decodeToServerInit(bytes(c.data), sizeOf(c.data));
		ASSERT_TRUE(init.has_value());
		EXPECT_EQ(init->ser_version, 21);
		EXPECT_EQ(init->name, c.name);
		EXPECT_EQ(init->password, c.password);
		EXPECT_EQ(init->protocol_version, c.version);
	}
	const std::string short_init = initOfSize(22);
	// One byte less than version and name need, so there is no result at all.
	EXPECT_FALSE(decodeToServerInit(bytes(short_init), 22).has_value());
}

TEST(ServerDecoders, FixedLayouts)
{
	// Both fields are 28 bytes wide with a letter in the last one. X follows a zero and is never
	// reached, while Y sits where the terminator belongs and must be dropped.
	const std::string old_field = "old" + zeros(24) + "X";
	const std::string new_field = std::string(27, 'n') + "Y";
	const std::string password = command(TOSERVER_PASSWORD, old_field + new_field);
	ASSERT_EQ(password.size(), 58u);
	const auto p = decodeToServerPassword(bytes(password), 58);
	ASSERT_TRUE(p.has_value());
	EXPECT_EQ(p->old_password, "old");
	EXPECT_EQ(p->new_password, std::string(27, 'n'));
	// With 59 bytes in memory, the sizes 57 and 59 can both be passed without reading past the
	// string.
	const std::string longer = password + "z";
	EXPECT_FALSE(decodeToServerPassword(bytes(longer), 57).has_value());
	EXPECT_FALSE(decodeToServerPassword(bytes(longer), 59).has_value());

	// Eight signed 32-bit numbers in hundredths, high byte first: 0x04D2 is 1234 and gives 12.34,
	// 0xFFFFFFFB is -5 and gives -0.05, and 0xFFFF72FC is -36100 and gives -361.
	const std::string pos = bytesFromHex("00 23  00 00 04 D2  FF FF FF FB  00 01 86 A0"
	                                     "  00 00 00 64  00 00 00 00  FF FF FF 38"
	                                     "  00 00 23 28  FF FF 72 FC");
	// The bytes are all there; the size argument alone decides that the command is too short.
	ASSERT_FALSE(decodeToServerPlayerPos(bytes(pos), 33).has_value());
	const auto pp = decodeToServerPlayerPos(bytes(pos), 34);
	ASSERT_TRUE(pp.has_value());
	EXPECT_FLOAT_EQ(pp->position.X, 12.34f);
	EXPECT_FLOAT_EQ(pp->position.Y, -0.05f);
	EXPECT_FLOAT_EQ(pp->position.Z, 1000.0f);
	EXPECT_FLOAT_EQ(pp->speed.X, 1.0f);
	EXPECT_FLOAT_EQ(pp->speed.Z, -2.0f);
	EXPECT_FLOAT_EQ(pp->pitch, 90.0f);
	// Angles are passed on as sent and not brought into one turn.
	EXPECT_FLOAT_EQ(pp->yaw, -361.0f);

	const std::string item = bytesFromHex("00 37 01 02");
	EXPECT_FALSE(decodeToServerPlayerItem(bytes(item), 3).has_value());
	EXPECT_EQ(decodeToServerPlayerItem(bytes(item), 4), std::optional<u16>(0x102));

	// An action without any text is accepted and gives an empty string.
	const std::string action = command(TOSERVER_INVENTORY_ACTION);
	EXPECT_EQ(decodeToServerInventoryAction(bytes(action), 2), "");
	// This command is accepted even while no serialization version is valid, unlike ADDNODE above.
	EXPECT_TRUE(commandSizeAccepted(commandSpec(TOSERVER_INIT2), 2, SER_FMT_VER_INVALID));
	EXPECT_TRUE(commandSizeAccepted(commandSpec(TOSERVER_RESPAWN), 2, 21));
}

TEST(ServerDecoders, BlockListsHandOverPositionsUntilTheDataEnds)
{
	// A count byte is followed by positions of three 16-bit numbers, such as FF FF 00 00 80 00 for
	// (-1, 0, -32768). In the fourth row the count promises three positions, but the data ends
	// inside the second. The first one is still handed over before the exception.
	const struct {
		const char *hex;
		bool deleted;
		bool accepted;
		std::vector<v3s16> positions;
		const char *error;
	} cases[] = {
	    {"00 24 03", false, false, {}, nullptr},
	    {"00 24 00", false, true, {}, nullptr},
	    {"00 24 02  00 01 00 02 00 03  FF FF 00 00 80 00",
	     false,
	     true,
	     {v3s16(1, 2, 3), v3s16(-1, 0, -32768)},
	     nullptr},
	    {"00 24 03  00 01 00 02 00 03  00 04 00 05 00",
	     false,
	     true,
	     {v3s16(1, 2, 3)},
	     "GOTBLOCKS length is too short"},
	    {"00 25 01  00 01 00 02 00", true, true, {}, "DELETEDBLOCKS length is too short"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.hex);
		std::string data = bytesFromHex(c.hex);
		// The refused row is passed as two bytes, so its count byte is missing although it stands
		// in the hex text.
		const u32 size = c.accepted ? sizeOf(data) : 2;
		std::vector<v3s16> seen;
		// Called once for each position as it is read, which is how positions ahead of a cut get
		// through.
		auto each = [&seen](v3s16 p) { seen.push_back(p); };
		auto decode = [&] {
			return c.deleted ? decodeToServerDeletedBlocks(bytes(data), size, each)
			                 : decodeToServerGotBlocks(bytes(data), size, each);
		};
		if (c.error) {
			try {
				decode();
				ADD_FAILURE() << "no exception";
			} catch (const con::InvalidIncomingDataException &e) {
				EXPECT_STREQ(e.what(), c.error);
			}
		} else {
			EXPECT_EQ(decode(), c.accepted);
		}
		// Checked after an exception too, since what was handed over before it is part of the
		// contract.
		EXPECT_EQ(seen, c.positions);
	}
}

TEST(ServerDecoders, FieldsPastTheEndDropTheCommand)
{
	// These wrappers ignore the result, as only the exception matters to expectDropped.
	const Decode damage = [](const std::string &d) {
		decodeToServerDamage(bytes(d), sizeOf(d));
	};
	const Decode interact = [](const std::string &d) {
		decodeToServerInteract(bytes(d), sizeOf(d));
	};
	const Decode textures = [](const std::string &d) {
		decodeToServerRequestTextures(bytes(d), sizeOf(d));
	};
	const Decode chat = [](const std::string &d) {
		decodeToServerChatMessage(bytes(d), sizeOf(d));
	};
	const Decode sign = [](const std::string &d) {
		decodeToServerSignNodeText(bytes(d), sizeOf(d));
	};
	// Missing fixed fields are reported under the command's name, broken strings and pointed
	// things under the reader that failed. INTERACT holds an action byte, a 16-bit item, a 32-bit
	// length and then the pointed thing, and its rows fail at each of these in turn. The first
	// texture row promises two names but holds only "a", so reading the second name's length
	// fails. The chat row promises five characters and holds three.
	const DropCase cases[] = {
	    {"00 35", damage, "TOSERVER_DAMAGE: data too short"},
	    {"00", damage, "TOSERVER_DAMAGE: data too short"},
	    {"00 39 02", interact, "TOSERVER_INTERACT: data too short"},
	    {"00 39 02 00", interact, "TOSERVER_INTERACT: data too short"},
	    {"00 39 02 00 01 00 00", interact, "deSerializeLongString: size not read"},
	    {"00 39 02 00 01  00 00 00 02  01 00", interact, "unsupported PointedThing version"},
	    {"00 39 02 00 01  00 00 00 02  00 07", interact, "unsupported PointedThingType"},
	    {"00 39 02 00 01  00 00 00 03  00 01 00", interact, "PointedThing: stream ended early"},
	    {"00 40 00 02  00 01 61", textures, "deSerializeString: size not read"},
	    {"00 40 00 01  61", textures, "deSerializeString: size not read"},
	    {"00 40 00", textures, "TOSERVER_REQUEST_TEXTURES: data too short"},
	    {"00 32 00 05  00 61 00 62 00 63", chat,
	     "deSerializeWideString: stream ended inside the string"},
	    {"00 33 00 01 00 02 00 03  00 09 61 62", sign,
	     "deSerializeString: stream ended inside the string"},
	    {"00 33 00 01 00 02", sign, "TOSERVER_SIGNNODETEXT: data too short"},
	};
	expectDropped(cases);
}

TEST(ServerDecoders, HostileLengthIsNotAllocated)
{
	// The length field claims 0xFFFFFFFF bytes, almost 4 GiB, while only four follow.
	const std::string data = bytesFromHex("00 39 02 00 01  FF FF FF FF  00 00 00 00");
	const size_t largest = largestAllocationDuring([&] {
		EXPECT_THROW(decodeToServerInteract(bytes(data), sizeOf(data)), SerializationError);
	});
	// Throwing is not enough: no single allocation may reach 1 MiB, so the claimed length must not
	// be used to reserve memory up front.
	EXPECT_LT(largest, 1u << 20);
}

TEST(Encoders, ExactBytes)
{
	// Object 9 leaves, and object 5 of type 7 arrives with three bytes of data. On the wire each
	// list has its own 16-bit count, and the data has a 32-bit length.
	ToClientObjectRemoveAdd remove_add;
	remove_add.removed = {9};
	remove_add.added = {{5, 7, "abc"}};
	const auto hex = bytesFromHex;
	// Numbers go high byte first, so time 6000 is 17 70. MOVE_PLAYER counts in thousandths, not in
	// hundredths like PLAYERPOS: 1.5 is 1500 or 0x05DC, and 90 is 90000 or 0x015F90. The death
	// screen is one flag byte and three 32-bit numbers, 13 zeros here. A character above U+FFFF
	// does not fit 16 bits and becomes the single unit FFFD, so the count stays 2. Names are cut
	// to 19 bytes and passwords to 27, which leaves room for the closing zero.
	const struct {
		const char *what;
		SharedBuffer<u8> encoded;
		std::string expected;
	} cases[] = {
	    {"init", encodeToClientInit(21, v3s16(0, 2, 0), 0x0102030405060708ULL),
	     hex("00 10 15 00 00 00 02 00 00 01 02 03 04 05 06 07 08")},
	    {"remove node", encodeToClientRemoveNode(v3s16(1, -2, 3)),
	     hex("00 22 00 01 FF FE 00 03")},
	    {"time of day", makePacketTimeOfDay(6000), hex("00 29 17 70")},
	    {"hp", encodeToClientHP(20), hex("00 33 14")},
	    {"access denied", encodeToClientAccessDenied(L"Empty name"),
	     hex("00 35 00 0A 0045 006D 0070 0074 0079 0020 006E 0061 006D 0065")},
	    {"move player", encodeToClientMovePlayer({v3f(1.5f, -2.0f, 300.0f), 0.0f, 90.0f}),
	     hex("00 34 00 00 05 DC FF FF F8 30 00 04 93 E0 00 00 00 00 00 01 5F 90")},
	    {"deathscreen", encodeToClientDeathscreen(v3f(0, 0, 0)),
	     command(TOCLIENT_DEATHSCREEN, zeros(13))},
	    {"announce none", encodeToClientAnnounceTextures({}), hex("00 3C 00 00")},
	    {"textures empty", encodeToClientTextures({1, 0, {}}),
	     hex("00 38 00 01 00 00 00 00 00 00")},
	    {"player item", encodeToClientPlayerItems({{2, "node \"dirt\" 5"}}),
	     hex("00 36 00 01 00 02 00 0D") + "node \"dirt\" 5"},
	    {"remove add", encodeToClientObjectRemoveAdd(remove_add),
	     hex("00 31 00 01 00 09 00 01 00 05 07 00 00 00 03 61 62 63")},
	    {"object messages", encodeToClientObjectMessages({{5, "ab"}, {6, ""}}),
	     hex("00 32 00 05 00 02 61 62 00 06 00 00")},
	    {"chat above U+FFFF", encodeToClientChatMessage(L"\u00e9\U0001F600"),
	     hex("00 30 00 02 00 E9 FF FD")},
	    {"tooldef", encodeToClientDefinitions(TOCLIENT_TOOLDEF, "xy"),
	     hex("00 39 00 00 00 02 78 79")},
	    {"add node v0", encodeToClientAddNode(v3s16(1, 2, 3), rawNode(0x12, 0, 0), 0),
	     hex("00 21 00 01 00 02 00 03 12")},
	    {"client init", encodeToServerInit(21, "alice", "", 6),
	     command(TOSERVER_INIT, "\x15"
	                            "alice" +
	                                zeros(15 + 28) + hex("00 06"))},
	    {"long name and password",
	     encodeToServerInit(0, std::string(25, 'n'), std::string(30, 'p'), 6),
	     command(TOSERVER_INIT, zeros(1) + std::string(19, 'n') + zeros(1) +
	                                std::string(27, 'p') + zeros(1) + hex("00 06"))},
	    {"password", encodeToServerPassword({"a", std::string(30, 'b')}),
	     command(TOSERVER_PASSWORD, "a" + zeros(27) + std::string(27, 'b') + zeros(1))},
	};
	// Compared as hex text, so that a mismatch prints readable bytes even where the data holds
	// zeros.
	for (const auto &c : cases)
		EXPECT_EQ(hexOfBytes(bytesOf(c.encoded)), hexOfBytes(c.expected)) << c.what;
	// The 8 bytes are the command number and three 16-bit coordinates; the rest is the node, whose
	// length depends on the version.
	for (u8 version : {0, 9, 21})
		EXPECT_EQ(encodeToClientAddNode(v3s16(), MapNode(), version).getSize(),
		          8 + MapNode::serializedLength(version));
}

TEST(Encoders, WideTextIsCutToItsCount)
{
	// The count has 16 bits, so of 70000 characters 65535 are sent. The size is 2 for the number,
	// 2 for the count and 2 for each character, 131074 in all.
	const SharedBuffer<u8> chat = encodeToClientChatMessage(std::wstring(70000, L'a'));
	ASSERT_EQ(chat.getSize(), 4u + 2 * 65535);
	// Index 2 is the count, right behind the command number.
	EXPECT_EQ(readU16(&chat[2]), 0xFFFF);
	EXPECT_EQ(decodeToClientChatMessage(*chat, chat.getSize()), std::wstring(65535, L'a'));
	EXPECT_EQ(encodeToClientAccessDenied(std::wstring(65536, L'x')).getSize(), 4u + 2 * 65535);
	// What a player types is refused whole instead.
	const std::function<void()> too_long[] = {
	    [] { encodeToServerChatMessage(std::wstring(65536, L'x')); },
	    [] {
		    encodeToServerSignNodeText({v3s16(), std::string(65536, 's')});
	    },
	};
	// One character beyond the limit is enough to be refused. Both encoders report it with the
	// same message, the wide one included.
	for (const auto &encode : too_long) {
		try {
			encode();
			ADD_FAILURE() << "no exception";
		} catch (const SerializationError &e) {
			EXPECT_STREQ(e.what(), "String too long for serializeString");
		}
	}
	// The longest text that still passes, which puts the limit exactly between 65535 and 65536.
	EXPECT_EQ(encodeToServerChatMessage(std::wstring(65535, L'x')).getSize(), 4u + 2 * 65535);
}

// Each case encodes fields, decodes the bytes and compares the fields.
TEST(Encoders, EveryCommandDecodesBack)
{
	// Copies the bytes into a string, because the buffer an encoder returns is a temporary that is
	// gone by the time the decoder runs.
	auto b = [](const SharedBuffer<u8> &buf) { return bytesOf(buf); };
	PointedThing node_thing;
	node_thing.type = POINTEDTHING_NODE;
	node_thing.node_under = v3s16(1, 2, 3);
	node_thing.node_above = v3s16(1, 3, 3);
	// Each case is a function run by the loop at the end, so a fatal assertion leaves only that
	// function and the other commands are still tested. They capture locals by reference and must
	// therefore run before this test returns.
	const std::vector<std::pair<const char *, std::function<void()>>> cases = {
	    {"TOSERVER_INIT",
	     [&] {
		     const std::string d = b(encodeToServerInit(21, "bob", "hash", 6));
		     const auto f = decodeToServerInit(bytes(d), sizeOf(d));
		     EXPECT_EQ(f->ser_version, 21);
		     EXPECT_EQ(f->name, "bob");
		     EXPECT_EQ(f->password, "hash");
		     EXPECT_EQ(f->protocol_version, 6);
	     }},
	    {"TOSERVER_INIT2",
	     [&] { EXPECT_EQ(b(encodeToServerInit2()), command(TOSERVER_INIT2)); }},
	    {"TOSERVER_PLAYERPOS",
	     [&] {
		     const std::string d = b(encodeToServerPlayerPos(
		         {v3f(12.34f, -0.05f, 1000.0f), v3f(-1.5f, 0, 2), 90.0f, -361.0f}));
		     const auto f = decodeToServerPlayerPos(bytes(d), sizeOf(d));
		     // Scaling to whole hundredths may lose one step for values like 12.34 that a float
		     // cannot hold exactly, so one hundredth of difference is allowed. 1000 and -1.5 have
		     // no such loss.
		     EXPECT_NEAR(f->position.X, 12.34f, 0.01f);
		     EXPECT_NEAR(f->position.Y, -0.05f, 0.01f);
		     EXPECT_FLOAT_EQ(f->position.Z, 1000.0f);
		     EXPECT_FLOAT_EQ(f->speed.X, -1.5f);
		     EXPECT_FLOAT_EQ(f->pitch, 90.0f);
		     EXPECT_FLOAT_EQ(f->yaw, -361.0f);
	     }},
	    {"TOSERVER_GOTBLOCKS / DELETEDBLOCKS",
	     [&] {
		     const std::vector<v3s16> blocks = {v3s16(1, -2, 3), v3s16(-100, 0, 7)};
		     // Both commands have the same layout and differ only in their number.
		     for (const std::string &d : {b(encodeToServerGotBlocks(blocks)),
		                                  b(encodeToServerDeletedBlocks(blocks))}) {
			     std::vector<v3s16> seen;
			     auto each = [&seen](v3s16 p) { seen.push_back(p); };
			     EXPECT_TRUE(
			         d[1] == TOSERVER_GOTBLOCKS
			             ? decodeToServerGotBlocks(bytes(d), sizeOf(d), each)
			             : decodeToServerDeletedBlocks(bytes(d), sizeOf(d), each));
			     EXPECT_EQ(seen, blocks);
		     }
	     }},
	    {"TOSERVER_INVENTORY_ACTION",
	     [&] {
		     const std::string d =
		         b(encodeToServerInventoryAction("Move 1 current main 0"));
		     EXPECT_EQ(decodeToServerInventoryAction(bytes(d), sizeOf(d)),
		               "Move 1 current main 0");
	     }},
	    {"TOSERVER_CHAT_MESSAGE",
	     [&] {
		     const std::string d = b(encodeToServerChatMessage(L"hi \u00e9"));
		     EXPECT_EQ(decodeToServerChatMessage(bytes(d), sizeOf(d)), L"hi \u00e9");
	     }},
	    {"TOSERVER_SIGNNODETEXT",
	     [&] {
		     const std::string d = b(encodeToServerSignNodeText({v3s16(4, -5, 6), "sign"}));
		     const auto f = decodeToServerSignNodeText(bytes(d), sizeOf(d));
		     EXPECT_EQ(f.position, v3s16(4, -5, 6));
		     EXPECT_EQ(f.text, "sign");
	     }},
	    {"TOSERVER_DAMAGE",
	     [&] {
		     const std::string d = b(encodeToServerDamage(7));
		     EXPECT_EQ(decodeToServerDamage(bytes(d), sizeOf(d)), 7);
	     }},
	    {"TOSERVER_PASSWORD",
	     [&] {
		     const std::string d = b(encodeToServerPassword({"old", "new"}));
		     const auto f = decodeToServerPassword(bytes(d), sizeOf(d));
		     EXPECT_EQ(f->old_password, "old");
		     EXPECT_EQ(f->new_password, "new");
	     }},
	    {"TOSERVER_PLAYERITEM",
	     [&] {
		     const std::string d = b(encodeToServerPlayerItem(31));
		     EXPECT_EQ(decodeToServerPlayerItem(bytes(d), sizeOf(d)),
		               std::optional<u16>(31));
	     }},
	    {"TOSERVER_RESPAWN",
	     [&] { EXPECT_EQ(b(encodeToServerRespawn()), command(TOSERVER_RESPAWN)); }},
	    {"TOSERVER_INTERACT",
	     [&] {
		     const std::string d = b(encodeToServerInteract({2, 5, node_thing}));
		     const auto f = decodeToServerInteract(bytes(d), sizeOf(d));
		     EXPECT_EQ(f.action, 2);
		     EXPECT_EQ(f.item, 5);
		     EXPECT_EQ(f.pointed, node_thing);
	     }},
	    {"TOSERVER_REQUEST_TEXTURES",
	     [&] {
		     // The empty name in the middle must keep its place, or the list would come back
		     // shorter.
		     const std::vector<std::string> names = {"a.png", "", "b.png"};
		     const std::string d = b(encodeToServerRequestTextures(names));
		     EXPECT_EQ(decodeToServerRequestTextures(bytes(d), sizeOf(d)), names);
	     }},
	    {"TOCLIENT_INIT",
	     [&] {
		     const std::string d = b(encodeToClientInit(9, v3s16(-1, 2, 3), 42));
		     const auto f = decodeToClientInit(bytes(d), sizeOf(d));
		     EXPECT_EQ(f->ser_version, 9);
		     EXPECT_EQ(f->player_node, v3s16(-1, 2, 3));
		     EXPECT_EQ(f->map_seed, std::optional<u64>(42));
	     }},
	    {"TOCLIENT_BLOCKDATA",
	     [&] {
		     const std::string d =
		         b(encodeToClientBlockData(v3s16(1, 2, -3), "blockbytes"));
		     const auto f = decodeToClientBlockData(bytes(d), sizeOf(d));
		     EXPECT_EQ(f->position, v3s16(1, 2, -3));
		     EXPECT_EQ(f->block, "blockbytes");
	     }},
	    {"TOCLIENT_ADDNODE",
	     [&] {
		     // The node has a different length in each version, so encoder and decoder must be
		     // given the same one.
		     for (u8 version : {0, 9, 21}) {
			     const MapNode n(CONTENT_AIR, 0x0f, 0x03);
			     const std::string d =
			         b(encodeToClientAddNode(v3s16(7, 8, 9), n, version));
			     const auto f = decodeToClientAddNode(bytes(d), sizeOf(d), version);
			     EXPECT_EQ(f->position, v3s16(7, 8, 9));
			     // Compares the bytes encoded again instead of the node, because the short form of
			     // an old version cannot carry every field of it.
			     EXPECT_EQ(b(encodeToClientAddNode(f->position, f->node, version)), d);
		     }
	     }},
	    {"TOCLIENT_REMOVENODE",
	     [&] {
		     const std::string d = b(encodeToClientRemoveNode(v3s16(1, -2, 3)));
		     EXPECT_EQ(decodeToClientRemoveNode(bytes(d), sizeOf(d)),
		               std::optional<v3s16>(v3s16(1, -2, 3)));
	     }},
	    {"TOCLIENT_INVENTORY",
	     [&] {
		     const std::string d =
		         b(encodeToClientInventory("List main 0\nEndInventory\n"));
		     EXPECT_EQ(decodeToClientInventory(bytes(d), sizeOf(d)),
		               std::optional<std::string>("List main 0\nEndInventory\n"));
	     }},
	    {"TOCLIENT_TIME_OF_DAY",
	     [&] {
		     const std::string d = b(makePacketTimeOfDay(23999));
		     EXPECT_EQ(decodeToClientTimeOfDay(bytes(d), sizeOf(d)),
		               std::optional<u16>(23999));
	     }},
	    {"TOCLIENT_CHAT_MESSAGE",
	     [&] {
		     const std::string d = b(encodeToClientChatMessage(L"<bob> hi"));
		     EXPECT_EQ(decodeToClientChatMessage(bytes(d), sizeOf(d)), L"<bob> hi");
	     }},
	    {"TOCLIENT_ACTIVE_OBJECT_REMOVE_ADD",
	     [&] {
		     ToClientObjectRemoveAdd in;
		     // 65535 is the largest id that 16 bits hold, so it would show any loss to a signed or
		     // narrower type.
		     in.removed = {1, 65535};
		     in.added = {{5, 7, "abc"}, {6, 0, ""}};
		     const std::string d = b(encodeToClientObjectRemoveAdd(in));
		     const auto f = decodeToClientObjectRemoveAdd(bytes(d), sizeOf(d));
		     EXPECT_EQ(f.removed, in.removed);
		     // Fatal on a wrong count, because the lines below index into the list.
		     ASSERT_EQ(f.added.size(), 2u);
		     EXPECT_EQ(f.added[0].id, 5);
		     EXPECT_EQ(f.added[0].type, 7);
		     EXPECT_EQ(f.added[0].init_data, "abc");
		     EXPECT_EQ(f.added[1].init_data, "");
	     }},
	    {"TOCLIENT_ACTIVE_OBJECT_MESSAGES",
	     [&] {
		     const std::string d = b(encodeToClientObjectMessages({{5, "ab"}, {6, ""}}));
		     // This decoder has no list to return; it hands each message to a callback, so the
		     // test gathers them itself.
		     std::vector<std::pair<u16, std::string>> seen;
		     decodeToClientObjectMessages(bytes(d), sizeOf(d), [&](const ObjectMessage &m) {
			     seen.emplace_back(m.id, m.data);
		     });
		     EXPECT_EQ(seen,
		               (std::vector<std::pair<u16, std::string>>{{5, "ab"}, {6, ""}}));
	     }},
	    {"TOCLIENT_HP",
	     [&] {
		     const std::string d = b(encodeToClientHP(13));
		     EXPECT_EQ(decodeToClientHP(bytes(d), sizeOf(d)), 13);
	     }},
	    {"TOCLIENT_MOVE_PLAYER",
	     [&] {
		     const std::string d =
		         b(encodeToClientMovePlayer({v3f(1.5f, -2, 300), 10, 90}));
		     const auto f = decodeToClientMovePlayer(bytes(d), sizeOf(d));
		     // Exact comparison works because these values are whole numbers of thousandths and
		     // floats hold them exactly.
		     EXPECT_EQ(f.position, v3f(1.5f, -2, 300));
		     EXPECT_FLOAT_EQ(f.pitch, 10);
		     EXPECT_FLOAT_EQ(f.yaw, 90);
	     }},
	    {"TOCLIENT_ACCESS_DENIED",
	     [&] {
		     const std::string d = b(encodeToClientAccessDenied(L"Invalid password"));
		     EXPECT_EQ(decodeToClientAccessDenied(bytes(d), sizeOf(d)),
		               L"Invalid password");
	     }},
	    {"TOCLIENT_PLAYERITEM",
	     [&] {
		     const std::string d =
		         b(encodeToClientPlayerItems({{2, "node \"dirt\" 5"}, {3, ""}}));
		     const auto f = decodeToClientPlayerItems(bytes(d), sizeOf(d));
		     ASSERT_EQ(f.size(), 2u);
		     EXPECT_EQ(f[0].peer_id, 2);
		     EXPECT_EQ(f[0].item, "node \"dirt\" 5");
		     EXPECT_EQ(f[1].item, "");
	     }},
	    {"TOCLIENT_DEATHSCREEN",
	     [&] {
		     const std::string d = b(encodeToClientDeathscreen(v3f(1, 2, 3)));
		     const auto f = decodeToClientDeathscreen(bytes(d), sizeOf(d));
		     // The encoder takes only a point, so the flag is sent as false, but the point is
		     // still carried.
		     EXPECT_FALSE(f.set_camera_point_target);
		     EXPECT_EQ(f.camera_point_target, v3f(1, 2, 3));
	     }},
	    {"TOCLIENT_TEXTURES",
	     [&] {
		     // The 200-byte content needs its length read in full, and the second file is found
		     // only if the first was skipped by exactly that length.
		     const ToClientTextures in{
		         3, 2, {{"a.png", std::string(200, 'x')}, {"b.png", "y"}}};
		     const std::string d = b(encodeToClientTextures(in));
		     const auto f = decodeToClientTextures(bytes(d), sizeOf(d));
		     EXPECT_EQ(f.bunch_count, 3);
		     EXPECT_EQ(f.bunch_index, 2);
		     ASSERT_EQ(f.files.size(), 2u);
		     EXPECT_EQ(f.files[0].data, in.files[0].data);
		     EXPECT_EQ(f.files[1].name, "b.png");
	     }},
	    {"TOCLIENT_TOOLDEF / NODEDEF / CRAFTITEMDEF",
	     [&] {
		     // The three definition commands share one encoder and one decoder, and only the
		     // number tells them apart.
		     for (ToClientCommand c :
		          {TOCLIENT_TOOLDEF, TOCLIENT_NODEDEF, TOCLIENT_CRAFTITEMDEF}) {
			     const std::string d =
			         b(encodeToClientDefinitions(c, std::string("\0defs", 5)));
			     EXPECT_EQ(commandNumber(bytes(d)), c);
			     EXPECT_EQ(decodeToClientDefinitions(bytes(d), sizeOf(d)),
			               std::string("\0defs", 5));
		     }
	     }},
	    {"TOCLIENT_ANNOUNCE_TEXTURES",
	     [&] {
		     const std::string d = b(encodeToClientAnnounceTextures({{"a.png", "digest"}}));
		     const auto f = decodeToClientAnnounceTextures(bytes(d), sizeOf(d));
		     ASSERT_EQ(f.size(), 1u);
		     EXPECT_EQ(f[0].name, "a.png");
		     // The digest comes back as it was sent; a plain word does, so its length and form are
		     // not checked.
		     EXPECT_EQ(f[0].sha1_digest, "digest");
	     }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.first);
		c.second();
	}
}

TEST(ClientDecoders, ShortCommandsAndOptionalFields)
{
	// One complete command serves for all sizes: 3 bytes end after the version, 9 after the
	// position and 17 after the seed.
	const std::string init = bytesFromHex("00 10 15 00 01 00 02 00 03 00 00 00 00 00 00 00 07");
	const auto three = decodeToClientInit(bytes(init), 3);
	ASSERT_TRUE(three.has_value());
	// Without a position in the data the decoder fills in this fixed one, whereas a missing seed
	// stays unset.
	EXPECT_EQ(three->player_node, v3s16(0, 220, 0));
	EXPECT_FALSE(three->map_seed.has_value());
	const auto nine = decodeToClientInit(bytes(init), 9);
	EXPECT_EQ(nine->player_node, v3s16(1, 2, 3));
	EXPECT_FALSE(nine->map_seed.has_value());
	EXPECT_EQ(decodeToClientInit(bytes(init), 17)->map_seed, std::optional<u64>(7));
	EXPECT_FALSE(decodeToClientInit(bytes(init), 2).has_value());

	// The count takes bytes 3 and 4. Sizes 2 and 3 end before it is complete and give the text
	// "Unknown". Size 5 has the count but only half of the character, which is an error and not a
	// missing reason.
	const std::string denied = bytesFromHex("00 35 00 01 00 41");
	for (u32 size : {2u, 3u})
		EXPECT_EQ(decodeToClientAccessDenied(bytes(denied), size), L"Unknown");
	EXPECT_EQ(decodeToClientAccessDenied(bytes(denied), 6), L"A");
	EXPECT_THROW(decodeToClientAccessDenied(bytes(denied), 5), SerializationError);

	// Ten bytes hold a position and a two-byte node. That is enough for version 9 but one short
	// for version 21.
	const std::string add = bytesFromHex("00 21 00 01 00 02 00 03 12 34 56");
	EXPECT_FALSE(decodeToClientAddNode(bytes(add), 10, 21).has_value());
	EXPECT_TRUE(decodeToClientAddNode(bytes(add), 10, 9).has_value());
	// The same bytes stand in for other commands, each passed one byte below its smallest size.
	EXPECT_FALSE(decodeToClientRemoveNode(bytes(add), 7).has_value());
	EXPECT_FALSE(decodeToClientBlockData(bytes(add), 7).has_value());
	EXPECT_FALSE(decodeToClientInventory(bytes(add), 2).has_value());
	EXPECT_FALSE(decodeToClientTimeOfDay(bytes(add), 3).has_value());
}

TEST(ClientDecoders, ObjectMessagesStopBeforeACutRecord)
{
	// A record is a 16-bit id, a 16-bit length and the data. The middle rows cut the second record
	// after its id, inside its length and inside its data, and each time only object 5 is
	// delivered. In the last row the length is 0, so the record is complete and object 6 arrives
	// too. A cut does not throw here, unlike in most other decoders.
	const struct {
		const char *hex;
		std::vector<u16> delivered;
	} cases[] = {
	    {"00 32", {}},
	    {"00 32 00 05 00 01 61 00 06", {5}},
	    {"00 32 00 05 00 01 61 00 06 00", {5}},
	    {"00 32 00 05 00 01 61 00 06 00 03 61 62", {5}},
	    {"00 32 00 05 00 01 61 00 06 00 00", {5, 6}},
	};
	for (const auto &c : cases) {
		const std::string d = bytesFromHex(c.hex);
		std::vector<u16> seen;
		decodeToClientObjectMessages(bytes(d), sizeOf(d),
		                             [&](const ObjectMessage &m) { seen.push_back(m.id); });
		EXPECT_EQ(seen, c.delivered) << c.hex;
	}
}

TEST(ClientDecoders, FieldsPastTheEndDropTheCommand)
{
	// Counts and lengths that promise more than the data holds must throw. In the first object row
	// two removals are announced and one id follows; in the second, nine bytes of data are
	// announced and one is there. The texture row announces 0xFFFFFFFF files but holds none, and
	// it fails at the first missing name, so the count alone is not what gets refused. The
	// definition row ends one byte before its 32-bit length is complete.
	const DropCase cases[] = {
	    {"00 33", [](const std::string &d) { decodeToClientHP(bytes(d), sizeOf(d)); },
	     "TOCLIENT_HP: data too short"},
	    {"00 34 00 00 00 01 00 00",
	     [](const std::string &d) { decodeToClientMovePlayer(bytes(d), sizeOf(d)); },
	     "TOCLIENT_MOVE_PLAYER: data too short"},
	    {"00 37 00 00 00",
	     [](const std::string &d) { decodeToClientDeathscreen(bytes(d), sizeOf(d)); },
	     "TOCLIENT_DEATHSCREEN: data too short"},
	    {"00 31 00 02 00 01",
	     [](const std::string &d) { decodeToClientObjectRemoveAdd(bytes(d), sizeOf(d)); },
	     "TOCLIENT_ACTIVE_OBJECT_REMOVE_ADD: data too short"},
	    {"00 31 00 00 00 01 00 05 07 00 00 00 09 61",
	     [](const std::string &d) { decodeToClientObjectRemoveAdd(bytes(d), sizeOf(d)); },
	     "deSerializeLongString: stream ended inside the string"},
	    {"00 36 00 02 00 01 00 00",
	     [](const std::string &d) { decodeToClientPlayerItems(bytes(d), sizeOf(d)); },
	     "TOCLIENT_PLAYERITEM: data too short"},
	    {"00 38 00 01 00 00 FF FF FF FF",
	     [](const std::string &d) { decodeToClientTextures(bytes(d), sizeOf(d)); },
	     "deSerializeString: size not read"},
	    {"00 3C 00 01 00 01 61",
	     [](const std::string &d) { decodeToClientAnnounceTextures(bytes(d), sizeOf(d)); },
	     "deSerializeString: size not read"},
	    {"00 3A 00 00 01",
	     [](const std::string &d) { decodeToClientDefinitions(bytes(d), sizeOf(d)); },
	     "deSerializeLongString: size not read"},
	    {"00 30 00 02 00 41",
	     [](const std::string &d) { decodeToClientChatMessage(bytes(d), sizeOf(d)); },
	     "deSerializeWideString: stream ended inside the string"},
	};
	expectDropped(cases);
}

TEST(ClientDecoders, TinyTextureEntriesAreRefusedBeforeTheyCostMemory)
{
	// Entries of an empty name and empty data take 6 bytes each on the wire but a whole
	// structure each in memory.
	std::string d = bytesFromHex("00 38 00 01 00 00 00 10 00 00");
	// Adds as many entries as the count announces, 0x100000 or 1048576. Each is a 16-bit name
	// length and a 32-bit data length, both zero, which makes about 6 MiB in all.
	for (int i = 0; i < 0x100000; i++)
		d += std::string(6, '\0');
	try {
		decodeToClientTextures(bytes(d), sizeOf(d));
		FAIL() << "no exception";
	} catch (const SerializationError &e) {
		// Every announced entry is present and well formed, so only a limit on the number of files
		// can refuse this command; the message proves that this limit was hit and not the end of
		// the data.
		EXPECT_STREQ(e.what(), "TOCLIENT_TEXTURES: too many files");
	}
}

} // namespace
