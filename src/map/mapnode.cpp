/*
 * Interprets a node's three bytes as light, mineral and content, and converts them to and from
 * each stored format. The node type's paramtype decides what param1 means, so the light and
 * mineral accessors look up the definition first. Writing translates ids to the old numbering and
 * then remaps air and ignore; reading undoes the two steps in reverse order. The free functions
 * further down settle which neighbour owns a face, how bright it is, and how directions turn or
 * pack into bits.
 */
#include "map/mapnode.h"

#include <algorithm>

#include "content/legacy_content.h"
#include "content/nodedef.h"
#include "util/debug.h"
#include "util/exceptions.h"

namespace
{
constexpr u8 HIGHEST_VERSION = 21;
// Up to this version the writer stores air and ignore as 254 and 255.
constexpr u8 HIGH_AIR_IGNORE_WRITE_MAX_VERSION = 18;
// The reader accepts 254 and 255 one version longer than the writer writes them.
constexpr u8 HIGH_AIR_IGNORE_READ_MAX_VERSION = 19;
constexpr u8 OLD_AIR = 254;
constexpr u8 OLD_IGNORE = 255;

void checkVersion(u8 version)
{
	if (version > HIGHEST_VERSION)
		throw VersionMismatchException("ERROR: MapNode format not supported");
}

// The bank's nibble, or an assertion naming the caller.
u8 bankNibble(u8 param1, LightBank bank, const char *function)
{
	if (bank == LIGHTBANK_DAY)
		return param1 & 0x0f;
	if (bank == LIGHTBANK_NIGHT)
		return param1 >> 4;
	assertionFailed("0", __FILE__, __LINE__, function);
}

bool isLiquid(const ContentFeatures &f)
{
	return f.liquid_type != LIQUID_NONE;
}

struct AxisBits {
	// A pointer to member, so one loop body can read or write X, Y and Z in turn.
	s16 v3s16::*component;
	u8 positive;
	u8 negative;
};

const AxisBits AXIS_BITS[] = {
    {&v3s16::X, 0x01, 0x02},
    {&v3s16::Y, 0x04, 0x08},
    {&v3s16::Z, 0x10, 0x20},
};
} // namespace

u8 MapNode::getLight(LightBank bank, const INodeDefManager *nodemgr) const
{
	const ContentFeatures &f = nodemgr->get(*this);
	// Taken before the paramtype is looked at, so an unknown bank fails the assertion for every
	// node type.
	const u8 own = bankNibble(param1, bank, "MapNode::getLight");
	const u8 light = f.paramtype == CPT_LIGHT ? own : 0;
	return std::max(light, f.light_source);
}

void MapNode::setLight(LightBank bank, u8 level, const INodeDefManager *nodemgr)
{
	// Called only for its assertion on an unknown bank; past it, a bank that is not day must be
	// night.
	bankNibble(param1, bank, "MapNode::setLight");
	if (nodemgr->get(*this).paramtype != CPT_LIGHT)
		return;
	// Each branch keeps the other bank's nibble. Only the low four bits of level survive, by the
	// mask here and by narrowing to u8 for night.
	if (bank == LIGHTBANK_DAY)
		param1 = (param1 & 0xf0) | (level & 0x0f);
	else
		param1 = (param1 & 0x0f) | (level << 4);
}

u8 MapNode::getLightBlend(u32 daylight_factor, const INodeDefManager *nodemgr) const
{
	const u32 day = getLight(LIGHTBANK_DAY, nodemgr);
	const u32 night = getLight(LIGHTBANK_NIGHT, nodemgr);
	// Day 15 and night 4 at factor 500 give (7500 + 2000) / 1000 = 9, rounded down. The factor
	// must not exceed 1000, because the subtraction is unsigned.
	const u32 mixed = (day * daylight_factor + night * (1000 - daylight_factor)) / 1000;
	const u32 cap = day == SUNLIGHT_LEVEL ? SUNLIGHT_LEVEL : ARTIFICIAL_LIGHT_MAX;
	return static_cast<u8>(std::min(mixed, cap));
}

u8 MapNode::getMineral(const INodeDefManager *nodemgr) const
{
	if (nodemgr->get(*this).paramtype == CPT_MINERAL)
		return param1 & 0x0f;
	return 0;
}

u32 MapNode::serializedLength(u8 version)
{
	checkVersion(version);
	if (version == 0)
		return 1;
	if (version <= 9)
		return 2;
	return 3;
}

void MapNode::serialize(u8 *dest, u8 version) const
{
	const u32 length = serializedLength(version);
	// Works on a copy, so the node itself keeps its current id.
	const MapNode n = translateContentToLegacy(*this, version);
	u8 first = n.param0;
	if (version <= HIGH_AIR_IGNORE_WRITE_MAX_VERSION) {
		if (first == CONTENT_IGNORE)
			first = OLD_IGNORE;
		else if (first == CONTENT_AIR)
			first = OLD_AIR;
	}
	dest[0] = first;
	if (length >= 2)
		dest[1] = n.param1;
	if (length >= 3)
		dest[2] = n.param2;
}

