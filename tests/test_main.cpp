// The executable as a user runs it: the command line, the configuration files, the port,
// the world directory, debug.txt, the log on standard error and the exit codes. Each run
// gets its own installed tree; a server counts as ready once a peer got its id from it.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "network/connection.h"
#include "network/socket.h"
#include "program.h"
#include "support/childprocess.h"
#include "support/filetext.h"
#include "support/serverfixture.h"
#include "support/tempdir.h"
#include "util/constants.h"
#include "version.h"

namespace
{

namespace stdfs = std::filesystem;

constexpr u32 GAME_PROTOCOL_ID = 0x4f457403;
// Both limits are hit only when something is wrong: peerGetsId() returns as soon as the peer has
// its id or the child has ended, so a long limit does not slow a passing run.
constexpr int START_DEADLINE_MS = 30000;
constexpr int EXIT_DEADLINE_MS = 30000;

// The usage test compares this list with the whole of standard error, so the order of the options
// and the indentation of the help texts count. An option added to the program needs its line here
// too.
const std::vector<std::string> USAGE = {
    "Allowed options:",
    "  --address <value>",
    "  --config <value>",
    "      Load configuration from specified file",
    "  --disable-unittests",
    "  --dstream-on-stderr",
    "  --enable-unittests",
    "  --help",
    "  --info-on-stderr",
    "  --map-dir <value>",
    "  --port <value>",
    "  --random-input",
    "  --server",
    "      Run server directly",
    "  --speedtests",
};

// Plain concatenation that resolves nothing: a ".." stays in the result, and the expected messages
// below rely on that because they are compared as text.
std::string join(const std::string &dir, const std::string &name)
{
	return dir + DIR_DELIM + name;
}

// A UDP socket bound to a port on every address until it goes.
class BoundPort
{
public:
	// With port 0 the system picks an unused port, and getsockname() reads back which one it was.
	// For a fixed port, check bound() before relying on the object, since a failed bind raises no
	// error here.
	explicit BoundPort(u16 port = 0) : m_fd(socket(AF_INET, SOCK_DGRAM, 0))
	{
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_ANY);
		sa.sin_port = htons(port);
		m_bound = bind(m_fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0;
		socklen_t len = sizeof(sa);
		getsockname(m_fd, reinterpret_cast<sockaddr *>(&sa), &len);
		m_port = ntohs(sa.sin_port);
	}
	~BoundPort() { close(m_fd); }
	// A copy would close the same descriptor a second time.
	BoundPort(const BoundPort &) = delete;
	BoundPort &operator=(const BoundPort &) = delete;

