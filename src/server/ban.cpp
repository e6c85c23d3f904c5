/*
 * Keeps the ban map in memory and copies it to and from its text file. The constructor fills the
 * map through load, the destructor writes it back through save, and changes in between touch only
 * the map and set m_modified, so they reach the file at the next save. The constructor and
 * destructor hold no lock when they call load and save, which lock for themselves.
 */
#include "server/ban.h"

#include <sstream>

#include "server/userfile.h"
#include "util/debug.h"
#include "util/string.h"

namespace
{

const UserFileTexts BAN_TEXTS = {
    "BanManager",
    "BanManager::load(): Couldn't open file",
    "BanManager: cannot read file",
    "BanManager::save(): Couldn't open file",
};

// Shared by getBanDescription and remove, so that for a non-empty argument both pick the same
// entries.
bool matches(const std::pair<const std::string, std::string> &entry, const std::string &ip_or_name)
{
	return entry.first == ip_or_name || entry.second == ip_or_name;
}

} // namespace

BanManager::BanManager(const std::string &banfilepath) : m_banfilepath(banfilepath)
{
	// Only a missing file is tolerated. Another error leaves the constructor, so the destructor
	// never runs and cannot write an empty list over the file.
	try {
		load();
	} catch (const UserFileMissing &) {
		dstream << "WARNING: BanManager: creating " << m_banfilepath << std::endl;
	}
}

BanManager::~BanManager()
{
	saveLogged(m_banfilepath, BAN_TEXTS, [this] { save(); });
}

void BanManager::load()
{
	JMutexAutoLock lock(m_mutex);
	std::istringstream is(readUserFile(m_banfilepath, BAN_TEXTS), std::ios::binary);
	std::string line;
	while (std::getline(is, line, '\n')) {
		StringTokenizer fields(line);
		const std::string ip = trim(fields.next("|"));
		if (ip.empty())
			continue;
		// A later line for the same address replaces the name read earlier.
		m_ips[ip] = trim(fields.next("|"));
	}
	m_modified = false;
}

void BanManager::save()
{
	JMutexAutoLock lock(m_mutex);
	std::string content;
	for (const auto &entry : m_ips)
		content += entry.first + "|" + entry.second + "\n";
	writeUserFile(m_banfilepath, content, BAN_TEXTS);
	m_modified = false;
}

bool BanManager::isIpBanned(const std::string &ip)
{
	JMutexAutoLock lock(m_mutex);
	return m_ips.find(ip) != m_ips.end();
}

std::string BanManager::getBanDescription(const std::string &ip_or_name)
{
	JMutexAutoLock lock(m_mutex);
	std::string description;
	for (const auto &entry : m_ips) {
		if (!ip_or_name.empty() && !matches(entry, ip_or_name))
			continue;
		if (!description.empty())
			description += ", ";
		description += entry.first + "|" + entry.second;
	}
	return description;
}

std::string BanManager::getBanName(const std::string &ip)
{
	JMutexAutoLock lock(m_mutex);
	auto it = m_ips.find(ip);
	return it == m_ips.end() ? std::string() : it->second;
}

void BanManager::add(const std::string &ip, const std::string &name)
{
	JMutexAutoLock lock(m_mutex);
	m_ips[ip] = name;
	m_modified = true;
}

void BanManager::remove(const std::string &ip_or_name)
{
	JMutexAutoLock lock(m_mutex);
	// Walks the whole map because one name may be banned from several addresses. erase returns the
	// following entry, so the loop must not advance again.
	for (auto it = m_ips.begin(); it != m_ips.end();)
		it = matches(*it, ip_or_name) ? m_ips.erase(it) : std::next(it);
	m_modified = true;
}

bool BanManager::isModified()
{
	JMutexAutoLock lock(m_mutex);
	return m_modified;
}
