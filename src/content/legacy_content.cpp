/*
 * Keeps one table of fixed ids, node names and old constant names, and answers lookups from it in
 * two ways. The id and node name columns fill a NameIdMapping, while the constant and node name
 * columns become a map built on first use. A constant is turned into a current id in two steps,
 * first to its node name and then through the node manager, so the table's own id plays no part
 * there.
 */
#include "content/legacy_content.h"

#include <map>

#include "content/nameidmapping.h"
#include "content/nodedef.h"

namespace
{
struct LegacyName {
	u16 id;
	const char *node_name;
	const char *constant_name;
};

// The two names often differ: CONTENT_MUD is "dirt", and CONTENT_WATER is the flowing water, not
// the source. Row order does not matter, as both users put the rows into maps.
const LegacyName FIXED_NUMBERING[] = {
    {0, "stone", "CONTENT_STONE"},
    {2, "water_flowing", "CONTENT_WATER"},
    {3, "torch", "CONTENT_TORCH"},
    {9, "water_source", "CONTENT_WATERSOURCE"},
    {14, "sign_wall", "CONTENT_SIGN_WALL"},
    {15, "chest", "CONTENT_CHEST"},
    {16, "furnace", "CONTENT_FURNACE"},
    {17, "locked_chest", "CONTENT_LOCKABLE_CHEST"},
    {21, "wooden_fence", "CONTENT_FENCE"},
    {30, "rail", "CONTENT_RAIL"},
    {31, "ladder", "CONTENT_LADDER"},
    {32, "lava_flowing", "CONTENT_LAVA"},
    {33, "lava_source", "CONTENT_LAVASOURCE"},
    {2048, "dirt_with_grass", "CONTENT_GRASS"},
    {2049, "tree", "CONTENT_TREE"},
    {2050, "leaves", "CONTENT_LEAVES"},
    {2051, "dirt_with_grass_footsteps", "CONTENT_GRASS_FOOTSTEPS"},
    {2052, "mese", "CONTENT_MESE"},
    {2053, "dirt", "CONTENT_MUD"},
    {2054, "cloud", "CONTENT_CLOUD"},
    {2055, "coalstone", "CONTENT_COALSTONE"},
    {2056, "wood", "CONTENT_WOOD"},
    {2057, "sand", "CONTENT_SAND"},
    {2058, "cobble", "CONTENT_COBBLE"},
    {2059, "steel", "CONTENT_STEEL"},
    {2060, "glass", "CONTENT_GLASS"},
    {2061, "mossycobble", "CONTENT_MOSSYCOBBLE"},
    {2062, "gravel", "CONTENT_GRAVEL"},
    {2063, "sandstone", "CONTENT_SANDSTONE"},
    {2064, "cactus", "CONTENT_CACTUS"},
    {2065, "brick", "CONTENT_BRICK"},
    {2066, "clay", "CONTENT_CLAY"},
    {2067, "papyrus", "CONTENT_PAPYRUS"},
    {2068, "bookshelf", "CONTENT_BOOKSHELF"},
    {2069, "jungletree", "CONTENT_JUNGLETREE"},
    {2070, "junglegrass", "CONTENT_JUNGLEGRASS"},
    {2071, "nyancat", "CONTENT_NC"},
    {2072, "nyancat_rainbow", "CONTENT_NC_RB"},
    {2073, "apple", "CONTENT_APPLE"},
    {2080, "sapling", "CONTENT_SAPLING"},
    {127, "ignore", "CONTENT_IGNORE"},
    {126, "air", "CONTENT_AIR"},
};

const std::map<std::string, std::string> &constantNames()
{
	// A function-local static is initialised once, on the first call, even when several threads
	// arrive together.
	static const std::map<std::string, std::string> names = [] {
		std::map<std::string, std::string> m;
		for (const LegacyName &entry : FIXED_NUMBERING)
			m[entry.constant_name] = entry.node_name;
		return m;
	}();
	return names;
}
} // namespace

void getLegacyNameIdMapping(NameIdMapping &mapping)
{
	// An id already present is overwritten, but its old name still leads to it: if 2053 was "x",
	// it now gives "dirt", while "x" still gives 2053.
	for (const LegacyName &entry : FIXED_NUMBERING)
		mapping.set(entry.id, entry.node_name);
}

std::string legacyContentNameToNodeName(const std::string &legacy_name)
{
	const auto &names = constantNames();
	auto it = names.find(legacy_name);
	return it == names.end() ? "" : it->second;
}

u16 contentIdFromLegacyName(const INodeDefManager *ndef, const std::string &legacy_name)
{
	const std::string node_name = legacyContentNameToNodeName(legacy_name);
	if (node_name.empty())
		return CONTENT_IGNORE;
	// Preset because the result of getId is not checked: this value remains when the lookup does
	// not write an id.
	u16 id = CONTENT_IGNORE;
	ndef->getId(node_name, id);
	return id;
}
