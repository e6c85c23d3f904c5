/*
 * Tests path setup, the millisecond tick and signal handling of the porting layer. Path tests
 * compare the global paths, and for a given executable the exact log text, after initializePaths.
 * The signal test runs in a child process, because its second signal is meant to end the process;
 * the parent judges the child by how it died and by what it wrote to stderr.
 */
#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "util/porting.h"

namespace
{

// The whole line has to match, so a line with extra text before or after the pattern is not
// counted.
int countMatchingLines(const std::string &text, const std::regex &pattern)
{
	std::istringstream is(text);
	int count = 0;
	for (std::string line; std::getline(is, line);)
		count += std::regex_match(line, pattern) ? 1 : 0;
	return count;
}

// Polls up to 500 times with 10 ms pauses, about five seconds, then looks once more so that a
// change during the last sleep still counts.
template <typename Pred> bool waitUntil(Pred done)
{
	for (int i = 0; i < 500; i++) {
		if (done())
			return true;
		porting::sleepMs(10);
	}
	return done();
}

} // namespace

TEST(PortingPaths, CutsTheExecutableAtItsDirectory)
{
	struct Case {
		std::string exe;
		std::string dir;
	};
	// The 5000-letter directory shows that long paths are not cut off. Neither path has to exist.
	const Case cases[] = {
	    {"/games/app/bin/app", "/games/app/bin"},
	    {"/" + std::string(5000, 'd') + "/app", "/" + std::string(5000, 'd')},
	};
	for (const Case &c : cases) {
		testing::internal::CaptureStderr();
		porting::initializePaths(c.exe);
		std::string log = testing::internal::GetCapturedStderr();

		EXPECT_EQ(porting::path_data, c.dir + "/../data");
		EXPECT_EQ(porting::path_userdata, c.dir + "/..");
		EXPECT_EQ(log, "Using relative paths (RUN_IN_PLACE)\n"
		               "path_data = " +
		                   c.dir + "/../data\npath_userdata = " + c.dir + "/..\n");
	}
}

TEST(PortingPaths, FindsTheRunningExecutable)
{
	std::string exe = porting::getExecutablePath();
	ASSERT_TRUE(std::filesystem::is_regular_file(exe));
	// Holds only while the test binary is named test_porting.
	EXPECT_EQ(std::filesystem::path(exe).filename(), "test_porting");

	testing::internal::CaptureStderr();
	porting::initializePaths();
	testing::internal::GetCapturedStderr();
	std::string dir = std::filesystem::path(exe).parent_path().string();
	EXPECT_EQ(porting::path_data, dir + "/../data");
	EXPECT_EQ(porting::path_userdata, dir + "/..");
}

TEST(PortingTick, SleepAdvancesTheTick)
{
	u32 before = porting::tickMs();
	porting::sleepMs(20);
	// Subtracted as u32, so a wrap between the readings does no harm.
	EXPECT_GE(static_cast<u32>(porting::tickMs() - before), 20u);
}

// In a child: the first signal must set the flag and log once, the second must end the
// process by that very signal.
[[noreturn]] void signalTwice(int sig)
{
	// Must come first: without a handler the first signal would end the child at once.
	signal_handler_init();
	kill(getpid(), sig);
	// Status 2 means the flag was never set, and 3 below means the child outlived the second
	// signal. Both fail the check for death by signal.
	if (!waitUntil([] { return porting::kill_requested.load(); }))
		_exit(2);
	kill(getpid(), sig);
	// The condition is never true, so this only keeps the child alive for the signal to take
	// effect.
	waitUntil([] { return false; });
	_exit(3);
}

TEST(PortingSignalDeathTest, FirstSignalStopsSecondEnds)
{
	const std::regex shutdown_line("[0-9]{2}:[0-9]{2}:[0-9]{2}: INFO: event_handler\\(\\): "
	                               "Ctrl\\+C, Close Event, Logoff Event or Shutdown Event, "
	                               "shutting down\\.");
	// Sees the child's stderr. Two signals are sent, yet the shutdown line may appear only once.
	auto logged_once = [&](const std::string &err) {
		return countMatchingLines(err, shutdown_line) == 1 &&
		       countMatchingLines(err, std::regex("signal_handler_init\\(\\)")) == 1;
	};
	for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
		SCOPED_TRACE(sig);
		EXPECT_EXIT(signalTwice(sig), testing::KilledBySignal(sig),
		            testing::Truly(logged_once));
	}
	// The flag was set in the children's memory, so the parent still sees it unset.
	EXPECT_FALSE(porting::kill_requested.load());
}
