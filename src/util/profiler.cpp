/*
 * Accumulates named float values under one mutex and prints them as sums or averages. Two maps
 * share the name as key: one holds the running total, the other says how to read it. A scope
 * object feeds the totals from its destructor, so a timed block is recorded however it is left.
 */
#include "util/profiler.h"

#include "util/debug.h"

Profiler g_profiler;

namespace
{

// The assertion texts name the check as it has always been reported.
void assertSum(int count)
{
	if (count != -2)
		assertionFailed("n->getValue() == -2", __FILE__, __LINE__, "Profiler::add");
}

void assertAverage(int count)
{
	if (count == -2)
		assertionFailed("n->getValue() != -2", __FILE__, __LINE__, "Profiler::avg");
}

// Dashes and spaces from after "name: " up to column 40; the last one is always a space.
std::string fill(size_t name_length)
{
	std::string out;
	for (size_t i = 0; i + name_length < 40; i++) {
		// A 10-character name gets 30 fill characters, the last at i = 29. Names of 40 characters
		// or more get none, so their value follows directly after the colon and space.
		bool last = i + name_length == 39;
		out += (i % 2 == 0 && !last) ? '-' : ' ';
	}
	return out;
}

} // namespace

void Profiler::add(const std::string &name, float value)
{
	JMutexAutoLock lock(m_mutex);
	auto it = m_avgcounts.find(name);
	if (it == m_avgcounts.end()) {
		m_avgcounts[name] = -2;
	} else {
		if (it->second == -1)
			it->second = -2;
		assertSum(it->second);
	}
	// A name seen for the first time starts from 0, because the map value-initialises the new
	// entry.
	m_data[name] += value;
}

void Profiler::avg(const std::string &name, float value)
{
	JMutexAutoLock lock(m_mutex);
	auto it = m_avgcounts.find(name);
	if (it == m_avgcounts.end()) {
		m_avgcounts[name] = 1;
	} else {
		assertAverage(it->second);
		// Only the count changes here; the division waits until print. Samples 2 and 4 leave total
		// 6 and count 2, printed as 3.
		it->second = it->second > 0 ? it->second + 1 : 1;
	}
	m_data[name] += value;
}

void Profiler::clear()
{
	JMutexAutoLock lock(m_mutex);
	for (auto &entry : m_data)
		entry.second = 0;
	// With its mark gone, a name may afterwards be used with the other of add and avg.
	m_avgcounts.clear();
}

void Profiler::print(std::ostream &os)
{
	JMutexAutoLock lock(m_mutex);
	for (const auto &entry : m_data) {
		// Sums, and names whose count was cleared, are printed undivided.
		int divisor = 1;
		auto count = m_avgcounts.find(entry.first);
		if (count != m_avgcounts.end() && count->second > 0)
			divisor = count->second;
		os << "  " << entry.first << ": " << fill(entry.first.size())
		   << entry.second / divisor << std::endl;
	}
}

ProfilerScope::ProfilerScope(Profiler *profiler, const std::string &name, ProfilerScopeKind kind)
    : m_profiler(profiler), m_name(name), m_kind(kind)
{
	// Without a profiler no timer exists, and the destructor takes that as its sign to do nothing.
	if (m_profiler)
		m_timer = std::make_unique<ScopeTimer>(m_name.c_str());
}

ProfilerScope::~ProfilerScope()
{
	if (!m_timer)
		return;
	// Milliseconds to seconds: 250 is recorded as 0.25.
	float seconds = static_cast<double>(m_timer->stop(true)) * 0.001;
	if (m_kind == ProfilerScopeKind::Add)
		m_profiler->add(m_name, seconds);
	else
		m_profiler->avg(m_name, seconds);
}
