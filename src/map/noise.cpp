#include "map/noise.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <immintrin.h>

#include "util/debug.h"

namespace
{
// A lattice step adds these to the unmasked hash sum.
const u32 STEP_X = 1619u;
const u32 STEP_Y = 31337u;
const u32 STEP_Z = 52591u;
const u32 SEED_FACTOR = 1013u;

u32 lattice_sum2(s32 x, s32 y, s32 seed)
{
	return STEP_X * (u32)x + STEP_Y * (u32)y + SEED_FACTOR * (u32)seed;
}

u32 lattice_sum3(s32 x, s32 y, s32 z, s32 seed)
{
	return STEP_X * (u32)x + STEP_Y * (u32)y + STEP_Z * (u32)z + SEED_FACTOR * (u32)seed;
}

double lattice_value(u32 n)
{
	n &= 0x7fffffffu;
	n ^= n >> 13;
	n = (n * (n * n * 60493u + 19990303u) - 771171059u) & 0x7fffffffu;
	return 1.0 - (double)n * (1.0 / 1073741824.0);
}

// A cell's corners as steps from its lowest corner's sum: digits x, y, z as in
// blend_trilinear (2D: x, then y).
alignas(32) const u32 CORNERS_3D[8] = {
    0,      STEP_X,          STEP_Y,          STEP_X + STEP_Y,
    STEP_Z, STEP_X + STEP_Z, STEP_Y + STEP_Z, STEP_X + STEP_Y + STEP_Z};
alignas(16) const u32 CORNERS_2D[4] = {0, STEP_X, STEP_Y, STEP_X + STEP_Y};

template <int N> void lattice_corners_plain(u32 base, const u32 *corners, double *out)
{
	for (int i = 0; i < N; i++)
		out[i] = lattice_value(base + corners[i]);
}

// lattice_value on eight sums at once, lanes 0-3 into `low` and 4-7 into `high`: the same
// integer steps, an exact conversion (the value is below 2^31), a scaling by a power of two
// and one subtraction, so every result is the one lattice_value gives.
__attribute__((target("avx2"))) void lattice_values8(__m256i n, __m256d &low, __m256d &high)
{
	const __m256i low31 = _mm256_set1_epi32(0x7fffffff);
	n = _mm256_and_si256(n, low31);
	n = _mm256_xor_si256(n, _mm256_srli_epi32(n, 13));
	const __m256i inner =
	    _mm256_add_epi32(_mm256_mullo_epi32(_mm256_mullo_epi32(n, n), _mm256_set1_epi32(60493)),
	                     _mm256_set1_epi32(19990303));
	n = _mm256_and_si256(
	    _mm256_sub_epi32(_mm256_mullo_epi32(n, inner), _mm256_set1_epi32(771171059)), low31);
	const __m256d one = _mm256_set1_pd(1.0);
	const __m256d scale = _mm256_set1_pd(1.0 / 1073741824.0);
	low =
	    _mm256_sub_pd(one, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(n)), scale));
	high = _mm256_sub_pd(
	    one, _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(n, 1)), scale));
}

__attribute__((target("avx2"))) void lattice_corners_2d_avx2(u32 base, double *out)
{
	const __m128i sums =
	    _mm_add_epi32(_mm_set1_epi32((int)base),
	                  _mm_load_si128(reinterpret_cast<const __m128i *>(CORNERS_2D)));
	__m256d values, unused;
	lattice_values8(_mm256_set_m128i(sums, sums), values, unused);
	_mm256_storeu_pd(out, values);
}

__attribute__((target("avx2"))) void lattice_corners_3d_avx2(u32 base, double *out)
{
	const __m256i sums =
	    _mm256_add_epi32(_mm256_set1_epi32((int)base),
	                     _mm256_load_si256(reinterpret_cast<const __m256i *>(CORNERS_3D)));
	__m256d low, high;
	lattice_values8(sums, low, high);
	_mm256_storeu_pd(out, low);
	_mm256_storeu_pd(out + 4, high);
}

bool has_avx2()
{
	static const bool supported = [] {
		__builtin_cpu_init();
		return __builtin_cpu_supports("avx2") != 0;
	}();
	return supported;
}

// The lattice values of a cell's corners, four lanes at a time where the processor can.
void lattice_corners_2d(u32 base, double *out)
{
	if (has_avx2())
		lattice_corners_2d_avx2(base, out);
	else
		lattice_corners_plain<4>(base, CORNERS_2D, out);
}

void lattice_corners_3d(u32 base, double *out)
{
	if (has_avx2())
		lattice_corners_3d_avx2(base, out);
	else
		lattice_corners_plain<8>(base, CORNERS_3D, out);
}

