/*
 * Translates between the typed values of the network commands and their bytes, in both directions.
 * Two tables, one per direction, hold each command's size rule and the error text for short data.
 * Encoders chain a CommandWriter, which puts the command number first. Decoders either test the
 * whole size against the table and then read at fixed offsets, giving an empty result on refusal,
 * or pull fields through a CommandReader, which throws at the first field that is cut off. An
 * encoder and its decoder must agree on field order and widths, since nothing in the bytes
 * describes them.
 */
#include "server/protocol.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "network/conexceptions.h"
#include "util/debug.h"
#include "util/exceptions.h"
#include "util/serialize.h"

namespace
{

// Where a row's reader throws for a field past the end.
struct CommandRow {
	CommandSpec spec;
	// Points to a string literal joined by the macro, so it stays valid for the whole run and
	// readers may keep the bare pointer.
	const char *short_error;
};

// Builds a row from the command's own name, so the name and its error text cannot drift.
#define COMMAND_ROW(command, channel, reliable, min_size, exact, plus_node, obsolete)              \
	{                                                                                          \
		{command, #command, channel, reliable, min_size, exact, plus_node, obsolete},      \
		    #command ": data too short"                                                    \
	}

// The minimum counts the two bytes of the command number. PLAYERPOS needs 2 + 12 + 12 + 4 + 4 =
// 34, which is what lets its decoder read at fixed offsets without further checks. A minimum of 2
// promises only the number, so the fields of such a command must be read through checks of their
// own. Lowering a minimum therefore means revisiting the decoder.
const CommandRow TO_SERVER_ROWS[] = {
    COMMAND_ROW(TOSERVER_INIT, CHANNEL_DEFAULT, false, 23, false, false, nullptr),
    COMMAND_ROW(TOSERVER_INIT2, CHANNEL_BLOCKS, true, 2, false, false, nullptr),
    COMMAND_ROW(TOSERVER_PLAYERPOS, CHANNEL_DEFAULT, false, 34, false, false, nullptr),
    COMMAND_ROW(TOSERVER_GOTBLOCKS, CHANNEL_BLOCKS, true, 3, false, false, nullptr),
    COMMAND_ROW(TOSERVER_DELETEDBLOCKS, CHANNEL_BLOCKS, true, 3, false, false, nullptr),
    COMMAND_ROW(TOSERVER_CLICK_OBJECT, CHANNEL_DEFAULT, true, 2, false, false,
                "Server: CLICK_OBJECT not supported anymore"),
    COMMAND_ROW(TOSERVER_GROUND_ACTION, CHANNEL_DEFAULT, true, 2, false, false,
                "Server: GROUND_ACTION not supported anymore"),
    COMMAND_ROW(TOSERVER_RELEASE, CHANNEL_DEFAULT, true, 2, false, false,
                "Server: RELEASE not supported anymore"),
    COMMAND_ROW(TOSERVER_SIGNTEXT, CHANNEL_DEFAULT, true, 2, false, false,
                "Server: SIGNTEXT not supported anymore"),
    COMMAND_ROW(TOSERVER_INVENTORY_ACTION, CHANNEL_DEFAULT, true, 2, false, false, nullptr),
    COMMAND_ROW(TOSERVER_CHAT_MESSAGE, CHANNEL_DEFAULT, true, 2, false, false, nullptr),
    COMMAND_ROW(TOSERVER_SIGNNODETEXT, CHANNEL_DEFAULT, true, 2, false, false, nullptr),
    COMMAND_ROW(TOSERVER_CLICK_ACTIVEOBJECT, CHANNEL_DEFAULT, true, 2, false, false,
                "Server: CLICK_ACTIVEOBJECT not supported anymore"),
    COMMAND_ROW(TOSERVER_DAMAGE, CHANNEL_DEFAULT, true, 2, false, false, nullptr),
    COMMAND_ROW(TOSERVER_PASSWORD, CHANNEL_DEFAULT, true, 58, true, false, nullptr),
    COMMAND_ROW(TOSERVER_PLAYERITEM, CHANNEL_DEFAULT, true, 4, false, false, nullptr),
    COMMAND_ROW(TOSERVER_RESPAWN, CHANNEL_DEFAULT, true, 2, false, false, nullptr),
    COMMAND_ROW(TOSERVER_INTERACT, CHANNEL_DEFAULT, true, 2, false, false, nullptr),
    COMMAND_ROW(TOSERVER_REQUEST_TEXTURES, CHANNEL_DEFAULT, true, 2, false, false, nullptr),
};

// ADDNODE's 8 covers the number and the position only; the node's bytes come on top and depend on
// the serialization version, so that row alone sets the plus_node flag. INIT asks for 3 bytes
// although its encoder writes 17, because the decoder treats the later fields as optional.
const CommandRow TO_CLIENT_ROWS[] = {
    COMMAND_ROW(TOCLIENT_INIT, CHANNEL_DEFAULT, true, 3, false, false, nullptr),
    COMMAND_ROW(TOCLIENT_BLOCKDATA, CHANNEL_BLOCKS, true, 8, false, false, nullptr),
    COMMAND_ROW(TOCLIENT_ADDNODE, CHANNEL_DEFAULT, true, 8, false, true, nullptr),
    COMMAND_ROW(TOCLIENT_REMOVENODE, CHANNEL_DEFAULT, true, 8, false, false, nullptr),
    COMMAND_ROW(TOCLIENT_INVENTORY, CHANNEL_DEFAULT, true, 3, false, false, nullptr),
    COMMAND_ROW(TOCLIENT_TIME_OF_DAY, CHANNEL_DEFAULT, true, 4, false, false, nullptr),
    COMMAND_ROW(TOCLIENT_CHAT_MESSAGE, CHANNEL_DEFAULT, true, 2, false, false, nullptr),
    COMMAND_ROW(TOCLIENT_ACTIVE_OBJECT_REMOVE_ADD, CHANNEL_DEFAULT, true, 2, false, false, nullptr),
    COMMAND_ROW(TOCLIENT_ACTIVE_OBJECT_MESSAGES, CHANNEL_DEFAULT, true, 2, false, false, nullptr),
    COMMAND_ROW(TOCLIENT_HP, CHANNEL_DEFAULT, true, 2, false, false, nullptr),
    COMMAND_ROW(TOCLIENT_MOVE_PLAYER, CHANNEL_DEFAULT, true, 2, false, false, nullptr),
    COMMAND_ROW(TOCLIENT_ACCESS_DENIED, CHANNEL_DEFAULT, true, 2, false, false, nullptr),
    COMMAND_ROW(TOCLIENT_PLAYERITEM, CHANNEL_DEFAULT, true, 2, false, false, nullptr),
    COMMAND_ROW(TOCLIENT_DEATHSCREEN, CHANNEL_DEFAULT, true, 2, false, false, nullptr),
    COMMAND_ROW(TOCLIENT_TEXTURES, CHANNEL_DEFAULT, true, 2, false, false, nullptr),
    COMMAND_ROW(TOCLIENT_TOOLDEF, CHANNEL_DEFAULT, true, 2, false, false, nullptr),
    COMMAND_ROW(TOCLIENT_NODEDEF, CHANNEL_DEFAULT, true, 2, false, false, nullptr),
    COMMAND_ROW(TOCLIENT_CRAFTITEMDEF, CHANNEL_DEFAULT, true, 2, false, false, nullptr),
    COMMAND_ROW(TOCLIENT_ANNOUNCE_TEXTURES, CHANNEL_DEFAULT, true, 2, false, false, nullptr),
};

#undef COMMAND_ROW

// Searches the rows in order, with N deduced from the array, so adding a row needs no other
// change. The result points into the static table, or is NULL for a number that has no row.
template <size_t N> const CommandRow *findRow(const CommandRow (&rows)[N], u16 command)
{
	for (const CommandRow &row : rows)
		if (row.spec.command == command)
			return &row;
	return nullptr;
}

// For command numbers named in the code, where a missing row is a programming error and trips the
// assertion. A number that came over the network may be unknown and belongs in
// findToServerCommand, which answers NULL.
const CommandRow &toServerRow(u16 command)
{
	const CommandRow *row = findRow(TO_SERVER_ROWS, command);
	ASSERT(row != nullptr);
	return *row;
}

const CommandRow &toClientRow(u16 command)
{
	const CommandRow *row = findRow(TO_CLIENT_ROWS, command);
	ASSERT(row != nullptr);
	return *row;
}

// The default version matters only for a row that adds the node size, so a decoder of such a
// command has to pass the real one.
bool accepted(const CommandRow &row, u32 size, u8 ser_version = SER_FMT_VER_HIGHEST)
{
	return commandSizeAccepted(row.spec, size, ser_version);
}

// The bytes from `offset` on; `short_error` when the command ends before it.
std::string restOf(const u8 *data, u32 size, u32 offset, const char *short_error)
{
	// Must come before the subtraction below, which is unsigned and would wrap. A size equal to
	// `offset` is accepted and gives an empty string.
	if (size < offset)
		throw SerializationError(short_error);
	return std::string(reinterpret_cast<const char *>(data) + offset, size - offset);
}

// Builds one command: the number, then the fields in order.
class CommandWriter
{
public:
	// Writing the number here guarantees that it precedes the fields, and that even a command
	// without fields has two bytes.
	explicit CommandWriter(u16 command) { u16_(command); }

	CommandWriter &u8_(u8 v) { return fixed(&writeU8, v, 1); }
	CommandWriter &u16_(u16 v) { return fixed(&writeU16, v, 2); }
	CommandWriter &u32_(u32 v) { return fixed(&writeU32, v, 4); }
	CommandWriter &u64_(u64 v) { return fixed(&writeU64, v, 8); }
	CommandWriter &s32_(s32 v) { return fixed(&writeS32, v, 4); }
	CommandWriter &v3s16_(v3s16 v) { return fixed(&writeV3S16, v, 6); }
	CommandWriter &v3s32_(v3s32 v) { return fixed(&writeV3S32, v, 12); }
	CommandWriter &f1000(f32 v) { return fixed(&writeFloatMilli, v, 4); }
	CommandWriter &v3f1000(v3f v) { return fixed(&writeV3FMilli, v, 12); }
	CommandWriter &bytes(const std::string &b)
	{
		m_bytes += b;
		return *this;
	}
	CommandWriter &string(const std::string &s) { return bytes(serializeString(s)); }
	CommandWriter &longString(const std::string &s) { return bytes(serializeLongString(s)); }
	CommandWriter &wideString(const std::wstring &s) { return bytes(serializeWideString(s)); }
	// Cut to what the u16 count can announce, for texts the server builds from parts.
	CommandWriter &wideStringCut(const std::wstring &s)
	{
		return wideString(s.substr(0, 0xFFFF));
	}
	// The text up to `field_size` - 1 bytes, zero-filled to `field_size`.
	CommandWriter &textField(const std::string &text, u32 field_size)
	{
		std::string field(field_size, '\0');
		// At most `field_size` - 1 bytes are copied, so the last byte stays zero and ends the
		// text. In a field of 20, a name of 25 bytes keeps its first 19. `field_size` must be at
		// least 1, or the subtraction wraps.
		std::memcpy(&field[0], text.data(), std::min<size_t>(text.size(), field_size - 1));
		return bytes(field);
	}

	SharedBuffer<u8> finish() const
	{
		return SharedBuffer<u8>(reinterpret_cast<const u8 *>(m_bytes.data()),
		                        static_cast<u32>(m_bytes.size()));
	}

private:
	// `n` must equal the number of bytes `write` stores. The buffer holds the widest fields, the
	// 12-byte vectors; a wider type needs a larger one.
	template <typename T> CommandWriter &fixed(void (*write)(u8 *, T), T v, size_t n)
	{
		u8 buf[12];
		write(buf, v);
		m_bytes.append(reinterpret_cast<const char *>(buf), n);
		return *this;
	}

	std::string m_bytes;
};

// Reads one command's fields after the number. A fixed field past the end throws the row's
// error text; strings throw their readers' texts.
class CommandReader
{
public:
	// A command without its number is too short as well.
	CommandReader(const u8 *data, u32 size, const char *short_error)
	    : m_is(restOf(data, size, 2, short_error), std::ios::binary), m_short_error(short_error)
	{
	}

	u8 u8_() { return checked(readU8(m_is)); }
	u16 u16_() { return checked(readU16(m_is)); }
	u32 u32_() { return checked(readU32(m_is)); }
	v3s16 v3s16_() { return checked(readV3S16(m_is)); }
	f32 f1000() { return checked(readFloatMilli(m_is)); }
	v3f v3f1000() { return checked(readV3FMilli(m_is)); }
	std::string string() { return deSerializeString(m_is); }
	std::string longString() { return deSerializeLongString(m_is); }
	std::wstring wideString() { return deSerializeWideString(m_is); }

private:
	// The argument has already been read from the stream at this point. Checking afterwards keeps
	// a value that ran into the end of the command from reaching the caller.
	template <typename T> T checked(T v)
	{
		checkNotEnded(m_is, m_short_error);
		return v;
	}

	std::istringstream m_is;
	const char *m_short_error;
};

CommandReader toServerReader(u16 command, const u8 *data, u32 size)
{
	return CommandReader(data, size, toServerRow(command).short_error);
}

CommandReader toClientReader(u16 command, const u8 *data, u32 size)
{
	return CommandReader(data, size, toClientRow(command).short_error);
}

// Up to `max_len` bytes, ended early by a zero byte.
std::string zeroEndedText(const u8 *field, u32 max_len)
{
	// Without a zero byte find returns the end of the range, and the text is the full `max_len`
	// bytes. The caller must have made sure that this many bytes are there.
	const u8 *end = std::find(field, field + max_len, 0);
	return std::string(reinterpret_cast<const char *>(field), end - field);
}

// Hundredths truncated toward zero, with the rule of floatToMilli for values that do not
// fit.
s32 toHundredths(f32 f)
{
	const f32 product = f * 100.0f;
	// Written as a negated range test so that NaN, for which both comparisons are false, also
	// takes this branch. Converting a float outside the s32 range would be undefined. Within it
	// the fraction is dropped: 1.239 becomes 123 and -1.239 becomes -123.
	if (!(product >= -2147483648.0f && product < 2147483648.0f))
		return static_cast<s32>(0x80000000u);
	return static_cast<s32>(product);
}

v3s32 toHundredths(v3f v)
{
	return v3s32(toHundredths(v.X), toHundredths(v.Y), toHundredths(v.Z));
}

f32 fromHundredths(s32 i)
{
	// The product is computed in double and only then narrowed, since a float cannot hold every
	// s32 exactly. 12345 becomes about 123.45.
	return static_cast<f32>(i * 0.01);
}

v3f fromHundredths(v3s32 v)
{
	return v3f(fromHundredths(v.X), fromHundredths(v.Y), fromHundredths(v.Z));
}

SharedBuffer<u8> encodeBlockList(u16 command, const std::vector<v3s16> &blocks)
{
	// The count travels in one byte, so a longer list must be split by the caller. Two blocks make
	// 2 + 1 + 2 * 6 = 15 bytes.
	ASSERT(blocks.size() <= 255);
	CommandWriter w(command);
	w.u8_(static_cast<u8>(blocks.size()));
	for (v3s16 p : blocks)
		w.v3s16_(p);
	return w.finish();
}

bool decodeBlockList(u16 command, const char *too_short, const u8 *data, u32 size,
                     const std::function<void(v3s16)> &each)
{
	if (!accepted(toServerRow(command), size))
		return false;
	// Both commands decoded here have a minimum of 3 bytes in the table, which makes this read
	// valid.
	const u8 count = data[2];
	for (u32 i = 0; i < count; i++) {
		// Block i ends at byte 9 + 6 * i, so the second one (i = 1) needs 15 bytes. The test runs
		// block by block: when a list is cut short, the positions before the cut have already been
		// handed to `each` by the time this throws.
		if (size < 9 + 6 * i)
			throw con::InvalidIncomingDataException(too_short);
		each(readV3S16(&data[3 + 6 * i]));
	}
	return true;
}

// A count field must fit its u16; callers never pass more.
u16 count16(size_t n)
{
	// Without this check the cast would silently shorten the count, and the receiver would take
	// the remaining entries for something else.
	ASSERT(n <= 0xFFFF);
	return static_cast<u16>(n);
}

} // namespace

// The lookup for numbers as they arrive: NULL means the command is unknown. The spec belongs to
// the static table and must not be freed.
const CommandSpec *findToServerCommand(u16 command)
{
	const CommandRow *row = findRow(TO_SERVER_ROWS, command);
	return row ? &row->spec : nullptr;
}

const CommandSpec *findToClientCommand(u16 command)
{
	const CommandRow *row = findRow(TO_CLIENT_ROWS, command);
	return row ? &row->spec : nullptr;
}

const CommandSpec &commandSpec(ToServerCommand command)
{
	return toServerRow(command).spec;
}

const CommandSpec &commandSpec(ToClientCommand command)
{
	return toClientRow(command).spec;
}

bool commandSizeAccepted(const CommandSpec &spec, u32 size, u8 ser_version)
{
	u32 minimum = spec.min_size;
	if (spec.plus_node_size) {
		// Refused before the length is computed, so serializedLength is never asked about a
		// version above the highest known one.
		if (ser_version > SER_FMT_VER_HIGHEST)
			return false;
		minimum += MapNode::serializedLength(ser_version);
	}
	// An exact row also refuses surplus bytes, while the other rows let them through and leave
	// their decoders to ignore or use them.
	return spec.exact_size ? size == minimum : size >= minimum;
}

// Reads two bytes without a size, so the caller must already know that the command has them.
u16 commandNumber(const u8 *data)
{
	return readU16(data);
}

// Client to server: encoders.

SharedBuffer<u8> encodeToServerInit(u8 ser_version, const std::string &name,
                                    const std::string &password, u16 protocol_version)
{
	return CommandWriter(TOSERVER_INIT)
	    .u8_(ser_version)
	    .textField(name, PLAYERNAME_SIZE)
	    .textField(password, PASSWORD_SIZE)
	    .u16_(protocol_version)
	    .finish();
}

SharedBuffer<u8> encodeToServerInit2()
{
	return CommandWriter(TOSERVER_INIT2).finish();
}

SharedBuffer<u8> encodeToServerPlayerPos(const ToServerPlayerPos &f)
{
	// Positions, speeds and angles travel as whole hundredths, so 1.25 is sent as 125 and anything
	// finer is lost.
	return CommandWriter(TOSERVER_PLAYERPOS)
	    .v3s32_(toHundredths(f.position))
	    .v3s32_(toHundredths(f.speed))
	    .s32_(toHundredths(f.pitch))
	    .s32_(toHundredths(f.yaw))
	    .finish();
}

SharedBuffer<u8> encodeToServerGotBlocks(const std::vector<v3s16> &blocks)
{
	return encodeBlockList(TOSERVER_GOTBLOCKS, blocks);
}

SharedBuffer<u8> encodeToServerDeletedBlocks(const std::vector<v3s16> &blocks)
{
	return encodeBlockList(TOSERVER_DELETEDBLOCKS, blocks);
}

SharedBuffer<u8> encodeToServerInventoryAction(const std::string &action_text)
{
	// The text carries no length of its own; it runs to the end of the command, so no field can be
	// added after it.
	return CommandWriter(TOSERVER_INVENTORY_ACTION).bytes(action_text).finish();
}

SharedBuffer<u8> encodeToServerChatMessage(const std::wstring &message)
{
	return CommandWriter(TOSERVER_CHAT_MESSAGE).wideString(message).finish();
}

SharedBuffer<u8> encodeToServerSignNodeText(const ToServerSignNodeText &f)
{
	return CommandWriter(TOSERVER_SIGNNODETEXT).v3s16_(f.position).string(f.text).finish();
}

SharedBuffer<u8> encodeToServerDamage(u8 damage)
{
	return CommandWriter(TOSERVER_DAMAGE).u8_(damage).finish();
}

SharedBuffer<u8> encodeToServerPassword(const ToServerPassword &f)
{
	// Both fields are padded to their full size whatever the passwords' lengths, which gives the
	// command the constant size that its exact row demands.
	return CommandWriter(TOSERVER_PASSWORD)
	    .textField(f.old_password, PASSWORD_SIZE)
	    .textField(f.new_password, PASSWORD_SIZE)
	    .finish();
}

SharedBuffer<u8> encodeToServerPlayerItem(u16 item)
{
	return CommandWriter(TOSERVER_PLAYERITEM).u16_(item).finish();
}

SharedBuffer<u8> encodeToServerRespawn()
{
	return CommandWriter(TOSERVER_RESPAWN).finish();
}

SharedBuffer<u8> encodeToServerInteract(const ToServerInteract &f)
{
	// The pointed thing is serialized apart and sent as one string with its length in front, so
	// the reader can cut out exactly its bytes.
	std::ostringstream pointed(std::ios::binary);
	f.pointed.serialize(pointed);
	return CommandWriter(TOSERVER_INTERACT)
	    .u8_(f.action)
	    .u16_(f.item)
	    .longString(pointed.str())
	    .finish();
}

SharedBuffer<u8> encodeToServerRequestTextures(const std::vector<std::string> &names)
{
	CommandWriter w(TOSERVER_REQUEST_TEXTURES);
	w.u16_(count16(names.size()));
	for (const std::string &name : names)
		w.string(name);
	return w.finish();
}

// Client to server: decoders.

std::optional<ToServerInit> decodeToServerInit(const u8 *data, u32 size)
{
	if (!accepted(toServerRow(TOSERVER_INIT), size))
		return std::nullopt;
	ToServerInit f;
	f.ser_version = data[2];
	// The field's last byte is left out, so the name has at most PLAYERNAME_SIZE - 1 bytes even if
	// the sender wrote no zero. The row's minimum has to cover this field.
	f.name = zeroEndedText(&data[3], PLAYERNAME_SIZE - 1);
	// The password and the protocol version are optional tails, each read only if it is there in
	// full. In a shorter command they keep the initial values of ToServerInit.
	if (size >= 3 + PLAYERNAME_SIZE + PASSWORD_SIZE)
		f.password = zeroEndedText(&data[3 + PLAYERNAME_SIZE], PASSWORD_SIZE - 1);
	if (size >= 5 + PLAYERNAME_SIZE + PASSWORD_SIZE)
		f.protocol_version = readU16(&data[3 + PLAYERNAME_SIZE + PASSWORD_SIZE]);
	return f;
}

std::optional<ToServerPlayerPos> decodeToServerPlayerPos(const u8 *data, u32 size)
{
	if (!accepted(toServerRow(TOSERVER_PLAYERPOS), size))
		return std::nullopt;
	ToServerPlayerPos f;
	// The offsets follow from the widths: position at 2, speed at 2 + 12 = 14, pitch at 26 and yaw
	// at 30, ending at 34, the row's minimum.
	f.position = fromHundredths(readV3S32(&data[2]));
	f.speed = fromHundredths(readV3S32(&data[14]));
	f.pitch = fromHundredths(readS32(&data[26]));
	f.yaw = fromHundredths(readS32(&data[30]));
	return f;
}

bool decodeToServerGotBlocks(const u8 *data, u32 size, const std::function<void(v3s16)> &each)
{
	return decodeBlockList(TOSERVER_GOTBLOCKS, "GOTBLOCKS length is too short", data, size,
	                       each);
}

bool decodeToServerDeletedBlocks(const u8 *data, u32 size, const std::function<void(v3s16)> &each)
{
	return decodeBlockList(TOSERVER_DELETEDBLOCKS, "DELETEDBLOCKS length is too short", data,
	                       size, each);
}

std::string decodeToServerInventoryAction(const u8 *data, u32 size)
{
	// A command holding nothing but its number yields an empty text; one shorter than that throws.
	return restOf(data, size, 2, toServerRow(TOSERVER_INVENTORY_ACTION).short_error);
}

std::wstring decodeToServerChatMessage(const u8 *data, u32 size)
{
	return toServerReader(TOSERVER_CHAT_MESSAGE, data, size).wideString();
}

ToServerSignNodeText decodeToServerSignNodeText(const u8 *data, u32 size)
{
	// Each call on the reader advances the stream, so the reads must stay separate statements in
	// the encoder's order.
	CommandReader r = toServerReader(TOSERVER_SIGNNODETEXT, data, size);
	ToServerSignNodeText f;
	f.position = r.v3s16_();
	f.text = r.string();
	return f;
}

u8 decodeToServerDamage(const u8 *data, u32 size)
{
	return toServerReader(TOSERVER_DAMAGE, data, size).u8_();
}

std::optional<ToServerPassword> decodeToServerPassword(const u8 *data, u32 size)
{
	if (!accepted(toServerRow(TOSERVER_PASSWORD), size))
		return std::nullopt;
	ToServerPassword f;
	// The exact size accepted above puts both fields inside the data, and leaving out the last
	// byte of each caps the passwords at PASSWORD_SIZE - 1 bytes.
	f.old_password = zeroEndedText(&data[2], PASSWORD_SIZE - 1);
	f.new_password = zeroEndedText(&data[2 + PASSWORD_SIZE], PASSWORD_SIZE - 1);
	return f;
}

std::optional<u16> decodeToServerPlayerItem(const u8 *data, u32 size)
{
	if (!accepted(toServerRow(TOSERVER_PLAYERITEM), size))
		return std::nullopt;
	return readU16(&data[2]);
}

ToServerInteract decodeToServerInteract(const u8 *data, u32 size)
{
	CommandReader r = toServerReader(TOSERVER_INTERACT, data, size);
	ToServerInteract f;
	f.action = r.u8_();
	f.item = r.u16_();
	// Parsing from a stream of its own confines the pointed thing to the bytes its length
	// announced, whatever follows in the command.
	std::istringstream pointed(r.longString(), std::ios::binary);
	f.pointed.deSerialize(pointed);
	return f;
}

std::vector<std::string> decodeToServerRequestTextures(const u8 *data, u32 size)
{
	CommandReader r = toServerReader(TOSERVER_REQUEST_TEXTURES, data, size);
	const u16 count = r.u16_();
	std::vector<std::string> names;
	// Names are appended as they are read and no space is reserved from `count`. A count larger
	// than the data holds ends in the string reader's exception.
	for (u16 i = 0; i < count; i++)
		names.push_back(r.string());
	return names;
}

// Server to client: encoders.

SharedBuffer<u8> encodeToClientInit(u8 ser_version, v3s16 player_node, u64 map_seed)
{
	// The fields start at bytes 2, 3 and 9 and end at 17; decodeToClientInit relies on these
	// positions for its optional fields.
	return CommandWriter(TOCLIENT_INIT)
	    .u8_(ser_version)
	    .v3s16_(player_node)
	    .u64_(map_seed)
	    .finish();
}

SharedBuffer<u8> encodeToClientBlockData(v3s16 blockpos, const std::string &block)
{
	return CommandWriter(TOCLIENT_BLOCKDATA).v3s16_(blockpos).bytes(block).finish();
}

SharedBuffer<u8> encodeToClientAddNode(v3s16 p, const MapNode &node, u8 ser_version)
{
	// The node's length depends on the version, so `ser_version` must be the one the receiving
	// client decodes with.
	std::string bytes(MapNode::serializedLength(ser_version), '\0');
	node.serialize(reinterpret_cast<u8 *>(&bytes[0]), ser_version);
	return CommandWriter(TOCLIENT_ADDNODE).v3s16_(p).bytes(bytes).finish();
}

SharedBuffer<u8> encodeToClientRemoveNode(v3s16 p)
{
	return CommandWriter(TOCLIENT_REMOVENODE).v3s16_(p).finish();
}

SharedBuffer<u8> encodeToClientInventory(const std::string &inventory)
{
	return CommandWriter(TOCLIENT_INVENTORY).bytes(inventory).finish();
}

SharedBuffer<u8> makePacketTimeOfDay(u16 time)
{
	return CommandWriter(TOCLIENT_TIME_OF_DAY).u16_(time).finish();
}

SharedBuffer<u8> encodeToClientChatMessage(const std::wstring &message)
{
	// An overlong message is cut here, so its tail is lost without an error.
	return CommandWriter(TOCLIENT_CHAT_MESSAGE).wideStringCut(message).finish();
}

SharedBuffer<u8> encodeToClientObjectRemoveAdd(const ToClientObjectRemoveAdd &f)
{
	CommandWriter w(TOCLIENT_ACTIVE_OBJECT_REMOVE_ADD);
	// Removals come first and both counts are always written, so an empty list still takes its two
	// bytes and the reader finds the second count.
	w.u16_(count16(f.removed.size()));
	for (u16 id : f.removed)
		w.u16_(id);
	w.u16_(count16(f.added.size()));
	for (const AddedObject &o : f.added)
		w.u16_(o.id).u8_(o.type).longString(o.init_data);
	return w.finish();
}

SharedBuffer<u8> encodeToClientObjectMessages(const std::vector<ObjectMessage> &messages)
{
	// No count is written: the receiver reads messages until the data ends, so nothing may follow
	// the last one.
	CommandWriter w(TOCLIENT_ACTIVE_OBJECT_MESSAGES);
	for (const ObjectMessage &m : messages)
		w.u16_(m.id).string(m.data);
	return w.finish();
}

SharedBuffer<u8> encodeToClientHP(u8 hp)
{
	return CommandWriter(TOCLIENT_HP).u8_(hp).finish();
}

SharedBuffer<u8> encodeToClientMovePlayer(const ToClientMovePlayer &f)
{
	return CommandWriter(TOCLIENT_MOVE_PLAYER)
	    .v3f1000(f.position)
	    .f1000(f.pitch)
	    .f1000(f.yaw)
	    .finish();
}

SharedBuffer<u8> encodeToClientAccessDenied(const std::wstring &reason)
{
	return CommandWriter(TOCLIENT_ACCESS_DENIED).wideStringCut(reason).finish();
}

SharedBuffer<u8> encodeToClientPlayerItems(const std::vector<PlayerItem> &items)
{
	CommandWriter w(TOCLIENT_PLAYERITEM);
	w.u16_(count16(items.size()));
	for (const PlayerItem &item : items)
		w.u16_(item.peer_id).string(item.item);
	return w.finish();
}

SharedBuffer<u8> encodeToClientDeathscreen(v3f camera_point_target)
{
	// The leading 0 is what the decoder returns as set_camera_point_target, so the receiver sees
	// false although the point is sent.
	return CommandWriter(TOCLIENT_DEATHSCREEN).u8_(0).v3f1000(camera_point_target).finish();
}

SharedBuffer<u8> encodeToClientTextures(const ToClientTextures &f)
{
	CommandWriter w(TOCLIENT_TEXTURES);
	// The bunch numbers are two bytes wide but the file count four, which is why the count does
	// not go through count16.
	w.u16_(f.bunch_count).u16_(f.bunch_index).u32_(static_cast<u32>(f.files.size()));
	for (const TextureFile &file : f.files)
		w.string(file.name).longString(file.data);
	return w.finish();
}

SharedBuffer<u8> encodeToClientDefinitions(ToClientCommand command, const std::string &definitions)
{
	// These three commands share one layout, a single long string; any other command would be
	// given a body its decoder does not expect.
	ASSERT(command == TOCLIENT_TOOLDEF || command == TOCLIENT_NODEDEF ||
	       command == TOCLIENT_CRAFTITEMDEF);
	return CommandWriter(command).longString(definitions).finish();
}

SharedBuffer<u8> encodeToClientAnnounceTextures(const std::vector<AnnouncedTexture> &list)
{
	CommandWriter w(TOCLIENT_ANNOUNCE_TEXTURES);
	w.u16_(count16(list.size()));
	for (const AnnouncedTexture &t : list)
		w.string(t.name).string(t.sha1_digest);
	return w.finish();
}

// Server to client: decoders.

std::optional<ToClientInit> decodeToClientInit(const u8 *data, u32 size)
{
	if (!accepted(toClientRow(TOCLIENT_INIT), size))
		return std::nullopt;
	ToClientInit f;
	f.ser_version = data[2];
	// Position and seed are read only when complete: 3 + 6 = 9 bytes for the first, 9 + 8 = 17 for
	// both. Otherwise they keep the initial values of ToClientInit.
	if (size >= 9)
		f.player_node = readV3S16(&data[3]);
	if (size >= 17)
		f.map_seed = readU64(&data[9]);
	return f;
}

std::optional<ToClientBlockData> decodeToClientBlockData(const u8 *data, u32 size)
{
	if (!accepted(toClientRow(TOCLIENT_BLOCKDATA), size))
		return std::nullopt;
	// The block's data begins after the number and the 6-byte position. A command of exactly 8
	// bytes passes the size check and gives empty block data.
	return ToClientBlockData{
	    readV3S16(&data[2]),
	    restOf(data, size, 8, toClientRow(TOCLIENT_BLOCKDATA).short_error)};
}

std::optional<ToClientAddNode> decodeToClientAddNode(const u8 *data, u32 size, u8 ser_version)
{
	// `ser_version` must be the same here as in the node's deSerialize below: the size check
	// reserves the node's length for just that version.
	if (!accepted(toClientRow(TOCLIENT_ADDNODE), size, ser_version))
		return std::nullopt;
	ToClientAddNode f;
	f.position = readV3S16(&data[2]);
	f.node = MapNode(CONTENT_AIR);
	f.node.deSerialize(&data[8], ser_version);
	return f;
}

std::optional<v3s16> decodeToClientRemoveNode(const u8 *data, u32 size)
{
	if (!accepted(toClientRow(TOCLIENT_REMOVENODE), size))
		return std::nullopt;
	return readV3S16(&data[2]);
}

std::optional<std::string> decodeToClientInventory(const u8 *data, u32 size)
{
	// The minimum of 3 makes an inventory without text a refusal, whereas an inventory action may
	// be empty.
	if (!accepted(toClientRow(TOCLIENT_INVENTORY), size))
		return std::nullopt;
	return restOf(data, size, 2, toClientRow(TOCLIENT_INVENTORY).short_error);
}

std::optional<u16> decodeToClientTimeOfDay(const u8 *data, u32 size)
{
	if (!accepted(toClientRow(TOCLIENT_TIME_OF_DAY), size))
		return std::nullopt;
	return readU16(&data[2]);
}

std::wstring decodeToClientChatMessage(const u8 *data, u32 size)
{
	return toClientReader(TOCLIENT_CHAT_MESSAGE, data, size).wideString();
}

ToClientObjectRemoveAdd decodeToClientObjectRemoveAdd(const u8 *data, u32 size)
{
	CommandReader r = toClientReader(TOCLIENT_ACTIVE_OBJECT_REMOVE_ADD, data, size);
	ToClientObjectRemoveAdd f;
	const u16 removed = r.u16_();
	for (u16 i = 0; i < removed; i++)
		f.removed.push_back(r.u16_());
	const u16 added = r.u16_();
	// Each object has its own length-prefixed data, so the loop can step from one to the next
	// without knowing what the type means.
	for (u16 i = 0; i < added; i++) {
		AddedObject o;
		o.id = r.u16_();
		o.type = r.u8_();
		o.init_data = r.longString();
		f.added.push_back(std::move(o));
	}
	return f;
}

void decodeToClientObjectMessages(const u8 *data, u32 size,
                                  const std::function<void(const ObjectMessage &)> &each)
{
	u32 pos = 2;
	// Each message is a 2-byte id, a 2-byte length and the data. With 11 bytes and a length of 5,
	// the header fills bytes 2 to 5, the data ends at 11 and the loop stops. A command too short
	// for a header calls `each` not once and throws nothing.
	while (pos + 4 <= size) {
		const u16 length = readU16(&data[pos + 2]);
		// Subtracting is sound because the loop condition guarantees `pos` + 4 <= `size`. A
		// message cut off at the end is dropped silently, while those before it have already been
		// delivered.
		if (size - pos - 4 < length)
			return;
		each(ObjectMessage{
		    readU16(&data[pos]),
		    std::string(reinterpret_cast<const char *>(&data[pos + 4]), length)});
		pos += 4 + length;
	}
}

u8 decodeToClientHP(const u8 *data, u32 size)
{
	return toClientReader(TOCLIENT_HP, data, size).u8_();
}

ToClientMovePlayer decodeToClientMovePlayer(const u8 *data, u32 size)
{
	CommandReader r = toClientReader(TOCLIENT_MOVE_PLAYER, data, size);
	ToClientMovePlayer f;
	f.position = r.v3f1000();
	f.pitch = r.f1000();
	f.yaw = r.f1000();
	return f;
}

std::wstring decodeToClientAccessDenied(const u8 *data, u32 size)
{
	// Four bytes are the number and the text's length. Anything shorter carries no reason and gets
	// this substitute; a longer command whose text is cut off still throws.
	if (size < 4)
		return L"Unknown";
	return toClientReader(TOCLIENT_ACCESS_DENIED, data, size).wideString();
}

std::vector<PlayerItem> decodeToClientPlayerItems(const u8 *data, u32 size)
{
	CommandReader r = toClientReader(TOCLIENT_PLAYERITEM, data, size);
	const u16 count = r.u16_();
	std::vector<PlayerItem> items;
	for (u16 i = 0; i < count; i++) {
		PlayerItem item;
		item.peer_id = r.u16_();
		item.item = r.string();
		items.push_back(std::move(item));
	}
	return items;
}

ToClientDeathscreen decodeToClientDeathscreen(const u8 *data, u32 size)
{
	CommandReader r = toClientReader(TOCLIENT_DEATHSCREEN, data, size);
	ToClientDeathscreen f;
	// Any non-zero byte counts as true. The point has to be present even when the flag is 0, or
	// the next read throws.
	f.set_camera_point_target = r.u8_() != 0;
	f.camera_point_target = r.v3f1000();
	return f;
}

ToClientTextures decodeToClientTextures(const u8 *data, u32 size)
{
	CommandReader r = toClientReader(TOCLIENT_TEXTURES, data, size);
	ToClientTextures f;
	f.bunch_count = r.u16_();
	f.bunch_index = r.u16_();
	const u32 count = r.u32_();
	// Limits the memory the files may take to four times the command's size, so 1000 bytes allow
	// 4000. Without it, many files with empty names and data, a few bytes each in the command,
	// would grow into far larger objects. The 4ull makes the product 64 bits wide, so it cannot
	// wrap.
	const u64 budget = 4ull * size;
	u64 cost = 0;
	for (u32 i = 0; i < count; i++) {
		TextureFile file;
		file.name = r.string();
		file.data = r.longString();
		// The object's own size is counted besides its texts, and the test precedes push_back, so
		// the file that exceeds the budget is never stored.
		cost += sizeof(TextureFile) + file.name.size() + file.data.size();
		if (cost > budget)
			throw SerializationError("TOCLIENT_TEXTURES: too many files");
		f.files.push_back(std::move(file));
	}
	return f;
}

// Serves the tool, node and craft item definitions alike, and therefore takes no row from the
// table. The command number is skipped without being compared, so the caller must have chosen this
// decoder by it.
std::string decodeToClientDefinitions(const u8 *data, u32 size)
{
	// Only the long string's own errors can occur.
	return CommandReader(data, size, "definitions: data too short").longString();
}

std::vector<AnnouncedTexture> decodeToClientAnnounceTextures(const u8 *data, u32 size)
{
	CommandReader r = toClientReader(TOCLIENT_ANNOUNCE_TEXTURES, data, size);
	const u16 count = r.u16_();
	std::vector<AnnouncedTexture> list;
	for (u16 i = 0; i < count; i++) {
		AnnouncedTexture t;
		t.name = r.string();
		// The digest is taken at whatever length it was sent; a caller that needs a fixed length
		// must check it.
		t.sha1_digest = r.string();
		list.push_back(std::move(t));
	}
	return list;
}
