// Where generation time goes: ns per sample of the noise forms the map generator uses.
#include <benchmark/benchmark.h>

#include "map/noise.h"

namespace
{
const s32 SEED = 983240;
// One block of nodes, 16 per axis, as the generator visits them.
const int EDGE = 16;
const NoiseSpec CAVE(NOISE_KIND_CONTOUR, 52534, 4, 0.5, 50, 12);

// An inverted rate counter: the time per sample, shown with its unit ("12.3ns").
void reportTimePerSample(benchmark::State &state, double samples_per_iteration)
{
	state.counters["per_sample"] = benchmark::Counter(
	    samples_per_iteration,
	    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Coordinates are scaled as the ground field scales them (spread 80), off the lattice.
double coord(int i)
{
	return (i + 0.37) / 80.0;
}

void BM_Noise2dSmooth(benchmark::State &state)
{
	for (auto _ : state) {
		double sum = 0;
		for (int z = 0; z < EDGE; z++)
			for (int x = 0; x < EDGE; x++)
				sum += noise2d_smooth(coord(x), coord(z), SEED);
		benchmark::DoNotOptimize(sum);
	}
	reportTimePerSample(state, EDGE * EDGE);
}
BENCHMARK(BM_Noise2dSmooth);

void BM_Noise3dSmooth(benchmark::State &state)
{
	for (auto _ : state) {
		double sum = 0;
		for (int z = 0; z < EDGE; z++)
			for (int y = 0; y < EDGE; y++)
				for (int x = 0; x < EDGE; x++)
					sum += noise3d_smooth(coord(x), coord(y), coord(z), SEED);
		benchmark::DoNotOptimize(sum);
	}
	reportTimePerSample(state, EDGE * EDGE * EDGE);
}
BENCHMARK(BM_Noise3dSmooth);

void BM_Noise2dOctaves(benchmark::State &state)
{
	for (auto _ : state) {
		double sum = 0;
		for (int z = 0; z < EDGE; z++)
			for (int x = 0; x < EDGE; x++)
				sum += noise2d_octaves(coord(x), coord(z), SEED, 4, 0.5);
		benchmark::DoNotOptimize(sum);
	}
	reportTimePerSample(state, EDGE * EDGE);
}
BENCHMARK(BM_Noise2dOctaves);

void BM_Noise3dOctaves(benchmark::State &state)
{
	for (auto _ : state) {
		double sum = 0;
		for (int z = 0; z < EDGE; z++)
			for (int y = 0; y < EDGE; y++)
				for (int x = 0; x < EDGE; x++)
					sum += noise3d_octaves(coord(x), coord(y), coord(z), SEED,
					                       4, 0.55);
		benchmark::DoNotOptimize(sum);
	}
	reportTimePerSample(state, EDGE * EDGE * EDGE);
}
BENCHMARK(BM_Noise3dOctaves);

// The cave grid of one block: 10 samples per axis of a 4-octave contour field.
void BM_NoiseBufferFill(benchmark::State &state)
{
	NoiseBuffer b;
	for (auto _ : state) {
		b.fill(CAVE, 0, 0, 0, 15, 15, 15, 2, 2, 2);
		benchmark::DoNotOptimize(b.intGet(1, 1, 1));
	}
	reportTimePerSample(state, (double)b.sizeX() * b.sizeY() * b.sizeZ());
}
BENCHMARK(BM_NoiseBufferFill);

// One interpolated read per node of the block.
void BM_NoiseBufferSample(benchmark::State &state)
{
	NoiseBuffer b;
	b.fill(CAVE, 0, 0, 0, 15, 15, 15, 2, 2, 2);
	for (auto _ : state) {
		double sum = 0;
		for (int x = 0; x < EDGE; x++)
			for (int z = 0; z < EDGE; z++)
				for (int y = 0; y < EDGE; y++)
					sum += b.sample(x, y, z);
		benchmark::DoNotOptimize(sum);
	}
	reportTimePerSample(state, EDGE * EDGE * EDGE);
}
BENCHMARK(BM_NoiseBufferSample);

// The same reads through a grid reader, column by column as the generator reads.
void BM_NoiseGridReaderColumns(benchmark::State &state)
{
	NoiseBuffer b;
	b.fill(CAVE, 0, 0, 0, 15, 15, 15, 2, 2, 2);
	const NoiseGridReader reader(b, v3s16(0, 0, 0), v3s16(15, 15, 15), false);
	for (auto _ : state) {
		double sum = 0;
		for (s16 x = 0; x < EDGE; x++)
			for (s16 z = 0; z < EDGE; z++) {
				const NoiseGridReader::Column column = reader.column(x, z);
				for (s16 y = 0; y < EDGE; y++)
					sum += column.at(y);
			}
		benchmark::DoNotOptimize(sum);
	}
	reportTimePerSample(state, EDGE * EDGE * EDGE);
}
BENCHMARK(BM_NoiseGridReaderColumns);
} // namespace

BENCHMARK_MAIN();
