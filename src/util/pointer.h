// Reference-counted byte buffers and object pointers that packets, blocks and shared
// objects travel in, a single-owner scratch array and a plain first-in-first-out queue.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <typeinfo>

#include <irrList.h>

#include "util/debug.h"
#include "util/exceptions.h"
#include "util/irrlichttypes.h"

namespace pointer_detail
{
// The readable name of a type, as the drop assertions print it.
std::string demangledName(const std::type_info &type);

template <typename T> struct TypeLabel {
	static std::string get() { return demangledName(typeid(T)); }
};
} // namespace pointer_detail

// The two shared objects the program holds by SharedPtr are named with their class key.
struct QueuedBlockEmerge;
class Server;
template <> struct pointer_detail::TypeLabel<QueuedBlockEmerge> {
	static std::string get() { return "struct QueuedBlockEmerge"; }
};
template <> struct pointer_detail::TypeLabel<Server> {
	static std::string get() { return "class Server"; }
};

// Copies share one array and one count; copying costs one atomic increment. The count is
// atomic, so copies of one buffer may be made and dropped on several threads at once; the
// elements themselves are not guarded. The last copy dropped frees the array. The count
// sits in the array's own heap block, and an empty buffer holds no block at all, so making
// and dropping one costs no allocation.
template <typename T> class SharedBuffer
{
public:
	SharedBuffer() : m_data(nullptr), m_size(0), m_refcount(nullptr) {}

	// A new zero-filled array of `size` elements (none for 0).
	explicit SharedBuffer(u32 size) : SharedBuffer()
	{
		create(size, [size](T *data) { std::uninitialized_value_construct_n(data, size); });
	}

	// Copies `size` elements from `data`.
	SharedBuffer(const T *data, u32 size) : SharedBuffer()
	{
		create(size, [data, size](T *out) { std::uninitialized_copy_n(data, size, out); });
	}

	// A new array of `size` default-initialised elements, for a caller that writes every
	// one of them before reading: plain bytes are not cleared first.
	static SharedBuffer uninitialised(u32 size)
	{
		SharedBuffer b;
		b.create(size,
		         [size](T *data) { std::uninitialized_default_construct_n(data, size); });
		return b;
	}

	SharedBuffer(const SharedBuffer &other)
	    : m_data(other.m_data), m_size(other.m_size), m_refcount(other.m_refcount)
	{
		if (m_refcount)
			m_refcount->fetch_add(1, std::memory_order_relaxed);
	}

	// Leaves `other` empty.
	SharedBuffer(SharedBuffer &&other) noexcept
	    : m_data(other.m_data), m_size(other.m_size), m_refcount(other.m_refcount)
	{
		other.release();
	}

	SharedBuffer &operator=(const SharedBuffer &other)
	{
		if (m_refcount == other.m_refcount)
			return *this;
		if (other.m_refcount)
			other.m_refcount->fetch_add(1, std::memory_order_relaxed);
		drop();
		m_data = other.m_data;
		m_size = other.m_size;
		m_refcount = other.m_refcount;
		return *this;
	}

	// Leaves `other` empty, unless it is this buffer.
	SharedBuffer &operator=(SharedBuffer &&other) noexcept
	{
		if (this == &other)
			return *this;
		drop();
		m_data = other.m_data;
		m_size = other.m_size;
		m_refcount = other.m_refcount;
		other.release();
		return *this;
	}

	~SharedBuffer() { drop(); }

	u32 getSize() const { return m_size; }
	T &operator[](u32 i) const { return m_data[i]; }
	// The shared array, or null for an empty buffer.
	T *operator*() const { return m_data; }

private:
	using Count = std::atomic<u32>;
	// The count comes first in the block; the elements follow at their own alignment.
	static constexpr size_t HEADER_SIZE =
	    (sizeof(Count) + alignof(T) - 1) / alignof(T) * alignof(T);
	static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned elements");

	// One block for the count and `size` elements that `fill` constructs; none for 0.
	template <typename Fill> void create(u32 size, Fill fill)
	{
		if (size == 0)
			return;
		void *block = ::operator new(HEADER_SIZE + (size_t)size * sizeof(T));
		T *data = reinterpret_cast<T *>(static_cast<char *>(block) + HEADER_SIZE);
		try {
			fill(data);
		} catch (...) {
			::operator delete(block);
			throw;
		}
		m_refcount = new (block) Count(1);
		m_data = data;
		m_size = size;
	}

	void release()
	{
		m_data = nullptr;
		m_size = 0;
		m_refcount = nullptr;
	}

	void drop()
	{
		if (!m_refcount)
			return;
		const u32 before = m_refcount->fetch_sub(1, std::memory_order_acq_rel);
		if (before == 0) {
			const std::string name =
			    "SharedBuffer<" + pointer_detail::TypeLabel<T>::get() + ">::drop";
			assertionFailed("(*refcount) > 0", __FILE__, __LINE__, name.c_str());
		}
		if (before != 1)
			return;
		std::destroy_n(m_data, m_size);
		m_refcount->~Count();
		::operator delete(static_cast<void *>(m_refcount));
	}

	T *m_data;
	u32 m_size;
	Count *m_refcount;
};

