/*
 * Tests chat commands from the splitting of a typed line to their effect on the server. Alice
 * types each command through her connection with a chosen set of privileges, and the tests compare
 * the chat lines that she and bob then receive. Effects are checked where they end up: accounts,
 * settings, ban list, world state, files and the action log. The fixture keeps one server per
 * test, so changes made by one command are still there for the next.
 */
#include "server/chatcommands.h"

#include <gtest/gtest.h>

#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "support/commandfixture.h"
#include "support/filetext.h"
#include "support/logcapture.h"
#include "util/constants.h"
#include "util/filesys.h"
#include "util/password.h"
#include "util/settings.h"
#include "util/string.h"

namespace
{

typedef std::vector<std::wstring> Lines;

const u64 BASIC = PRIV_INTERACT | PRIV_SHOUT;
const wchar_t *const NO_PERMISSION = L"Server: -!- You don't have permission to do that";
const wchar_t *const MISSING = L"Server: -!- Missing parameter";
// Replies are compared as whole strings, so the order of the commands counts too. A player with
// fewer privileges gets a shorter list.
const wchar_t *const ALL_COMMANDS =
    L"Server: -!- Available commands: me status privs shutdown setting clearobjects time "
    L"teleport grant revoke ban unban setpassword clearpassword";

// Decodes the chat packets in the order they arrived and ignores other kinds. The result covers
// whatever the peer has recorded since its list was last cleared.
Lines chatLines(const RecordingPeer &peer)
{
	Lines lines;
	for (const std::vector<u8> &bytes : peer.all(TOCLIENT_CHAT_MESSAGE))
		lines.push_back(decodeToClientChatMessage(bytes.data(), bytes.size()));
	return lines;
}

TEST(ChatCommandLine, Splitting)
{
	// The table fixes the less obvious rules. One # after the slash is dropped, so "/##x" gives
	// "#x". Two spaces in a row produce an empty parameter, while a space at the end adds none.
	// `paramstring` is the raw text after the first space, so it keeps extra spaces that `parms`
	// has split on.
	struct Case {
		const wchar_t *line;
		bool command;
		std::vector<std::wstring> parms;
		const wchar_t *paramstring;
	} cases[] = {
	    {L"hello", false, {}, L""},
	    {L"", false, {}, L""},
	    {L"/", true, {}, L""},
	    {L"/#", true, {}, L""},
	    {L"/#status", true, {L"status"}, L""},
	    {L"/ ", true, {L""}, L""},
	    {L"/grant bob interact, shout",
	     true,
	     {L"grant", L"bob", L"interact,", L"shout"},
	     L"bob interact, shout"},
	    {L"/grant  bob x", true, {L"grant", L"", L"bob", L"x"}, L" bob x"},
	    {L"/me waves ", true, {L"me", L"waves"}, L"waves "},
	    {L"/##x", true, {L"#x"}, L""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(wideToNarrow(c.line));
		ChatCommandContext context;
		// The return value tells commands from plain chat. A mismatch ends the test, since the
		// fields compared next would then have no meaning.
		ASSERT_EQ(splitChatCommandLine(c.line, context), c.command);
		EXPECT_EQ(context.parms, c.parms);
		EXPECT_EQ(context.paramstring, c.paramstring);
	}
}

// Connects two players, one who types and one who overhears or is acted upon. start() is separate
// from SetUp() so that a derived fixture can prepare a configuration file first.
class ChatCommandTest : public CommandTest
{
protected:
	void SetUp() override { start(""); }

	void start(const std::string &configpath)
	{
		startServer(configpath);
		AuthManager &auth = ServerTestAccess::auth(*server);
		// The accounts are added before privileges are set, since a change for a name without an
		// account has no effect, as the carol case shows. Bob is left with no privileges at all.
		auth.add("alice");
		auth.add("bob");
		auth.setPrivs("bob", 0);
		alice = addPlayer("alice", v3f(0, 0, 0));
		// `peers` owns the peer. The plain pointer stays good when another player is added,
		// because only the owning pointers can move.
		alice_peer = peers.back().get();
		bob = addPlayer("bob", v3f(0, 0, 0));
		bob_peer = peers.back().get();
	}

	struct Heard {
		Lines alice;
		Lines bob;
	};

	// Alice, holding `privs`, types `line`; what each client then received.
	Heard say(u64 privs, const std::wstring &line, int wait_ms = 150)
	{
		// This replaces alice's privileges, so nothing granted for an earlier line carries over.
		// Both records are cleared before sending, so the result holds only what this line brought
		// about.
		ServerTestAccess::auth(*server).setPrivs("alice", privs);
		alice_peer->received.clear();
		bob_peer->received.clear();
		send(*alice_peer, encodeToServerChatMessage(line));
		alice_peer->collect(wait_ms);
		bob_peer->collect(30);
		return {chatLines(*alice_peer), chatLines(*bob_peer)};
	}

	ServerRemotePlayer *alice = nullptr;
	ServerRemotePlayer *bob = nullptr;
	RecordingPeer *alice_peer = nullptr;
	RecordingPeer *bob_peer = nullptr;
};

TEST_F(ChatCommandTest, RepliesAndRecipients)
{
	// The pairs of cases also fix which check comes first. Without the privilege, "/time" reports
	// the missing parameter but "/teleport" reports the lack of permission. "/grant bob interact,
	// shout" counts as missing a parameter because the space makes four words where three are
	// expected.
	struct Case {
		u64 privs;
		const wchar_t *line;
		Lines alice;
		Lines bob;
	} cases[] = {
	    {BASIC, L"/", {L"Server: -!- Available commands: me status privs"}, {}},
	    {BASIC, L"/#", {L"Server: -!- Available commands: me status privs"}, {}},
	    {BASIC, L"/help me", {L"Server: -!- Available commands: me status privs"}, {}},
	    {PRIV_ALL, L"/help", {ALL_COMMANDS}, {}},
	    {BASIC, L"/ ", {L"Server: -!- Invalid command: "}, {}},
	    {BASIC, L"/xyz", {L"Server: -!- Invalid command: xyz"}, {}},
	    {BASIC, L"/privs", {L"Server: -!- interact,shout"}, {}},
	    {BASIC, L"/privs bob", {NO_PERMISSION}, {}},
	    {PRIV_PRIVS, L"/privs nobody", {L"Server: -!- No such player"}, {}},
	    {PRIV_PRIVS, L"/privs bob", {L"Server: -!- "}, {}},
	    {PRIV_PRIVS, L"/grant bob interact, shout", {MISSING}, {}},
	    {PRIV_PRIVS, L"/grant  bob interact", {MISSING}, {}},
	    {BASIC, L"/grant bob interact", {NO_PERMISSION}, {}},
	    {PRIV_PRIVS, L"/grant bob fly", {L"Server: -!- Invalid privileges specified"}, {}},
	    {PRIV_PRIVS, L"/grant nobody shout", {L"Server: -!- No such player"}, {}},
	    {BASIC, L"/time 6000", {NO_PERMISSION}, {}},
	    {BASIC, L"/time", {MISSING}, {}},
	    {BASIC, L"/teleport", {NO_PERMISSION}, {}},
	    {PRIV_TELEPORT,
	     L"/teleport 1,2",
	     {L"Server: -!- You can only specify coordinates currently"},
	     {}},
	    {PRIV_TELEPORT, L"/teleport", {MISSING}, {}},
	    {BASIC, L"/ban bob", {NO_PERMISSION}, {}},
	    {PRIV_BAN, L"/ban", {L"Server: -!- Ban list: "}, {}},
	    {PRIV_BAN, L"/unban", {L"Server: -!- Ban list: "}, {}},
	    {PRIV_BAN, L"/unban 10.0.0.9", {L"Server: -!- Unbanned "}, {}},
	    {PRIV_BAN, L"/ban nobody", {L"Server: -!- No such player"}, {}},
	    {BASIC, L"/setpassword bob x", {NO_PERMISSION}, {}},
	    {PRIV_PASSWORD, L"/setpassword bob", {MISSING}, {}},
	    {PRIV_PASSWORD, L"/clearpassword bob x", {MISSING}, {}},
	    {PRIV_PASSWORD, L"/setpassword a:b x", {L"Server: -!- Invalid player name"}, {}},
	    {PRIV_PASSWORD,
	     L"/clearpassword abcdefghijklmnopqrst",
	     {L"Server: -!- Invalid player name"},
	     {}},
	    {BASIC, L"/me waves", {L"* alice waves"}, {L"* alice waves"}},
	    {PRIV_ALL & ~PRIV_SERVER, L"/shutdown", {NO_PERMISSION}, {}},
	    {PRIV_ALL & ~PRIV_SERVER, L"/setting motd = x", {NO_PERMISSION}, {}},
	    {PRIV_ALL & ~PRIV_SERVER, L"/clearobjects", {NO_PERMISSION}, {}},
	    {PRIV_ALL,
	     L"/setting foo",
	     {L"Server: -!- Setting not changed: expected name = value"},
	     {}},
	    {PRIV_ALL,
	     L"/setting  = x",
	     {L"Server: -!- Setting not changed: expected name = value"},
	     {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(wideToNarrow(c.line));
		const Heard heard = say(c.privs, c.line);
		EXPECT_EQ(heard.alice, c.alice);
		EXPECT_EQ(heard.bob, c.bob);
	}
	// The refused commands must also have left no trace: no shutdown, no privileges or password
	// for bob, and no account under the invalid name.
	EXPECT_FALSE(server->getShutdownRequested());
	EXPECT_EQ(ServerTestAccess::auth(*server).getPrivs("bob"), 0u);
	EXPECT_FALSE(ServerTestAccess::auth(*server).exists("a:b"));
	EXPECT_EQ(ServerTestAccess::auth(*server).getPassword("bob"), "");
}

TEST_F(ChatCommandTest, StatusAndPrivsOfTheAdministrator)
{
	EXPECT_EQ(say(BASIC, L"/#status").alice, Lines{L"Server: " + server->getStatusString()});
	// The named administrator holds everything but is shown what is stored.
	settings.set("name", "alice");
	EXPECT_EQ(say(PRIV_SHOUT, L"/privs").alice, Lines{L"Server: -!- shout"});
	// The stored privilege is only shout, yet the full list appears, so what the administrator may
	// do does not come from the stored value.
	EXPECT_EQ(say(PRIV_SHOUT, L"/help").alice, Lines{ALL_COMMANDS});
}

TEST_F(ChatCommandTest, GrantAndRevoke)
{
	LogCapture log(LOGLEVEL_ACTION);
	// There is no space after the comma, so both privileges arrive as one parameter.
	Heard heard = say(PRIV_PRIVS, L"/grant bob interact,shout");
	EXPECT_EQ(heard.alice, Lines{L"Server: -!- Privileges change to interact,shout"});
	EXPECT_EQ(heard.bob,
	          Lines{L"Server: -!- alice granted you the privilege \"interact,shout\""});
	EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "alice grants interact,shout to bob"));
	EXPECT_EQ(ServerTestAccess::auth(*server).getPrivs("bob"), PRIV_INTERACT | PRIV_SHOUT);

	heard = say(PRIV_PRIVS, L"/revoke bob shout");
	// Alice is told what bob has left, while bob is told what was taken away.
	EXPECT_EQ(heard.alice, Lines{L"Server: -!- Privileges change to interact"});
	EXPECT_EQ(heard.bob, Lines{L"Server: -!- alice revoked from you the privilege \"shout\""});
	EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "alice revokes shout from bob"));
	EXPECT_EQ(ServerTestAccess::auth(*server).getPrivs("bob"), PRIV_INTERACT);

