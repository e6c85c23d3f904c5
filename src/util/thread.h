// Worker threads with a run-request flag that the body's loop polls and the owner clears to
// stop it, and the frame every worker body runs its loop in.
#pragma once

#include <functional>

#include "util/jthread.h"
#include "util/log.h"

class SimpleThread : public JThread
{
public:
	SimpleThread() = default;
	~SimpleThread() override = default;

	bool getRunFlag();
	void setRunFlag(bool run);
	// Clears the flag and returns once the body has returned (at once when it never ran).
	// Must not be called from the body itself: that fails an assertion.
	void stopAndWait();

protected:
	// Call from Thread(): the start hand-shake, the log name, a debug-stack entry (skipped
	// when `stack_entry` is null), the exception translator, then `loop`. An exception
	// escaping `loop` is logged at `failure_level` as "ERROR: An unhandled exception
	// occurred: " and its text, then fails an assertion. On return the log name is removed.
	void runThreadBody(const char *log_name, const char *stack_entry,
	                   const std::function<void()> &loop,
	                   LogLevel failure_level = LOGLEVEL_ERROR);

private:
	JMutex m_run_mutex;
	bool m_run = true;
};
