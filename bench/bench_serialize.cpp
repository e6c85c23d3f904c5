/*
 * Times writing and reading back a 12288-byte array as 16-bit values, while a replaced global
 * operator new counts the heap allocations made meanwhile. Delete is replaced too, so that memory
 * from malloc goes back through free.
 */
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "util/serialize.h"

// Counts allocations so the run shows that the byte shuffles allocate nothing.
static std::atomic<long> g_allocations{0};

__attribute__((noinline)) static void *countedAllocate(std::size_t size)
{
	g_allocations++;
	// malloc(0) may return null, which operator new would report as bad_alloc.
	return std::malloc(size ? size : 1);
}
__attribute__((noinline)) static void countedRelease(void *p)
{
	std::free(p);
}

void *operator new(std::size_t size)
{
	if (void *p = countedAllocate(size))
		return p;
	throw std::bad_alloc();
}
void operator delete(void *p) noexcept
{
	countedRelease(p);
}
void operator delete(void *p, std::size_t) noexcept
{
	countedRelease(p);
}

namespace
{
const u32 ARRAY_SIZE = 12288;

void BM_WriteReadU16(benchmark::State &state)
{
	std::vector<u8> array(ARRAY_SIZE);
	u32 sum = 0;
	// Read after the array exists, so its own allocation stays out of the count.
	const long allocationsBefore = g_allocations;
	for (auto _ : state) {
		for (u32 i = 0; i < ARRAY_SIZE; i += 2)
			writeU16(&array[i], static_cast<u16>(i ^ sum));
		benchmark::ClobberMemory();
		for (u32 i = 0; i < ARRAY_SIZE; i += 2)
			sum += readU16(&array[i]);
		benchmark::DoNotOptimize(sum);
	}
	state.counters["allocations"] = static_cast<double>(g_allocations - allocationsBefore);
	// Each byte is written once and read once per pass.
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ARRAY_SIZE * 2);
}
BENCHMARK(BM_WriteReadU16);
} // namespace

BENCHMARK_MAIN();
