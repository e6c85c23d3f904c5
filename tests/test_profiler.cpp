/*
 * Tests the profiler's totals and printed table, and the timers that measure a scope. TimedTest
 * puts a hand-driven clock behind the global time source, so elapsed times are exact and no test
 * has to sleep. Timers report either to a counter, to the log or to a Profiler, and LogCapture
 * shows whether anything was logged.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/logcapture.h"
#include "util/profiler.h"
#include "util/timer.h"

namespace
{

class FakeTimeGetter : public TimeGetter
{
public:
	u32 getTime() override { return now; }
	u32 now = 0;
};

class TimedTest : public ::testing::Test
{
protected:
	void SetUp() override { g_time_source = &clock; }
	// The clock dies with the fixture, so the global pointer must not outlive it.
	// ScopeTimerNoSource also relies on finding it null.
	void TearDown() override { g_time_source = nullptr; }
	FakeTimeGetter clock;
};

std::string printed(Profiler &p)
{
	std::ostringstream os;
	p.print(os);
	return os.str();
}

std::string dashes(int pairs)
{
	std::string out;
	for (int i = 0; i < pairs; i++)
		out += "- ";
	return out;
}

} // namespace

TEST(ProfilerPrint, SumsAveragesAndFill)
{
	Profiler p;
	p.add("x", 1);
	p.add("x", 2);
	p.avg("y", 1);
	p.avg("y", 3);
	const std::string name34(34, 'm');
	const std::string name40(40, 'n');
	p.add(name34, 0.5f);
	p.add(name40, 7);

	// Name and fill together take 40 characters: a one-letter name leaves 39, which is 19 pairs
	// and a space, 34 letters leave three pairs, and 40 leave none. Rows come out sorted by name,
	// not in the order of adding.
	EXPECT_EQ(printed(p), "  " + name34 + ": - - - 0.5\n" + "  " + name40 + ": 7\n" +
	                          "  x: " + dashes(19) + " 3\n" + "  y: " + dashes(19) + " 2\n");
}

TEST(ProfilerPrint, ClearKeepsNamesAndRestartsAverages)
{
	Profiler p;
	p.add("x", 5);
	p.avg("y", 1);
	p.avg("y", 3);
	p.clear();
	EXPECT_EQ(printed(p), "  x: " + dashes(19) + " 0\n" + "  y: " + dashes(19) + " 0\n");

	// The count behind an average restarts too: y gives 4, not a mean with the earlier 1 and 3. A
	// name used for sums may become an average after clear.
	p.avg("y", 4);
	p.avg("x", 8);
	EXPECT_EQ(printed(p), "  x: " + dashes(19) + " 8\n" + "  y: " + dashes(19) + " 4\n");
}

TEST(ProfilerDeathTest, MixingSumAndAverageDies)
{
	// After add a name holds -2, which avg refuses. After avg it holds something else, which add
	// refuses.
	EXPECT_DEATH(
	    {
		    Profiler p;
		    p.add("n", 1);
		    p.avg("n", 1);
	    },
	    "Assertion 'n->getValue\\(\\) != -2' failed");
	EXPECT_DEATH(
	    {
		    Profiler p;
		    p.avg("n", 1);
		    p.add("n", 1);
	    },
	    "Assertion 'n->getValue\\(\\) == -2' failed");
}

using ScopeTimerTest = TimedTest;

TEST_F(ScopeTimerTest, WithoutCounterLogs)
{
	LogCapture log(LOGLEVEL_INFO);
	clock.now = 1000;
	{
		ScopeTimer timer("step");
		clock.now = 1042;
	}
	EXPECT_EQ(log.texts(), std::vector<std::string>{"step took 42ms"});
}

TEST_F(ScopeTimerTest, WithCounterAddsOnceAndStaysQuiet)
{
	LogCapture log(LOGLEVEL_INFO);
	int total = 100;
	// Starts just before the tick wraps.
	clock.now = 0xfffffff0u;
	// The tick wraps between start and stop: 0x10 - 0xfffffff0 in 32 bits is 0x20, so 32 ms.
	ScopeTimer timer("step", &total);
	clock.now = 0x10;
	EXPECT_EQ(timer.stop(), 32u);
	// A stopped timer yields 0 and adds nothing more, so the total stays at 100 + 32 = 132.
	clock.now = 0x50;
	EXPECT_EQ(timer.stop(), 0u);
	EXPECT_EQ(total, 132);
	EXPECT_TRUE(log.texts().empty());
}

TEST(ScopeTimerNoSource, EveryTimeIsZero)
{
	ASSERT_EQ(g_time_source, nullptr);
	int total = 0;
	ScopeTimer timer("step", &total);
	EXPECT_EQ(timer.stop(), 0u);
	EXPECT_EQ(total, 0);
	EXPECT_EQ(getTimeMs(), 0u);
}

using ProfilerScopeTest = TimedTest;

TEST_F(ProfilerScopeTest, RecordsSecondsByKind)
{
	LogCapture log(LOGLEVEL_INFO);
	Profiler p;
	auto timed = [&](const char *name, ProfilerScopeKind kind, u32 ms) {
		// Records when the lambda returns, after the clock has moved. Milliseconds become seconds:
		// 250 + 500 gives 0.75, and the mean of 100 and 300 gives 0.2.
		ProfilerScope scope(&p, name, kind);
		clock.now += ms;
	};
	timed("sum", ProfilerScopeKind::Add, 250);
	timed("sum", ProfilerScopeKind::Add, 500);
	timed("mean", ProfilerScopeKind::Average, 100);
	timed("mean", ProfilerScopeKind::Average, 300);
	{
		// A null profiler is allowed; the scope then records nothing.
		ProfilerScope none(nullptr, "ignored", ProfilerScopeKind::Add);
		clock.now += 10;
	}

	EXPECT_EQ(printed(p),
	          "  mean: " + dashes(18) + "0.2\n" + "  sum: " + dashes(18) + " 0.75\n");
	EXPECT_TRUE(log.texts().empty());
}
