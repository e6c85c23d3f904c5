// What an object's serialize(std::ostream &) writes, as one string: for round trips and
// golden texts in tests and fuzz targets.
#pragma once

#include <sstream>
#include <string>

template <typename T> std::string serializedText(const T &object)
{
	std::ostringstream os(std::ios_base::binary);
	object.serialize(os);
	return os.str();
}
