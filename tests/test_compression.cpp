/*
 * Checks the two packed formats that `compress` and `decompress` choose between by a version
 * number: at 0 and 10 a big-endian total followed by runs, at 11 and 25 a zlib stream. Helpers
 * turn byte vectors into buffers, strings and packed text, and the tests feed that text back
 * whole, cut, altered or with extra bytes behind it. Errors are compared by their exact text.
 * Where a record ends matters as much as its content, so several tests look at what the stream
 * gives next.
 */
#include <fstream>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "util/compression.h"
#include "util/exceptions.h"

namespace
{
typedef std::vector<u8> Bytes;

SharedBuffer<u8> toBuffer(const Bytes &b)
{
	return SharedBuffer<u8>(b.data(), static_cast<u32>(b.size()));
}

Bytes toBytes(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

std::string toString(const Bytes &b)
{
	return std::string(b.begin(), b.end());
}

// The same seed gives the same bytes on each run, since the C++ standard fixes the mt19937
// sequence. Random bytes hardly shrink, and the tests with long or cut streams count on that.
Bytes randomBytes(size_t n, unsigned seed)
{
	std::mt19937 rng(seed);
	Bytes b(n);
	for (u8 &c : b)
		c = static_cast<u8>(rng());
	return b;
}

std::string compressed(const Bytes &data, u8 version)
{
	std::ostringstream os;
	compress(toBuffer(data), os, version);
	return os.str();
}

// Runs `f` expecting a SerializationError with `text`.
template <typename F> void expectError(F f, const std::string &text)
{
	try {
		f();
		// Reached only if `f` returned. This records a failure without leaving the test; an
		// exception of another type passes through to gtest.
		ADD_FAILURE() << "no exception, expected \"" << text << "\"";
	} catch (const SerializationError &e) {
		EXPECT_EQ(std::string(e.what()), text);
	}
}

// A stream buffer over fixed bytes that cannot seek and keeps `putback` bytes before its
// read position, like a pipe with a small buffer.
class UnseekableBuf : public std::streambuf
{
public:
	UnseekableBuf(const std::string &data, size_t window) : m_data(data), m_window(window)
	{
		// An empty get area sends the first read to underflow(), which then hands out one byte at
		// a time.
		setg(&m_data[0], &m_data[0], &m_data[0]);
	}

protected:
	int_type underflow() override
	{
		char *end = &m_data[0] + m_data.size();
		if (gptr() == end)
			return traits_type::eof();
		// Only the last `window` bytes before the read position stay available to unget.
		char *next = gptr();
		// Near the start there are fewer than `window` bytes behind. With a window of 1 and the
		// read position at index 5, the area runs from 4 to 6: once byte 5 is read, two ungets
		// reach index 4 and a third fails.
		char *back = next - std::min<size_t>(m_window, next - &m_data[0]);
		setg(back, next, next + 1);
		// to_int_type keeps a 0xFF byte apart from eof.
		return traits_type::to_int_type(*next);
	}

private:
	std::string m_data;
	size_t m_window;
};
} // namespace

// `packed` is a four-byte big-endian total, then pairs of repeat count less one and the byte. 300
// equal bytes give 0x012C, then FF for 256 copies and 2B for the other 44.
struct LegacyCase {
	const char *name;
	Bytes plain;
	Bytes packed;
};

TEST(LegacyCompression, WritesRunsAndReadsThemBack)
{
	const u8 v = 0x5A;
	const std::vector<LegacyCase> cases = {
	    {"mixed", {1, 1, 1, 2}, {0, 0, 0, 4, 2, 1, 0, 2}},
	    {"alternating", {1, 5, 5, 1}, {0, 0, 0, 4, 0, 1, 1, 5, 0, 1}},
	    {"256 equal", Bytes(256, v), {0, 0, 1, 0, 0xFF, v}},
	    {"257 equal", Bytes(257, v), {0, 0, 1, 1, 0xFF, v, 0, v}},
	    {"300 equal", Bytes(300, v), {0, 0, 1, 0x2C, 0xFF, v, 0x2B, v}},
	    {"empty", {}, {}},
	};
	for (const LegacyCase &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string packed = compressed(c.plain, 0);
		EXPECT_EQ(toBytes(packed), c.packed);
		// Empty input packs to nothing, not even a total, and reading that back is an error, as
		// RefusesShortOrOversizedInput shows.
		if (c.plain.empty())
			continue;
		// The reader has to stop at the run that completes the total, or "tail" would lose its
		// first letters.
		std::istringstream is(packed + "tail");
		std::ostringstream os;
		decompress(is, os, 0);
		EXPECT_EQ(toBytes(os.str()), c.plain);
		std::string rest;
		is >> rest;
		EXPECT_EQ(rest, "tail");
	}
}

TEST(LegacyCompression, RefusesShortOrOversizedInput)
{
	const std::vector<std::pair<Bytes, const char *>> cases = {
	    {{}, "decompress: stream ended halfway"},
	    {{0, 0, 0, 4}, "decompress: stream ended halfway"},
	    {{0, 0, 0, 4, 2}, "decompress: stream ended halfway"},
	    // Runs that add up to more than the total.
	    {{0, 0, 0, 2, 2, 1}, "decompress: stream ended halfway"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.second);
		std::istringstream is(toString(c.first));
		std::ostringstream os;
		expectError([&] { decompress(is, os, 0); }, c.second);
	}
}

TEST(LegacyCompression, RefusesTotalAboveLimit)
{
	std::istringstream huge(toString({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0xFF, 1}));
	std::ostringstream os;
	expectError([&] { decompress(huge, os, 0); }, "decompress: output too large");
	// The total is checked before any run is written, so the stream is still empty and can be used
	// again below.
	EXPECT_EQ(os.str(), "");

	const std::string packed = compressed(Bytes(1000, 7), 0);
	std::istringstream exact(packed);
	// The limit is inclusive: a total of 1000 passes at 1000 and fails at 999.
	decompress(exact, os, 10, 1000);
	EXPECT_EQ(os.str().size(), 1000u);
	std::istringstream over(packed);
	expectError([&] { decompress(over, os, 10, 999); }, "decompress: output too large");
}

TEST(ZlibCompression, RoundTrips)
{
	const std::vector<std::pair<const char *, Bytes>> cases = {
	    {"empty", {}},
	    {"one byte", {42}},
	    {"16384 random", randomBytes(16384, 1)},
	    {"16385 random", randomBytes(16385, 2)},
	    {"100 KB random", randomBytes(100000, 3)},
	    // Many output pieces from one piece of input.
	    {"1 MiB zeros", Bytes(1 << 20, 0)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.first);
		const std::string packed = compressed(c.second, 11);
		// Empty input gives no zlib header either, but here the empty stream must also decompress
		// without an error.
		if (c.second.empty()) {
			EXPECT_EQ(packed, "");
		} else {
			ASSERT_GE(packed.size(), 2u);
			// 78 9C is the usual zlib header for a 32 KiB window at the default level.
			EXPECT_EQ(toBytes(packed.substr(0, 2)), (Bytes{0x78, 0x9C}));
		}
		// Guards the case itself: were the packed data to shrink, it would no longer test a long
		// input.
		if (c.second.size() == 100000) {
			EXPECT_GT(packed.size(), 16384u);
		}
		std::istringstream is(packed);
		std::ostringstream os;
		decompress(is, os, 11);
		EXPECT_EQ(toBytes(os.str()), c.second);
		// Running into the end of the input may set eofbit, but failbit must not stay set for the
		// caller.
		EXPECT_FALSE(is.fail());
	}
}

TEST(ZlibCompression, StringFormMatchesBufferForm)
{
	const Bytes data = randomBytes(5000, 4);
	std::ostringstream from_string;
	compressZlib(toString(data), from_string);
	EXPECT_EQ(from_string.str(), compressed(data, 11));
}

TEST(ZlibCompression, VersionSelectsFormat)
{
	const Bytes data(100, 9);
	EXPECT_EQ(toBytes(compressed(data, 10).substr(0, 4)), (Bytes{0, 0, 0, 100}));
	EXPECT_EQ(toBytes(compressed(data, 11).substr(0, 2)), (Bytes{0x78, 0x9C}));
}

class ZlibTrailing : public TempDirTest
{
protected:
	// A zlib stream with "AB" behind it.
	std::string packedWithTail(const Bytes &data) { return compressed(data, 11) + "AB"; }

