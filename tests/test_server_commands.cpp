/*
 * Sends encoded client packets to a running server through recording peers and checks the replies,
 * log lines, account file and player state that result. Login has two steps that the tests take
 * apart: INIT checks the request and leaves a version pending, and INIT2 agrees that version and
 * triggers the join data; join() takes a peer through both. Peers keep what they receive in
 * `received`, so a test empties that record before the step it wants to judge. Settings, accounts
 * and connected peers last for a whole test, so the order of the cases inside one matters.
 */
#include "server/server.h"

#include <gtest/gtest.h>

#include "content/inventory.h"
#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "network/packet.h"
#include "support/commandfixture.h"
#include "support/filetext.h"
#include "support/logcapture.h"
#include "util/constants.h"
#include "util/password.h"
#include "util/pointedthing.h"
#include "util/serialize.h"
#include "util/string.h"
#include "util/utility.h"
#include "version.h"

namespace
{

typedef std::vector<u8> Bytes;

Bytes bytesOfBuffer(const SharedBuffer<u8> &b)
{
	// Dereferencing a SharedBuffer gives a pointer to its first byte, so this copies the whole
	// buffer into a vector that a test can edit, resize and compare.
	return Bytes(*b, *b + b.getSize());
}

// Decodes the recorded chat packets in the order the peer holds them. JoinSequence relies on that
// order when it reads the lines by index.
std::vector<std::wstring> chatLines(const RecordingPeer &peer)
{
	std::vector<std::wstring> lines;
	for (const Bytes &bytes : peer.all(TOCLIENT_CHAT_MESSAGE))
		lines.push_back(decodeToClientChatMessage(bytes.data(), bytes.size()));
	return lines;
}

bool hasLine(const std::vector<std::wstring> &lines, const std::wstring &line)
{
	return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whether the chat line arrives within two seconds.
bool receivesChat(RecordingPeer &peer, const std::wstring &line)
{
	// A line that is already recorded returns at once. Otherwise 100 rounds of collect(20) make up
	// the two seconds, at 20 ms a round.
	for (int i = 0; i < 100; i++) {
		if (hasLine(chatLines(peer), line))
			return true;
		peer.collect(20);
	}
	return false;
}

// Left without closing punctuation because a refusal goes on in one of two ways: with a full stop,
// or with a comma and both protocol numbers.
const std::wstring VERSION_TEXT =
    L"Your client's version is not supported.\nServer version is " + narrowToWide(VERSION_STRING);

} // namespace

// Starts a server with nobody connected. Each test adds its own peers, with addPeer() for a bare
// connection, sendInit() for the first login step and join() for a finished login.
class ServerCommandTest : public CommandTest
{
protected:
	void SetUp() override { startServer(); }
};

// Walks the checks in the order a packet meets them: known peer, at least a whole command number,
// an agreed serialization version, then a player. Each step satisfies one more condition, so the
// next check is the one that answers.
TEST_F(ServerCommandTest, ChecksBeforeDispatch)
{
	LogCapture log;
	// The null data and zero size show that the peer lookup comes before any read of the packet.
	server->ProcessData(nullptr, 0, 999);
	EXPECT_TRUE(
	    log.has(LOGLEVEL_INFO, "Server::ProcessData(): Cancelling: peer 999 not found"));

	RecordingPeer &early = addPeer();
	log.clear();
	// One byte cannot hold the two-byte command number, and such a packet is dropped without a log
	// line.
	sendBytes(early, {0x00});
	EXPECT_TRUE(log.texts().empty());
	send(early, encodeToServerPlayerPos(ToServerPlayerPos()));
	EXPECT_TRUE(
	    log.has(LOGLEVEL_INFO,
	            "Server::ProcessData(): Cancelling: Peer serialization format invalid or "
	            "not initialized. Skipping incoming command=35"));

	// An agreed version without a player.
	client(early).serialization_version = SER_FMT_VER_HIGHEST;
	send(early, encodeToServerPlayerItem(1));
	EXPECT_TRUE(
	    log.has(LOGLEVEL_INFO, "Server::ProcessData(): Cancelling: No player for peer_id=" +
	                               std::to_string(early.server_peer_id)));

	RecordingPeer &alice = join("alice");
	// These packets consist of the command number alone, so the answer depends on nothing else.
	// The log prints an unknown number in decimal: 0x99 appears as 153.
	const struct {
		u16 command;
		const char *line;
	} cases[] = {
	    {0x27, "Server: CLICK_OBJECT not supported anymore"},
	    {0x34, "Server: CLICK_ACTIVEOBJECT not supported anymore"},
	    {0x28, "Server: GROUND_ACTION not supported anymore"},
	    {0x29, "Server: RELEASE not supported anymore"},
	    {0x30, "Server: SIGNTEXT not supported anymore"},
	    {0x99, "Server::ProcessData(): Ignoring unknown command 153"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		log.clear();
		// The command number goes out high byte first, so 0x0027 becomes the bytes 00 27.
		sendBytes(alice,
		          {static_cast<u8>(c.command >> 8), static_cast<u8>(c.command & 0xff)});
		EXPECT_TRUE(log.has(LOGLEVEL_INFO, c.line));
	}
}

TEST_F(ServerCommandTest, BannedAddressIsRefusedAtAnyTimeAndRemovedAfterItsRefusal)
{
	RecordingPeer &alice = join("alice");
	RecordingPeer &stranger = addPeer();
	// The ban is added after alice has joined, since it would otherwise refuse her login. Both
	// peers connect from the loopback address, so one entry matches them both.
	ServerTestAccess::bans(*server).add("127.0.0.1", "bob");
	// stranger never sent INIT and has neither version nor player, yet gets the ban text, so the
	// ban is checked before the conditions tested in ChecksBeforeDispatch.
	for (RecordingPeer *peer : {&alice, &stranger}) {
		send(*peer, encodeToServerPlayerItem(1));
		EXPECT_EQ(refusal(*peer), L"Your ip is banned. Banned name was bob");
	}
	// Both still served until their refusal had its time.
	EXPECT_EQ(ServerTestAccess::clients(*server).size(), 2u);
	// Moves server time past the delay between a refusal and the disconnect.
	runStep(1.5f);
	// The client entries go away when the server handles the connection's peer changes, so both
	// calls are repeated until the list is empty, for at most 100 rounds.
	for (int i = 0; i < 100 && !ServerTestAccess::clients(*server).empty(); i++) {
		pumpReceive(1);
		server->handlePeerChanges();
	}
	EXPECT_TRUE(ServerTestAccess::clients(*server).empty());
}

TEST_F(ServerCommandTest, LoginRefusalsInCheckOrderCreateNothing)
{
	AuthManager &auth = ServerTestAccess::auth(*server);
	auth.add("alice");
	auth.setPassword("alice", hashPassword("alice", L"secret"));
	auth.save();
	const std::string auth_before = authText();
	// alice stays connected for the cases below. The wrong password case therefore also shows that
	// the password is checked before the name is found to be in use.
	join("alice", hashPassword("alice", L"secret"));

	// A valid packet that the first case cuts to 51 bytes. That case runs with strict checking
	// off, so its refusal does not depend on the setting, and its text names no protocol numbers.
	SharedBuffer<u8> full = encodeToServerInit(25, "bob", "", PROTOCOL_VERSION);
	const struct {
		const char *what;
		bool strict;
		SharedBuffer<u8> init;
		std::wstring reason;
	} cases[] = {
	    {"51 bytes", false, SharedBuffer<u8>(*full, 51), VERSION_TEXT + L"."},
	    {"protocol 5", true, encodeToServerInit(25, "bob", "", 5),
	     VERSION_TEXT + L",\nserver's PROTOCOL_VERSION is 6, client's PROTOCOL_VERSION is 5"},
	    {"empty name", true, encodeToServerInit(25, "", "", 6), L"Empty name"},
	    {"space", true, encodeToServerInit(25, "a b", "", 6),
	     L"Name contains unallowed characters"},
	    {"dot", true, encodeToServerInit(25, "a.b", "", 6),
	     L"Name contains unallowed characters"},
	    {"wrong password", true, encodeToServerInit(25, "alice", "wrong", 6),
	     L"Invalid password"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		settings.set("strict_protocol_version_checking", c.strict ? "true" : "false");
		// Each case gets a new peer, because a refused one is on its way to being disconnected.
		RecordingPeer &peer = addPeer();
		send(peer, c.init);
		const Bytes denied = peer.waitFor(TOCLIENT_ACCESS_DENIED);
		EXPECT_EQ(refusal(peer), c.reason);
		// The size follows from the text: 2 bytes of command, 2 of length and 10 characters of 2
		// bytes each make 24.
		if (c.reason == L"Empty name") {
			EXPECT_EQ(denied.size(), 24u);
		}
		// With no version left pending, a later INIT2 from this peer is ignored, as
		// Init2OnlyWithALoginPending shows.
		EXPECT_EQ(client(peer).pending_serialization_version, SER_FMT_VER_INVALID);
	}

	EXPECT_FALSE(auth.exists("bob"));
	EXPECT_FALSE(auth.exists("a b"));
	// Compares the file as well as the account list in memory, so an entry written by mistake
	// would show even if it were dropped again.
	EXPECT_EQ(authText(), auth_before);
}

TEST_F(ServerCommandTest, UserLimitCountsTheNewcomer)
{
	// carol's own connection counts as the third client beside alice and bob, and reaching the
	// limit is enough to be refused. A limit of 3 therefore admits two ordinary players.
	settings.set("max_users", "3");
	join("alice");
	join("bob");
	RecordingPeer &carol = sendInit("carol");
	EXPECT_EQ(refusal(carol), L"Too many users.");
	EXPECT_FALSE(ServerTestAccess::auth(*server).exists("carol"));

	// The player named by the "name" setting is let in above the limit. The same name was refused
	// a moment ago, so the setting alone makes the difference.
	settings.set("name", "carol");
	EXPECT_EQ(sendInit("carol").waitFor(TOCLIENT_INIT).size(), 17u);
	AuthManager &auth = ServerTestAccess::auth(*server);
	// Any one of these four privileges is enough to pass the limit. The accounts must exist before
	// the login, since a new account would get the default privileges.
	for (u64 privs : {PRIV_PRIVS, PRIV_SERVER, PRIV_BAN, PRIV_PASSWORD}) {
		const std::string name = "admin" + std::to_string(privs);
		auth.add(name);
		auth.setPrivs(name, privs);
		EXPECT_EQ(sendInit(name).waitFor(TOCLIENT_INIT).size(), 17u) << name;
	}
}

TEST_F(ServerCommandTest, VersionsAndNames)
{
	// The server answers with the lower of the client's version and its own highest, 21: an offer
	// of 25 gets 21, while 0 and 21 come back unchanged.
	const struct {
		u8 ser_version;
		u8 deployed;
	} cases[] = {{25, 21}, {0, 0}, {21, 21}};
	int i = 0;
	for (const auto &c : cases) {
		// A new name for each case, because an INIT for a name that is already connected gets no
		// answer.
		RecordingPeer &peer =
		    sendInit("player" + std::to_string(i++), "", 6, c.ser_version);
		const Bytes init = peer.waitFor(TOCLIENT_INIT);
		// Stops the test on a short reply, since the next line reads the deployed version at index
		// 2.
		ASSERT_EQ(init.size(), 17u);
		EXPECT_EQ(init[2], c.deployed);
		// The version is agreed only with TOSERVER_INIT2.
		EXPECT_EQ(client(peer).serialization_version, SER_FMT_VER_INVALID);
	}
	// The name has 20 characters and the server keeps 19, so the final "t" is lost.
	RecordingPeer &longname = sendInit("abcdefghijklmnopqrst");
	longname.waitFor(TOCLIENT_INIT);
	ASSERT_NE(playerOf(longname), nullptr);
	EXPECT_STREQ(playerOf(longname)->getName(), "abcdefghijklmnopqrs");

	// With strict checking off, protocol 5 is admitted instead of refused, and the warning arrives
	// as chat once INIT2 completes the login.
	settings.set("strict_protocol_version_checking", "false");
	RecordingPeer &old = sendInit("old", "", 5);
	send(old, encodeToServerInit2());
	EXPECT_TRUE(receivesChat(old, L"# Server: WARNING: YOUR CLIENT IS OLD AND MAY WORK "
	                              L"PROPERLY WITH THIS SERVER"));
}

TEST_F(ServerCommandTest, AccountsAreCreatedOnlyForAcceptedLogins)
{
	join("alice");
	// The entry has an empty password field and the default privileges. It is in the file straight
	// after the login, whereas a changed password waits for the periodic save.
	EXPECT_EQ(authText(), "alice::interact,shout\n");

	// Already connected: nothing sent, nothing stored.
	RecordingPeer &again = sendInit("alice");
	again.collect(200);
	EXPECT_TRUE(again.received.empty());

	// A logged-in peer re-sending INIT: under a new name no account, under its own name
	// nothing sent and neither version changed.
	RecordingPeer &bob = join("bob");
	const std::string before = authText();
	// Offers version 0 while bob's agreed version is 21, so a server that took the packet as a
	// fresh login would show it in the version checks below.
	send(bob, encodeToServerInit(0, "eve", "", PROTOCOL_VERSION));
	EXPECT_FALSE(ServerTestAccess::auth(*server).exists("eve"));
	// Only the INIT under bob's own name must go unanswered, so anything the "eve" packet led to
	// is dropped first.
	bob.received.clear();
	send(bob, encodeToServerInit(0, "bob", "", PROTOCOL_VERSION));
	bob.collect(200);
	EXPECT_TRUE(bob.received.empty());
	EXPECT_EQ(client(bob).serialization_version, 21);
	EXPECT_EQ(client(bob).pending_serialization_version, 21);
	EXPECT_EQ(authText(), before);

	// With a default password set, a new name must send the hash of that password. An empty one is
	// refused without creating the account, and the matching hash becomes the stored password.
	settings.set("default_password", "letmein");
	RecordingPeer &plain = sendInit("carol", "");
	EXPECT_EQ(refusal(plain), L"Invalid password");
	EXPECT_FALSE(ServerTestAccess::auth(*server).exists("carol"));
	RecordingPeer &hashed = sendInit("carol", hashPassword("carol", L"letmein"));
	EXPECT_EQ(hashed.waitFor(TOCLIENT_INIT).size(), 17u);
	EXPECT_EQ(ServerTestAccess::auth(*server).getPassword("carol"),
	          hashPassword("carol", L"letmein"));
}

TEST_F(ServerCommandTest, Init2OnlyWithALoginPending)
{
	LogCapture log;
	RecordingPeer &fresh = addPeer();
	RecordingPeer &refused = sendInit("a b");
	// Waits for the refusal, so that the failed login is over before INIT2 is sent.
	refusal(refused);
	RecordingPeer &alice = join("alice");
	// None of the three has a login pending: fresh never sent INIT, refused was turned down and
	// alice has already finished hers.
	for (RecordingPeer *peer : {&fresh, &refused, &alice}) {
		// What alice's join sent to every peer.
		peer->collect(100);
		peer->received.clear();
		send(*peer, encodeToServerInit2());
	}
	// Checked in a second loop after all three packets are out, because a wrongly accepted INIT2
	// would also send messages to the other peers.
	for (RecordingPeer *peer : {&fresh, &refused, &alice}) {
		const std::string line = "Server: Ignoring TOSERVER_INIT2 from " +
		                         std::to_string(peer->server_peer_id) +
		                         " (no login pending)";
		EXPECT_TRUE(log.has(LOGLEVEL_INFO, line)) << line;
		peer->collect(100);
		EXPECT_TRUE(peer->received.empty());
	}
}

TEST_F(ServerCommandTest, JoinSequence)
{
	RecordingPeer &bob = join("bob");
	bob.received.clear();
	LogCapture log;
	RecordingPeer &alice = sendInit("alice");
	// MOVE_PLAYER belongs to the answer to INIT. Waiting for it before clearing leaves only what
	// INIT2 triggers in the record.
	alice.waitFor(TOCLIENT_MOVE_PLAYER);
	alice.received.clear();
	send(alice, encodeToServerInit2());
	alice.waitFor(TOCLIENT_CHAT_MESSAGE);
	alice.collect(200);

	// The whole reply to INIT2, in order. The two closing 0x30 entries are the chat lines: server
	// status, then the join message.
	const std::vector<u16> expected = {0x39, 0x3a, 0x3b, 0x3c, 0x27,
	                                   0x36, 0x33, 0x29, 0x30, 0x30};
	// The indexes used below are valid only if this list matches, so a mismatch ends the test
	// here.
	ASSERT_EQ(commandNumbers(alice.received), expected);
	// The HP packet: command 0x0033, then one byte with 0x14, which is 20 hit points.
	EXPECT_EQ(alice.received[6], (Bytes{0x00, 0x33, 0x14}));
	EXPECT_EQ(alice.received[7].size(), 4u);
	const std::vector<std::wstring> lines = chatLines(alice);
	// rfind with start position 0 can match only at the beginning, which makes this a prefix test.
	EXPECT_EQ(lines[0].rfind(L"# Server: version=", 0), 0u);
	EXPECT_NE(lines[0].find(L"clients={"), std::wstring::npos);
	EXPECT_EQ(lines[1], L"*** alice joined game");
	EXPECT_TRUE(receivesChat(bob, L"*** alice joined game"));
	EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "alice joins game. List of players: bob alice "));

	// Neither blocks nor objects before the texture request is answered.
	for (int i = 0; i < 5; i++)
		runStep(0.2f);
	// The five steps add up to one second of server time. The wait then gives packets that should
	// not exist a chance to arrive.
	alice.collect(100);
	EXPECT_FALSE(alice.has(TOCLIENT_BLOCKDATA));
	EXPECT_FALSE(alice.has(TOCLIENT_ACTIVE_OBJECT_REMOVE_ADD));
}

TEST_F(ServerCommandTest, JoiningWithNoHitPointsDies)
{
	RecordingPeer &alice = sendInit("alice");
	alice.waitFor(TOCLIENT_MOVE_PLAYER);
	// The player exists after INIT, so its hit points can be set to zero before INIT2 completes
	// the join.
	playerOf(alice)->hp = 0;
	send(alice, encodeToServerInit2());
	EXPECT_FALSE(alice.waitFor(TOCLIENT_DEATHSCREEN).empty());
	EXPECT_TRUE(playerOf(alice)->m_awaiting_respawn);
}

TEST_F(ServerCommandTest, Commands)
{
	RecordingPeer &alice = join("alice");
	ServerRemotePlayer *player = playerOf(alice);
	RemoteClient &c = client(alice);
	LogCapture log;

	ToServerPlayerPos pos;
	pos.position = v3f(100, 200, -300);
	pos.speed = v3f(1, 2, 3);
	// Angles are wrapped to one turn with their sign kept: -361 becomes -1 and 370 becomes 10.
	pos.pitch = -361;
	pos.yaw = 370;
	send(alice, encodeToServerPlayerPos(pos));
	EXPECT_EQ(player->getPosition(), pos.position);
	EXPECT_EQ(player->getSpeed(), pos.speed);
	EXPECT_NEAR(player->getYaw(), 10, 1e-3);
	EXPECT_NEAR(player->getPitch(), -1, 1e-3);

	// Both blocks are marked as on their way to the client. GOTBLOCKS should move a confirmed
	// block from this list to the sent one.
	ServerTestAccess::blocksSending(c)[v3s16(0, 0, 0)] = 0;
	ServerTestAccess::blocksSending(c)[v3s16(1, 0, 0)] = 0;
	Bytes gotblocks = bytesOfBuffer(encodeToServerGotBlocks({v3s16(0, 0, 0), v3s16(1, 0, 0)}));
	// Claims three positions while the packet has room for fewer. Two positions need 2 + 1 + 2 * 6
	// = 15 bytes, so 14 cuts the second one by a byte. The first is still confirmed before the
	// error, and the second stays in the sending list.
	gotblocks[2] = 3;
	gotblocks.resize(14);
	alice.con.Send(con::PEER_ID_SERVER, CHANNEL_BLOCKS,
	               SharedBuffer<u8>(gotblocks.data(), gotblocks.size()), true);
	for (int i = 0; i < 20 && !log.contains("InvalidIncomingDataException"); i++)
		pumpReceive(1);
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Server::Receive(): InvalidIncomingDataException: "
	                                   "what()=GOTBLOCKS length is too short"));
	EXPECT_TRUE(ServerTestAccess::blocksSent(c).count(v3s16(0, 0, 0)));
	EXPECT_EQ(ServerTestAccess::blocksSending(c).count(v3s16(1, 0, 0)), 1u);

	send(alice, encodeToServerDeletedBlocks({v3s16(0, 0, 0)}));
	EXPECT_EQ(ServerTestAccess::blocksSent(c).count(v3s16(0, 0, 0)), 0u);

	// Log positions are in nodes, so world position (10,20,30) appears as (1,2,3) below.
	player->setPosition(v3f(10, 20, 30));
	// With damage disabled the client is still sent its hit points, now the unchanged 20, which
	// corrects a client that has already subtracted them.
	for (bool damage : {true, false}) {
		SCOPED_TRACE(damage);
		settings.set("enable_damage", damage ? "true" : "false");
		player->hp = 20;
		alice.received.clear();
		send(alice, encodeToServerDamage(5));
		const Bytes hp = alice.waitFor(TOCLIENT_HP);
		EXPECT_EQ(hp, (Bytes{0x00, 0x33, static_cast<u8>(damage ? 15 : 20)}));
		EXPECT_EQ(log.has(LOGLEVEL_ACTION, "alice damaged by 5 hp at (1,2,3)"), damage);
		// Without this the damage line of the first round would still be found in the second.
		log.clear();
	}

	alice.received.clear();
	send(alice, encodeToServerPlayerItem(3));
	EXPECT_EQ(player->getSelectedItem(), 3);
	const Bytes items = alice.waitFor(TOCLIENT_PLAYERITEM);
	const std::vector<PlayerItem> wielded =
	    decodeToClientPlayerItems(items.data(), items.size());
	ASSERT_EQ(wielded.size(), 1u);
	EXPECT_EQ(wielded[0].peer_id, alice.server_peer_id);

	// A respawn request from a living player is ignored: the hit points stay at 5 and nothing is
	// logged.
	player->hp = 5;
	log.clear();
	send(alice, encodeToServerRespawn());
	EXPECT_EQ(player->hp, 5);
	EXPECT_FALSE(log.textContains("respawns"));
	// Sets up the dead state by hand. The respawn must restore 20 hit points and clear the waiting
	// flag.
	player->hp = 0;
	player->m_awaiting_respawn = true;
	send(alice, encodeToServerRespawn());
	EXPECT_EQ(player->hp, 20);
	EXPECT_FALSE(player->m_awaiting_respawn);
	EXPECT_TRUE(log.has(LOGLEVEL_ACTION,
	                    "alice respawns at " + positionString(player->getPosition() / BS)));
}

