/*
 * Rates a punch by treating the target as a material to dig, with damage falling as digging time
 * grows.
 */
#include "environment/punch.h"

#include "content/materials.h"
#include "content/tooldef.h"
#include "environment/serverobject.h"

u16 saturatingU16(f32 value)
{
	// Written as a negation so that NaN also gives 0.
	if (!(value > 0))
		return 0;
	if (value >= 65535.0f)
		return 65535;
	return static_cast<u16>(value);
}

PunchOutcome punchOutcome(ServerActiveObject *puncher, f32 time_from_last_punch, f32 crackiness,
                          f32 cuttability)
{
	MaterialProperties mp;
	mp.diggability = DIGGABLE_NORMAL;
	mp.constant_time = 0.5f;
	mp.crackiness = crackiness;
	mp.cuttability = cuttability;
	const DiggingResult result =
	    getDiggingProperties(mp, puncher->getWieldDiggingProperties(), time_from_last_punch);
	// A time of 0.5 s gives 8 and 3 s gives 1, the fraction being cut.
	return PunchOutcome{saturatingU16(4 / result.time), result.wear};
}
