// Asks the server to bring a map block into memory in the background, loading it from disk
// or generating it; the environment uses it for blocks that become active.
#pragma once

#include "util/irrlichttypes.h"

class IBackgroundBlockEmerger
{
public:
	virtual ~IBackgroundBlockEmerger() = default;
	// Queues the block (a block position) and returns at once; nothing is woken, the emerge
	// worker finds the request on its next pass. With allow_generate false a block that is
	// not stored is left missing. Called with the server's environment mutex held.
	virtual void requestBlockEmerge(v3s16 blockpos, bool allow_generate) = 0;
};
