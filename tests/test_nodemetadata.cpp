/*
 * Checks the byte form of NodeMetadataList, its ownership and stepping of records, and the
 * creation of metadata kinds by name. The byte helpers nest: signEntry builds on entry, and listOf
 * puts version and count in front, so a test can compare written bytes with a hand-made stream or
 * feed a damaged one to readList. signText then looks at what was stored. Tests on the fixture
 * start with an empty list, and a LogCapture has to exist before the call whose message it is
 * asked about.
 */
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "map/content_nodemeta.h"
#include "map/nodemetadata.h"
#include "support/fakegamedef.h"
#include "support/logcapture.h"
#include "support/wirebytes.h"
#include "util/compression.h"
#include "util/exceptions.h"
#include "util/serialize.h"

namespace
{
// A kind of the tests' own: counts its steps and its deaths, and never registers.
class ProbeMetadata : public NodeMetadata
{
public:
	// deaths is borrowed: the destructor writes through it, so the counter must still exist when
	// the list deletes the probe. Null turns the counting off.
	ProbeMetadata(bool reports_change, int *deaths = nullptr)
	    : NodeMetadata(nullptr), m_reports_change(reports_change), m_deaths(deaths)
	{
	}
	~ProbeMetadata() override
	{
		if (m_deaths)
			(*m_deaths)++;
	}
	u16 typeId() const override { return 900; }
	const char *typeName() const override { return "probe"; }
	// The copy gets no death counter and starts again at zero steps; a test that counts deaths
	// sees just the probes it made itself.
	NodeMetadata *clone(IGameDef *) override { return new ProbeMetadata(m_reports_change); }
	void serializeBody(std::ostream &os) override { os << "probe"; }
	bool step(float dtime) override
	{
		steps++;
		last_dtime = dtime;
		return m_reports_change;
	}

