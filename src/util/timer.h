// Millisecond timing of scopes on the process-wide time source, which the front end installs
// (a device timer in a client run, the system tick in a dedicated run).
#pragma once

#include "util/irrlichttypes.h"

class TimeGetter
{
public:
	virtual ~TimeGetter() = default;
	// Milliseconds; the readings wrap modulo 2^32.
	virtual u32 getTime() = 0;
};

// Answers with porting::tickMs().
class SimpleTimeGetter : public TimeGetter
{
public:
	u32 getTime() override;
};

// Set once by the main thread before other threads start, read-only afterwards; not owned.
// While it is null every time reads as 0.
extern TimeGetter *g_time_source;

// g_time_source's reading, or 0 while none is installed.
u32 getTimeMs();

// Times its scope. `name` is not copied and must outlive the timer. With a result counter the
// elapsed milliseconds are added to it; without one they are written to the info log as
// "<name> took <n>ms". An object of one thread.
class ScopeTimer
{
public:
	explicit ScopeTimer(const char *name, int *result = nullptr);
	~ScopeTimer() { stop(false); }
	ScopeTimer(const ScopeTimer &) = delete;
	ScopeTimer &operator=(const ScopeTimer &) = delete;

	// The elapsed milliseconds; 0 once already stopped. `quiet` suppresses the log line.
	u32 stop(bool quiet = false);

private:
	const char *m_name;
	u32 m_start;
	bool m_running = true;
	int *m_result;
};
