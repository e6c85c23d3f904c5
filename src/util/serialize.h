// The binary vocabulary of every network, database and file record: big-endian integers,
// fixed-point floats (value x 1000 as s32), vectors and length-prefixed strings.
#pragma once

#include <cmath>
#include <istream>
#include <ostream>
#include <string>

#include "util/exceptions.h"
#include "util/irrlichttypes.h"

// Byte-array forms: the caller guarantees room for the value; nothing is checked and
// nothing is allocated. Stream forms use binary streams; a short read leaves the stream
// failed and the missing bytes read as 0.

inline void writeU8(u8 *data, u8 i)
{
	data[0] = i;
}
inline u8 readU8(const u8 *data)
{
	return data[0];
}

inline void writeU16(u8 *data, u16 i)
{
	data[0] = static_cast<u8>(i >> 8);
	data[1] = static_cast<u8>(i);
}
inline u16 readU16(const u8 *data)
{
	return static_cast<u16>((data[0] << 8) | data[1]);
}

inline void writeU32(u8 *data, u32 i)
{
	data[0] = static_cast<u8>(i >> 24);
	data[1] = static_cast<u8>(i >> 16);
	data[2] = static_cast<u8>(i >> 8);
	data[3] = static_cast<u8>(i);
}
inline u32 readU32(const u8 *data)
{
	return (static_cast<u32>(data[0]) << 24) | (static_cast<u32>(data[1]) << 16) |
	       (static_cast<u32>(data[2]) << 8) | static_cast<u32>(data[3]);
}

inline void writeU64(u8 *data, u64 i)
{
	writeU32(data, static_cast<u32>(i >> 32));
	writeU32(data + 4, static_cast<u32>(i));
}
inline u64 readU64(const u8 *data)
{
	return (static_cast<u64>(readU32(data)) << 32) | readU32(data + 4);
}

// Signed values travel as the two's-complement bits of the unsigned form.
inline void writeS16(u8 *data, s16 i)
{
	writeU16(data, static_cast<u16>(i));
}
inline s16 readS16(const u8 *data)
{
	return static_cast<s16>(readU16(data));
}
inline void writeS32(u8 *data, s32 i)
{
	writeU32(data, static_cast<u32>(i));
}
inline s32 readS32(const u8 *data)
{
	return static_cast<s32>(readU32(data));
}

// The product is taken in single precision on purpose: 0.7f * 1000 rounds to exactly 700.
// Not-a-number and out-of-range products become the s32 minimum.
inline s32 floatToMilli(f32 f)
{
	const f32 product = f * 1000.0f;
	if (!(product >= -2147483648.0f && product < 2147483648.0f))
		return static_cast<s32>(0x80000000u);
	return static_cast<s32>(product);
}
inline f32 milliToFloat(s32 i)
{
	return static_cast<f32>(i * 0.001);
}

inline void writeFloatMilli(u8 *data, f32 f)
{
	writeS32(data, floatToMilli(f));
}
inline f32 readFloatMilli(const u8 *data)
{
	return milliToFloat(readS32(data));
}

inline void writeV2S16(u8 *data, v2s16 p)
{
	writeS16(data, p.X);
	writeS16(data + 2, p.Y);
}
inline v2s16 readV2S16(const u8 *data)
{
	return v2s16(readS16(data), readS16(data + 2));
}

inline void writeV3S16(u8 *data, v3s16 p)
{
	writeS16(data, p.X);
	writeS16(data + 2, p.Y);
	writeS16(data + 4, p.Z);
}
inline v3s16 readV3S16(const u8 *data)
{
	return v3s16(readS16(data), readS16(data + 2), readS16(data + 4));
}

inline void writeV3S32(u8 *data, v3s32 p)
{
	writeS32(data, p.X);
	writeS32(data + 4, p.Y);
	writeS32(data + 8, p.Z);
}
inline v3s32 readV3S32(const u8 *data)
{
	return v3s32(readS32(data), readS32(data + 4), readS32(data + 8));
}

inline void writeV2FMilli(u8 *data, v2f p)
{
	writeFloatMilli(data, p.X);
	writeFloatMilli(data + 4, p.Y);
}
inline v2f readV2FMilli(const u8 *data)
{
	return v2f(readFloatMilli(data), readFloatMilli(data + 4));
}

inline void writeV3FMilli(u8 *data, v3f p)
{
	writeFloatMilli(data, p.X);
	writeFloatMilli(data + 4, p.Y);
	writeFloatMilli(data + 8, p.Z);
}
inline v3f readV3FMilli(const u8 *data)
{
	return v3f(readFloatMilli(data), readFloatMilli(data + 4), readFloatMilli(data + 8));
}

void writeU8(std::ostream &os, u8 i);
u8 readU8(std::istream &is);
void writeU16(std::ostream &os, u16 i);
u16 readU16(std::istream &is);
void writeS16(std::ostream &os, s16 i);
s16 readS16(std::istream &is);
void writeU32(std::ostream &os, u32 i);
u32 readU32(std::istream &is);
void writeS32(std::ostream &os, s32 i);
s32 readS32(std::istream &is);
void writeU64(std::ostream &os, u64 i);
u64 readU64(std::istream &is);
void writeFloatMilli(std::ostream &os, f32 f);
f32 readFloatMilli(std::istream &is);
void writeV2S16(std::ostream &os, v2s16 p);
v2s16 readV2S16(std::istream &is);
void writeV3S16(std::ostream &os, v3s16 p);
v3s16 readV3S16(std::istream &is);
void writeV2FMilli(std::ostream &os, v2f p);
v2f readV2FMilli(std::istream &is);
void writeV3FMilli(std::ostream &os, v3f p);
v3f readV3FMilli(std::istream &is);

// Received data is hostile: throws SerializationError(`error_text`), which names the record
// being read, once a read has run past the end.
inline void checkNotEnded(std::istream &is, const char *error_text)
{
	if (is.fail())
		throw SerializationError(error_text);
}

// Reads a byte that has one accepted value (a format version, a fixed count): a cut-short
// read throws `ended_error`, any other value `mismatch_error`.
inline void readExpectedU8(std::istream &is, u8 expected, const char *ended_error,
                           const char *mismatch_error)
{
	const u8 value = readU8(is);
	checkNotEnded(is, ended_error);
	if (value != expected)
		throw SerializationError(mismatch_error);
}

// String writers return the encoded bytes. The u16 forms throw SerializationError
// "String too long for serializeString" above 65535 bytes or characters. Wide characters
// above U+FFFF do not fit a 16-bit unit and are written as U+FFFD.
std::string serializeString(const std::string &plain);
std::string serializeLongString(const std::string &plain);
std::string serializeWideString(const std::wstring &plain);

// String readers throw SerializationError when the prefix or the body is cut short. The
// body is read in bounded pieces, so a hostile prefix costs memory only for bytes that
// actually arrive.
std::string deSerializeString(std::istream &is);
std::string deSerializeLongString(std::istream &is);
std::wstring deSerializeWideString(std::istream &is);
