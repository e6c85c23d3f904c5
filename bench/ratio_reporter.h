// Console output of Google Benchmark plus, at the end, the speed of our code relative to a
// reference measured in the same run against a target ratio, and counters against their
// upper limits.
#pragma once

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

struct SpeedTarget {
	std::string ours;
	std::string reference;
	// Minimum of reference time / our time.
	double min_ratio;
};

// A counter of one benchmark that must not exceed `max`.
struct LimitTarget {
	std::string benchmark;
	std::string counter;
	double max;
};

class RatioReporter : public benchmark::ConsoleReporter
{
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &run : runs) {
			const std::string name = run.run_name.str();
			if (run.run_type == Run::RT_Iteration && !m_median.count(name))
				record(name, run);
			// With --benchmark_repetitions the median stands against a loaded machine.
			if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
				m_median.insert(name);
				record(name, run);
			}
		}
		ConsoleReporter::ReportRuns(runs);
	}

	// Prints one line per limit whose benchmark ran; true when all were kept.
	bool printLimits(const std::vector<LimitTarget> &limits) const
	{
		bool all_met = true;
		for (const LimitTarget &t : limits) {
			auto it = m_counters.find(t.benchmark + "\n" + t.counter);
			if (it == m_counters.end())
				continue;
			const bool met = it->second <= t.max;
			all_met = all_met && met;
			std::printf("%s %s: %.3f (target at most %.3f) %s\n", t.benchmark.c_str(),
			            t.counter.c_str(), it->second, t.max, met ? "met" : "MISSED");
		}
		return all_met;
	}

	// Prints one line per target whose two benchmarks ran; true when all met theirs.
	bool printRatios(const std::vector<SpeedTarget> &targets) const
	{
		bool all_met = true;
		for (const SpeedTarget &t : targets) {
			auto ours = m_real_time.find(t.ours);
			auto ref = m_real_time.find(t.reference);
			if (ours == m_real_time.end() || ref == m_real_time.end() ||
			    ours->second <= 0)
				continue;
			const double ratio = ref->second / ours->second;
			const bool met = ratio >= t.min_ratio;
			all_met = all_met && met;
			std::printf("%s: %.2fx the speed of %s (target %.2fx) %s\n", t.ours.c_str(),
			            ratio, t.reference.c_str(), t.min_ratio,
			            met ? "met" : "MISSED");
		}
		return all_met;
	}

private:
	void record(const std::string &name, const Run &run)
	{
		m_real_time[name] = run.GetAdjustedRealTime();
		for (const auto &counter : run.counters)
			m_counters[name + "\n" + counter.first] = counter.second.value;
	}

	std::map<std::string, double> m_real_time;
	// Benchmark name and counter name, joined by a line break.
	std::map<std::string, double> m_counters;
	std::set<std::string> m_median;
};

// A main for benchmark files: runs what the command line selects, then the ratios and the
// limits.
inline int runWithTargets(int argc, char **argv, const std::vector<SpeedTarget> &targets,
                          const std::vector<LimitTarget> &limits = {})
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	const bool ratios_met = reporter.printRatios(targets);
	const bool limits_met = reporter.printLimits(limits);
	return ratios_met && limits_met ? 0 : 1;
}