// Per lane: `when_set` where the 64-bit mask lane is set, else `otherwise`.
__attribute__((target("avx2"))) __m128i blend_cells(__m128i otherwise, __m128i when_set,
                                                    __m256d mask)
{
	// The low 32 bits of each 64-bit mask lane, packed to four lanes.
	const __m256i packed = _mm256_permutevar8x32_epi32(
	    _mm256_castpd_si256(mask), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
	return _mm_blendv_epi8(otherwise, when_set, _mm256_castsi256_si128(packed));
}

// The 4-lane forms below repeat the scalar steps lane by lane, in the same order and with
// the same IEEE operations (no fused multiply-add), so each lane's result is the scalar
// result bit for bit.

// noise_cell on four coordinates.
__attribute__((target("avx2"))) __m128i noise_cells4(__m256d c)
{
	const __m128i t = _mm256_cvttpd_epi32(c);
	const __m128i below = _mm_sub_epi32(t, _mm_set1_epi32(1));
	const __m128i positive_cell =
	    blend_cells(t, _mm_set1_epi32(0x7fffffff),
	                _mm256_cmp_pd(c, _mm256_set1_pd(2147483647.0), _CMP_NLT_UQ));
	const __m128i other_cell =
	    blend_cells(below, _mm_set1_epi32(-0x7fffffff - 1),
	                _mm256_cmp_pd(c, _mm256_set1_pd(-2147483647.0), _CMP_NGT_UQ));
	return blend_cells(other_cell, positive_cell,
	                   _mm256_cmp_pd(c, _mm256_setzero_pd(), _CMP_GT_OQ));
}

// octave i uses seed + i, wrapped.
s32 octave_seed(s32 seed, s32 i)
{
	return (s32)((u32)seed + (u32)i);
}

// ((corner * a) * b) * d, one term of blend_trilinear.
__attribute__((target("avx2"))) __m256d term(__m256d corner, __m256d a, __m256d b, __m256d d)
{
	return _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(corner, a), b), d);
}

__attribute__((target("avx2"))) __m128i times(__m128i v, u32 factor)
{
	return _mm_mullo_epi32(v, _mm_set1_epi32((int)factor));
}

// blend_trilinear on four lanes, term by term as written there.
__attribute__((target("avx2"), always_inline)) inline __m256d
blend_trilinear4(const __m256d *c, __m256d x, __m256d y, __m256d z)
{
	const __m256d one = _mm256_set1_pd(1.0);
	const __m256d ix = _mm256_sub_pd(one, x);
	const __m256d iy = _mm256_sub_pd(one, y);
	const __m256d iz = _mm256_sub_pd(one, z);
	__m256d sum = _mm256_add_pd(term(c[0], ix, iy, iz), term(c[1], x, iy, iz));
	sum = _mm256_add_pd(sum, term(c[2], ix, y, iz));
	sum = _mm256_add_pd(sum, term(c[3], x, y, iz));
	sum = _mm256_add_pd(sum, term(c[4], ix, iy, z));
	sum = _mm256_add_pd(sum, term(c[5], x, iy, z));
	sum = _mm256_add_pd(sum, term(c[6], ix, y, z));
	return _mm256_add_pd(sum, term(c[7], x, y, z));
}

// noise3d_smooth on four points.
__attribute__((target("avx2"))) __m256d noise3d_smooth4(__m256d x, __m256d y, __m256d z, s32 seed)
{
	const __m128i x0 = noise_cells4(x);
	const __m128i y0 = noise_cells4(y);
	const __m128i z0 = noise_cells4(z);
	const __m128i base = _mm_add_epi32(
	    _mm_add_epi32(times(x0, STEP_X), times(y0, STEP_Y)),
	    _mm_add_epi32(times(z0, STEP_Z), _mm_set1_epi32((int)(SEED_FACTOR * (u32)seed))));
	// Two corners per eight-lane pass: corner i in the low half, i + 1 in the high half.
	const __m256i bases = _mm256_set_m128i(base, base);
	__m256d corners[8];
	for (int i = 0; i < 8; i += 2) {
		const __m256i steps = _mm256_set_m128i(_mm_set1_epi32((int)CORNERS_3D[i + 1]),
		                                       _mm_set1_epi32((int)CORNERS_3D[i]));
		lattice_values8(_mm256_add_epi32(bases, steps), corners[i], corners[i + 1]);
	}
	return blend_trilinear4(corners, _mm256_sub_pd(x, _mm256_cvtepi32_pd(x0)),
	                        _mm256_sub_pd(y, _mm256_cvtepi32_pd(y0)),
	                        _mm256_sub_pd(z, _mm256_cvtepi32_pd(z0)));
}

