/*
 * Drives worker threads through start, stop and restart, checks that a scoped lock excludes other
 * threads and is released during unwinding, and checks the frame put around a worker's body.
 * CountingThread and FramedThread leave traces in their members. Atomic traces may be read while
 * the worker runs, plain ones only after stopAndWait(). Misuse that aborts the process runs in the
 * child process of a death test.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/logcapture.h"
#include "util/debug.h"
#include "util/jthread.h"
#include "util/thread.h"

namespace
{

const auto kDeadline = std::chrono::seconds(10);

// Spins (yielding) until `done` holds or the deadline passes; returns whether it held.
template <typename Pred> bool waitUntil(Pred done)
{
	const auto end = std::chrono::steady_clock::now() + kDeadline;
	while (!done()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::yield();
	}
	return true;
}

// A worker that counts its runs and loop passes. Its loop polls the run flag; after the loop
// it works a little longer before its last write, so an early return from stopAndWait shows.
class CountingThread : public SimpleThread
{
public:
	// Stops the worker while this class's override and atomics still exist; by the time a base
	// destructor runs, they are gone.
	~CountingThread() override { stopAndWait(); }

	std::atomic<int> runs{0};
	std::atomic<int> passes{0};
	std::atomic<bool> reached_handshake{false};
	// While false, holds the worker between the handshake and its first poll of the run flag. The
	// worker does not notice a stop while it waits there.
	std::atomic<bool> gate_open{true};
	std::atomic<bool> last_write_done{false};

protected:
	void *Thread() override
	{
		// Set before the handshake, so a Start() that waits for ThreadStarted() must find it true.
		reached_handshake = true;
		ThreadStarted();
		runs++;
		// Cleared on each run, or a restart could pass on the true left by the cycle before.
		last_write_done = false;
		while (!gate_open)
			std::this_thread::yield();
		while (getRunFlag()) {
			passes++;
			std::this_thread::yield();
		}
		for (int i = 0; i < 2000; i++)
			std::this_thread::yield();
		last_write_done = true;
		return nullptr;
	}
};

} // namespace

TEST(SimpleThread, StopAndWaitOnUnstartedThreadReturns)
{
	CountingThread t;
	EXPECT_FALSE(t.IsRunning());
	t.stopAndWait();
	EXPECT_FALSE(t.IsRunning());
	EXPECT_EQ(t.runs, 0);
}

TEST(SimpleThread, StartReturnsAfterHandshake)
{
	CountingThread t;
	t.gate_open = false;
	ASSERT_TRUE(t.Start());
	EXPECT_TRUE(t.reached_handshake);
	EXPECT_TRUE(t.IsRunning());
	// Has to open before t is destroyed, since the destructor waits for a body that is still
	// spinning on the gate.
	t.gate_open = true;
}

TEST(SimpleThread, StopAndWaitReturnsAfterBodyEnds)
{
	CountingThread t;
	ASSERT_TRUE(t.Start());
	// One counted pass proves that the stop below interrupts a loop in progress.
	ASSERT_TRUE(waitUntil([&] { return t.passes > 0; }));
	t.stopAndWait();
	EXPECT_TRUE(t.last_write_done);
	EXPECT_FALSE(t.IsRunning());
	EXPECT_FALSE(t.getRunFlag());
}

TEST(SimpleThread, RestartsRunTheBodyAgain)
{
	CountingThread t;
	for (int cycle = 1; cycle <= 3; cycle++) {
		// stopAndWait() leaves the run flag false, so it is raised again before the next start.
		t.setRunFlag(true);
		ASSERT_TRUE(t.Start()) << cycle;
		t.stopAndWait();
		EXPECT_EQ(t.runs, cycle);
		EXPECT_TRUE(t.last_write_done);
	}
}

TEST(SimpleThread, StartWhileRunningIsRefused)
{
	CountingThread t;
	ASSERT_TRUE(t.Start());
	EXPECT_FALSE(t.Start());
	t.stopAndWait();
	EXPECT_EQ(t.runs, 1);
}

TEST(SimpleThread, FlagClearedAndSetBeforePollKeepsRunning)
{
	CountingThread t;
	t.gate_open = false;
	ASSERT_TRUE(t.Start());
	// The worker is held at the gate and cannot poll between these two writes, so the brief false
	// must leave no lasting stop request.
	t.setRunFlag(false);
	t.setRunFlag(true);
	t.gate_open = true;
	EXPECT_TRUE(waitUntil([&] { return t.passes >= 100; }));
	EXPECT_TRUE(t.IsRunning());
	t.stopAndWait();
}

TEST(JMutex, AutoLockReleasesWhenExceptionPasses)
{
	JMutex mutex;
	try {
		JMutexAutoLock lock(mutex);
		throw std::runtime_error("passing");
	} catch (const std::runtime_error &) {
	}
	// Locking on another thread lets this one bound its wait. The async policy matters: a deferred
	// task would make wait_for() report deferred, not ready.
	auto other = std::async(std::launch::async, [&] {
		JMutexAutoLock lock(mutex);
		return true;
	});
	ASSERT_EQ(other.wait_for(kDeadline), std::future_status::ready);
	EXPECT_TRUE(other.get());
}

TEST(JMutex, ExcludesConcurrentHolders)
{
	JMutex mutex;
	long counter = 0;
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++) {
		threads.emplace_back([&] {
			for (int i = 0; i < 20000; i++) {
				JMutexAutoLock lock(mutex);
				// The yield between this read and the write below invites another thread in;
				// without exclusion, updates would be lost and the total would fall short of
				// 80000.
				long seen = counter;
				std::this_thread::yield();
				counter = seen + 1;
			}
		});
	}
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(counter, 4 * 20000);
}

namespace
{

// A worker body in the standard frame; it records what its loop saw.
class FramedThread : public SimpleThread
{
public:
	// The entry may be null. Only the pointer is kept, so the text must outlive the thread.
	FramedThread(const char *stack_entry, LogLevel failure_level = LOGLEVEL_ERROR)
	    : m_stack_entry(stack_entry), m_failure_level(failure_level)
	{
	}
	~FramedThread() override { stopAndWait(); }

	std::string stacks_inside;
	bool throw_in_loop = false;

protected:
	void *Thread() override
	{
		runThreadBody(
		    "Worker", m_stack_entry, [this] { loop(); }, m_failure_level);
		// Logged after the frame has returned, to show that the thread's name no longer applies by
		// then.
		infostream << "left body\n";
		return nullptr;
	}

private:
	void loop()
	{
		if (throw_in_loop)
			throw std::runtime_error("boom");
		infostream << "in loop\n";
		std::ostringstream os;
		printDebugStacksTo(os);
		stacks_inside = os.str();
	}

	const char *m_stack_entry;
	LogLevel m_failure_level;
};

} // namespace

TEST(ThreadBody, FrameNamesThreadAndPushesOptionalEntry)
{
	for (const char *entry : {"Worker::Thread", (const char *)nullptr}) {
		SCOPED_TRACE(entry ? entry : "no entry");
		LogCapture capture(LOGLEVEL_INFO);
		FramedThread t(entry);
		ASSERT_TRUE(t.Start());
		t.stopAndWait();
		const std::vector<std::string> lines = capture.lines();
		ASSERT_EQ(lines.size(), 2u);
		EXPECT_EQ(lines[0].substr(8), ": INFO[Worker]: in loop");
		EXPECT_EQ(lines[1].substr(8), ": INFO[(unknown thread)]: left body");
		// Compares two booleans: the entry must be listed when one was given and absent when it
		// was null.
		EXPECT_EQ(t.stacks_inside.find("#0  Worker::Thread\n") != std::string::npos,
		          entry != nullptr)
		    << t.stacks_inside;
	}
}

class ThreadDeathTest : public ::testing::Test
{
protected:
	// The threadsafe style runs each death statement in a freshly executed process, which matters
	// because these statements start threads.
	void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ThreadDeathTest, EscapingExceptionIsLoggedThenFatal)
{
	const struct {
		LogLevel level;
		const char *pattern;
	} cases[] = {
	    {LOGLEVEL_ERROR, "ERROR\\[Worker\\]: ERROR: An unhandled exception occurred: boom\n"},
	    {LOGLEVEL_VERBOSE,
	     "VERBOSE\\[Worker\\]: ERROR: An unhandled exception occurred: boom\n"},
	};
	for (const auto &c : cases) {
		// The log output is registered inside the statement because the pattern is matched against
		// the child's stderr. The pattern also fixes the order: log line, failed assertion, then
		// stacks that still list the worker's entry.
		EXPECT_EXIT(
		    {
			    StderrLogOutput out;
			    registerLogOutputAllLevels(&out);
			    FramedThread t("Worker::Thread", c.level);
			    t.throw_in_loop = true;
			    t.Start();
			    t.WaitUntilStopped();
		    },
		    testing::KilledBySignal(SIGABRT),
		    std::string(c.pattern) + "(.|\n)*Assertion '.*' failed\\.\nDebug stacks:\n"
		                             "(.|\n)*#0  Worker::Thread\n");
	}
}

TEST_F(ThreadDeathTest, DestroyingRunningThreadDies)
{
	EXPECT_EXIT(
	    {
		    struct Spinner : JThread {
			    // Never leaves its body and has no destructor that stops it, so closing the inner
			    // block destroys a thread that is still running.
			    void *Thread() override
			    {
				    ThreadStarted();
				    for (;;)
					    std::this_thread::yield();
			    }
		    };
		    {
			    Spinner s;
			    s.Start();
		    }
	    },
	    testing::KilledBySignal(SIGABRT), "Assertion '!IsRunning\\(\\)' failed\\.");
}

TEST_F(ThreadDeathTest, StopAndWaitFromOwnBodyDies)
{
	struct SelfStopper : SimpleThread {
		void *Thread() override
		{
			ThreadStarted();
			// A body waiting for its own end could never return; the assertion has to fire instead
			// of a hang.
			stopAndWait();
			return nullptr;
		}
	};
	EXPECT_EXIT(
	    {
		    SelfStopper s;
		    s.Start();
		    s.WaitUntilStopped();
	    },
	    testing::KilledBySignal(SIGABRT), "Assertion '!IsCurrentThread\\(\\)' failed\\.");
}
