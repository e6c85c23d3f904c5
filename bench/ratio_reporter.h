// Console output of Google Benchmark plus, at the end, the speed of our code relative to a
// reference measured in the same run, against a target ratio.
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

class RatioReporter : public benchmark::ConsoleReporter
{
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &run : runs) {
			const std::string name = run.run_name.str();
			if (run.run_type == Run::RT_Iteration && !m_median.count(name))
				m_real_time[name] = run.GetAdjustedRealTime();
			// With --benchmark_repetitions the median stands against a loaded machine.
			if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
				m_median.insert(name);
				m_real_time[name] = run.GetAdjustedRealTime();
			}
		}
		ConsoleReporter::ReportRuns(runs);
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
	std::map<std::string, double> m_real_time;
	std::set<std::string> m_median;
};

// A main for benchmark files: runs what the command line selects, then the ratios.
inline int runWithTargets(int argc, char **argv, const std::vector<SpeedTarget> &targets)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	RatioReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	return reporter.printRatios(targets) ? 0 : 1;
}
