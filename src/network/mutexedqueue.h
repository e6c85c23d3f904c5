// FIFO shared between threads: the connection's command and event queues. Every
// operation takes the queue's own mutex; a waiting pop releases it while it sleeps.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "util/exceptions.h"
#include "util/irrlichttypes.h"

template <typename T> class MutexedQueue
{
public:
	// How a waiting pop sleeps between polls; tests pass a fake that advances a clock.
	using Sleeper = std::function<void(u32 ms)>;

	static constexpr u32 POLL_MS = 10;

	explicit MutexedQueue(Sleeper sleeper = Sleeper()) : m_sleeper(std::move(sleeper))
	{
		if (!m_sleeper)
			m_sleeper = [](u32 ms) {
				std::this_thread::sleep_for(std::chrono::milliseconds(ms));
			};
	}

	MutexedQueue(const MutexedQueue &) = delete;
	MutexedQueue &operator=(const MutexedQueue &) = delete;

	u32 size() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_items.size();
	}

	bool empty() const { return size() == 0; }

	void push_back(T item)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_items.push_back(std::move(item));
	}

	// Throws ItemNotFoundException at once when empty.
	T popFront()
	{
		T item;
		if (!tryPop(item))
			throw ItemNotFoundException("MutexedQueue: queue is empty");
		return item;
	}

	// Polls every POLL_MS until an item comes or wait_ms, counted in POLL_MS steps,
	// is used up; then throws ItemNotFoundException.
	T popFront(u32 wait_ms)
	{
		T item;
		for (u32 waited = 0;; waited += POLL_MS) {
			if (tryPop(item))
				return item;
			if (waited >= wait_ms)
				throw ItemNotFoundException("MutexedQueue: queue is empty");
			m_sleeper(POLL_MS);
		}
	}

	void clear()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_items.clear();
	}

private:
	bool tryPop(T &item)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_items.empty())
			return false;
		item = std::move(m_items.front());
		m_items.pop_front();
		return true;
	}

	mutable std::mutex m_mutex;
	std::deque<T> m_items;
	Sleeper m_sleeper;
};
