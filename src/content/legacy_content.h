// The fixed content numbering of older worlds: translation of the ids stored by map node
// serialisation versions up to 19, the fixed id-name table, and the old constant names
// ("CONTENT_STONE" ...) through which built-in code finds a node's current id.
#pragma once

#include <array>
#include <string>

#include "content/content_ids.h"
#include "util/irrlichttypes.h"

class INodeDefManager;
class NameIdMapping;

// Map node serialisation versions below this one store the old one-byte ids.
constexpr u8 LEGACY_CONTENT_MAX_VERSION = 19;

namespace legacy_detail
{
struct IdPair {
	u16 fixed;  // the id of the fixed numbering
	u16 stored; // the id stored by versions up to 19
};

constexpr IdPair TRANSLATED_IDS[] = {
    {2048, 1},  {2049, 4},  {2050, 5},  {2051, 6},  {2052, 7},  {2053, 8},  {2054, 10},
    {2055, 11}, {2056, 12}, {2057, 13}, {2058, 18}, {2059, 19}, {2060, 20}, {2061, 22},
    {2062, 23}, {2063, 24}, {2064, 25}, {2065, 26}, {2066, 27}, {2067, 28}, {2068, 29},
};

// How a stored node's bytes change, by its param0; nodes are read by the million.
struct ByteRewrite {
	u8 param0;
	u8 param2_keep; // mask of param2 bits that stay
	u8 param2_set;  // bits put into param2
};

constexpr std::array<ByteRewrite, 256> makeFromLegacyTable()
{
	std::array<ByteRewrite, 256> table{};
	for (unsigned p0 = 0; p0 < 256; p0++)
		table[p0] = ByteRewrite{static_cast<u8>(p0), 0xff, 0};
	for (const IdPair &pair : TRANSLATED_IDS)
		table[pair.stored] = ByteRewrite{static_cast<u8>(pair.fixed >> 4), 0x0f,
		                                 static_cast<u8>((pair.fixed << 4) & 0xf0)};
	return table;
}

constexpr std::array<ByteRewrite, 256> FROM_LEGACY = makeFromLegacyTable();
} // namespace legacy_detail

// Adds the fixed (id, node name) table; existing entries are not cleared.
void getLegacyNameIdMapping(NameIdMapping &mapping);

// The node name of an old constant name, or "" when unknown.
std::string legacyContentNameToNodeName(const std::string &legacy_name);

// The current id of the node an old constant name stands for; CONTENT_IGNORE when the
// constant or the node is unknown.
u16 contentIdFromLegacyName(const INodeDefManager *ndef, const std::string &legacy_name);
