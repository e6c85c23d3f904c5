#include "server/auth.h"

#include <algorithm>

#include "server/userfile.h"
#include "util/debug.h"
#include "util/exceptions.h"

namespace
{

struct PrivilegeName {
	u64 bit;
	const char *name;
};

// In bit order, which is the order of the written text.
const PrivilegeName PRIVILEGE_NAMES[] = {
    {PRIV_INTERACT, "interact"}, {PRIV_TELEPORT, "teleport"}, {PRIV_SETTIME, "settime"},
    {PRIV_PRIVS, "privs"},       {PRIV_SHOUT, "shout"},       {PRIV_BAN, "ban"},
    {PRIV_GIVE, "give"},         {PRIV_PASSWORD, "password"},
};

// 0 for a name that is neither a privilege nor an alias.
u64 privilegeBit(std::string_view name)
{
	if (name == "build")
		return PRIV_INTERACT;
	for (const PrivilegeName &p : PRIVILEGE_NAMES)
		if (name == p.name)
			return p.bit;
	return 0;
}

const UserFileTexts AUTH_TEXTS = {
    "AuthManager",
    "AuthManager::load(): Couldn't open file",
    "AuthManager: cannot read file",
    "AuthManager::save(): Couldn't open file",
};

// The text up to the next `separator` (all of it when there is none), which `rest` then
// moves past; "" once `rest` is empty.
std::string_view nextField(std::string_view &rest, char separator)
{
	const size_t end = std::min(rest.find(separator), rest.size());
	const std::string_view field = rest.substr(0, end);
	rest.remove_prefix(std::min(end + 1, rest.size()));
	return field;
}

// Without leading and trailing spaces, tabs, CR and LF, as trim.
std::string_view trimmed(std::string_view text)
{
	const char *blanks = " \t\r\n";
	const size_t first = text.find_first_not_of(blanks);
	if (first == std::string_view::npos)
		return std::string_view();
	return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Appends straight to a whole file's text, which saving 10,000 records notices.
void appendPrivilegeText(std::string &out, u64 privs)
{
	bool first = true;
	for (const PrivilegeName &p : PRIVILEGE_NAMES) {
		if (!(privs & p.bit))
			continue;
		if (!first)
			out += ',';
		out += p.name;
		first = false;
	}
}

u64 privilegeTextToBits(std::string_view text)
{
	u64 privs = 0;
	while (!text.empty()) {
		const u64 bit = privilegeBit(trimmed(nextField(text, ',')));
		if (bit == 0)
			return PRIV_INVALID;
		privs |= bit;
	}
	return privs;
}

} // namespace

std::string privilegeBitsToText(u64 privs)
{
	std::string text;
	appendPrivilegeText(text, privs);
	return text;
}

u64 privilegeTextToBits(const std::string &text)
{
	return privilegeTextToBits(std::string_view(text));
}

std::set<std::string> privilegeBitsToNames(u64 privs)
{
	std::set<std::string> names;
	for (const PrivilegeName &p : PRIVILEGE_NAMES)
		if (privs & p.bit)
			names.insert(p.name);
	return names;
}

AuthManager::AuthManager(const std::string &authfilepath) : m_authfilepath(authfilepath)
{
	try {
		load();
	} catch (const UserFileMissing &) {
		dstream << "WARNING: AuthManager: creating " << m_authfilepath << std::endl;
	}
}

AuthManager::~AuthManager()
{
	saveLogged(m_authfilepath, AUTH_TEXTS, [this] { save(); });
}

void AuthManager::load()
{
	JMutexAutoLock lock(m_mutex);
	const std::string content = readUserFile(m_authfilepath, AUTH_TEXTS);
	// Every "\n" ends a line, and the text after the last one is one more line (empty for
	// a file that ends in "\n"): its record for the empty name is never saved.
	for (size_t start = 0;;) {
		const size_t end = content.find('\n', start);
		loadLine(std::string_view(content).substr(start, end - start));
		if (end == std::string::npos)
			break;
		start = end + 1;
	}
	m_modified = false;
}

void AuthManager::loadLine(std::string_view line)
{
	const std::string_view name = nextField(line, ':');
	// A file in name order appends at the end of the map, which the hint makes cheap.
	AuthRecord &r = m_records.try_emplace(m_records.end(), std::string(name))->second;
	r.password = nextField(line, ':');
	r.privs = privilegeTextToBits(nextField(line, ':'));
}

void AuthManager::save()
{
	JMutexAutoLock lock(m_mutex);
	std::string content;
	// Names and hashes are short: this is usually enough for one pass.
	content.reserve(m_records.size() * 80);
	for (const auto &entry : m_records) {
		if (entry.first.empty())
			continue;
		content += entry.first;
		content += ':';
		content += entry.second.password;
		content += ':';
		appendPrivilegeText(content, entry.second.privs);
		content += '\n';
	}
	writeUserFile(m_authfilepath, content, AUTH_TEXTS);
	m_modified = false;
}

bool AuthManager::exists(const std::string &username)
{
	JMutexAutoLock lock(m_mutex);
	return m_records.count(username) != 0;
}

void AuthManager::add(const std::string &username)
{
	JMutexAutoLock lock(m_mutex);
	m_records[username] = AuthRecord();
	m_modified = true;
}

AuthRecord &AuthManager::record(const std::string &username)
{
	auto it = m_records.find(username);
	if (it == m_records.end())
		throw AuthNotFoundException("");
	return it->second;
}

std::string AuthManager::getPassword(const std::string &username)
{
	JMutexAutoLock lock(m_mutex);
	return record(username).password;
}

void AuthManager::setPassword(const std::string &username, const std::string &password)
{
	JMutexAutoLock lock(m_mutex);
	record(username).password = password;
	m_modified = true;
}

u64 AuthManager::getPrivs(const std::string &username)
{
	JMutexAutoLock lock(m_mutex);
	return record(username).privs;
}

void AuthManager::setPrivs(const std::string &username, u64 privs)
{
	JMutexAutoLock lock(m_mutex);
	record(username).privs = privs;
	m_modified = true;
}

bool AuthManager::isModified()
{
	JMutexAutoLock lock(m_mutex);
	return m_modified;
}
