// One cell of the world grid: three bytes naming the node type and its per-cell parameters.
#pragma once

#include "util/irrlichttypes.h"

// Empty space, the node "air".
constexpr u16 CONTENT_AIR = 126;
// Unknown or not loaded, the node "ignore".
constexpr u16 CONTENT_IGNORE = 127;
// Highest content id a node can carry.
constexpr u16 MAX_CONTENT = 0xfff;

struct MapNode {
	// Content id below 0x80, or the high 8 bits of an extended id (2048..4095).
	u8 param0;
	// Light, mineral or free, as the node type's paramtype says.
	u8 param1;
	// Free for the node type; for an extended id its high nibble holds the id's low 4 bits.
	u8 param2;

	MapNode() : param0(CONTENT_AIR), param1(0), param2(0) {}
	explicit MapNode(u16 content, u8 a_param1 = 0) : param0(0), param1(a_param1), param2(0)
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
};
