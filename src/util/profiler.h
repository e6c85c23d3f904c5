// Named timing figures collected from any thread: plain sums and averages, printed as a
// table by the dedicated server loop and the game's profiler display.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "util/jthread.h"
#include "util/timer.h"

// Every operation holds the profiler's own mutex. A name is used either with add or with avg;
// mixing the two on one name fails an assertion.
class Profiler
{
public:
	void add(const std::string &name, float value);
	// Adds to the name's sum and counts a sample; the printed value is the average.
	void avg(const std::string &name, float value);
	// Every value becomes 0 (the names stay) and every sample count is forgotten.
	void clear();
	// One line per name in name order: two spaces, the name, ": ", a dash fill up to column
	// 40 and the value (averages divided by their sample count).
	void print(std::ostream &os);

private:
	JMutex m_mutex;
	std::map<std::string, float> m_data;
	// -2 marks a plain sum; a positive value counts the samples of an average.
	std::map<std::string, int> m_avgcounts;
};

extern Profiler g_profiler;

enum class ProfilerScopeKind {
	Add = 0,
	Average = 1,
};

// Times its scope and records the elapsed seconds under the name on leaving. With a null
// profiler it measures and records nothing. An object of one thread.
class ProfilerScope
{
public:
	ProfilerScope(Profiler *profiler, const std::string &name, ProfilerScopeKind kind);
	~ProfilerScope();
	ProfilerScope(const ProfilerScope &) = delete;
	ProfilerScope &operator=(const ProfilerScope &) = delete;

private:
	Profiler *m_profiler;
	const std::string m_name;
	const ProfilerScopeKind m_kind;
	// Names m_name, so it is declared after it.
	std::unique_ptr<ScopeTimer> m_timer;
};
