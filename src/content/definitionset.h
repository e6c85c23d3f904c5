// Name-keyed definitions with one-step aliases and their wire form, shared by the tool and
// craft item managers; the alias section is also used by the node manager.
#pragma once

#include <istream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>

#include "util/exceptions.h"
#include "util/log.h"
#include "util/serialize.h"

// Counts travel as u16; a larger set cannot be written without losing entries.
inline void writeCount(std::ostream &os, size_t count)
{
	if (count > 0xffff)
		throw SerializationError("Too many entries for a u16 count");
	writeU16(os, static_cast<u16>(count));
}

typedef std::map<std::string, std::string> AliasMap;

// Alias count, then (name, target) pairs ascending by name.
void serializeAliases(std::ostream &os, const AliasMap &aliases);
// Stores each pair directly. Data that ends before the count (written before aliases
// existed) reads as no aliases; data that ends later throws `ended_error`.
void deSerializeAliases(std::istream &is, AliasMap &aliases, const char *ended_error);

// What one kind of definition set logs and throws.
struct DefinitionSetTexts {
	const char *register_prefix; // "registerTool: registering tool "
	const char *alias_prefix;    // before "setting alias" and "not setting alias"
	const char *erase_prefix;    // before "erased alias"
	const char *erase_reason;    // " because tool was defined"
	const char *version_error;   // "unsupported ToolDefManager version"
	const char *ended_error;     // the set's data ended inside a field
};

// `Def` has serialize (ostream) and deSerialize (istream). Not thread-safe.
template <typename Def> class DefinitionSet
{
public:
	explicit DefinitionSet(const DefinitionSetTexts &texts) : m_texts(texts) {}

	// Alias-resolved; borrowed until the definition is replaced or the set cleared.
	const Def *get(const std::string &name) const
	{
		auto it = m_defs.find(getAlias(name));
		return it == m_defs.end() ? nullptr : &it->second;
	}

	std::string getAlias(const std::string &name) const
	{
		auto it = m_aliases.find(name);
		return it == m_aliases.end() ? name : it->second;
	}

	void add(const std::string &name, const Def &def)
	{
		infostream << m_texts.register_prefix << "\"" << name << "\"" << std::endl;
		m_defs[name] = def;
		if (m_aliases.erase(name) != 0)
			infostream << m_texts.erase_prefix << "erased alias " << name
			           << m_texts.erase_reason << std::endl;
	}

	void clear()
	{
		m_defs.clear();
		m_aliases.clear();
	}

	void setAlias(const std::string &name, const std::string &convert_to)
	{
		if (get(name) != nullptr) {
			infostream << m_texts.alias_prefix << "not setting alias " << name << " -> "
			           << convert_to << ": " << name << " is already defined"
			           << std::endl;
			return;
		}
		infostream << m_texts.alias_prefix << "setting alias " << name << " -> "
		           << convert_to << std::endl;
		m_aliases[name] = convert_to;
	}

	void serialize(std::ostream &os) const
	{
		writeU8(os, 0);
		writeCount(os, m_defs.size());
		for (const auto &entry : m_defs) {
			std::ostringstream def_os(std::ios::binary);
			entry.second.serialize(def_os);
			os << serializeString(entry.first) << serializeString(def_os.str());
		}
		serializeAliases(os, m_aliases);
	}

	void deSerialize(std::istream &is)
	{
		clear();
		readExpectedU8(is, 0, m_texts.ended_error, m_texts.version_error);
		const u16 count = readU16(is);
		checkNotEnded(is, m_texts.ended_error);
		for (u16 i = 0; i < count; i++) {
			const std::string name = deSerializeString(is);
			std::istringstream def_is(deSerializeString(is), std::ios::binary);
			Def def;
			def.deSerialize(def_is);
			add(name, def);
		}
		deSerializeAliases(is, m_aliases, m_texts.ended_error);
	}

private:
	const DefinitionSetTexts &m_texts;
	std::map<std::string, Def> m_defs;
	AliasMap m_aliases;
};
