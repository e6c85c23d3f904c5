#include "environment/content_sao.h"

#include <cmath>
#include <sstream>

#include "util/constants.h"

namespace
{
// Truncated toward zero; clamped to the s32 range, NaN as 0, so that any position a
// script set can be written.
s32 truncatedCoordinate(f32 v)
{
	if (!(v == v))
		return 0;
	if (v <= -2147483648.0f)
		return -2147483647 - 1;
	if (v >= 2147483648.0f)
		return 2147483647;
	return static_cast<s32>(v);
}

const bool s_builtin_registered = (ensureBuiltinServerObjects(), true);
} // namespace

void ensureBuiltinServerObjects()
{
	// Each constructor registers its kind.
	static TestSAO test(nullptr, v3f(0, 0, 0));
	(void)s_builtin_registered;
}

TestSAO::TestSAO(ServerEnvironment *env, v3f pos) : ServerActiveObject(env, pos)
{
	registerType(getType(), create);
}

ServerActiveObject *TestSAO::create(ServerEnvironment *env, v3f pos, const std::string & /*data*/)
{
	return new TestSAO(env, pos);
}

void TestSAO::step(f32 dtime, bool send_recommended)
{
	m_age += dtime;
	if (m_age > 10) {
		m_removed = true;
		return;
	}
	m_base_position.Y += dtime * BS * 2;
	if (m_base_position.Y > 8 * BS)
		m_base_position.Y = 2 * BS;
	if (!send_recommended)
		return;
	m_send_timer -= dtime;
	if (m_send_timer >= 0)
		return;
	m_send_timer += 0.125f;
	std::ostringstream os(std::ios_base::binary);
	os << "0 " << truncatedCoordinate(m_base_position.X) << " "
	   << truncatedCoordinate(m_base_position.Y) << " "
	   << truncatedCoordinate(m_base_position.Z);
	queueMessage(os.str());
}