// sum_octaves3 on four points.
__attribute__((target("avx2"))) void sum_octaves3_4(const double *x, const double *y,
                                                    const double *z, s32 seed, s32 octaves,
                                                    double pers, bool abs_values, double *out)
{
	const __m256d px = _mm256_loadu_pd(x);
	const __m256d py = _mm256_loadu_pd(y);
	const __m256d pz = _mm256_loadu_pd(z);
	const __m256d sign_bit = _mm256_set1_pd(-0.0);
	__m256d sum = _mm256_setzero_pd();
	double frequency = 1.0;
	double amplitude = 1.0;
	for (s32 i = 0; i < octaves; i++) {
		const __m256d f = _mm256_set1_pd(frequency);
		__m256d n = noise3d_smooth4(_mm256_mul_pd(px, f), _mm256_mul_pd(py, f),
		                            _mm256_mul_pd(pz, f), octave_seed(seed, i));
		if (abs_values)
			n = _mm256_andnot_pd(sign_bit, n);
		sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(amplitude), n));
		frequency *= 2.0;
		amplitude *= pers;
	}
	_mm256_storeu_pd(out, sum);
}

// fade_curve on four lanes, operation by operation.
__attribute__((target("avx2"))) __m256d fade_curve4(__m256d t)
{
	const __m256d inner =
	    _mm256_add_pd(_mm256_mul_pd(t, _mm256_sub_pd(_mm256_mul_pd(t, _mm256_set1_pd(6.0)),
	                                                 _mm256_set1_pd(15.0))),
	                  _mm256_set1_pd(10.0));
	return _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(t, t), t), inner);
}

// a + t * (b - a) per lane.
__attribute__((target("avx2"))) __m256d lerp4(__m256d a, __m256d b, __m256d t)
{
	return _mm256_add_pd(a, _mm256_mul_pd(t, _mm256_sub_pd(b, a)));
}

// noise2d_smooth on four points.
__attribute__((target("avx2"))) __m256d noise2d_smooth4(__m256d x, __m256d y, s32 seed)
{
	const __m128i x0 = noise_cells4(x);
	const __m128i y0 = noise_cells4(y);
	const __m256d tx = fade_curve4(_mm256_sub_pd(x, _mm256_cvtepi32_pd(x0)));
	const __m256d ty = fade_curve4(_mm256_sub_pd(y, _mm256_cvtepi32_pd(y0)));
	const __m128i base = _mm_add_epi32(_mm_add_epi32(times(x0, STEP_X), times(y0, STEP_Y)),
	                                   _mm_set1_epi32((int)(SEED_FACTOR * (u32)seed)));
	const __m256i bases = _mm256_set_m128i(base, base);
	__m256d c[4];
	lattice_values8(
	    _mm256_add_epi32(bases, _mm256_setr_epi32(0, 0, 0, 0, (int)STEP_X, (int)STEP_X,
	                                              (int)STEP_X, (int)STEP_X)),
	    c[0], c[1]);
	const int up = (int)STEP_Y;
	const int both = (int)(STEP_X + STEP_Y);
	lattice_values8(
	    _mm256_add_epi32(bases, _mm256_setr_epi32(up, up, up, up, both, both, both, both)),
	    c[2], c[3]);
	const __m256d a = lerp4(c[0], c[1], tx);
	const __m256d b = lerp4(c[2], c[3], tx);
	return lerp4(a, b, ty);
}

// sum_octaves2<false> on four points.
__attribute__((target("avx2"))) void sum_octaves2_4(const double *x, const double *y, s32 seed,
                                                    s32 octaves, double pers, double *out)
{
	const __m256d px = _mm256_loadu_pd(x);
	const __m256d py = _mm256_loadu_pd(y);
	__m256d sum = _mm256_setzero_pd();
	double frequency = 1.0;
	double amplitude = 1.0;
	for (s32 i = 0; i < octaves; i++) {
		const __m256d f = _mm256_set1_pd(frequency);
		const __m256d n = noise2d_smooth4(_mm256_mul_pd(px, f), _mm256_mul_pd(py, f),
		                                  octave_seed(seed, i));
		sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(amplitude), n));
		frequency *= 2.0;
		amplitude *= pers;
	}
	_mm256_storeu_pd(out, sum);
}

template <bool ABS> double sum_octaves2(double x, double y, s32 seed, s32 octaves, double pers)
{
	double sum = 0.0;
	double frequency = 1.0;
	double amplitude = 1.0;
	for (s32 i = 0; i < octaves; i++) {
		const double n = noise2d_smooth(x * frequency, y * frequency, octave_seed(seed, i));
		sum += amplitude * (ABS ? std::fabs(n) : n);
		frequency *= 2.0;
		amplitude *= pers;
	}
	return sum;
}