	// The decompressor can read beyond the end of the zlib data and must give the surplus back.
	// Exactly 'A', 'B' and eof show that it returned neither too few nor too many bytes.
	void expectTailNext(std::istream &is, const Bytes &data)
	{
		std::ostringstream os;
		decompressZlib(is, os);
		EXPECT_EQ(toBytes(os.str()), data);
		EXPECT_EQ(is.get(), 'A');
		EXPECT_EQ(is.get(), 'B');
		EXPECT_EQ(is.get(), std::char_traits<char>::eof());
	}
};

TEST_F(ZlibTrailing, LeavesFollowingBytesInStringAndFileStreams)
{
	for (const Bytes &data : {Bytes(3000, 1), randomBytes(100000, 5)}) {
		SCOPED_TRACE(data.size());
		std::istringstream ss(packedWithTail(data));
		expectTailNext(ss, data);

		const std::string path = tmp.sub("packed.bin");
		// The temporary stream is destroyed at the end of this statement, so the file is flushed
		// and closed before it is read.
		std::ofstream(path, std::ios::binary) << packedWithTail(data);
		std::ifstream fs(path, std::ios::binary);
		expectTailNext(fs, data);
	}
}

TEST_F(ZlibTrailing, FallsBackToUngetWhenStreamCannotSeek)
{
	const Bytes data = randomBytes(2000, 6);
	const std::string bytes = packedWithTail(data);
	// The window covers the whole text, so each unget succeeds.
	UnseekableBuf roomy(bytes, bytes.size());
	std::istream is(&roomy);
	expectTailNext(is, data);
}

TEST_F(ZlibTrailing, FailedUngetThrows)
{
	// One byte kept behind the read position allows two ungets; the third fails.
	const std::string bytes = compressed(randomBytes(2000, 7), 11) + "ABCDEFGH";
	UnseekableBuf tight(bytes, 1);
	std::istream is(&tight);
	std::ostringstream os;
	testing::internal::CaptureStderr();
	expectError([&] { decompressZlib(is, os); }, "decompressZlib: unget failed");
	const std::string err = testing::internal::GetCapturedStderr();
	// The number in the message counts from zero, so #2 is the third unget. A failed unget sets
	// badbit, for which fail() is true as well.
	EXPECT_NE(err.find("unget #2 failed\nfail=1 bad=1\n"), std::string::npos) << err;
}

TEST(ZlibCompression, CorruptInputThrowsAfterZerrLine)
{
	std::string packed = compressed(randomBytes(1000, 8), 11);
	// Byte 2 is the first after the header. The low bits of 0xFF announce block type 3, which
	// deflate reserves, so inflate fails at once.
	packed[2] = static_cast<char>(0xFF);
	std::istringstream is(packed);
	std::ostringstream os;
	testing::internal::CaptureStderr();
	expectError([&] { decompressZlib(is, os); }, "decompressZlib: inflate failed");
	EXPECT_EQ(testing::internal::GetCapturedStderr(),
	          "zerr: invalid or incomplete deflate data\n");
}

// Unlike a short run stream, a zlib stream that ends early is no error: the caller gets a correct
// prefix and must check the length itself.
TEST(ZlibCompression, CutStreamGivesWhatArrived)
{
	const Bytes data = randomBytes(100000, 9);
	const std::string packed = compressed(data, 11);
	std::istringstream is(packed.substr(0, packed.size() / 2));
	std::ostringstream os;
	decompressZlib(is, os);
	const std::string out = os.str();
	EXPECT_GT(out.size(), 0u);
	EXPECT_LT(out.size(), data.size());
	EXPECT_EQ(toBytes(out), Bytes(data.begin(), data.begin() + out.size()));
}

TEST(ZlibCompression, CapsOutput)
{
	const std::string packed = compressed(Bytes(1 << 20, 0), 11);
	std::ostringstream os;
	std::istringstream capped(packed);
	expectError([&] { decompressZlib(capped, os, 12288); }, "decompressZlib: output too large");
	std::istringstream capped_by_version(packed);
	expectError([&] { decompress(capped_by_version, os, 25, (1 << 20) - 1); },
	            "decompressZlib: output too large");

	// A fresh stream, so that anything the refused calls wrote before they failed is not counted.
	std::ostringstream exact;
	std::istringstream at_limit(packed);
	decompressZlib(at_limit, exact, 1 << 20);
	EXPECT_EQ(exact.str().size(), 1u << 20);
}

// Into a caller's buffer, both formats: what fits comes out and the bytes behind the
// record stay for the next reader; a buffer too small for the record is refused.
TEST(BufferDecompression, FillsBufferAndRefusesOverflow)
{
	const Bytes data = randomBytes(20000, 10);
	struct Case {
		u8 version;
		size_t room;
		size_t expected;
	};
	const Case cases[] = {
	    {11, 20000, 20000},
	    {11, 30000, 20000},
	    {10, 20000, 20000},
	    {10, 30000, 20000},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message()
		             << "version " << int(c.version) << " room " << c.room);
		std::istringstream is(compressed(data, c.version) + "AB");
		Bytes out(c.room);
		// The return value is the number of bytes written, not the room given: 20000 in a buffer
		// of 30000.
		EXPECT_EQ(decompress(is, out.data(), c.room, c.version), c.expected);
		EXPECT_EQ(Bytes(out.begin(), out.begin() + c.expected), data);
		EXPECT_EQ(is.get(), 'A');
	}
	for (u8 version : {10, 11}) {
		SCOPED_TRACE(int(version));
		std::istringstream is(compressed(data, version));
		// One byte too small, the tightest case that must be refused.
		Bytes out(data.size() - 1);
		expectError([&] { decompress(is, out.data(), out.size(), version); },
		            version == 11 ? "decompressZlib: output too large"
		                          : "decompress: output too large");
	}
}

TEST(BufferDecompression, CutStreamGivesWhatArrived)
{
	const Bytes data = randomBytes(100000, 11);
	const std::string packed = compressed(data, 11);
	std::istringstream is(packed.substr(0, packed.size() / 2));
	Bytes out(data.size());
	// The count is the only sign of the cut, as no exception is thrown.
	const size_t n = decompressZlib(is, out.data(), out.size());
	EXPECT_GT(n, 0u);
	EXPECT_LT(n, data.size());
	EXPECT_EQ(Bytes(out.begin(), out.begin() + n), Bytes(data.begin(), data.begin() + n));
}
