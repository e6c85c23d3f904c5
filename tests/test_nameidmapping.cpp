/*
 * Checks a two-way table between ids and names, and its byte form. The tests fill the table
 * through set or from bytes and then look entries up in both directions; reading replaces the old
 * contents, and cut input throws but leaves the entries already read.
 */
#include <gtest/gtest.h>

#include "content/nameidmapping.h"
#include "support/wirebytes.h"
#include "util/exceptions.h"

namespace
{
std::string nameOf(const NameIdMapping &m, u16 id)
{
	std::string name;
	return m.getName(id, name) ? name : "<none>";
}

TEST(NameIdMapping, LookupsBothWays)
{
	NameIdMapping m;
	m.set(2048, "dirt");
	u16 id = 9;
	EXPECT_TRUE(m.getId("dirt", id));
	EXPECT_EQ(id, 2048);
	EXPECT_FALSE(m.getId("stone", id));
	EXPECT_EQ(id, 2048); // untouched when absent
	EXPECT_EQ(nameOf(m, 2048), "dirt");
	EXPECT_EQ(nameOf(m, 1), "<none>");
	m.clear();
	EXPECT_EQ(m.size(), 0u);
	EXPECT_FALSE(m.getId("dirt", id));
}

TEST(NameIdMapping, RoundTripInAscendingIdOrder)
{
	NameIdMapping m;
	m.set(3000, "z");
	m.set(0, "stone");
	m.set(126, "air");
	const std::string bytes = serializedBytes(m);
	// Version 0, a count of 3, then id 0, which comes first although 3000 was set first.
	EXPECT_EQ(hexOfBytes(bytes.substr(0, 5)), "00 00 03 00 00");

	NameIdMapping read;
	read.set(7, "stale");
	readBytes(read, bytes);
	EXPECT_EQ(read.size(), 3u);
	EXPECT_EQ(nameOf(read, 3000), "z");
	EXPECT_EQ(nameOf(read, 7), "<none>"); // emptied before the entries
	EXPECT_EQ(serializedBytes(read), bytes);
}

TEST(NameIdMapping, SameIdTwiceKeepsLastNameAndBothNames)
{
	NameIdMapping m;
	// Both entries use id 5. The later name wins the lookup by id, each name still leads to 5, and
	// size counts ids.
	readBytes(m, bytesFromHex("00 00 02 00 05 00 01 61 00 05 00 01 62"));
	EXPECT_EQ(m.size(), 1u);
	EXPECT_EQ(nameOf(m, 5), "b");
	u16 a = 0, b = 0;
	EXPECT_TRUE(m.getId("a", a));
	EXPECT_TRUE(m.getId("b", b));
	EXPECT_EQ(a, 5);
	EXPECT_EQ(b, 5);
}

TEST(NameIdMapping, CutStreamKeepsEntriesReadBefore)
{
	NameIdMapping m;
	// Two entries announced; the second id is cut after one byte.
	EXPECT_THROW(readBytes(m, bytesFromHex("00 00 02 00 05 00 01 61 00")), SerializationError);
	EXPECT_EQ(nameOf(m, 5), "a");
	// The name announces 9 bytes but only one follows.
	EXPECT_THROW(readBytes(m, bytesFromHex("00 00 01 00 05 00 09 61")), SerializationError);
}
} // namespace