TEST_F(ServerCommandTest, PasswordChange)
{
	const std::string old_hash = hashPassword("alice", L"old");
	const std::string new_hash = hashPassword("alice", L"new");
	RecordingPeer &alice = join("alice", old_hash);
	AuthManager &auth = ServerTestAccess::auth(*server);
	const std::string stored = authText();
	LogCapture log;

	// Carries the correct old hash, so the size is the only ground for ignoring the two altered
	// copies, one byte below and one above the expected 58.
	const Bytes right = bytesOfBuffer(encodeToServerPassword({old_hash, new_hash}));
	for (size_t size : {57u, 59u}) {
		Bytes odd = right;
		odd.resize(size);
		sendBytes(alice, odd);
	}
	EXPECT_EQ(auth.getPassword("alice"), old_hash);

	// A player whose account is missing: made without a login.
	addPlayer("ghost");
	// addPlayer() appends the peer of the new player, so it is the last one in the list.
	RecordingPeer &ghost = *peers.back();
	const struct {
		const char *what;
		RecordingPeer *peer;
		std::string old_password;
		std::wstring chat;
	} cases[] = {
	    {"wrong old", &alice, "wrong", L"Invalid old password supplied. Password NOT changed."},
	    {"right", &alice, old_hash, L"Password change successful"},
	    {"no record", &ghost, "", L"playername not found in authmanager"},
	};
	// The order counts: the "wrong old" case needs the old hash still in place, and the "right"
	// case replaces it.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		c.peer->received.clear();
		send(*c.peer, encodeToServerPassword({c.old_password, new_hash}));
		c.peer->waitFor(TOCLIENT_CHAT_MESSAGE);
		EXPECT_TRUE(hasLine(chatLines(*c.peer), c.chat));
		if (std::string(c.what) == "right") {
			EXPECT_EQ(auth.getPassword("alice"), new_hash);
			EXPECT_TRUE(log.has(LOGLEVEL_ACTION, "alice changes password"));
			// Saved only by the next periodic save.
			EXPECT_EQ(authText(), stored);
		}
	}
	// Hashes serve as login passwords here, so neither may appear in a log line from any of these
	// attempts.
	for (const std::string &line : log.texts()) {
		EXPECT_EQ(line.find(old_hash), std::string::npos) << line;
		EXPECT_EQ(line.find(new_hash), std::string::npos) << line;
	}
}

