/*
 * Checks SHA1, base64Encode and hashPassword against fixed expected text. Digests are compared as
 * lowercase hex, and messages reach the hasher in pieces of several sizes, so buffering across
 * block borders is covered along with the result. The password tests join both parts: a hash is
 * compared as unpadded base64, and the way wide characters become bytes is pinned through the
 * hashes they yield. Each hasher is local to its test or helper, so no state passes between tests.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/base64.h"
#include "util/password.h"
#include "util/sha1.h"

namespace
{
std::string hex(const Sha1Digest &d)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (u8 b : d) {
		// High nibble first, so 0xda becomes "da".
		out += digits[b >> 4];
		out += digits[b & 15];
	}
	return out;
}

// piece must be above 0, or the loop would not advance. An empty message makes no addBytes call at
// all, so its digest is that of a fresh hasher.
std::string digestInPieces(const std::string &message, size_t piece)
{
	SHA1 sha1;
	for (size_t i = 0; i < message.size(); i += piece)
		sha1.addBytes(message.data() + i, std::min(piece, message.size() - i));
	return hex(sha1.getDigest());
}

std::string base64(const std::string &s)
{
	return base64Encode(reinterpret_cast<const u8 *>(s.data()), s.size());
}
} // namespace

TEST(Sha1, StandardDigestsWholeAndInPieces)
{
	const std::vector<std::pair<std::string, const char *>> cases = {
	    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
	    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
	    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
	     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
	    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
	};
	for (const auto &c : cases) {
		// size + 1 feeds the message in one call and stays above 0 for the empty message. 63, 64
		// and 65 lie just below, on and just above the 64-byte block of SHA-1.
		for (size_t piece :
		     {c.first.size() + 1, size_t(1), size_t(63), size_t(64), size_t(65)}) {
			SCOPED_TRACE(testing::Message()
			             << c.first.size() << " bytes in pieces of " << piece);
			EXPECT_EQ(digestInPieces(c.first, piece), c.second);
		}
	}
}

TEST(Sha1, DigestLeavesStateForMoreBytes)
{
	SHA1 sha1;
	sha1.addBytes("ab", 2);
	EXPECT_EQ(hex(sha1.getDigest()), digestInPieces("ab", 2));
	// Reading the digest must not disturb the running state: if the padding that finished "ab"
	// stayed in it, the result here would differ from that of "abc".
	sha1.addBytes("c", 1);
	EXPECT_EQ(hex(sha1.getDigest()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// 2^29 bytes are 2^32 bits: a 32-bit bit count would wrap to 0.
TEST(Sha1, BitLengthDoesNotWrapAt512MiB)
{
	// One 1 MiB buffer is added 512 times, which reaches 2^29 bytes without holding them in
	// memory.
	const std::string mib(1 << 20, '\0');
	SHA1 sha1;
	for (int i = 0; i < 512; i++)
		sha1.addBytes(mib.data(), mib.size());
	EXPECT_EQ(hex(sha1.getDigest()), "5b088492c9f4778f409b7ae61477dec124c99033");
}

TEST(Base64, EncodesWithoutPadding)
{
	// Lengths 0 to 6 cover each remainder modulo 3: one left-over byte gives two characters, two
	// give three. FB FF splits into the six-bit values 62, 63 and 60, which reaches both + and /.
	const std::vector<std::pair<std::string, const char *>> cases = {
	    {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
	    {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(base64(c.first), c.second) << c.first;
}

TEST(HashPassword, KnownHashes)
{
	struct Case {
		std::string name;
		std::wstring password;
		const char *hash;
	};
	// "a" with "bc" and "ab" with "c" share a hash because name and password are joined with no
	// separator; it is the SHA-1 of "abc". An empty password gives an empty hash whatever the
	// name.
	const std::vector<Case> cases = {
	    {"player", L"secret", "NiXXqzBZjGEPxIj2pCmBCtzQhiG"},
	    {"a", L"bc", "qZk+NkcGgWq6PiVxeFDCbJzQ2J0"},
	    {"ab", L"c", "qZk+NkcGgWq6PiVxeFDCbJzQ2J0"},
	    {"player", L"", ""},
	    {"", L"", ""},
	    {"player", L"\u00E9", "s7JUcHa8Fo7KO+BJTkPjwnW9Okk"},
	    {"player", L"\u20AC", "NFj+4AGuslkDQERsR0WS7DFRqfU"},
	    {"player", std::wstring(1, wchar_t(0xD800)), "r2Omubfn1OkOT8ndGWelHY5zEdQ"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name + " / " + c.hash);
		const std::string hash = hashPassword(c.name, c.password);
		EXPECT_EQ(hash, c.hash);
		// A digest has 160 bits, and 160 / 6 rounds up to 27 characters without padding.
		if (!c.password.empty()) {
			EXPECT_EQ(hash.size(), 27u);
		}
	}
	// The name alone: what a failed conversion used to hash.
	SHA1 name_only;
	name_only.addBytes("player", 6);
	const Sha1Digest d = name_only.getDigest();
	EXPECT_EQ(base64Encode(d.data(), d.size()), "iJxoU6EXrKg++dZSMzXcBlITroY");
}

TEST(HashPassword, UnencodableValuesHashAsReplacementCharacter)
{
	const std::string replacement = hashPassword("player", L"\uFFFD");
	for (wchar_t bad : {wchar_t(0xD800), wchar_t(0xDFFF), wchar_t(0x110000), wchar_t(-1)})
		EXPECT_EQ(hashPassword("player", std::wstring(1, bad)), replacement) << bad;

	// A pair is one character, not two replacements.
	const std::wstring pair = {wchar_t(0xD83D), wchar_t(0xDE00)};
	EXPECT_EQ(hashPassword("player", pair), hashPassword("player", L"\U0001F600"));
	// In the wrong order the two halves form no pair, so each is replaced separately and the hash
	// covers two replacement characters.
	const std::wstring reversed = {wchar_t(0xDE00), wchar_t(0xD83D)};
	EXPECT_EQ(hashPassword("player", reversed), hashPassword("player", L"\uFFFD\uFFFD"));
}
