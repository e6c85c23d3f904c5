/*
 * Converts text to and from numbers, and UTF-8 to and from wide text, with a few small string
 * helpers. Both UTF-8 directions walk the input one code point at a time, using a position that
 * the decoding helper moves only on success. The first bad sequence ends the walk and replaces the
 * whole result, so no partly converted text is returned. Number streams are set to the classic
 * locale, and no function keeps state between calls.
 */
#include "util/string.h"

#include <climits>
#include <ctime>
#include <locale>
#include <sstream>

namespace
{
const wchar_t *const INVALID_MULTIBYTE = L"<invalid multibyte string>";
const char *const TRIMMED = " \t\r\n";

// Unlike std::isspace, this does not depend on the locale and accepts negative char values. It
// also covers vertical tab and form feed, which trim leaves alone.
bool isSpaceByte(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isSurrogate(char32_t c)
{
	return c >= 0xD800 && c <= 0xDFFF;
}
bool isHighSurrogate(char32_t c)
{
	return c >= 0xD800 && c <= 0xDBFF;
}
bool isLowSurrogate(char32_t c)
{
	return c >= 0xDC00 && c <= 0xDFFF;
}

struct Utf8Lead {
	unsigned char mask;  // bits that mark the lead byte
	unsigned char value; // those bits' value
	int continuations;
	char32_t minimum; // smallest code point that needs this length
};

// Indexed by sequence length. The byte 0xE2 masked with 0xF0 gives 0xE0, so it matches the third
// row and needs two more bytes.
const Utf8Lead UTF8_LEADS[] = {
    {0x80, 0x00, 0, 0x0},
    {0xE0, 0xC0, 1, 0x80},
    {0xF0, 0xE0, 2, 0x800},
    {0xF8, 0xF0, 3, 0x10000},
};

const Utf8Lead *findLead(unsigned char c)
{
	for (const Utf8Lead &lead : UTF8_LEADS)
		if ((c & lead.mask) == lead.value)
			return &lead;
	// Reached for a continuation byte (0x80 to 0xBF) in lead position and for 0xF8 and above.
	return nullptr;
}

// Decodes one code point at `pos`, advancing it; false on any malformed, overlong,
// surrogate or out-of-range sequence.
bool decodeUtf8(const std::string &text, std::size_t &pos, char32_t &out)
{
	const unsigned char first = static_cast<unsigned char>(text[pos]);
	const Utf8Lead *lead = findLead(first);
	// The bytes left include the lead itself, so they must outnumber the continuations. This keeps
	// the loop below inside the text.
	if (!lead || text.size() - pos <= static_cast<std::size_t>(lead->continuations))
		return false;
	// Keeps the payload bits of the lead; each further byte adds six. For E2 82 AC the value goes
	// 0x2, 0x82, 0x20AC.
	char32_t c = first & static_cast<unsigned char>(~lead->mask);
	for (int i = 1; i <= lead->continuations; i++) {
		const unsigned char next = static_cast<unsigned char>(text[pos + i]);
		if ((next & 0xC0) != 0x80)
			return false;
		c = (c << 6) | (next & 0x3F);
	}
	// The minimum catches overlong forms: C0 AF decodes to 0x2F, which is below 0x80 and fits in
	// one byte.
	if (c < lead->minimum || c > 0x10FFFF || isSurrogate(c))
		return false;
	// `pos` and `out` change only after every check has passed.
	pos += 1 + lead->continuations;
	out = c;
	return true;
}

// Expects a code point already checked by nextCodePoint, since it tests no upper limit itself.
void encodeUtf8(char32_t c, std::string &out)
{
	if (c < 0x80) {
		out += static_cast<char>(c);
		return;
	}
	const int continuations = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
	const unsigned char leadBits[] = {0, 0xC0, 0xE0, 0xF0};
	// The lead takes the top bits and the loop the rest, six at a time. U+00E9 has one
	// continuation and becomes C3 A9.
	out += static_cast<char>(leadBits[continuations] | (c >> (6 * continuations)));
	for (int i = continuations - 1; i >= 0; i--)
		out += static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F));
}