template <bool ABS>
double sum_octaves3(double x, double y, double z, s32 seed, s32 octaves, double pers)
{
	double sum = 0.0;
	double frequency = 1.0;
	double amplitude = 1.0;
	for (s32 i = 0; i < octaves; i++) {
		const double n = noise3d_smooth(x * frequency, y * frequency, z * frequency,
		                                octave_seed(seed, i));
		sum += amplitude * (ABS ? std::fabs(n) : n);
		frequency *= 2.0;
		amplitude *= pers;
	}
	return sum;
}

// Samples per axis covering first..last with a spare one below; origin is set to first - step.
s32 axis_size(double first, double last, double step, double &origin)
{
	if (!(step > 0.0))
		assertionFailed("step > 0", __FILE__, __LINE__, "NoiseBuffer::fill");
	origin = first - step;
	const double size = (last - origin) / step + 2.0;
	if (!(size >= 1.0 && size < 2147483648.0))
		assertionFailed("size >= 1", __FILE__, __LINE__, "NoiseBuffer::fill");
	return (s32)size;
}
} // namespace

double noise2d_lattice(s32 x, s32 y, s32 seed)
{
	return lattice_value(lattice_sum2(x, y, seed));
}

double noise3d_lattice(s32 x, s32 y, s32 z, s32 seed)
{
	return lattice_value(lattice_sum3(x, y, z, seed));
}

double noise2d_smooth(double x, double y, s32 seed)
{
	const s32 x0 = noise_cell(x);
	const s32 y0 = noise_cell(y);
	const double tx = fade_curve(x - x0);
	const double ty = fade_curve(y - y0);
	double c[4];
	lattice_corners_2d(lattice_sum2(x0, y0, seed), c);
	const double a = c[0] + tx * (c[1] - c[0]);
	const double b = c[2] + tx * (c[3] - c[2]);
	return a + ty * (b - a);
}

double noise3d_smooth(double x, double y, double z, s32 seed)
{
	const s32 x0 = noise_cell(x);
	const s32 y0 = noise_cell(y);
	const s32 z0 = noise_cell(z);
	double c[8];
	lattice_corners_3d(lattice_sum3(x0, y0, z0, seed), c);
	return blend_trilinear(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], x - x0, y - y0,
	                       z - z0);
}

double noise2d_octaves(double x, double y, s32 seed, s32 octaves, double persistence)
{
	return sum_octaves2<false>(x, y, seed, octaves, persistence);
}

void noise2d_octaves_many(const double *x, const double *y, s32 count, s32 seed, s32 octaves,
                          double persistence, double *out)
{
	s32 k = 0;
	if (has_avx2())
		for (; k + 4 <= count; k += 4)
			sum_octaves2_4(x + k, y + k, seed, octaves, persistence, out + k);
	for (; k < count; k++)
		out[k] = noise2d_octaves(x[k], y[k], seed, octaves, persistence);
}

double noise2d_abs_octaves(double x, double y, s32 seed)
{
	return sum_octaves2<true>(x, y, seed, 3, 0.4);
}

double noise3d_octaves(double x, double y, double z, s32 seed, s32 octaves, double persistence)
{
	return sum_octaves3<false>(x, y, z, seed, octaves, persistence);
}

double noise3d_abs_octaves(double x, double y, double z, s32 seed, s32 octaves, double persistence)
{
	return sum_octaves3<true>(x, y, z, seed, octaves, persistence);
}

double noise_contour(double v)
{
	v = std::fabs(v);
	if (v >= 1.0)
		return 0.0;
	return 1.0 - v;
}

double noise3d_param(const NoiseSpec &spec, double x, double y, double z)
{
	const double s = 1.0 / spec.spread;
	x *= s;
	y *= s;
	z *= s;
	switch (spec.kind) {
	case NOISE_KIND_ONE:
		return 1.0;
	case NOISE_KIND_OCTAVES:
		return noise3d_octaves(x, y, z, spec.seed, spec.octaves, spec.persistence) *
		       spec.scale;
	case NOISE_KIND_OCTAVES_ABS:
		return noise3d_abs_octaves(x, y, z, spec.seed, spec.octaves, spec.persistence) *
		       spec.scale;
	case NOISE_KIND_CONTOUR:
		return noise_contour(
		    noise3d_octaves(x, y, z, spec.seed, spec.octaves, spec.persistence) *
		    spec.scale);
	case NOISE_KIND_CONTOUR_SWAP_YZ:
		return noise_contour(
		    noise3d_octaves(x, z, y, spec.seed, spec.octaves, spec.persistence) *
		    spec.scale);
	}
	assertionFailed("0", __FILE__, __LINE__, "noise3d_param");
}