// Shared ownership of one object; the last copy dropped deletes it. The count is atomic,
// as for SharedBuffer; the object itself is not guarded.
template <typename T> class SharedPtr
{
public:
	SharedPtr() : SharedPtr(nullptr) {}
	// Takes ownership of `object` (may be null). Explicit, so a raw pointer is never
	// adopted, and later deleted, by accident.
	explicit SharedPtr(T *object) : m_object(object), m_refcount(new std::atomic<int>(1)) {}

	SharedPtr(const SharedPtr &other) : m_object(other.m_object), m_refcount(other.m_refcount)
	{
		m_refcount->fetch_add(1, std::memory_order_relaxed);
	}

	SharedPtr &operator=(const SharedPtr &other)
	{
		if (m_refcount == other.m_refcount)
			return *this;
		other.m_refcount->fetch_add(1, std::memory_order_relaxed);
		drop();
		m_object = other.m_object;
		m_refcount = other.m_refcount;
		return *this;
	}

	~SharedPtr() { drop(); }

	T *operator->() const { return m_object; }
	T &operator*() const { return *m_object; }
	explicit operator bool() const { return m_object != nullptr; }

private:
	void drop()
	{
		const int before = m_refcount->fetch_sub(1, std::memory_order_acq_rel);
		if (before <= 0) {
			const std::string name =
			    "SharedPtr<" + pointer_detail::TypeLabel<T>::get() + ">::drop";
			assertionFailed("(*refcount) > 0", __FILE__, __LINE__, name.c_str());
		}
		if (before != 1)
			return;
		delete m_refcount;
		delete m_object;
	}

	T *m_object;
	std::atomic<int> *m_refcount;
};

// A single-owner, zero-filled byte array for temporary use; not copyable.
class OwnedBuffer
{
public:
	explicit OwnedBuffer(u32 size) : m_data(size ? new char[size]() : nullptr), m_size(size) {}
	~OwnedBuffer() { delete[] m_data; }
	OwnedBuffer(const OwnedBuffer &) = delete;
	OwnedBuffer &operator=(const OwnedBuffer &) = delete;

	u32 getSize() const { return m_size; }
	char &operator[](u32 i) const { return m_data[i]; }
	char *operator*() const { return m_data; }

private:
	char *m_data;
	u32 m_size;
};

// First in, first out, elements held by value. Not locked: its owner serialises access.
// Pointer elements are never deleted here; their owner does that.
template <typename T> class Queue
{
public:
	void pushBack(const T &value) { m_list.push_back(value); }

	// Throws ItemNotFoundException "Queue: queue is empty" and changes nothing when empty.
	T popFront()
	{
		if (m_list.empty())
			throw ItemNotFoundException("Queue: queue is empty");
		typename irr::core::list<T>::Iterator first = m_list.begin();
		T value = *first;
		m_list.erase(first);
		return value;
	}

	u32 size() const { return m_list.size(); }

private:
	irr::core::list<T> m_list;
};
