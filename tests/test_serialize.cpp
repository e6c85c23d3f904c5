/*
 * Pins the byte format of the serialization helpers from both sides: the exact bytes written, and
 * the values read back from them. Numbers and vectors run through one table of cases, whose types
 * are hidden behind function objects so that a single loop can try the array form and the stream
 * form. Strings are tested for length prefixes, size limits, embedded zeros and truncated input.
 * The expected bytes are written out by hand, so a format change fails even when writer and reader
 * still agree with each other.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/allocationtracker.h"
#include "util/exceptions.h"
#include "util/serialize.h"

namespace
{
typedef std::vector<u8> Bytes;

// Copying by range keeps zero bytes, which a C string would end at.
std::string asString(const Bytes &b)
{
	return std::string(b.begin(), b.end());
}
Bytes asBytes(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

// One value with its expected bytes, written and read back through both forms (the stream
// form is skipped where there is none).
struct EncodingCase {
	const char *name;
	Bytes bytes;
	std::function<void(u8 *)> writeArray;
	std::function<bool(const u8 *)> readArrayMatches;
	std::function<void(std::ostream &)> writeStream;
	std::function<bool(std::istream &)> readStreamMatches;
};

// T is named explicitly by the callers, because names such as writeU8 are overloaded for arrays
// and streams; the parameter types then pick the right overload.
template <typename T>
EncodingCase encoding(const char *name, T value, Bytes bytes, void (*writeArray)(u8 *, T),
                      T (*readArray)(const u8 *), void (*writeStream)(std::ostream &, T) = nullptr,
                      T (*readStream)(std::istream &) = nullptr)
{
	// The lambdas capture by value, since they outlive this function's parameters.
	EncodingCase c{name,
	               bytes,
	               [=](u8 *d) { writeArray(d, value); },
	               [=](const u8 *d) { return readArray(d) == value; },
	               nullptr,
	               nullptr};
	// Only writeStream is tested, so the two stream functions must be given together or both left
	// out.
	if (writeStream) {
		c.writeStream = [=](std::ostream &os) { writeStream(os, value); };
		c.readStreamMatches = [=](std::istream &is) { return readStream(is) == value; };
	}
	return c;
}

std::vector<EncodingCase> encodingCases()
{
	// The most significant byte comes first and negative numbers are in two's complement. The
	// Milli forms store thousandths as a 32-bit integer: 1.5 becomes 1500, or 0x05DC, and -2.0
	// becomes -2000, or 0xFFFFF830.
	return {
	    encoding<u8>("U8", 0xAB, {0xAB}, writeU8, readU8, writeU8, readU8),
	    encoding<u16>("U16", 0x1234, {0x12, 0x34}, writeU16, readU16, writeU16, readU16),
	    encoding<s16>("S16 -1", -1, {0xFF, 0xFF}, writeS16, readS16, writeS16, readS16),
	    encoding<s16>("S16 min", -32768, {0x80, 0x00}, writeS16, readS16, writeS16, readS16),
	    encoding<u32>("U32", 0x89ABCDEF, {0x89, 0xAB, 0xCD, 0xEF}, writeU32, readU32, writeU32,
	                  readU32),
	    encoding<s32>("S32", -2, {0xFF, 0xFF, 0xFF, 0xFE}, writeS32, readS32, writeS32,
	                  readS32),
	    encoding<u64>("U64", (u64(1) << 32) + 5, {0, 0, 0, 1, 0, 0, 0, 5}, writeU64, readU64,
	                  writeU64, readU64),
	    encoding<v2s16>("V2S16", v2s16(-1, 256), {0xFF, 0xFF, 0x01, 0x00}, writeV2S16,
	                    readV2S16, writeV2S16, readV2S16),
	    encoding<v3s16>("V3S16", v3s16(1, -2, 3), {0x00, 0x01, 0xFF, 0xFE, 0x00, 0x03},
	                    writeV3S16, readV3S16, writeV3S16, readV3S16),
	    encoding<v3s32>("V3S32", v3s32(1, -1, 0),
	                    {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, writeV3S32,
	                    readV3S32),
	    encoding<v2f>("V2FMilli", v2f(1.5f, -2.0f), {0, 0, 0x05, 0xDC, 0xFF, 0xFF, 0xF8, 0x30},
	                  writeV2FMilli, readV2FMilli, writeV2FMilli, readV2FMilli),
	    encoding<v3f>("V3FMilli", v3f(0.5f, 0.0f, -1.0f),
	                  {0, 0, 0x01, 0xF4, 0, 0, 0, 0, 0xFF, 0xFF, 0xFC, 0x18}, writeV3FMilli,
	                  readV3FMilli, writeV3FMilli, readV3FMilli),
	};
}

TEST(Serialize, EncodingsWrittenAndReadBack)
{
	for (const EncodingCase &c : encodingCases()) {
		SCOPED_TRACE(c.name);
		// One spare byte shows that nothing is written past the value.
		Bytes array(c.bytes.size() + 1, 0x5A);
		c.writeArray(array.data());
		EXPECT_EQ(Bytes(array.begin(), array.end() - 1), c.bytes);
		EXPECT_EQ(array.back(), 0x5A);
		EXPECT_TRUE(c.readArrayMatches(c.bytes.data()));
		// V3S32 has no stream form here, so its case ends with the array checks.
		if (!c.writeStream)
			continue;
		std::ostringstream os(std::ios::binary);
		c.writeStream(os);
		EXPECT_EQ(asBytes(os.str()), c.bytes);
		std::istringstream is(asString(c.bytes), std::ios::binary);
		EXPECT_TRUE(c.readStreamMatches(is));
		// The stream holds just the value's bytes. A reader that tried to take one more would hit
		// the end and clear good().
		EXPECT_TRUE(is.good());
	}
}

TEST(Serialize, FloatMilliWrite)
{
	struct Case {
		f32 value;
		Bytes bytes;
	};
	const f32 inf = std::numeric_limits<f32>::infinity();
	// Values are multiplied by 1000 and cut towards zero: -0.0015 gives -1 and 0.0009 gives 0.
	// 0.7f lies just below 0.7 but must still give 700. NaN, infinity and anything outside the
	// 32-bit range become the lowest value, 0x80000000. 2147483.647f is one of these, because the
	// nearest float is 2147483.75.
	const Case cases[] = {
	    {0.7f, {0x00, 0x00, 0x02, 0xBC}},          {2.675f, {0x00, 0x00, 0x0A, 0x73}},
	    {-0.0015f, {0xFF, 0xFF, 0xFF, 0xFF}},      {0.0009f, {0x00, 0x00, 0x00, 0x00}},
	    {std::nanf(""), {0x80, 0x00, 0x00, 0x00}}, {1e10f, {0x80, 0x00, 0x00, 0x00}},
	    {-1e10f, {0x80, 0x00, 0x00, 0x00}},        {inf, {0x80, 0x00, 0x00, 0x00}},
	    {2147483.647f, {0x80, 0x00, 0x00, 0x00}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.value);
		Bytes array(4);
		writeFloatMilli(array.data(), c.value);
		EXPECT_EQ(array, c.bytes);
		std::ostringstream os(std::ios::binary);
		writeFloatMilli(os, c.value);
		EXPECT_EQ(asBytes(os.str()), c.bytes);
	}
}

TEST(Serialize, FloatMilliRead)
{
	const Bytes hundred = {0, 0, 0, 100};
	// Compared exactly, so the reader has to return the very float that the literal 0.1f denotes.
	EXPECT_EQ(readFloatMilli(hundred.data()), 0.1f);
	const Bytes minusOne = {0xFF, 0xFF, 0xFF, 0xFF};
	EXPECT_EQ(readFloatMilli(minusOne.data()), -0.001f);
	std::istringstream is(asString(minusOne), std::ios::binary);
	EXPECT_EQ(readFloatMilli(is), -0.001f);
}

TEST(Serialize, ShortStreamReadsMissingBytesAsZero)
{
	std::istringstream is(std::string("\x12\x34", 2), std::ios::binary);
	// The two bytes present keep their high position and the two missing ones count as zero. No
	// exception is thrown; the fail bit is the only sign.
	EXPECT_EQ(readU32(is), 0x12340000u);
	EXPECT_TRUE(is.fail());
	// Once the stream has failed, further reads give zeros too.
	EXPECT_EQ(readU16(is), 0u);
	EXPECT_EQ(readV3S16(is), v3s16(0, 0, 0));
	EXPECT_TRUE(is.fail());
}

TEST(Serialize, StringWriters)
{
	EXPECT_EQ(asBytes(serializeString("")), (Bytes{0x00, 0x00}));
	// The long form has a four-byte length, the short and wide forms a two-byte one.
	EXPECT_EQ(asBytes(serializeLongString("abc")),
	          (Bytes{0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63}));
	EXPECT_EQ(asBytes(serializeWideString(L"A")), (Bytes{0x00, 0x01, 0x00, 0x41}));
	// Wide characters take two bytes each. 0x1F600 does not fit, so the replacement character
	// U+FFFD is written and the count stays 1.
	EXPECT_EQ(asBytes(serializeWideString(std::wstring(1, wchar_t(0x1F600)))),
	          (Bytes{0x00, 0x01, 0xFF, 0xFD}));
	// A character just above the 16-bit range must not wrap to a control character.
	EXPECT_EQ(asBytes(serializeWideString(std::wstring(1, wchar_t(0x1000A)))),
	          (Bytes{0x00, 0x01, 0xFF, 0xFD}));
}

TEST(Serialize, ShortStringLengthLimit)
{
	const std::string longest = serializeString(std::string(65535, 'x'));
	// 65535 characters and the two-byte length; it is the largest count the prefix can hold.
	EXPECT_EQ(longest.size(), 65537u);
	EXPECT_EQ(longest.substr(0, 2), "\xFF\xFF");
	const std::function<void()> tooLong[] = {
	    [] { serializeString(std::string(65536, 'x')); },
	    [] { serializeWideString(std::wstring(65536, L'x')); },
	};
	for (const auto &call : tooLong) {
		try {
			call();
			ADD_FAILURE() << "no exception";
		} catch (const SerializationError &e) {
			// The wide writer reports the narrow writer's name as well.
			EXPECT_STREQ(e.what(), "String too long for serializeString");
		}
	}
	// The limit counts characters and not bytes: this body takes 131070 bytes.
	EXPECT_NO_THROW(serializeWideString(std::wstring(65535, L'x')));
}

TEST(Serialize, StringsRoundTrip)
{
	// The length is passed explicitly, because the constructor would otherwise stop at the first
	// zero.
	const std::string withZeros("a\0b\0", 4);
	// All the strings share one stream, so a reader that takes too few or too many bytes spoils
	// the next result.
	std::istringstream is(serializeString(withZeros) + serializeLongString(withZeros) +
	                          serializeWideString(L"\u00e9 \u20ac") + serializeString(""),
	                      std::ios::binary);
	EXPECT_EQ(deSerializeString(is), withZeros);
	EXPECT_EQ(deSerializeLongString(is), withZeros);
	EXPECT_EQ(deSerializeWideString(is), L"\u00e9 \u20ac");
	EXPECT_EQ(deSerializeString(is), "");
	EXPECT_EQ(is.peek(), std::char_traits<char>::eof());
}

TEST(Serialize, EmptyStringConsumesOnlyItsPrefix)
{
	std::istringstream is(std::string("\0\0X", 3), std::ios::binary);
	EXPECT_EQ(deSerializeString(is), "");
	// An empty string must not touch the byte after its length.
	EXPECT_EQ(is.get(), 'X');
}

TEST(Serialize, StringReadersRejectTruncatedInput)
{
	struct Case {
		const char *name;
		std::function<void(std::istream &)> read;
		std::string input;
		const char *message;
	};
	const auto narrow = [](std::istream &is) { deSerializeString(is); };
	const auto longer = [](std::istream &is) { deSerializeLongString(is); };
	const auto wide = [](std::istream &is) { deSerializeWideString(is); };
	// The wide reader's size error carries the narrow reader's name. The last input announces two
	// wide characters, four bytes, but has three. The literals are split after \x05 because a hex
	// escape would otherwise swallow the letters "abc" as further digits.
	const Case cases[] = {
	    {"narrow, no prefix", narrow, "", "deSerializeString: size not read"},
	    {"narrow, one byte", narrow, "\x01", "deSerializeString: size not read"},
	    {"long, three bytes", longer, std::string("\0\0\0", 3),
	     "deSerializeLongString: size not read"},
	    {"wide, one byte", wide, "\x01", "deSerializeString: size not read"},
	    {"narrow, short body", narrow,
	     std::string("\0\x05"
	                 "abc",
	                 5),
	     "deSerializeString: stream ended inside the string"},
	    {"long, short body", longer,
	     std::string("\0\0\0\x05"
	                 "abc",
	                 7),
	     "deSerializeLongString: stream ended inside the string"},
	    {"wide, half a character", wide, std::string("\0\x02\0A\0", 5),
	     "deSerializeWideString: stream ended inside the string"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::istringstream is(c.input, std::ios::binary);
		try {
			c.read(is);
			ADD_FAILURE() << "no exception";
		} catch (const SerializationError &e) {
			EXPECT_STREQ(e.what(), c.message);
		}
		EXPECT_TRUE(is.fail());
	}
}

TEST(Serialize, HugeLengthPrefixIsNotAllocated)
{
	// The length claims 4294967295 bytes while four follow.
	std::istringstream is(std::string("\xFF\xFF\xFF\xFF"
	                                  "abcd",
	                                  8),
	                      std::ios::binary);
	const std::size_t largest = largestAllocationDuring(
	    [&] { EXPECT_THROW(deSerializeLongString(is), SerializationError); });
	// A figure above zero shows that the tracker was recording, so the limit below means
	// something.
	EXPECT_GT(largest, 0u);
	// Memory must grow with the data that arrives and not with the announced length; 1 MiB is the
	// ceiling for one allocation.
	EXPECT_LT(largest, std::size_t(1) << 20);
}

TEST(Serialize, LongBodySpanningSeveralPiecesSurvives)
{
	// As 7 is odd, the pattern runs through all 256 byte values, zero included, before it repeats.
	std::string body(200000, '\0');
	for (std::size_t i = 0; i < body.size(); i++)
		body[i] = static_cast<char>(i * 7);
	std::istringstream is(serializeLongString(body), std::ios::binary);
	EXPECT_EQ(deSerializeLongString(is), body);
}
} // namespace