	bool bound() const { return m_bound; }
	u16 port() const { return m_port; }

private:
	int m_fd;
	bool m_bound = false;
	u16 m_port = 0;
};

// The temporary lives until the end of the return statement, so its socket is closed again when
// the caller gets the number and the server under test can bind that port. The number is not
// reserved in the meantime.
u16 freePort()
{
	return BoundPort().port();
}

// A peer on 127.0.0.1 that got its id from a server on `port` before the deadline (or
// before `child` ended).
bool peerGetsId(u16 port, ChildProcess &child)
{
	initializeSockets();
	con::Connection con(GAME_PROTOCOL_ID, 30.0f, nullptr);
	con.setTimeoutMs(20);
	con.Connect(Address(127, 0, 0, 1, port));
	const auto deadline =
	    std::chrono::steady_clock::now() + std::chrono::milliseconds(START_DEADLINE_MS);
	// Watching the child as well as the clock ends the wait at once when the server exits early,
	// for example on a configuration error.
	while (std::chrono::steady_clock::now() < deadline && child.running()) {
		if (con.IsConnected())
			return true;
		// Receive() is called to let the handshake go on; whatever data arrives is dropped.
		// Running out of data is the normal case while the server starts, so that exception only
		// leads to the next round.
		try {
			u16 peer_id;
			SharedBuffer<u8> data;
			con.Receive(peer_id, data);
		} catch (con::NoIncomingDataException &) {
		}
	}
	// Asked once more because the id may have come with the last Receive(), just before the
	// deadline passed or the child ended.
	return con.IsConnected();
}

// A stamped log line "HH:MM:SS: LEVEL[thread]: text" becomes "LEVEL[thread]: text"; raw
// debug-stream lines stay as they are.
std::vector<std::string> unstampedLines(const std::string &text)
{
	// The bracketed thread name is required for a match. "12:34:56: INFO[main]: x" becomes
	// "INFO[main]: x", but "12:34:56: INFO: event_handler(): ..." has no "[thread]" and keeps its
	// time, which is why the pattern for that line starts with "<time>".
	static const std::regex stamp("^[0-9]{2}:[0-9]{2}:[0-9]{2}: ([A-Z]+\\[[^\\]]*\\]: .*)$");
	std::vector<std::string> lines;
	std::istringstream is(text);
	std::string line;
	std::smatch m;
	// getline() drops the newline, so a final newline adds no empty entry and an empty text gives
	// an empty list.
	while (std::getline(is, line))
		lines.push_back(std::regex_match(line, m, stamp) ? m[1].str() : line);
	return lines;
}

// `pattern` with "<time>" standing for "HH:MM:SS".
bool matches(const std::string &line, const std::string &pattern)
{
	// Escaping has to come before "<time>" is replaced, or the brackets and braces of the time
	// expression would be escaped as well. "<" and ">" are not in the escaped set, so the
	// placeholder survives the first step: "INFO[main]: <time>: " turns into "INFO\[main\]:
	// [0-9]{2}:[0-9]{2}:[0-9]{2}: ".
	static const std::regex special("[.^$|()\\[\\]{}*+?\\\\]");
	std::string re = std::regex_replace(pattern, special, "\\$&");
	re = std::regex_replace(re, std::regex("<time>"), "[0-9]{2}:[0-9]{2}:[0-9]{2}");
	// regex_match() needs the whole line to fit, so a pattern cannot be just the beginning of a
	// line.
	return std::regex_match(line, std::regex(re));
}

// Whether the patterns match lines in their order, other lines between them allowed.
::testing::AssertionResult inOrder(const std::vector<std::string> &lines,
                                   const std::vector<std::string> &patterns)
{
	size_t at = 0;
	for (const std::string &pattern : patterns) {
		while (at < lines.size() && !matches(lines[at], pattern))
			at++;
		if (at == lines.size())
			return ::testing::AssertionFailure()
			       << "missing, or out of order: " << pattern;
		// Stepping past the matched line keeps it from serving two patterns: a ruler line listed
		// twice must also be logged twice.
		at++;
	}
	return ::testing::AssertionSuccess();
}

// The search resumes one character after the last hit, so overlapping hits count separately: "aa"
// is found twice in "aaa".
size_t countOf(const std::string &text, const std::string &part)
{
	size_t n = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
		n++;
	return n;
}

// Builds a line as unstampedLines() leaves it, without the time; error() does the same for the
// other level.
std::string info(const std::string &text)
{
	return "INFO[main]: " + text;
}

std::string error(const std::string &text)
{
	return "ERROR[main]: " + text;
}

// The first list is taken by value, so a shared one such as USAGE is extended only in the copy.
std::vector<std::string> plus(std::vector<std::string> lines, const std::vector<std::string> &more)
{
	lines.insert(lines.end(), more.begin(), more.end());
	return lines;
}

struct RunResult {
	int exit_code = 0;
	// A peer got its id from the server on the probed port.
	bool bound = false;
	// Standard error, log lines without their time stamps.
	std::vector<std::string> lines;
	// What the run appended to debug.txt in its working directory.
	std::string debug;
};

// Tests fill this by position, as in {0, SIGINT, 300} or just {port}, so a new member belongs at
// the end. In a direct run() a probe_port of 0 means that nobody connects and no signal is sent.
struct RunOptions {
	// For a server run: the port a peer tries; the run is then stopped by `stop_signal`.
	u16 probe_port = 0;
	int stop_signal = SIGINT;
	// Time the server runs after it became ready.
	int run_ms = 0;
};

// `<t>/inst/bin/voxelund` (a copy of the built program) with `<t>/inst/data`, run in `<t>/run`.
class ProgramTest : public ::testing::Test
{
protected:
	// Lays out a new tree for each test, so no world, configuration or debug.txt carries over from
	// another test. Runs within one test share the tree, and several tests depend on that.
	ProgramTest() : inst(t.sub("inst")), run_dir(t.sub("run"))
	{
		stdfs::create_directories(join(inst, "bin"));
		stdfs::create_directories(run_dir);
		stdfs::copy_file(VOXELUND_BINARY, join(join(inst, "bin"), "voxelund"));
		installData();
		// The directory must exist by now, because canonical() throws on a missing path. Symbolic
		// links in the temporary path are resolved here since the program's printed paths are
		// compared as text, while `userdata` keeps its unresolved ".." for the same reason.
		bin = stdfs::canonical(join(inst, "bin")).string();
		userdata = join(bin, "..");
		// The messages for the two default configuration files, in the order they are tried:
		// `<t>/inst/bin/../voxelund.conf`, which is in the installed tree, then
		// `<t>/inst/bin/../../voxelund.conf`, which is next to it in `<t>`.
		c1 = error("Error opening configuration file \"" + join(userdata, "voxelund.conf") +
		           "\"");
		c2 = error("Error opening configuration file \"" +
		           join(join(userdata, ".."), "voxelund.conf") + "\"");
	}

