/*
 * Turns a chat line into an action and the text of its reply. splitChatCommandLine fills the words
 * and the parameter text of a ChatCommandContext; runChatCommand then finds the handler for the
 * first word in COMMANDS and passes it the same context. The player, environment, server and
 * privileges in the context are not set here, so the caller must supply them before running a
 * command. Handlers check the privileges, act through the server or the environment, and return a
 * refusal as ordinary reply text. Who sees the reply is decided by the flags they leave in the
 * context.
 */
#include "server/chatcommands.h"

#include <algorithm>
#include <sstream>

#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "network/conexceptions.h"
#include "server/auth.h"
#include "server/protocol.h"
#include "server/server.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/log.h"
#include "util/logescape.h"
#include "util/settings.h"
#include "util/string.h"

namespace
{

constexpr u32 TIME_OF_DAY_UNITS = 24000;
// Node coordinates a player can be teleported to; ×10 then stays well inside s32.
constexpr int TELEPORT_LIMIT_MIN = -30992;
constexpr int TELEPORT_LIMIT_MAX = 31007;

const wchar_t *const MISSING_PARAMETER = L"-!- Missing parameter";
const wchar_t *const NO_PERMISSION = L"-!- You don't have permission to do that";
const wchar_t *const NO_SUCH_PLAYER = L"-!- No such player";

typedef std::wstring (*CommandHandler)(ChatCommandContext &c);

// Tests the privileges carried in the context, not the stored ones. Given several bits, one match
// would be enough; the callers here pass a single bit.
bool holds(const ChatCommandContext &c, u64 priv)
{
	return (c.privs & priv) != 0;
}

std::string callerName(const ChatCommandContext &c)
{
	return c.player->getName();
}

// The word at i must exist: callers check the size of parms first.
std::string word(const ChatCommandContext &c, size_t i)
{
	return wideToNarrow(c.parms[i]);
}

// Asks the environment, not the account store, so a player found here may still lack an auth
// entry.
bool playerExists(const ChatCommandContext &c, const std::string &name)
{
	return c.env->getPlayer(name.c_str()) != nullptr;
}

// Help: the commands the caller may use, in a fixed order.
std::wstring cmd_help(ChatCommandContext &c)
{
	// Each text starts with a space and is appended as it stands: a caller with only settime and
	// ban reads "me status privs time ban unban". The list is separate from COMMANDS, so a new
	// command has to be entered in both.
	static const struct {
		u64 priv;
		const wchar_t *names;
	} groups[] = {
	    {PRIV_SERVER, L" shutdown setting clearobjects"},
	    {PRIV_SETTIME, L" time"},
	    {PRIV_TELEPORT, L" teleport"},
	    {PRIV_PRIVS, L" grant revoke"},
	    {PRIV_BAN, L" ban unban"},
	    {PRIV_PASSWORD, L" setpassword clearpassword"},
	};
	std::wstring reply = L"-!- Available commands: me status privs";
	for (const auto &group : groups)
		if (holds(c, group.priv))
			reply += group.names;
	return reply;
}

std::wstring cmd_status(ChatCommandContext &c)
{
	return c.server->getStatusString();
}

// Without a name it shows the caller's own privileges, which needs no privilege; looking at
// another player needs PRIV_PRIVS.
std::wstring cmd_privs(ChatCommandContext &c)
{
	if (c.parms.size() == 1)
		return L"-!- " +
		       narrowToWide(privilegeBitsToText(c.server->getAuthPrivs(callerName(c))));
	if (!holds(c, PRIV_PRIVS))
		return NO_PERMISSION;
	const std::string name = word(c, 1);
	if (!playerExists(c, name))
		return NO_SUCH_PLAYER;
	return L"-!- " + narrowToWide(privilegeBitsToText(c.server->getAuthPrivs(name)));
}

std::wstring cmd_grantrevoke(ChatCommandContext &c)
{
	// The privileges must be one word: "grant bob ban,give" has three parts, while "grant bob ban,
	// give" has four and is refused.
	if (c.parms.size() != 3)
		return MISSING_PARAMETER;
	if (!holds(c, PRIV_PRIVS))
		return NO_PERMISSION;
	const std::string privtext = word(c, 2);
	const u64 newprivs = privilegeTextToBits(privtext);
	// One unknown name refuses the whole list, so "ban,fly" does not grant ban. Without this test
	// the marker bit of PRIV_INVALID would be merged into the player's privileges.
	if (newprivs == PRIV_INVALID)
		return L"-!- Invalid privileges specified";
	const std::string name = word(c, 1);
	if (!playerExists(c, name))
		return NO_SUCH_PLAYER;
	// Without an entry the change could not be stored; saying it was would mislead.
	if (!c.server->hasAuthEntry(name))
		return L"-!- Privileges not changed: no auth entry for " + narrowToWide(name);
	const bool grant = c.parms[0] == L"grant";
	u64 privs = c.server->getAuthPrivs(name);
	// Granting ban (0x40) to 0x21 gives 0x61; revoking shout (0x20) from that gives 0x41. Revoking
	// a privilege that is not held changes nothing.
	privs = grant ? (privs | newprivs) : (privs & ~newprivs);
	actionstream << callerName(c) << (grant ? " grants " : " revokes ") << privtext
	             << (grant ? " to " : " from ") << name << std::endl;
	c.server->tellPlayer(name, narrowToWide(callerName(c)) +
	                               (grant ? L" granted you the privilege \""
	                                      : L" revoked from you the privilege \"") +
	                               c.parms[2] + L"\"");
	c.server->setAuthPrivs(name, privs);
	return L"-!- Privileges change to " + narrowToWide(privilegeBitsToText(privs));
}

std::wstring cmd_time(ChatCommandContext &c)
{
	if (c.parms.size() != 2)
		return MISSING_PARAMETER;
	if (!holds(c, PRIV_SETTIME))
		return NO_PERMISSION;
	// Reduced into the day, so that a negative value is a time of day too.
	const long long value = stringToInt(word(c, 1));
	// For -1 the remainder is -1, and adding 24000 gives 23999; 25000 becomes 1000. The value has
	// to be a signed 64-bit number: with a 32-bit int the unsigned constant would turn the
	// negative remainder into a large positive one.
	const u32 time =
	    static_cast<u32>((value % TIME_OF_DAY_UNITS + TIME_OF_DAY_UNITS) % TIME_OF_DAY_UNITS);
	c.env->setTimeOfDay(time);
	c.server->sendTimeOfDayNextStep();
	actionstream << callerName(c) << " sets time " << time << std::endl;
	return L"-!- time_of_day changed.";
}

std::wstring cmd_shutdown(ChatCommandContext &c)
{
	if (!holds(c, PRIV_SERVER))
		return NO_PERMISSION;
	actionstream << callerName(c) << " shuts down server" << std::endl;
	c.server->requestShutdown();
	// Adds the other players to the sender, whom runChatCommand has already set.
	c.flags |= REPLY_TO_OTHERS;
	return L"*** Server shutting down (operator request)";
}

// The line's name and value around its first "="; false without one or with an empty name.
bool splitSettingLine(const std::string &line, std::string &name, std::string &value)
{
	// Only the first "=" separates, so "motd = a=b" gives the name "motd" and the value "a=b". An
	// empty value is accepted.
	const size_t eq = line.find('=');
	if (eq == std::string::npos)
		return false;
	name = trim(line.substr(0, eq));
	value = trim(line.substr(eq + 1));
	return !name.empty();
}

std::wstring cmd_setting(ChatCommandContext &c)
{
	if (!holds(c, PRIV_SERVER))
		return NO_PERMISSION;
	// Taken from the unsplit parameter text, so that a value may contain spaces.
	const std::string line = wideToNarrow(c.paramstring);
	std::string name, value;
	const bool parsed = splitSettingLine(line, name, value);
	// Keeps the value of such a setting out of the log: "default_password = x" is logged as
	// "default_password = ***".
	const bool secret = parsed && name.find("password") != std::string::npos;
	actionstream << callerName(c)
	             << " sets: " << escapeLogField(secret ? name + " = ***" : line) << std::endl;
	// From here on the new value is in effect in memory. The failures below do not undo it, which
	// is why their replies still say that the setting changed.
	if (!parsed || !g_settings.set(name, value))
		return L"-!- Setting not changed: expected name = value";
	const std::string &path = c.server->getConfigPath();
	if (path.empty())
		return L"-!- Setting changed, but there is no configuration file to save it to";
	if (!g_settings.updateConfigFile(path))
		return L"-!- Setting changed, but the configuration file could not be written";
	return L"-!- Setting changed and configuration saved.";
}

// World units of one node coordinate, clamped to the map.
f32 teleportCoordinate(const std::wstring &text)
{
	// Clamped before scaling: 40000 becomes 31007, which is 310070 world units with BS at 10.
	const int node =
	    std::clamp(stringToInt(wideToNarrow(text)), TELEPORT_LIMIT_MIN, TELEPORT_LIMIT_MAX);
	return static_cast<f32>(node) * BS;
}

std::wstring cmd_teleport(ChatCommandContext &c)
{
	if (!holds(c, PRIV_TELEPORT))
		return NO_PERMISSION;
	// The three coordinates form one word, as in "teleport 10,20,-5"; a space after a comma makes
	// more words and is refused.
	if (c.parms.size() != 2)
		return MISSING_PARAMETER;
	const std::vector<std::wstring> coords = splitWideString(c.parms[1], L',');
	if (coords.size() != 3)
		return L"-!- You can only specify coordinates currently";
	const v3f dest(teleportCoordinate(coords[0]), teleportCoordinate(coords[1]),
	               teleportCoordinate(coords[2]));
	// Read before the move, because the log line gives both ends. Dividing by BS turns them back
	// into node coordinates.
	const v3f old = c.player->getPosition();
	actionstream << callerName(c) << " teleports from (" << old.X / BS << "," << old.Y / BS
	             << "," << old.Z / BS << ") to (" << dest.X / BS << "," << dest.Y / BS << ","
	             << dest.Z / BS << ")" << std::endl;
	// moveTo also takes the destination as the last good position, so that the movement
	// check does not pull the player back.
	if (auto *srp = dynamic_cast<ServerRemotePlayer *>(c.player))
		srp->moveTo(dest, false);
	else
		c.player->setPosition(dest);
	// Has to follow the move, since it tells the client the position the player has now.
	c.server->SendMovePlayer(c.player);
	return L"-!- Teleported.";
}

// The ban is stored under the address of the player's connection. A player the environment knows
// but who has no peer therefore cannot be banned, and nothing is stored.
std::wstring cmd_ban(ChatCommandContext &c, const std::string &name)
{
	Player *player = c.env->getPlayer(name.c_str());
	if (!player)
		return NO_SUCH_PLAYER;
	std::string ip;
	try {
		ip = c.server->getPeerAddressText(player->peer_id);
	} catch (con::PeerNotFoundException &) {
		dstream << "cmd_banunban: peer was not found" << std::endl;
		return L"-!- Not banned: " + narrowToWide(name) + L" is not connected";
	}
	c.server->setIpBanned(ip, name);
	actionstream << callerName(c) << " bans " << name << " / " << ip << std::endl;
	return L"-!- Banned " + narrowToWide(ip) + L"|" + narrowToWide(name);
}

std::wstring cmd_banunban(ChatCommandContext &c)
{
	if (!holds(c, PRIV_BAN))
		return NO_PERMISSION;
	// Either word without an argument lists all bans.
	if (c.parms.size() < 2)
		return L"-!- Ban list: " + narrowToWide(c.server->getBanDescription(""));
	const std::string arg = word(c, 1);
	if (c.parms[0] == L"ban")
		return cmd_ban(c, arg);
	// Read before the ban is lifted; afterwards the entries would no longer be there to describe.
	const std::string desc = c.server->getBanDescription(arg);
	c.server->unsetIpBanned(arg);
	actionstream << callerName(c) << " unbans " << escapeLogField(arg) << std::endl;
	return L"-!- Unbanned " + narrowToWide(desc);
}

bool validPlayerName(const std::string &name)
{
	// A name of PLAYERNAME_SIZE characters is already too long.
	return !name.empty() && name.size() < PLAYERNAME_SIZE &&
	       allCharsAllowed(name, PLAYERNAME_ALLOWED_CHARS);
}

std::wstring cmd_setclearpassword(ChatCommandContext &c)
{
	if (!holds(c, PRIV_PASSWORD))
		return NO_PERMISSION;
	const bool set = c.parms[0] == L"setpassword";
	// An exact count means that a password cannot contain a space, and that clearpassword refuses
	// an extra word.
	if (c.parms.size() != (set ? 3u : 2u))
		return MISSING_PARAMETER;
	const std::string name = word(c, 1);
	// The name goes into auth.txt as a line of its own fields.
	if (!validPlayerName(name))
		return L"-!- Invalid player name";
	// The log names the player but leaves the password out.
	actionstream << callerName(c) << (set ? " sets password of " : " clears password of")
	             << name << std::endl;
	// Clearing is the same call with an empty password.
	c.server->setPlayerPassword(name, set ? c.parms[2] : std::wstring());
	c.server->tellPlayer(name, narrowToWide(callerName(c)) + L" changed your password");
	return L"-!- Password change for " + narrowToWide(name) + L" successful";
}

// "/me waves" from bob gives "* bob waves". It uses the unsplit parameter text and needs no
// privilege here.
std::wstring cmd_me(ChatCommandContext &c)
{
	c.flags |= REPLY_TO_OTHERS | REPLY_WITHOUT_PREFIX;
	return L"* " + narrowToWide(callerName(c)) + L" " + c.paramstring;
}

std::wstring cmd_clearobjects(ChatCommandContext &c)
{
	if (!holds(c, PRIV_SERVER))
		return NO_PERMISSION;
	actionstream << callerName(c) << " clears all objects" << std::endl;
	// Sent as a broadcast at once, because the reply is returned only after the clearing has
	// finished, too late to warn anybody.
	c.server->BroadcastChatMessage(L"Clearing all objects. This may take long."
	                               L" You may experience a timeout. (by " +
	                               narrowToWide(callerName(c)) + L")");
	c.env->clearAllObjects();
	actionstream << "object clearing done" << std::endl;
	c.flags |= REPLY_TO_OTHERS;
	return L"*** cleared all objects";
}

// Words are compared exactly, including case. Where two words share a handler, it tells them apart
// by parms[0]. "help" is missing because runChatCommand answers it before the search.
const struct {
	const wchar_t *word;
	CommandHandler handler;
} COMMANDS[] = {
    {L"status", cmd_status},
    {L"privs", cmd_privs},
    {L"grant", cmd_grantrevoke},
    {L"revoke", cmd_grantrevoke},
    {L"time", cmd_time},
    {L"shutdown", cmd_shutdown},
    {L"setting", cmd_setting},
    {L"teleport", cmd_teleport},
    {L"ban", cmd_banunban},
    {L"unban", cmd_banunban},
    {L"setpassword", cmd_setclearpassword},
    {L"clearpassword", cmd_setclearpassword},
    {L"me", cmd_me},
    {L"clearobjects", cmd_clearobjects},
};

} // namespace

// "/ban bob" gives the words "ban" and "bob" and the parameter text "bob"; "/#ban bob" gives the
// same. A line without the leading slash returns false and leaves the context untouched.
bool splitChatCommandLine(const std::wstring &line, ChatCommandContext &context)
{
	if (line.empty() || line[0] != L'/')
		return false;
	std::wstring rest = line.substr(1);
	if (!rest.empty() && rest[0] == L'#')
		rest.erase(0, 1);
	WideStringTokenizer tokens(rest);
	tokens.next(L" ");
	context.paramstring = tokens.next(L"");
	context.parms = splitWideString(rest, L' ');
	return true;
}

std::wstring runChatCommand(ChatCommandContext *context)
{
	ChatCommandContext &c = *context;
	// Reset on every run, so flags left from an earlier command cannot widen the audience;
	// handlers only add bits to it.
	c.flags = REPLY_TO_SENDER;
	// The empty test comes first because parms[0] needs at least one word.
	if (c.parms.empty() || c.parms[0] == L"help")
		return cmd_help(c);
	for (const auto &command : COMMANDS)
		if (c.parms[0] == command.word)
			return command.handler(c);
	return L"-!- Invalid command: " + c.parms[0];
}
