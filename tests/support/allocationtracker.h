// Measures the largest single heap allocation a piece of code makes and the bytes it
// allocates in all, so tests can show that hostile sizes in received data are never
// allocated up front and that many small records cannot add up without a bound.
//
// This header replaces the global allocation operators: include it in exactly one source
// file of a test executable (a second one fails to link).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <malloc.h>
#include <new>

namespace allocation_tracker_detail
{
inline std::atomic<bool> armed{false};
inline std::atomic<std::size_t> largest{0};
inline std::atomic<std::size_t> total{0};
inline std::atomic<std::size_t> reserved{0};
inline std::atomic<std::size_t> released{0};

// The block as the allocator keeps it: usable bytes and the size header.
inline std::size_t blockSize(void *p)
{
	return malloc_usable_size(p) + sizeof(std::size_t);
}

// Out of line, so the compiler does not pair the replaced operators with malloc and free.
__attribute__((noinline)) inline void *allocate(std::size_t size)
{
	void *p = std::malloc(size ? size : 1);
	if (armed && p) {
		total += size;
		reserved += blockSize(p);
		if (size > largest)
			largest = size;
	}
	return p;
}
__attribute__((noinline)) inline void release(void *p)
{
	if (armed && p)
		released += blockSize(p);
	std::free(p);
}
} // namespace allocation_tracker_detail

void *operator new(std::size_t size)
{
	if (void *p = allocation_tracker_detail::allocate(size))
		return p;
	throw std::bad_alloc();
}
void *operator new[](std::size_t size)
{
	return operator new(size);
}
void operator delete(void *p) noexcept
{
	allocation_tracker_detail::release(p);
}
void operator delete(void *p, std::size_t) noexcept
{
	allocation_tracker_detail::release(p);
}
void operator delete[](void *p) noexcept
{
	allocation_tracker_detail::release(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
	allocation_tracker_detail::release(p);
}

struct AllocationFigures {
	std::size_t largest = 0;  // the largest single allocation, 0 for none
	std::size_t total = 0;    // bytes of all allocations, freed or not
	std::size_t reserved = 0; // what the allocator set aside for them, headers included
	// Reserved minus what was freed meanwhile: what `f` left held, when it freed nothing
	// allocated before.
	std::size_t held = 0;
};

// Runs `f` with tracking armed.
inline AllocationFigures allocationsDuring(const std::function<void()> &f)
{
	struct Armed {
		Armed()
		{
			allocation_tracker_detail::largest = 0;
			allocation_tracker_detail::total = 0;
			allocation_tracker_detail::reserved = 0;
			allocation_tracker_detail::released = 0;
			allocation_tracker_detail::armed = true;
		}
		~Armed() { allocation_tracker_detail::armed = false; }
	} armed;
	f();
	const std::size_t reserved = allocation_tracker_detail::reserved;
	return {allocation_tracker_detail::largest, allocation_tracker_detail::total, reserved,
	        reserved - allocation_tracker_detail::released};
}

// Runs `f` with tracking armed; returns the largest single allocation it made (0 for none).
inline std::size_t largestAllocationDuring(const std::function<void()> &f)
{
	return allocationsDuring(f).largest;
}
