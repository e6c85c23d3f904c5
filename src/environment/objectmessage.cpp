/*
 * Builds the byte bodies of two object messages, each led by a command byte that tells the reader
 * what follows.
 */
#include "environment/objectmessage.h"

#include <sstream>

#include "util/serialize.h"

std::string positionYawMessage(v3f pos, f32 yaw)
{
	std::ostringstream os(std::ios::binary);
	writeU8(os, 0); // command: position
	writeV3FMilli(os, pos);
	writeFloatMilli(os, yaw);
	return os.str();
}

std::string damageMessage(u16 amount)
{
	std::ostringstream os(std::ios::binary);
	writeU8(os, 1); // command: damage
	writeU16(os, amount);
	return os.str();
}
