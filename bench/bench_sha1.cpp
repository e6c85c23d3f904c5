/*
 * Times our SHA-1 over one fixed 1 MiB buffer and, where libcrypto is built in, times libcrypto
 * over the same buffer. Both loops count the bytes they hashed, so the console shows throughput
 * for each. runWithTargets then divides the reference time by ours, and the program exits with 1
 * if that ratio is below 0.2.
 */
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "ratio_reporter.h"
#include "util/sha1.h"

#ifdef VOXELUND_HAVE_LIBCRYPTO
#include <openssl/sha.h>
#endif

namespace
{
const std::string &message()
{
	// Filled on the first call, which comes before the timed loop, and then shared by both
	// benchmarks.
	static const std::string bytes = [] {
		std::mt19937 rng(1);
		std::string s(1 << 20, '\0');
		for (char &c : s)
			c = static_cast<char>(rng());
		return s;
	}();
	return bytes;
}

void BM_Sha1_1MiB(benchmark::State &state)
{
	const std::string &m = message();
	for (auto _ : state) {
		// "class": libcrypto's function of the same name hides the type.
		class SHA1 sha1;
		sha1.addBytes(m.data(), m.size());
		benchmark::DoNotOptimize(sha1.getDigest());
	}
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.size()));
}
BENCHMARK(BM_Sha1_1MiB);

#ifdef VOXELUND_HAVE_LIBCRYPTO
void BM_LibcryptoSha1_1MiB(benchmark::State &state)
{
	const std::string &m = message();
	unsigned char digest[SHA_DIGEST_LENGTH];
	for (auto _ : state) {
		SHA1(reinterpret_cast<const unsigned char *>(m.data()), m.size(), digest);
		benchmark::DoNotOptimize(digest);
	}
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.size()));
}
BENCHMARK(BM_LibcryptoSha1_1MiB);
#endif
} // namespace

// Without libcrypto there is no reference: the MB/s column stands alone.
int main(int argc, char **argv)
{
	return runWithTargets(argc, argv, {{"BM_Sha1_1MiB", "BM_LibcryptoSha1_1MiB", 0.2}});
}
