/*
 * Creates the managers a test works with and answers requests for unknown node names.
 */
#include "support/fakegamedef.h"

FakeGameDef::FakeGameDef()
    : tdef(new CToolDefManager()), ndef(new CNodeDefManager()), cidef(new CCraftItemDefManager())
{
}

u16 FakeGameDef::allocateUnknownNodeId(const std::string &name)
{
	// Recorded before the lookup, so a repeated name appears once per call.
	unknown_names.push_back(name);
	auto it = unknown_ids.find(name);
	if (it != unknown_ids.end())
		return it->second;
	return ndef->allocateDummy(name);
}
