/*
 * Turns the look and physics of a scripted entity into one line of log text or a versioned byte
 * stream, and reads that stream back. The stream has no field tags, so writer and reader must go
 * through the fields in the same order, and a change to one needs the same change in the other.
 */
#include "environment/luaentityproperties.h"

#include <sstream>

#include "util/exceptions.h"
#include "util/serialize.h"

namespace
{

const char *const ENDED_ERROR = "LuaEntityProperties cut short";

} // namespace

std::string LuaEntityProperties::dump() const
{
	std::ostringstream os;
	// The classic locale keeps a decimal point and ungrouped digits whatever the global locale is.
	os.imbue(std::locale::classic());
	os << "physical=" << physical;
	os << ", weight=" << weight;
	os << ", collisionbox=(" << collisionbox.MinEdge.X << "," << collisionbox.MinEdge.Y << ","
	   << collisionbox.MinEdge.Z << "),(" << collisionbox.MaxEdge.X << ","
	   << collisionbox.MaxEdge.Y << "," << collisionbox.MaxEdge.Z << ")";
	os << ", visual=" << visual;
	os << ", visual_size=(" << visual_size.X << "," << visual_size.Y << ")";
	os << ", textures=[";
	for (const std::string &texture : textures)
		os << "\"" << texture << "\" ";
	os << "]";
	os << ", spritediv=(" << spritediv.X << "," << spritediv.Y << ")";
	os << ", initial_sprite_basepos=(" << initial_sprite_basepos.X << ","
	   << initial_sprite_basepos.Y << ")";
	return os.str();
}

void LuaEntityProperties::serialize(std::ostream &os) const
{
	writeU8(os, 0); // version
	writeU8(os, physical ? 1 : 0);
	writeFloatMilli(os, weight);
	writeV3FMilli(os, collisionbox.MinEdge);
	writeV3FMilli(os, collisionbox.MaxEdge);
	os << serializeString(visual);
	writeV2FMilli(os, visual_size);
	writeU16(os, static_cast<u16>(textures.size()));
	for (const std::string &texture : textures)
		os << serializeString(texture);
	writeV2S16(os, spritediv);
	writeV2S16(os, initial_sprite_basepos);
}

void LuaEntityProperties::deSerialize(std::istream &is)
{
	readExpectedU8(is, 0, ENDED_ERROR, "unsupported LuaEntityProperties version");
	physical = readU8(is) != 0;
	weight = readFloatMilli(is);
	collisionbox.MinEdge = readV3FMilli(is);
	collisionbox.MaxEdge = readV3FMilli(is);
	// One check covers all the fixed-size reads above, which have already overwritten their fields
	// when it throws.
	checkNotEnded(is, ENDED_ERROR);
	visual = deSerializeString(is);
	visual_size = readV2FMilli(is);
	const u16 texture_count = readU16(is);
	checkNotEnded(is, ENDED_ERROR);
	// Each string read throws once the data runs out, so a hostile count costs nothing.
	std::vector<std::string> read_textures;
	for (u16 i = 0; i < texture_count; i++)
		read_textures.push_back(deSerializeString(is));
	// Assigned only after the last string was read, so a throw inside the loop leaves the old
	// texture list in place.
	textures = read_textures;
	spritediv = readV2S16(is);
	initial_sprite_basepos = readV2S16(is);
	checkNotEnded(is, ENDED_ERROR);
}
