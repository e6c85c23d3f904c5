#include "server/auth.h"

#include <sstream>

#include "server/userfile.h"
#include "util/debug.h"
#include "util/exceptions.h"
#include "util/string.h"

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
u64 privilegeBit(const std::string &name)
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

} // namespace

std::string privilegeBitsToText(u64 privs)
{
	std::string text;
	for (const PrivilegeName &p : PRIVILEGE_NAMES) {
		if (!(privs & p.bit))
			continue;
		if (!text.empty())
			text += ',';
		text += p.name;
	}
	return text;
}

u64 privilegeTextToBits(const std::string &text)
{
	u64 privs = 0;
	StringTokenizer pieces(text);
	while (!pieces.atEnd()) {
		const u64 bit = privilegeBit(trim(pieces.next(",")));
		if (bit == 0)
			return PRIV_INVALID;
		privs |= bit;
	}
	return privs;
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
	std::istringstream is(readUserFile(m_authfilepath, AUTH_TEXTS), std::ios::binary);
	std::string line;
	// The text after the final "\n" counts as one more (empty) line, as it always has; its
	// record for the empty name is never saved.
	while (is.good()) {
		std::getline(is, line, '\n');
		StringTokenizer fields(line);
		const std::string name = fields.next(":");
		AuthRecord &r = m_records[name];
		r.password = fields.next(":");
		r.privs = privilegeTextToBits(fields.next(":"));
	}
	m_modified = false;
}

void AuthManager::save()
{
	JMutexAutoLock lock(m_mutex);
	std::string content;
	for (const auto &entry : m_records) {
		if (entry.first.empty())
			continue;
		content += entry.first;
		content += ':';
		content += entry.second.password;
		content += ':';
		content += privilegeBitsToText(entry.second.privs);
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
