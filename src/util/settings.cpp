/*
 * Keeps two maps of text, set values and defaults, and converts to other types only on the way in
 * or out. Reads go through get(), which tries the set values first; the typed getters then convert
 * the text it returns. Setters, parsed lines and the command line all end in store(), which checks
 * name and value before it takes the mutex. Saving reads the old file first, merges it with the
 * set values and replaces the file under the mutex, and logs the changes after releasing it.
 */
#include "util/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <vector>

#include "util/exceptions.h"
#include "util/filesys.h"
#include "util/log.h"
#include "util/string.h"

Settings g_settings;

namespace
{

bool isBlank(char c)
{
	return c == ' ' || c == '\t';
}

// Refuses names that splitLine would read back differently. With '=' allowed, the name "a=b" set
// to "c" would return as "a" with the value "b = c".
bool isAcceptedName(const std::string &name)
{
	// The empty test comes first because front() and back() need a character to read.
	if (name.empty() || name[0] == '#' || isBlank(name.front()) || isBlank(name.back()))
		return false;
	return name.find_first_of("=\r\n") == std::string::npos;
}

// An '=' is fine here, since splitLine cuts at the first one only. An empty value is accepted too.
bool isAcceptedValue(const std::string &value)
{
	return value.find_first_of("\r\n") == std::string::npos;
}

// A refused name may itself hold a line end; keep it from splitting the log line.
std::string escapeLineEnds(const std::string &text)
{
	std::string out;
	for (char c : text) {
		if (c == '\n')
			out += "\\n";
		else if (c == '\r')
			out += "\\r";
		else
			out += c;
	}
	return out;
}

// The name matches in any letter case and at any position. An empty value also shows as "***", so
// the log does not reveal whether one is set.
std::string loggedValue(const std::string &name, const std::string &value)
{
	if (lowercase(name).find("password") != std::string::npos)
		return "***";
	return value;
}

// Splits a "name = value" line; false for lines that hold no setting.
bool splitLine(const std::string &line, std::string &name, std::string &value)
{
	std::string trimmed = trim(line);
	if (trimmed.empty() || trimmed[0] == '#')
		return false;
	size_t eq = trimmed.find('=');
	name = trim(trimmed.substr(0, eq));
	// Without an '=' the whole line is the name and the value is empty. The npos case needs its
	// own branch because npos + 1 wraps to 0 and would make the whole line the value.
	value = eq == std::string::npos ? std::string() : trim(trimmed.substr(eq + 1));
	return !name.empty();
}

// strtoll saturates instead of overflowing, so huge texts clamp cleanly.
template <typename T> T leadingInteger(const std::string &text)
{
	// Clamping happens in long long before the cast, so T's range must fit in it. For u16, "70000"
	// gives 65535, "-5" gives 0 and "12abc" gives 12.
	long long v = std::strtoll(text.c_str(), nullptr, 10);
	v = std::max<long long>(v, std::numeric_limits<T>::min());
	v = std::min<long long>(v, std::numeric_limits<T>::max());
	return static_cast<T>(v);
}

struct TextLine {
	std::string text;
	std::string end; // "\n", or empty for a last line without a line end
};

// False on a read error: rewriting from part of the old text would lose the rest.
bool readConfigLines(const std::string &path, std::vector<TextLine> &lines)
{
	// Binary mode leaves a '\r' in the text, so comment lines keep it. Setting lines lose it when
	// splitLine trims them.
	std::ifstream is(path, std::ios::binary);
	if (!is.good()) {
		infostream << "updateConfigFile(): Error opening configuration file for reading: \""
		           << path << "\"" << std::endl;
		// A file that does not open counts as having no lines, so a first save writes just the set
		// values.
		return true;
	}
	std::string text;
	// getline reaches eof on a line only when no line end follows it, which marks an unterminated
	// last line. Text ending in "\n" yields no extra empty line.
	while (std::getline(is, text))
		lines.push_back({text, is.eof() ? "" : "\n"});
	if (!is.bad())
		return true;
	errorstream << "updateConfigFile(): Error reading configuration file: \"" << path << "\""
	            << std::endl;
	return false;
}

void appendSetting(std::string &out, const std::string &name, const std::string &value,
                   const std::string &end)
{
	out += name;
	out += " = ";
	out += value;
	out += end;
}

std::string quoted(const std::string &text)
{
	return "\"" + text + "\"";
}

// The old lines with set values in place, then the set values the file did not hold.
// Lines of names that have only a default now are dropped. Log lines go to `notes`, so
// the caller can write them without holding its mutex.
std::string mergeConfigText(const std::vector<TextLine> &old_lines,
                            const std::map<std::string, std::string> &values,
                            std::vector<std::string> &notes)
{
	std::string out;
	std::set<std::string> written;
	for (const TextLine &line : old_lines) {
		std::string name, old_value;
		if (!splitLine(line.text, name, old_value)) {
			out += line.text + line.end;
			continue;
		}
		auto it = values.find(name);
		// This drops every name missing from `values`, with or without a default. Load a file
		// before updating it if its settings must survive.
		if (it == values.end())
			continue;
		// Only a changed value is noted, but the line is rewritten either way, so "a=1" becomes "a
		// = 1".
		if (old_value != it->second)
			notes.push_back("Changing value of " + quoted(name) + " = " +
			                quoted(loggedValue(name, old_value)) + " -> " +
			                quoted(loggedValue(name, it->second)));
		appendSetting(out, name, it->second, line.end);
		// Remembered so the second loop does not append the name again. A name that stands twice
		// in the file gets the current value on both lines.
		written.insert(name);
	}
	for (const auto &entry : values) {
		if (written.count(entry.first) != 0)
			continue;
		notes.push_back("Adding " + quoted(entry.first) + " = " +
		                quoted(loggedValue(entry.first, entry.second)));
		// The last kept line may lack a line end. Without this, "# note" followed by a new setting
		// would become one long comment.
		if (!out.empty() && out.back() != '\n')
			out += '\n';
		appendSetting(out, entry.first, entry.second, "\n");
	}
	return out;
}

} // namespace

