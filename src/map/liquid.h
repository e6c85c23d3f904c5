// A first-in-first-out queue that holds each value at most once: the map's queue of node
// positions whose liquid may change, and the generator's liquid positions.
#pragma once

#include <deque>
#include <functional>
#include <unordered_set>

#include "util/debug.h"
#include "util/irrlichttypes.h"

// The function name the size check reports; the map's queues hold node positions.
template <typename T> inline const char *uniqueQueueSizeFunction()
{
	return "UniqueQueue::size";
}
template <> inline const char *uniqueQueueSizeFunction<v3s16>()
{
	return "UniqueQueue<class irr::core::vector3d<short> >::size";
}

// Membership by hash: std::hash, or a position's three coordinates packed into one word.
template <typename T> struct UniqueQueueHash : std::hash<T> {
};
template <> struct UniqueQueueHash<v3s16> {
	size_t operator()(const v3s16 &p) const
	{
		const u64 packed = (u64)(u16)p.X << 32 | (u64)(u16)p.Y << 16 | (u16)p.Z;
		return std::hash<u64>()(packed);
	}
};

// T needs operator== and a UniqueQueueHash. Not safe for concurrent use.
template <typename T> class UniqueQueue
{
public:
	// False, changing nothing, when the value is queued already.
	bool add(const T &value)
	{
		if (!m_map.insert(value).second)
			return false;
		m_list.push_back(value);
		return true;
	}

	// The oldest value. The caller makes sure the queue is not empty.
	T takeFirst()
	{
		T value = m_list.front();
		m_list.pop_front();
		m_map.erase(value);
		return value;
	}

	// The two containers disagreeing is a broken invariant and ends the process.
	u32 size() const
	{
		if (m_list.size() != m_map.size())
			assertionFailed("m_list.size() == m_map.size()", __FILE__, __LINE__,
			                uniqueQueueSizeFunction<T>());
		return (u32)m_list.size();
	}

	bool empty() const { return size() == 0; }

private:
	std::unordered_set<T, UniqueQueueHash<T>> m_map;
	std::deque<T> m_list;
};
