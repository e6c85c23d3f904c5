// The password hash that client and server exchange and the server stores: the clear
// password never leaves the client.
#pragma once

#include <string>

// The empty text for an empty password (an account without one); otherwise the
// 27-character base64 of SHA-1 over the name's bytes followed by the password's UTF-8.
// A lone surrogate or a value above U+10FFFF is hashed as U+FFFD.
std::string hashPassword(const std::string &name, const std::wstring &password);
