/*
 * Keeps node records in an array indexed by content id, with a name mapping and an alias map
 * beside it, and turns records and the whole table into bytes and back. Registration by name finds
 * or allocates an id, then fills the slot and publishes the name under one exclusive lock. Name
 * lookups take the lock shared, resolve one alias and end in a plain array index. The writers and
 * readers mirror each other field by field, so a change to one order needs the same change in the
 * other. Methods ending in Locked expect the caller to hold the mutex.
 */
#include "content/nodedef.h"

#include <algorithm>
#include <mutex>
#include <sstream>

#include "content/definitionset.h"
#include "util/debug.h"

namespace
{
const char *const UNKNOWN_TEXTURE = "unknown_block.png";
const char *const NODEDEF_ENDED = "NodeDefManager: stream ended early";
const char *const FEATURES_ENDED = "ContentFeatures: stream ended early";

// Sizes the tile loops and is also sent as a byte; a reader rejects a record whose count differs.
constexpr u8 TILE_COUNT = 6;

// The flag bytes of the wire form, in their order.
bool ContentFeatures::*const FLAG_FIELDS[] = {
    &ContentFeatures::is_ground_content,   &ContentFeatures::light_propagates,
    &ContentFeatures::sunlight_propagates, &ContentFeatures::walkable,
    &ContentFeatures::pointable,           &ContentFeatures::diggable,
    &ContentFeatures::climbable,           &ContentFeatures::buildable_to,
    &ContentFeatures::wall_mounted,        &ContentFeatures::often_contains_mineral,
};

void writeBox(std::ostream &os, const irr::core::aabbox3d<f32> &box)
{
	writeV3FMilli(os, box.MinEdge);
	writeV3FMilli(os, box.MaxEdge);
}

void readBox(std::istream &is, irr::core::aabbox3d<f32> &box)
{
	box.MinEdge = readV3FMilli(is);
	box.MaxEdge = readV3FMilli(is);
}

// Drawn as nothing; nothing stands on, points at or digs it, and anything may replace it.
ContentFeatures placeholderFeatures(const std::string &name)
{
	// The light flags keep their false defaults, so "ignore" blocks light while airFeatures()
	// switches both on for air.
	ContentFeatures f;
	f.name = name;
	f.drawtype = NDT_AIRLIKE;
	f.walkable = false;
	f.pointable = false;
	f.diggable = false;
	f.buildable_to = true;
	return f;
}

// True for nodes that use the whole of param2. allocateId() then keeps them out of ids 2048 and
// up, where the id itself takes param2's high nibble.
bool needsFullParam2(const ContentFeatures &def)
{
	return def.liquid_type == LIQUID_FLOWING || def.drawtype == NDT_FLOWINGLIQUID ||
	       def.drawtype == NDT_TORCHLIKE || def.drawtype == NDT_SIGNLIKE;
}
} // namespace

ContentFeatures airFeatures()
{
	ContentFeatures air = placeholderFeatures("air");
	air.paramtype = CPT_LIGHT;
	air.light_propagates = true;
	air.sunlight_propagates = true;
	return air;
}

// The default boxes are slabs 0.625 thick, a sixteenth of the 10-unit node: -5 to -4.375 at the
// floor, 4.375 to 5 at the ceiling.
NodeBox::NodeBox()
    : fixed(-5, -5, -5, 5, -4.375f, 5), wall_top(-5, 4.375f, -5, 5, 5, 5),
      wall_bottom(-5, -5, -5, 5, -4.375f, 5), wall_side(-5, -5, -5, -4.375f, 5, 5)
{
}

void NodeBox::serialize(std::ostream &os) const
{
	writeU8(os, 0);
	writeU8(os, type);
	// All four boxes are written whatever the type is, so the reader needs no branch on the type.
	for (const auto *box : {&fixed, &wall_top, &wall_bottom, &wall_side})
		writeBox(os, *box);
}

