/*
 * Puts threads to sleep on the signal's generation counter and wakes them through Linux futex
 * calls, with the counter advanced under the queue's mutex before any wake.
 */
#include "network/mutexedqueue.h"

#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{
u32 *futexWord(std::atomic<u32> &word)
{
	static_assert(sizeof(std::atomic<u32>) == sizeof(u32) &&
	                  std::atomic<u32>::is_always_lock_free,
	              "the futex word must be a plain u32");
	return reinterpret_cast<u32 *>(&word);
}
} // namespace

void ArrivalSignal::wait(u32 armed, std::chrono::nanoseconds timeout)
{
	const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
	timespec relative;
	// Splits the timeout because tv_nsec must stay below one second: 10 ms gives 0 s and
	// 10,000,000 ns.
	relative.tv_sec = seconds.count();
	relative.tv_nsec = (timeout - seconds).count();
	// Returns at once when an item came between arm() and here: the word differs.
	syscall(SYS_futex, futexWord(m_generation), FUTEX_WAIT_PRIVATE, armed, &relative, nullptr,
	        0);
}

void ArrivalSignal::wake()
{
	// INT_MAX lifts the limit on how many waiters wake; one still short of its sleep sees the
	// advanced word instead.
	syscall(SYS_futex, futexWord(m_generation), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
	        0);
}
