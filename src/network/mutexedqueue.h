// FIFO shared between threads: the connection's command and event queues. Every
// operation takes the queue's own mutex; a waiting pop releases it while it waits.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "util/exceptions.h"
#include "util/irrlichttypes.h"

// Wakes threads that wait for a queue's next item. Unlike a condition variable it makes no
// system call while nobody waits, and a woken waiter takes the queue's mutex uncontended.
// The waiter count is guarded by the queue's mutex; the wait itself is made without it.
class ArrivalSignal
{
public:
	// Under the queue's mutex, before releasing it to wait: returns the generation to wait on.
	u32 arm()
	{
		m_waiters++;
		return m_generation.load(std::memory_order_relaxed);
	}
	// Under the queue's mutex, once the waiter holds it again.
	void disarm() { m_waiters--; }
	// Without the mutex: returns when the generation left `armed`, after `timeout`, or
	// spuriously.
	void wait(u32 armed, std::chrono::nanoseconds timeout);
	// Under the queue's mutex, after adding items: true when wake() must follow.
	bool advance()
	{
		m_generation.fetch_add(1, std::memory_order_relaxed);
		return m_waiters > 0;
	}
	// Without the mutex: wakes every waiter.
	void wake();

private:
	std::atomic<u32> m_generation{0};
	u32 m_waiters = 0;
};

template <typename T> class MutexedQueue
{
public:
	// How a waiting pop sleeps between polls; tests pass a fake that advances a clock.
	// Without one, a poll's sleep ends early when an item arrives.
	using Sleeper = std::function<void(u32 ms)>;

	static constexpr u32 POLL_MS = 10;

	explicit MutexedQueue(Sleeper sleeper = Sleeper()) : m_sleeper(std::move(sleeper)) {}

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
		append([&] { m_items.push_back(std::move(item)); });
	}

	// Appends all of `items` in order with one wake-up; leaves `items` empty with its
	// capacity.
	void pushAll(std::vector<T> &items)
	{
		if (items.empty())
			return;
		append([&] {
			for (T &item : items)
				m_items.push_back(std::move(item));
		});
		items.clear();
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
		std::unique_lock<std::mutex> lock(m_mutex);
		for (u32 waited = 0;; waited += POLL_MS) {
			if (!m_items.empty())
				return takeFront();
			if (waited >= wait_ms)
				throw ItemNotFoundException("MutexedQueue: queue is empty");
			sleepOnePoll(lock);
		}
	}

	void clear()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_items.clear();
	}

private:
	// Runs `add` under m_mutex, then wakes the waiters, if any, without it.
	template <typename Add> void append(Add add)
	{
		bool waited_for;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			add();
			waited_for = m_arrived.advance();
		}
		if (waited_for)
			m_arrived.wake();
	}

	// Under m_mutex, with an item queued.
	T takeFront()
	{
		T item = std::move(m_items.front());
		m_items.pop_front();
		return item;
	}

	bool tryPop(T &item)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (m_items.empty())
			return false;
		item = takeFront();
		return true;
	}

	// One poll's sleep with `lock` released; the caller checks the queue again after it.
	void sleepOnePoll(std::unique_lock<std::mutex> &lock)
	{
		if (m_sleeper) {
			lock.unlock();
			m_sleeper(POLL_MS);
			lock.lock();
			return;
		}
		using Clock = std::chrono::steady_clock;
		const Clock::time_point end = Clock::now() + std::chrono::milliseconds(POLL_MS);
		for (Clock::time_point now = Clock::now(); m_items.empty() && now < end;
		     now = Clock::now()) {
			const u32 armed = m_arrived.arm();
			lock.unlock();
			m_arrived.wait(armed, end - now);
			lock.lock();
			m_arrived.disarm();
		}
	}

	mutable std::mutex m_mutex;
	ArrivalSignal m_arrived;
	std::deque<T> m_items;
	Sleeper m_sleeper;
};
