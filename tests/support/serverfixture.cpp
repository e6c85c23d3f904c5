/*
 * Drives a real server from the test thread and talks to it over loopback sockets. The constructor
 * prepares settings and directories, and startServer() finds a port and stops the server's own
 * thread at once. After that the test moves the server on by hand, receiving through pumpReceive()
 * or addPeer() and stepping through runStep(). Each peer appends what arrives to one list, which
 * the waiting and collecting calls fill and all() filters.
 */
#include "support/serverfixture.h"

#include <chrono>

#include <unistd.h>

#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "network/conexceptions.h"
#include "support/filetext.h"
#include "util/constants.h"
#include "util/defaultsettings.h"
#include "util/exceptions.h"
#include "util/filesys.h"
#include "util/porting.h"
#include "util/settings.h"

const char *const MINIMAL_BUILTIN_LUA =
    "for _, name in ipairs({'registered_globalsteps', 'registered_on_chat_messages',\n"
    "    'registered_on_newplayers', 'registered_on_dieplayers',\n"
    "    'registered_on_respawnplayers', 'registered_on_placenodes', 'registered_on_dignodes',\n"
    "    'registered_on_punchnodes', 'registered_on_generateds', 'creative_inventory'}) do\n"
    "  voxelund[name] = {}\n"
    "end\n";