// Each broken packet must log a serialization error and leave the connection usable, which the
// valid command sent after it proves.
TEST_F(ServerCommandTest, MalformedCommandsEndOnlyThemselves)
{
	RecordingPeer &alice = join("alice");
	ToServerInteract interact;
	interact.pointed.type = POINTEDTHING_NODE;
	Bytes bad_version = bytesOfBuffer(encodeToServerInteract(interact));
	// This is index 9: command 2, action 1, item 2, and 4 bytes in front of the pointed thing.
	bad_version[2 + 1 + 2 + 4] = 1; // the pointed thing's version byte
	Bytes cut_interact = {0x00, 0x39, 0x00};
	// One name is announced, but the single byte that follows is too short for a string's two-byte
	// length prefix.
	Bytes no_prefix = {0x00, 0x40, 0x00, 0x01, 0x00};
	Bytes count_above = bytesOfBuffer(encodeToServerRequestTextures({"a.png"}));
	// Raises the announced count to 2 while the packet holds one name.
	count_above[3] = 2;
	// Announces 5 characters and supplies one, 0x0041.
	Bytes chat_past_end = {0x00, 0x32, 0x00, 0x05, 0x00, 0x41};
	Bytes short_sign = {0x00, 0x33, 0x00, 0x01};
	Bytes short_damage = {0x00, 0x35};

	const struct {
		const char *what;
		Bytes bytes;
	} cases[] = {
	    {"pointed thing version 1", bad_version},   {"interact cut", cut_interact},
	    {"texture name without prefix", no_prefix}, {"count above names", count_above},
	    {"chat count past end", chat_past_end},     {"short sign", short_sign},
	    {"damage of 2 bytes", short_damage},
	};
	u16 item = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		sendBytes(alice, c.bytes);
		EXPECT_TRUE(log.textContains("Server::ProcessData(): SerializationError: what="));
		// The number rises with each case, so a command that was not processed would leave the
		// previous value behind.
		send(alice, encodeToServerPlayerItem(++item));
		EXPECT_EQ(playerOf(alice)->getSelectedItem(), item);
	}
}