namespace
{
bool vector_kind(NoiseKind kind)
{
	return kind > NOISE_KIND_ONE && kind <= NOISE_KIND_CONTOUR_SWAP_YZ;
}

// noise3d_param at four points, lane by lane; `lanes` below 4 leaves the rest of `out` alone.
void noise3d_param4(const NoiseSpec &spec, const double *x, const double *y, const double *z,
                    s32 lanes, double *out)
{
	const double s = 1.0 / spec.spread;
	const bool swap = spec.kind == NOISE_KIND_CONTOUR_SWAP_YZ;
	const bool contour = spec.kind == NOISE_KIND_CONTOUR || swap;
	double px[4], py[4], pz[4];
	for (int l = 0; l < 4; l++) {
		// Missing lanes repeat the last point; their values are dropped.
		const s32 m = l < lanes ? l : lanes - 1;
		px[l] = x[m] * s;
		py[l] = y[m] * s;
		pz[l] = z[m] * s;
	}
	double sums[4];
	sum_octaves3_4(px, swap ? pz : py, swap ? py : pz, spec.seed, spec.octaves,
	               spec.persistence, spec.kind == NOISE_KIND_OCTAVES_ABS, sums);
	for (s32 l = 0; l < lanes; l++) {
		const double v = sums[l] * spec.scale;
		out[l] = contour ? noise_contour(v) : v;
	}
}

// Whether every value of the field is a number of at least +0, so that a +0 sample
// multiplied by it stays +0. A contour is NaN only where a coordinate or an amplitude has
// overflowed; noise parameters that invite it (zero spread, non-finite scale or persistence) are
// left to the full product.
bool never_negative(const NoiseSpec &spec)
{
	if (spec.kind == NOISE_KIND_ONE)
		return true;
	const bool contour =
	    spec.kind == NOISE_KIND_CONTOUR || spec.kind == NOISE_KIND_CONTOUR_SWAP_YZ;
	return contour && std::isfinite(1.0 / spec.spread) && std::isfinite(spec.scale) &&
	       std::isfinite(spec.persistence);
}
} // namespace

void noise3d_param_many(const NoiseSpec &spec, const double *x, const double *y, const double *z,
                        s32 count, double *out)
{
	if (!vector_kind(spec.kind) || !has_avx2()) {
		for (s32 k = 0; k < count; k++)
			out[k] = noise3d_param(spec, x[k], y[k], z[k]);
		return;
	}
	for (s32 k = 0; k < count; k += 4)
		noise3d_param4(spec, x + k, y + k, z + k, std::min<s32>(4, count - k), out + k);
}

namespace
{
// A grid fill done octave by octave: along each axis a sample's lattice cell and fraction
// depend on that axis's index alone, so each lattice point is hashed once per row of cells
// rather than once per corner of every sample, and rows blend four samples at a time. Each
// sample still goes through the same operations in the same order as noise3d_param.
class GridFill
{
public:
	// `size` samples per buffer axis (x, y, z) at origin + index * step.
	GridFill(const NoiseSpec &spec, const double *origin, const double *step, const s32 *size)
	    : m_spec(spec), m_origin(origin), m_step(step), m_size(size),
	      m_row((size[0] + 3) / 4 * 4), m_sums((size_t)m_row * size[1] * size[2], 0.0)
	{
	}

	void run(double *out)
	{
		double frequency = 1.0;
		double amplitude = 1.0;
		for (s32 o = 0; o < m_spec.octaves; o++) {
			addOctave(octave_seed(m_spec.seed, o), frequency, amplitude);
			frequency *= 2.0;
			amplitude *= m_spec.persistence;
		}
		const bool contour =
		    m_spec.kind == NOISE_KIND_CONTOUR || m_spec.kind == NOISE_KIND_CONTOUR_SWAP_YZ;
		s32 n = 0;
		for (s32 r = 0; r < m_size[1] * m_size[2]; r++)
			for (s32 i = 0; i < m_size[0]; i++, n++) {
				const double v = m_sums[(size_t)r * m_row + i] * m_spec.scale;
				out[n] = contour ? noise_contour(v) : v;
			}
	}

private:
	// Cells and fractions of one buffer axis at one octave.
	struct Axis {
		std::vector<s32> cell;
		std::vector<double> fraction;
	};

	Axis axis(int a, double frequency) const
	{
		const double s = 1.0 / m_spec.spread;
		Axis result;
		result.cell.reserve(m_size[a]);
		result.fraction.reserve(m_size[a]);
		for (s32 i = 0; i < m_size[a]; i++) {
			// As noise3d_param and noise3d_smooth compute it for the sample.
			const double c = (m_origin[a] + i * m_step[a]) * s * frequency;
			const s32 cell = noise_cell(c);
			result.cell.push_back(cell);
			result.fraction.push_back(c - cell);
		}
		return result;
	}

