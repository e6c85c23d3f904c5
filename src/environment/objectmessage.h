// Message bodies that several server object kinds send alike: the position with the
// heading (command 0 of the creatures, the mob and the player) and a u16 damage amount
// (command 1 of the mob and the player).
#pragma once

#include <string>

#include "util/irrlichttypes.h"

// u8 0; the position (world units) as 3 × F1000; the heading (degrees) as F1000.
std::string positionYawMessage(v3f pos, f32 yaw);
// u8 1; u16 amount.
std::string damageMessage(u16 amount);
