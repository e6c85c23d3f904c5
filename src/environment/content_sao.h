// The built-in kinds of server objects, and the prototypes that register the kinds which
// can be restored from map blocks.
#pragma once

#include <string>

#include "environment/serverobject.h"

// Builds the process-wide prototype of each storable kind (once), which registers its
// factory. Called during static initialisation and by the registry before any lookup, so
// the kinds are known even when nothing else refers to this file.
void ensureBuiltinServerObjects();

// A diagnostic object: rises two nodes a second, jumping back from Y 80 to 20, reports its
// position as text and removes itself after ten seconds.
class TestSAO : public ServerActiveObject
{
public:
	TestSAO(ServerEnvironment *env, v3f pos);

	u8 getType() const override { return ACTIVEOBJECT_TYPE_TEST; }
	void step(f32 dtime, bool send_recommended) override;

	// Ignores the data.
	static ServerActiveObject *create(ServerEnvironment *env, v3f pos, const std::string &data);

private:
	f32 m_send_timer = 0;
	f32 m_age = 0;
};
