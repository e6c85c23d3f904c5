/*
 * Exercises a queue whose popFront waits in counted polls and throws ItemNotFoundException when
 * they run out. Two tests pass in a sleeper callback, so they can count the polls on a single
 * thread without real delays. The tests of threads and timing rely on the queue's own waiting,
 * with real threads and a steady clock.
 */
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/mutexedqueue.h"

namespace
{

// Counts the polls of a waiting pop instead of sleeping.
struct CountingSleeper {
	std::vector<u32> sleeps;
	MutexedQueue<int>::Sleeper get()
	{
		// The callback keeps a pointer to this object, so the sleeper must be declared before the
		// queue that uses it.
		return [this](u32 ms) { sleeps.push_back(ms); };
	}
};

} // namespace

TEST(MutexedQueue, KeepsFirstInFirstOut)
{
	MutexedQueue<std::string> q;
	EXPECT_TRUE(q.empty());
	q.push_back("a");
	q.push_back("b");
	q.push_back("c");
	EXPECT_EQ(q.size(), 3u);
	EXPECT_EQ(q.popFront(), "a");
	EXPECT_EQ(q.popFront(10), "b");
	EXPECT_EQ(q.popFront(), "c");
	EXPECT_TRUE(q.empty());
}

TEST(MutexedQueue, EmptyPopThrowsAfterCountedPolls)
{
	struct Case {
		u32 wait_ms;
		size_t polls;
	};
	// The poll count is the wait divided by 10 and rounded up: 25 gives 3, 31 gives 4, and 0 gives
	// none.
	const Case cases[] = {{0, 0}, {1, 1}, {10, 1}, {25, 3}, {30, 3}, {31, 4}};
	for (const Case &c : cases) {
		CountingSleeper sleeper;
		MutexedQueue<int> q(sleeper.get());
		try {
			q.popFront(c.wait_ms);
			ADD_FAILURE() << "no exception for wait " << c.wait_ms;
		} catch (ItemNotFoundException &e) {
			EXPECT_STREQ(e.what(), "MutexedQueue: queue is empty");
		}
		EXPECT_EQ(sleeper.sleeps.size(), c.polls) << "wait " << c.wait_ms;
		// The last poll is not shortened: a wait of 25 asks for three sleeps of 10, 30 in all.
		for (u32 ms : sleeper.sleeps)
			EXPECT_EQ(ms, 10u);
	}
	MutexedQueue<int> q;
	EXPECT_THROW(q.popFront(), ItemNotFoundException);
}

TEST(MutexedQueue, WaitingPopTakesItemThatArrivesDuringTheWait)
{
	MutexedQueue<int> *queue = nullptr;
	int polls = 0;
	MutexedQueue<int> q([&](u32) {
		if (++polls == 2)
			queue->push_back(7);
	});
	// The lambda is built before q exists, so it goes through a pointer that must be set before
	// popFront first calls it.
	queue = &q;
	EXPECT_EQ(q.popFront(1000), 7);
	EXPECT_EQ(polls, 2);
}

TEST(MutexedQueue, CarriesItemsBetweenThreadsInOrder)
{
	MutexedQueue<int> q;
	const int count = 2000;
	std::thread producer([&] {
		for (int i = 0; i < count; i++)
			q.push_back(i);
	});
	std::vector<int> got;
	// A timeout is caught here because leaving the test with the producer still joinable would end
	// the process.
	try {
		while ((int)got.size() < count)
			got.push_back(q.popFront(5000));
	} catch (ItemNotFoundException &) {
	}
	producer.join();
	ASSERT_EQ((int)got.size(), count);
	for (int i = 0; i < count; i++)
		ASSERT_EQ(got[i], i);
}

// Without a sleeper a poll ends early only for an item: a wake-up that finds the queue
// empty again (another consumer took the item) must not cut the counted wait short.
TEST(MutexedQueue, WaitWithoutSleeperKeepsItsCountedPollsWhenWokenForNothing)
{
	using Clock = std::chrono::steady_clock;
	struct Case {
		u32 wait_ms;
		bool item_taken_by_another;
	};
	const Case cases[] = {{1, false}, {25, false}, {25, true}};
	for (const Case &c : cases) {
		MutexedQueue<int> q;
		std::promise<void> waiting;
		auto outcome = std::async(std::launch::async, [&] {
			const Clock::time_point start = Clock::now();
			waiting.set_value();
			try {
				q.popFront(c.wait_ms);
				return std::chrono::milliseconds(-1);
			} catch (ItemNotFoundException &) {
				return std::chrono::duration_cast<std::chrono::milliseconds>(
				    Clock::now() - start);
			}
		});
		waiting.get_future().wait();
		bool stolen = false;
		if (c.item_taken_by_another) {
			// The signal comes just before popFront, so this pause gives the waiter time to begin
			// waiting. If the waiter still gets the item, that outcome is accepted below.
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
			q.push_back(1);
			try {
				q.popFront();
				stolen = true;
			} catch (ItemNotFoundException &) {
			}
		}
		const std::chrono::milliseconds waited = outcome.get();
		if (c.item_taken_by_another && !stolen) {
			EXPECT_EQ(waited.count(), -1) << "the waiter took the item";
			continue;
		}
		// For 25 and a 10 ms poll this is 34 / 10 = 3, so the waiter must have held out for at
		// least 30 ms.
		const u32 polls =
		    (c.wait_ms + MutexedQueue<int>::POLL_MS - 1) / MutexedQueue<int>::POLL_MS;
		EXPECT_GE(waited.count(), (long)(polls * MutexedQueue<int>::POLL_MS))
		    << "wait " << c.wait_ms;
	}
}

TEST(MutexedQueue, PushAllHandsOverInOrderAndWakesAWaiter)
{
	MutexedQueue<int> q;
	q.push_back(0);
	std::vector<int> batch = {1, 2, 3};
	// pushAll must empty the vector without giving up its buffer, so the caller can refill it.
	const size_t capacity = batch.capacity();
	std::thread producer([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
		q.pushAll(batch);
	});
	std::vector<int> got;
	for (int i = 0; i < 4; i++)
		got.push_back(q.popFront(5000));
	producer.join();
	EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
	EXPECT_TRUE(batch.empty());
	EXPECT_EQ(batch.capacity(), capacity);
	std::vector<int> none;
	q.pushAll(none);
	EXPECT_TRUE(q.empty());
}
