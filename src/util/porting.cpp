/*
 * Locates the data directories relative to the executable, supplies a wrapping millisecond clock
 * and sleep, and turns stop signals into a flag. The signals are blocked and collected by a
 * detached watcher thread, so ordinary code, including stream output, can run in response to them.
 * The first signal sets the shared atomic flag; a later one ends the process at once.
 */
#include "util/porting.h"

#include <chrono>
#include <csignal>
#include <ctime>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "util/constants.h"
#include "util/debug.h"
#include "util/string.h"

namespace porting
{

std::string path_data = ".." DIR_DELIM "data";
std::string path_userdata = "..";
std::atomic<bool> kill_requested(false);

std::string getExecutablePath()
{
	// readlink does not say how long the target is: grow until it fits, within a bound.
	const size_t max_size = 1 << 20;
	for (size_t size = 256; size <= max_size; size *= 2) {
		std::vector<char> buf(size);
		ssize_t len = readlink("/proc/self/exe", buf.data(), buf.size());
		if (len < 0)
			return "";
		// A completely filled buffer may hold a truncated path, so only a shorter result is
		// accepted; otherwise the size doubles and the link is read again.
		if (static_cast<size_t>(len) < buf.size())
			return std::string(buf.data(), len);
	}
	return "";
}

void initializePaths(const std::string &executable_path)
{
	dstream << "Using relative paths (RUN_IN_PLACE)" << std::endl;

	size_t cut = executable_path.rfind(DIR_DELIM_CHAR);
	// For "/opt/game/bin/app" this is "/opt/game/bin", and the data path becomes
	// "/opt/game/bin/../data". A path without a separator, also the empty one from a failed
	// lookup, falls back to the current directory.
	std::string dir = cut == std::string::npos ? "." : executable_path.substr(0, cut);
	path_data = dir + DIR_DELIM ".." DIR_DELIM "data";
	path_userdata = dir + DIR_DELIM "..";

	dstream << "path_data = " << path_data << std::endl;
	dstream << "path_userdata = " << path_userdata << std::endl;
}

void initializePaths()
{
	initializePaths(getExecutablePath());
}

u32 tickMs()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	// Computed in 64 bits and only then cut to the low 32, so the result wraps cleanly, about
	// every 49.7 days.
	u64 ms = static_cast<u64>(ts.tv_sec) * 1000 + static_cast<u64>(ts.tv_nsec) / 1000000;
	return static_cast<u32>(ms);
}

void sleepMs(u32 ms)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace porting

namespace
{

sigset_t stopSignals()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGHUP);
	return set;
}

// Ends the process as the signal would have without our handling.
[[noreturn]] void raiseWithDefaultAction(int sig)
{
	signal(sig, SIG_DFL);
	sigset_t one;
	sigemptyset(&one);
	sigaddset(&one, sig);
	// The calling watcher thread inherited the blocked mask, so without unblocking, the raised
	// signal would stay pending instead of ending the process.
	pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
	raise(sig);
	// Reached only if raise did not end the process; SIGINT (2) would give exit status 130.
	_exit(128 + sig);
}

void handleStopSignal(int sig)
{
	if (porting::kill_requested.load()) {
		raiseWithDefaultAction(sig);
	}
	dstream << timeOfDayString() << ": INFO: event_handler(): "
	        << "Ctrl+C, Close Event, Logoff Event or Shutdown Event, shutting down."
	        << std::endl;
	porting::kill_requested.store(true);
}

// Runs on its own thread, so nothing happens in signal-handler context.
void watchStopSignals(sigset_t set)
{
	for (;;) {
		int sig = 0;
		if (sigwait(&set, &sig) == 0)
			handleStopSignal(sig);
	}
}

} // namespace

void signal_handler_init()
{
	static std::atomic<bool> started(false);
	dstream << "signal_handler_init()" << std::endl;
	// The exchange lets only the first call go on, so there is never a second watcher competing
	// for the signals.
	if (started.exchange(true))
		return;
	sigset_t set = stopSignals();
	// Must precede the thread's creation: the watcher inherits this mask, and sigwait needs its
	// signals blocked.
	pthread_sigmask(SIG_BLOCK, &set, nullptr);
	std::thread(watchStopSignals, set).detach();
}