	// The project's data; until it ships a builtin.lua, one that creates the tables the
	// engine reads.
	void installData()
	{
		const std::string data = std::string(VOXELUND_SOURCE_DIR) + DIR_DELIM + "data";
		if (stdfs::exists(join(data, "builtin.lua"))) {
			// Through this link `<t>/inst/data` is the project's own directory, so a test must not
			// write below it.
			stdfs::create_directory_symlink(data, join(inst, "data"));
			return;
		}
		stdfs::create_directories(join(inst, "data"));
		writeFile(join(join(inst, "data"), "builtin.lua"), MINIMAL_BUILTIN_LUA);
	}

	// The early lines up to the build-information line.
	std::vector<std::string> earlyLines(bool dstream_on_stderr = false) const
	{
		std::vector<std::string> lines = {
		    "signal_handler_init()",
		    "Using relative paths (RUN_IN_PLACE)",
		    "path_data = " + join(bin, join("..", "data")),
		    "path_userdata = " + userdata,
		};
		// Without the option this line goes to debug.txt alone, where it reads disable_stderr=1.
		if (dstream_on_stderr)
			lines.push_back("Debug streams initialized, disable_stderr=0");
		// BUILD_INFO is joined to the text by the preprocessor, so it has to stay a string
		// literal.
		lines.push_back("ACTION[main]: voxelund with SER_FMT_VER_HIGHEST=21, " BUILD_INFO);
		return lines;
	}

	// Starts the program in `run_dir` and waits for it to end. With a probe port it first waits
	// for a peer to get in, lets the server run on for run_ms and signals it; without one the
	// program has to end by itself within EXIT_DEADLINE_MS.
	RunResult run(const std::vector<std::string> &args, const RunOptions &options = {})
	{
		const std::string debug_path = join(run_dir, "debug.txt");
		// Runs of one test append to the same debug.txt, so the earlier text is measured here and
		// cut off below. A missing file reads as empty.
		const std::string before = readFile(debug_path);
		RunResult r;
		{
			ChildProcess child(join(join(inst, "bin"), "voxelund"), args, run_dir,
			                   t.sub("stderr.txt"));
			if (options.probe_port != 0) {
				// The signal is sent even if no peer got in; the run then still ends and `bound`
				// stays false for the test to check.
				r.bound = peerGetsId(options.probe_port, child);
				usleep(options.run_ms * 1000);
				child.signal(options.stop_signal);
			}
			r.exit_code = child.wait(EXIT_DEADLINE_MS);
		}
		r.lines = unstampedLines(readFile(t.sub("stderr.txt")));
		// substr() throws if the file has become shorter than before, so a run that truncated
		// debug.txt would fail here.
		r.debug = readFile(debug_path).substr(before.size());
		return r;
	}

