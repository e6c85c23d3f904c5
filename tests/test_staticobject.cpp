/*
 * Pins the byte form of StaticObject and StaticObjectList and their behaviour on bad input. Lists
 * are filled with insert, serialized into a binary string stream and read back into a fresh list,
 * so both the bytes and the objects they yield are checked. Trouble shows in three ways:
 * SerializationError for a single overlong object or a short stream, a message for an object left
 * out of a list or an id not found, and the end of the process for misuse of ids.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "map/staticobject.h"
#include "support/logcapture.h"
#include "util/exceptions.h"

namespace
{
typedef std::vector<u8> Bytes;

Bytes bytesOf(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

std::string serialized(const StaticObjectList &list)
{
	std::ostringstream os(std::ios_base::binary);
	list.serialize(os);
	return os.str();
}

TEST(StaticObject, WireBytesAndRoundTrip)
{
	// The layout is a type byte, three big-endian signed 32-bit coordinates in thousandths, a
	// 16-bit length and the data. 1.5 becomes 1500, or 00 00 05 DC, and -2.25 becomes -2250, or FF
	// FF F7 36.
	const StaticObject obj(2, v3f(1.5f, -2.25f, 0.0009f), "ab");
	std::ostringstream os(std::ios_base::binary);
	obj.serialize(os);
	// Positions are truncated to thousandths: 0.0009 becomes 0.
	const Bytes expected = {0x02, 0x00, 0x00, 0x05, 0xDC, 0xFF, 0xFF, 0xF7, 0x36,
	                        0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x61, 0x62};
	EXPECT_EQ(bytesOf(os.str()), expected);

	std::istringstream is(os.str(), std::ios_base::binary);
	StaticObject back;
	back.deSerialize(is);
	EXPECT_EQ(back.type, 2);
	EXPECT_FLOAT_EQ(back.pos.X, 1.5f);
	EXPECT_FLOAT_EQ(back.pos.Y, -2.25f);
	EXPECT_FLOAT_EQ(back.pos.Z, 0.0f);
	EXPECT_EQ(back.data, "ab");
}

TEST(StaticObject, OverlongDataWritesNothing)
{
	// 65536 is one more than the 16-bit length field can hold. The size has to be checked before
	// the first byte goes out, or the stream would keep a torn record.
	const StaticObject obj(1, v3f(0, 0, 0), std::string(65536, 'x'));
	std::ostringstream os(std::ios_base::binary);
	EXPECT_THROW(obj.serialize(os), SerializationError);
	EXPECT_EQ(os.str(), "");
}

TEST(StaticObjectList, StoredFirstThenActiveByIdAndAllReadBackAsStored)
{
	// The active object goes in between the two stored ones, so its last place after the round
	// trip shows that grouping, not insertion order, decides.
	StaticObjectList list;
	list.insert(0, StaticObject(1, v3f(10, 0, 0), "first"));
	list.insert(7, StaticObject(3, v3f(30, 0, 0), "active"));
	list.insert(0, StaticObject(2, v3f(20, 0, 0), "second"));
	EXPECT_EQ(list.size(), 3u);

	const std::string bytes = serialized(list);
	ASSERT_GE(bytes.size(), 3u);
	// A version byte of 0, then the object count 3 as a big-endian 16-bit number.
	EXPECT_EQ(bytesOf(bytes.substr(0, 3)), (Bytes{0x00, 0x00, 0x03}));

	StaticObjectList back;
	std::istringstream is(bytes, std::ios_base::binary);
	back.deSerialize(is);
	// Active ids do not survive the trip: the object inserted under 7 comes back in m_stored.
	EXPECT_TRUE(back.m_active.empty());
	std::vector<std::string> data;
	for (const StaticObject &obj : back.m_stored)
		data.push_back(obj.data);
	EXPECT_EQ(data, (std::vector<std::string>{"first", "second", "active"}));
	EXPECT_EQ(back.m_stored.back().type, 3);
	EXPECT_FLOAT_EQ(back.m_stored.back().pos.X, 30.0f);
}

TEST(StaticObjectList, OverlongObjectIsLeftOutAndNotCounted)
{
	LogCapture log(LOGLEVEL_ERROR);
	StaticObjectList list;
	list.insert(0, StaticObject(1, v3f(0, 0, 0), "kept"));
	// One overlong object is stored and one is active, so both groups have to skip theirs and
	// still write the valid object of the same group.
	list.insert(0, StaticObject(4, v3f(0, 0, 0), std::string(65536, 'x')));
	list.insert(9, StaticObject(5, v3f(0, 0, 0), std::string(70000, 'y')));
	list.insert(12, StaticObject(6, v3f(0, 0, 0), "also kept"));

	const std::string bytes = serialized(list);
	StaticObjectList back;
	std::istringstream is(bytes, std::ios_base::binary);
	back.deSerialize(is);
	ASSERT_EQ(back.m_stored.size(), 2u);
	EXPECT_EQ(back.m_stored.front().data, "kept");
	EXPECT_EQ(back.m_stored.back().data, "also kept");
	// The count covered exactly what was written: nothing is left behind.
	EXPECT_EQ(is.peek(), std::char_traits<char>::eof());

	const std::vector<std::string> texts = log.texts();
	// Each dropped object gives one error, in the order of writing.
	ASSERT_EQ(texts.size(), 2u);
	EXPECT_NE(texts[0].find("StaticObjectList::serialize(): leaving out an object of type 4"),
	          std::string::npos);
	EXPECT_NE(texts[1].find("of type 5"), std::string::npos);
}

TEST(StaticObjectList, ShortInputThrowsAndKeepsWhatWasRead)
{
	StaticObjectList list;
	list.insert(0, StaticObject(1, v3f(0, 0, 0), "one"));
	list.insert(0, StaticObject(2, v3f(0, 0, 0), "two"));
	const std::string bytes = serialized(list);

	// The header takes 3 bytes. Five more cover the type byte and the X coordinate, so that input
	// ends before Y. Dropping the final byte cuts only the data of "two" and leaves "one"
	// complete.
	const struct {
		const char *name;
		size_t length;
		size_t objects_kept;
	} cases[] = {
	    {"empty", 0, 0},
	    {"version only", 1, 0},
	    {"count cut", 2, 0},
	    {"first object cut in its position", 3 + 5, 0},
	    {"second object cut in its data", bytes.size() - 1, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		StaticObjectList back;
		std::istringstream is(bytes.substr(0, c.length), std::ios_base::binary);
		// Reading is not all or nothing: whoever catches the exception must expect a list that
		// already holds the complete objects before the cut.
		EXPECT_THROW(back.deSerialize(is), SerializationError);
		EXPECT_EQ(back.m_stored.size(), c.objects_kept);
	}
}

TEST(StaticObjectList, InsertAndRemoveById)
{
	StaticObjectList list;
	list.insert(5, StaticObject(1, v3f(0, 0, 0), "five"));
	list.insert(3, StaticObject(1, v3f(0, 0, 0), "three"));
	ASSERT_EQ(list.m_active.size(), 2u);
	// The map is ordered by id, so 3 comes first although 5 was inserted earlier.
	EXPECT_EQ(list.m_active.begin()->first, 3);

	list.remove(5);
	EXPECT_EQ(list.m_active.count(5), 0u);
	testing::internal::CaptureStderr();
	// Removing an id that is already gone only warns and leaves the other entry alone.
	list.remove(5);
	EXPECT_NE(testing::internal::GetCapturedStderr().find(
	              "WARNING: StaticObjectList::remove(): id=5 not found"),
	          std::string::npos);
	EXPECT_EQ(list.m_active.size(), 1u);
}

TEST(StaticObjectListDeathTest, DuplicateActiveIdAndIdZeroRemovalAreProgrammingErrors)
{
	StaticObjectList list;
	list.insert(4, StaticObject());
	// EXPECT_DEATH runs its statement in a child process, so this process and its list carry on
	// unchanged. The pattern is a regular expression, hence the escaped parentheses.
	EXPECT_DEATH(list.insert(4, StaticObject()),
	             "ERROR: StaticObjectList::insert\\(\\): id already exists");
	EXPECT_DEATH(list.remove(0), "id != 0");
}

} // namespace
