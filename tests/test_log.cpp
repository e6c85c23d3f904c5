/*
 * Text written to the level streams must come out as whole lines, stamped with time, level and
 * thread name, and reach the outputs registered for that level. Many tests put up a LogCapture,
 * write on a short-lived thread that is joined, and then compare what the capture collected;
 * others use small outputs of their own to watch the delivery itself. Registration is shared
 * between threads and tests, so an output has to be off the list before its object goes out of
 * scope.
 */
#include <atomic>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/filetext.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "util/debug.h"
#include "util/log.h"
#include "util/thread.h"

namespace
{

// Runs `fn` on a fresh thread: its own pending lines, and no registered name.
void onNewThread(const std::function<void()> &fn)
{
	std::thread t(fn);
	// Joining here keeps whatever `fn` captured by reference alive while it runs, and lets the
	// caller check results at once.
	t.join();
}

// The line after its "HH:MM:SS" stamp; a malformed stamp fails the test.
std::string afterTimestamp(const std::string &line)
{
	// A pattern: ':' must match itself and '0' stands for one digit, so "12:34:56: INFO[main]: x"
	// gives ": INFO[main]: x". The length test comes first, as a shorter line must not be indexed.
	const std::string shape = "00:00:00";
	bool ok = line.size() >= shape.size();
	for (size_t i = 0; ok && i < shape.size(); i++)
		ok = shape[i] == ':' ? line[i] == ':' : isdigit((unsigned char)line[i]) != 0;
	EXPECT_TRUE(ok) << line;
	return ok ? line.substr(shape.size()) : line;
}

struct AssemblyCase {
	const char *name;
	std::vector<std::string> writes;
	std::vector<std::string> expected;
};

} // namespace

TEST(Log, LineAssembly)
{
	const AssemblyCase cases[] = {
	    {"text then terminator", {"abc", "\n"}, {"abc"}},
	    {"empty lines dropped", {"\n\n"}, {}},
	    {"CR LF counts once", {"a\r\nb\n"}, {"a", "b"}},
	    {"lone CR ends a line", {"x\ry"}, {"x"}},
	    {"pieces join", {"ab", "c", "d\nef", "\n"}, {"abcd", "ef"}},
	    {"unterminated waits", {"pending"}, {}},
	};
	for (const AssemblyCase &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture capture;
		// Each case needs its own thread: "lone CR ends a line" leaves "y" pending, and on a
		// shared thread the next case would begin with "yabcd".
		onNewThread([&] {
			for (const std::string &w : c.writes)
				infostream << w;
		});
		EXPECT_EQ(capture.texts(), c.expected);
	}
}

TEST(Log, SingleCharactersAndFormattedValues)
{
	LogCapture capture;
	onNewThread([] {
		// put() passes a bare character and the numbers arrive formatted, yet all must join one
		// pending line. std::endl adds a flush after the newline, which must not produce a second
		// entry.
		infostream.put('h');
		infostream << 'i' << ' ' << 42 << ' ' << 1.5f << std::endl;
	});
	EXPECT_EQ(capture.texts(), std::vector<std::string>{"hi 42 1.5"});
}

TEST(Log, PendingTextIsSentByLaterTerminator)
{
	LogCapture capture;
	onNewThread([&] {
		infostream << "abc";
		// Checked on the writing thread, between the two writes, because the pending text belongs
		// to that thread.
		EXPECT_TRUE(capture.texts().empty());
		infostream << "\n";
	});
	EXPECT_EQ(capture.texts(), std::vector<std::string>{"abc"});
}

TEST(Log, PendingLinesArePerThread)
{
	LogCapture capture;
	// Takes the threads through a fixed order: 1 means "other-" is pending, 2 lets its thread
	// finish the line. With one buffer for all threads, the text written in between would come out
	// as "other-mine".
	std::atomic<int> step{0};
	std::thread other([&] {
		infostream << "other-";
		step = 1;
		while (step != 2)
			std::this_thread::yield();
		infostream << "end\n";
	});
	while (step != 1)
		std::this_thread::yield();
	onNewThread([] { infostream << "mine\n"; });
	step = 2;
	other.join();
	EXPECT_EQ(capture.texts(), (std::vector<std::string>{"mine", "other-end"}));
}

TEST(Log, LineFormatAndThreadName)
{
	LogCapture capture;
	onNewThread([] {
		registerLogThread("main");
		infostream << "abc\n";
		unregisterLogThread();
		errorstream << "anonymous\n";
	});
	onNewThread([] { actionstream << "never named\n"; });
	const std::vector<std::string> lines = capture.lines();
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(afterTimestamp(lines[0]), ": INFO[main]: abc");
	EXPECT_EQ(afterTimestamp(lines[1]), ": ERROR[(unknown thread)]: anonymous");
	EXPECT_EQ(afterTimestamp(lines[2]), ": ACTION[(unknown thread)]: never named");
}

TEST(Log, LaterNameReplacesEarlier)
{
	LogCapture capture;
	onNewThread([] {
		registerLogThread("first");
		registerLogThread("second");
		infostream << "x\n";
		unregisterLogThread();
	});
	ASSERT_EQ(capture.lines().size(), 1u);
	EXPECT_EQ(afterTimestamp(capture.lines()[0]), ": INFO[second]: x");
}

