// One cell of the world grid: three bytes naming the node type and its per-cell parameters,
// with the light banks, the face and direction helpers and the serialised form by version.
#pragma once

#include "content/content_ids.h"
#include "content/legacy_content.h"
#include "content/nodedef.h"
#include "util/irrlichttypes.h"

// Day light lives in the low nibble of param1, night light in the high nibble.
enum LightBank {
	LIGHTBANK_DAY = 0,
	LIGHTBANK_NIGHT = 1,
};

// Direct sunlight; only the day bank holds it.
constexpr u8 SUNLIGHT_LEVEL = 15;
// The brightest level light sources and spreading produce.
constexpr u8 ARTIFICIAL_LIGHT_MAX = 14;

// One step of light loss: 0 stays 0, 14 and above become 13.
inline u8 diminishLight(u8 light)
{
	if (light == 0)
		return 0;
	if (light >= ARTIFICIAL_LIGHT_MAX)
		return ARTIFICIAL_LIGHT_MAX - 1;
	return light - 1;
}

// The level a neighbour one step away could have had: 0 stays 0, 14 stays 14.
inline u8 undiminishLight(u8 light)
{
	if (light == 0 || light == ARTIFICIAL_LIGHT_MAX)
		return light;
	return light + 1;
}

// Exactly three bytes, copied by value and in blocks; nothing here allocates.
struct MapNode {
	// Content id below 0x80, or the high 8 bits of an extended id (2048..4095).
	u8 param0;
	// Light, mineral or free, as the node type's paramtype says.
	u8 param1;
	// Free for the node type; for an extended id its high nibble holds the id's low 4 bits.
	u8 param2;

	MapNode() : param0(CONTENT_AIR), param1(0), param2(0) {}
	// param2 is stored first, so an extended id's nibble replaces its high half.
	explicit MapNode(u16 content, u8 a_param1 = 0, u8 a_param2 = 0)
	    : param0(0), param1(a_param1), param2(a_param2)
	{
		setContent(content);
	}

	bool operator==(const MapNode &other) const
	{
		return param0 == other.param0 && param1 == other.param1 && param2 == other.param2;
	}
	bool operator!=(const MapNode &other) const { return !(*this == other); }

	u16 getContent() const
	{
		if (param0 < 0x80)
			return param0;
		return (param0 << 4) + (param2 >> 4);
	}

	void setContent(u16 c)
	{
		if (c < 0x80) {
			if (param0 >= 0x80)
				param2 &= 0x0f;
			param0 = c;
			return;
		}
		param0 = c >> 4;
		param2 = ((c << 4) & 0xf0) | (param2 & 0x0f);
	}

	// The bank's nibble when the type's paramtype is light (else 0), raised to the type's
	// light_source. An unknown bank fails an assertion.
	u8 getLight(LightBank bank, const INodeDefManager *nodemgr) const;
	// Changes nothing unless the type's paramtype is light.
	void setLight(LightBank bank, u8 level, const INodeDefManager *nodemgr);
	// The banks mixed by the day-night ratio (0..1000); capped at 15 when the day light is
	// 15, else at 14.
	u8 getLightBlend(u32 daylight_factor, const INodeDefManager *nodemgr) const;
	// The mineral index for a mineral paramtype, else 0.
	u8 getMineral(const INodeDefManager *nodemgr) const;

	// Bytes per node in a serialisation version (0..21). Versions above 21 throw
	// VersionMismatchException, as do serialize and deSerialize, which then change nothing.
	static u32 serializedLength(u8 version);
	// Writes serializedLength(version) bytes in the numbering of that version.
	void serialize(u8 *dest, u8 version) const;
	// Reads serializedLength(version) bytes; fields the version lacks keep their values.
	void deSerialize(const u8 *source, u8 version);
};

static_assert(sizeof(MapNode) == 3, "MapNode must be exactly three bytes");

inline const ContentFeatures &INodeDefManager::get(const MapNode &n) const
{
	return get(n.getContent());
}

// A stored node with the id of the fixed numbering; from version 20 on unchanged.
inline MapNode translateContentFromLegacy(MapNode n, u8 version)
{
	if (version > LEGACY_CONTENT_MAX_VERSION)
		return n;
	// Stored ids with a translation are all below 0x80, so param0 alone selects the row;
	// an extended param0 maps to itself.
	const legacy_detail::ByteRewrite &row = legacy_detail::FROM_LEGACY[n.param0];
	n.param0 = row.param0;
	n.param2 = (n.param2 & row.param2_keep) | row.param2_set;
	return n;
}

// The node as it must be stored for `version`; from version 20 on unchanged.
MapNode translateContentToLegacy(MapNode n, u8 version);

// Which of two neighbouring nodes owns the face between them: 0 none, 1 the first, 2 the
// second. `equivalent` is set when both are equally solid to the eye, else cleared.
u8 faceBetweenContents(u16 m1, u16 m2, bool &equivalent, const INodeDefManager *nodemgr);

// The light of the face between n and n2 facing `face_dir`: the brighter blend, darkened
// two steps for faces along x and the bottom face, one step along z, none for the top.
u8 computeFaceLight(u32 daylight_factor, MapNode n, MapNode n2, v3s16 face_dir,
                    const INodeDefManager *nodemgr);

// `dir` turned about the vertical axis by facedir 1..3; any other facedir leaves it.
v3s16 rotateByFacedir(v3s16 dir, u8 facedir);

// Bits 0x01 +x, 0x02 -x, 0x04 +y, 0x08 -y, 0x10 +z, 0x20 -z; one per non-zero component.
u8 directionToFlags(v3s16 dir);
// The direction of the bits; where both bits of an axis are set, the positive one wins.
v3s16 flagsToDirection(u8 flags);
