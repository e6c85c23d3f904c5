/*
 * Checks the debug output streams, the per-thread stacks of named scopes and the report written by
 * a failed assertion. initDebugStreams directs the streams to a file and, unless disabled, to
 * standard error; DebugStackScope pushes its text on construction and pops it on destruction, and
 * the print functions list the stacks of all threads that have open scopes. Streams and stacks are
 * process-wide, so each fixture restores them and most stack tests run on a fresh thread.
 * Assertions abort the process and are therefore run in a child.
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/filetext.h"
#include "support/tempdir.h"
#include "util/constants.h"
#include "util/debug.h"

namespace
{

const char *const kBanner = "\n\n-------------\n  Separator  \n-------------\n\n";

void onNewThread(const std::function<void()> &fn)
{
	// Joined before returning, so the function may use the caller's local variables by reference.
	std::thread t(fn);
	t.join();
}

std::string hexId(pthread_t id)
{
	// The same format as in the debug file; the stream variant prints the id in decimal.
	char buf[32];
	snprintf(buf, sizeof(buf), "%lx", (unsigned long)id);
	return buf;
}

// Debug output goes to a file in a temporary directory; standard error is captured and the
// process-wide slots are put back as they start afterwards.
class DebugStreamsTest : public TempDirTest
{
protected:
	void SetUp() override { testing::internal::CaptureStderr(); }

	void TearDown() override
	{
		// GoogleTest allows one capture at a time. The one from SetUp must be ended unless the
		// test already did, before another can start.
		if (!m_stderr_taken)
			testing::internal::GetCapturedStderr();
		// Initialising the streams again prints its line to standard error; this second capture
		// swallows it.
		testing::internal::CaptureStderr();
		deinitDebugStreams();
		initDebugStreams(nullptr, false);
		testing::internal::GetCapturedStderr();
	}

	std::string takeStderr()
	{
		// Ends the capture, so a test can call this once; the flag keeps TearDown from ending it
		// again.
		m_stderr_taken = true;
		return testing::internal::GetCapturedStderr();
	}

	std::string path() const { return tmp.sub("debug.txt"); }
	std::string file() const { return readFile(path()); }

private:
	bool m_stderr_taken = false;
};

} // namespace

TEST_F(DebugStreamsTest, InitialisationWithAndWithoutStderr)
{
	initDebugStreams(path().c_str(), true);
	EXPECT_EQ(file(), std::string(kBanner) + "Debug streams initialized, disable_stderr=1\n");
	initDebugStreams(path().c_str(), false);
	// Only the second line shows up: the first call had standard error disabled. The banner goes
	// to the file alone.
	EXPECT_EQ(takeStderr(), "Debug streams initialized, disable_stderr=0\n");
	// The second call appends a second banner.
	EXPECT_EQ(file(), std::string(kBanner) + "Debug streams initialized, disable_stderr=1\n" +
	                      kBanner + "Debug streams initialized, disable_stderr=0\n");
}

TEST_F(DebugStreamsTest, UnopenableFileLeavesStderrOnly)
{
	// The directory "missing" does not exist, so the file cannot be created.
	const std::string bad = tmp.sub("missing/debug.txt");
	initDebugStreams(bad.c_str(), false);
	dstream << "still here" << std::endl;
	EXPECT_EQ(takeStderr(), "Debug streams initialized, disable_stderr=0\nstill here\n");
}

TEST_F(DebugStreamsTest, StreamsReachTheirSlots)
{
	initDebugStreams(path().c_str(), false);
	// Remembers the banner and the start line, so that only what the streams add is compared.
	const std::string before = file();
	onNewThread([] {
		dstream << "both " << 1 << '\n';
		dstream_no_stderr << "file only\n";
		// A single character takes another path through a stream buffer than a block of text. It
		// also has no flush after it, yet must be in the file when it is read below.
		dstream_no_stderr.put('!');
		nullout << "nowhere " << 3 << std::endl;
	});
	EXPECT_EQ(takeStderr(), "Debug streams initialized, disable_stderr=0\nboth 1\n");
	EXPECT_EQ(file().substr(before.size()), "both 1\nfile only\n!");
}

TEST_F(DebugStreamsTest, DeinitClosesTheFile)
{
	initDebugStreams(path().c_str(), true);
	deinitDebugStreams();
	// With the file closed and standard error disabled, the text has nowhere to go and is dropped.
	dstream << "after close\n";
	EXPECT_EQ(file(), std::string(kBanner) + "Debug streams initialized, disable_stderr=1\n");
	EXPECT_EQ(takeStderr(), "");
}

// Prints every stack to the debug file and returns the part for one thread ("" when it has
// none). Each case runs its scopes on a fresh thread.
class DebugStackTest : public DebugStreamsTest
{
protected:
	std::string printedStackOf(pthread_t id)
	{
		initDebugStreams(path().c_str(), true);
		// Initialising has just appended another banner; the text of this print starts after it.
		const size_t start = file().size();
		printDebugStacks();
		const std::string printed = file().substr(start);
		// rfind from position 0 tests whether the text starts with the heading.
		EXPECT_EQ(printed.rfind("Debug stacks:\n", 0), 0u) << printed;
		const std::string header = "DEBUG STACK FOR THREAD " + hexId(id) + ":\n";
		const size_t pos = printed.find(header);
		if (pos == std::string::npos)
			return "";
		// The part for one thread ends at the next thread's header or, for the last thread, at the
		// end of the text.
		const size_t end = printed.find("DEBUG STACK FOR THREAD ", pos + header.size());
		return printed.substr(pos + header.size(),
		                      end == std::string::npos ? end : end - pos - header.size());
	}
};

TEST_F(DebugStackTest, LeftoverEntriesAfterPops)
{
	std::string printed;
	onNewThread([&] {
		// Popping lowers the depth but leaves the text in place. D overwrites slot 1, where B was,
		// while C stays readable in slot 2 and is printed as leftover.
		DebugStackScope a("A");
		{
			DebugStackScope b("B");
			DebugStackScope c("C");
		}
		DebugStackScope d("D");
		printed = printedStackOf(pthread_self());
	});
	EXPECT_EQ(printed, "#0  A\n#1  D\n(Leftover data: #2  C)\n");
}

TEST_F(DebugStackTest, OverflowPushesAndPopsNothing)
{
	std::string full, after_overflow_pop, after_real_pop;
	onNewThread([&] {
		std::vector<std::unique_ptr<DebugStackScope>> scopes;
		// The stack holds 50 entries, 0 to 49. The scope with text "50" finds no room and is not
		// stored.
		for (int i = 0; i < 51; i++)
			scopes.push_back(
			    std::make_unique<DebugStackScope>(std::to_string(i).c_str()));
		full = printedStackOf(pthread_self());
		// Destroying the scope that was not stored must not remove entry 49; only the second
		// pop_back does, which then shows it as leftover.
		scopes.pop_back();
		after_overflow_pop = printedStackOf(pthread_self());
		scopes.pop_back();
		after_real_pop = printedStackOf(pthread_self());
	});
	std::string fifty;
	for (int i = 0; i < 50; i++)
		fifty += "#" + std::to_string(i) + "  " + std::to_string(i) + "\n";
	EXPECT_EQ(full, fifty + "Probably overflown.\n");
	EXPECT_EQ(after_overflow_pop, full);
	EXPECT_EQ(after_real_pop,
	          fifty.substr(0, fifty.rfind("#49")) + "(Leftover data: #49  49)\n");
}

TEST_F(DebugStackTest, LongTextIsCut)
{
	const std::string text(400, 'x');
	std::string printed;
	onNewThread([&] {
		DebugStackScope s(text.c_str());
		printed = printedStackOf(pthread_self());
	});
	// Of the 400 characters 299 are kept.
	EXPECT_EQ(printed, "#0  " + std::string(299, 'x') + "\n");
}

TEST_F(DebugStackTest, ThreadDisappearsAfterLastScope)
{
	std::string inside, outside, again;
	onNewThread([&] {
		{
			DebugStackScope s("only");
			inside = printedStackOf(pthread_self());
		}
		// With its last scope closed the thread has no header in the output at all, which
		// printedStackOf reports as "".
		outside = printedStackOf(pthread_self());
		DebugStackScope fresh("fresh");
		again = printedStackOf(pthread_self());
	});
	EXPECT_EQ(inside, "#0  only\n");
	EXPECT_EQ(outside, "");
	// A new stack starts clean: no leftover of the old one.
	EXPECT_EQ(again, "#0  fresh\n");
}

TEST(DebugStacks, PrintedToStreamInDecimalWithoutLeftovers)
{
	std::string printed;
	unsigned long id = 0;
	onNewThread([&] {
		id = (unsigned long)pthread_self();
		DebugStackScope a("A");
		{
			DebugStackScope b("B");
		}
		DebugStackScope d("D");
		std::ostringstream os;
		printDebugStacksTo(os);
		printed = os.str();
	});
	EXPECT_EQ(printed.rfind("Debug stacks:\n", 0), 0u) << printed;
	// Unlike the file format, the id is decimal and a space follows the colon.
	const std::string expected =
	    "DEBUG STACK FOR THREAD " + std::to_string(id) + ": \n#0  A\n#1  D\n";
	EXPECT_NE(printed.find(expected), std::string::npos) << printed;
	EXPECT_EQ(printed.find("Leftover"), std::string::npos) << printed;
}

TEST(DebugStacks, ConcurrentScopesStayConsistent)
{
	std::vector<std::thread> threads;
	// Four threads push and pop without pause while this one prints, so a missing lock would show
	// up as a torn or wrongly nested stack.
	for (int t = 0; t < 4; t++) {
		threads.emplace_back([] {
			for (int i = 0; i < 2000; i++) {
				DebugStackScope outer("outer");
				DebugStackScope inner("inner");
			}
		});
	}
	for (int i = 0; i < 200; i++) {
		std::ostringstream os;
		printDebugStacksTo(os);
		// "inner" is the deepest scope of its thread. Another entry line right after it would mean
		// that a pop was lost.
		EXPECT_EQ(os.str().find("inner\n#"), std::string::npos);
	}
	for (std::thread &t : threads)
		t.join();
	std::ostringstream os;
	printDebugStacksTo(os);
	// Once all threads are joined no stack may remain, only the heading.
	EXPECT_EQ(os.str(), "Debug stacks:\n");
}

TEST(TransFunc, InstallingIsHarmless)
{
	installTransFunc();
	installTransFunc();
	EXPECT_NO_THROW(trans_func(0xC0000005u, nullptr));
}

class AssertionDeathTest : public ::testing::Test
{
protected:
	// In this style the child starts the test program anew and runs just this test, instead of
	// carrying on from a fork of the parent.
	void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
	// The directory goes away with the fixture, so the variable must not outlive the test.
	void TearDown() override { unsetenv(kDirVariable); }

	// The death-test child runs the test again from its start; it finds the parent's
	// directory through the environment instead of making (and leaking) its own.
	std::string sharedDir()
	{
		// In the child m_dir stays empty, so it does not delete the directory that the parent
		// still reads from.
		if (const char *dir = getenv(kDirVariable))
			return dir;
		m_dir = std::make_unique<TempDir>();
		// Set before the child is started, which inherits it.
		setenv(kDirVariable, m_dir->path().c_str(), 1);
		return m_dir->path();
	}

private:
	static constexpr const char *kDirVariable = "VOXELUND_DEATH_TEST_DIR";
	std::unique_ptr<TempDir> m_dir;
};

TEST_F(AssertionDeathTest, ReportsToBothSlotsAndAborts)
{
	const std::string path = sharedDir() + DIR_DELIM "debug.txt";
	EXPECT_EXIT(
	    {
		    initDebugStreams(path.c_str(), false);
		    DebugStackScope scope("outer scope");
		    assertionFailed("x == 1", "f.cpp", 12, "fn");
	    },
	    testing::KilledBySignal(SIGABRT),
	    "Debug streams initialized, disable_stderr=0\n\nIn thread [0-9a-f]+:\n"
	    "f\\.cpp:12: fn: Assertion 'x == 1' failed\\.\nDebug stacks:\n"
	    "DEBUG STACK FOR THREAD [0-9a-f]+:\n#0  outer scope\n$");

	// The child wrote this file; the parent reads it after the child has died.
	const std::string file = readFile(path);
	const std::string head =
	    std::string(kBanner) + "Debug streams initialized, disable_stderr=0\n\nIn thread ";
	ASSERT_EQ(file.rfind(head, 0), 0u) << file;
	const size_t colon = file.find(":\n", head.size());
	ASSERT_NE(colon, std::string::npos);
	// The thread id is known only from the output. It is cut out between the fixed start and the
	// colon, and the stack header further down must name the same id.
	const std::string id = file.substr(head.size(), colon - head.size());
	EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
	EXPECT_EQ(file.substr(colon), ":\nf.cpp:12: fn: Assertion 'x == 1' failed.\nDebug stacks:\n"
	                              "DEBUG STACK FOR THREAD " +
	                                  id + ":\n#0  outer scope\n");
}

TEST_F(AssertionDeathTest, MacroPassesExpressionAndPlace)
{
	int x = 2;
	// The macro supplies the expression text, file, line and function. GoogleTest puts the test
	// into a method called TestBody, and the line number is matched loosely so that edits above do
	// not break the test.
	EXPECT_EXIT(ASSERT(x == 1), testing::KilledBySignal(SIGABRT),
	            "test_debug\\.cpp:[0-9]+: TestBody: Assertion 'x == 1' failed\\.");
	// A true condition lets the program go on.
	ASSERT(x == 2);
}
