/*
 * Checks the byte form and the text dump of LuaEntityProperties. One hex sample holds the bytes of
 * the defaults: it is compared with what serialize writes, and then changed or cut short and given
 * to deSerialize. The offsets used for that rest on the sample's layout, so a change to the layout
 * moves them too.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "environment/luaentityproperties.h"
#include "support/wirebytes.h"
#include "util/exceptions.h"

namespace
{

std::string serialized(const LuaEntityProperties &prop)
{
	std::ostringstream os(std::ios_base::binary);
	prop.serialize(os);
	return os.str();
}

// Version and physical bytes, weight 5 as 5000 (13 88), the box corners as -500 and 500, "sprite"
// behind a 16-bit length, size 1 as 1000, one texture name, and the four sprite numbers.
const char *const DEFAULT_BYTES =
    "00 00 00 00 13 88"
    "FF FF FE 0C FF FF FE 0C FF FF FE 0C"
    "00 00 01 F4 00 00 01 F4 00 00 01 F4"
    "00 06 73 70 72 69 74 65"
    "00 00 03 E8 00 00 03 E8"
    "00 01 00 12 75 6E 6B 6E 6F 77 6E 5F 6F 62 6A 65 63 74 2E 70 6E 67"
    "00 01 00 01 00 00 00 00";

TEST(LuaEntityProperties, DefaultsHaveTheirExactBytes)
{
	const std::string bytes = serialized(LuaEntityProperties());
	EXPECT_EQ(bytes.size(), 76u);
	EXPECT_EQ(hexOfBytes(bytes), hexOfBytes(bytesFromHex(DEFAULT_BYTES)));
}

TEST(LuaEntityProperties, RoundTripReplacesEveryFieldAndTheTextureList)
{
	LuaEntityProperties written;
	written.physical = true;
	written.weight = 2.5f;
	written.collisionbox = irr::core::aabbox3d<f32>(-1, -2, -3, 1, 2, 3);
	written.visual = "cube";
	written.visual_size = v2f(2, 0.5f);
	written.textures = {"a.png", "b.png", ""};
	written.spritediv = v2s16(4, -1);
	written.initial_sprite_basepos = v2s16(3, 2);

	LuaEntityProperties read;
	// Four old names against three written ones, so appending or leaving a rest behind would show.
	// Every field of `written` differs from its default, so one that is not read shows too.
	read.textures = {"old1.png", "old2.png", "old3.png", "old4.png"};
	std::istringstream is(serialized(written), std::ios_base::binary);
	read.deSerialize(is);
	EXPECT_EQ(read.dump(), written.dump());
	EXPECT_EQ(read.textures, written.textures);
}

TEST(LuaEntityProperties, AnyNonZeroPhysicalByteReadsTrue)
{
	std::string bytes = bytesFromHex(DEFAULT_BYTES);
	bytes[1] = 7;
	std::istringstream is(bytes, std::ios_base::binary);
	LuaEntityProperties prop;
	prop.deSerialize(is);
	EXPECT_TRUE(prop.physical);
}

TEST(LuaEntityProperties, BadDataThrows)
{
	const std::string good = bytesFromHex(DEFAULT_BYTES);
	struct Case {
		const char *what;
		std::string bytes;
		const char *message; // null: any message
	};
	std::string other_version = good;
	other_version[0] = 1;
	// The texture count follows 46 bytes: 6 + 24 + 8 + 8. Here it claims 65535 names and supplies
	// one, so reading has to stop with an exception.
	std::string huge_count = good.substr(0, 46) + bytesFromHex("FF FF 00 01 41");
	const Case cases[] = {
	    {"other version", other_version, "unsupported LuaEntityProperties version"},
	    {"empty", "", nullptr},
	    {"cut in the box", good.substr(0, 20), nullptr},
	    {"cut in the texture list", good.substr(0, 50), nullptr},
	    {"cut in the sprite fields", good.substr(0, 74), nullptr},
	    {"texture count beyond the data", huge_count, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::istringstream is(c.bytes, std::ios_base::binary);
		LuaEntityProperties prop;
		// Caught by hand rather than with EXPECT_THROW, so that the message can be compared.
		try {
			prop.deSerialize(is);
			ADD_FAILURE() << "no exception";
		} catch (const SerializationError &e) {
			if (c.message) {
				EXPECT_STREQ(e.what(), c.message);
			}
		}
	}
}

TEST(LuaEntityProperties, DefaultDump)
{
	EXPECT_EQ(
	    LuaEntityProperties().dump(),
	    "physical=0, weight=5, collisionbox=(-0.5,-0.5,-0.5),(0.5,0.5,0.5), visual=sprite, "
	    "visual_size=(1,1), textures=[\"unknown_object.png\" ], spritediv=(1,1), "
	    "initial_sprite_basepos=(0,0)");
}

} // namespace
