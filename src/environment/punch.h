// What a punch does to a creature or a player: the damage the puncher's wielded tool deals
// to a body of a given material, and the wear the tool takes from it.
#pragma once

#include "util/irrlichttypes.h"

class ServerActiveObject;

// The bodies of creatures and of players.
constexpr f32 CREATURE_CRACKINESS = -1.0f;
constexpr f32 CREATURE_CUTTABILITY = 1.0f;
constexpr f32 PLAYER_CRACKINESS = -0.5f;
constexpr f32 PLAYER_CUTTABILITY = 0.5f;

struct PunchOutcome {
	u16 damage; // hit points
	u16 wear;   // for the puncher's damageWieldedItem
};

// A normally diggable body of the given crackiness and cuttability, punched
// `time_from_last_punch` seconds after the puncher's previous punch: the damage is the
// integer part of 4 / digging time, saturated to u16.
PunchOutcome punchOutcome(ServerActiveObject *puncher, f32 time_from_last_punch, f32 crackiness,
                          f32 cuttability);

// The integer part of `value`, saturated to 0..65535; NaN gives 0.
u16 saturatingU16(f32 value);
