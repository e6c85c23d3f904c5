// The world's IP ban list `ipban.txt`: address text -> the name of the player banned from
// it. Consulted for every received command, changed by the ban chat commands.
#pragma once

#include <map>
#include <string>

#include "util/jthread.h"

// May be used from several threads: every operation takes the list's own mutex for its
// whole duration, and no other lock inside. Addresses are the dotted text of
// Address::getIPString, compared exactly.
class BanManager
{
public:
	// Loads `banfilepath`. A missing file logs "WARNING: BanManager: creating <path>" on
	// dstream and starts empty; a file that exists but cannot be read lets the
	// SerializationError "BanManager: cannot read file" through, and nothing is written.
	explicit BanManager(const std::string &banfilepath);
	// Saves once more; a failure is logged, never thrown.
	~BanManager();
	BanManager(const BanManager &) = delete;
	BanManager &operator=(const BanManager &) = delete;

	// Reads "address|name" lines over the entries in memory and clears the modified flag.
	// SerializationError "BanManager::load(): Couldn't open file" when the file is missing,
	// "BanManager: cannot read file" when it cannot be read.
	void load();
	// Replaces the file atomically, in address order. On failure throws SerializationError
	// "BanManager::save(): Couldn't open file"; the old file stays and the list stays
	// modified.
	void save();

	bool isIpBanned(const std::string &ip);
	// "ip|name" of every entry whose address or name equals `ip_or_name` (every entry for
	// ""), joined by ", " in address order; "" when nothing matches.
	std::string getBanDescription(const std::string &ip_or_name);
	// "" when the address is not banned.
	std::string getBanName(const std::string &ip);
	void add(const std::string &ip, const std::string &name);
	// Lifts every entry whose address or name equals `ip_or_name`; marks the list modified
	// even when nothing matched.
	void remove(const std::string &ip_or_name);
	bool isModified();

private:
	JMutex m_mutex;
	std::string m_banfilepath;
	std::map<std::string, std::string> m_ips;
	bool m_modified = false;
};