	int steps = 0;
	float last_dtime = 0;

private:
	bool m_reports_change;
	int *m_deaths;
};

std::string u16Bytes(u16 v)
{
	// Numbers are stored high byte first: 801 is 0x0321 and becomes 03 21.
	std::ostringstream os(std::ios::binary);
	writeU16(os, v);
	return os.str();
}

// One list entry: position, type id and body with its u16 length.
std::string entry(u16 pos, u16 type, const std::string &body)
{
	return u16Bytes(pos) + u16Bytes(type) + serializeString(body);
}

std::string signEntry(u16 pos, const std::string &text)
{
	// 14 is the sign's type id. The text carries its own u16 length inside the body, so "Hello"
	// has two lengths in a row: 7 for the body (2 + 5), then 5 for the text.
	return entry(pos, 14, serializeString(text));
}

std::string listOf(u16 version, const std::vector<std::string> &entries)
{
	// The count is taken from the entries given, damaged ones included, because a reader has to
	// step over those as well. The version is free so that tests can offer 0 and 2.
	std::string out = u16Bytes(version) + u16Bytes(static_cast<u16>(entries.size()));
	for (const std::string &e : entries)
		out += e;
	return out;
}

void readList(NodeMetadataList &list, const std::string &bytes, IGameDef *gamedef)
{
	std::istringstream is(bytes, std::ios::binary);
	list.deSerialize(is, gamedef);
}

std::string signText(const NodeMetadataList &list, v3s16 p)
{
	NodeMetadata *d = list.get(p);
	// A missing record gives a marker text, so the caller's comparison fails with a readable
	// message instead of a null pointer being followed.
	if (!d)
		return "<none>";
	EXPECT_STREQ(d->typeName(), "sign");
	return d->getText();
}

class NodeMetadataListTest : public ::testing::Test
{
protected:
	FakeGameDef gamedef;
	NodeMetadataList list;
};

TEST_F(NodeMetadataListTest, WritesEmptyListAndSign)
{
	EXPECT_EQ(hexOfBytes(serializedBytes(list)), "00 01 00 00");
	// The position is packed as z * 256 + y * 16 + x, so (1, 2, 3) is 768 + 32 + 1 = 0x0321, the
	// first two bytes of the entry.
	list.set(v3s16(1, 2, 3), new SignNodeMetadata(&gamedef, "Hello"));
	EXPECT_EQ(hexOfBytes(serializedBytes(list)),
	          "00 01 00 01 03 21 00 0e 00 07 00 05 48 65 6c 6c 6f");
}

TEST_F(NodeMetadataListTest, WritesInPositionOrderAndReadsBack)
{
	// Stored in the order x, z, y, while the packed positions are 0x0001, 0x0100 and 0x0010. The
	// expected output order z, y, x matches neither the insertion order nor rising packed numbers.
	list.set(v3s16(1, 0, 0), new SignNodeMetadata(&gamedef, "x"));
	list.set(v3s16(0, 0, 1), new SignNodeMetadata(&gamedef, "z"));
	list.set(v3s16(0, 1, 0), new SignNodeMetadata(&gamedef, "y"));
	const std::string bytes = serializedBytes(list);
	// Ordered by x, then y, then z, whatever the encoded numbers say.
	EXPECT_EQ(bytes, listOf(1, {signEntry(0x0100, "z"), signEntry(0x0010, "y"),
	                            signEntry(0x0001, "x")}));

	NodeMetadataList back;
	readList(back, bytes, &gamedef);
	EXPECT_EQ(back.size(), 3u);
	EXPECT_EQ(signText(back, v3s16(1, 0, 0)), "x");
	EXPECT_EQ(signText(back, v3s16(0, 1, 0)), "y");
	EXPECT_EQ(signText(back, v3s16(0, 0, 1)), "z");
}

TEST_F(NodeMetadataListTest, SkipsBadRecordAndReadsTheNext)
{
	struct Case {
		const char *what;
		std::string middle;
		const char *log;
	};
	// Each bad middle entry has a correct outer length, which is what lets the reader find the
	// entry after it. The failing sign body is a single byte where a two-byte text length is due.
	// 4096 is 16 * 16 * 16, one past the last packed position, and 0xFF00 means z = 255.
	const Case cases[] = {
	    {"unknown type id", entry(1, 77, "abc"),
	     "WARNING: NodeMetadata: No factory for typeId=77"},
	    {"failing body", entry(1, 14, "\x01"),
	     "WARNING: NodeMetadata: ignoring SerializationError"},
	    {"position outside the block", signEntry(4096, "far"), "4096"},
	    {"z beyond the block", signEntry(0xFF00, "far"), "65280"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		readList(list, listOf(1, {signEntry(0, "first"), c.middle, signEntry(2, "last")}),
		         &gamedef);
		EXPECT_TRUE(log.contains(c.log));
		EXPECT_EQ(list.size(), 2u);
		EXPECT_EQ(signText(list, v3s16(0, 0, 0)), "first");
		EXPECT_EQ(signText(list, v3s16(2, 0, 0)), "last");
	}
}

TEST_F(NodeMetadataListTest, DuplicatePositionKeepsFirst)
{
	LogCapture log;
	// Packs to 801, which the reader has to unpack again to name (1,2,3) in its warning.
	const u16 pos = 3 * 256 + 2 * 16 + 1;
	readList(list, listOf(1, {signEntry(pos, "first"), signEntry(pos, "second")}), &gamedef);
	EXPECT_EQ(list.size(), 1u);
	EXPECT_EQ(signText(list, v3s16(1, 2, 3)), "first");
	EXPECT_TRUE(log.contains("WARNING: NodeMetadataList::deSerialize(): already set data at "
	                         "position(1,2,3): Ignoring."));
}

TEST_F(NodeMetadataListTest, VersionsAndReplacement)
{
	list.set(v3s16(5, 5, 5), new SignNodeMetadata(&gamedef, "old"));
	// Version 0 is read with the same entry layout as version 1. The record at (5, 5, 5) is not in
	// the stream and has to go.
	readList(list, listOf(0, {signEntry(7, "v0")}), &gamedef);
	EXPECT_EQ(list.size(), 1u) << "reading replaces what the list held";
	EXPECT_EQ(signText(list, v3s16(7, 0, 0)), "v0");

	LogCapture log;
	EXPECT_THROW(readList(list, listOf(2, {signEntry(7, "v2")}), &gamedef), SerializationError);
	EXPECT_TRUE(log.contains("NodeMetadataList::deSerialize: version 2 not supported"));
	// A refused version does not bring back the earlier content: the "v0" record is gone too.
	EXPECT_TRUE(list.empty());
}

TEST_F(NodeMetadataListTest, EveryTruncationThrowsSerializationError)
{
	// Two entries of 10 bytes behind a 4-byte header make 24 bytes, so the cuts run from 0 to 23.
	// They fall inside each field and also between entries: at 14 the first entry is whole, but
	// the count still promises a second.
	const std::string full = listOf(1, {signEntry(1, "ab"), signEntry(2, "cd")});
	for (size_t n = 0; n < full.size(); n++) {
		SCOPED_TRACE(n);
		EXPECT_THROW(readList(list, full.substr(0, n), &gamedef), SerializationError);
	}
	// The same list went through all the failed reads and must still accept a good one.
	readList(list, full, &gamedef);
	EXPECT_EQ(list.size(), 2u);
}

TEST_F(NodeMetadataListTest, LeavesOutRecordsThatCannotBeWritten)
{
	struct Case {
		const char *what;
		v3s16 pos;
		// A maker instead of a ready pointer, because the list that receives the record also
		// deletes it. The record comes into being just when that list takes it over.
		std::function<NodeMetadata *()> make;
	};
	const Case cases[] = {
	    {"body over 65535 bytes", v3s16(4, 0, 0),
	     [&] {
		     NodeMetadata *d = new LockingChestNodeMetadata(&gamedef);
		     // A body length is a u16 and ends at 65535, so 70000 bytes of owner name cannot be
		     // expressed.
		     d->setOwner(std::string(70000, 'o'));
		     return d;
	     }},
	    {"position outside the block", v3s16(16, 0, 0),
	     [&] { return new SignNodeMetadata(&gamedef, "lost"); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		NodeMetadataList mixed;
		mixed.set(v3s16(0, 0, 0), new SignNodeMetadata(&gamedef, "kept"));
		// In write order the oversized record falls between the two kept ones, while x = 16 falls
		// after both, so leaving out is tried in the middle and at the end.
		mixed.set(c.pos, c.make());
		mixed.set(v3s16(9, 9, 9), new SignNodeMetadata(&gamedef, "also kept"));
		LogCapture log;
		std::string bytes;
		ASSERT_NO_THROW(bytes = serializedBytes(mixed));
		EXPECT_TRUE(log.contains("NodeMetadataList::serialize()"));
		EXPECT_TRUE(log.contains(mixed.get(c.pos)->typeName()));

		// Reading back two records without an exception shows that the written count is that of
		// the records written, not the three held.
		readList(list, bytes, &gamedef);
		EXPECT_EQ(list.size(), 2u);
		EXPECT_EQ(signText(list, v3s16(0, 0, 0)), "kept");
		EXPECT_EQ(signText(list, v3s16(9, 9, 9)), "also kept");
	}
}

TEST_F(NodeMetadataListTest, OversizedRecordWritesNothing)
{
	LockingChestNodeMetadata chest(&gamedef);
	chest.setOwner(std::string(70000, 'o'));
	std::ostringstream os(std::ios::binary);
	EXPECT_THROW(chest.serialize(os), SerializationError);
	// The failure has to come before the first byte goes out, since a partial record would shift
	// everything behind it in the stream.
	EXPECT_TRUE(os.str().empty());
}

TEST_F(NodeMetadataListTest, StaysWithinTheDecompressionLimit)
{
	const std::string text(SignNodeMetadata::TEXT_MAX, 't');
	for (s16 i = 0; i < 260; i++)
		list.set(v3s16(i % 16, i / 16, 0), new SignNodeMetadata(&gamedef, text));
	LogCapture log;
	const std::string bytes = serializedBytes(list);
	EXPECT_LE(bytes.size(), DECOMPRESS_DEFAULT_MAX);
	// The four twos are the position, type id, body length and text length in front of the text.
	const size_t entrySize = 2 + 2 + 2 + 2 + text.size();
	// The 4 is the version and count. The division rounds down because a record is written whole
	// or left out.
	const size_t fitting = (DECOMPRESS_DEFAULT_MAX - 4) / entrySize;
	EXPECT_EQ(bytes.size(), 4 + fitting * entrySize);
	EXPECT_TRUE(log.contains("16 MiB"));

	NodeMetadataList back;
	readList(back, bytes, &gamedef);
	EXPECT_EQ(back.size(), fitting);
}

TEST_F(NodeMetadataListTest, SetGetRemoveOwnRecords)
{
	// This counter dies before the fixture's list does, so the test has to empty the list itself;
	// a probe left behind would count its death into a variable that is gone.
	int deaths = 0;
	const v3s16 p(1, 1, 1);
	EXPECT_EQ(list.get(p), nullptr);
	list.set(p, new ProbeMetadata(false, &deaths));
	ProbeMetadata *second = new ProbeMetadata(false, &deaths);
	list.set(p, second);
	EXPECT_EQ(deaths, 1) << "a replaced record is deleted";
	EXPECT_EQ(list.get(p), second);
	// A set that deleted the old record without comparing pointers would destroy the very one it
	// is about to store.
	list.set(p, second);
	EXPECT_EQ(deaths, 1) << "storing the same record again keeps it";

	list.remove(v3s16(2, 2, 2));
	EXPECT_EQ(list.size(), 1u);
	list.remove(p);
	EXPECT_EQ(deaths, 2);
	EXPECT_TRUE(list.empty());
}

TEST_F(NodeMetadataListTest, StepVisitsEveryRecord)
{
	struct Case {
		std::vector<bool> reports;
		bool changed;
	};
	// A change reported first must survive the later false results, and must not stop the
	// remaining records from being stepped. A change reported last must still reach the return
	// value.
	const Case cases[] = {
	    {{true, false, false}, true},
	    {{false, false, true}, true},
	    {{false, false, false}, false},
	};
	for (const Case &c : cases) {
		NodeMetadataList stepped;
		// Borrowed pointers for looking at the counters; the list owns the probes, so they are
		// valid while it lives.
		std::vector<ProbeMetadata *> probes;
		for (size_t i = 0; i < c.reports.size(); i++) {
			probes.push_back(new ProbeMetadata(c.reports[i]));
			stepped.set(v3s16(static_cast<s16>(i), 0, 0), probes.back());
		}
		EXPECT_EQ(stepped.step(0.5f), c.changed);
		for (ProbeMetadata *probe : probes) {
			EXPECT_EQ(probe->steps, 1);
			EXPECT_FLOAT_EQ(probe->last_dtime, 0.5f);
		}
	}
}

TEST(NodeMetadataRegistry, CreatesBuiltInKindsByName)
{
	FakeGameDef gamedef;
	struct Case {
		const char *name;
		u16 id;
	};
	// These ids are what goes into the stream as an entry's type, so changing one would make
	// stored records read as another kind or be skipped as unknown.
	const Case cases[] = {
	    {"generic", 1}, {"sign", 14}, {"chest", 15}, {"furnace", 16}, {"locked_chest", 17},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The caller owns what create returns.
		std::unique_ptr<NodeMetadata> d(NodeMetadata::create(c.name, &gamedef));
		ASSERT_NE(d, nullptr);
		EXPECT_STREQ(d->typeName(), c.name);
		EXPECT_EQ(d->typeId(), c.id);
	}
}

TEST(NodeMetadataRegistry, UnknownNameGivesNull)
{
	FakeGameDef gamedef;
	LogCapture log;
	EXPECT_EQ(NodeMetadata::create("nonexistent", &gamedef), nullptr);
	EXPECT_TRUE(log.contains("WARNING: NodeMetadata: No factory for name=\"nonexistent\""));
}
} // namespace