	void addOctave(s32 seed, double frequency, double amplitude);

	// The lattice values one octave's samples blend, hashed once per lattice point and laid
	// out per line of lattice points along x (fixed second and third cell): for each sample
	// of a buffer row, the value at its lower x corner and the one at its upper x corner,
	// padded to whole lanes.
	class Lines
	{
	public:
		Lines(s32 seed, const Axis &x, const std::vector<s32> &bs,
		      const std::vector<s32> &cs, s32 row)
		    : m_row(row), m_low_b(*std::min_element(bs.begin(), bs.end())),
		      m_low_c(*std::min_element(cs.begin(), cs.end())),
		      m_span_b(*std::max_element(bs.begin(), bs.end()) - m_low_b + 2),
		      m_span_c(*std::max_element(cs.begin(), cs.end()) - m_low_c + 2),
		      m_values((size_t)m_span_b * m_span_c * 2 * row), m_fx(row)
		{
			const size_t up_b = (size_t)2 * row;
			const size_t up_c = up_b * m_span_b;
			for (size_t m = 0; m < 8; m++)
				m_corner_offsets[m] =
				    (m & 1) * row + ((m >> 1) & 1) * up_b + (m >> 2) * up_c;
			for (s32 i = 0; i < row; i++)
				m_fx[i] = x.fraction[std::min<size_t>(i, x.fraction.size() - 1)];
			hash(seed, x.cell);
		}

		// The eight corner rows of the samples of a buffer row in cells (b, c) of the
		// second and third coordinates; corner m has digit x in bit 0, y in bit 1, z in bit
		// 2, as in blend_trilinear.
		void corners(s32 b, s32 c, const double **result) const
		{
			const size_t line =
			    (size_t)(c - m_low_c) * m_span_b + (size_t)(b - m_low_b);
			const double *lowest = &m_values[line * 2 * m_row];
			for (int m = 0; m < 8; m++)
				result[m] = lowest + m_corner_offsets[m];
		}
		// The x fractions padded the same way.
		const double *fractions() const { return m_fx.data(); }

	private:
		// Padding lanes repeat the row's last sample.
		void hash(s32 seed, const std::vector<s32> &xs)
		{
			const s32 low_x = *std::min_element(xs.begin(), xs.end());
			const s32 span_x = *std::max_element(xs.begin(), xs.end()) - low_x + 2;
			const u32 origin = lattice_sum3(low_x, m_low_b, m_low_c, seed);
			std::vector<double> line(span_x);
			for (s32 c = 0; c < m_span_c; c++)
				for (s32 b = 0; b < m_span_b; b++) {
					const u32 base = origin + STEP_Y * (u32)b + STEP_Z * (u32)c;
					for (s32 a = 0; a < span_x; a++)
						line[a] = lattice_value(base + STEP_X * (u32)a);
					double *lower =
					    &m_values[((size_t)c * m_span_b + b) * 2 * m_row];
					for (s32 i = 0; i < m_row; i++) {
						const s32 a =
						    xs[std::min<size_t>(i, xs.size() - 1)] - low_x;
						lower[i] = line[a];
						lower[m_row + i] = line[a + 1];
					}
				}
		}

		s32 m_row;
		s32 m_low_b, m_low_c, m_span_b, m_span_c;
		std::vector<double> m_values;
		std::vector<double> m_fx;
		// From a row's lowest corner to each of its eight.
		size_t m_corner_offsets[8];
	};

	const NoiseSpec &m_spec;
	const double *m_origin;
	const double *m_step;
	const s32 *m_size;
	// Samples per padded row.
	s32 m_row;
	std::vector<double> m_sums;
};

// For lanes 0 .. count-1 rounded up to 4: sums += amplitude * blend of the corner rows.
__attribute__((target("avx2"))) void blend_rows(const double *const *corners, const double *fx,
                                                double fy, double fz, double amplitude,
                                                bool abs_values, double *sums, s32 count)
{
	const __m256d sign_bit = _mm256_set1_pd(-0.0);
	for (s32 i = 0; i < count; i += 4) {
		__m256d c[8];
		for (int m = 0; m < 8; m++)
			c[m] = _mm256_loadu_pd(corners[m] + i);
		__m256d n = blend_trilinear4(c, _mm256_loadu_pd(fx + i), _mm256_set1_pd(fy),
		                             _mm256_set1_pd(fz));
		if (abs_values)
			n = _mm256_andnot_pd(sign_bit, n);
		const __m256d sum = _mm256_loadu_pd(sums + i);
		_mm256_storeu_pd(sums + i,
		                 _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(amplitude), n)));
	}
}