namespace
{

constexpr u32 TEST_PROTOCOL_ID = 0x4f457403;
constexpr int RECEIVE_SLICE_MS = 10;

// Milliseconds of a steady clock; the program's own time source is not installed in tests.
u32 nowMs()
{
	using namespace std::chrono;
	// The cast wraps after about 49.7 days, but unsigned subtraction of two readings still gives
	// the right elapsed time across a wrap.
	return static_cast<u32>(
	    duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

u16 commandOf(const std::vector<u8> &bytes)
{
	// Data too short to hold a command number counts as 0xffff, so the two bytes are not read past
	// the end.
	return bytes.size() < 2 ? 0xffff : commandNumber(bytes.data());
}

} // namespace

RecordingPeer::RecordingPeer(u16 server_port) : con(TEST_PROTOCOL_ID, 30.0f, nullptr)
{
	con.setTimeoutMs(RECEIVE_SLICE_MS);
	con.Connect(Address(127, 0, 0, 1, server_port));
}

bool RecordingPeer::receiveOne(int ms)
{
	con.setTimeoutMs(ms);
	SharedBuffer<u8> data;
	u16 peer_id = 0;
	try {
		const u32 size = con.Receive(peer_id, data);
		received.emplace_back(*data, *data + size);
		return true;
	} catch (con::NoIncomingDataException &) {
		return false;
	}
}

// Searches the recorded commands from the oldest on before receiving, so a command that came
// before the call is returned at once, and a second call for the same number returns the same one
// again.
std::vector<u8> RecordingPeer::waitFor(u16 command, int timeout_ms)
{
	const u32 start = nowMs();
	// Keeps its place between rounds, so each recorded command is looked at once per call.
	size_t checked = 0;
	for (;;) {
		for (; checked < received.size(); checked++)
			if (commandOf(received[checked]) == command)
				return received[checked];
		// Tested after the search, so a command that came in with the last receive is still found.
		if ((int)(nowMs() - start) > timeout_ms)
			return {};
		receiveOne(RECEIVE_SLICE_MS);
	}
}

void RecordingPeer::collect(int ms)
{
	const u32 start = nowMs();
	while ((int)(nowMs() - start) < ms)
		receiveOne(RECEIVE_SLICE_MS);
}

std::vector<std::vector<u8>> RecordingPeer::all(u16 command) const
{
	std::vector<std::vector<u8>> found;
	for (const auto &bytes : received)
		if (commandOf(bytes) == command)
			found.push_back(bytes);
	return found;
}

SettingsRestorer::~SettingsRestorer()
{
	for (const auto &entry : m_old)
		g_settings.set(entry.first, entry.second);
}

void SettingsRestorer::set(const std::string &name, const std::string &value)
{
	// Only the first change of a name saves its value: going from 1 to 2 and then to 3 keeps 1 for
	// the destructor to put back.
	if (m_old.count(name) == 0)
		m_old[name] = g_settings.exists(name) ? g_settings.get(name) : "";
	g_settings.set(name, value);
}

ServerTest::ServerTest()
    : world(tmp.sub("world")), m_saved_data(porting::path_data),
      m_saved_userdata(porting::path_userdata)
{
	initializeSockets();
	fillDefaultSettings();
	prepareDirectories();
}

ServerTest::~ServerTest()
{
	// The server goes first, while its peers, paths and world directory still exist. The settings
	// are restored after this body, when the members are destroyed.
	server.reset();
	peers.clear();
	porting::path_data = m_saved_data;
	porting::path_userdata = m_saved_userdata;
}

void ServerTest::prepareDirectories()
{
	porting::path_data = tmp.sub("data");
	porting::path_userdata = tmp.sub("user");
	fs::createAllDirectories(tmp.sub("data") + DIR_DELIM + "mods");
	fs::createAllDirectories(tmp.sub("user"));
	fs::createAllDirectories(world);
	writeFile(tmp.sub("data") + DIR_DELIM + "builtin.lua", MINIMAL_BUILTIN_LUA);
}

void ServerTest::startServer()
{
	server = std::make_unique<Server>(world, "");
	// Ports differ between test processes running at once; a busy one is skipped.
	for (int attempt = 0; attempt < 50; attempt++) {
		// Stays within 40000 to 59999. Process 4000 tries 48000 first (28000 % 20000 = 8000), then
		// 48131, 48262 and so on.
		port = static_cast<u16>(40000 + (getpid() * 7 + attempt * 131) % 20000);
		try {
			server->start(port);
			// With the server's thread stopped, the test thread can call into the server without
			// racing it.
			server->stop();
			return;
		} catch (SocketException &) {
		}
	}
	FAIL() << "no free port";
}

void ServerTest::pumpReceive(int rounds)
{
	for (int i = 0; i < rounds; i++) {
		// A round with nothing to receive is not an error; the next one still runs.
		try {
			server->Receive();
		} catch (con::NoIncomingDataException &) {
		}
	}
}

RecordingPeer &ServerTest::addPeer()
{
	// The ids known before connecting. The first id outside this set is taken as the new peer's,
	// so peers must be added one at a time.
	std::set<u16> before;
	for (const auto &entry : ServerTestAccess::clients(*server))
		before.insert(entry.first);
	peers.push_back(std::make_unique<RecordingPeer>(port));
	RecordingPeer &peer = *peers.back();
	const u32 start = nowMs();
	while (nowMs() - start < 5000) {
		pumpReceive(1);
		server->handlePeerChanges();
		for (const auto &entry : ServerTestAccess::clients(*server)) {
			if (before.count(entry.first) == 0) {
				peer.server_peer_id = entry.first;
				return peer;
			}
		}
	}
	ADD_FAILURE() << "the server never took the peer in";
	return peer;
}

ServerRemotePlayer *ServerTest::addPlayer(const std::string &name, std::optional<v3f> pos,
                                          u8 ser_version)
{
	RecordingPeer &peer = addPeer();
	RemoteClient &c = client(peer);
	// Both versions are written straight into the record, as no command that would agree on them
	// is sent here.
	c.serialization_version = ser_version;
	c.net_proto_version = PROTOCOL_VERSION;
	auto *player = dynamic_cast<ServerRemotePlayer *>(
	    server->emergePlayer(name.c_str(), peer.server_peer_id));
	EXPECT_NE(player, nullptr);
	if (player && pos) {
		player->setPosition(*pos);
		// Set together with the position, so the two agree from the start.
		player->m_last_good_position = *pos;
	}
	return player;
}

void ServerTest::runStep(float dtime)
{
	server->step(dtime);
	server->AsyncRunStep();
}