	// A dedicated server on a free port, stopped once ready.
	RunResult serve(std::vector<std::string> args = {}, RunOptions options = {})
	{
		// A caller that sets probe_port itself gets no "--port" added and must pass a matching one
		// in `args`.
		if (options.probe_port == 0) {
			options.probe_port = freePort();
			args.insert(args.end(), {"--port", std::to_string(options.probe_port)});
		}
		args.insert(args.begin(), "--server");
		return run(args, options);
	}

	// The world files in `dir`; the map seed, "" when they are not all there.
	std::string worldSeed(const std::string &dir)
	{
		const std::string meta = readFile(join(dir, "map_meta.txt"));
		std::smatch m;
		// The seed counts only when it is directly followed by the end marker, as in "seed =
		// 42\n[end_of_params]", which gives "42". The regex search comes first in the chain, so
		// `m` is filled whenever the rest holds. Two incomplete worlds both give "", so a test
		// that compares seeds must also check that one is not empty.
		const bool complete =
		    std::regex_search(meta, m,
		                      std::regex("seed = ([0-9]+)\n\\[end_of_params\\]")) &&
		    readFile(join(dir, "env_meta.txt")).find("EnvArgsEnd") != std::string::npos &&
		    stdfs::is_regular_file(join(dir, "auth.txt")) &&
		    stdfs::is_regular_file(join(dir, "ipban.txt")) &&
		    stdfs::is_directory(join(dir, "players"));
		return complete ? m[1].str() : "";
	}

	// The world used when neither the option nor a setting names a directory.
	std::string defaultWorld() const { return join(inst, "world"); }

	// Stays ahead of the strings: members are built in the order of declaration, and the
	// initialisers of `inst` and `run_dir` call t.sub().
	TempDir t;
	std::string inst, run_dir, bin, userdata, c1, c2;
};

} // namespace

TEST_F(ProgramTest, UsageAndBadCommandLinesDoNothingElse)
{
	// Arguments are judged from left to right. "--bogus --help" exits with 1 and "--help --bogus"
	// with 0, though both print the same reason ahead of the usage.
	const struct {
		std::vector<std::string> args;
		int exit_code;
		std::string reason;
	} rows[] = {
	    {{"--help"}, 0, ""},
	    {{"--server", "--help"}, 0, ""},
	    {{"--bogus"}, 1, "Unknown command-line parameter \"--bogus\""},
	    {{"--bogus", "--help"}, 1, "Unknown command-line parameter \"--bogus\""},
	    {{"--help", "--bogus"}, 0, "Unknown command-line parameter \"--bogus\""},
	    {{"foo"}, 1, "Invalid command-line parameter \"foo\": --<option> expected."},
	    {{"--server", "--port"}, 1, "Invalid command-line parameter \"port\": missing value"},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.args.front() + (row.args.size() > 1 ? " " + row.args[1] : ""));
		const RunResult r = run(row.args);
		EXPECT_EQ(r.exit_code, row.exit_code);
		EXPECT_EQ(r.lines, row.reason.empty() ? USAGE : plus({error(row.reason)}, USAGE));
		// The captured standard error lies in `<t>`, not in `run_dir`, so an empty `run_dir` does
		// show that the program wrote nothing there.
		EXPECT_TRUE(stdfs::is_empty(run_dir)) << "no debug.txt";
		EXPECT_FALSE(stdfs::exists(defaultWorld()));
	}
}