	// A player the world knows but the accounts do not: nothing changes, nobody is told.
	ServerRemotePlayer *carol = addPlayer("carol");
	// Being connected does not create an account. The test depends on that, so it is checked
	// before the command is sent.
	ASSERT_FALSE(ServerTestAccess::auth(*server).exists("carol"));
	RecordingPeer &carol_peer = *peers.back();
	heard = say(PRIV_PRIVS, L"/grant carol shout");
	EXPECT_EQ(heard.alice,
	          Lines{L"Server: -!- Privileges not changed: no auth entry for carol"});
	carol_peer.collect(50);
	EXPECT_TRUE(chatLines(carol_peer).empty());
	EXPECT_FALSE(ServerTestAccess::auth(*server).exists("carol"));
	EXPECT_NE(carol, nullptr);
}

TEST_F(ChatCommandTest, TimeIsReducedIntoTheDayAndSentWithTheNextStep)
{
	// Times wrap at 24000: -1 becomes 23999, and 48001 less two whole days is 1. Text that is no
	// number counts as 0.
	struct Case {
		const wchar_t *line;
		u32 time;
	} cases[] = {
	    {L"/time 6000", 6000}, {L"/time -1", 23999}, {L"/time 48001", 1}, {L"/time abc", 0}};
	for (const Case &c : cases) {
		SCOPED_TRACE(wideToNarrow(c.line));
		// The timer starts from a value other than 0, so finding 0 afterwards shows that the
		// command reset it.
		ServerTestAccess::timeOfDaySendTimer(*server) = 100;
		LogCapture log(LOGLEVEL_ACTION);
		EXPECT_EQ(say(PRIV_SETTIME, c.line).alice,
		          Lines{L"Server: -!- time_of_day changed."});
		EXPECT_EQ(env().getTimeOfDay(), c.time);
		EXPECT_EQ(ServerTestAccess::timeOfDaySendTimer(*server), 0);
		EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "alice sets time " + std::to_string(c.time)));
	}
}

