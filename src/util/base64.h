// Base64 text of binary data (standard alphabet, no '=' padding), the form in which
// digests travel in packets and are stored in the auth file.
#pragma once

#include <cstddef>
#include <string>

#include "util/irrlichttypes.h"

// Three bytes give four characters; a final one or two bytes give two or three, so a
// 20-byte digest gives 27 characters.
std::string base64Encode(const u8 *bytes, size_t length);