TEST_F(ProgramTest, UnreadableConfigFileEndsTheRun)
{
	const std::string missing = t.sub("none.conf");
	const std::string dir = t.sub("conf.d");
	const std::string unreadable = t.sub("mode000.conf");
	stdfs::create_directories(dir);
	// The content is valid, so only the file mode can make this path fail.
	writeFile(unreadable, "port = 1\n");
	chmod(unreadable.c_str(), 0);
	std::vector<std::string> paths = {missing, dir};
	// File modes do not stop root from reading, so as root this file would load and the server
	// would start instead of failing.
	if (geteuid() != 0)
		paths.push_back(unreadable);
	for (const std::string &path : paths) {
		SCOPED_TRACE(path);
		const RunResult r = run({"--server", "--config", path});
		EXPECT_EQ(r.exit_code, 1);
		EXPECT_EQ(r.lines,
		          plus(earlyLines(),
		               {error("Error opening configuration file \"" + path + "\""),
		                error("Could not read configuration from \"" + path + "\"")}));
		// The count stays at one in each round because `r.debug` holds only what that run
		// appended.
		EXPECT_EQ(countOf(r.debug, "voxelund with SER_FMT_VER_HIGHEST"), 1u);
		EXPECT_FALSE(stdfs::exists(defaultWorld()));
	}
}

TEST_F(ProgramTest, FreshServerCreatesItsWorldAndQuitsOnCtrlC)
{
	const u16 port = freePort();
	const RunResult r = run({"--server", "--port", std::to_string(port)}, {port});
	EXPECT_EQ(r.exit_code, 0);
	EXPECT_TRUE(r.bound);
	// Compared as a whole: by default the info lines must stay off standard error and appear only
	// in debug.txt, which is searched below.
	EXPECT_EQ(r.lines, plus(earlyLines(), {c1, c2}));

	// rfind() with position 0 can match only at the start, so this tests a prefix.
	EXPECT_EQ(r.debug.rfind("\n\n-------------\n  Separator  \n-------------\n\n", 0), 0u);
	// The quitting line carries two times. The log's own stamp has been removed, and the "<time>"
	// left in the pattern is part of the message.
	EXPECT_TRUE(inOrder(unstampedLines(r.debug),
	                    {"Debug streams initialized, disable_stderr=1",
	                     info("Server: Started on port " + std::to_string(port)),
	                     info("Running dedicated server"),
	                     "<time>: INFO: event_handler(): Ctrl+C, Close Event, Logoff Event or "
	                     "Shutdown Event, shutting down.",
	                     info("<time>:  dedicated_server_loop(): Quitting."),
	                     info("Server: Saving players")}));
	EXPECT_NE(worldSeed(defaultWorld()), "");
	// Neither a failed search for a configuration file nor the shutdown may create one.
	for (const std::string &dir : {inst, bin, t.path(), run_dir})
		EXPECT_FALSE(stdfs::exists(join(dir, "voxelund.conf"))) << dir;
}

TEST_F(ProgramTest, SecondRunContinuesTheWorld)
{
	const RunResult first = serve();
	const std::string seed = worldSeed(defaultWorld());
	// Must be read before the second run, which writes the same file again.
	const std::string env1 = readFile(join(defaultWorld(), "env_meta.txt"));
	// The 0 leaves the choice of port to serve(); the last figure keeps the server running for
	// another 300 ms.
	const RunResult second = serve({}, {0, SIGINT, 300});
	EXPECT_EQ(first.exit_code, 0);
	EXPECT_EQ(second.exit_code, 0);
	EXPECT_TRUE(second.bound);
	EXPECT_NE(seed, "");
	EXPECT_EQ(worldSeed(defaultWorld()), seed);

	const std::regex game_time("game_time = ([0-9]+)");
	std::smatch m1, m2;
	const std::string env2 = readFile(join(defaultWorld(), "env_meta.txt"));
	ASSERT_TRUE(std::regex_search(env1, m1, game_time));
	ASSERT_TRUE(std::regex_search(env2, m2, game_time));
	// The stored time is a whole number, so a short run may leave it unchanged; it must only never
	// go back.
	EXPECT_GE(std::stoul(m2[1].str()), std::stoul(m1[1].str()));
	EXPECT_EQ(
	    countOf(readFile(join(run_dir, "debug.txt")), "voxelund with SER_FMT_VER_HIGHEST"), 2u);
}