TEST_F(ChatCommandTest, TeleportMovesThePlayerForGood)
{
	LogCapture log(LOGLEVEL_ACTION);
	EXPECT_EQ(say(PRIV_TELEPORT, L"/teleport 10,20,30").alice,
	          Lines{L"Server: -!- Teleported."});
	EXPECT_TRUE(alice_peer->has(TOCLIENT_MOVE_PLAYER));
	// The command takes nodes and the position is in world units, ten to a node. The log line
	// gives nodes again.
	EXPECT_EQ(alice->getPosition(), v3f(100, 200, 300));
	EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "alice teleports from (0,0,0) to (10,20,30)"));
	// The movement check takes the destination as where the player is.
	runStep(2.0f);
	EXPECT_EQ(alice->getPosition(), v3f(100, 200, 300));

	say(PRIV_TELEPORT, L"/teleport 99999999,-99999999,x");
	// Coordinates beyond the world are limited to nodes 31007 and -30992, here times ten, and the
	// unreadable third one becomes 0.
	EXPECT_EQ(alice->getPosition(), v3f(310070, -309920, 0));
}

TEST_F(ChatCommandTest, BanAndUnban)
{
	LogCapture log(LOGLEVEL_ACTION);
	server->setIpBanned("10.0.0.5", "bob");
	EXPECT_EQ(say(PRIV_BAN, L"/ban").alice, Lines{L"Server: -!- Ban list: 10.0.0.5|bob"});
	// The entry was made for an address, but the player name stored with it is enough to lift the
	// ban.
	EXPECT_EQ(say(PRIV_BAN, L"/unban bob").alice, Lines{L"Server: -!- Unbanned 10.0.0.5|bob"});
	EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "alice unbans bob"));
	EXPECT_EQ(server->getBanDescription(""), "");

	// Known to the world but not connected: nothing to ban.
	const u16 bob_peer_id = bob->peer_id;
	// A peer id of 0 makes bob look disconnected while he stays in the world. The real id is put
	// back afterwards, because the last ban needs it to find his address.
	bob->peer_id = 0;
	{
		DstreamCapture debug;
		EXPECT_EQ(say(PRIV_BAN, L"/ban bob").alice,
		          Lines{L"Server: -!- Not banned: bob is not connected"});
		EXPECT_NE(debug.text().find("cmd_banunban: peer was not found"), std::string::npos);
	}
	EXPECT_EQ(server->getBanDescription(""), "");
	bob->peer_id = bob_peer_id;

	// Last: every peer here shares bob's address, so alice is banned along with him.
	EXPECT_EQ(say(PRIV_BAN, L"/ban bob").alice, Lines{L"Server: -!- Banned 127.0.0.1|bob"});
	EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "alice bans bob / 127.0.0.1"));
	EXPECT_EQ(server->getBanDescription(""), "127.0.0.1|bob");
}

