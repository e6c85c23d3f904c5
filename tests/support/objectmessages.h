// Reading what server objects queue for clients, and the byte forms tests compare it with.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "environment/serverobject.h"
#include "util/serialize.h"

// Every queued message body, oldest first; the queue is left empty.
inline std::vector<std::string> drainMessages(ServerActiveObject &obj)
{
	std::vector<std::string> out;
	while (obj.m_messages_out.size() > 0)
		out.push_back(obj.m_messages_out.popFront().data);
	return out;
}

// The bytes of a position (3 × F1000) and of a float (F1000).
inline std::string v3fBytes(v3f v)
{
	std::ostringstream os(std::ios::binary);
	writeV3FMilli(os, v);
	return os.str();
}

inline std::string f1000Bytes(f32 f)
{
	std::ostringstream os(std::ios::binary);
	writeFloatMilli(os, f);
	return os.str();
}
