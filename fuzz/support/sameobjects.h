// Compares stored object lists as their format allows: positions travel as thousandths in
// 32 bits and are held in single precision, so a round trip may move one by a rounding step.
#pragma once

#include <cmath>
#include <iterator>

#include "map/staticobject.h"
#include "util/serialize.h"

// A coordinate whose thousandths do not fit 32 bits (far beyond the world) is written as
// the smallest value instead; any other may round.
inline bool nearlySamePosition(v3f a, v3f b)
{
	auto near = [](f32 x, f32 y) {
		if (!(std::fabs(x) * 1000.0f < 2147483648.0f))
			return y == milliToFloat(static_cast<s32>(0x80000000u));
		return std::fabs(x - y) <= std::max(0.002f, std::fabs(x) * 1e-6f);
	};
	return near(a.X, b.X) && near(a.Y, b.Y) && near(a.Z, b.Z);
}

// Both lists as read from disk: every object in m_stored.
inline bool sameObjects(const StaticObjectList &a, const StaticObjectList &b)
{
	if (a.m_stored.size() != b.m_stored.size() || !a.m_active.empty() || !b.m_active.empty())
		return false;
	for (auto i = a.m_stored.begin(), j = b.m_stored.begin(); i != a.m_stored.end(); ++i, ++j) {
		if (i->type != j->type || i->data != j->data || !nearlySamePosition(i->pos, j->pos))
			return false;
	}
	return true;
}
