/*
 * Tests who owns memory in SharedBuffer, SharedPtr, OwnedBuffer and Queue. Handles are copied,
 * moved, reassigned and dropped, and the static counter in Counted shows when elements are really
 * destroyed. Tests that read this counter use the Ownership fixture, which sets it to zero first.
 * Other tests look at pointers, sizes and contents to tell shared arrays from copied ones.
 */
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/exceptions.h"
#include "util/pointer.h"

namespace
{
// Counts its destructions, to tell how often an array or object was freed.
struct Counted {
	// Atomic because the last handle to an array may be dropped on whichever thread finishes last.
	static std::atomic<int> destroyed;
	int value = 0;
	~Counted() { destroyed++; }
};
std::atomic<int> Counted::destroyed{0};

class Ownership : public ::testing::Test
{
protected:
	// The counter is static and outlives a test, so without this reset the counts of earlier tests
	// would add up.
	void SetUp() override { Counted::destroyed = 0; }
};

TEST(SharedBuffer, EmptyBuffersHaveNoArray)
{
	SharedBuffer<u8> none;
	EXPECT_EQ(none.getSize(), 0u);
	// Dereferencing a buffer gives the pointer to its array, not an element, so this is a legal
	// check on an empty one.
	EXPECT_EQ(*none, nullptr);
	SharedBuffer<u8> zero(0u);
	EXPECT_EQ(zero.getSize(), 0u);
	EXPECT_EQ(*zero, nullptr);
	SharedBuffer<char> fromNothing("abc", 0);
	EXPECT_EQ(*fromNothing, nullptr);
	SharedBuffer<u8> copy(zero);
	copy = none;
	EXPECT_EQ(copy.getSize(), 0u);
}

TEST(SharedBuffer, NewArrayIsZeroed)
{
	// Freeing a dirty array of the same size first makes reuse of its memory likely.
	{
		SharedBuffer<u8> dirty(4096u);
		std::memset(*dirty, 0xAA, dirty.getSize());
	}
	SharedBuffer<u8> fresh(4096u);
	ASSERT_EQ(fresh.getSize(), 4096u);
	for (u32 i = 0; i < fresh.getSize(); i++)
		ASSERT_EQ(fresh[i], 0) << i;
}

TEST(SharedBuffer, CopiesShareWritesAndOutliveEachOther)
{
	// Declared outside the block so that it becomes the only remaining owner once original and
	// copy are gone.
	SharedBuffer<char> kept;
	{
		SharedBuffer<char> original(3u);
		SharedBuffer<char> copy(original);
		kept = copy;
		copy[1] = 'x';
		EXPECT_EQ(original[1], 'x');
		EXPECT_EQ(*kept, *original);
	}
	ASSERT_EQ(kept.getSize(), 3u);
	EXPECT_EQ(kept[1], 'x');
}

TEST(SharedBuffer, PointerAndSizeConstructorCopies)
{
	char source[] = "abcd";
	SharedBuffer<char> buffer(source, 4);
	source[0] = 'z';
	// A different address and the old first letter both show that the constructor took a copy; a
	// shared array would now read "zbcd".
	EXPECT_NE(*buffer, source);
	EXPECT_EQ(std::string(*buffer, 4), "abcd");
}

TEST_F(Ownership, AssignmentFreesTheOldArrayOnce)
{
	SharedBuffer<Counted> a(2u);
	SharedBuffer<Counted> b(1u);
	// Here a is the only owner, so releasing before taking a new share would destroy the array it
	// is about to keep.
	a = a;
	EXPECT_EQ(Counted::destroyed, 0);
	// The old array of a had two elements and no other owner, so the count goes from 0 to 2.
	a = b;
	EXPECT_EQ(Counted::destroyed, 2);
	// Both already hold the same array, so this frees nothing.
	b = a;
	EXPECT_EQ(Counted::destroyed, 2);
}

TEST_F(Ownership, MovesHandTheArrayOverAndEmptyTheSource)
{
	SharedBuffer<Counted> a(2u);
	Counted *array = *a;
	SharedBuffer<Counted> b(std::move(a));
	EXPECT_EQ(*b, array);
	EXPECT_EQ(b.getSize(), 2u);
	// A moved-from buffer must be truly empty, not merely in some valid state.
	EXPECT_EQ(*a, nullptr);
	EXPECT_EQ(a.getSize(), 0u);

	SharedBuffer<Counted> c(1u);
	c = std::move(b); // frees c's own array, not the moved one
	EXPECT_EQ(Counted::destroyed, 1);
	EXPECT_EQ(*c, array);
	EXPECT_EQ(*b, nullptr);
	SharedBuffer<Counted> &same = c;
	// This is a move onto itself, since same refers to c; the array must survive it.
	c = std::move(same);
	EXPECT_EQ(*c, array);
	a = c; // an emptied buffer takes copies as any other
	// a still shares the two-element array, so the count stays at 1 here and reaches 1 + 2 = 3
	// only when a lets go as well.
	c = SharedBuffer<Counted>();
	EXPECT_EQ(Counted::destroyed, 1);
	a = SharedBuffer<Counted>();
	EXPECT_EQ(Counted::destroyed, 3);
}

TEST(SharedBuffer, UninitialisedHasItsSizeAndNoArrayForZero)
{
	SharedBuffer<u8> bytes = SharedBuffer<u8>::uninitialised(5);
	ASSERT_EQ(bytes.getSize(), 5u);
	std::memset(*bytes, 7, 5);
	// The temporary copy shares the array, so its last element shows the 7 written above.
	EXPECT_EQ(SharedBuffer<u8>(bytes)[4], 7);
	EXPECT_EQ(*SharedBuffer<u8>::uninitialised(0), nullptr);
}

TEST_F(Ownership, ConcurrentCopiesEndWithOneFree)
{
	std::vector<std::thread> threads;
	{
		SharedBuffer<Counted> buffer(1u);
		// Captured by value, so each thread function owns a handle of its own and both threads
		// change the same reference count at once.
		auto churn = [buffer] {
			int sum = 0;
			for (int i = 0; i < 20000; i++) {
				SharedBuffer<Counted> copy(buffer);
				SharedBuffer<Counted> other;
				other = copy;
				// Stays 0, because value is written only after both threads have been joined.
				sum += other[0].value;
			}
			EXPECT_EQ(sum, 0);
		};
		threads.emplace_back(churn);
		threads.emplace_back(churn);
		for (std::thread &t : threads)
			t.join();
		threads.clear();
		// Only the thread functions' copies are gone; this one still holds the array.
		EXPECT_EQ(Counted::destroyed, 0);
		// churn also holds a handle until the block ends, so the single free happens at the
		// closing brace.
		buffer[0].value = 1;
	}
	EXPECT_EQ(Counted::destroyed, 1);
}

TEST_F(Ownership, SharedPtrDeletesOnce)
{
	{
		SharedPtr<Counted> first(new Counted);
		SharedPtr<Counted> second(first);
		SharedPtr<Counted> third;
		EXPECT_FALSE(third);
		third = second;
		third->value = 7;
		EXPECT_EQ((*first).value, 7);
		// Replacing first and then second with an empty pointer leaves third as the last owner, so
		// nothing is deleted until the block ends.
		first = SharedPtr<Counted>();
		second = first;
		EXPECT_EQ(Counted::destroyed, 0);
		EXPECT_TRUE(third);
	}
	EXPECT_EQ(Counted::destroyed, 1);
}

TEST(SharedPointerNames, DropAssertionsNameTheInstance)
{
	// The label carries the keyword for class types, "struct " or "class ", but not for built-in
	// ones.
	EXPECT_EQ(pointer_detail::TypeLabel<unsigned char>::get(), "unsigned char");
	EXPECT_EQ(pointer_detail::TypeLabel<char>::get(), "char");
	EXPECT_EQ(pointer_detail::TypeLabel<QueuedBlockEmerge>::get(), "struct QueuedBlockEmerge");
	EXPECT_EQ(pointer_detail::TypeLabel<Server>::get(), "class Server");
}

TEST(OwnedBuffer, SizedAndZeroed)
{
	OwnedBuffer empty(0);
	EXPECT_EQ(*empty, nullptr);
	OwnedBuffer buffer(16);
	EXPECT_EQ(buffer.getSize(), 16u);
	for (u32 i = 0; i < buffer.getSize(); i++)
		EXPECT_EQ(buffer[i], 0);
}

TEST_F(Ownership, QueueKeepsOrderAndLeavesPointersAlone)
{
	// The queue holds plain pointers. One is still queued when the queue is destroyed, and it must
	// not be deleted, as the loop at the end deletes all three.
	Counted *items[3] = {new Counted, new Counted, new Counted};
	{
		Queue<Counted *> queue;
		for (Counted *item : items)
			queue.pushBack(item);
		EXPECT_EQ(queue.size(), 3u);
		EXPECT_EQ(queue.popFront(), items[0]);
		EXPECT_EQ(queue.popFront(), items[1]);
		EXPECT_EQ(queue.size(), 1u);
	}
	EXPECT_EQ(Counted::destroyed, 0);
	for (Counted *item : items)
		delete item;
}

TEST(Queue, EmptyPopThrowsAndChangesNothing)
{
	Queue<int> queue;
	try {
		queue.popFront();
		FAIL() << "no exception";
	} catch (const ItemNotFoundException &e) {
		EXPECT_STREQ(e.what(), "Queue: queue is empty");
	}
	// A failed pop must not count the size down below zero, and the queue must still work
	// afterwards.
	EXPECT_EQ(queue.size(), 0u);
	queue.pushBack(4);
	EXPECT_EQ(queue.popFront(), 4);
	EXPECT_THROW(queue.popFront(), ItemNotFoundException);
}
} // namespace
