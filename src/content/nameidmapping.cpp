/*
 * Stores the table as id and name pairs only; reading rebuilds the name lookup through set.
 */
#include "content/nameidmapping.h"

#include "content/definitionset.h"

namespace
{
const char *const ENDED = "NameIdMapping: stream ended early";
} // namespace

void NameIdMapping::serialize(std::ostream &os) const
{
	writeU8(os, 0);
	writeCount(os, m_id_to_name.size());
	for (const auto &entry : m_id_to_name) {
		writeU16(os, entry.first);
		os << serializeString(entry.second);
	}
}

void NameIdMapping::deSerialize(std::istream &is)
{
	readExpectedU8(is, 0, ENDED, "unsupported NameIdMapping version");
	const u16 count = readU16(is);
	checkNotEnded(is, ENDED);
	// Cleared only after the version and count were read, so a failure there keeps the old
	// entries.
	clear();
	for (u16 i = 0; i < count; i++) {
		const u16 id = readU16(is);
		checkNotEnded(is, ENDED);
		set(id, deSerializeString(is));
	}
}

bool NameIdMapping::getName(u16 id, std::string &result) const
{
	auto it = m_id_to_name.find(id);
	if (it == m_id_to_name.end())
		return false;
	// Written only on a hit, so callers can preset a default.
	result = it->second;
	return true;
}

bool NameIdMapping::getId(const std::string &name, u16 &result) const
{
	auto it = m_name_to_id.find(name);
	if (it == m_name_to_id.end())
		return false;
	result = it->second;
	return true;
}