void GridFill::addOctave(s32 seed, double frequency, double amplitude)
{
	const bool swap = m_spec.kind == NOISE_KIND_CONTOUR_SWAP_YZ;
	const Axis ax = axis(0, frequency);
	const Axis ay = axis(1, frequency);
	const Axis az = axis(2, frequency);
	// The noise's second and third coordinates come from buffer y and z, or z and y.
	const Axis &second = swap ? az : ay;
	const Axis &third = swap ? ay : az;
	const Lines lines(seed, ax, second.cell, third.cell, m_row);
	const double *corners[8];
	for (s32 k = 0; k < m_size[2]; k++)
		for (s32 j = 0; j < m_size[1]; j++) {
			const s32 b = swap ? k : j;
			const s32 c = swap ? j : k;
			lines.corners(second.cell[b], third.cell[c], corners);
			blend_rows(corners, lines.fractions(), second.fraction[b],
			           third.fraction[c], amplitude,
			           m_spec.kind == NOISE_KIND_OCTAVES_ABS,
			           &m_sums[((size_t)k * m_size[1] + j) * m_row], m_size[0]);
		}
}
} // namespace

void NoiseBuffer::fill(const NoiseSpec &spec, double first_x, double first_y, double first_z,
                       double last_x, double last_y, double last_z, double step_x, double step_y,
                       double step_z)
{
	release();
	const s32 size_x = axis_size(first_x, last_x, step_x, m_origin_x);
	const s32 size_y = axis_size(first_y, last_y, step_y, m_origin_y);
	const s32 size_z = axis_size(first_z, last_z, step_z, m_origin_z);
	const s64 total = (s64)size_x * size_y * size_z;
	if (total > 0x7fffffff)
		assertionFailed("size_x*size_y*size_z fits s32", __FILE__, __LINE__,
		                "NoiseBuffer::fill");
	m_step_x = step_x;
	m_step_y = step_y;
	m_step_z = step_z;
	m_data.reset(new double[total]);
	m_size_x = size_x;
	m_size_y = size_y;
	m_size_z = size_z;
	if (vector_kind(spec.kind) && has_avx2()) {
		const double origin[3] = {m_origin_x, m_origin_y, m_origin_z};
		const double step[3] = {step_x, step_y, step_z};
		const s32 size[3] = {size_x, size_y, size_z};
		GridFill(spec, origin, step, size).run(m_data.get());
		return;
	}
	forEachSample(
	    spec, [](s32) { return true; }, [&](s32 n, double value) { m_data[n] = value; });
}

void NoiseBuffer::multiply(const NoiseSpec &spec)
{
	if (!m_data)
		assertionFailed("m_data != 0", __FILE__, __LINE__, "NoiseBuffer::multiply");
	const bool keep_zeros = never_negative(spec);
	forEachSample(
	    spec,
	    [&](s32 n) {
		    const double v = m_data[n];
		    return !(keep_zeros && v == 0.0 && !std::signbit(v));
	    },
	    [&](s32 n, double value) { m_data[n] *= value; });
}

template <typename Wanted, typename F>
void NoiseBuffer::forEachSample(const NoiseSpec &spec, Wanted wanted, F f) const
{
	const s32 total = m_size_x * m_size_y * m_size_z;
	std::vector<s32> indices;
	std::vector<double> x, y, z;
	indices.reserve(total);
	x.reserve(total);
	y.reserve(total);
	z.reserve(total);
	s32 n = 0;
	for (s32 k = 0; k < m_size_z; k++)
		for (s32 j = 0; j < m_size_y; j++)
			for (s32 i = 0; i < m_size_x; i++, n++) {
				if (!wanted(n))
					continue;
				indices.push_back(n);
				x.push_back(m_origin_x + i * m_step_x);
				y.push_back(m_origin_y + j * m_step_y);
				z.push_back(m_origin_z + k * m_step_z);
			}
	std::vector<double> values(indices.size());
	noise3d_param_many(spec, x.data(), y.data(), z.data(), (s32)indices.size(), values.data());
	for (size_t m = 0; m < indices.size(); m++)
		f(indices[m], values[m]);
}

double NoiseBuffer::sample(double x, double y, double z) const
{
	const double a = (x - m_origin_x) / m_step_x;
	const double b = (y - m_origin_y) / m_step_y;
	const double c = (z - m_origin_z) / m_step_z;
	const s32 i0 = noise_cell(a);
	const s32 j0 = noise_cell(b);
	const s32 k0 = noise_cell(c);
	// The eight reads of intGet, checked at once: the corners lie between the lowest index
	// and the lowest plus one step on each axis.
	const s64 dy = m_size_x;
	const s64 dz = (s64)m_size_x * m_size_y;
	const s64 n = (s64)i0 + dy * j0 + dz * k0;
	if (n < 0)
		assertionFailed("i >= 0", __FILE__, __LINE__, "NoiseBuffer::intGet");
	if (n + 1 + dy + dz >= dz * m_size_z)
		assertionFailed("i < m_size_x*m_size_y*m_size_z", __FILE__, __LINE__,
		                "NoiseBuffer::intGet");
	const double *d = &m_data[n];
	return blend_trilinear(d[0], d[1], d[dy], d[dy + 1], d[dz], d[dz + 1], d[dy + dz],
	                       d[dy + dz + 1], a - i0, b - j0, c - k0);
}

