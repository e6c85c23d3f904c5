// The content ids every layer names: the two special nodes and the id range. The map's
// node cell (map/mapnode.h) carries them; node definitions are indexed by them.
#pragma once

#include "util/irrlichttypes.h"

// Empty space, the node "air".
constexpr u16 CONTENT_AIR = 126;
// Unknown or not loaded, the node "ignore".
constexpr u16 CONTENT_IGNORE = 127;
// Highest content id a node can carry.
constexpr u16 MAX_CONTENT = 0xfff;