void NodeBox::deSerialize(std::istream &is)
{
	const char *const ended = "NodeBox: stream ended early";
	readExpectedU8(is, 0, ended, "unsupported NodeBox version");
	type = static_cast<NodeBoxType>(readU8(is));
	for (auto *box : {&fixed, &wall_top, &wall_bottom, &wall_side})
		readBox(is, *box);
	checkNotEnded(is, ended);
}

// Assigning a fresh record empties the special material pointers, because UnsharedPtr drops its
// object on assignment. The tiles would be lost the same way, so they are set aside first and
// copied back.
void ContentFeatures::reset()
{
	TileSpec kept_tiles[TILE_COUNT];
	std::copy(tiles, tiles + TILE_COUNT, kept_tiles);
	*this = ContentFeatures();
	std::copy(kept_tiles, kept_tiles + TILE_COUNT, tiles);
}

void ContentFeatures::serialize(std::ostream &os) const
{
	writeU8(os, 0);
	os << serializeString(name);
	writeU8(os, drawtype);
	writeFloatMilli(os, visual_scale);
	writeU8(os, TILE_COUNT);
	for (const std::string &tile : tile_images)
		os << serializeString(tile);
	os << serializeString(inventory_image);
	writeU8(os, CF_SPECIAL_COUNT);
	for (const SpecialMaterialSpec &spec : special_material_specs) {
		os << serializeString(spec.image);
		writeU8(os, spec.backface_culling ? 1 : 0);
	}
	writeU8(os, alpha);
	// Alpha goes first, then red, green and blue, one byte each; deSerialize() reads them in that
	// order.
	for (u32 channel : {post_effect_color.getAlpha(), post_effect_color.getRed(),
	                    post_effect_color.getGreen(), post_effect_color.getBlue()})
		writeU8(os, static_cast<u8>(channel));
	writeU8(os, paramtype);
	for (bool ContentFeatures::*flag : FLAG_FIELDS)
		writeU8(os, this->*flag ? 1 : 0);
	os << serializeString(dug_item) << serializeString(extra_dug_item);
	writeS32(os, extra_dug_item_rarity);
	os << serializeString(metadata_name);
	writeU8(os, liquid_type);
	os << serializeString(liquid_alternative_flowing)
	   << serializeString(liquid_alternative_source);
	writeU8(os, liquid_viscosity);
	writeU8(os, light_source);
	writeU32(os, damage_per_second);
	selection_box.serialize(os);
	material.serialize(os);
	os << serializeString(cookresult_itemstring);
	writeFloatMilli(os, furnace_cooktime);
	writeFloatMilli(os, furnace_burntime);
}

void ContentFeatures::deSerialize(std::istream &is)
{
	readExpectedU8(is, 0, FEATURES_ENDED, "unsupported ContentFeatures version");
	name = deSerializeString(is);
	drawtype = static_cast<NodeDrawType>(readU8(is));
	visual_scale = readFloatMilli(is);
	readExpectedU8(is, TILE_COUNT, FEATURES_ENDED, "unsupported tile count");
	for (u16 i = 0; i < TILE_COUNT; i++)
		setTexture(i, deSerializeString(is));
	// The explicit field wins over what setTexture put there.
	inventory_image = deSerializeString(is);
	readExpectedU8(is, CF_SPECIAL_COUNT, FEATURES_ENDED, "unsupported CF_SPECIAL_COUNT");
	for (SpecialMaterialSpec &spec : special_material_specs) {
		spec.image = deSerializeString(is);
		spec.backface_culling = readU8(is) != 0;
	}
	alpha = readU8(is);
	// Separate declarators are evaluated left to right. Passing four readU8() calls straight to
	// the SColor constructor would leave their order unspecified and could swap channels.
	const u8 a = readU8(is), r = readU8(is), g = readU8(is), b = readU8(is);
	post_effect_color = irr::video::SColor(a, r, g, b);
	paramtype = static_cast<ContentParamType>(readU8(is));
	for (bool ContentFeatures::*flag : FLAG_FIELDS)
		this->*flag = readU8(is) != 0;
	dug_item = deSerializeString(is);
	extra_dug_item = deSerializeString(is);
	extra_dug_item_rarity = readS32(is);
	metadata_name = deSerializeString(is);
	liquid_type = static_cast<LiquidType>(readU8(is));
	liquid_alternative_flowing = deSerializeString(is);
	liquid_alternative_source = deSerializeString(is);
	liquid_viscosity = readU8(is);
	light_source = readU8(is);
	damage_per_second = readU32(is);
	checkNotEnded(is, FEATURES_ENDED);
	selection_box.deSerialize(is);
	material.deSerialize(is);
	cookresult_itemstring = deSerializeString(is);
	furnace_cooktime = readFloatMilli(is);
	furnace_burntime = readFloatMilli(is);
	checkNotEnded(is, FEATURES_ENDED);
}