std::string Settings::get(const std::string &name) const
{
	{
		// The text is copied out while the mutex is held, so another thread setting the same name
		// cannot disturb the result.
		JMutexAutoLock lock(m_mutex);
		auto it = m_settings.find(name);
		if (it != m_settings.end())
			return it->second;
		it = m_defaults.find(name);
		if (it != m_defaults.end())
			return it->second;
	}
	// Logged without the lock: a log output may itself read settings.
	infostream << "Settings: Setting not found: \"" << name << "\"" << std::endl;
	throw SettingNotFoundException("Setting not found");
}

bool Settings::exists(const std::string &name) const
{
	JMutexAutoLock lock(m_mutex);
	return m_settings.count(name) != 0 || m_defaults.count(name) != 0;
}

bool Settings::getBool(const std::string &name) const
{
	// Text that is_yes does not know, such as "on", reads as false without an error.
	return is_yes(get(name));
}

bool Settings::isFlagSet(const std::string &name) const
{
	// Catching the exception needs one lookup, where exists() followed by getBool() would take the
	// lock twice. A missing name still leaves the log line from get().
	try {
		return getBool(name);
	} catch (SettingNotFoundException &) {
		return false;
	}
}

f32 Settings::getFloat(const std::string &name) const
{
	return stringToFloat(get(name));
}

s32 Settings::getS32(const std::string &name) const
{
	return leadingInteger<s32>(get(name));
}

s16 Settings::getS16(const std::string &name) const
{
	return leadingInteger<s16>(get(name));
}

u16 Settings::getU16(const std::string &name) const
{
	return leadingInteger<u16>(get(name));
}

u64 Settings::getU64(const std::string &name) const
{
	// leadingInteger clamps to long long, which cannot hold the upper half of the u64 range, so a
	// stream does the conversion.
	std::istringstream is(get(name));
	is.imbue(std::locale::classic());
	u64 value = 0;
	is >> value;
	return value;
}

v2f Settings::getV2F(const std::string &name) const
{
	StringTokenizer t(get(name));
	v2f v(0, 0);
	// Drops the text before the bracket and moves past it. If there is no bracket, this consumes
	// everything and both components become 0.
	t.next("(");
	v.X = stringToFloat(t.next(","));
	v.Y = stringToFloat(t.next(")"));
	return v;
}

v3f Settings::getV3F(const std::string &name) const
{
	StringTokenizer t(get(name));
	v3f v(0, 0, 0);
	t.next("(");
	v.X = stringToFloat(t.next(","));
	v.Y = stringToFloat(t.next(","));
	// For "(1,2)" the call for Y returns "2)", which converts to 2, and this one finds the end and
	// gives 0.
	v.Z = stringToFloat(t.next(")"));
	return v;
}

// The one checked way into either map. `map` must belong to this object, because only this
// object's mutex is taken.
bool Settings::store(Map &map, const std::string &name, const std::string &value)
{
	if (!isAcceptedName(name) || !isAcceptedValue(value)) {
		// Names the setting but not its value, so a refused password stays out of the log.
		errorstream << "Settings: refused setting \"" << escapeLineEnds(name) << "\""
		            << std::endl;
		return false;
	}
	JMutexAutoLock lock(m_mutex);
	map[name] = value;
	return true;
}

bool Settings::set(const std::string &name, const std::string &value)
{
	return store(m_settings, name, value);
}

// `value` must not be null, since a std::string cannot be built from it.
bool Settings::set(const std::string &name, const char *value)
{
	return set(name, std::string(value));
}

bool Settings::setBool(const std::string &name, bool value)
{
	return set(name, value ? "true" : "false");
}

// The text has six significant digits, so 1234567 is stored as "1.23457e+06" and reads back as
// 1234570.
bool Settings::setFloat(const std::string &name, f32 value)
{
	return set(name, floatToString(value));
}