// Binds the fixed default port; the CTest registration runs these one at a time.
TEST_F(ProgramTest, DefaultPortWithoutOrWithZeroPort)
{
	{
		// The braces close this socket before the first server starts; otherwise the test itself
		// would hold the port.
		BoundPort probe(DEFAULT_PORT);
		if (!probe.bound())
			GTEST_SKIP() << "another program holds UDP port 30000";
	}
	// Both rounds use the same tree, so the second one starts on the world left by the first.
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"--server", "--port", "0"},
	      std::vector<std::string>{"--server"}}) {
		SCOPED_TRACE(args.size());
		const RunResult r = run(args, {DEFAULT_PORT});
		EXPECT_EQ(r.exit_code, 0);
		EXPECT_TRUE(r.bound);
		EXPECT_NE(worldSeed(defaultWorld()), "");
	}
}

TEST_F(ProgramTest, PortComesFromTheOptionOrTheFirstConfigFileThatLoads)
{
	const std::string near_conf = join(inst, "voxelund.conf");
	const std::string far_conf = t.sub("voxelund.conf");
	const std::string my_conf = t.sub("my.conf");
	const u16 p1 = freePort(), p2 = freePort(), p3 = freePort(), p4 = freePort();
	const auto portLine = [](u16 port) { return "port = " + std::to_string(port) + "\n"; };
	// `c_lines` holds the messages for candidates tried before one loads. With only the far file
	// present that is `c1`; with the near file or "--config" it is empty.
	const struct {
		const char *name;
		bool near, far;
		std::vector<std::string> args;
		u16 expected;
		std::vector<std::string> c_lines;
	} rows[] = {
	    {"both candidates", true, true, {"--disable-unittests"}, p1, {}},
	    {"second candidate", false, true, {}, p2, {c1}},
	    {"option beats file", true, false, {"--port", std::to_string(p3)}, p3, {}},
	    {"--config", true, true, {"--config", my_conf}, p4, {}},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.name);
		// remove() does not throw on a missing file, so each row starts without the files of the
		// row before.
		stdfs::remove(near_conf);
		stdfs::remove(far_conf);
		if (row.near)
			writeFile(near_conf, portLine(p1));
		if (row.far)
			writeFile(far_conf, portLine(p2));
		writeFile(my_conf, portLine(p4));
		std::vector<std::string> args = row.args;
		args.insert(args.begin(), "--server");
		const RunResult r = run(args, {row.expected});
		EXPECT_EQ(r.exit_code, 0);
		EXPECT_TRUE(r.bound);
		const std::vector<std::string> early = plus(earlyLines(), row.c_lines);
		ASSERT_GE(r.lines.size(), early.size());
		EXPECT_EQ(std::vector<std::string>(r.lines.begin(), r.lines.begin() + early.size()),
		          early);
		// The search must stop at the first file that loads, so the message that would have come
		// next has to be absent: `c1` when nothing failed, `c2` when the near file was missing.
		EXPECT_TRUE(std::find(r.lines.begin(), r.lines.end(),
		                      row.c_lines.empty() ? c1 : c2) == r.lines.end());
		// The candidates stay as they were.
		EXPECT_EQ(readFile(near_conf), row.near ? portLine(p1) : "");
		EXPECT_EQ(readFile(far_conf), row.far ? portLine(p2) : "");
	}
}

