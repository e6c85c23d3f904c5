// Makes text from a peer safe to put into one log line: control bytes written in a
// visible form, so a line end inside a field cannot start a forged line.
#pragma once

#include <string>

// Bytes below 0x20 and 0x7f become "\x" and two lowercase hex digits; every other byte,
// also a backslash and UTF-8 above 0x7f, is kept.
std::string escapeLogField(const std::string &text);