// The code point at `pos`, joining a surrogate pair; false for a lone surrogate or a value
// beyond U+10FFFF.
bool nextCodePoint(const std::wstring &text, std::size_t &pos, char32_t &out)
{
	// A negative wchar_t turns into a huge value here and fails the range test.
	const char32_t c = static_cast<char32_t>(text[pos]);
	if (c > 0x10FFFF)
		return false;
	if (!isSurrogate(c)) {
		out = c;
		pos++;
		return true;
	}
	if (!isHighSurrogate(c) || pos + 1 >= text.size())
		return false;
	const char32_t low = static_cast<char32_t>(text[pos + 1]);
	if (!isLowSurrogate(low))
		return false;
	// Each half carries ten bits above 0x10000. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
	// 0x1F600.
	out = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
	pos += 2;
	return true;
}

template <typename T> std::string toClassicText(T value)
{
	std::ostringstream os;
	// A new stream takes the global locale, which could group digits or use a decimal comma, and
	// the text would then not read back.
	os.imbue(std::locale::classic());
	os << value;
	return os.str();
}
} // namespace

std::string trim(const std::string &text)
{
	const std::size_t first = text.find_first_not_of(TRIMMED);
	if (first == std::string::npos)
		return "";
	const std::size_t last = text.find_last_not_of(TRIMMED);
	return text.substr(first, last - first + 1);
}

std::string lowercase(const std::string &text)
{
	std::string out(text);
	for (char &c : out)
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
	return out;
}

bool is_yes(const std::string &text)
{
	const std::string s = lowercase(trim(text));
	return s == "y" || s == "yes" || s == "true" || s == "1";
}

int stringToInt(const std::string &text)
{
	std::size_t i = 0;
	while (i < text.size() && isSpaceByte(text[i]))
		i++;
	bool negative = false;
	if (i < text.size() && (text[i] == '+' || text[i] == '-'))
		negative = text[i++] == '-';
	long long value = 0;
	// The digits are gathered as a positive magnitude, and that of INT_MIN is one larger than
	// INT_MAX.
	const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
	for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
		value = value * 10 + (text[i] - '0');
		// Clamping after each digit keeps the next multiplication far inside long long, however
		// many digits follow.
		if (value > limit)
			value = limit;
	}
	return static_cast<int>(negative ? -value : value);
}

float stringToFloat(const std::string &text)
{
	std::istringstream is(text);
	is.imbue(std::locale::classic());
	// Empty text leaves the variable untouched, so the starting 0 is the result.
	float f = 0;
	is >> f;
	return f;
}

std::string intToString(int i)
{
	return toClassicText(i);
}

std::string floatToString(float f)
{
	return toClassicText(f);
}

std::wstring narrowToWide(const std::string &text)
{
	std::wstring out;
	// Enough for any input, since a code point takes at least one byte.
	out.reserve(text.size());
	std::size_t pos = 0;
	while (pos < text.size()) {
		char32_t c;
		if (!decodeUtf8(text, pos, c))
			return INVALID_MULTIBYTE;
		out += static_cast<wchar_t>(c);
	}
	return out;
}

std::string wideToNarrow(const std::wstring &text)
{
	std::string out;
	out.reserve(text.size());
	std::size_t pos = 0;
	while (pos < text.size()) {
		char32_t c;
		// An empty input also gives "", so the result alone does not show a failure.
		if (!nextCodePoint(text, pos, c))
			return "";
		encodeUtf8(c, out);
	}
	return out;
}

bool allCharsAllowed(const std::string &text, const std::string &allowed)
{
	for (char c : text)
		if (allowed.find(c) == std::string::npos)
			return false;
	return true;
}

// Works on single bytes, so both characters should be ASCII; changing part of a longer UTF-8
// sequence would break it.
void replaceChar(std::string &text, char from, char to)
{
	for (char &c : text)
		if (c == from)
			c = to;
}

std::vector<std::wstring> splitWideString(const std::wstring &text, wchar_t separator)
{
	std::vector<std::wstring> fields;
	std::wistringstream is(text);
	std::wstring field;
	// Splitting "a,,b," at ',' gives "a", "" and "b".
	while (std::getline(is, field, separator))
		fields.push_back(field);
	return fields;
}

std::string timeOfDayString()
{
	const std::time_t now = std::time(nullptr);
	std::tm local{};
	// Fills a local struct instead of the shared one that localtime returns, so threads can call
	// this at the same time.
	localtime_r(&now, &local);
	char text[16];
	std::strftime(text, sizeof(text), "%H:%M:%S", &local);
	return text;
}