NoiseGridReader::NoiseGridReader(const NoiseBuffer &buffer, v3s16 min, v3s16 max, bool with_bounds)
    : m_data(buffer.data()), m_dy(buffer.sizeX()), m_dz(buffer.sizeX() * buffer.sizeY()),
      m_total(m_dz * buffer.sizeZ()), m_min(min),
      m_x(axis(buffer.originX(), buffer.stepX(), buffer.sizeX(), 1, min.X, max.X)),
      m_y(axis(buffer.originY(), buffer.stepY(), buffer.sizeY(), m_dy, min.Y, max.Y)),
      m_z(axis(buffer.originZ(), buffer.stepZ(), buffer.sizeZ(), m_dz, min.Z, max.Z))
{
	if (with_bounds)
		computeBounds();
}

NoiseGridReader::Column::Column(const NoiseGridReader &reader, s16 x, s16 z)
    : m_reader(&reader),
      m_base(reader.m_x[x - reader.m_min.X].offset + reader.m_z[z - reader.m_min.Z].offset),
      m_fx(reader.m_x[x - reader.m_min.X].fraction), m_fz(reader.m_z[z - reader.m_min.Z].fraction)
{
}

std::vector<NoiseGridReader::Axis> NoiseGridReader::axis(double origin, double step, s32 size,
                                                         s32 stride, s16 min, s16 max)
{
	std::vector<Axis> result;
	result.reserve(max - min + 1);
	for (s32 c = min; c <= max; c++) {
		// As NoiseBuffer::sample computes it.
		const double a = ((double)c - origin) / step;
		const s32 cell = noise_cell(a);
		if (cell < 0 || cell + 1 >= size)
			assertionFailed("read inside the buffer", __FILE__, __LINE__,
			                "NoiseGridReader::axis");
		result.push_back(Axis{cell * stride, a - cell});
	}
	return result;
}

void NoiseGridReader::computeBounds()
{
	// A cell's range from pairs along x, then y, then z. Forward passes in place read only
	// entries not yet updated; the entries they spoil (a row's last sample, the grid's end)
	// are no cell's lowest sample.
	m_low.assign(m_data, m_data + m_total);
	m_high = m_low;
	for (const s32 step : {(s32)1, m_dy, m_dz})
		for (s32 n = 0; n + step < m_total; n++) {
			m_low[n] = std::min(m_low[n], m_low[n + step]);
			m_high[n] = std::max(m_high[n], m_high[n + step]);
		}
	for (s32 n = 0; n < m_total; n++) {
		// A blend's rounding error stays far below this.
		const double margin =
		    1e-9 * (std::max(std::fabs(m_low[n]), std::fabs(m_high[n])) + 1.0);
		m_low[n] -= margin;
		m_high[n] += margin;
	}
}

void NoiseBuffer::release()
{
	m_data.reset();
	m_size_x = 0;
	m_size_y = 0;
	m_size_z = 0;
}

s32 NoiseBuffer::index(s32 i, s32 j, s32 k, const char *function) const
{
	const s64 n = (s64)i + (s64)m_size_x * ((s64)j + (s64)m_size_y * (s64)k);
	if (n < 0)
		assertionFailed("i >= 0", __FILE__, __LINE__, function);
	if (n >= (s64)m_size_x * m_size_y * m_size_z)
		assertionFailed("i < m_size_x*m_size_y*m_size_z", __FILE__, __LINE__, function);
	return (s32)n;
}

double NoiseBuffer::intGet(s32 i, s32 j, s32 k) const
{
	return m_data[index(i, j, k, "NoiseBuffer::intGet")];
}

s32 PseudoRandom::next()
{
	m_state = m_state * 1103515245u + 12345u;
	// A signed division, toward zero: a shift would round negative states down.
	return ((s32)m_state / 65536) & 0x7fff;
}

s32 PseudoRandom::range(s32 min, s32 max)
{
	if ((s64)max - (s64)min > 32768 / 10)
		assertionFailed("0", __FILE__, __LINE__, "PseudoRandom::range");
	if (min > max)
		assertionFailed("0", __FILE__, __LINE__, "PseudoRandom::range");
	return min + next() % (max - min + 1);
}