// Names only accumulate in used_texturenames; replacing a tile does not remove its former name. On
// a fresh record, setting face 0 to "a.png" and face 1 to "b.png" leaves "a.png" as the inventory
// image.
void ContentFeatures::setTexture(u16 i, const std::string &name)
{
	ASSERT(i < TILE_COUNT);
	used_texturenames.insert(name);
	tile_images[i] = name;
	if (inventory_image.empty())
		inventory_image = name;
}

void ContentFeatures::setAllTextures(const std::string &name)
{
	for (u16 i = 0; i < TILE_COUNT; i++)
		setTexture(i, name);
	// setTexture() fills only an empty inventory image, so an earlier one has to be overwritten
	// here.
	inventory_image = name;
}

void ContentFeatures::setInventoryTexture(const std::string &imgname)
{
	inventory_image = imgname;
}

// The parts are taken by value because they are edited in place. Top "a.png^b.png" with "c.png"
// for both sides gives "[inventorycube{a.png&b.png{c.png{c.png".
void ContentFeatures::setInventoryTextureCube(std::string top, std::string left, std::string right)
{
	// "^" would end the cube's part of the texture name.
	for (std::string *part : {&top, &left, &right})
		std::replace(part->begin(), part->end(), '^', '&');
	inventory_image = "[inventorycube{" + top + "{" + left + "{" + right;
}

void ContentFeatures::setSpecialMaterial(u16 i, const SpecialMaterialSpec &mspec)
{
	ASSERT(i < 2);
	special_material_specs[i] = mspec;
}

CNodeDefManager::CNodeDefManager()
{
	// Puts air and ignore in place before the first lookup; get() by name relies on the ignore
	// record for undefined names.
	clear();
}

const ContentFeatures &CNodeDefManager::get(const std::string &name) const
{
	return get(getId(name));
}

// The reference points into the array, so a later set() of the same id changes what its holder
// sees.
const ContentFeatures &CNodeDefManager::get(u16 c) const
{
	ASSERT(c <= 0xfff);
	return m_content_features[c];
}

u16 CNodeDefManager::getId(const std::string &name) const
{
	// Preset because the two-argument getId() does not touch its result on failure.
	u16 id = CONTENT_IGNORE;
	getId(name, id);
	return id;
}

bool CNodeDefManager::getId(const std::string &name, u16 &result) const
{
	std::shared_lock<std::shared_mutex> lock(m_names_mutex);
	return getIdLocked(name, result);
}

// Needs m_names_mutex held, shared or exclusive. With aliases a -> b and b -> c, looking up a
// searches for a node named b and never reaches c.
bool CNodeDefManager::getIdLocked(const std::string &name, u16 &result) const
{
	auto alias = m_aliases.find(name);
	return m_name_id_mapping.getId(alias == m_aliases.end() ? name : alias->second, result);
}

std::string CNodeDefManager::getAlias(const std::string &name) const
{
	std::shared_lock<std::shared_mutex> lock(m_names_mutex);
	auto alias = m_aliases.find(name);
	return alias == m_aliases.end() ? name : alias->second;
}