bool Settings::setS32(const std::string &name, s32 value)
{
	return set(name, intToString(value));
}

bool Settings::setU64(const std::string &name, u64 value)
{
	return set(name, std::to_string(value));
}

bool Settings::setV2F(const std::string &name, v2f value)
{
	return set(name, "(" + floatToString(value.X) + "," + floatToString(value.Y) + ")");
}

bool Settings::setV3F(const std::string &name, v3f value)
{
	return set(name, "(" + floatToString(value.X) + "," + floatToString(value.Y) + "," +
	                     floatToString(value.Z) + ")");
}

// Leaves a set value of the same name in force. Defaults are not saved, because writeAll and
// updateConfigFile use m_settings alone.
bool Settings::setDefault(const std::string &name, const std::string &value)
{
	return store(m_defaults, name, value);
}

void Settings::update(const Settings &other)
{
	// Going on with the same object would take its mutex twice.
	if (&other == this)
		return;
	JMutexAutoLock lock(m_mutex);
	JMutexAutoLock other_lock(other.m_mutex);
	// Written without store(), since these entries were checked when they entered the other
	// object. Names found only here stay.
	for (const auto &entry : other.m_settings)
		m_settings[entry.first] = entry.second;
	for (const auto &entry : other.m_defaults)
		m_defaults[entry.first] = entry.second;
}

bool Settings::parseLine(const std::string &line)
{
	std::string name, value;
	if (splitLine(line, name, value))
		set(name, value);
	// A refused entry is logged by store() but does not change the result, so false from readLine
	// can only mean the stream ran out.
	return true;
}

void Settings::parseLinesUntil(std::istream &is, const std::string &end)
{
	std::string line;
	while (std::getline(is, line)) {
		// Tested on trimmed text before parsing, so an indented end mark or one followed by '\r'
		// still matches.
		if (!end.empty() && trim(line) == end)
			return;
		parseLine(line);
	}
}

bool Settings::readLine(std::istream &is)
{
	std::string line;
	if (!std::getline(is, line))
		return false;
	return parseLine(line);
}

void Settings::writeAll(std::ostream &os) const
{
	// Held for the whole loop, so the output shows one state of the map.
	JMutexAutoLock lock(m_mutex);
	for (const auto &entry : m_settings)
		os << entry.first << " = " << entry.second << "\n";
}

bool Settings::loadConfigFile(const std::string &path)
{
	std::ifstream is(path);
	if (is.good()) {
		infostream << "Parsing configuration file: \"" << path << "\"" << std::endl;
		std::string line;
		// Lines are stored as they are read, so a read error partway leaves the earlier ones set.
		while (std::getline(is, line))
			parseLine(line);
		// A directory opens but cannot be read.
		if (!is.bad())
			return true;
	}
	errorstream << "Error opening configuration file \"" << path << "\"" << std::endl;
	return false;
}

bool Settings::updateConfigFile(const std::string &path)
{
	infostream << "Updating configuration file: \"" << path << "\"" << std::endl;
	std::vector<TextLine> old_lines;
	if (!readConfigLines(path, old_lines))
		return false;

	std::vector<std::string> notes;
	bool ok;
	{
		// Held through the write so that two saves cannot mix their temporary files.
		JMutexAutoLock lock(m_mutex);
		ok = fs::writeFileReplacing(path, mergeConfigText(old_lines, m_settings, notes));
	}
	for (const std::string &note : notes)
		infostream << note << std::endl;
	if (!ok)
		errorstream << "Error opening configuration file for writing: \"" << path << "\""
		            << std::endl;
	return ok;
}

bool Settings::readCommandLine(int argc, const char *const argv[], const AllowedOptions &allowed)
{
	// The body advances `i`, once for the option and once more for its value. With "port" taking a
	// value and "server" a flag, "--port 30000 --server" stores "30000" and "true".
	for (int i = 1; i < argc;) {
		const std::string arg = argv[i++];
		if (arg.compare(0, 2, "--") != 0) {
			errorstream << "Invalid command-line parameter \"" << arg
			            << "\": --<option> expected." << std::endl;
			return false;
		}
		const std::string name = arg.substr(2);
		auto spec = allowed.find(name);
		if (spec == allowed.end()) {
			errorstream << "Unknown command-line parameter \"" << arg << "\""
			            << std::endl;
			return false;
		}
		std::string value = "true";
		if (spec->second.type != OptionValueType::Flag) {
			if (i >= argc) {
				errorstream << "Invalid command-line parameter \"" << name
				            << "\": missing value" << std::endl;
				return false;
			}
			// Taken as it stands, even when it begins with "--".
			value = argv[i++];
		}
		// Stored before it is logged, so a refused value never reaches the log.
		if (!set(name, value))
			return false;
		infostream << "Valid command-line parameter: \"" << name << "\" = \""
		           << loggedValue(name, value) << "\"" << std::endl;
	}
	return true;
}
