/*
 * Tests the Settings store from single lines up to whole files and command lines. Text enters
 * through parseLine, set, a stream, a config file or argv, is read back through typed getters, and
 * leaves through writeAll or updateConfigFile. Most checks compare the complete written text, so a
 * stray or lost entry shows up as well as a wrong value. Defaults take part in lookups but not in
 * written output. The file tests share a fixture with a temporary directory and a log capture, and
 * they also check what survives a failed save.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/filesizelimit.h"
#include "support/filetext.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/settings.h"

namespace
{

// Gives the set values as "name = value" lines sorted by name, whatever order they were set in.
// Defaults do not appear, so checks on them need get or exists.
std::string written(const Settings &s)
{
	std::ostringstream os;
	s.writeAll(os);
	return os.str();
}

bool exists(const std::string &path)
{
	return std::filesystem::exists(path);
}

} // namespace

TEST(SettingsParseLine, StoresTrimmedNameAndValue)
{
	struct Case {
		const char *line;
		// No value here means that the line must store nothing.
		std::optional<std::pair<std::string, std::string>> stored;
	};
	// The split is at the first equals sign, so "a = b = c" gives the name a and the value "b =
	// c". A # starts a comment just at the front of a line; in "v#c" it belongs to the value.
	const Case cases[] = {
	    {"  port = 30000  ", {{"port", "30000"}}},
	    {"a = b = c", {{"a", "b = c"}}},
	    {"word", {{"word", ""}}},
	    {"k=v#c", {{"k", "v#c"}}},
	    {"\tkey\t=\t\r", {{"key", ""}}},
	    {"# port = 1", std::nullopt},
	    {"", std::nullopt},
	    {" \t\r\n", std::nullopt},
	    {"= x", std::nullopt},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		Settings s;
		// Comments, blanks and lines without a name also return true, so the result does not tell
		// whether something was stored.
		EXPECT_TRUE(s.parseLine(c.line));
		if (!c.stored) {
			EXPECT_EQ(written(s), "");
			continue;
		}
		EXPECT_EQ(written(s), c.stored->first + " = " + c.stored->second + "\n");
	}
}

TEST(SettingsGetters, IntegersTakeTheLeadingNumberAndClamp)
{
	struct Case {
		const char *text;
		s16 s16_value;
		u16 u16_value;
		s32 s32_value;
	};
	// Out-of-range numbers go to the nearest limit and do not wrap: 70000 gives 32767 as s16 and
	// 65535 as u16, and -5 gives 0 as u16. Reading stops at the first character that is not part
	// of the number, so "12abc" is 12. The smallest s32 is written as -2147483647 - 1 because
	// 2147483648 does not fit in an int.
	const Case cases[] = {
	    {"40000", 32767, 40000, 40000},
	    {"-40000", -32768, 0, -40000},
	    {"-5", -5, 0, -5},
	    {"70000", 32767, 65535, 70000},
	    {"12abc", 12, 12, 12},
	    {"", 0, 0, 0},
	    {"  +7", 7, 7, 7},
	    {"99999999999999999999", 32767, 65535, 2147483647},
	    {"-99999999999999999999", -32768, 0, -2147483647 - 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		Settings s;
		s.set("n", c.text);
		EXPECT_EQ(s.getS16("n"), c.s16_value);
		EXPECT_EQ(s.getU16("n"), c.u16_value);
		EXPECT_EQ(s.getS32("n"), c.s32_value);
	}
}

TEST(SettingsGetters, U64BoolAndVectors)
{
	Settings s;
	// The largest u64, which would be cut down if the getter went through a signed type.
	s.set("max", "18446744073709551615");
	s.set("x", "x");
	EXPECT_EQ(s.getU64("max"), 18446744073709551615ull);
	EXPECT_EQ(s.getU64("x"), 0u);

	// Case and surrounding blanks are ignored, but other numbers do not count as true: "2" reads
	// as false.
	const std::pair<const char *, bool> bools[] = {
	    {"YeS", true}, {" 1 ", true}, {"", false}, {"FAlse", false}, {"2", false}};
	for (const auto &b : bools) {
		s.set("b", b.first);
		EXPECT_EQ(s.getBool("b"), b.second) << b.first;
	}

	for (const char *text : {"(1, 2, 4.5)", "(1,2,4.5)"}) {
		s.set("v", text);
		EXPECT_EQ(s.getV3F("v"), v3f(1, 2, 4.5f)) << text;
	}
	s.set("v", "(3, -0.5)");
	EXPECT_EQ(s.getV2F("v"), v2f(3, -0.5f));
	// Components missing from the text read as 0, so "(7" becomes (7, 0, 0).
	s.set("v", "(7");
	EXPECT_EQ(s.getV3F("v"), v3f(7, 0, 0));
}

TEST(SettingsSetters, StoreTextThatReadsBack)
{
	Settings s;
	const v3f v(1.234567f, -98765.43f, 0.000123456f);
	s.setV3F("v", v);
	const v3f back = s.getV3F("v");
	// The text keeps six significant digits, so rounding costs at most 5e-6 of the value. For
	// 1.234567 the text is 1.23457, an error of 0.000003 where about 0.000006 is allowed.
	EXPECT_NEAR(back.X, v.X, 5e-6 * std::fabs(v.X));
	EXPECT_NEAR(back.Y, v.Y, 5e-6 * std::fabs(v.Y));
	EXPECT_NEAR(back.Z, v.Z, 5e-6 * std::fabs(v.Z));
	EXPECT_EQ(s.get("v"), "(1.23457,-98765.4,0.000123456)");

	s.setV2F("w", v2f(0.5f, -2));
	EXPECT_EQ(s.get("w"), "(0.5,-2)");
	// The nearest float to 5.3 is slightly off, and printing it with more digits would show that
	// in the file.
	s.setFloat("f", 5.3f);
	EXPECT_EQ(s.get("f"), "5.3");
	s.setBool("b", false);
	EXPECT_EQ(s.get("b"), "false");
	s.setS32("i", -7);
	EXPECT_EQ(s.get("i"), "-7");
	s.setU64("u", 18446744073709551615ull);
	EXPECT_EQ(s.getU64("u"), 18446744073709551615ull);
}

TEST(Settings, SetValueWinsOverDefaultAndOnlySetValuesAreWritten)
{
	Settings s;
	s.setDefault("a", "default");
	s.setDefault("z", "only default");
	EXPECT_EQ(s.get("a"), "default");
	// Setting a name that already has a default hides the default, and the name then counts as set
	// and is written.
	s.set("a", "set");
	s.set("m", "2");
	EXPECT_EQ(s.get("a"), "set");
	EXPECT_EQ(s.get("z"), "only default");
	EXPECT_EQ(written(s), "a = set\nm = 2\n");
}

TEST(Settings, MissingNameLogsAndThrows)
{
	LogCapture log;
	Settings s;
	try {
		s.get("x");
		// FAIL returns from the test, so it is reached just when get did not throw.
		FAIL() << "no exception";
	} catch (SettingNotFoundException &e) {
		EXPECT_STREQ(e.what(), "Setting not found");
	}
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Settings: Setting not found: \"x\""));
	EXPECT_THROW(s.getS16("x"), SettingNotFoundException);
	EXPECT_THROW(s.getV3F("x"), SettingNotFoundException);
	EXPECT_FALSE(s.exists("x"));
	// Asking about a missing flag gives false, where the getters throw.
	EXPECT_FALSE(s.isFlagSet("x"));

	// A default counts as existing even when its value is empty.
	s.setDefault("d", "");
	EXPECT_TRUE(s.exists("d"));
	s.set("flag", "yes");
	EXPECT_TRUE(s.isFlagSet("flag"));
}

TEST(Settings, UpdateCopiesValuesAndDefaults)
{
	Settings from, to;
	from.set("a", "1");
	from.setDefault("b", "2");
	to.set("a", "old");
	to.set("c", "3");
	// Values of from win, names it lacks survive, and its defaults arrive as defaults: b can be
	// read afterwards but is missing from the written text.
	to.update(from);
	EXPECT_EQ(to.get("a"), "1");
	EXPECT_EQ(to.get("b"), "2");
	EXPECT_EQ(to.get("c"), "3");
	EXPECT_EQ(written(to), "a = 1\nc = 3\n");

	to.update(to); // must neither deadlock nor change anything
	EXPECT_EQ(written(to), "a = 1\nc = 3\n");
}

TEST(Settings, ParseLinesUntilConsumesTheMarkerOnly)
{
	// The marker is recognised despite the blanks around it. Its line is consumed and the stream
	// stops right after it, so the caller can go on with "next = 2".
	std::istringstream is("speed = 1\n  MobArgsEnd \nnext = 2\n");
	Settings s;
	s.parseLinesUntil(is, "MobArgsEnd");
	EXPECT_EQ(written(s), "speed = 1\n");
	std::string line;
	ASSERT_TRUE(std::getline(is, line));
	EXPECT_EQ(line, "next = 2");

	// When no line matches the marker, reading runs to the end of the stream and MobArgsEnd is
	// stored as an ordinary name. The last line counts even without a line end.
	std::istringstream all("a = 1\nMobArgsEnd\nb = 2");
	Settings t;
	t.parseLinesUntil(all, "");
	// Names sort by byte value, so the capital M comes before a.
	EXPECT_EQ(written(t), "MobArgsEnd = \na = 1\nb = 2\n");
}

TEST(Settings, ReadLineIsFalseAtTheEnd)
{
	std::istringstream is("a = 1\n");
	Settings s;
	EXPECT_TRUE(s.readLine(is));
	// False reports that the stream had no further line; the value read before stays.
	EXPECT_FALSE(s.readLine(is));
	EXPECT_EQ(s.get("a"), "1");
}

TEST(Settings, RefusesNamesAndValuesThatWouldInjectLines)
{
	struct Case {
		std::string name, value;
	};
	// Each pair would read back differently from what was set. The value "a\nb = c", for example,
	// would be written as two lines, the second of which sets b.
	const Case cases[] = {
	    {"a", "a\nb = c"}, {"a", "x\ry"}, {"x=y", "1"},  {" x", "1"},   {"x\t", "1"},
	    {"", "1"},         {"#x", "1"},   {"a\nb", "1"}, {"a\rb", "1"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("name \"" + c.name + "\" value \"" + c.value + "\"");
		LogCapture log;
		Settings s;
		EXPECT_FALSE(s.set(c.name, c.value));
		// Defaults obey the same rules, so a bad pair cannot enter by that way either.
		EXPECT_FALSE(s.setDefault(c.name, c.value));
		EXPECT_EQ(written(s), "");
		EXPECT_FALSE(s.exists(c.name));
		EXPECT_FALSE(log.entries().empty());
		// The refusal is logged without the value, which might be a password.
		EXPECT_FALSE(log.textContains(c.value));
	}
}

TEST(Settings, AcceptedEntriesSurviveWriteAndReparse)
{
	// Near misses of the refused pairs: a # that is not first in the name, tabs and spaces inside
	// the text, an equals sign in the value, and bytes outside ASCII.
	const std::pair<const char *, const char *> entries[] = {
	    {"k", "v#c"},      {"a b", "x = y"},         {"empty", ""},   {"x#", "#"},
	    {"t\tin", "a\tb"}, {"\xc3\xbc", "\xc3\x9f"}, {"[end]", "()"},
	};
	Settings s;
	for (const auto &e : entries)
		ASSERT_TRUE(s.set(e.first, e.second)) << e.first;

	std::istringstream is(written(s));
	Settings back;
	// The body is empty because readLine does the work in the condition.
	while (back.readLine(is)) {
	}
	for (const auto &e : entries)
		EXPECT_EQ(back.get(e.first), e.second) << e.first;
	// Comparing the whole text also catches extra entries that the lookups above would miss.
	EXPECT_EQ(written(back), written(s));
}

TEST(Settings, ConcurrentWritersAndReadersStayConsistent)
{
	Settings s;
	s.setDefault("d", "0");
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++) {
		// The thread number is captured by value because the loop changes t while threads run.
		// Each thread writes its own name, so it must read back exactly what it last stored, while
		// writeAll walks over the entries of the others.
		threads.emplace_back([&s, t] {
			const std::string name = "k" + std::to_string(t);
			for (int i = 0; i < 500; i++) {
				s.setS32(name, i);
				EXPECT_EQ(s.getS32(name), i);
				EXPECT_EQ(s.get("d"), "0");
				std::ostringstream os;
				s.writeAll(os);
			}
		});
	}
	// Joining comes before the final check, and before s is destroyed while a thread still refers
	// to it.
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(written(s), "k0 = 499\nk1 = 499\nk2 = 499\nk3 = 499\n");
}

// Gives each test its own path and a log capture lasting the whole test. The path is only a name
// at first: a test that needs the file writes it. The base class is built before the members, so
// conf can use tmp.
class SettingsConfigFile : public TempDirTest
{
protected:
	LogCapture log;
	std::string conf = tmp.sub("voxelund.conf");
};

TEST_F(SettingsConfigFile, RewriteKeepsLayoutReplacesChangedAndAppendsNew)
{
	// The file has no line end after "last = x", so the rewrite must add one before it appends.
	writeFile(conf, "# c\n\nport = 30001\nname=old\nstale = 1\nlast = x");
	Settings s;
	s.set("port", "30001");
	s.set("name", "new");
	s.set("last", "x");
	s.set("zeta", "2");
	s.set("alpha", "1");
	// Having just a default does not keep a line: stale leaves the file because it is not a set
	// value.
	s.setDefault("stale", "1");

	ASSERT_TRUE(s.updateConfigFile(conf));
	EXPECT_EQ(readFile(conf),
	          "# c\n\nport = 30001\nname = new\nlast = x\nalpha = 1\nzeta = 2\n");
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Changing value of \"name\" = \"old\" -> \"new\""));
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Adding \"alpha\" = \"1\""));
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Adding \"zeta\" = \"2\""));
	EXPECT_FALSE(log.textContains("Changing value of \"port\""));
	EXPECT_FALSE(log.textContains("Changing value of \"last\""));
	// No temporary file may be left next to the config file after a save.
	EXPECT_FALSE(exists(conf + ".tmp"));
}

TEST_F(SettingsConfigFile, RewriteWithNothingAppendedKeepsAMissingLineEnd)
{
	// Only the value of b changes and nothing follows it, so the file still ends without a line
	// end.
	writeFile(conf, "a = 1\nb = 2");
	Settings s;
	s.set("a", "1");
	s.set("b", "3");
	ASSERT_TRUE(s.updateConfigFile(conf));
	EXPECT_EQ(readFile(conf), "a = 1\nb = 3");
}

TEST_F(SettingsConfigFile, RewriteOfAMissingFileWritesTheSetValues)
{
	Settings s;
	s.setDefault("d", "x");
	s.set("b", "2");
	s.set("a", "1");
	// A missing file is no error here, unlike in loadConfigFile; it is treated as having no lines
	// to keep.
	ASSERT_TRUE(s.updateConfigFile(conf));
	EXPECT_EQ(readFile(conf), "a = 1\nb = 2\n");
}

TEST_F(SettingsConfigFile, PasswordValuesAreMaskedInTheLog)
{
	writeFile(conf, "default_password = oldsecret\n");
	Settings s;
	s.set("default_password", "newsecret");
	s.set("my_password", "othersecret");
	ASSERT_TRUE(s.updateConfigFile(conf));
	EXPECT_EQ(readFile(conf), "default_password = newsecret\nmy_password = othersecret\n");
	EXPECT_TRUE(
	    log.has(LOGLEVEL_INFO, "Changing value of \"default_password\" = \"***\" -> \"***\""));
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Adding \"my_password\" = \"***\""));
	// The three values share the word "secret", so this one check covers the old and the new
	// texts.
	EXPECT_FALSE(log.textContains("secret"));
}

TEST_F(SettingsConfigFile, FailedWriteKeepsOldFileAndValuesForTheNextSave)
{
	writeFile(conf, "a = 0\n");
	Settings s;
	s.set("a", "1");

	{
		// The limit lasts until the end of this block, so the second save below runs without it.
		FileSizeLimit full(0);
		EXPECT_FALSE(s.updateConfigFile(conf));
	}
	EXPECT_TRUE(log.has(LOGLEVEL_ERROR,
	                    "Error opening configuration file for writing: \"" + conf + "\""));
	EXPECT_EQ(readFile(conf), "a = 0\n");
	// A failed save must not lose the value in memory, or the next save would have nothing to
	// write.
	EXPECT_EQ(s.get("a"), "1");

	ASSERT_TRUE(s.updateConfigFile(conf));
	EXPECT_EQ(readFile(conf), "a = 1\n");
	EXPECT_FALSE(exists(conf + ".tmp"));
}

TEST_F(SettingsConfigFile, UnreadableFileIsNeitherLoadedNorReplaced)
{
	// A directory with the config file's name exists but cannot be read as a file. It must not be
	// taken for a missing file and replaced; the file inside shows that it survived.
	ASSERT_TRUE(std::filesystem::create_directory(conf));
	writeFile(conf + "/inside", "keep");
	Settings s;
	s.set("a", "1");

	EXPECT_FALSE(s.updateConfigFile(conf));
	EXPECT_TRUE(
	    log.has(LOGLEVEL_ERROR,
	            "updateConfigFile(): Error reading configuration file: \"" + conf + "\""));
	EXPECT_EQ(readFile(conf + "/inside"), "keep");
	EXPECT_FALSE(exists(conf + ".tmp"));

	EXPECT_FALSE(s.loadConfigFile(conf));
	EXPECT_TRUE(log.has(LOGLEVEL_ERROR, "Error opening configuration file \"" + conf + "\""));
}

TEST_F(SettingsConfigFile, UnwritableDirectoryKeepsTheOldFile)
{
	// Root ignores the missing write permission, so the save would succeed and the test would
	// prove nothing.
	if (geteuid() == 0)
		GTEST_SKIP() << "root writes into read-only directories";
	const std::string dir = tmp.sub("ro");
	const std::string path = dir + "/voxelund.conf";
	ASSERT_TRUE(std::filesystem::create_directory(dir));
	writeFile(path, "a = 0\n");
	// Without write permission on the directory no new file can be created beside the old one.
	ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
	Settings s;
	s.set("a", "1");

	EXPECT_FALSE(s.updateConfigFile(path));
	// Restored before the checks so that the temporary directory can be removed afterwards.
	chmod(dir.c_str(), 0755);
	EXPECT_EQ(readFile(path), "a = 0\n");
	EXPECT_FALSE(exists(path + ".tmp"));
	EXPECT_EQ(s.get("a"), "1");
	EXPECT_TRUE(log.has(LOGLEVEL_ERROR,
	                    "Error opening configuration file for writing: \"" + path + "\""));
}

TEST_F(SettingsConfigFile, RewriteKeepsTheFilePermissions)
{
	writeFile(conf, "a = 0\n");
	// Readable by the owner alone; a replacement file created with default permissions could open
	// the settings to other users.
	ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
	Settings s;
	s.set("a", "1");
	ASSERT_TRUE(s.updateConfigFile(conf));
	struct stat st;
	ASSERT_EQ(stat(conf.c_str(), &st), 0);
	// The mask strips the file type bits, leaving the permissions to compare.
	EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsConfigFile, LoadParsesEveryLineAndReportsAMissingFile)
{
	// The comment line is skipped, the carriage return is trimmed from x, and the bare word
	// becomes a name with an empty value.
	writeFile(conf, "# port = 1\n  name = x \r\nbare\n");
	Settings s;
	ASSERT_TRUE(s.loadConfigFile(conf));
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Parsing configuration file: \"" + conf + "\""));
	EXPECT_EQ(written(s), "bare = \nname = x\n");

	const std::string missing = tmp.sub("missing.conf");
	EXPECT_FALSE(s.loadConfigFile(missing));
	EXPECT_TRUE(
	    log.has(LOGLEVEL_ERROR, "Error opening configuration file \"" + missing + "\""));
}

TEST(SettingsCommandLine, ParsesAgainstTheAllowedOptions)
{
	struct Case {
		std::vector<const char *> args;
		bool result;
		const char *stored;
		// Null means that the test expects no particular error text.
		const char *error;
	};
	// An option that takes a value takes the next argument as it stands, so "--port --server"
	// stores "--server" as the port. The last of repeated options wins. Options accepted before an
	// error stay stored, as "--server foo" shows.
	const Case cases[] = {
	    {{}, true, "", nullptr},
	    {{"--server"}, true, "server = true\n", nullptr},
	    {{"--port", "--server"}, true, "port = --server\n", nullptr},
	    {{"--port", "1", "--port", "2"}, true, "port = 2\n", nullptr},
	    {{"--port"}, false, "", "Invalid command-line parameter \"port\": missing value"},
	    {{"port"}, false, "", "Invalid command-line parameter \"port\": --<option> expected."},
	    {{"--bogus"}, false, "", "Unknown command-line parameter \"--bogus\""},
	    {{"--server", "foo"},
	     false,
	     "server = true\n",
	     "Invalid command-line parameter \"foo\": --<option> expected."},
	    {{"--port", "a\nb"}, false, "", nullptr},
	};
	const AllowedOptions allowed = {
	    {"port", OptionSpec(OptionValueType::String, "port to use")},
	    {"server", OptionSpec(OptionValueType::Flag)},
	};
	for (const Case &c : cases) {
		std::string trace;
		for (const char *a : c.args)
			trace += std::string(a) + " ";
		SCOPED_TRACE(trace);
		// The first argument is the program name, which the parser must skip.
		std::vector<const char *> argv = {"voxelund"};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		LogCapture log;
		Settings s;
		EXPECT_EQ(s.readCommandLine(static_cast<int>(argv.size()), argv.data(), allowed),
		          c.result);
		EXPECT_EQ(written(s), c.stored);
		if (c.error) {
			EXPECT_TRUE(log.has(LOGLEVEL_ERROR, c.error));
		}
		if (c.result) {
			// Complaints have a space before the quoted name while the acceptance message has a
			// colon, so the latter does not match here.
			EXPECT_FALSE(log.textContains("command-line parameter \""));
		}
	}
}

TEST(SettingsCommandLine, LogsAcceptedOptions)
{
	LogCapture log;
	Settings s;
	const char *argv[] = {"voxelund", "--port", "30001"};
	// A default OptionSpec describes an option that takes a value, so "30001" is consumed with
	// "--port".
	ASSERT_TRUE(s.readCommandLine(3, argv, {{"port", OptionSpec()}}));
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Valid command-line parameter: \"port\" = \"30001\""));
	EXPECT_TRUE(s.readCommandLine(1, argv, {}));
	// With a count of 0 the null argv must not be read.
	EXPECT_TRUE(s.readCommandLine(0, nullptr, {}));
}
