/*
 * Pins the noise functions, the sampled grids built from them and the pseudo random sequence to
 * exact values, as a generated world depends on their bits. The checks climb in layers: lattice
 * hash, cell rule and smoothing, octave sums, whole specs, then NoiseBuffer and NoiseGridReader,
 * each layer compared with a result put together from the one below. Where the production code
 * works on several points at once, the single-point evaluation is the reference. A buffer has to
 * be filled before it is sampled, multiplied or given to a reader.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "map/noise.h"

namespace
{
const s32 S32_MIN = std::numeric_limits<s32>::min();
const s32 S32_MAX = std::numeric_limits<s32>::max();

struct Point3 {
	double x, y, z;
};

s32 wrappedAdd(s32 a, s32 b)
{
	// The sum is made in u32, where overflow wraps by definition; in s32 it would be undefined.
	// S32_MAX + 1 becomes 0x80000000, which is S32_MIN.
	return (s32)((u32)a + (u32)b);
}

// Seeds of the kind the generator passes: plain, negative and at the wrap-around ends.
const s32 SEEDS[] = {0, 1, -7, 983240, S32_MAX, S32_MIN};
} // namespace

TEST(NoiseLattice, KnownValues)
{
	// 1073741824 is 2^30, so the division is exact and the value can be compared with EXPECT_EQ: 1
	// - 1.2817910 = -0.2817910.
	EXPECT_EQ(noise2d_lattice(0, 0, 0), 1.0 - 1376312589.0 / 1073741824.0);
	EXPECT_NEAR(noise2d_lattice(0, 0, 0), -0.2817910, 1e-7);
	EXPECT_NEAR(noise2d_lattice(1, 0, 0), 0.1717332, 1e-7);
	// Without a z term the 3D hash is the 2D one.
	EXPECT_EQ(noise3d_lattice(5, -9, 0, 42), noise2d_lattice(5, -9, 42));
	EXPECT_NE(noise3d_lattice(5, -9, 1, 42), noise3d_lattice(5, -9, 0, 42));
}

TEST(NoiseLattice, ValuesStayInRangeAtTheWrapAroundEnds)
{
	// The lattice hash multiplies and adds integers, so the outermost coordinates and seeds are
	// the ones most likely to expose an overflow that does not wrap.
	const s32 coords[] = {0, 1, -1, 31000, -31000, S32_MAX, S32_MIN};
	for (s32 seed : SEEDS)
		for (s32 x : coords)
			for (s32 y : coords) {
				const double v2 = noise2d_lattice(x, y, seed);
				EXPECT_TRUE(v2 > -1.0 && v2 <= 1.0) << x << " " << y << " " << seed;
				// x ^ y gives a varied z without a third loop and cannot overflow. It is 0 where x
				// equals y, and S32_MAX ^ S32_MIN is -1.
				const double v3 = noise3d_lattice(x, y, x ^ y, seed);
				EXPECT_TRUE(v3 > -1.0 && v3 <= 1.0) << x << " " << y << " " << seed;
			}
}

TEST(NoiseSeed, LowBitsOfTheMapSeedPlusTheOffsetWrap)
{
	// Just the low 32 bits of the map seed count. In the second row they are 5, so the result is
	// 15; in the last they read as -1, and -1 + 983240 is 983239.
	const struct {
		u64 map_seed;
		s32 offset;
		s32 seed;
	} cases[] = {
	    {0, 0, 0},
	    {0xffffffff00000005ull, 10, 15},
	    {0x7fffffffull, 1, S32_MIN},
	    {0x100000000ull, -1, -1},
	    {0xfffffffful, 983240, 983239},
	};
	for (const auto &c : cases)
		EXPECT_EQ(noise_seed(c.map_seed, c.offset), c.seed)
		    << c.map_seed << " " << c.offset;
}

TEST(NoiseCell, TruncatesAboveZeroAndStepsDownAtOrBelow)
{
	// The rule is not floor: at or below zero the value is truncated and then lowered by one. So
	// -2.5 gives -2 - 1 = -3, as floor would, but -3.0 gives -4 and 0.0 gives -1. Values beyond
	// s32 stop at its ends, because a plain cast of them would be undefined.
	const struct {
		double c;
		s32 cell;
	} cases[] = {
	    {2.5, 2},
	    {1.0, 1},
	    {0.5, 0},
	    {1e-300, 0},
	    {0.0, -1},
	    {-0.0, -1},
	    {-0.5, -1},
	    {-2.5, -3},
	    {-3.0, -4},
	    {3e9, S32_MAX},
	    {-3e9, S32_MIN},
	    {-2147483646.5, -2147483647},
	    {2147483646.5, 2147483646},
	};
	for (const auto &c : cases)
		EXPECT_EQ(noise_cell(c.c), c.cell) << c.c;
	// NaN compares false with everything and has no integer value, so its result has to be fixed
	// explicitly as well.
	EXPECT_EQ(noise_cell(std::nan("")), S32_MIN);
}

TEST(NoiseSmooth, WholeCoordinatesGiveTheLatticeValue)
{
	// Above 0 the fraction is 0; at 0 and below it is 1.0 in the cell below. Both must land
	// exactly on the lattice point, as a true floor would.
	const s32 coords[] = {3, 1, 0, -1, -3, -31000};
	for (s32 seed : SEEDS)
		for (s32 x : coords)
			for (s32 y : coords) {
				EXPECT_DOUBLE_EQ(noise2d_smooth(x, y, seed),
				                 noise2d_lattice(x, y, seed))
				    << x << " " << y << " " << seed;
				// The negated x as third coordinate mixes both branches of the cell rule: for x =
				// 3 the z of -3 lies in cell -4 with fraction 1.0. The list has no S32_MIN, so the
				// negation cannot overflow.
				EXPECT_DOUBLE_EQ(noise3d_smooth(x, y, -x, seed),
				                 noise3d_lattice(x, y, -x, seed))
				    << x << " " << y << " " << seed;
			}
}

TEST(NoiseSmooth, IsContinuousAcrossTheCellRuleEdges)
{
	// At 0 the cell is -1 with fraction 1.0, and just above it is 0 with a fraction near 0; at -3
	// the same happens between cells -4 and -3. At 2 the change lies just below the edge, from
	// cell 1 to 2. Lattice values differ by less than 2, so a step of 1e-9 moves a correct blend
	// far less than 1e-7, while a wrong cell shows as a jump.
	for (double edge : {0.0, -3.0, 2.0}) {
		const double eps = 1e-9;
		EXPECT_NEAR(noise2d_smooth(edge - eps, 0.3, 5), noise2d_smooth(edge, 0.3, 5), 1e-7);
		EXPECT_NEAR(noise2d_smooth(edge + eps, 0.3, 5), noise2d_smooth(edge, 0.3, 5), 1e-7);
		EXPECT_NEAR(noise3d_smooth(0.3, edge - eps, -0.6, 5),
		            noise3d_smooth(0.3, edge, -0.6, 5), 1e-7);
		EXPECT_NEAR(noise3d_smooth(0.3, edge + eps, -0.6, 5),
		            noise3d_smooth(0.3, edge, -0.6, 5), 1e-7);
	}
}

TEST(NoiseSmooth, TwoDimensionsFadeAndThreeBlendRaw)
{
	// 6t^5 - 15t^4 + 10t^3 at 0.25 is 0.005859375 - 0.05859375 + 0.15625 = 0.103515625. Each term
	// is exact in binary, so equality can be asked for.
	EXPECT_EQ(fade_curve(0.25), 0.103515625);
	EXPECT_EQ(fade_curve(0.0), 0.0);
	EXPECT_EQ(fade_curve(0.5), 0.5);
	EXPECT_EQ(fade_curve(1.0), 1.0);

	const s32 seed = 77;
	// y = 0 lies in the cell below with fraction 1.0, so the row at y = 0 is read.
	const double c00 = noise2d_lattice(0, 0, seed);
	const double c10 = noise2d_lattice(1, 0, seed);
	EXPECT_NEAR(noise2d_smooth(0.25, 0.0, seed), c00 + 0.103515625 * (c10 - c00), 1e-15);

	// y = 1.0 is cell 1 with fraction 0, and z = -2.0 is cell -3 with fraction 1.0. Both reduce to
	// one lattice plane, which leaves a blend along x alone, weighted with the plain 0.25 instead
	// of the faded 0.1035.
	const double d0 = noise3d_lattice(0, 1, -2, seed);
	const double d1 = noise3d_lattice(1, 1, -2, seed);
	EXPECT_NEAR(noise3d_smooth(0.25, 1.0, -2.0, seed), d0 + 0.25 * (d1 - d0), 1e-15);
}

TEST(NoiseSmooth, BlendTrilinearWeightsEachCorner)
{
	// Distinct powers of two let a wrong result tell which corners were mixed in. Index 5 is
	// binary 101, so x = 1, y = 0, z = 1 must give 32.
	const double c[8] = {1, 2, 4, 8, 16, 32, 64, 128};
	auto blend = [&](double x, double y, double z) {
		return blend_trilinear(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], x, y, z);
	};
	// Corner digits x, y, z map to bits 0, 1, 2 of the index.
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(blend(i & 1, (i >> 1) & 1, (i >> 2) & 1), c[i]) << i;
	// At the centre each corner weighs 1/8. The next line is 0.75 * 1 + 0.25 * 2, and the last is
	// the mean of corners 4 and 6, (16 + 64) / 2.
	EXPECT_DOUBLE_EQ(blend(0.5, 0.5, 0.5), 255.0 / 8);
	EXPECT_DOUBLE_EQ(blend(0.25, 0, 0), 1.25);
	EXPECT_DOUBLE_EQ(blend(0, 0.5, 1), 40.0);
}

TEST(NoiseOctaves, SumFrequencyAmplitudeAndSeedPerOctave)
{
	const double x = 12.3, y = -4.56, z = 0.789, p = 0.55;
	for (s32 seed : SEEDS) {
		// seed + i wraps: S32_MAX + 1 is S32_MIN.
		const s32 s1 = wrappedAdd(seed, 1);
		const s32 s2 = wrappedAdd(seed, 2);
		// Octave i doubles the coordinates i times, adds i to the seed and weighs p^i: here 1,
		// 0.55 and 0.3025.
		const double a2[] = {noise2d_smooth(x, y, seed), noise2d_smooth(2 * x, 2 * y, s1),
		                     noise2d_smooth(4 * x, 4 * y, s2)};
		const double a3[] = {noise3d_smooth(x, y, z, seed),
		                     noise3d_smooth(2 * x, 2 * y, 2 * z, s1),
		                     noise3d_smooth(4 * x, 4 * y, 4 * z, s2)};
		EXPECT_DOUBLE_EQ(noise2d_octaves(x, y, seed, 3, p),
		                 a2[0] + p * a2[1] + p * p * a2[2]);
		EXPECT_DOUBLE_EQ(noise3d_octaves(x, y, z, seed, 3, p),
		                 a3[0] + p * a3[1] + p * p * a3[2]);
		EXPECT_DOUBLE_EQ(noise3d_abs_octaves(x, y, z, seed, 3, p),
		                 std::fabs(a3[0]) + p * std::fabs(a3[1]) +
		                     p * p * std::fabs(a3[2]));
		// This form takes neither octave count nor persistence; it has three octaves with the
		// weights 1, 0.4 and 0.16 built in.
		EXPECT_DOUBLE_EQ(noise2d_abs_octaves(x, y, seed), std::fabs(a2[0]) +
		                                                      0.4 * std::fabs(a2[1]) +
		                                                      0.4 * 0.4 * std::fabs(a2[2]));
	}
}

TEST(NoiseOctaves, ZeroOrNegativeOctavesGiveZero)
{
	// S32_MIN would turn into about two billion rounds if the count were ever treated as unsigned.
	for (s32 octaves : {0, -1, S32_MIN}) {
		EXPECT_EQ(noise2d_octaves(1.5, 2.5, 3, octaves, 0.5), 0.0);
		EXPECT_EQ(noise3d_octaves(1.5, 2.5, 3.5, 3, octaves, 0.5), 0.0);
		EXPECT_EQ(noise3d_abs_octaves(1.5, 2.5, 3.5, 3, octaves, 0.5), 0.0);
	}
}

TEST(NoiseContour, PeaksAtZeroAndVanishesFromOne)
{
	// The expected values follow 1 - |v|, cut off at 0: -0.25 gives 0.75, and from |v| = 1 on the
	// result is exactly 0.
	const struct {
		double v, expected;
	} cases[] = {{1.0, 0.0}, {-2.5, 0.0}, {-0.25, 0.75}, {0.0, 1.0},
	             {0.5, 0.5}, {-1.0, 0.0}, {3.0, 0.0}};
	for (const auto &c : cases)
		EXPECT_EQ(noise_contour(c.v), c.expected) << c.v;
}

TEST(NoiseParam, EachKindEvaluatesItsField)
{
	const s32 seed = 52534;
	const Point3 points[] = {{0, 0, 0}, {17, -33, 250}, {-1000.5, 12.25, -7}};
	for (const Point3 &q : points) {
		// The spec's fifth argument, 50, divides the coordinates and the sixth, 12, multiplies the
		// octave sum. For the contour kinds that happens before the contour is taken, so they
		// differ from 0 just where the sum lies within 1/12 of zero.
		const double x = q.x / 50, y = q.y / 50, z = q.z / 50;
		const double oct = noise3d_octaves(x, y, z, seed, 4, 0.5);
		const double abs_oct = noise3d_abs_octaves(x, y, z, seed, 4, 0.5);
		const double swapped = noise3d_octaves(x, z, y, seed, 4, 0.5);
		const struct {
			NoiseKind kind;
			double expected;
		} cases[] = {
		    {NOISE_KIND_ONE, 1.0},
		    {NOISE_KIND_OCTAVES, oct * 12},
		    {NOISE_KIND_OCTAVES_ABS, abs_oct * 12},
		    {NOISE_KIND_CONTOUR, noise_contour(oct * 12)},
		    {NOISE_KIND_CONTOUR_SWAP_YZ, noise_contour(swapped * 12)},
		};
		for (const auto &c : cases) {
			const NoiseSpec spec(c.kind, seed, 4, 0.5, 50, 12);
			EXPECT_NEAR(noise3d_param(spec, q.x, q.y, q.z), c.expected, 1e-12)
			    << c.kind << " at " << q.x << " " << q.y << " " << q.z;
		}
		const NoiseSpec contour(NOISE_KIND_CONTOUR, seed, 4, 0.5, 50, 12);
		const NoiseSpec swap(NOISE_KIND_CONTOUR_SWAP_YZ, seed, 4, 0.5, 50, 12);
		// Exchanging y and z in the call must undo the swap inside the kind, bit differences
		// included, hence no tolerance here.
		EXPECT_EQ(noise3d_param(swap, q.x, q.y, q.z),
		          noise3d_param(contour, q.x, q.z, q.y));
	}
}

TEST(NoiseParam, WithoutOctavesContourIsOneAndKindOneIgnoresScale)
{
	// With no octaves the sum is 0, and 0 * 12 lies on the contour's peak.
	const NoiseSpec contour(NOISE_KIND_CONTOUR, 9, 0, 0.5, 50, 12);
	const NoiseSpec octaves(NOISE_KIND_OCTAVES, 9, 0, 0.5, 50, 12);
	EXPECT_EQ(noise3d_param(contour, 3, 4, 5), 1.0);
	EXPECT_EQ(noise3d_param(octaves, 3, 4, 5), 0.0);
	for (double scale : {0.0, -3.0, 1e6}) {
		const NoiseSpec one(NOISE_KIND_ONE, 9, 4, 0.5, 50, scale);
		EXPECT_EQ(noise3d_param(one, 3, 4, 5), 1.0) << scale;
	}
}

// The same bits, so that a +0 and a -0 count as different.
bool sameBits(double a, double b)
{
	// Comparing memory also lets two NaNs of equal bits match, which == would refuse.
	return std::memcmp(&a, &b, sizeof a) == 0;
}

// The many-point forms work four points at a time with a partial last group; every count up
// to two groups and every kind must give each point's single value bit for bit.
TEST(NoiseParam, ManyPointsGiveEachPointsSingleValue)
{
	// The points mix the cases of the cell rule inside one group of four: x is whole and at or
	// below zero for i = 0, 3, 6 and fractional otherwise, for instance -12.63 at i = 1. y starts
	// with -0.0. The huge z comes last, where a count of 9 leaves it alone in its group.
	std::vector<double> x, y, z;
	for (int i = 0; i < 9; i++) {
		x.push_back(i % 3 == 0 ? -i : i * 7.37 - 20);
		y.push_back(i % 2 ? 3.0 * i : -0.125 * i);
		z.push_back(i == 8 ? 3e9 : 40.5 - 11 * i);
	}
	// The loop relies on the kinds being numbered without gaps between these two, so a new kind
	// placed outside them would go untested.
	for (s32 kind = NOISE_KIND_ONE; kind <= NOISE_KIND_CONTOUR_SWAP_YZ; kind++) {
		const NoiseSpec spec((NoiseKind)kind, -77, 4, 0.6, 20, 12);
		for (s32 count = 0; count <= 9; count++) {
			// The extra slot holds 42 as a guard. A group of four written out in full for a
			// shorter remainder would overwrite it, and a count of 0 must leave it alone too.
			std::vector<double> out(count + 1, 42.0);
			noise3d_param_many(spec, x.data(), y.data(), z.data(), count, out.data());
			for (s32 k = 0; k < count; k++)
				ASSERT_TRUE(sameBits(out[k], noise3d_param(spec, x[k], y[k], z[k])))
				    << kind << " " << count << " " << k;
			EXPECT_EQ(out[count], 42.0) << "wrote past the points";
		}
	}
	for (s32 seed : SEEDS)
		for (s32 count = 0; count <= 9; count++) {
			std::vector<double> out(count + 1, 42.0);
			noise2d_octaves_many(x.data(), y.data(), count, seed, 5, 0.66, out.data());
			for (s32 k = 0; k < count; k++)
				ASSERT_TRUE(
				    sameBits(out[k], noise2d_octaves(x[k], y[k], seed, 5, 0.66)))
				    << seed << " " << count << " " << k;
			EXPECT_EQ(out[count], 42.0) << "wrote past the points";
		}
}

TEST(NoiseParamDeathTest, UnknownKindIsFatal)
{
	// The spec is built outside EXPECT_DEATH, so its constructor has to accept any code; the abort
	// belongs to the evaluation.
	for (s32 code : {5, -1}) {
		const NoiseSpec spec(static_cast<NoiseKind>(code), 0, 1, 0.5, 1, 1);
		EXPECT_DEATH(noise3d_param(spec, 0, 0, 0), "noise3d_param: Assertion '0' failed")
		    << code;
	}
}

namespace
{
// Arguments are kind, seed, octaves, persistence, coordinate divisor and result scale. These specs
// serve the buffer and reader tests below, some of which need the many exact zeros of the contour
// kinds.
const NoiseSpec CAVE_A(NOISE_KIND_CONTOUR, 52534, 4, 0.5, 50, 12);
const NoiseSpec CAVE_B(NOISE_KIND_CONTOUR_SWAP_YZ, 10325, 4, 0.5, 50, 12);
// A persistence above 1 makes later octaves weigh more: 1, 1.3 and 1.69 here, so values can go
// well beyond 1 in both directions.
const NoiseSpec SOIL(NOISE_KIND_OCTAVES, 34413, 3, 1.3, 20, 1);
const NoiseSpec MOISTURE(NOISE_KIND_OCTAVES, 32474, 4, 1.1, 40, 1);

double paramAtSample(const NoiseSpec &spec, const NoiseBuffer &b, s32 i, s32 j, s32 k)
{
	// The position is origin plus index times step. Callers compare without tolerance, so this
	// must round just as the buffer does; adding the step up repeatedly would give other bits.
	return noise3d_param(spec, b.originX() + i * b.stepX(), b.originY() + j * b.stepY(),
	                     b.originZ() + k * b.stepZ());
}
} // namespace

TEST(NoiseBuffer, FillSpansTheBoxWithSpareSamples)
{
	NoiseBuffer b;
	// The grid starts one step before the box and holds its whole steps plus three samples. For x
	// that is 15 / 5 = 3, so 6 from -5; for y 15 / 2 rounds down to 7, so 10 from -18; for z 15 /
	// 2.5 = 6, so 9 from 29.5.
	b.fill(SOIL, 0, -16, 32, 15, -1, 47, 5, 2, 2.5);
	EXPECT_EQ(b.originX(), -5.0);
	EXPECT_EQ(b.sizeX(), 6); // -5, 0, 5, 10, 15, 20
	EXPECT_EQ(b.originY(), -18.0);
	EXPECT_EQ(b.sizeY(), 10);
	EXPECT_EQ(b.originZ(), 29.5);
	EXPECT_EQ(b.sizeZ(), 9);
	for (s32 k = 0; k < b.sizeZ(); k++)
		for (s32 j = 0; j < b.sizeY(); j++)
			for (s32 i = 0; i < b.sizeX(); i++)
				ASSERT_EQ(b.intGet(i, j, k), paramAtSample(SOIL, b, i, j, k))
				    << i << " " << j << " " << k;
}

// Grids are filled four samples at a time where the processor allows; every kind, cells
// either side of zero, whole-number coordinates and coordinates beyond the 32-bit lattice
// range must still give exactly what a single evaluation gives.
TEST(NoiseBuffer, FilledAndMultipliedSamplesEqualSingleEvaluations)
{
	const NoiseSpec specs[] = {
	    NoiseSpec(NOISE_KIND_ONE, 1, 2, 0.5, 10, 3),
	    NoiseSpec(NOISE_KIND_OCTAVES, -77, 4, 0.6, 1, 2),
	    NoiseSpec(NOISE_KIND_OCTAVES_ABS, 5, 3, 1.7, 0.5, 1),
	    CAVE_A,
	    CAVE_B,
	    SOIL,
	};
	struct Box {
		double first, last, step;
	};
	// x and z run from first to last, while y runs from -last to -first. The third box thus
	// crosses the s32 range at its upper end in x and z and at its lower end in y.
	const Box boxes[] = {{-9.5, 9.5, 1.25}, {-4, 4, 1}, {2147483000.0, 2147484500.0, 150}};
	for (const NoiseSpec &spec : specs)
		for (const Box &box : boxes) {
			SCOPED_TRACE(std::to_string(spec.kind) + " " + std::to_string(box.first));
			NoiseBuffer b;
			b.fill(spec, box.first, -box.last, box.first, box.last, -box.first,
			       box.last, box.step, box.step, box.step);
			// Filled over the same box with the same steps as b, so one index means one position
			// in both grids.
			NoiseBuffer product;
			product.fill(SOIL, box.first, -box.last, box.first, box.last, -box.first,
			             box.last, box.step, box.step, box.step);
			product.multiply(spec);
			for (s32 k = 0; k < b.sizeZ(); k++)
				for (s32 j = 0; j < b.sizeY(); j++)
					for (s32 i = 0; i < b.sizeX(); i++) {
						const double v = paramAtSample(spec, b, i, j, k);
						ASSERT_EQ(b.intGet(i, j, k), v)
						    << i << " " << j << " " << k;
						ASSERT_EQ(product.intGet(i, j, k),
						          paramAtSample(SOIL, b, i, j, k) * v);
					}
		}
}

TEST(NoiseBuffer, GeneratorGridsOfABlock)
{
	// The last block sits near the ends of s16: -2047 * 16 is -32752 and 1937 * 16 is 30992. The
	// bounds are computed in double, which leaves room for the spare samples outside.
	const v3s16 blocks[] = {v3s16(0, 0, 0), v3s16(-3, -1, 2), v3s16(1937, -2047, 5)};
	for (const v3s16 &bp : blocks) {
		const double x0 = bp.X * 16, y0 = bp.Y * 16, z0 = bp.Z * 16;
		NoiseBuffer cave;
		cave.fill(CAVE_A, x0, y0, z0, x0 + 15, y0 + 15, z0 + 15, 2, 2, 2);
		EXPECT_EQ(cave.sizeX(), 10);
		EXPECT_EQ(cave.sizeY(), 10);
		EXPECT_EQ(cave.sizeZ(), 10);
		NoiseBuffer soil;
		// The soil box is five nodes taller than the block: 20 / 2.5 = 8 steps, hence 11 samples
		// in y against 9 in x and z.
		soil.fill(SOIL, x0, y0, z0, x0 + 15, y0 + 20, z0 + 15, 2.5, 2.5, 2.5);
		EXPECT_EQ(soil.sizeX(), 9);
		EXPECT_EQ(soil.sizeY(), 11);
		EXPECT_EQ(soil.sizeZ(), 9);
		// Every node of the block and the soil's five above it can be read.
		for (double d : {0.0, 7.5, 15.0}) {
			EXPECT_TRUE(std::isfinite(cave.sample(x0 + d, y0 + d, z0 + d)));
			EXPECT_TRUE(std::isfinite(soil.sample(x0 + d, y0 + d + 5, z0 + d)));
		}
	}
}

TEST(NoiseBuffer, SampleInterpolatesTheStoredGrid)
{
	NoiseBuffer b;
	b.fill(CAVE_A, -16, -16, -16, -1, -1, -1, 2, 2, 2);
	// The outermost samples are left out because the checks also read the neighbour at index + 1.
	for (s32 i = 1; i < b.sizeX() - 1; i += 3)
		for (s32 j = 1; j < b.sizeY() - 1; j += 2) {
			// Derived from i and j to move through the inner z layers without a third loop; with
			// 10 samples it stays between 1 and 8.
			const s32 k = (i + j) % (b.sizeZ() - 2) + 1;
			const double x = b.originX() + i * 2, y = b.originY() + j * 2,
			             z = b.originZ() + k * 2;
			EXPECT_DOUBLE_EQ(b.sample(x, y, z), b.intGet(i, j, k)) << i << " " << j;
			// One unit is half of the step of 2, so the point is the centre of its cell and the
			// eight corners weigh the same.
			double mean = 0;
			for (int c = 0; c < 8; c++)
				mean +=
				    b.intGet(i + (c & 1), j + ((c >> 1) & 1), k + ((c >> 2) & 1));
			EXPECT_DOUBLE_EQ(b.sample(x + 1, y + 1, z + 1), mean / 8) << i << " " << j;
			// 0.5 is a quarter of the step of 2, which gives the weights 0.75 and 0.25.
			const double along_x =
			    b.intGet(i, j, k) * 0.75 + b.intGet(i + 1, j, k) * 0.25;
			EXPECT_NEAR(b.sample(x + 0.5, y, z), along_x, 1e-12) << i << " " << j;
		}
}

TEST(NoiseBuffer, MultiplyScalesEachSampleByItsOwnValue)
{
	NoiseBuffer a, ab;
	// A different step on each axis would expose a multiply that mixes the axes up.
	a.fill(SOIL, -8, 0, 8, 7, 15, 23, 2, 2.5, 4);
	ab.fill(SOIL, -8, 0, 8, 7, 15, 23, 2, 2.5, 4);
	ab.multiply(MOISTURE);
	for (s32 k = 0; k < a.sizeZ(); k++)
		for (s32 j = 0; j < a.sizeY(); j++)
			for (s32 i = 0; i < a.sizeX(); i++) {
				const double m = paramAtSample(MOISTURE, a, i, j, k);
				// A factor of 1 would let the next check pass even if multiply had done nothing.
				ASSERT_NE(m, 1.0);
				ASSERT_EQ(ab.intGet(i, j, k), a.intGet(i, j, k) * m)
				    << i << " " << j << " " << k;
			}
}

// Contour grids are mostly exact zeros; a zero times a field that can be negative must come
// out as the product does, signed zero included.
TEST(NoiseBuffer, MultiplyKeepsEveryProductsSignedZero)
{
	const NoiseSpec factors[] = {CAVE_B, NoiseSpec(NOISE_KIND_OCTAVES, 3, 3, 0.5, 10, 1)};
	for (const NoiseSpec &factor : factors) {
		NoiseBuffer b;
		b.fill(CAVE_A, -40, -8, 16, 7, 23, 47, 2, 2, 2);
		b.multiply(factor);
		// zeros counts both signs, since -0.0 == 0.0 is true; signbit then separates the negative
		// ones, which arise from 0 times a negative factor.
		int zeros = 0, negative_zeros = 0;
		for (s32 k = 0; k < b.sizeZ(); k++)
			for (s32 j = 0; j < b.sizeY(); j++)
				for (s32 i = 0; i < b.sizeX(); i++) {
					const double expected = paramAtSample(CAVE_A, b, i, j, k) *
					                        paramAtSample(factor, b, i, j, k);
					// ASSERT_EQ would accept +0 for -0, so the bits are compared.
					ASSERT_TRUE(sameBits(b.intGet(i, j, k), expected))
					    << i << " " << j << " " << k;
					zeros += expected == 0.0;
					negative_zeros += expected == 0.0 && std::signbit(expected);
				}
		// Guards the test itself: if the grid held few zeros, the comparison above would say
		// little about them. Negative zeros are asked for just with the octave factor, because a
		// contour value is never negative.
		EXPECT_GT(zeros, b.sizeX() * b.sizeY() * b.sizeZ() / 4) << factor.kind;
		if (factor.kind == NOISE_KIND_OCTAVES) {
			EXPECT_GT(negative_zeros, 0);
		}
	}
}

TEST(NoiseBuffer, RefillAndReleaseReplaceTheGrid)
{
	NoiseBuffer b;
	b.fill(SOIL, 0, 0, 0, 15, 15, 15, 2, 2, 2);
	// The second grid is 9 by 11 by 9 after 10 by 10 by 10, so sizes kept from the first fill
	// would address the wrong samples; the far corner checked below shows it.
	b.fill(SOIL, 0, 0, 0, 15, 20, 15, 2.5, 2.5, 2.5);
	EXPECT_EQ(b.sizeX(), 9);
	EXPECT_EQ(b.sizeY(), 11);
	EXPECT_EQ(b.intGet(8, 10, 8), paramAtSample(SOIL, b, 8, 10, 8));
	b.release();
	EXPECT_EQ(b.sizeX(), 0);
	EXPECT_EQ(b.sizeY(), 0);
	EXPECT_EQ(b.sizeZ(), 0);
	// Releasing an empty buffer is allowed and leaves it empty.
	b.release();
	EXPECT_EQ(b.sizeX(), 0);
}

TEST(NoiseBufferDeathTest, MisuseIsFatal)
{
	// EXPECT_DEATH runs its statement in a child process, so the buffers here stay as they were
	// for the checks that follow.
	NoiseBuffer empty;
	EXPECT_DEATH(empty.multiply(SOIL), "NoiseBuffer::multiply: Assertion 'm_data != 0'");
	EXPECT_DEATH(empty.sample(0, 0, 0), "NoiseBuffer::intGet: Assertion");

	NoiseBuffer b;
	b.fill(SOIL, 0, 0, 0, 15, 15, 15, 4, 4, 4);
	// The message is matched as a regular expression, so the star of the asserted condition has to
	// be escaped.
	EXPECT_DEATH(b.intGet(0, 0, b.sizeZ()), "intGet: Assertion 'i < m_size_x\\*m_size_y");
	EXPECT_DEATH(b.intGet(-1, 0, 0), "intGet: Assertion 'i >= 0'");
	// Outside the covered box the blend reaches past the grid.
	EXPECT_DEATH(b.sample(0, 0, 40), "intGet: Assertion");
	// The cell index is far below the s32 range here, and it has to end up negative instead of
	// wrapping to an index inside the grid.
	EXPECT_DEATH(b.sample(0, 0, -1e12), "intGet: Assertion 'i >= 0'");
	EXPECT_DEATH(b.fill(SOIL, 0, 0, 0, 15, 15, 15, 4, 0, 4), "fill: Assertion 'step > 0'");
	// Whole steps plus three samples gives -40 / 4 + 3 = -7 for z, a size no grid can have.
	EXPECT_DEATH(b.fill(SOIL, 0, 0, 0, 15, 15, -40, 4, 4, 4), "fill: Assertion 'size >= 1'");
	b.release();
	EXPECT_DEATH(b.multiply(SOIL), "m_data != 0");
}

// Every whole point of the generator's grids: the column reads give sample()'s bits, and each
// read lies within its cell's bounds, which hold the cell's corner range and little more.
TEST(NoiseGridReader, ColumnReadsEqualSampleWithinTheCellBounds)
{
	const struct {
		NoiseSpec spec;
		double step;
		s16 extra_y;
	} grids[] = {{CAVE_A, 2, 0},
	             {SOIL, 2.5, 5},
	             {NoiseSpec(NOISE_KIND_OCTAVES, 9, 4, 0.55, 80, 40), 4, 0}};
	const v3s16 blocks[] = {v3s16(0, 0, 0), v3s16(-3, -1, 2), v3s16(1937, -2047, 5)};
	for (const auto &grid : grids)
		for (const v3s16 &bp : blocks) {
			// The products are stored as s16 again. The lowest, -2047 * 16 = -32752, still fits,
			// and the highest bound stays below 32767, which the s16 loops need in order to end.
			const v3s16 min = bp * 16;
			const v3s16 max = min + v3s16(15, 15 + grid.extra_y, 15);
			NoiseBuffer b;
			b.fill(grid.spec, min.X, min.Y, min.Z, max.X, max.Y, max.Z, grid.step,
			       grid.step, grid.step);
			const NoiseGridReader reader(b, min, max, true);
			for (s16 x = min.X; x <= max.X; x++)
				for (s16 z = min.Z; z <= max.Z; z++) {
					// One column serves all heights at this x and z, so the y loop also checks
					// that reads do not disturb each other.
					const NoiseGridReader::Column column = reader.column(x, z);
					for (s16 y = min.Y; y <= max.Y; y++) {
						const double v = column.at(y);
						ASSERT_TRUE(sameBits(v, b.sample(x, y, z)))
						    << x << " " << y << " " << z;
						ASSERT_LE(column.lowerBound(y), v);
						ASSERT_GE(column.upperBound(y), v);
						// The origin lies one step before the box, so the quotient is at least 1
						// and truncation picks the lower corner: with origin -2 and step 2, x = 5
						// gives 3.
						const s32 i = (s32)((x - b.originX()) / grid.step);
						const s32 j = (s32)((y - b.originY()) / grid.step);
						const s32 k = (s32)((z - b.originZ()) / grid.step);
						double low = b.intGet(i, j, k), high = low;
						for (int c = 1; c < 8; c++) {
							const double corner = b.intGet(
							    i + (c & 1), j + ((c >> 1) & 1),
							    k + (c >> 2));
							low = std::min(low, corner);
							high = std::max(high, corner);
						}
						ASSERT_LE(column.lowerBound(y), low);
						ASSERT_GE(column.upperBound(y), high);
						// The bounds may be slightly wider than the corner range, because rounding
						// can carry a blend just outside it. The limit of 1e-6 keeps them tight
						// enough to be useful for skipping cells.
						ASSERT_GT(column.lowerBound(y), low - 1e-6);
						ASSERT_LT(column.upperBound(y), high + 1e-6);
					}
				}
		}
}

TEST(NoiseGridReaderDeathTest, ABoxBeyondTheGridIsFatal)
{
	NoiseBuffer b;
	// With step 2 the samples run from -2 to 16 on each axis. The first reader asks for y up to
	// 40, the second for x from -9, so both ends are tried. The check belongs to the constructor,
	// before any column is read.
	b.fill(SOIL, 0, 0, 0, 15, 15, 15, 2, 2, 2);
	EXPECT_DEATH(NoiseGridReader(b, v3s16(0, 0, 0), v3s16(15, 40, 15), false),
	             "NoiseGridReader::axis: Assertion");
	EXPECT_DEATH(NoiseGridReader(b, v3s16(-9, 0, 0), v3s16(15, 15, 15), true),
	             "NoiseGridReader::axis: Assertion");
}

TEST(PseudoRandom, SequenceFromSeedZero)
{
	// 21469 shows the signed division toward zero; a shift would give 21468.
	PseudoRandom r(0);
	for (s32 expected : {0, 21469, 9989, 22118, 3498, 16928})
		EXPECT_EQ(r.next(), expected);
}

TEST(PseudoRandom, SeedRestartsAndEveryValueIsFifteenBits)
{
	for (s32 seed : SEEDS) {
		PseudoRandom a(seed);
		std::vector<s32> first;
		for (int i = 0; i < 200; i++) {
			first.push_back(a.next());
			ASSERT_TRUE(first.back() >= 0 && first.back() <= 32767) << first.back();
		}
		// 200 draws have moved the state on, so seeding must put back all of it. The default-built
		// generator has to reach the same state from wherever it starts.
		a.seed(seed);
		PseudoRandom b;
		b.seed(seed);
		for (s32 v : first) {
			EXPECT_EQ(a.next(), v);
			EXPECT_EQ(b.next(), v);
		}
	}
}

TEST(PseudoRandom, RangeDrawsOnceAndStaysInBounds)
{
	// The widest spans have 3277 values, max - min = 3276. Out of 32768 possible draws each result
	// then still gets at least nine, so the remainder favours none strongly. The spans at both
	// ends of s32 check that adding min does not overflow.
	const struct {
		s32 min, max;
	} cases[] = {{0, 3276},
	             {-5, 5},
	             {7, 7},
	             {-3, -2},
	             {S32_MIN, S32_MIN + 3276},
	             {S32_MAX - 3276, S32_MAX},
	             {-1638, 1638}};
	for (const auto &c : cases) {
		// The twin starts from the same seed and supplies the raw draws, from which the expected
		// result is rebuilt.
		PseudoRandom r(12345), twin(12345);
		for (int i = 0; i < 100; i++) {
			const s32 v = r.range(c.min, c.max);
			ASSERT_EQ(v, c.min + twin.next() % (c.max - c.min + 1))
			    << c.min << " " << c.max;
			ASSERT_TRUE(v >= c.min && v <= c.max) << v;
		}
		// Equal next values after 100 rounds show that each range call used exactly one draw, even
		// 7 to 7, where the result is known beforehand.
		EXPECT_EQ(r.next(), twin.next());
	}
}

TEST(PseudoRandomDeathTest, BadRangesAreFatal)
{
	const struct {
		// 3277 is one more than the widest difference allowed. In the last two rows the difference
		// does not fit s32: wrapped, S32_MAX - S32_MIN would be -1 and S32_MIN - S32_MAX would be
		// 1, which looks like a small valid span.
		s32 min, max;
	} cases[] = {{0, 3277}, {5, 4}, {S32_MIN, S32_MAX}, {S32_MAX, S32_MIN}};
	for (const auto &c : cases) {
		PseudoRandom r(1);
		EXPECT_DEATH(r.range(c.min, c.max), "PseudoRandom::range: Assertion '0' failed")
		    << c.min << " " << c.max;
	}
}