TEST_F(ChatCommandTest, Passwords)
{
	LogCapture log(LOGLEVEL_ACTION);
	Heard heard = say(PRIV_PASSWORD, L"/setpassword bob x");
	EXPECT_EQ(heard.alice, Lines{L"Server: -!- Password change for bob successful"});
	EXPECT_EQ(heard.bob, Lines{L"Server: -!- alice changed your password"});
	EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "alice sets password of bob"));
	// The account file is read right after the command, so the change must have been saved at
	// once. It holds the hash, which depends on the name as well as on the password.
	EXPECT_NE(readFile(world + DIR_DELIM + "auth.txt").find("bob:" + hashPassword("bob", L"x")),
	          std::string::npos);

	heard = say(PRIV_PASSWORD, L"/clearpassword bob");
	EXPECT_EQ(heard.alice, Lines{L"Server: -!- Password change for bob successful"});
	EXPECT_EQ(ServerTestAccess::auth(*server).getPassword("bob"), "");
	// The password follows a space in the typed line, so a log that repeated the command would
	// contain this text.
	EXPECT_FALSE(log.textContains(" x"));
}

TEST_F(ChatCommandTest, AnnouncementsReachEveryone)
{
	LogCapture log(LOGLEVEL_ACTION);
	say(BASIC, L"/me waves");
	EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "CHAT: * alice waves"));

	// Both messages go to both players, in this order: the warning before the work starts and the
	// notice after it.
	Heard heard = say(PRIV_ALL, L"/clearobjects");
	const Lines cleared{L"Clearing all objects. This may take long. You may experience a "
	                    L"timeout. (by alice)",
	                    L"Server: *** cleared all objects"};
	EXPECT_EQ(heard.alice, cleared);
	EXPECT_EQ(heard.bob, cleared);
	EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "alice clears all objects"));
	EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "object clearing done"));

	// This comes last because the request for a shutdown stays set on the server.
	heard = say(PRIV_ALL, L"/shutdown");
	const Lines shutdown{L"Server: *** Server shutting down (operator request)"};
	EXPECT_EQ(heard.alice, shutdown);
	EXPECT_EQ(heard.bob, shutdown);
	EXPECT_TRUE(server->getShutdownRequested());
}

