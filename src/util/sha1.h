// SHA-1 message digests, used for password hashes and for telling whether a cached
// texture file matches the one the server announced. Not for new security designs.
#pragma once

#include <array>
#include <cstddef>

#include "util/irrlichttypes.h"

constexpr size_t SHA1_DIGEST_SIZE = 20;

typedef std::array<u8, SHA1_DIGEST_SIZE> Sha1Digest;

// One message being hashed. Feed it with addBytes in pieces of any size, then read the
// digest. One object per thread; objects are independent.
class SHA1
{
public:
	SHA1();
	// Clears the hash state so no trace of the message stays in memory.
	~SHA1();
	SHA1(const SHA1 &) = default;
	SHA1 &operator=(const SHA1 &) = default;

	void addBytes(const char *data, size_t length);
	// The digest of every byte fed so far, the five hash words big-endian. The object is
	// left as it was, so more bytes may follow.
	Sha1Digest getDigest() const;

private:
	// Runs the compression function on one 64-byte block.
	void processBlock(const u8 *block);

	u32 m_h[5];
	u8 m_block[64];
	// Bytes waiting in m_block.
	size_t m_fill = 0;
	// Bytes fed in all; 64 bits so the bit length never wraps.
	u64 m_total = 0;
};
