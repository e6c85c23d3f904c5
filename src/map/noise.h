// Deterministic randomness for world generation: lattice value noise in 2D and 3D, its
// smooth and octave forms, named noise fields, sampled noise grids and a seeded generator.
#pragma once

#include <memory>
#include <vector>

#include "util/irrlichttypes.h"

// Every function here is a pure function of its arguments: no global state is read or
// written, so any thread may call them. Lattice arithmetic wraps at 32 bits.

// The low 32 bits of a 64-bit map seed plus an offset, wrapped: the seed of one noise field.
inline s32 noise_seed(u64 map_seed, s32 offset)
{
	return (s32)((u32)map_seed + (u32)offset);
}

// The lattice cell of a coordinate: trunc(c) above 0, else trunc(c) - 1. Whole numbers at or
// below 0 land in the cell below with fraction 1.0, which blends to the same value as a true
// floor. Coordinates beyond the 32-bit range are held at its ends.
inline s32 noise_cell(double c)
{
	if (c > 0)
		return c < 2147483647.0 ? (s32)c : (s32)0x7fffffff;
	if (c > -2147483647.0)
		return (s32)c - 1;
	return (s32)(-0x7fffffff - 1);
}

// Hash of a lattice point, in (-1, 1].
double noise2d_lattice(s32 x, s32 y, s32 seed);
double noise3d_lattice(s32 x, s32 y, s32 z, s32 seed);

// 6t^5 - 15t^4 + 10t^3.
inline double fade_curve(double t)
{
	return t * t * t * (t * (t * 6.0 - 15.0) + 10.0);
}

// Eight corner values (digits x, y, z; 1 = the upper corner on that axis) blended by the
// fractions x, y, z in [0, 1]. Inline: every smooth 3D sample and grid read goes through it.
inline double blend_trilinear(double c000, double c100, double c010, double c110, double c001,
                              double c101, double c011, double c111, double x, double y, double z)
{
	const double ix = 1.0 - x;
	const double iy = 1.0 - y;
	const double iz = 1.0 - z;
	return c000 * ix * iy * iz + c100 * x * iy * iz + c010 * ix * y * iz + c110 * x * y * iz +
	       c001 * ix * iy * z + c101 * x * iy * z + c011 * ix * y * z + c111 * x * y * z;
}

// The 2D form blends with the fade curve; the 3D form with the raw fractions.
double noise2d_smooth(double x, double y, s32 seed);
double noise3d_smooth(double x, double y, double z, s32 seed);

// Fractal sums: octave i samples at frequency 2^i with amplitude persistence^i and seed
// + i. The abs forms add absolute values. Zero or negative octaves give 0.
double noise2d_octaves(double x, double y, s32 seed, s32 octaves, double persistence);
double noise2d_abs_octaves(double x, double y, s32 seed); // 3 octaves, persistence 0.4
// noise2d_octaves at each of `count` points (x[k], y[k]) into out[k], four points at a time
// where the processor can; every value is the one noise2d_octaves gives.
void noise2d_octaves_many(const double *x, const double *y, s32 count, s32 seed, s32 octaves,
                          double persistence, double *out);
double noise3d_octaves(double x, double y, double z, s32 seed, s32 octaves, double persistence);
double noise3d_abs_octaves(double x, double y, double z, s32 seed, s32 octaves, double persistence);

// 0 when |v| >= 1, else 1 - |v|.
double noise_contour(double v);

enum NoiseKind : s32 {
	NOISE_KIND_ONE = 0,             // constant 1.0; nothing sampled, scale not applied
	NOISE_KIND_OCTAVES = 1,         // noise3d_octaves * scale
	NOISE_KIND_OCTAVES_ABS = 2,     // noise3d_abs_octaves * scale
	NOISE_KIND_CONTOUR = 3,         // noise_contour(noise3d_octaves * scale)
	NOISE_KIND_CONTOUR_SWAP_YZ = 4, // as CONTOUR, sampled at (x, z, y)
};

// One noise field. Coordinates are divided by `spread`; the octave sum is multiplied by
// `scale`.
struct NoiseSpec {
	NoiseSpec() = default;
	NoiseSpec(NoiseKind kind_, s32 seed_, s32 octaves_, double persistence_, double spread_,
	          double scale_)
	    : kind(kind_), seed(seed_), octaves(octaves_), persistence(persistence_),
	      spread(spread_), scale(scale_)
	{
	}

	NoiseKind kind = NOISE_KIND_ONE;
	s32 seed = 0;
	s32 octaves = 0;
	double persistence = 0.0;
	double spread = 1.0;
	double scale = 1.0;
};

// The value of `spec` at a point. A kind outside 0 to 4 is a fatal assertion.
double noise3d_param(const NoiseSpec &spec, double x, double y, double z);

// noise3d_param at each of `count` points (x[k], y[k], z[k]) into out[k], four points at a
// time where the processor can; every value is the one noise3d_param gives.
void noise3d_param_many(const NoiseSpec &spec, const double *x, const double *y, const double *z,
                        s32 count, double *out);

