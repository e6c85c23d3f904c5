// Text utilities shared by settings, logging, inventories and the front end: trimming,
// yes/no flags, tokenizers, UTF-8 narrow<->wide conversion and number formatting.
#pragma once

#include <string>
#include <vector>

// Narrow text is UTF-8 bytes; wide text holds one code point per wchar_t (a surrogate
// pair read from a 16-bit wire form is also accepted by wideToNarrow). Number<->text
// conversions use the classic locale, whatever the process locale.

// Without leading and trailing spaces, tabs, CR and LF.
std::string trim(const std::string &text);
// A-Z turned into a-z; every other byte unchanged.
std::string lowercase(const std::string &text);
// True for "y", "yes", "true" or "1" after trim and lowercase.
bool is_yes(const std::string &text);

// The leading decimal number (optional white space and sign, then digits); 0 when there is
// none. Values beyond the int range saturate.
int stringToInt(const std::string &text);
// The number at the start of the text (leading white space skipped); 0 when there is none.
float stringToFloat(const std::string &text);
std::string intToString(int i);
// Default stream formatting: six significant digits, exponent form when very large or small.
std::string floatToString(float f);

// UTF-8 to wide; invalid UTF-8 gives "<invalid multibyte string>".
std::wstring narrowToWide(const std::string &text);
// Wide to UTF-8; a lone surrogate or a value above U+10FFFF gives "".
std::string wideToNarrow(const std::wstring &text);

// True when every byte of `text` occurs in `allowed` (always true for an empty text).
bool allCharsAllowed(const std::string &text, const std::string &allowed);
// Replaces every `from` in `text` by `to`, in place.
void replaceChar(std::string &text, char from, char to);
// Fields between separators; "" gives none, a final separator adds no empty field.
std::vector<std::wstring> splitWideString(const std::wstring &text, wchar_t separator);

// The local time as "HH:MM:SS".
std::string timeOfDayString();

// Walks a copy of a text field by field. An object of one thread.
template <typename Char> class BasicStringTokenizer
{
public:
	typedef std::basic_string<Char> String;

	explicit BasicStringTokenizer(const String &text) : m_text(text), m_pos(0) {}

	void start(const String &text)
	{
		m_text = text;
		m_pos = 0;
	}

	// The text up to the next `delimiter` (or to the end, also for an empty delimiter),
	// moving past it; the empty text once at the end.
	String next(const String &delimiter)
	{
		if (atEnd())
			return String();
		typename String::size_type end =
		    delimiter.empty() ? String::npos : m_text.find(delimiter, m_pos);
		const bool found = end != String::npos;
		if (!found)
			end = m_text.size();
		String field = m_text.substr(m_pos, end - m_pos);
		m_pos = found ? end + delimiter.size() : m_text.size();
		return field;
	}

	// Moves past every following character that occurs in `chars`.
	void skipOver(const String &chars)
	{
		while (!atEnd() && chars.find(m_text[m_pos]) != String::npos)
			m_pos++;
	}

	bool atEnd() const { return m_pos >= m_text.size(); }

private:
	String m_text;
	typename String::size_type m_pos;
};

typedef BasicStringTokenizer<char> StringTokenizer;
typedef BasicStringTokenizer<wchar_t> WideStringTokenizer;