TEST_F(ChatCommandTest, SettingWithoutConfigurationFile)
{
	settings.set("motd", "");
	EXPECT_EQ(say(PRIV_ALL, L"/setting motd = hi").alice,
	          Lines{L"Server: -!- Setting changed, but there is no configuration file to save "
	                L"it to"});
	// The new value takes effect in memory even though it cannot be saved.
	EXPECT_EQ(g_settings.get("motd"), "hi");
}

// Runs the same players on a server that was started with a configuration file, so that changes
// can be followed into it.
class ChatSettingTest : public ChatCommandTest
{
protected:
	void SetUp() override
	{
		config = tmp.sub("voxelund.conf");
		// The file must exist before start(), which passes its path to the server.
		writeFile(config, "# kept\nmotd = old\n");
		start(config);
		settings.set("motd", "");
		settings.set("default_password", "");
	}
	std::string config;
};

TEST_F(ChatSettingTest, SetsRewritesAndMasksSecrets)
{
	LogCapture log(LOGLEVEL_ACTION);
	EXPECT_EQ(say(PRIV_ALL, L"/setting motd = hi").alice,
	          Lines{L"Server: -!- Setting changed and configuration saved."});
	EXPECT_EQ(g_settings.get("motd"), "hi");
	const std::string text = readFile(config);
	// The old value is replaced where it stood, and the comment above it survives at the very
	// beginning of the file.
	EXPECT_EQ(text.find("# kept\nmotd = hi\n"), 0u) << text;
	EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "alice sets: motd = hi"));

	say(PRIV_ALL, L"/setting default_password = sesame");
	// The setting holds the real text, and only the log line masks it.
	EXPECT_EQ(g_settings.get("default_password"), "sesame");
	EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "alice sets: default_password = ***"));
	EXPECT_FALSE(log.textContains("sesame"));

	// A file that cannot be replaced keeps the value in memory only.
	ASSERT_TRUE(fs::removeRecursive(config));
	// A directory under the file's name makes the write fail, whatever rights the test runs with.
	ASSERT_TRUE(fs::createDirectory(config));
	EXPECT_EQ(say(PRIV_ALL, L"/setting motd = later").alice,
	          Lines{L"Server: -!- Setting changed, but the configuration file could not be "
	                L"written"});
	EXPECT_EQ(g_settings.get("motd"), "later");
}

} // namespace
