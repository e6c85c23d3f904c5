/*
 * Copies text byte by byte, so a line feed (0x0a) comes out as the four characters \x0a.
 */
#include "util/logescape.h"

std::string escapeLogField(const std::string &text)
{
	static const char HEX[] = "0123456789abcdef";
	std::string result;
	result.reserve(text.size());
	for (const char ch : text) {
		// Without the cast, UTF-8 bytes would be negative where char is signed and would get
		// escaped.
		const unsigned char byte = static_cast<unsigned char>(ch);
		if (byte >= 0x20 && byte != 0x7f) {
			result += ch;
			continue;
		}
		result += "\\x";
		result += HEX[byte >> 4];
		result += HEX[byte & 0x0f];
	}
	return result;
}
