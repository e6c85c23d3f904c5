/*
 * Computes how long a tool needs to dig a material and how much it wears, and reads and writes
 * materials as a versioned record. Time and durability are weighted sums over the same material
 * properties, each with a lower limit, then scaled for punches that come too early. Durability is
 * finally turned into wear.
 */
#include "content/materials.h"

#include <cmath>

#include "content/definitionset.h"
#include "content/nodedef.h"
#include "content/tooldef.h"

void MaterialProperties::serialize(std::ostream &os) const
{
	// The version byte that deSerialize demands; the field order below must match there too.
	writeU8(os, 0);
	writeU8(os, diggability);
	for (f32 v : {constant_time, weight, crackiness, crumbliness, cuttability, flammability})
		writeFloatMilli(os, v);
}

void MaterialProperties::deSerialize(std::istream &is)
{
	const char *const ended = "MaterialProperties: stream ended early";
	readExpectedU8(is, 0, ended, "unsupported MaterialProperties version");
	diggability = static_cast<Diggability>(readU8(is));
	for (f32 *v :
	     {&constant_time, &weight, &crackiness, &crumbliness, &cuttability, &flammability})
		*v = readFloatMilli(is);
	// Checked after the fields are assigned, so a cut stream leaves the object partly overwritten.
	checkNotEnded(is, ended);
}

namespace
{
// A negative or not-a-number durability (a clock running backwards) must not reach the
// integer conversion.
u16 wearOfDurability(f32 durability)
{
	const double wear = (1.0 / static_cast<double>(durability)) * 65535.0;
	// Written as a negation so that not-a-number, which fails every comparison, also ends here. A
	// durability of 100 gives 655.35, cut to 655.
	if (!(wear > 0))
		return 0;
	if (wear >= 65535.0)
		return 65535;
	return static_cast<u16>(wear);
}
} // namespace

DiggingResult getDiggingProperties(const MaterialProperties &mp, const ToolDiggingSpec &tp,
                                   float time_from_last_punch)
{
	if (mp.diggability == DIGGABLE_NOT)
		return DiggingResult(false, 0, 0);
	if (mp.diggability == DIGGABLE_CONSTANT)
		return DiggingResult(true, mp.constant_time, 0);

	f32 time = tp.dt_weight * mp.weight + tp.basetime;
	time += tp.dt_crackiness * mp.crackiness;
	time += tp.dt_crumbliness * mp.crumbliness;
	time += tp.dt_cuttability * mp.cuttability;
	if (time < 0.2f)
		time = 0.2f;

	f32 durability = tp.dd_weight * mp.weight + tp.basedurability;
	durability += tp.dd_crackiness * mp.crackiness;
	durability += tp.dd_crumbliness * mp.crumbliness;
	durability += tp.dd_cuttability * mp.cuttability;
	if (durability < 1)
		durability = 1;

	if (time_from_last_punch < tp.full_punch_interval) {
		// Half the interval gives m = 2: digging takes twice as long and wear is about halved.
		const f32 m = 1 / (time_from_last_punch / tp.full_punch_interval);
		time *= m;
		durability *= m;
	}
	return DiggingResult(true, time, wearOfDurability(durability));
}

DiggingResult getDiggingPropertiesForContent(const INodeDefManager *nodemgr, u16 content,
                                             const ToolDiggingSpec &tp)
{
	// A million seconds exceeds any ordinary punch interval, so the scaling is skipped.
	return getDiggingProperties(nodemgr->get(content).material, tp, 1000000);
}
