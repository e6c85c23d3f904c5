// Key-value store for the configuration (g_settings) and for small text records
// (map, environment and player metadata): set values over defaults, typed access,
// the "name = value" text form, the configuration file and the command line.
#pragma once

#include <istream>
#include <map>
#include <ostream>
#include <string>

#include "util/irrlichttypes.h"
#include "util/jthread.h"

enum class OptionValueType : u8 {
	String = 0, // the option takes the next argument as its value
	Flag = 1,   // the option alone means "true"
};

// One allowed command-line option. `help` is a constant text for the usage output, or null.
struct OptionSpec {
	OptionSpec(OptionValueType type_ = OptionValueType::String, const char *help_ = nullptr)
	    : type(type_), help(help_)
	{
	}
	OptionValueType type;
	const char *help;
};

// Option name without the leading "--" -> its spec.
using AllowedOptions = std::map<std::string, OptionSpec>;

// Every operation locks the object's own mutex, so one instance may be shared by threads.
// Names may not be empty, start with '#', have blanks at either edge or contain '=', CR or LF;
// values may not contain CR or LF. Setters refuse such entries (nothing stored, false returned),
// so every stored entry survives writeAll and re-parsing (blanks at a value's edges are trimmed
// when read back).
class Settings
{
public:
	Settings() = default;
	Settings(const Settings &) = delete;
	Settings &operator=(const Settings &) = delete;

	// The set value, else the default; throws SettingNotFoundException when neither exists.
	std::string get(const std::string &name) const;
	bool exists(const std::string &name) const;
	bool getBool(const std::string &name) const;
	// getBool, but false for a missing name instead of throwing.
	bool isFlagSet(const std::string &name) const;
	f32 getFloat(const std::string &name) const;
	// The leading decimal integer of the text (0 when there is none), clamped to the type.
	s32 getS32(const std::string &name) const;
	s16 getS16(const std::string &name) const;
	u16 getU16(const std::string &name) const;
	u64 getU64(const std::string &name) const;
	// Read from "(x, y)" and "(x, y, z)"; missing components are 0.
	v2f getV2F(const std::string &name) const;
	v3f getV3F(const std::string &name) const;

	// Each returns false, storing nothing, when the name or value is refused.
	bool set(const std::string &name, const std::string &value);
	bool set(const std::string &name, const char *value);
	bool setBool(const std::string &name, bool value);
	bool setFloat(const std::string &name, f32 value);
	bool setS32(const std::string &name, s32 value);
	bool setU64(const std::string &name, u64 value);
	bool setV2F(const std::string &name, v2f value);
	bool setV3F(const std::string &name, v3f value);
	bool setDefault(const std::string &name, const std::string &value);

	// Copies the other's values and defaults over this object's; locks this, then other.
	void update(const Settings &other);

	// One "name = value" line into the set values; blank, comment and nameless lines are
	// ignored. Always returns true.
	bool parseLine(const std::string &line);
	// Parses lines up to the end of the stream or a line whose trimmed text equals `end`
	// (when `end` is not empty); that line is consumed, not parsed.
	void parseLinesUntil(std::istream &is, const std::string &end);
	// Parses one line; false when the stream had no line left.
	bool readLine(std::istream &is);
	// Writes the set values (never the defaults) as "name = value" lines in name order.
	void writeAll(std::ostream &os) const;

	// Parses every line of the file; false (and an error line) when it cannot be opened or
	// read.
	bool loadConfigFile(const std::string &path);
	// Rewrites the file keeping its comments, blank lines and key order, with the set values
	// in place and new ones appended. Written through a temporary file renamed over the old
	// one; on failure (also when the old file cannot be read) the old file and the values in
	// memory stay and false is returned, so a later call can retry. Values of names holding
	// "password" are logged as ***.
	bool updateConfigFile(const std::string &path);
	// Stores "--name value" and "--flag" arguments (from the second on) as set values.
	// Logs the reason and returns false at the first bad argument (a value holding a line end
	// included); earlier ones stay stored.
	bool readCommandLine(int argc, const char *const argv[], const AllowedOptions &allowed);

private:
	using Map = std::map<std::string, std::string>;

	bool store(Map &map, const std::string &name, const std::string &value);

	Map m_settings;
	Map m_defaults;
	mutable JMutex m_mutex;
};

// The process-wide configuration.
extern Settings g_settings;
