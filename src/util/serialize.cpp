/*
 * Carries values between streams and the big-endian byte-array encoders, and frames strings with a
 * length prefix. Fixed-size values pass through two templates that wrap the array forms, and their
 * readers leave a short read for the caller to detect on the stream. Strings behave differently:
 * their readers check the byte count of the prefix and of every piece, and throw at the first
 * shortfall. Writers of strings build the whole record in memory and return it, leaving the output
 * to the caller.
 */
#include "util/serialize.h"

#include <algorithm>
#include <cstddef>

#include "util/exceptions.h"
#include "util/pointer.h"

namespace
{
// Stream forms are the array forms over a stack buffer: one write or one read per value.
template <typename T, std::size_t N, void (*Encode)(u8 *, T)> void writeTo(std::ostream &os, T v)
{
	// N must equal the number of bytes that Encode writes: fewer would overrun the buffer, more
	// would send uninitialised bytes.
	u8 bytes[N];
	Encode(bytes, v);
	os.write(reinterpret_cast<const char *>(bytes), N);
}

// Bytes that never arrive stay 0; the stream keeps its failed state for the caller.
template <typename T, std::size_t N, T (*Decode)(const u8 *)> T readFrom(std::istream &is)
{
	// Zeroed first, because Decode runs even after a short read and must not see indeterminate
	// bytes.
	u8 bytes[N] = {};
	is.read(reinterpret_cast<char *>(bytes), N);
	return Decode(bytes);
}

const u32 MAX_SHORT_LENGTH = 65535;
// Bodies are read at most this many bytes at a time, so an announced length larger than
// the input costs no more than one piece.
const u32 READ_PIECE_SIZE = 64 * 1024;

void readPrefix(std::istream &is, u8 *bytes, std::size_t n, const char *missing)
{
	is.read(reinterpret_cast<char *>(bytes), n);
	// Compares the count rather than the stream state, so a prefix cut off after its first byte is
	// also refused.
	if (static_cast<std::size_t>(is.gcount()) != n)
		throw SerializationError(missing);
}

u16 readShortLength(std::istream &is)
{
	u8 prefix[2];
	readPrefix(is, prefix, sizeof(prefix), "deSerializeString: size not read");
	return readU16(prefix);
}

std::string readBody(std::istream &is, u32 length, const char *cutShort)
{
	std::string body;
	// Sized to the smaller of body and piece limit, so short strings do not take 64 KiB. For
	// length 0 nothing is allocated and the loop is skipped.
	OwnedBuffer piece(std::min(length, READ_PIECE_SIZE));
	while (length > 0) {
		// A length of 150000 is read as 65536, 65536 and 18928 bytes.
		const u32 n = std::min(length, piece.getSize());
		is.read(*piece, n);
		if (static_cast<u32>(is.gcount()) != n)
			throw SerializationError(cutShort);
		body.append(*piece, n);
		length -= n;
	}
	return body;
}

std::string withPrefix(u8 *prefix, std::size_t prefixSize, const std::string &body)
{
	// The explicit size matters: prefix bytes are often zero and would end a C string early.
	std::string out(reinterpret_cast<const char *>(prefix), prefixSize);
	out += body;
	return out;
}
} // namespace