TEST(Log, EachStreamWritesItsLevel)
{
	struct {
		// A function rather than a reference, so that the stream is looked up on the thread that
		// writes to it.
		std::ostream &(*stream)();
		LogLevel level;
		const char *name;
	} const cases[] = {
	    {[]() -> std::ostream & { return errorstream; }, LOGLEVEL_ERROR, "ERROR"},
	    {[]() -> std::ostream & { return actionstream; }, LOGLEVEL_ACTION, "ACTION"},
	    {[]() -> std::ostream & { return infostream; }, LOGLEVEL_INFO, "INFO"},
	    {[]() -> std::ostream & { return verbosestream; }, LOGLEVEL_VERBOSE, "VERBOSE"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture capture;
		onNewThread([&] { c.stream() << "t\n"; });
		const std::vector<LogCapture::Entry> entries = capture.entries();
		ASSERT_EQ(entries.size(), 1u);
		EXPECT_EQ(entries[0].level, c.level);
		EXPECT_NE(entries[0].line.find(std::string(": ") + c.name + "["),
		          std::string::npos);
		EXPECT_EQ(entries[0].text, "t");
	}
}

TEST(Log, LevelNames)
{
	const std::pair<int, const char *> cases[] = {
	    {0, "ERROR"},   {1, "ACTION"},          {2, "INFO"},
	    {3, "VERBOSE"}, {4, "(unknown level)"}, {-1, "(unknown level)"},
	};
	for (const auto &c : cases)
		EXPECT_STREQ(logLevelName(c.first), c.second) << c.first;
}

TEST(Log, RegistrationDecidesLevelsReceived)
{
	const std::vector<LogLevel> all = {LOGLEVEL_ERROR, LOGLEVEL_ACTION, LOGLEVEL_INFO,
	                                   LOGLEVEL_VERBOSE};
	struct {
		const char *name;
		std::function<void(ILogOutput *)> reg;
		std::vector<LogLevel> expected;
	} const cases[] = {
	    {"up to ACTION",
	     [](ILogOutput *o) { registerLogOutputUpToLevel(o, LOGLEVEL_ACTION); },
	     {LOGLEVEL_ERROR, LOGLEVEL_ACTION}},
	    {"one level",
	     [](ILogOutput *o) { registerLogOutput(o, LOGLEVEL_INFO); },
	     {LOGLEVEL_INFO}},
	    {"all levels", [](ILogOutput *o) { registerLogOutputAllLevels(o); }, all},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Registered for nothing at first; the case's call decides.
		LogCapture capture(LOGLEVEL_ERROR);
		unregisterLogOutput(&capture);
		c.reg(&capture);
		// One line per level in ascending order, so `received` can be compared directly: up to
		// ACTION (1) takes ERROR (0) and ACTION.
		for (LogLevel level : all)
			dispatchLogLine(level, "x");
		std::vector<LogLevel> received;
		for (const LogCapture::Entry &e : capture.entries())
			received.push_back(e.level);
		EXPECT_EQ(received, c.expected);

		// A single call must undo the registration at every level the case asked for.
		unregisterLogOutput(&capture);
		capture.clear();
		for (LogLevel level : all)
			dispatchLogLine(level, "after");
		EXPECT_TRUE(capture.entries().empty());
		registerLogOutput(&capture, LOGLEVEL_ERROR);
	}
}

TEST(Log, UnregisterRemovesOneEntryPerLevel)
{
	// The constructor registers once and the next call adds a second entry for the same level, so
	// one line arrives twice. Unregistering drops one of the two, and the other still delivers.
	LogCapture capture(LOGLEVEL_ERROR);
	registerLogOutput(&capture, LOGLEVEL_ERROR);
	dispatchLogLine(LOGLEVEL_ERROR, "twice");
	EXPECT_EQ(capture.texts().size(), 2u);

	unregisterLogOutput(&capture);
	capture.clear();
	dispatchLogLine(LOGLEVEL_ERROR, "once");
	EXPECT_EQ(capture.texts(), std::vector<std::string>{"once"});
}

namespace
{

// Records which of the three operations was called, in order.
class CallOrderOutput : public ILogOutput
{
public:
	void printLog(LogLevel level, const std::string &text) override
	{
		calls.push_back("level,text:" + std::to_string(level) + "," + text);
	}
	void printLog(const std::string &line, LogLevel level) override
	{
		calls.push_back("line,level:" + afterTimestamp(line) + "," + std::to_string(level));
	}
	void printLog(const std::string &line) override
	{
		calls.push_back("line:" + afterTimestamp(line));
	}

	// Has no lock: it is filled on the logging thread and read after that thread was joined.
	std::vector<std::string> calls;
};

} // namespace

TEST(Log, OperationsCalledInSlotOrder)
{
	CallOrderOutput out;
	registerLogOutput(&out, LOGLEVEL_ACTION);
	onNewThread([] { dispatchLogLine(LOGLEVEL_ACTION, "go"); });
	unregisterLogOutput(&out);
	EXPECT_EQ(out.calls, (std::vector<std::string>{
	                         "line:: ACTION[(unknown thread)]: go",
	                         "line,level:: ACTION[(unknown thread)]: go,1",
	                         "level,text:1,go",
	                     }));
}

TEST(Log, OutputMayUnregisterItselfWhileCalled)
{
	// Overriding one printLog would hide the other overloads, so the using-declaration brings them
	// back.
	struct SelfRemoving : ILogOutput {
		using ILogOutput::printLog;
		void printLog(const std::string &) override
		{
			calls++;
			unregisterLogOutput(this);
		}
		int calls = 0;
	} out;
	// Registered after the output that removes itself, so a shifting list would skip it.
	registerLogOutput(&out, LOGLEVEL_ERROR);
	LogCapture after(LOGLEVEL_ERROR);
	// The first line makes `out` leave the list during delivery, so it needs no unregistering here
	// and `calls` stays at 1 for the second.
	dispatchLogLine(LOGLEVEL_ERROR, "one");
	dispatchLogLine(LOGLEVEL_ERROR, "two");
	EXPECT_EQ(out.calls, 1);
	EXPECT_EQ(after.texts(), (std::vector<std::string>{"one", "two"}));
}

namespace
{

class PieceWriter : public SimpleThread
{
public:
	PieceWriter(std::string name, int lines) : m_name(std::move(name)), m_lines(lines) {}

protected:
	void *Thread() override
	{
		// The name holds only while the body runs. Each line goes out in five separate insertions,
		// which gives the other writers many chances to cut in.
		runThreadBody(m_name.c_str(), nullptr, [this] {
			for (int i = 0; i < m_lines; i++)
				infostream << "line " << i << " from " << m_name << "\n";
		});
		infostream << "after body\n";
		return nullptr;
	}

private:
	std::string m_name;
	int m_lines;
};

} // namespace

TEST(Log, ConcurrentWritersGetWholeNamedLines)
{
	const int kLines = 2000;
	LogCapture capture(LOGLEVEL_INFO);
	std::vector<std::unique_ptr<PieceWriter>> writers;
	// Names must keep a single digit, because the check below takes just one character after
	// "writer".
	for (int i = 0; i < 4; i++)
		writers.push_back(
		    std::make_unique<PieceWriter>("writer" + std::to_string(i), kLines));
	for (auto &w : writers)
		ASSERT_TRUE(w->Start());
	for (auto &w : writers)
		w->stopAndWait();

	std::map<std::string, int> next_index;
	int after_body = 0;
	for (const std::string &line : capture.lines()) {
		const std::string rest = afterTimestamp(line);
		if (rest == ": INFO[(unknown thread)]: after body") {
			after_body++;
			continue;
		}
		const std::string prefix = ": INFO[writer";
		ASSERT_EQ(rest.compare(0, prefix.size(), prefix), 0) << line;
		const std::string name = "writer" + rest.substr(prefix.size(), 1);
		const std::string expected = ": INFO[" + name + "]: line " +
		                             std::to_string(next_index[name]++) + " from " + name;
		EXPECT_EQ(rest, expected);
	}
	// The order check alone would miss lines lost at the end; the totals catch those.
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(next_index["writer" + std::to_string(i)], kLines);
	// Each name is gone once its body has returned.
	EXPECT_EQ(after_body, 4);
}

TEST(LogOutputs, StderrOutputWritesLineAndNewline)
{
	StderrLogOutput out;
	registerLogOutput(&out, LOGLEVEL_ACTION);
	// Started just before the write, so the result is this one line; the output itself has to add
	// the newline.
	testing::internal::CaptureStderr();
	onNewThread([] { actionstream << "to stderr\n"; });
	const std::string err = testing::internal::GetCapturedStderr();
	unregisterLogOutput(&out);
	EXPECT_EQ(afterTimestamp(err), ": ACTION[(unknown thread)]: to stderr\n");
}

TEST(LogOutputs, DstreamNoStderrOutputWritesDebugFileOnly)
{
	TempDir tmp;
	const std::string path = tmp.sub("debug.txt");
	// Begins before initDebugStreams, which prints its own message to stderr.
	testing::internal::CaptureStderr();
	initDebugStreams(path.c_str(), false);
	DstreamNoStderrLogOutput out;
	registerLogOutput(&out, LOGLEVEL_ACTION);
	onNewThread([] { actionstream << "to file\n"; });
	// Unregistered first, so nothing is logged to a closed stream; closed before reading, so that
	// the file is complete.
	unregisterLogOutput(&out);
	deinitDebugStreams();
	const std::string err = testing::internal::GetCapturedStderr();

	EXPECT_EQ(err, "Debug streams initialized, disable_stderr=0\n");
	const std::string file = readFile(path);
	const std::string banner_end = "Debug streams initialized, disable_stderr=0\n";
	const size_t pos = file.find(banner_end);
	ASSERT_NE(pos, std::string::npos);
	EXPECT_EQ(afterTimestamp(file.substr(pos + banner_end.size())),
	          ": ACTION[(unknown thread)]: to file\n");
}
