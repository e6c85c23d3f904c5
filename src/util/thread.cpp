/*
 * Runs a worker's loop inside a frame that names the thread for the log and turns an escaping
 * std::exception into a log line and a failed assertion. The owner and the body share the run
 * flag, which is read and written under one mutex. Stopping clears the flag and then waits for the
 * body to notice.
 */
#include "util/thread.h"

#include <optional>

#include "util/debug.h"

namespace
{

std::ostream &logStream(LogLevel level)
{
	switch (level) {
	case LOGLEVEL_ERROR:
		return errorstream;
	case LOGLEVEL_ACTION:
		return actionstream;
	case LOGLEVEL_INFO:
		return infostream;
	// Leaves the switch, so a value outside the enumerators also ends up with a stream.
	case LOGLEVEL_VERBOSE:
		break;
	}
	return verbosestream;
}

// Removes the calling thread's log name on every way out of a body.
class LogThreadName
{
public:
	explicit LogThreadName(const char *name) { registerLogThread(name); }
	~LogThreadName() { unregisterLogThread(); }
	LogThreadName(const LogThreadName &) = delete;
	LogThreadName &operator=(const LogThreadName &) = delete;
};

} // namespace

bool SimpleThread::getRunFlag()
{
	JMutexAutoLock lock(m_run_mutex);
	return m_run;
}

void SimpleThread::setRunFlag(bool run)
{
	JMutexAutoLock lock(m_run_mutex);
	m_run = run;
}

void SimpleThread::stopAndWait()
{
	ASSERT(!IsCurrentThread());
	// The flag goes first: a loop that polls it would otherwise never end the wait.
	setRunFlag(false);
	WaitUntilStopped();
}

void SimpleThread::runThreadBody(const char *log_name, const char *stack_entry,
                                 const std::function<void()> &loop, LogLevel failure_level)
{
	ThreadStarted();
	LogThreadName name(log_name);
	// Declared outside the try block, so the entry still exists while the handler logs and
	// asserts.
	std::optional<DebugStackScope> stack;
	if (stack_entry)
		stack.emplace(stack_entry);
	installTransFunc();
	try {
		loop();
	} catch (std::exception &e) {
		logStream(failure_level)
		    << "ERROR: An unhandled exception occurred: " << e.what() << std::endl;
		assertionFailed("no unhandled exception", __FILE__, __LINE__, __FUNCTION__);
	}
}
