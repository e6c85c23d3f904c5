// The world's accounts: for every admitted player name the stored password hash and the
// privilege set, kept in `auth.txt`; and the privilege bits with their text form, shared by
// the login, the chat commands and the scripting API.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "util/irrlichttypes.h"
#include "util/jthread.h"

// Privilege set: a u64 bit mask.
constexpr u64 PRIV_INTERACT = 0x1; // dig, place, punch, use and move items, sign text
constexpr u64 PRIV_TELEPORT = 0x2;
constexpr u64 PRIV_SETTIME = 0x4;
constexpr u64 PRIV_PRIVS = 0x8;
// Administration. It has no text name, so it is never written and cannot be granted by
// text: only PRIV_ALL carries it.
constexpr u64 PRIV_SERVER = 0x10;
constexpr u64 PRIV_SHOUT = 0x20;
constexpr u64 PRIV_BAN = 0x40;
constexpr u64 PRIV_GIVE = 0x80;
constexpr u64 PRIV_PASSWORD = 0x100;
// What a record made by AuthManager::add starts with.
constexpr u64 PRIV_DEFAULT = PRIV_INTERACT | PRIV_SHOUT;
// The result for a text naming an unknown privilege; grants nothing.
constexpr u64 PRIV_INVALID = 0x8000000000000000ULL;
// Held by the player named by the setting "name".
constexpr u64 PRIV_ALL = 0x7fffffffffffffffULL;

// The names of the named bits that are set, in bit order, joined by "," ("" for none).
std::string privilegeBitsToText(u64 privs);
// The OR of the comma-separated names, each trimmed; "build" is an alias of "interact".
// The first piece that names nothing (also an empty piece between commas, or a wrong case)
// makes the result PRIV_INVALID. "" gives 0; a final "," ends the text.
u64 privilegeTextToBits(const std::string &text);
// The names of the named bits that are set.
std::set<std::string> privilegeBitsToNames(u64 privs);

struct AuthRecord {
	// A hashPassword text, or "" for no password; compared byte for byte.
	std::string password;
	u64 privs = PRIV_DEFAULT;
};

// May be used from several threads: every operation takes the store's own mutex for its
// whole duration, and no other lock inside. A caller's read-then-write is not atomic.
class AuthManager
{
public:
	// Loads `authfilepath`. A missing file logs "WARNING: AuthManager: creating <path>" on
	// dstream and starts empty; a file that exists but cannot be read lets the
	// SerializationError "AuthManager: cannot read file" through, and nothing is written.
	explicit AuthManager(const std::string &authfilepath);
	// Saves once more; a failure is logged, never thrown.
	~AuthManager();
	AuthManager(const AuthManager &) = delete;
	AuthManager &operator=(const AuthManager &) = delete;

	// Reads the file over the records in memory (names not in the file stay) and clears
	// the modified flag. SerializationError "AuthManager::load(): Couldn't open file" when
	// it is missing, "AuthManager: cannot read file" when it cannot be read.
	void load();
	// Replaces the file atomically, in name order, without the empty name. On failure
	// throws SerializationError "AuthManager::save(): Couldn't open file"; the old file
	// stays and the store stays modified.
	void save();

	bool exists(const std::string &username);
	// A fresh record (no password, PRIV_DEFAULT), replacing any existing one.
	void add(const std::string &username);
	// These four throw AuthNotFoundException when the name has no record.
	std::string getPassword(const std::string &username);
	void setPassword(const std::string &username, const std::string &password);
	u64 getPrivs(const std::string &username);
	void setPrivs(const std::string &username, u64 privs);
	bool isModified();

private:
	AuthRecord &record(const std::string &username);
	// One "name:password:privileges" line; the caller holds the mutex.
	void loadLine(std::string_view line);

	JMutex m_mutex;
	std::string m_authfilepath;
	std::map<std::string, AuthRecord> m_records;
	bool m_modified = false;
};