void writeU8(std::ostream &os, u8 i)
{
	// The template's parameter type, a function taking a u8 pointer, selects the array overload of
	// the same name, so this does not call itself. The other stream forms below rely on the same
	// selection.
	writeTo<u8, 1, writeU8>(os, i);
}
u8 readU8(std::istream &is)
{
	return readFrom<u8, 1, readU8>(is);
}
void writeU16(std::ostream &os, u16 i)
{
	writeTo<u16, 2, writeU16>(os, i);
}
u16 readU16(std::istream &is)
{
	return readFrom<u16, 2, readU16>(is);
}
void writeS16(std::ostream &os, s16 i)
{
	writeTo<s16, 2, writeS16>(os, i);
}
s16 readS16(std::istream &is)
{
	return readFrom<s16, 2, readS16>(is);
}
void writeU32(std::ostream &os, u32 i)
{
	writeTo<u32, 4, writeU32>(os, i);
}
u32 readU32(std::istream &is)
{
	return readFrom<u32, 4, readU32>(is);
}
void writeS32(std::ostream &os, s32 i)
{
	writeTo<s32, 4, writeS32>(os, i);
}
s32 readS32(std::istream &is)
{
	return readFrom<s32, 4, readS32>(is);
}
void writeU64(std::ostream &os, u64 i)
{
	writeTo<u64, 8, writeU64>(os, i);
}
u64 readU64(std::istream &is)
{
	return readFrom<u64, 8, readU64>(is);
}
void writeFloatMilli(std::ostream &os, f32 f)
{
	// Precision ends at a thousandth: 0.7 goes out as the integer 700, bytes 00 00 02 bc, and
	// further decimals are cut off.
	writeTo<f32, 4, writeFloatMilli>(os, f);
}
f32 readFloatMilli(std::istream &is)
{
	return readFrom<f32, 4, readFloatMilli>(is);
}
void writeV2S16(std::ostream &os, v2s16 p)
{
	writeTo<v2s16, 4, writeV2S16>(os, p);
}
v2s16 readV2S16(std::istream &is)
{
	return readFrom<v2s16, 4, readV2S16>(is);
}
void writeV3S16(std::ostream &os, v3s16 p)
{
	writeTo<v3s16, 6, writeV3S16>(os, p);
}
v3s16 readV3S16(std::istream &is)
{
	return readFrom<v3s16, 6, readV3S16>(is);
}
void writeV2FMilli(std::ostream &os, v2f p)
{
	writeTo<v2f, 8, writeV2FMilli>(os, p);
}
v2f readV2FMilli(std::istream &is)
{
	return readFrom<v2f, 8, readV2FMilli>(is);
}
void writeV3FMilli(std::ostream &os, v3f p)
{
	// Three components of 4 bytes each; X, Y and Z are converted separately.
	writeTo<v3f, 12, writeV3FMilli>(os, p);
}
v3f readV3FMilli(std::istream &is)
{
	return readFrom<v3f, 12, readV3FMilli>(is);
}

std::string serializeString(const std::string &plain)
{
	// Checked before the cast below, which would otherwise turn a length of 65536 into 0.
	if (plain.size() > MAX_SHORT_LENGTH)
		throw SerializationError("String too long for serializeString");
	u8 prefix[2];
	writeU16(prefix, static_cast<u16>(plain.size()));
	return withPrefix(prefix, sizeof(prefix), plain);
}

std::string serializeLongString(const std::string &plain)
{
	// A u32 prefix cannot describe more; a wrapped length would corrupt the record.
	if (plain.size() > 0xFFFFFFFFu)
		throw SerializationError("String too long for serializeLongString");
	u8 prefix[4];
	writeU32(prefix, static_cast<u32>(plain.size()));
	return withPrefix(prefix, sizeof(prefix), plain);
}

std::string serializeWideString(const std::wstring &plain)
{
	if (plain.size() > MAX_SHORT_LENGTH)
		throw SerializationError("String too long for serializeString");
	// Two bytes for each wide character, filled in place by the loop.
	std::string units(plain.size() * 2, '\0');
	u8 *out = reinterpret_cast<u8 *>(&units[0]);
	for (std::size_t i = 0; i < plain.size(); i++) {
		const u32 c = static_cast<u32>(plain[i]);
		// U+20AC is written as bytes 20 ac, while U+1F600 does not fit and becomes ff fd. One
		// character always gives one unit, so the count in the prefix stays right.
		writeU16(out + 2 * i, c > 0xFFFF ? 0xFFFD : static_cast<u16>(c));
	}
	u8 prefix[2];
	// The prefix counts characters, not bytes: three characters give prefix 3 and a 6-byte body.
	writeU16(prefix, static_cast<u16>(plain.size()));
	return withPrefix(prefix, sizeof(prefix), units);
}

std::string deSerializeString(std::istream &is)
{
	const u16 length = readShortLength(is);
	return readBody(is, length, "deSerializeString: stream ended inside the string");
}

std::string deSerializeLongString(std::istream &is)
{
	u8 prefix[4];
	readPrefix(is, prefix, sizeof(prefix), "deSerializeLongString: size not read");
	// Any u32 value is accepted as a length; a false one shows up only when the body runs out.
	const u32 length = readU32(prefix);
	return readBody(is, length, "deSerializeLongString: stream ended inside the string");
}

std::wstring deSerializeWideString(std::istream &is)
{
	const u16 count = readShortLength(is);
	// The count is in 16-bit units, so the body is twice as long, at most 131070 bytes.
	const std::string units =
	    readBody(is, 2u * count, "deSerializeWideString: stream ended inside the string");
	const u8 *in = reinterpret_cast<const u8 *>(units.data());
	std::wstring text(count, L'\0');
	// A u16 index suffices: even for count 65535 the loop stops at 65535, before the index could
	// wrap. Each unit becomes one wchar_t, and surrogate pairs are not joined.
	for (u16 i = 0; i < count; i++)
		text[i] = static_cast<wchar_t>(readU16(in + 2 * i));
	return text;
}