// A grid of noise samples with interpolated reads. Sample (i, j, k) lies at origin +
// (i, j, k) * step and is stored at i + size_x * (j + size_y * k). One owner at a time; it
// is neither copied nor moved.
class NoiseBuffer
{
public:
	NoiseBuffer() = default;
	NoiseBuffer(const NoiseBuffer &) = delete;
	NoiseBuffer &operator=(const NoiseBuffer &) = delete;

	// Rebuilds the grid over first..last with one spare sample below and at least one above
	// on each axis, filled with the noise values of `spec`. Steps must be positive.
	void fill(const NoiseSpec &spec, double first_x, double first_y, double first_z,
	          double last_x, double last_y, double last_z, double step_x, double step_y,
	          double step_z);
	// Multiplies every sample by the noise value of `spec` at the sample's position. Needs a
	// fill.
	void multiply(const NoiseSpec &spec);
	// The trilinear blend of the eight samples around a point inside the filled box.
	double sample(double x, double y, double z) const;
	// Frees the samples; the sizes become 0.
	void release();

	// The stored sample (i, j, k); an index outside the grid is a fatal assertion.
	double intGet(s32 i, s32 j, s32 k) const;

	double originX() const { return m_origin_x; }
	double originY() const { return m_origin_y; }
	double originZ() const { return m_origin_z; }
	double stepX() const { return m_step_x; }
	double stepY() const { return m_step_y; }
	double stepZ() const { return m_step_z; }
	s32 sizeX() const { return m_size_x; }
	s32 sizeY() const { return m_size_y; }
	s32 sizeZ() const { return m_size_z; }
	// The stored samples, null before a fill.
	const double *data() const { return m_data.get(); }

private:
	// Calls f(n, value of `spec` at sample n) for every stored index n where wanted(n).
	template <typename Wanted, typename F>
	void forEachSample(const NoiseSpec &spec, Wanted wanted, F f) const;
	s32 index(s32 i, s32 j, s32 k, const char *function) const;

	std::unique_ptr<double[]> m_data;
	double m_origin_x = 0.0;
	double m_origin_y = 0.0;
	double m_origin_z = 0.0;
	double m_step_x = 0.0;
	double m_step_y = 0.0;
	double m_step_z = 0.0;
	s32 m_size_x = 0;
	s32 m_size_y = 0;
	s32 m_size_z = 0;
};

// Reads of a filled NoiseBuffer at the whole-number points of a box, each the bits sample()
// gives, with sample()'s divisions done once per coordinate instead of once per read. Each
// cell can also carry bounds on every read inside it, so that a caller can often settle a
// comparison without reading. Borrows the buffer, which must outlive the reader unchanged.
class NoiseGridReader
{
public:
	// Every read of min..max must lie inside the filled box (fatal assertion otherwise).
	// `with_bounds` computes the cell bounds.
	NoiseGridReader(const NoiseBuffer &buffer, v3s16 min, v3s16 max, bool with_bounds);

	// Reads down one column (x, z) of the box; valid while its reader lives.
	class Column
	{
	public:
		double at(s16 y) const
		{
			const Axis &a = m_reader->m_y[y - m_reader->m_min.Y];
			const double *d = m_reader->m_data + m_base + a.offset;
			const s32 dy = m_reader->m_dy;
			const s32 dz = m_reader->m_dz;
			return blend_trilinear(d[0], d[1], d[dy], d[dy + 1], d[dz], d[dz + 1],
			                       d[dy + dz], d[dy + dz + 1], m_fx, a.fraction, m_fz);
		}
		// At or below (above) every read of the cell holding (x, y, z); needs the bounds.
		double lowerBound(s16 y) const { return m_reader->m_low[cell(y)]; }
		double upperBound(s16 y) const { return m_reader->m_high[cell(y)]; }

	private:
		friend class NoiseGridReader;
		Column(const NoiseGridReader &reader, s16 x, s16 z);
		s32 cell(s16 y) const
		{
			return m_base + m_reader->m_y[y - m_reader->m_min.Y].offset;
		}

		const NoiseGridReader *m_reader;
		s32 m_base;
		double m_fx;
		double m_fz;
	};

	Column column(s16 x, s16 z) const { return Column(*this, x, z); }

private:
	// A coordinate's lowest sample on the axis (as an index offset) and its fraction.
	struct Axis {
		s32 offset;
		double fraction;
	};

	static std::vector<Axis> axis(double origin, double step, s32 size, s32 stride, s16 min,
	                              s16 max);
	void computeBounds();

	const double *m_data;
	s32 m_dy;
	s32 m_dz;
	s32 m_total;
	v3s16 m_min;
	std::vector<Axis> m_x, m_y, m_z;
	// Indexed by a cell's lowest sample.
	std::vector<double> m_low, m_high;
};

// The map generator's own seeded generator (a linear congruential one, distinct from the
// process-wide myrand). Private to one generation job; not for several threads.
class PseudoRandom
{
public:
	explicit PseudoRandom(s32 seed = 0) : m_state((u32)seed) {}

	void seed(s32 seed) { m_state = (u32)seed; }
	// 0 .. 32767.
	s32 next();
	// min .. max inclusive, advancing the state once. A span above 3276 or min above max is
	// a fatal assertion.
	s32 range(s32 min, s32 max);

private:
	u32 m_state;
};
