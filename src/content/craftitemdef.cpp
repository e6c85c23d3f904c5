/*
 * Writes and reads single craft item definitions and keeps them by name. Storage, aliases and the
 * wire form of the whole set are left to a DefinitionSet, which gets the log and error texts of
 * this kind and does the work behind each manager call.
 */
#include "content/craftitemdef.h"

namespace
{
// DefinitionSet keeps a reference to these texts, so they must outlive each manager. Their order
// is that of the struct's fields.
const DefinitionSetTexts CRAFTITEM_TEXTS = {
    "registerCraftItem: registering CraftItem ",
    "nidef: ",
    "cidef: ",
    " because item was defined",
    "unsupported CraftItemDefManager version",
    "CraftItemDefManager: stream ended early",
};
} // namespace

void CraftItemDefinition::serialize(std::ostream &os) const
{
	// The fields carry no tags: deSerialize has to read them in this order and with the same
	// types.
	writeU8(os, 0);
	os << serializeString(imagename) << serializeString(cookresult_item);
	writeFloatMilli(os, furnace_cooktime);
	writeFloatMilli(os, furnace_burntime);
	writeU8(os, usable ? 1 : 0);
	writeU8(os, liquids_pointable ? 1 : 0);
	writeS16(os, dropcount);
	writeU16(os, stack_max);
}

void CraftItemDefinition::deSerialize(std::istream &is)
{
	const char *const ended = "CraftItemDefinition: stream ended early";
	readExpectedU8(is, 0, ended, "unsupported CraftItemDefinition version");
	imagename = deSerializeString(is);
	cookresult_item = deSerializeString(is);
	furnace_cooktime = readFloatMilli(is);
	furnace_burntime = readFloatMilli(is);
	usable = readU8(is) != 0;
	liquids_pointable = readU8(is) != 0;
	dropcount = readS16(is);
	stack_max = readU16(is);
	// One check after the last field covers the numbers above, since a stream that has run out
	// stays that way.
	checkNotEnded(is, ended);
}

CCraftItemDefManager::CCraftItemDefManager() : m_definitions(CRAFTITEM_TEXTS) {}

CCraftItemDefManager::~CCraftItemDefManager()
{
	clear();
}

const CraftItemDefinition *
CCraftItemDefManager::getCraftItemDefinition(const std::string &itemname) const
{
	return m_definitions.get(itemname);
}

std::string CCraftItemDefManager::getImagename(const std::string &itemname) const
{
	const CraftItemDefinition *def = getCraftItemDefinition(itemname);
	// An unknown item gives an empty name, not an error.
	return def ? def->imagename : "";
}

std::string CCraftItemDefManager::getAlias(const std::string &name) const
{
	return m_definitions.getAlias(name);
}

void CCraftItemDefManager::serialize(std::ostream &os) const
{
	m_definitions.serialize(os);
}

bool CCraftItemDefManager::registerCraftItem(std::string itemname, const CraftItemDefinition &def)
{
	// Replaces an earlier definition of that name and drops an alias of the same name, which would
	// otherwise hide the new definition from lookups.
	m_definitions.add(itemname, def);
	return true;
}

void CCraftItemDefManager::clear()
{
	m_definitions.clear();
}

void CCraftItemDefManager::setAlias(const std::string &name, const std::string &convert_to)
{
	m_definitions.setAlias(name, convert_to);
}

void CCraftItemDefManager::deSerialize(std::istream &is)
{
	m_definitions.deSerialize(is);
}
