// The scripted entity properties reader on hostile input (clients read what a server
// sent). A record that reads must write a record of the same size that reads back to the
// same flag, texts and sprite numbers (fixed-point floats may lose a thousandth on the way).
#include <sstream>

#include "environment/luaentityproperties.h"
#include "support/fuzztarget.h"
#include "util/exceptions.h"

namespace
{
std::string written(const LuaEntityProperties &prop)
{
	std::ostringstream os(std::ios::binary);
	prop.serialize(os);
	return os.str();
}

bool readProperties(LuaEntityProperties &prop, const std::string &data)
{
	std::istringstream is(data, std::ios::binary);
	try {
		prop.deSerialize(is);
	} catch (SerializationError &) {
		return false;
	}
	return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	LuaEntityProperties first;
	if (!readProperties(first, fuzzInput(data, size)))
		return 0;
	const std::string bytes = written(first);
	LuaEntityProperties again;
	fuzzCheck(readProperties(again, bytes), "written record does not read");
	fuzzCheck(written(again).size() == bytes.size(), "record size changed");
	fuzzCheck(again.physical == first.physical, "physical flag changed");
	fuzzCheck(again.visual == first.visual, "visual changed");
	fuzzCheck(again.textures == first.textures, "textures changed");
	fuzzCheck(again.spritediv == first.spritediv, "sprite division changed");
	fuzzCheck(again.initial_sprite_basepos == first.initial_sprite_basepos,
	          "sprite position changed");
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	LuaEntityProperties custom;
	custom.physical = true;
	custom.weight = -2.5f;
	custom.collisionbox = irr::core::aabbox3d<f32>(-1, 0, -1, 1, 2, 1);
	custom.visual = "cube";
	custom.visual_size = v2f(3, 0.5f);
	custom.textures = {"a.png", "", "b.png^[brighten"};
	custom.spritediv = v2s16(4, 2);
	custom.initial_sprite_basepos = v2s16(-1, 3);

	LuaEntityProperties bare;
	bare.textures.clear();
	return {written(LuaEntityProperties()), written(custom), written(bare)};
}
