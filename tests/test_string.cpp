/*
 * Fixes the results of the string helpers, mostly with tables of input and expected output. Many
 * cases are malformed or at a limit, where the helpers answer with a fallback such as 0, a clamped
 * number, an empty string or a marker text. The tokenizers carry state: next and skipOver move a
 * position through the text, so the order of calls in those tests matters. The UTF-8 tests use a
 * fixture that sets the process locale before each one.
 */
#include <cctype>
#include <climits>
#include <clocale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/string.h"

namespace
{
TEST(String, TrimLowercaseAndYes)
{
	EXPECT_EQ(trim(" \ta b\r\n"), "a b");
	EXPECT_EQ(trim("   "), "");
	EXPECT_EQ(trim(""), "");
	EXPECT_EQ(lowercase("Foo bAR"), "foo bar");
	// Only ASCII letters change. C3 89 is an accented capital in UTF-8 and stays as it is, as do @
	// and [, the neighbours of A and Z.
	EXPECT_EQ(lowercase("\xC3\x89\xFF@[Z"), "\xC3\x89\xFF@[z");

	struct Case {
		const char *text;
		bool yes;
	};
	// Outer spaces and case are ignored, but the whole word must match: "yess" is false, and so is
	// the number 2.
	const Case cases[] = {
	    {" YeS ", true}, {"y", true},      {"1", true},  {"true", true},
	    {"", false},     {"FAlse", false}, {"2", false}, {"yess", false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(is_yes(c.text), c.yes) << '"' << c.text << '"';
}

TEST(String, NumberConversions)
{
	struct Case {
		const char *text;
		int value;
	};
	// Leading white space is skipped and the number ends at the first character that does not fit,
	// so "12abc" is 12. A sign must touch its digits, which makes "- 3" zero. Values out of range
	// stop at the int limits instead of wrapping.
	const Case cases[] = {
	    {"12abc", 12},
	    {"", 0},
	    {" -7x", -7},
	    {"+5", 5},
	    {"abc", 0},
	    {"\t\n42", 42},
	    {"- 3", 0},
	    {"2147483647", INT_MAX},
	    {"99999999999", INT_MAX},
	    {"-2147483648", INT_MIN},
	    {"-99999999999", INT_MIN},
	};
	for (const Case &c : cases)
		EXPECT_EQ(stringToInt(c.text), c.value) << '"' << c.text << '"';

	EXPECT_EQ(stringToFloat("  4.5x"), 4.5f);
	EXPECT_EQ(stringToFloat("-1e3"), -1000.0f);
	EXPECT_EQ(floatToString(0.5f), "0.5");
	// Six significant digits are kept, so a large float does not survive a trip through text.
	EXPECT_EQ(floatToString(123456789.0f), "1.23457e+08");
	EXPECT_EQ(intToString(-7), "-7");
}

TEST(String, CharacterFilterAndReplace)
{
	// Empty text passes with any set, even an empty one, since it has no character to refuse.
	EXPECT_TRUE(allCharsAllowed("", ""));
	EXPECT_TRUE(allCharsAllowed("", "abc"));
	EXPECT_TRUE(allCharsAllowed("abba", "ab"));
	EXPECT_FALSE(allCharsAllowed("abc", "ab"));
	EXPECT_FALSE(allCharsAllowed("a", ""));

	std::string text = "a/b/c";
	replaceChar(text, '/', '_');
	EXPECT_EQ(text, "a_b_c");
}

TEST(String, SplitWideString)
{
	struct Case {
		const wchar_t *text;
		std::vector<std::wstring> fields;
	};
	// A separator ends a field rather than standing between two: "a," has one field and "," has
	// one empty field. Empty fields before a separator are kept, and empty text has no fields.
	const Case cases[] = {
	    {L"a,,b", {L"a", L"", L"b"}}, {L"", {}}, {L"a,", {L"a"}}, {L",", {L""}},
	    {L"abc", {L"abc"}},
	};
	for (const Case &c : cases)
		EXPECT_EQ(splitWideString(c.text, L','), c.fields) << '"' << c.text << '"';
}

TEST(String, TokenizerNext)
{
	struct Case {
		const char *text;
		std::vector<std::string> delimiters;
		std::vector<std::string> fields;
	};
	// next consumes the delimiter along with the field. If the delimiter is empty or absent, it
	// takes the rest: in "a=b=c", "=" gives "a", the newline is not found and gives "b=c", and the
	// third call gets "" at the end.
	const Case cases[] = {
	    {"(1,2)", {"(", ",", ")"}, {"", "1", "2"}},
	    {"a=b=c", {"=", "\n", "="}, {"a", "b=c", ""}},
	    {"key::value", {"::", "::"}, {"key", "value"}},
	    {"rest of it", {"", " "}, {"rest of it", ""}},
	    {"", {","}, {""}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		StringTokenizer tok(c.text);
		std::vector<std::string> fields;
		for (const std::string &d : c.delimiters)
			fields.push_back(tok.next(d));
		EXPECT_EQ(fields, c.fields);
		EXPECT_TRUE(tok.atEnd());
	}
}

TEST(String, TokenizerSkipOverAtEndAndStart)
{
	StringTokenizer tok("node   \"stone\" 5");
	EXPECT_FALSE(tok.atEnd());
	EXPECT_EQ(tok.next(" "), "node");
	// next took only the first of the three spaces. Without this skip, the following call would
	// return an empty field.
	tok.skipOver(" ");
	EXPECT_EQ(tok.next(" "), "\"stone\"");
	// The space after the closing quote is already consumed, so nothing matches here and the
	// position stays on 5.
	tok.skipOver(" \"");
	EXPECT_EQ(tok.next(" "), "5");
	EXPECT_TRUE(tok.atEnd());
	tok.skipOver(" ");
	EXPECT_EQ(tok.next(" "), "");

	// start replaces the text and rewinds, so a used-up tokenizer can serve again.
	tok.start("x  ,y");
	EXPECT_EQ(tok.next(" "), "x");
	tok.skipOver(" ,");
	EXPECT_FALSE(tok.atEnd());
	EXPECT_EQ(tok.next(","), "y");

	WideStringTokenizer wide(L"/say hello there");
	EXPECT_EQ(wide.next(L" "), L"/say");
	EXPECT_EQ(wide.next(L""), L"hello there");
	EXPECT_TRUE(wide.atEnd());
}

TEST(String, TimeOfDayForm)
{
	const std::string t = timeOfDayString();
	ASSERT_EQ(t.size(), 8u) << t;
	EXPECT_EQ(t[2], ':');
	EXPECT_EQ(t[5], ':');
	// Seconds may reach 60, which the C library allows for a leap second.
	const int limits[] = {23, 59, 60};
	for (int i = 0; i < 3; i++) {
		const char tens = t[3 * i];
		const char ones = t[3 * i + 1];
		// isdigit is undefined for negative values, so a plain char is converted first.
		ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(tens)) &&
		            std::isdigit(static_cast<unsigned char>(ones)))
		    << t;
		EXPECT_LE((tens - '0') * 10 + (ones - '0'), limits[i]) << t;
	}
}

// The conversions must not depend on the process locale, so they run under "C".
class Utf8 : public ::testing::Test
{
protected:
	void SetUp() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(Utf8, ValidTextRoundTrips)
{
	struct Case {
		std::string narrow;
		std::wstring wide;
	};
	// The cases cover sequences of one to four bytes, up to the last code point, U+10FFFF. The
	// explicit length 3 keeps the embedded zero, where a bare literal would end.
	const Case cases[] = {
	    {"", L""},
	    {"plain", L"plain"},
	    {"\xC3\xA9", L"\u00e9"},
	    {"\xE2\x82\xAC", L"\u20ac"},
	    {"\xF0\x9F\x98\x80", std::wstring(1, wchar_t(0x1F600))},
	    {"\xF4\x8F\xBF\xBF", std::wstring(1, wchar_t(0x10FFFF))},
	    {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.narrow);
		EXPECT_EQ(narrowToWide(c.narrow), c.wide);
		EXPECT_EQ(wideToNarrow(c.wide), c.narrow);
	}
}

TEST_F(Utf8, InvalidNarrowText)
{
	const char *const invalid[] = {
	    "\xFF",             // never a UTF-8 byte
	    "\x80",             // continuation without a lead
	    "\xE2\x82",         // sequence cut short
	    "\xC3(",            // lead followed by a non-continuation
	    "\xC0\x80",         // overlong
	    "\xED\xA0\x80",     // encoded surrogate
	    "\xF4\x90\x80\x80", // beyond U+10FFFF
	    "ok\xF8\x88\x80\x80\x80",
	};
	// One bad sequence replaces the entire result, so the valid "ok" in the last case is lost too.
	for (const char *text : invalid)
		EXPECT_EQ(narrowToWide(text), L"<invalid multibyte string>") << text;
}

TEST_F(Utf8, WideSurrogatesAndRange)
{
	// A pair, as read from a 16-bit wire form, is one code point.
	EXPECT_EQ(wideToNarrow(std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}), "\xF0\x9F\x98\x80");
	// A half without its partner, or a value past U+10FFFF, empties the whole result, including a
	// valid 'a' beside it. hashPassword differs: it substitutes U+FFFD for such values.
	const std::wstring invalid[] = {
	    std::wstring{wchar_t(0xD83D)},
	    std::wstring{L'a', wchar_t(0xDE00)},
	    std::wstring{wchar_t(0xD83D), L'a'},
	    std::wstring{wchar_t(0x110000)},
	};
	for (const std::wstring &text : invalid)
		EXPECT_EQ(wideToNarrow(text), "");
}
} // namespace
