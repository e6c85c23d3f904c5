/*
 * Writes and reads the alias section that closes a definition set.
 */
#include "content/definitionset.h"

void serializeAliases(std::ostream &os, const AliasMap &aliases)
{
	// Throws for more than 65535 aliases, before any pair is written.
	writeCount(os, aliases.size());
	for (const auto &alias : aliases)
		os << serializeString(alias.first) << serializeString(alias.second);
}

void deSerializeAliases(std::istream &is, AliasMap &aliases, const char *ended_error)
{
	if (is.peek() == std::char_traits<char>::eof())
		return;
	const u16 count = readU16(is);
	checkNotEnded(is, ended_error);
	for (u16 i = 0; i < count; i++) {
		const std::string name = deSerializeString(is);
		// A name that comes twice keeps its last target.
		aliases[name] = deSerializeString(is);
	}
}
