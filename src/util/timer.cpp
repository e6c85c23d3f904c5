/*
 * Measures elapsed milliseconds on a replaceable clock and reports a timed span once, to a counter
 * or the log.
 */
#include "util/timer.h"

#include "util/log.h"
#include "util/porting.h"

TimeGetter *g_time_source = nullptr;

u32 SimpleTimeGetter::getTime()
{
	return porting::tickMs();
}

u32 getTimeMs()
{
	return g_time_source ? g_time_source->getTime() : 0;
}

ScopeTimer::ScopeTimer(const char *name, int *result)
    : m_name(name), m_start(getTimeMs()), m_result(result)
{
}

u32 ScopeTimer::stop(bool quiet)
{
	if (!m_running)
		return 0;
	// Unsigned subtraction survives one wrap of the clock: a start of 4294967290 and a reading of
	// 4 give 10.
	u32 elapsed = getTimeMs() - m_start;
	if (m_result)
		*m_result += elapsed;
	else if (!quiet)
		infostream << m_name << " took " << elapsed << "ms" << std::endl;
	m_running = false;
	return elapsed;
}