void MapNode::deSerialize(const u8 *source, u8 version)
{
	const u32 length = serializedLength(version);
	param0 = source[0];
	// Version 1 carries a second byte that means nothing any more.
	if (length >= 2 && version >= 2)
		param1 = source[1];
	if (length >= 3)
		param2 = source[2];
	// Has to come before the translation, since serialize replaced air and ignore after its own.
	if (version <= HIGH_AIR_IGNORE_READ_MAX_VERSION) {
		if (param0 == OLD_IGNORE)
			param0 = CONTENT_IGNORE;
		else if (param0 == OLD_AIR)
			param0 = CONTENT_AIR;
	}
	*this = translateContentFromLegacy(*this, version);
}

MapNode translateContentToLegacy(MapNode n, u8 version)
{
	if (version > LEGACY_CONTENT_MAX_VERSION)
		return n;
	const u16 c = n.getContent();
	for (const legacy_detail::IdPair &pair : legacy_detail::TRANSLATED_IDS) {
		// c was read before the loop and the first match ends it, so a replaced id is never
		// translated a second time.
		if (pair.fixed == c) {
			n.setContent(pair.stored);
			break;
		}
	}
	return n;
}

u8 faceBetweenContents(u16 m1, u16 m2, bool &equivalent, const INodeDefManager *nodemgr)
{
	equivalent = false;
	if (m1 == CONTENT_IGNORE || m2 == CONTENT_IGNORE)
		return 0;
	const ContentFeatures &f1 = nodemgr->get(m1);
	const ContentFeatures &f2 = nodemgr->get(m2);
	bool differ = m1 != m2;
	// Source and flowing forms of one liquid show no face between them.
	if (isLiquid(f1) && isLiquid(f2) &&
	    f1.liquid_alternative_flowing == f2.liquid_alternative_flowing)
		differ = false;
	u8 c1 = f1.solidness;
	u8 c2 = f2.solidness;
	// Equal solidness ends here, so two different nodes that both have solidness 0 show no face,
	// whatever their visual_solidness.
	if (!differ || c1 == c2)
		return 0;
	// Only a 0 gives way to visual_solidness: solidness 2 against 0 with visual_solidness 1
	// compares 2 with 1, and the first node owns the face.
	if (c1 == 0)
		c1 = f1.visual_solidness;
	if (c2 == 0)
		c2 = f2.visual_solidness;
	if (c1 == c2) {
		equivalent = true;
		// A tie still needs exactly one owner: the first node if it is a liquid, otherwise the
		// second.
		if (isLiquid(f1))
			return 1;
		return 2;
	}
	return c1 > c2 ? 1 : 2;
}

u8 computeFaceLight(u32 daylight_factor, MapNode n, MapNode n2, v3s16 face_dir,
                    const INodeDefManager *nodemgr)
{
	const u8 light = std::max(n.getLightBlend(daylight_factor, nodemgr),
	                          n2.getLightBlend(daylight_factor, nodemgr));
	// Sunlight 15 drops to 13 and then 12 here, gives 13 on z faces and stays 15 on top.
	if (face_dir.X == 1 || face_dir.X == -1 || face_dir.Y == -1)
		return diminishLight(diminishLight(light));
	if (face_dir.Z == 1 || face_dir.Z == -1)
		return diminishLight(light);
	return light;
}

v3s16 rotateByFacedir(v3s16 dir, u8 facedir)
{
	switch (facedir) {
	case 1:
		// Facedir 1 turns (0, 0, -1) into (1, 0, 0); facedir 3 turns it back.
		return v3s16(-dir.Z, dir.Y, dir.X);
	case 2:
		return v3s16(-dir.X, dir.Y, -dir.Z);
	case 3:
		return v3s16(dir.Z, dir.Y, -dir.X);
	default:
		return dir;
	}
}

u8 directionToFlags(v3s16 dir)
{
	u8 flags = 0;
	for (const AxisBits &axis : AXIS_BITS) {
		// Only the sign counts: (5, 0, -2) gives 0x01 | 0x20 = 0x21, which flagsToDirection reads
		// back as (1, 0, -1).
		const s16 c = dir.*axis.component;
		if (c > 0)
			flags |= axis.positive;
		else if (c < 0)
			flags |= axis.negative;
	}
	return flags;
}

v3s16 flagsToDirection(u8 flags)
{
	v3s16 dir(0, 0, 0);
	for (const AxisBits &axis : AXIS_BITS) {
		if (flags & axis.positive)
			dir.*axis.component = 1;
		else if (flags & axis.negative)
			dir.*axis.component = -1;
	}
	return dir;
}
