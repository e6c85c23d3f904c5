// Two-way table between content ids and node names: the node manager's id assignment, the
// mapping stored with every map block, and the fixed numbering of old worlds.
#pragma once

#include <iostream>
#include <map>
#include <string>

#include "util/irrlichttypes.h"

// A plain value. `set` fills both directions; re-pairing an id or a name leaves the older
// pairing in the other direction.
class NameIdMapping
{
public:
	void serialize(std::ostream &os) const;
	// Throws SerializationError; a bad version leaves the mapping unchanged, a cut stream
	// leaves the entries read before it.
	void deSerialize(std::istream &is);

	void clear()
	{
		m_id_to_name.clear();
		m_name_to_id.clear();
	}
	void set(u16 id, const std::string &name)
	{
		m_id_to_name[id] = name;
		m_name_to_id[name] = id;
	}
	bool getName(u16 id, std::string &result) const;
	bool getId(const std::string &name, u16 &result) const;
	size_t size() const { return m_id_to_name.size(); }

private:
	std::map<u16, std::string> m_id_to_name;
	std::map<std::string, u16> m_name_to_id;
};
