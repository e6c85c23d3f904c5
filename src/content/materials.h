// Node materials and the digging computation: whether a node can be dug, how long it takes
// with a given tool and how much the tool wears.
#pragma once

#include <iostream>

#include "util/irrlichttypes.h"

struct ToolDiggingSpec;
class INodeDefManager;

// One byte, so any received value is representable; unknown values dig as "normal".
enum Diggability : u8 {
	DIGGABLE_NOT = 0,
	DIGGABLE_NORMAL = 1,
	DIGGABLE_CONSTANT = 2,
};

struct MaterialProperties {
	Diggability diggability = DIGGABLE_NOT;
	f32 constant_time = 0.5f; // seconds, for DIGGABLE_CONSTANT
	f32 weight = 0;
	f32 crackiness = 0;
	f32 crumbliness = 0;
	f32 cuttability = 0;
	f32 flammability = 0; // carried only; digging ignores it

	void serialize(std::ostream &os) const;
	// Throws SerializationError.
	void deSerialize(std::istream &is);
};

struct DiggingResult {
	bool diggable = false;
	f32 time = 0; // seconds
	u16 wear = 0; // 65535 is a tool's whole life

	DiggingResult() = default;
	DiggingResult(bool a_diggable, f32 a_time, u16 a_wear)
	    : diggable(a_diggable), time(a_time), wear(a_wear)
	{
	}
};

// `time_from_last_punch` in seconds; 0 with a positive punch interval gives infinite time
// and no wear.
DiggingResult getDiggingProperties(const MaterialProperties &mp, const ToolDiggingSpec &tp,
                                   float time_from_last_punch);

// The content id's material with the punch-interval scaling left out.
DiggingResult getDiggingPropertiesForContent(const INodeDefManager *nodemgr, u16 content,
                                             const ToolDiggingSpec &tp);
