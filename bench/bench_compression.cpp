/*
 * Times the zlib wrappers against direct zlib calls on one synthetic map block of 12,288 bytes.
 * The block is built once and shared, and the decompression runs share one compressed copy of it
 * with unrelated bytes behind it. Each benchmark handles one whole block per iteration, so their
 * rates compare directly. The main function hands two wrapper and raw pairs to the ratio reporter,
 * whose result becomes the exit status; decompression into a string stream is timed without a
 * target.
 */
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "ratio_reporter.h"
#include "util/compression.h"

namespace
{
constexpr int SIDE = 16;
constexpr int NODES = SIDE * SIDE * SIDE;
constexpr u32 BLOCK_BYTES = 3 * NODES;
constexpr int WATER_LEVEL = 6;

enum Content : u8 { STONE = 0, ORE = 1, DIRT = 2, GRASS = 3, WATER = 9, AIR = 254 };

int index(int x, int y, int z)
{
	// x varies fastest, then y, then z: (1, 2, 3) gives (3 * 16 + 2) * 16 + 1 = 801.
	return (z * SIDE + y) * SIDE + x;
}

// A block at the ground line: content bytes, then light, then mostly-zero parameters.
std::vector<u8> makeBlock()
{
	// The fixed seed gives the same block in each run, which keeps figures comparable.
	std::mt19937 rng(12345);
	std::vector<u8> block(BLOCK_BYTES, 0);
	u8 *content = block.data();
	u8 *light = content + NODES;
	u8 *param = light + NODES;
	for (int z = 0; z < SIDE; z++)
		for (int x = 0; x < SIDE; x++) {
			// The waves sum to between -5 and 5 and are cut to -4 to 4, so with the random step
			// the surface lies from 3 to 12, inside the block in every column.
			const int surface =
			    7 + static_cast<int>(3 * std::sin(x * 0.4) + 2 * std::cos(z * 0.3)) +
			    static_cast<int>(rng() % 2);
			for (int y = 0; y < SIDE; y++) {
				const int i = index(x, y, z);
				const int depth = surface - y;
				if (depth > 3)
					content[i] = rng() % 20 == 0 ? ORE : STONE;
				else if (depth > 0)
					content[i] = DIRT;
				else if (depth == 0)
					content[i] = GRASS;
				else
					content[i] = y <= WATER_LEVEL ? WATER : AIR;
				// Day and night nibbles: full above ground, fading near the
				// surface.
				const int level = depth < 0 ? (content[i] == WATER ? 12 : 15)
				                            : std::max(0, 13 - 4 * depth);
				// The level fills the high nibble and a random 0 to 3 the low one. At depth 2 the
				// level is 13 - 8 = 5, giving 0x50 to 0x53; from depth 4 down the byte is 0.
				light[i] =
				    static_cast<u8>(level << 4 | (level > 0 ? rng() % 4 : 0));
				if (rng() % 50 == 0)
					param[i] = static_cast<u8>(rng() % 4 + 1);
			}
		}
	return block;
}

const std::vector<u8> &block()
{
	static const std::vector<u8> b = makeBlock();
	return b;
}

// The compressed block with 16 KB of other bytes behind it, as in a stored record.
const std::string &packedWithTail()
{
	static const std::string s = [] {
		std::ostringstream os;
		compressZlib(SharedBuffer<u8>(block().data(), BLOCK_BYTES), os);
		std::mt19937 rng(7);
		std::string tail(16384, '\0');
		for (char &c : tail)
			c = static_cast<char>(rng());
		return os.str() + tail;
	}();
	return s;
}

void countBlocks(benchmark::State &state)
{
	state.SetBytesProcessed(state.iterations() * BLOCK_BYTES);
	state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
	                                                benchmark::Counter::kIsRate);
}

void BM_CompressZlib(benchmark::State &state)
{
	const SharedBuffer<u8> data(block().data(), BLOCK_BYTES);
	for (auto _ : state) {
		std::ostringstream os;
		compressZlib(data, os);
		benchmark::DoNotOptimize(os);
	}
	countBlocks(state);
}
BENCHMARK(BM_CompressZlib);

void BM_RawCompress2(benchmark::State &state)
{
	// compressBound is zlib's worst case, so the output always fits.
	std::vector<u8> out(compressBound(BLOCK_BYTES));
	for (auto _ : state) {
		// compress2 reads size as the capacity and overwrites it with the compressed length, so it
		// is set anew each time.
		uLongf size = out.size();
		compress2(out.data(), &size, block().data(), BLOCK_BYTES, Z_DEFAULT_COMPRESSION);
		benchmark::DoNotOptimize(out.data());
	}
	countBlocks(state);
}
BENCHMARK(BM_RawCompress2);

// As the block reader does it: into a buffer of the block's size, the same sink as the
// raw call's.
void BM_DecompressZlib(benchmark::State &state)
{
	std::istringstream is(packedWithTail());
	std::vector<u8> out(BLOCK_BYTES);
	for (auto _ : state) {
		// The state is cleared before the rewind because seekg does nothing on a stream whose fail
		// bit is set.
		is.clear();
		is.seekg(0);
		benchmark::DoNotOptimize(decompressZlib(is, out.data(), BLOCK_BYTES));
	}
	countBlocks(state);
}
BENCHMARK(BM_DecompressZlib);

// Into a growing string stream, as readers of records of unknown size do.
void BM_DecompressZlibToStream(benchmark::State &state)
{
	std::istringstream is(packedWithTail());
	for (auto _ : state) {
		is.clear();
		is.seekg(0);
		// A new stream each time keeps the output from piling up and puts its growth into the
		// timing.
		std::ostringstream os;
		decompressZlib(is, os, BLOCK_BYTES);
		benchmark::DoNotOptimize(os);
	}
	countBlocks(state);
}
BENCHMARK(BM_DecompressZlibToStream);

void BM_RawUncompress(benchmark::State &state)
{
	const std::string &in = packedWithTail();
	std::vector<u8> out(BLOCK_BYTES);
	for (auto _ : state) {
		// As with compress2, size goes in as the capacity. The input length counts the tail too,
		// but zlib stops at the end of the compressed stream.
		uLongf size = out.size();
		uncompress(out.data(), &size, reinterpret_cast<const Bytef *>(in.data()),
		           in.size());
		benchmark::DoNotOptimize(out.data());
	}
	countBlocks(state);
}
BENCHMARK(BM_RawUncompress);
} // namespace

int main(int argc, char **argv)
{
	// The numbers are least speeds relative to the raw call: 0.9 allows the wrapper about 1.11
	// times the raw time, 0.95 about 1.05 times.
	return runWithTargets(argc, argv,
	                      {{"BM_CompressZlib", "BM_RawCompress2", 0.9},
	                       {"BM_DecompressZlib", "BM_RawUncompress", 0.95}});
}
