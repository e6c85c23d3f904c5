// What block sending shares with the server: the order in which a client's block search
// walks the blocks around its centre, the candidates it finds and how long a block may stay
// unacknowledged.
#pragma once

#include <vector>

#include "util/irrlichttypes.h"

// A block one client may be sent. Ordered by priority alone: equal priorities have no
// defined order.
struct PrioritySortedBlockTransfer {
	// The search distance (in blocks) it was found at; smaller goes first.
	f32 priority = 0;
	v3s16 pos;
	u16 peer_id = 0;

	bool operator<(const PrioritySortedBlockTransfer &other) const
	{
		return priority < other.priority;
	}
};

// Seconds after which a block in flight no longer counts towards the server-wide limit.
constexpr f32 BLOCK_SEND_UNCOUNTED_S = 10.0f;
// Seconds after which a block in flight is given up and unsent again.
constexpr f32 BLOCK_SEND_GIVE_UP_S = 60.0f;

// Replaces `list` with the block offsets at Chebyshev distance exactly `d` (d >= 0), each
// once: for d >= 2 the horizontal layer of the centre first, then ever farther layers above
// and below, the bottom and top faces last.
void getShellPositions(std::vector<v3s16> &list, s16 d);
