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
