#include "util/utility.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <sstream>

#include "util/constants.h"
#include "util/debug.h"
#include "util/log.h"

namespace
{

std::atomic<u32> myrand_seed(1);

u32 nextSeed(u32 seed)
{
	return seed * 1103515245u + 12345u;
}

s16 clampToS16(f32 v)
{
	if (std::isnan(v))
		return 0;
	if (v <= -32768.0f)
		return -32768;
	if (v >= 32767.0f)
		return 32767;
	return static_cast<s16>(v);
}

s16 worldToNode(f32 v, f32 d)
{
	f32 shifted = v > 0 ? v + d / 2 : v - d / 2;
	return clampToS16(shifted * (1.0f / d));
}

s16 containerOf(s16 v, s16 d)
{
	int i = v;
	return static_cast<s16>(i >= 0 ? i / d : (i - (d - 1)) / d);
}

f32 blockCentre(s16 b)
{
	// The block's first node wraps like the s16 it has always been computed in.
	s16 first = static_cast<s16>(b * MAP_BLOCKSIZE);
	return (first + MAP_BLOCKSIZE / 2) * BS;
}

} // namespace

int myrand()
{
	u32 seed = myrand_seed.load(std::memory_order_relaxed);
	u32 next = nextSeed(seed);
	while (!myrand_seed.compare_exchange_weak(seed, next, std::memory_order_relaxed))
		next = nextSeed(seed);
	return static_cast<int>((next >> 16) & 0x7fff);
}

void mysrand(u32 seed)
{
	myrand_seed.store(seed, std::memory_order_relaxed);
}

int myrand_range(int min, int max)
{
	long long span = static_cast<long long>(max) - min;
	if (span > MYRAND_MAX) {
		errorstream << "WARNING: myrand_range: max-min > MYRAND_MAX" << std::endl;
		ASSERT(span <= MYRAND_MAX);
	}
	ASSERT(max >= min);
	return min + myrand() % static_cast<int>(span + 1);
}

f32 wrapDegrees(f32 f)
{
	double whole = std::floor(f);
	// Beyond the int range (or NaN) the integer form is undefined; fmod keeps the sign too.
	if (!(std::fabs(whole) < 2147483648.0))
		return std::fmod(f, 360.0f);
	int turns = static_cast<int>(whole) / 360;
	return f - 360.0f * turns;
}

f32 wrapDegreesAroundZero(f32 f)
{
	// In double, so that small angles survive the shift by half a turn.
	double g = static_cast<double>(f) + 180.0;
	f32 result = static_cast<f32>(g - 360.0 * std::floor(g / 360.0) - 180.0);
	// Rounding can land a value just below a turn on +180.
	if (result >= 180.0f)
		result -= 360.0f;
	return result;
}

v3s16 worldPosToNodePos(const v3f &p, f32 d)
{
	return v3s16(worldToNode(p.X, d), worldToNode(p.Y, d), worldToNode(p.Z, d));
}

v3f nodePosToWorldPos(const v3s16 &p)
{
	return v3f(p.X * BS, p.Y * BS, p.Z * BS);
}

std::string positionString(const v3s16 &p)
{
	return "(" + std::to_string(p.X) + "," + std::to_string(p.Y) + "," + std::to_string(p.Z) +
	       ")";
}

std::string positionString(const v3f &p)
{
	std::ostringstream os;
	os << "(" << p.X << "," << p.Y << "," << p.Z << ")";
	return os.str();
}

bool periodElapsed(f32 &accumulator, f32 dtime, f32 period)
{
	accumulator += dtime;
	if (accumulator < period)
		return false;
	accumulator -= period;
	return true;
}

v3s16 containerPosOf(const v3s16 &p, s16 d)
{
	return v3s16(containerOf(p.X, d), containerOf(p.Y, d), containerOf(p.Z, d));
}

bool isBlockInView(v3s16 blockpos, v3f camera_pos, v3f camera_dir, f32 camera_fov, f32 range,
                   f32 *distance_ptr)
{
	// A block whose centre is this close may surround the camera: always in view.
	const double block_max_radius = 165.888;

	v3f centre(blockCentre(blockpos.X), blockCentre(blockpos.Y), blockCentre(blockpos.Z));
	v3f rel = centre - camera_pos;
	f32 forward = rel.dotProduct(camera_dir);
	f32 d = std::sqrt(rel.X * rel.X + rel.Y * rel.Y + rel.Z * rel.Z);
	if (distance_ptr)
		*distance_ptr = d;
	if (d < block_max_radius)
		return true;
	if (d > range * BS)
		return false;
	f32 cos_angle = forward / d + (static_cast<f32>(block_max_radius) / d) * 0.5f;
	return cos_angle >= std::cos(camera_fov / 2);
}
