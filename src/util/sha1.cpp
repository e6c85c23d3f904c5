#include "util/sha1.h"

#include <algorithm>
#include <cstring>

#include "util/serialize.h"

namespace
{
inline u32 rotl(u32 x, int n)
{
	return (x << n) | (x >> (32 - n));
}

// One round; `fkw` is the round function of b, c, d plus the constant and the word.
inline void sha1Round(u32 a, u32 &b, u32, u32, u32 &e, u32 fkw)
{
	e += rotl(a, 5) + fkw;
	b = rotl(b, 30);
}

// The compiler may drop plain stores to memory that is about to die; these it must keep.
void wipe(void *p, size_t n)
{
	volatile u8 *v = static_cast<volatile u8 *>(p);
	while (n--)
		*v++ = 0;
}
} // namespace

SHA1::SHA1() : m_h{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0}, m_block{} {}

SHA1::~SHA1()
{
	wipe(m_h, sizeof(m_h));
	wipe(m_block, sizeof(m_block));
	wipe(&m_fill, sizeof(m_fill));
	wipe(&m_total, sizeof(m_total));
}

void SHA1::addBytes(const char *data, size_t length)
{
	if (length == 0)
		return;
	const u8 *p = reinterpret_cast<const u8 *>(data);
	m_total += length;
	if (m_fill > 0) {
		const size_t n = std::min(length, sizeof(m_block) - m_fill);
		std::memcpy(m_block + m_fill, p, n);
		m_fill += n;
		p += n;
		length -= n;
		if (m_fill < sizeof(m_block))
			return;
		processBlock(m_block);
		m_fill = 0;
	}
	// Whole blocks straight from the caller's bytes.
	for (; length >= sizeof(m_block); p += sizeof(m_block), length -= sizeof(m_block))
		processBlock(p);
	std::memcpy(m_block, p, length);
	m_fill = length;
}

Sha1Digest SHA1::getDigest() const
{
	SHA1 last(*this);
	const u64 bits = m_total * 8;
	u8 pad[72] = {0x80};
	// 0x80, then zeros up to 56 modulo 64, then the bit length: 9 to 72 bytes.
	const size_t zeros = (m_fill < 56 ? 56 : 120) - m_fill - 1;
	writeU64(pad + 1 + zeros, bits);
	last.addBytes(reinterpret_cast<const char *>(pad), 1 + zeros + 8);

	Sha1Digest digest;
	for (int i = 0; i < 5; i++)
		writeU32(digest.data() + 4 * i, last.m_h[i]);
	return digest;
}

void SHA1::processBlock(const u8 *block)
{
	// The message schedule as a ring of 16 words.
	u32 w[16];
	for (int i = 0; i < 16; i++)
		w[i] = readU32(block + 4 * i);
	auto word = [&w](int i) {
		if (i < 16)
			return w[i];
		u32 &x = w[i & 15];
		x = rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ x, 1);
		return x;
	};

	u32 a = m_h[0], b = m_h[1], c = m_h[2], d = m_h[3], e = m_h[4];
	// Five rounds per pass with the roles of the words rotated, so no values move.
	auto rounds = [&](int first, u32 k, auto f) {
		for (int i = first; i < first + 20; i += 5) {
			sha1Round(a, b, c, d, e, f(b, c, d) + k + word(i));
			sha1Round(e, a, b, c, d, f(a, b, c) + k + word(i + 1));
			sha1Round(d, e, a, b, c, f(e, a, b) + k + word(i + 2));
			sha1Round(c, d, e, a, b, f(d, e, a) + k + word(i + 3));
			sha1Round(b, c, d, e, a, f(c, d, e) + k + word(i + 4));
		}
	};
	rounds(0, 0x5A827999, [](u32 x, u32 y, u32 z) { return (x & y) | (~x & z); });
	rounds(20, 0x6ED9EBA1, [](u32 x, u32 y, u32 z) { return x ^ y ^ z; });
	rounds(40, 0x8F1BBCDC, [](u32 x, u32 y, u32 z) { return (x & y) | (x & z) | (y & z); });
	rounds(60, 0xCA62C1D6, [](u32 x, u32 y, u32 z) { return x ^ y ^ z; });
	m_h[0] += a;
	m_h[1] += b;
	m_h[2] += c;
	m_h[3] += d;
	m_h[4] += e;
}