TEST_F(ProgramTest, WorldDirectoryFromOptionThenSettingNeverEmpty)
{
	const std::string w1 = t.sub("w1");
	const std::string w2 = t.sub("w2");
	// The setting stays in place for the first two runs: the option overrides it in one, and it
	// takes effect in the other.
	writeFile(join(inst, "voxelund.conf"), "map-dir = " + w2 + "\n");
	EXPECT_EQ(serve({"--map-dir", w1}).exit_code, 0);
	EXPECT_NE(worldSeed(w1), "");
	EXPECT_FALSE(stdfs::exists(w2));
	EXPECT_EQ(serve().exit_code, 0);
	EXPECT_NE(worldSeed(w2), "");
	EXPECT_FALSE(stdfs::exists(defaultWorld()));

	// With the setting gone, an empty option value must lead to the default world and not to an
	// empty path.
	stdfs::remove(join(inst, "voxelund.conf"));
	EXPECT_EQ(serve({"--map-dir", ""}).exit_code, 0);
	EXPECT_NE(worldSeed(defaultWorld()), "");
}

TEST_F(ProgramTest, DebugStreamOnStandardError)
{
	const RunResult r = serve({"--dstream-on-stderr"});
	EXPECT_EQ(r.exit_code, 0);
	const std::vector<std::string> early = earlyLines(true);
	// Only the beginning is compared, because further debug-stream lines may follow. The length is
	// asserted first so that the range below stays inside the list.
	ASSERT_GE(r.lines.size(), early.size());
	EXPECT_EQ(std::vector<std::string>(r.lines.begin(), r.lines.begin() + early.size()), early);
	EXPECT_NE(r.debug.find("Debug streams initialized, disable_stderr=0"), std::string::npos);
}

TEST_F(ProgramTest, InfoOnStandardErrorWithTheOtherOptionsAndSigterm)
{
	const u16 port = freePort();
	const RunResult r =
	    run({"--server", "--port", std::to_string(port), "--info-on-stderr",
	         "--enable-unittests", "--speedtests", "--random-input", "--address", "10.0.0.1"},
	        {port, SIGTERM});
	EXPECT_EQ(r.exit_code, 0);
	EXPECT_TRUE(r.bound);
	EXPECT_TRUE(
	    inOrder(r.lines,
	            {info("run_tests() started"), info("run_tests() passed"),
	             info("Server: Started on port " + std::to_string(port)), info("<time>: "),
	             info("========================"), info("Running dedicated server"),
	             info("========================"), info("<time>: Player info:"),
	             info("<time>:  dedicated_server_loop(): Quitting."),
	             info("Server: Saving players"), info("Server: Saving environment metadata")}));
	// inOrder() accepts extra lines, so a repeated player list has to be ruled out by counting.
	EXPECT_EQ(std::count_if(r.lines.begin(), r.lines.end(),
	                        [](const std::string &line) {
		                        return line.find("Player info:") != std::string::npos;
	                        }),
	          1);
	EXPECT_NE(worldSeed(defaultWorld()), "");
}

TEST_F(ProgramTest, ProfilerPrintedAtItsInterval)
{
	const auto profilerLines = [](const RunResult &r) {
		return std::count(r.lines.begin(), r.lines.end(), info("Profiler:"));
	};
	writeFile(join(inst, "voxelund.conf"), "profiler_print_interval = 0.2\n");
	const RunResult printed = serve({"--info-on-stderr"}, {0, SIGINT, 700});
	EXPECT_EQ(printed.exit_code, 0);
	// One print within the 700 ms is enough, so a slow machine does not fail the test.
	EXPECT_GE(profilerLines(printed), 1);
	// A non-zero sleep figure after a "Profiler:" line.
	const std::regex sleep_line("INFO\\[main\\]:   dedicated server sleep: [- ]*([0-9.e+-]+)");
	bool after_header = false, nonzero = false;
	for (const std::string &line : printed.lines) {
		std::smatch m;
		// Stays true once a header has been seen, so the sleep figure may come any number of lines
		// later.
		after_header = after_header || line == info("Profiler:");
		if (after_header && std::regex_match(line, m, sleep_line) &&
		    std::stod(m[1].str()) > 0)
			nonzero = true;
	}
	EXPECT_TRUE(nonzero);

	stdfs::remove(join(inst, "voxelund.conf"));
	const RunResult quiet = serve({"--info-on-stderr"}, {0, SIGINT, 700});
	EXPECT_EQ(quiet.exit_code, 0);
	EXPECT_EQ(profilerLines(quiet), 0);
}

