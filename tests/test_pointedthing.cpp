/*
 * Checks how a PointedThing travels as bytes, prints as text and compares. Small helpers build
 * node and object values and turn a value or a byte list into a string, so that stream contents
 * can be compared directly. Tables of cases then go through serialize, deSerialize, dump and the
 * two comparison operators, with cut or unknown input expected to throw SerializationError.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/exceptions.h"
#include "util/pointedthing.h"

namespace
{
typedef std::vector<u8> Bytes;

PointedThing node(v3s16 under, v3s16 above)
{
	PointedThing p;
	p.type = POINTEDTHING_NODE;
	p.node_under = under;
	p.node_above = above;
	return p;
}

PointedThing object(s16 id)
{
	PointedThing p;
	p.type = POINTEDTHING_OBJECT;
	p.object_id = id;
	return p;
}

std::string serialized(const PointedThing &p)
{
	std::ostringstream os;
	p.serialize(os);
	return os.str();
}

std::string toString(const Bytes &b)
{
	return std::string(b.begin(), b.end());
}
} // namespace

TEST(PointedThing, WireFormAndDump)
{
	struct Case {
		PointedThing value;
		Bytes bytes;
		const char *dump;
	};
	// Byte one is the version, byte two the type, and the rest are 16-bit numbers, high byte
	// first: 300 is 0x012C and travels as 1, 0x2C, while -2 travels as 0xFF, 0xFE.
	const std::vector<Case> cases = {
	    {PointedThing(), {0, 0}, "[nothing]"},
	    {node(v3s16(1, -2, 3), v3s16(1, -1, 3)),
	     {0, 1, 0, 1, 0xFF, 0xFE, 0, 3, 0, 1, 0xFF, 0xFF, 0, 3},
	     "[node under=1,-2,3 above=1,-1,3]"},
	    {object(300), {0, 2, 1, 0x2C}, "[object 300]"},
	    // Ids travel in 16 bits; 40000 comes back negative.
	    {object(static_cast<s16>(40000)), {0, 2, 0x9C, 0x40}, "[object -25536]"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.dump);
		EXPECT_EQ(serialized(c.value), toString(c.bytes));
		EXPECT_EQ(c.value.dump(), c.dump);

		// The extra "x" proves that reading stops exactly at the end of the value, so data behind
		// it stays in the stream.
		std::istringstream is(toString(c.bytes) + "x");
		PointedThing back;
		back.deSerialize(is);
		EXPECT_EQ(back, c.value);
		EXPECT_EQ(back.dump(), c.dump);
		EXPECT_EQ(is.get(), 'x');
	}
}

TEST(PointedThing, BadInputThrows)
{
	// The short rows end before the version, before the type, inside a position, one byte before
	// the end of a node, and inside an object id.
	const std::vector<std::pair<Bytes, const char *>> cases = {
	    {{1, 0}, "unsupported PointedThing version"},
	    {{0, 3}, "unsupported PointedThingType"},
	    {{}, "PointedThing: stream ended early"},
	    {{0}, "PointedThing: stream ended early"},
	    {{0, 1, 0, 1, 0xFF}, "PointedThing: stream ended early"},
	    {{0, 1, 0, 1, 0xFF, 0xFE, 0, 3, 0, 1, 0xFF, 0xFF, 0},
	     "PointedThing: stream ended early"},
	    {{0, 2, 1}, "PointedThing: stream ended early"},
	};
	for (const auto &c : cases) {
		// Several rows share a message, so the byte count tells them apart.
		SCOPED_TRACE(testing::Message() << c.second << ", " << c.first.size() << " bytes");
		std::istringstream is(toString(c.first));
		PointedThing p;
		try {
			p.deSerialize(is);
			ADD_FAILURE() << "no exception";
		} catch (const SerializationError &e) {
			EXPECT_EQ(std::string(e.what()), c.second);
		}
	}
}

TEST(PointedThing, UnknownTypeIsKeptAndDumped)
{
	std::istringstream is(toString({0, 7}));
	PointedThing p;
	EXPECT_THROW(p.deSerialize(is), SerializationError);
	// The type is stored before it is rejected, so a failed read leaves 7 behind and dump must
	// cope with it.
	EXPECT_EQ(p.type, 7);
	EXPECT_EQ(p.dump(), "[unknown PointedThing]");
}

TEST(PointedThing, ComparesOnlyFieldsOfItsType)
{
	// Fields that belong to another type may hold leftovers; equality must ignore them.
	PointedThing far_object = object(5);
	far_object.node_under = v3s16(9, 9, 9);
	PointedThing odd_nothing;
	odd_nothing.node_above = v3s16(1, 2, 3);
	odd_nothing.object_id = 12;
	const v3s16 a(1, 2, 3), b(1, 2, 4);

	const std::vector<std::tuple<PointedThing, PointedThing, bool>> cases = {
	    {object(5), far_object, true},       {object(5), object(6), false},
	    {PointedThing(), odd_nothing, true}, {node(a, b), node(a, b), true},
	    {node(a, b), node(b, b), false},     {node(a, b), node(a, a), false},
	    {node(a, b), object(-1), false},     {PointedThing(), object(-1), false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::get<0>(c).dump() + " vs " + std::get<1>(c).dump());
		EXPECT_EQ(std::get<0>(c) == std::get<1>(c), std::get<2>(c));
		EXPECT_EQ(std::get<0>(c) != std::get<1>(c), !std::get<2>(c));
	}
}