TEST_F(ServerCommandTest, PlayerItemsOfConnectedPlayers)
{
	RecordingPeer &alice = join("alice");
	join("bob");
	join("carol");
	// An offline player, as stored players are after loading.
	RecordingPeer &dave = join("dave");
	playerOf(dave)->peer_id = 0;
	// changeItem() hands back the item it replaced, which the caller then owns and must delete.
	delete playerOf(alice)->inventory.getList("main")->changeItem(
	    0, new CraftItem(server.get(), "stick", 2));

	for (auto &peer : peers) {
		// What the joins sent.
		peer->collect(100);
		peer->received.clear();
	}
	server->SendPlayerItems();
	for (auto &peer : peers) {
		// dave's player no longer belongs to his peer, so nothing is expected there.
		if (peer.get() == &dave)
			continue;
		const Bytes bytes = peer->waitFor(TOCLIENT_PLAYERITEM);
		const std::vector<PlayerItem> items =
		    decodeToClientPlayerItems(bytes.data(), bytes.size());
		// alice, bob and carol are listed, and dave is left out because his peer id is 0.
		ASSERT_EQ(items.size(), 3u);
		// An entry must be empty exactly when it is not alice's, since she alone holds an item.
		for (const PlayerItem &entry : items)
			EXPECT_EQ(entry.item.empty(), entry.peer_id != alice.server_peer_id);
	}
}