TEST_F(ProgramTest, BusyPortEndsTheRunAndLosesNothing)
{
	ASSERT_EQ(serve().exit_code, 0);
	const std::string auth = join(defaultWorld(), "auth.txt");
	// Known content replaces what the first run wrote, so any rewrite by the failing run shows up.
	writeFile(auth, "alice::interact,shout\n");
	const std::string seed = worldSeed(defaultWorld());

	// Lives to the end of the test and so keeps the port taken while the server tries to bind it.
	BoundPort held;
	ASSERT_TRUE(held.bound());
	const RunResult r = run({"--server", "--port", std::to_string(held.port())});
	EXPECT_EQ(r.exit_code, 1);
	EXPECT_FALSE(r.lines.empty());
	EXPECT_EQ(r.lines.back(), error("Socket error (port already in use?) on port " +
	                                std::to_string(held.port()) + ": Failed to bind socket"));
	EXPECT_EQ(worldSeed(defaultWorld()), seed);
	EXPECT_EQ(readFile(auth), "alice::interact,shout\n");
	EXPECT_TRUE(stdfs::is_empty(join(defaultWorld(), "players")));
	// The failure must be reported before the server loop starts, and without an assertion or a
	// stack dump.
	for (const char *absent : {"Running dedicated server", "Assertion", "Debug stacks:"})
		EXPECT_EQ(r.debug.find(absent), std::string::npos) << absent;
}

TEST_F(ProgramTest, BrokenModEndsTheRunWithItsError)
{
	const std::string world = t.sub("w");
	const std::string mod = join(join(world, "worldmods"), "broken");
	stdfs::create_directories(mod);
	const std::string init = join(mod, "init.lua");
	writeFile(init, "this is not lua (\n");
	// No peer is tried, since the server has to end by itself while loading its mods.
	const RunResult r =
	    run({"--server", "--port", std::to_string(freePort()), "--map-dir", world});
	EXPECT_EQ(r.exit_code, 1);
	EXPECT_TRUE(inOrder(r.lines, {error("Server: Failed to load and run " + init)}));
	// Other error lines may come before it, but the last one must be the ModError that ended the
	// run.
	std::string last_error;
	for (const std::string &line : r.lines)
		if (line.rfind("ERROR[", 0) == 0)
			last_error = line;
	EXPECT_EQ(last_error, error("ModError: Failed to load and run " + init));
	EXPECT_EQ(r.debug.find("Assertion"), std::string::npos);
}

TEST_F(ProgramTest, WithoutServerTheMissingClientIsReported)
{
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"--port", std::to_string(freePort())},
	      std::vector<std::string>{"--speedtests"}}) {
		SCOPED_TRACE(args.front());
		const RunResult r = run(args);
		EXPECT_EQ(r.exit_code, 1);
		// Both configuration candidates are tried before the missing client is reported, hence
		// `c1` and `c2` ahead of it.
		EXPECT_EQ(r.lines, plus(earlyLines(), {c1, c2,
		                                       error("This build has no client yet; "
		                                             "run with --server")}));
		EXPECT_NE(r.debug, "");
	}
}

TEST_F(ProgramTest, ReadOnlyWorkingDirectoryRunsWithoutDebugFile)
{
	if (geteuid() == 0)
		GTEST_SKIP() << "file modes do not bind root";
	// Only debug.txt is affected: the world lies under `inst`, which stays writable.
	chmod(run_dir.c_str(), 0555);
	const u16 port = freePort();
	const RunResult r = run({"--server", "--port", std::to_string(port)}, {port});
	chmod(run_dir.c_str(), 0755);
	EXPECT_EQ(r.exit_code, 0);
	EXPECT_TRUE(r.bound);
	EXPECT_EQ(r.lines, plus(earlyLines(), {c1, c2}));
	EXPECT_FALSE(stdfs::exists(join(run_dir, "debug.txt")));
	EXPECT_NE(worldSeed(defaultWorld()), "");
}