// Entries go into a buffer first, since their count precedes them and is known only after the
// scan. Air and ignore are left out because the receiver's clearLocked() creates them itself.
void CNodeDefManager::serialize(std::ostream &os) const
{
	std::shared_lock<std::shared_mutex> lock(m_names_mutex);
	std::ostringstream entries(std::ios::binary);
	u16 count = 0;
	for (u16 id = 0; id <= MAX_CONTENT; id++) {
		const ContentFeatures &f = m_content_features[id];
		if (id == CONTENT_AIR || id == CONTENT_IGNORE || f.name.empty())
			continue;
		writeU16(entries, id);
		f.serialize(entries);
		count++;
	}
	writeU16(os, count);
	os << serializeLongString(entries.str());
	serializeAliases(os, m_aliases);
}

IWritableNodeDefManager *CNodeDefManager::clone()
{
	auto *copy = new CNodeDefManager();
	std::shared_lock<std::shared_mutex> lock(m_names_mutex);
	// Free slots are copied too, as records with empty names. The ignore slot is refused by
	// setLocked(), but the copy's constructor has already made its own.
	for (u16 id = 0; id <= MAX_CONTENT; id++)
		copy->set(id, m_content_features[id]);
	return copy;
}

// One exclusive lock spans lookup, allocation and storing; otherwise two threads could be given
// the same free id. The lookup bypasses the aliases, so defining a name that is an alias gives it
// an id of its own instead of overwriting the alias target.
u16 CNodeDefManager::set(const std::string &name, const ContentFeatures &def)
{
	ASSERT(name == def.name);
	std::unique_lock<std::shared_mutex> lock(m_names_mutex);
	u16 id;
	if (!m_name_id_mapping.getId(name, id)) {
		id = allocateId(needsFullParam2(def));
		if (id == CONTENT_IGNORE)
			return id;
	}
	setLocked(id, def);
	return id;
}

void CNodeDefManager::set(u16 c, const ContentFeatures &def)
{
	std::unique_lock<std::shared_mutex> lock(m_names_mutex);
	setLocked(c, def);
}

// Needs the mutex held exclusively. Name and id are both tested, so no other slot can take the
// name "ignore" and no other record can take its id. Air may be redefined, but only under its own
// id.
void CNodeDefManager::setLocked(u16 c, const ContentFeatures &def)
{
	infostream << "registerNode: registering content id \"" << c << "\": name=\"" << def.name
	           << "\"" << std::endl;
	ASSERT(c <= 0xfff);
	if (def.name == "ignore" || c == CONTENT_IGNORE) {
		infostream << "registerNode: WARNING: Ignoring "
		           << "CONTENT_IGNORE redefinition" << std::endl;
		return;
	}
	if (def.name == "air" && c != CONTENT_AIR) {
		errorstream << "registerNode: IGNORING ERROR: "
		            << "trying to register built-in type \"" << def.name
		            << "\" as different id" << std::endl;
		return;
	}
	// The slot is complete before its name is published.
	m_content_features[c] = def;
	// An empty name marks a free slot and must not enter the mapping.
	if (!def.name.empty())
		m_name_id_mapping.set(c, def.name);
	// Lookups try aliases first, so an alias left under this name would hide the new node.
	if (m_aliases.erase(def.name) != 0)
		infostream << "ndef: erased alias " << def.name << " because node was defined"
		           << std::endl;
}

// Reserves nothing: the id stays free until a named record is stored, so the caller must keep the
// exclusive lock until then. In a fresh manager a plain node gets 2048 and a torchlike one gets 0.
u16 CNodeDefManager::allocateId(bool require_full_param2) const
{
	// Ids 128..2047 would read back as one-byte ids; 2048.. borrow param2's high nibble.
	if (!require_full_param2) {
		for (u16 id = 2048; id <= MAX_CONTENT; id++)
			if (m_content_features[id].name.empty())
				return id;
	}
	// Plain nodes come here only once the upper range is full, which saves the low ids for nodes
	// that need all of param2.
	for (u16 id = 0; id < CONTENT_AIR; id++)
		if (m_content_features[id].name.empty())
			return id;
	return CONTENT_IGNORE;
}

