// The order in which a client's block search walks the blocks around its centre.
#pragma once

#include <vector>

#include "util/irrlichttypes.h"

// Replaces `list` with the block offsets at Chebyshev distance exactly `d` (d >= 0), each
// once: for d >= 2 the horizontal layer of the centre first, then ever farther layers above
// and below, the bottom and top faces last.
void getShellPositions(std::vector<v3s16> &list, s16 d);
