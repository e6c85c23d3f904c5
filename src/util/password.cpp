#include "util/password.h"

#include "util/base64.h"
#include "util/sha1.h"
#include "util/string.h"

namespace
{
bool isHighSurrogate(u32 c)
{
	return c >= 0xD800 && c <= 0xDBFF;
}
bool isLowSurrogate(u32 c)
{
	return c >= 0xDC00 && c <= 0xDFFF;
}

// Turns what UTF-8 cannot carry into U+FFFD, keeping surrogate pairs, so the conversion
// below never fails and a password never vanishes from its own hash.
std::wstring encodable(const std::wstring &text)
{
	std::wstring out(text);
	for (size_t i = 0; i < out.size(); i++) {
		const u32 c = static_cast<u32>(out[i]);
		if (isHighSurrogate(c) && i + 1 < out.size() &&
		    isLowSurrogate(static_cast<u32>(out[i + 1]))) {
			i++;
			continue;
		}
		if (isHighSurrogate(c) || isLowSurrogate(c) || c > 0x10FFFF)
			out[i] = static_cast<wchar_t>(0xFFFD);
	}
	return out;
}
} // namespace

std::string hashPassword(const std::string &name, const std::wstring &password)
{
	if (password.empty())
		return "";
	const std::string bytes = name + wideToNarrow(encodable(password));
	SHA1 sha1;
	sha1.addBytes(bytes.data(), bytes.size());
	const Sha1Digest digest = sha1.getDigest();
	return base64Encode(digest.data(), digest.size());
}