u16 CNodeDefManager::allocateDummy(const std::string &name)
{
	// A record stored with an empty name would leave its slot looking free, and the next
	// allocation would hand out the same id.
	if (name.empty()) {
		errorstream << "CNodeDefManager::allocateDummy(): refusing an empty node name"
		            << std::endl;
		return CONTENT_IGNORE;
	}
	ContentFeatures f;
	f.name = name;
	f.setAllTextures(UNKNOWN_TEXTURE);
	f.material.diggability = DIGGABLE_NORMAL;
	return set(name, f);
}

// Uses getIdLocked() because the mutex is not recursive and getId() would lock it again. An alias
// that already leads to a node is refused as well, while one whose target is undefined can be
// redirected. The target need not exist yet.
void CNodeDefManager::setAlias(const std::string &name, const std::string &convert_to)
{
	std::unique_lock<std::shared_mutex> lock(m_names_mutex);
	u16 id;
	if (getIdLocked(name, id)) {
		infostream << "ndef: not setting alias " << name << " -> " << convert_to << ": "
		           << name << " is already defined" << std::endl;
		return;
	}
	infostream << "ndef: setting alias " << name << " -> " << convert_to << std::endl;
	m_aliases[name] = convert_to;
}

void CNodeDefManager::updateTextures(ITextureSource * /*tsrc*/)
{
	infostream << "CNodeDefManager::updateTextures(): Updating "
	           << "textures in node definitions" << std::endl;
}

void CNodeDefManager::deSerialize(std::istream &is)
{
	// Held for the whole load, so name lookups wait and never see a half-filled mapping. If
	// reading throws, the lock is released and the entries stored so far remain.
	std::unique_lock<std::shared_mutex> lock(m_names_mutex);
	clearLocked();
	readEntries(is);
	deSerializeAliases(is, m_aliases, NODEDEF_ENDED);
}

void CNodeDefManager::readEntries(std::istream &is)
{
	const u16 count = readU16(is);
	checkNotEnded(is, NODEDEF_ENDED);
	// The entries get a stream of their own, so a damaged record cannot read on into the aliases
	// that follow.
	std::istringstream entries(deSerializeLongString(is), std::ios::binary);
	for (u16 i = 0; i < count; i++) {
		const u16 id = readU16(entries);
		checkNotEnded(entries, NODEDEF_ENDED);
		// Read aside: a record cut short must not hold its slot. A too large id is read
		// all the same, so the entries after it stay aligned.
		ContentFeatures f = id <= MAX_CONTENT ? m_content_features[id] : ContentFeatures();
		f.deSerialize(entries);
		if (id > MAX_CONTENT) {
			errorstream << "ContentFeatures::deSerialize(): "
			            << "Too large content id: " << id << std::endl;
			continue;
		}
		// Slot first, then name, the same order as in setLocked().
		m_content_features[id] = f;
		if (!f.name.empty())
			m_name_id_mapping.set(id, f.name);
	}
}

void CNodeDefManager::clear()
{
	std::unique_lock<std::shared_mutex> lock(m_names_mutex);
	clearLocked();
}

// Needs the exclusive lock. The loop must run before the built-in records are written, or it would
// wipe them. reset() leaves each name empty, which makes every other id free again.
void CNodeDefManager::clearLocked()
{
	m_name_id_mapping.clear();
	m_aliases.clear();
	for (ContentFeatures &f : m_content_features) {
		f.reset();
		f.setAllTextures(UNKNOWN_TEXTURE);
	}
	m_content_features[CONTENT_AIR] = airFeatures();
	m_name_id_mapping.set(CONTENT_AIR, "air");
	m_content_features[CONTENT_IGNORE] = placeholderFeatures("ignore");
	m_name_id_mapping.set(CONTENT_IGNORE, "ignore");
}
