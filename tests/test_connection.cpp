/*
 * Drives the reliable UDP connection against a fake network and clock, and at the end over real
 * loopback sockets with threads. In the fake setup a test queues calls on an `Endpoint`, `pass`
 * moves the clock and runs each endpoint once, and the test then reads the datagrams sent, the
 * log, and what `events` draws from Receive and the handler. Time moves only through passes, so
 * send times can be checked to a few milliseconds. `RawPeer` and `inject` put hand-built datagrams
 * on the wire, and many expectations are the exact bytes in hex. Registered endpoints are raw
 * pointers, so a test must take them out before they are destroyed and another pass runs.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "network/connection.h"
#include "support/fakenet.h"
#include "support/observedsocket.h"
#include "support/udpproxy.h"
#include "util/log.h"
#include "util/serialize.h"

using namespace con;

namespace
{

// Written big-endian in front of each datagram; one with another value is dropped without a log
// line, as MalformedDatagramsAreDropped checks.
constexpr u32 PROTO = 0x4f457403;

// "4f 45 74 03" -> bytes.
std::vector<u8> hex(const std::string &text)
{
	std::vector<u8> out;
	std::istringstream is(text);
	std::string byte;
	while (is >> byte)
		out.push_back((u8)std::stoul(byte, nullptr, 16));
	return out;
}

// The reverse of hex(), without a space at the end, so results compare equal to literals such as
// "ff dc".
std::string hexOf(const std::vector<u8> &bytes)
{
	std::string out;
	// Two digits, a space and the terminating zero.
	char buf[4];
	for (u8 b : bytes) {
		snprintf(buf, sizeof(buf), "%02x ", b);
		out += buf;
	}
	if (!out.empty())
		out.pop_back();
	return out;
}

std::vector<u8> u16be(u16 v)
{
	return {(u8)(v >> 8), (u8)(v & 0xff)};
}

std::vector<u8> operator+(std::vector<u8> a, const std::vector<u8> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// The header takes 7 bytes: protocol id in 0 to 3, sender id in 4 and 5, channel in 6. The body
// therefore starts at byte 7, which the helpers and tests below use as a fixed offset.
std::vector<u8> datagram(u16 sender, u8 channel, const std::vector<u8> &body, u32 proto = PROTO)
{
	std::vector<u8> out(4);
	writeU32(out.data(), proto);
	return out + u16be(sender) + std::vector<u8>{channel} + body;
}

// Adds 3 bytes in front of a complete inner packet. Behind the datagram header the number stands
// in bytes 8 and 9 and the inner type in byte 10.
std::vector<u8> reliable(u16 seqnum, const std::vector<u8> &inner)
{
	return std::vector<u8>{TYPE_RELIABLE} + u16be(seqnum) + inner;
}

std::vector<u8> original(const std::vector<u8> &payload)
{
	return std::vector<u8>{TYPE_ORIGINAL} + payload;
}

// Adds 7 bytes: type, split number, chunk count and chunk index, the last counting from 0. A chunk
// inside a reliable packet thus has 7 + 3 + 7 = 17 bytes in front of it.
std::vector<u8> split(u16 split_seqnum, u16 count, u16 number, const std::vector<u8> &chunk)
{
	return std::vector<u8>{TYPE_SPLIT} + u16be(split_seqnum) + u16be(count) + u16be(number) +
	       chunk;
}

std::vector<u8> ackBody(u16 seqnum)
{
	return hex("00 00") + u16be(seqnum);
}

SharedBuffer<u8> bufferOf(const std::vector<u8> &bytes)
{
	return SharedBuffer<u8>(bytes.data(), bytes.size());
}

// Without the `i / 251` term the bytes would repeat every 256 positions, and a piece misplaced by
// that distance would go unnoticed. The seed makes messages of equal size differ.
std::vector<u8> pattern(u32 size, u32 seed = 0)
{
	std::vector<u8> out(size);
	for (u32 i = 0; i < size; i++)
		out[i] = (u8)((i * 7 + seed * 13 + i / 251) & 0xff);
	return out;
}

// The length test comes first because it guards the reads of bytes 7 and 8.
bool isAck(const Datagram &d)
{
	return d.bytes.size() >= 9 && d.bytes[7] == TYPE_CONTROL && d.bytes[8] == CONTROLTYPE_ACK;
}

// Ten bytes are enough for seqnumOf, which does no check of its own and must follow this one.
bool isReliable(const Datagram &d)
{
	return d.bytes.size() >= 10 && d.bytes[7] == TYPE_RELIABLE;
}

u16 seqnumOf(const Datagram &d)
{
	return readU16(d.bytes.data() + 8);
}

// Collects the raw text of every log line, all levels.
class LogCapture : public ILogOutput
{
public:
	// Registered for as long as the object lives, so it also collects lines logged by connection
	// threads; hence the lock in each access to the lines.
	LogCapture() { registerLogOutputAllLevels(this); }
	~LogCapture() override { unregisterLogOutput(this); }

	using ILogOutput::printLog;
	void printLog(LogLevel level, const std::string &text) override
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_lines.push_back({level, text});
	}

	// Counts lines that contain `part`, not occurrences in them. A negative level matches all
	// levels.
	size_t count(const std::string &part, int level = -1)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return std::count_if(m_lines.begin(), m_lines.end(), [&](const Line &l) {
			return (level < 0 || l.level == level) &&
			       l.text.find(part) != std::string::npos;
		});
	}
	// Takes no lock itself, since count() does and std::mutex cannot be locked twice by one
	// thread.
	bool has(const std::string &part, int level = -1) { return count(part, level) > 0; }
	size_t size()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_lines.size();
	}
	std::string dump()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::string out;
		for (const Line &l : m_lines)
			out += std::string(logLevelName(l.level)) + ": " + l.text + "\n";
		return out;
	}
	void clear()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_lines.clear();
	}

private:
	struct Line {
		LogLevel level;
		std::string text;
	};
	std::mutex m_mutex;
	std::vector<Line> m_lines;
};

// Records handler calls as text, with what the stand-in peer carried.
class RecordingHandler : public PeerHandler
{
public:
	void peerAdded(Peer *peer) override
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		calls.push_back("added " + std::to_string(peer->id));
		// A copy, so that a test can look at the values as they were at the time of the call.
		peers.push_back(*peer);
	}
	void deletingPeer(Peer *peer, bool timeout) override
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		calls.push_back("removed " + std::to_string(peer->id) +
		                (timeout ? " timeout" : " no-timeout"));
		peers.push_back(*peer);
	}
	// Hands over the calls so far and leaves the list empty, so each call is reported once.
	// `peers` is not cleared and keeps one entry per call since the start.
	std::vector<std::string> take()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::vector<std::string> out;
		out.swap(calls);
		return out;
	}

	std::vector<std::string> calls;
	std::vector<Peer> peers;

private:
	std::mutex m_mutex;
};

// Puts a socket of the tests' own in front of the fake one.
using SocketWrapper =
    std::function<std::unique_ptr<IDatagramSocket>(std::unique_ptr<FakeSocket> inner)>;

// One connection on the fake network, driven without its thread.
struct Endpoint {
	Endpoint(FakeNetwork &net, std::shared_ptr<FakeClock> clock, f32 timeout = 30.0f,
	         const SocketWrapper &wrap = nullptr)
	{
		std::unique_ptr<FakeSocket> s = net.makeSocket();
		// Taken before ownership moves into the options. With a wrapper this still points at the
		// fake socket inside it, and it is valid as long as `con` lives.
		socket = s.get();
		ConnectionOptions options;
		if (wrap)
			options.socket = wrap(std::move(s));
		else
			options.socket = std::move(s);
		options.clock = clock;
		// Without a thread nothing is sent or received until a test calls runPass, which makes the
		// order of events repeatable.
		options.start_thread = false;
		con = std::make_unique<Connection>(PROTO, timeout, &handler, std::move(options));
	}

	Address address() const { return socket->localAddress(); }
	u16 port() const { return socket->GetLocalPort(); }

	// Everything queued for the owner, as text: handler calls and "data <id> <size>".
	std::vector<std::string> events()
	{
		std::vector<std::string> out;
		for (;;) {
			u16 peer_id = 0;
			SharedBuffer<u8> data;
			try {
				const u32 size = con->Receive(peer_id, data);
				// Handler calls made during this Receive belong to peer changes queued ahead of
				// the data, so they go in front of it.
				for (const std::string &c : handler.take())
					out.push_back(c);
				out.push_back("data " + std::to_string(peer_id) + " " +
				              std::to_string(size));
				payloads.push_back(std::vector<u8>(*data, *data + size));
			} catch (NoIncomingDataException &) {
				// The last Receive can still call the handler before it finds no data, so these
				// calls must be picked up as well.
				for (const std::string &c : handler.take())
					out.push_back(c);
				return out;
			}
		}
	}

	// Declared before `con` and so destroyed after it, as the connection holds a pointer to it.
	RecordingHandler handler;
	FakeSocket *socket = nullptr;
	std::unique_ptr<Connection> con;
	// Grows with each events() call until a test clears it; back() is the latest payload.
	std::vector<std::vector<u8>> payloads;
};

using Strings = std::vector<std::string>;

// A bare socket on the fake network that speaks the wire format by hand.
struct RawPeer {
	explicit RawPeer(FakeNetwork &net) : socket(net.makeSocket()) { socket->Bind(0); }

	Address address() const { return socket->localAddress(); }
	void send(const Endpoint &to, const std::vector<u8> &bytes)
	{
		socket->Send(to.address(), bytes.data(), bytes.size());
	}
	// Sends what a client's Connect sends first, which makes a server create a peer.
	void hello(const Endpoint &to)
	{
		// Sender id 0, as the peer has none yet, and an empty ORIGINAL, which the server reports
		// as data of size 0. RawPeer sends no acks by itself, so the server sees a peer that
		// confirms nothing.
		send(to, datagram(PEER_ID_INEXISTENT, 0, reliable(SEQNUM_INITIAL, original({}))));
	}
	std::vector<std::vector<u8>> received()
	{
		std::vector<std::vector<u8>> out;
		std::vector<u8> buffer(200000);
		Address from;
		for (s32 n; (n = socket->Receive(from, buffer.data(), buffer.size())) >= 0;)
			out.push_back(std::vector<u8>(buffer.begin(), buffer.begin() + n));
		return out;
	}

	std::unique_ptr<FakeSocket> socket;
};

class ConnectionTest : public ::testing::Test
{
protected:
	explicit ConnectionTest(u32 start_ms = 1000)
	    : clock(std::make_shared<FakeClock>(start_ms)), net(*clock)
	{
	}

	// Registers the endpoint for pass(). The order of creation is the order of the passes, which
	// decides whether an answer leaves in the same tick or the next.
	std::unique_ptr<Endpoint> makeEndpoint(f32 timeout = 30.0f,
	                                       const SocketWrapper &wrap = nullptr)
	{
		auto e = std::make_unique<Endpoint>(net, clock, timeout, wrap);
		endpoints.push_back(e.get());
		return e;
	}

	std::unique_ptr<Endpoint> makeServer(f32 timeout = 30.0f)
	{
		auto e = makeEndpoint(timeout);
		e->con->Serve(30000);
		return e;
	}

	// Passes until every endpoint's socket is empty: a pass takes a bounded number.
	void passUntilReceived()
	{
		do
			pass();
		while (std::any_of(endpoints.begin(), endpoints.end(),
		                   [](Endpoint *e) { return e->socket->pending() > 0; }));
	}

	// Advances the clock by one pass length, then runs a pass of every endpoint.
	void pass(u32 ms = 5)
	{
		// The clock moves first and once, so all endpoints of a pass see the same time. Without
		// latency, what an earlier endpoint sends can be read by a later one in the same pass.
		clock->advance(ms);
		for (Endpoint *e : endpoints)
			e->con->runPass();
	}

	void passFor(u32 total_ms)
	{
		// Rounds up to whole passes: 12 ms takes three passes, 15 ms.
		for (u32 t = 0; t < total_ms; t += 5)
			pass();
	}

	// Runs passes until `done` holds; fails after `limit_ms` of fake time.
	bool passUntil(const std::function<bool()> &done, u32 limit_ms = 10000)
	{
		// `done` is asked before each pass and once after the last, so a condition that already
		// holds costs no time. Callers also use it to collect datagrams on the way, so it must
		// bear being called often.
		for (u32 t = 0; t < limit_ms; t += 5) {
			if (done())
				return true;
			pass();
		}
		return done();
	}

	// Connects `client` to `server` and drains the handshake's events on both sides.
	void handshake(Endpoint &server, Endpoint &client)
	{
		client.con->Connect(server.address());
		// A failed ASSERT leaves only this helper, and the calling test goes on.
		ASSERT_TRUE(passUntil([&] { return client.con->IsConnected(); }));
		// One more pass lets the server take in the client's last acknowledgement, whichever of
		// the two runs first.
		pass();
		server.events();
		client.events();
		server.payloads.clear();
		client.payloads.clear();
	}

	// The endpoint gets no more passes and falls silent, while its object and address stay usable.
	void removeEndpoint(Endpoint *e)
	{
		endpoints.erase(std::remove(endpoints.begin(), endpoints.end(), e),
		                endpoints.end());
	}

	std::vector<Datagram> sentFrom(const Endpoint &e, const std::vector<Datagram> &all)
	{
		std::vector<Datagram> out;
		for (const Datagram &d : all)
			if (d.from == e.address())
				out.push_back(d);
		return out;
	}

	// Declared before `net`, which is constructed from it.
	std::shared_ptr<FakeClock> clock;
	FakeNetwork net;
	std::vector<Endpoint *> endpoints;
	LogCapture log;
};

} // namespace

// Handshake.

class ConnectionHandshakeTest : public ConnectionTest, public ::testing::WithParamInterface<u32>
{
protected:
	ConnectionHandshakeTest() : ConnectionTest(GetParam()) {}
};

// Follows the handshake byte by byte: the client's empty reliable message with sender id 0, the
// server's ack, then a reliable SET_PEER_ID that gives the client id 2. The client counts as
// connected only once that id has arrived.
TEST_P(ConnectionHandshakeTest, AssignsIdAfterPacedFirstDatagram)
{
	// The client's pass runs first in each tick, so the server answers in the same tick.
	auto client = makeEndpoint();
	auto server = makeServer();
	EXPECT_FALSE(server->con->IsConnected());
	client->con->Connect(server->address());
	pass();
	EXPECT_EQ(client->events(), Strings({"added 1"}));
	const u32 connected_at = clock->tickMs();
	EXPECT_FALSE(client->con->IsConnected());

	std::vector<Datagram> sent;
	ASSERT_TRUE(passUntil([&] {
		for (const Datagram &d : net.takeSent())
			sent.push_back(d);
		return !sent.empty();
	}));
	// Time differences here are taken in u32, so they hold across a wrap: a start at 0xFFFFFFC0
	// leaves 64 ms before the tick count returns to zero.
	const u32 first_at = sent[0].time_ms;
	// A new peer has no send credit: at 10 datagrams/s the first waits about 0.1 s.
	EXPECT_NEAR((double)(u32)(first_at - connected_at), 100.0, 10.0);
	ASSERT_EQ(sent.size(), 2u);
	// Protocol id, sender 0, channel 0, then 03 for reliable with number ff dc (65500) around an
	// empty ORIGINAL, 01.
	EXPECT_EQ(hexOf(sent[0].bytes), "4f 45 74 03 00 00 00 03 ff dc 01");
	EXPECT_EQ(sent[0].from, client->address());
	// The server answers in the same pass.
	EXPECT_EQ(hexOf(sent[1].bytes), "4f 45 74 03 00 01 00 00 00 ff dc");
	EXPECT_EQ(sent[1].time_ms, first_at);
	// The empty message of Connect is reported like other data, with size 0.
	EXPECT_EQ(server->events(), Strings({"added 2", "data 2 0"}));
	EXPECT_EQ(server->handler.peers.back().address, client->address());

	std::vector<Datagram> set_id;
	ASSERT_TRUE(passUntil([&] {
		EXPECT_FALSE(client->con->IsConnected());
		for (const Datagram &d : net.takeSent())
			if (d.from == server->address())
				set_id.push_back(d);
		return !set_id.empty();
	}));
	// Reliable number 65500 of the server's own sequence, around control type 01 with the new id
	// 00 02.
	EXPECT_EQ(hexOf(set_id[0].bytes), "4f 45 74 03 00 01 00 03 ff dc 00 01 00 02");
	// The ack above left without send credit, but this reliable packet waits for the first credit
	// of the new peer, again about 0.1 s.
	EXPECT_NEAR((double)(u32)(set_id[0].time_ms - first_at), 100.0, 10.0);
	pass();
	EXPECT_TRUE(client->con->IsConnected());
	EXPECT_EQ(client->con->getDesc(),
	          "con(" + std::to_string(client->socket->GetHandle()) + "/2)");
	EXPECT_FALSE(server->con->IsConnected());
	EXPECT_EQ(server->con->getDesc(),
	          "con(" + std::to_string(server->socket->GetHandle()) + "/1)");

	// A duplicate of the first datagram finds peer 2 by address and is acknowledged as old.
	net.takeSent();
	net.inject(client->address(), server->port(), sent[0].bytes);
	pass();
	EXPECT_TRUE(log.has("WARNING: Assuming unknown peer to be peer_id=2"));
	const std::vector<Datagram> again = sentFrom(*server, net.takeSent());
	ASSERT_EQ(again.size(), 1u);
	EXPECT_EQ(hexOf(again[0].bytes), "4f 45 74 03 00 01 00 00 00 ff dc");
	// The copy is acknowledged again, or the client would keep resending, but it is not delivered
	// twice.
	EXPECT_EQ(server->events(), Strings());
}

// Also across the wrap of the tick count.
INSTANTIATE_TEST_SUITE_P(StartTicks, ConnectionHandshakeTest,
                         ::testing::Values(1000u, 0xFFFFFFC0u));

// Pacing.

namespace
{

// Matches bare ORIGINAL packets. One inside a reliable packet has TYPE_RELIABLE in byte 7 and does
// not count.
bool isOriginalOn(const Datagram &d, u8 channel)
{
	return d.bytes.size() >= 8 && d.bytes[6] == channel && d.bytes[7] == TYPE_ORIGINAL;
}

} // namespace

TEST_F(ConnectionTest, PacingBurstsTenAfterIdleThenOnePerTenthSecond)
{
	// A peer that never acknowledges keeps the initial limit of 10 datagrams/s.
	auto server = makeServer();
	RawPeer raw(net);
	raw.hello(*server);
	// Idle time saves up credit. At 10 datagrams/s, 1.2 s would earn more than the ten that may
	// leave at once.
	passFor(1200);
	net.takeSent();
	for (u8 i = 0; i < 30; i++)
		server->con->Send(2, 1, bufferOf({i}), false);
	std::vector<u32> times;
	std::vector<u8> order;
	ASSERT_TRUE(passUntil([&] {
		for (const Datagram &d : sentFrom(*server, net.takeSent()))
			if (isOriginalOn(d, 1)) {
				times.push_back(d.time_ms);
				order.push_back(d.bytes.back());
			}
		return times.size() >= 30;
	}));
	ASSERT_EQ(times.size(), 30u);
	// Ten datagrams share the first send time. The other twenty follow one per 100 ms, within the
	// length of one pass.
	EXPECT_EQ(std::count(times.begin(), times.end(), times[0]), 10);
	for (size_t i = 10; i < times.size(); i++)
		EXPECT_NEAR((double)(times[i] - times[i - 1]), 100.0, 5.0) << "datagram " << i;
	for (u8 i = 0; i < 30; i++)
		EXPECT_EQ(order[i], i);
}

TEST_F(ConnectionTest, LargeReliableMessageTravelsInSixtyOneChunksWithinTheWindow)
{
	auto client = makeEndpoint();
	auto server = makeServer();
	handshake(*server, *client);
	// A saved-up burst and a round trip of 100 ms: the window is what binds.
	net.latency_ms = 50;
	passFor(1000);
	net.takeSent();
	const std::vector<u8> message = pattern(30000);
	server->con->Send(2, 0, bufferOf(message), true);
	std::vector<u16> sent_seqnums, acked;
	size_t acks_before_tick = 0;
	size_t peak = 0;
	ASSERT_TRUE(passUntil([&] {
		size_t acks_this_tick = 0;
		for (const Datagram &d : net.takeSent()) {
			if (d.from == server->address() && isReliable(d) &&
			    std::find(sent_seqnums.begin(), sent_seqnums.end(), seqnumOf(d)) ==
			        sent_seqnums.end()) {
				sent_seqnums.push_back(seqnumOf(d));
				// A full datagram of 512 bytes carries 512 - 17 = 495 bytes of the message. Sixty
				// chunks hold 29700 of the 30000, and the last has 300 + 17 = 317 bytes.
				EXPECT_EQ(d.bytes.size(), sent_seqnums.size() < 61 ? 512u : 317u);
			}
			if (d.from == client->address() && isAck(d))
				acks_this_tick++;
		}
		// Acks sent in this tick reach the server only after the latency.
		acks_before_tick += acks_this_tick;
		// Numbers sent for the first time less the acks seen so far. The two checks at the end
		// want the window of 5 to be reached and not exceeded.
		peak = std::max(peak, sent_seqnums.size() - acks_before_tick);
		return !client->events().empty();
	}));
	EXPECT_EQ(sent_seqnums.size(), 61u);
	EXPECT_LE(peak, 5u);
	EXPECT_EQ(peak, 5u);
	ASSERT_EQ(client->payloads.size(), 1u);
	EXPECT_EQ(client->payloads[0], message);
}

// Six reliable messages to one peer fill its window of five. The sixth, and the unreliable seventh
// queued behind it on the same channel, must wait, while channel 1 and the other peer go on.
TEST_F(ConnectionTest, FullWindowHoldsOnlyItsOwnPeerAndChannel)
{
	auto a = makeEndpoint();
	auto b = makeEndpoint();
	auto server = makeServer();
	handshake(*server, *a);
	handshake(*server, *b);
	passFor(1000);
	net.takeSent();
	// A filter that returns false drops the datagram. Peer `a` receives the data, but the server
	// does not learn of it.
	net.filter = [&](const Datagram &d) { return !(d.from == a->address() && isAck(d)); };
	for (u8 i = 1; i <= 6; i++)
		server->con->Send(2, 0, bufferOf({i}), true);
	server->con->Send(2, 0, bufferOf({7}), false);
	server->con->Send(2, 1, bufferOf({8}), false);
	server->con->Send(3, 0, bufferOf({9}), false);
	pass();
	// (peer, channel, payload byte) of each data datagram the server sent, in order.
	auto collect = [&](std::vector<std::string> &out) {
		// Each entry reads peer, channel, payload byte: "a0:6" is byte 6 to `a` on channel 0.
		// takeSent empties the record, so each call gives only what is new.
		for (const Datagram &d : sentFrom(*server, net.takeSent())) {
			if (isAck(d) || d.bytes.size() < 9)
				continue;
			const u8 payload = d.bytes.back();
			const std::string who = d.to == a->address() ? "a" : "b";
			out.push_back(who + std::to_string(d.bytes[6]) + ":" +
			              std::to_string(payload));
		}
	};
	std::vector<std::string> first;
	collect(first);
	EXPECT_EQ(first, Strings({"a0:1", "a0:2", "a0:3", "a0:4", "a0:5", "a1:8", "b0:9"}));
	// Short of the first resend, so the silence shows that the window alone holds back 6 and 7.
	passFor(250);
	std::vector<std::string> held;
	collect(held);
	EXPECT_EQ(held, Strings());
	// Resends leave despite the full window; their acks open it, and order holds.
	net.filter = nullptr;
	std::vector<std::string> later;
	passFor(500);
	collect(later);
	EXPECT_EQ(later, Strings({"a0:1", "a0:2", "a0:3", "a0:4", "a0:5", "a0:6", "a0:7"}));
	pass();
	a->events();
	// In order of arrival at `a`: 8 overtook on channel 1, and the resent copies of 1 to 5 are not
	// delivered again.
	std::vector<std::vector<u8>> expected;
	for (u8 i : {1, 2, 3, 4, 5, 8, 6, 7})
		expected.push_back({i});
	EXPECT_EQ(a->payloads, expected);
}

TEST_F(ConnectionTest, ClockJumpCountsAsOneTenthSecond)
{
	auto client = makeEndpoint(3.0f);
	auto server = makeServer(3.0f);
	handshake(*server, *client);
	net.takeSent();
	for (u8 i = 0; i < 30; i++)
		server->con->Send(2, 1, bufferOf({i}), false);
	// One step of 10 s, well over the 3 s timeout of both ends. Taken at face value it would
	// remove both peers.
	pass(10000);
	size_t sent = 0;
	for (const Datagram &d : sentFrom(*server, net.takeSent()))
		sent += isOriginalOn(d, 1);
	EXPECT_LE(sent, 10u);
	passFor(100);
	EXPECT_TRUE(client->con->IsConnected());
	// GetPeerAddress throws for an unknown peer, so no throw means that the server still holds it.
	EXPECT_NO_THROW(server->con->GetPeerAddress(2));
	EXPECT_FALSE(log.has("has timed out"));
}

// Resends, time-outs and pings.

namespace
{

// Every datagram of the server to its client carrying reliable `seqnum` on channel 0.
std::vector<Datagram> reliablesWith(const std::vector<Datagram> &all, const Address &from,
                                    u16 seqnum)
{
	std::vector<Datagram> out;
	// isReliable has to come first, as it ensures the length that the reads after it need.
	for (const Datagram &d : all)
		if (d.from == from && isReliable(d) && d.bytes[6] == 0 && seqnumOf(d) == seqnum)
			out.push_back(d);
	return out;
}

} // namespace

TEST_F(ConnectionTest, UnacknowledgedReliableIsResentOnScheduleUntilThePeerTimesOut)
{
	// A fresh peer that never acknowledges; its unreliable pings keep it alive.
	auto server = makeServer();
	RawPeer raw(net);
	raw.hello(*server);
	std::vector<Datagram> all;
	std::vector<std::string> events;
	// The loop runs longer than the 30 s timeout and ends with the first event that is not part of
	// joining.
	for (u32 t = 0; t < 40000 && events.empty(); t += 5) {
		// A ping each second resets the silence counter, which leaves the age of the
		// unacknowledged packet as the reason for the removal.
		if (t % 1000 == 0)
			raw.send(*server, datagram(2, 0, hex("00 02")));
		pass();
		for (const Datagram &d : net.takeSent())
			all.push_back(d);
		for (const std::string &e : server->events())
			if (e != "added 2" && e != "data 2 0")
				events.push_back(e);
	}
	const u32 removed_at = clock->tickMs();
	EXPECT_EQ(events, Strings({"removed 2 timeout"}));
	EXPECT_EQ(
	    log.count("RunTimeouts(): Peer 2 has timed out. (source=reliable packet totaltime)"),
	    1u);

	// The SET_PEER_ID is the server's first reliable to the peer.
	const std::vector<Datagram> sends = reliablesWith(all, server->address(), 65500);
	ASSERT_GE(sends.size(), 10u);
	const u32 t0 = sends[0].time_ms;
	// The gaps are 500, 2000, 2600 and 3000 ms: the resend timeout grows until it reaches 3 s,
	// which then stays the distance of all further resends.
	const double expected[] = {500, 2500, 5100, 8100};
	// A resend can leave only in a pass, so each one may add up to 5 ms, and the tolerance grows
	// with the count.
	for (size_t i = 0; i < 4; i++)
		EXPECT_NEAR((double)(sends[i + 1].time_ms - t0), expected[i], 5.0 * (i + 1))
		    << "resend " << i + 1;
	for (size_t i = 5; i < sends.size(); i++)
		EXPECT_NEAR((double)(sends[i].time_ms - sends[i - 1].time_ms), 3000.0, 5.0);
	for (const Datagram &d : sends)
		EXPECT_EQ(d.bytes, sends[0].bytes);
	EXPECT_NEAR((double)(removed_at - t0), 30000.0, 10.0);
}

TEST_F(ConnectionTest, ClientResendsItsFirstPacketWithSenderIdZero)
{
	auto client = makeEndpoint();
	auto server = makeServer();
	// Only bare acks are lost. The SET_PEER_ID travels as a reliable packet and gets through, so
	// the client has its id before it has to resend.
	net.filter = [&](const Datagram &d) { return !(d.from == server->address() && isAck(d)); };
	client->con->Connect(server->address());
	std::vector<Datagram> all;
	ASSERT_TRUE(passUntil([&] {
		for (const Datagram &d : net.takeSent())
			all.push_back(d);
		return reliablesWith(all, client->address(), 65500).size() >= 2;
	}));
	const std::vector<Datagram> sends = reliablesWith(all, client->address(), 65500);
	EXPECT_TRUE(client->con->IsConnected());
	// Resends repeat the stored bytes, so the sender id is still 0 although the client is now peer
	// 2. The server has to recognise it by its address.
	EXPECT_EQ(hexOf(sends[1].bytes), "4f 45 74 03 00 00 00 03 ff dc 01");
	EXPECT_NEAR((double)(sends[1].time_ms - sends[0].time_ms), 500.0, 5.0);
	EXPECT_EQ(log.count(client->con->getDesc() +
	                    ": RE-SENDING timed-out RELIABLE to 127.0.0.1:" +
	                    std::to_string(server->port()) +
	                    "(t/o=0.5): from_peer_id=0, channel=0, seqnum=65500"),
	          1u);
	pass();
	EXPECT_TRUE(log.has("WARNING: Assuming unknown peer to be peer_id=2"));
	EXPECT_EQ(server->events(), Strings({"added 2", "data 2 0"}));
}

TEST_F(ConnectionTest, SilentPeersAreRemovedWhenTheirCounterExceedsTheTimeout)
{
	auto a = makeEndpoint();
	auto b = makeEndpoint();
	auto server = makeServer(3.0f);
	handshake(*server, *a);
	handshake(*server, *b);
	// Saves up credit so that both messages below leave in the next pass.
	passFor(500);
	// Both are last heard from in the same pass, then fall silent.
	a->con->Send(1, 0, bufferOf({1}), false);
	b->con->Send(1, 0, bufferOf({2}), false);
	pass();
	removeEndpoint(a.get());
	removeEndpoint(b.get());
	u32 last_heard = 0;
	// The list is in sending order, so the last match is the latest time either peer was heard.
	for (const Datagram &d : net.takeSent())
		if (d.from == a->address() || d.from == b->address())
			last_heard = d.time_ms;
	server->events();
	std::vector<std::string> events;
	ASSERT_TRUE(passUntil([&] {
		events = server->events();
		return !events.empty();
	}));
	// The counter has to exceed 3 s. After exactly 3000 ms the peer stays, and the next pass, at
	// 3005 ms, removes it.
	EXPECT_NEAR((double)(clock->tickMs() - last_heard), 3005.0, 5.0);
	EXPECT_EQ(events, Strings({"removed 2 timeout", "removed 3 timeout"}));
	EXPECT_EQ(log.count("has timed out. (source=peer->timeout_counter)"), 2u);
	EXPECT_TRUE(log.has("RunTimeouts(): Removing peer 2"));
}

TEST_F(ConnectionTest, PingsEveryFiveSecondsFromPeerCreation)
{
	struct Case {
		int messages;
		bool drop_acks;
		// SET_PEER_ID took ff dc. Two messages take ff dd and ff de, so the ping has ff df. Of
		// seven, five go out as ff dd to ff e1 and the ping takes ff e2; the two held back have no
		// number yet.
		std::string first_ping;
	};
	const Case cases[] = {
	    {2, false, "4f 45 74 03 00 01 00 03 ff df 00 02"},
	    // Five unacknowledged reliables hold back data, not the ping.
	    {7, true, "4f 45 74 03 00 01 00 03 ff e2 00 02"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.messages);
		// Endpoints of the previous case are gone by now, and a pass would call them through
		// dangling pointers.
		endpoints.clear();
		auto client = makeEndpoint();
		// Long enough that the unacknowledged messages of the second case do not remove the peer
		// before its second ping.
		auto server = makeServer(60.0f);
		client->con->Connect(server->address());
		std::vector<Datagram> all;
		auto collect = [&] {
			for (const Datagram &d : net.takeSent())
				all.push_back(d);
		};
		ASSERT_TRUE(passUntil([&] {
			collect();
			return client->con->IsConnected();
		}));
		const u32 created_at = all.at(0).time_ms;
		pass();
		// Set only after the pass above, so that the ack for SET_PEER_ID still arrives and does
		// not take up a place in the window.
		if (c.drop_acks)
			net.filter = [&](const Datagram &d) {
				return !(d.from == client->address() && isAck(d));
			};
		for (int i = 0; i < c.messages; i++)
			server->con->Send(2, 0, bufferOf({(u8)i}), true);
		std::vector<Datagram> pings;
		ASSERT_TRUE(passUntil(
		    [&] {
			    collect();
			    // Built anew from all datagrams each time. A ping with the same number as the one
			    // before is a resend and is skipped.
			    pings.clear();
			    for (const Datagram &d : all)
				    if (d.from == server->address() && isReliable(d) &&
				        d.bytes.size() == 12 && d.bytes[10] == 0 &&
				        d.bytes[11] == CONTROLTYPE_PING &&
				        (pings.empty() || seqnumOf(d) != seqnumOf(pings.back())))
					    pings.push_back(d);
			    return pings.size() >= 2;
		    },
		    12000));
		EXPECT_EQ(hexOf(pings[0].bytes), c.first_ping);
		EXPECT_NEAR((double)(pings[0].time_ms - created_at), 5000.0, 5.0);
		EXPECT_NEAR((double)(pings[1].time_ms - created_at), 10000.0, 10.0);
		// The filter refers to `client` of this round, so it must go before that is destroyed.
		net.filter = nullptr;
	}
}

// Leaves one unreliable and one reliable payload half done for 4 s with a timeout of 3 s. The late
// second chunk then starts a new unreliable entry that stays incomplete, but completes the
// reliable one as "cdy".
TEST_F(ConnectionTest, IncompleteUnreliableSplitExpiresAndReliableOneStays)
{
	auto client = makeEndpoint(3.0f);
	auto server = makeServer(3.0f);
	handshake(*server, *client);
	net.inject(client->address(), server->port(), datagram(2, 1, split(7, 2, 0, {'a', 'b'})));
	net.inject(client->address(), server->port(),
	           datagram(2, 1, reliable(65500, split(8, 2, 0, {'c', 'd'}))));
	// Keep the peer alive past the timeout with unreliable pings.
	for (int s = 0; s < 4; s++) {
		passFor(1000);
		net.inject(client->address(), server->port(), datagram(2, 2, hex("00 02")));
	}
	net.inject(client->address(), server->port(), datagram(2, 1, split(7, 2, 1, {'x'})));
	net.inject(client->address(), server->port(),
	           datagram(2, 1, reliable(65501, split(8, 2, 1, {'y'}))));
	pass();
	EXPECT_EQ(server->events(), Strings({"data 2 3"}));
	EXPECT_EQ(server->payloads.back(), std::vector<u8>({'c', 'd', 'y'}));
}

// Receive path.

class ConnectionConnectedTest : public ConnectionTest
{
protected:
	void SetUp() override
	{
		// The subclasses set `timeout` in their constructors, which run before SetUp, so it
		// already has its final value here.
		client = makeEndpoint(timeout);
		server = makeServer(timeout);
		handshake(*server, *client);
		// Drops the traces of the handshake, so that the tests can compare exact lists of
		// datagrams and log lines.
		net.takeSent();
		log.clear();
	}

	// A datagram to the server as if from the client.
	void toServer(const std::vector<u8> &bytes)
	{
		net.inject(client->address(), server->port(), bytes);
	}

	// Returns everything the server sent, not just acks, so comparing the whole list also shows
	// that nothing else went out.
	std::vector<std::string> serverAcks()
	{
		std::vector<std::string> out;
		for (const Datagram &d : sentFrom(*server, net.takeSent()))
			out.push_back(hexOf(d.bytes));
		return out;
	}

	f32 timeout = 30.0f;
	std::unique_ptr<Endpoint> client;
	std::unique_ptr<Endpoint> server;
};

TEST_F(ConnectionConnectedTest, ReorderedReliablesAreAcknowledgedAtOnceAndDeliveredInOrder)
{
	toServer(datagram(2, 1, reliable(65501, original({1}))));
	toServer(datagram(2, 1, reliable(65502, original({2}))));
	pass();
	EXPECT_EQ(serverAcks(), Strings({"4f 45 74 03 00 01 01 00 00 ff dd",
	                                 "4f 45 74 03 00 01 01 00 00 ff de"}));
	// Acknowledged but held back, because number 65500 is still missing.
	EXPECT_EQ(server->events(), Strings());
	toServer(datagram(2, 1, reliable(65500, original({0}))));
	toServer(datagram(2, 1, original({9})));
	pass();
	EXPECT_EQ(serverAcks(), Strings({"4f 45 74 03 00 01 01 00 00 ff dc"}));
	server->events();
	// One missing packet releases the two held ones, and the unreliable message comes after them
	// in order of arrival.
	EXPECT_EQ(server->payloads, std::vector<std::vector<u8>>({{0}, {1}, {2}, {9}}));
}

TEST_F(ConnectionConnectedTest, SequenceNumbersWrapAndLateCopiesAreDropped)
{
	u16 seqnum = SEQNUM_INITIAL;
	std::vector<std::vector<u8>> expected;
	for (u8 i = 0; i < 39; i++, seqnum++) {
		toServer(datagram(2, 2, reliable(seqnum, original({i}))));
		expected.push_back({i});
	}
	pass();
	// Numbers 65500 to 65535 are 36 packets and 0 to 2 make 39, so 3 is next.
	EXPECT_EQ(seqnum, 3);
	toServer(datagram(2, 2, reliable(65534, original({100}))));
	toServer(datagram(2, 2, reliable(3, original({39}))));
	expected.push_back({39});
	net.takeSent();
	pass();
	// 65534 (ff fe) lies before the wrap and counts as old: it is acknowledged, so that its sender
	// stops resending, but not delivered. Number 3 is new.
	EXPECT_EQ(serverAcks(), Strings({"4f 45 74 03 00 01 02 00 00 ff fe",
	                                 "4f 45 74 03 00 01 02 00 00 00 03"}));
	server->events();
	EXPECT_EQ(server->payloads, expected);
}

// Sends a ping, a second SET_PEER_ID, an ack for an unknown number and a DISCO in turn. Only the
// DISCO may change the peer table. Channel 1 is used because its numbering still starts at 65500
// on both sides.
TEST_F(ConnectionConnectedTest, ControlPacketsChangeOnlyWhatTheyShould)
{
	// A ping inside a reliable packet is acknowledged and raises nothing.
	toServer(datagram(2, 1, reliable(65500, hex("00 02"))));
	pass();
	EXPECT_EQ(serverAcks(), Strings({"4f 45 74 03 00 01 01 00 00 ff dc"}));
	EXPECT_EQ(server->events(), Strings());

	// A second id from the server is refused.
	net.inject(server->address(), client->port(),
	           datagram(1, 1, reliable(65500, hex("00 01 00 07"))));
	pass();
	EXPECT_EQ(log.count("WARNING: Not changing existing peer id."), 1u);
	EXPECT_EQ(client->con->getDesc(),
	          "con(" + std::to_string(client->socket->GetHandle()) + "/2)");

	// An acknowledgement of nothing sent.
	log.clear();
	toServer(datagram(2, 0, ackBody(12345)));
	pass();
	EXPECT_EQ(
	    log.count(server->con->getDesc() + ": WARNING: ACKed packet not in outgoing queue"),
	    1u);

	// DISCO removes the peer; its id is unknown afterwards.
	toServer(datagram(2, 0, hex("00 03")));
	pass();
	// A peer that left by DISCO is reported as removed without timeout, which sets it apart from a
	// silent one.
	EXPECT_EQ(server->events(), Strings({"removed 2 no-timeout"}));
	toServer(datagram(2, 0, original({1})));
	pass();
	EXPECT_EQ(server->events(), Strings());
	EXPECT_EQ(log.count(server->con->getDesc() + ": Receive(): Peer not found"), 1u);
}

class ConnectionShortTimeoutTest : public ConnectionConnectedTest
{
protected:
	ConnectionShortTimeoutTest() { timeout = 3.0f; }
};

// The sender id alone does not identify a peer; the address must match too. The intruder's
// datagrams must neither be delivered nor reset the silence counter, so peer 2 goes after about 3
// s.
TEST_F(ConnectionShortTimeoutTest, KnownIdFromAnotherPortIsIgnoredAndKeepsNobodyAlive)
{
	removeEndpoint(client.get());
	const Address other(127, 0, 0, 1, client->port() + 1000);
	std::vector<std::string> events;
	u32 t = 0;
	for (; t < 10000 && events.empty(); t += 5) {
		if (t % 500 == 0)
			net.inject(other, server->port(), datagram(2, 0, original({1})));
		pass();
		events = server->events();
	}
	EXPECT_EQ(events, Strings({"removed 2 timeout"}));
	// A little less than 3 s is allowed, since the counter was already running when the loop
	// began.
	EXPECT_GE(t, 2900u);
	EXPECT_LE(t, 3010u);
	// Before the removal datagrams go in at 0, 500, 1000, 1500, 2000 and 2500 ms, six at the
	// least.
	EXPECT_GE(log.count("Peer 2 sending from different address. Ignoring."), 6u);
}

// Id 1 is the server, so clients start at 2. A freed id is used again before a higher one: with 3
// deleted out of 2 to 4, the next peers get 3 and then 5.
TEST_F(ConnectionTest, PeerIdsAreTheLowestFreeFromTwo)
{
	auto server = makeServer();
	// Kept until the end, so that each peer has a socket and address of its own.
	std::vector<std::unique_ptr<RawPeer>> raws;
	auto join = [&] {
		raws.push_back(std::make_unique<RawPeer>(net));
		raws.back()->hello(*server);
		pass();
		return server->events();
	};
	EXPECT_EQ(join(), Strings({"added 2", "data 2 0"}));
	EXPECT_EQ(join(), Strings({"added 3", "data 3 0"}));
	EXPECT_EQ(join(), Strings({"added 4", "data 4 0"}));
	server->con->DeletePeer(3);
	pass();
	EXPECT_EQ(server->events(), Strings({"removed 3 no-timeout"}));
	EXPECT_EQ(join(), Strings({"added 3", "data 3 0"}));
	EXPECT_EQ(server->con->GetPeerAddress(3), raws.back()->address());
	EXPECT_EQ(join(), Strings({"added 5", "data 5 0"}));
}

TEST_F(ConnectionTest, RunningOutOfPeerIdsIsLoggedAndTheStrangerIgnored)
{
	auto server = makeServer();
	const std::vector<u8> hello = datagram(0, 0, reliable(SEQNUM_INITIAL, original({})));
	// Ids 2 to 65535 are 65534 peers. Each hello needs an address of its own, or it would be taken
	// for a peer already known.
	for (u32 i = 0; i < 65534; i++)
		net.inject(Address(0x0a000000 + i, 5000), server->port(), hello);
	passUntilReceived();
	EXPECT_NO_THROW(server->con->GetPeerAddress(65535));
	net.inject(Address(0x0b000000, 5000), server->port(), hello);
	pass();
	EXPECT_EQ(log.count(server->con->getDesc() + " ran out of peer ids", LOGLEVEL_ERROR), 1u);
	u16 peer_id = 0;
	SharedBuffer<u8> data;
	size_t events = 0;
	// The last Receive finds nothing and should throw at once instead of waiting.
	server->con->setTimeoutMs(0);
	try {
		// The count goes up only after a Receive that returned, since the exception leaves the
		// loop first.
		for (;; events++)
			server->con->Receive(peer_id, data);
	} catch (NoIncomingDataException &) {
	}
	EXPECT_EQ(events, 65534u);
}

// Floods: a bounded pass, and a budget for what all peers together make the server buffer.

namespace
{
// The fake socket, but once flooding, an endless supply of junk waits behind what it holds:
// foreign protocol ids, runts, and garbage from a known sender.
class FloodingSocket : public IDatagramSocket
{
public:
	FloodingSocket(std::unique_ptr<FakeSocket> inner, const Address &known)
	    : m_inner(std::move(inner)), m_known(known)
	{
	}

	void Bind(u16 port) override { m_inner->Bind(port); }
	void Send(const Address &destination, const void *data, int size) override
	{
		m_inner->Send(destination, data, size);
	}
	s32 Receive(Address &sender, void *data, int size) override
	{
		// Counts calls that are passed on as well, so a test can measure how many reads one pass
		// makes.
		receives++;
		// Real datagrams go first, so a test can still get its own through during the flood.
		if (!flooding || m_inner->pending() > 0)
			return m_inner->Receive(sender, data, size);
		const std::vector<u8> junk[] = {datagram(2, 0, original({1}), 0x12345678),
		                                hex("4f 45"), datagram(2, 0, hex("ff ff"))};
		const std::vector<u8> &bytes = junk[receives % 3];
		sender = receives % 3 == 2 ? m_known : Address(0x0a000001, 4000);
		std::memcpy(data, bytes.data(), bytes.size());
		return (s32)bytes.size();
	}
	// Never waits while flooding, as there is always something to read.
	bool WaitForData(s32 ms) override { return flooding || m_inner->WaitForData(ms); }
	void setTimeoutMs(s32 ms) override { m_inner->setTimeoutMs(ms); }
	int GetHandle() const override { return m_inner->GetHandle(); }
	u16 GetLocalPort() const override { return m_inner->GetLocalPort(); }

	bool flooding = false;
	u64 receives = 0;

private:
	std::unique_ptr<FakeSocket> m_inner;
	Address m_known;
};

// Pings travel reliably.
bool isPing(const Datagram &d)
{
	// 7 header bytes, 3 for reliable and 2 for the control packet make 12, which also covers the
	// reads of bytes 10 and 11.
	return isReliable(d) && d.bytes.size() >= 12 && d.bytes[10] == TYPE_CONTROL &&
	       d.bytes[11] == CONTROLTYPE_PING;
}
} // namespace

TEST_F(ConnectionTest, APassUnderAnEndlessFloodStillDoesItsOtherWork)
{
	auto client = makeEndpoint();
	FloodingSocket *flood = nullptr;
	auto server = makeEndpoint(30.0f, [&](std::unique_ptr<FakeSocket> inner) {
		auto s = std::make_unique<FloodingSocket>(std::move(inner), client->address());
		// The endpoint takes the wrapper over, so this pointer is the test's way to turn the flood
		// on and read the counter.
		flood = s.get();
		return s;
	});
	server->con->Serve(30000);
	handshake(*server, *client);
	removeEndpoint(client.get()); // from now on nothing acknowledges
	net.takeSent();
	flood->flooding = true;

	server->con->Send(2, 0, bufferOf({42}), true);
	const u64 before = flood->receives;
	pass();
	// The socket never runs dry, so only the limit per pass can end the reading, and it has to be
	// hit exactly.
	EXPECT_EQ(flood->receives - before, MAX_DATAGRAMS_PER_PASS);

	// The queued message goes out as pacing allows, is resent unacknowledged, and the
	// peer is pinged, all while the flood lasts.
	u32 sends = 0;
	bool pinged = false;
	// Up to 6 s in steps of 100 ms, enough for the ping that is due 5 s after the peer was
	// created.
	for (int i = 0; i < 60 && !(sends >= 2 && pinged); i++) {
		pass(100);
		for (const Datagram &d : sentFrom(*server, net.takeSent())) {
			// Message 42 is 7 + 3 + 2 = 12 bytes long, just like a ping, but a ping has 2 in byte
			// 11.
			sends += isReliable(d) && d.bytes.size() == 12 && d.bytes[11] == 42;
			pinged = pinged || isPing(d);
		}
	}
	EXPECT_GE(sends, 2u);
	EXPECT_TRUE(pinged);
}

// Fills the buffers of several peers until their sum passes the common budget. The peer holding
// the most is removed, not the one whose datagram tipped the scale.
TEST_F(ConnectionConnectedTest, BuffersOfAllPeersHaveOneBudgetAndTheHeaviestPeerGoes)
{
	std::vector<std::unique_ptr<RawPeer>> hostile;
	for (u16 id = 3; id <= 5; id++) {
		hostile.push_back(std::make_unique<RawPeer>(net));
		hostile.back()->hello(*server);
	}
	passUntilReceived();
	EXPECT_EQ(server->events(),
	          Strings({"added 3", "data 3 0", "added 4", "data 4 0", "added 5", "data 5 0"}));
	const std::vector<u8> chunk = pattern(99000);
	// Reliable chunks of payloads that never complete, which no eviction may take; 160
	// chunks to a payload keep each under the message size limit.
	auto fill = [&](RawPeer &from, u16 id, u8 channel, u16 chunks) {
		for (u16 i = 0; i < chunks; i++) {
			// Split number `i / 160` and chunk `i % 160` of 250: chunk 160 opens the second
			// payload. 160 chunks of 99000 bytes are 15.84 million, below the message limit of
			// 16777216.
			const std::vector<u8> body = split(i / 160, 250, i % 160, chunk);
			// Numbers start at SEQNUM_INITIAL, so each fill needs a channel without earlier
			// reliable packets. The hello used channel 0, which leaves 1 and 2.
			from.send(*server,
			          datagram(id, channel, reliable(SEQNUM_INITIAL + i, body)));
		}
		passUntilReceived();
	};
	// An honest client: one payload in two chunks, the first sent before the flood.
	toServer(datagram(2, 0, split(9, 2, 0, {1, 2})));
	hostile[2]->send(*server, datagram(5, 0, split(0, 2, 0, chunk)));
	fill(*hostile[0], 3, 1, 200);
	fill(*hostile[0], 3, 2, 200);
	fill(*hostile[1], 4, 1, 200);
	fill(*hostile[1], 4, 2, 200);
	EXPECT_EQ(server->events(), Strings());
	// Peers 3 and 4 now hold 400 chunks each, 79.2 million bytes together, and that is still
	// within the budget.
	EXPECT_EQ(log.count("over budget", LOGLEVEL_ERROR), 0u);

	// Peer 5 takes all peers past the budget, yet stays within its own channel's.
	fill(*hostile[2], 5, 1, 150);
	// Peers 3 and 4 hold the same amount, and of the two the lower id goes. Peer 5, with 150
	// reliable chunks, stays.
	EXPECT_EQ(server->events(), Strings({"removed 3 no-timeout"}));
	EXPECT_EQ(log.count(server->con->getDesc() +
	                        ": Removing peer 3: incoming buffers of all peers over budget",
	                    LOGLEVEL_ERROR),
	          1u);
	EXPECT_EQ(log.count("over budget", LOGLEVEL_ERROR), 1u);

	// The unreliable splits went first, oldest first: both peers must start theirs again.
	toServer(datagram(2, 0, split(9, 2, 1, {3})));
	hostile[2]->send(*server, datagram(5, 0, split(0, 2, 1, {3})));
	toServer(datagram(2, 1, reliable(SEQNUM_INITIAL, original({7}))));
	passUntilReceived();
	// The second chunks of the evicted payloads complete nothing. Only the reliable message comes
	// through, which also shows that the honest peer survived.
	EXPECT_EQ(server->events(), Strings({"data 2 1"}));
	EXPECT_EQ(server->payloads.back(), std::vector<u8>({7}));
}

// Malformed input: dropped with at most one log line, no event, and the connection goes on.

TEST_F(ConnectionTest, MalformedDatagramsAreDropped)
{
	// One bad datagram with what it may cause: at most one log line and one reply. `to_client`
	// turns the direction round, so that a stranger writes to the client.
	struct Case {
		const char *name;
		std::vector<u8> bytes;
		std::string log;   // "" for no line at all
		std::string reply; // "" for nothing sent back
		bool to_client = false;
		// A later datagram that must still give one byte of data; the default is an
		// ORIGINAL on channel 2.
		std::vector<u8> next = {};
	};
	// A reliable packet with a bad inner packet is still acknowledged, as its own header is sound
	// and its sender would otherwise resend it.
	const std::string ack_1_ffdc = "4f 45 74 03 00 01 01 00 00 ff dc";
	// The short forms end one byte before the size their type needs: 6 of the 7 header bytes, 3 of
	// 4 for an ack or SET_PEER_ID, 2 of 3 for a reliable header.
	const Case cases[] = {
	    {"under 7 bytes", hex("4f 45 74 03 00 02"), "", ""},
	    {"other protocol", datagram(2, 0, original({1}), 0x12345678), "", ""},
	    {"channel 3", datagram(2, 3, original({1})), ": Receive(): Invalid channel 3", ""},
	    {"channel 255", datagram(2, 255, original({1})), ": Receive(): Invalid channel 255",
	     ""},
	    {"empty body", datagram(2, 0, {}), "", ""},
	    {"control of 1 byte", datagram(2, 0, hex("00")), "", ""},
	    {"short ack", datagram(2, 0, hex("00 00 ff")), "", ""},
	    {"short set_peer_id", datagram(2, 0, hex("00 01 00")), "", ""},
	    {"control type 4", datagram(2, 0, hex("00 04")),
	     "INVALID TYPE_CONTROL: invalid controltype=4", ""},
	    {"packet type 4", datagram(2, 0, hex("04 01")), "Got invalid type=4", ""},
	    {"packet type 255", datagram(2, 0, hex("ff")), "Got invalid type=255", ""},
	    {"short split", datagram(2, 0, hex("02 00 01 00 02 00")), "", ""},
	    {"empty chunk", datagram(2, 0, hex("02 00 01 00 02 00 00")), "", ""},
	    {"short reliable", datagram(2, 1, hex("03 ff")), "", ""},
	    {"short split in reliable", datagram(2, 1, reliable(65500, hex("02 00 01"))), "",
	     ack_1_ffdc},
	    {"reliable in reliable",
	     datagram(2, 1, reliable(65500, reliable(65501, original({1})))), "", ack_1_ffdc},
	    // A one-chunk payload of the same split number completes only if no entry was kept.
	    {"chunk number at count", datagram(2, 0, split(5, 2, 2, {1})), "", "", false,
	     datagram(2, 0, split(5, 1, 0, {0x55}))},
	    {"chunk count 0", datagram(2, 0, split(5, 0, 0, {1})), "", "", false,
	     datagram(2, 0, split(5, 1, 0, {0x55}))},
	    {"unknown sender id", datagram(77, 0, original({1})), ": Receive(): Peer not found",
	     ""},
	    {"stranger to a client", datagram(0, 0, reliable(65500, original({}))), "", "", true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Each case gets a new pair, so nothing left over from one can hide or cause a result in
		// the next. The old pointers must go before the first pass.
		endpoints.clear();
		auto client = makeEndpoint();
		auto server = makeServer();
		handshake(*server, *client);
		Endpoint &target = c.to_client ? *client : *server;
		net.takeSent();
		log.clear();
		const Address from = c.to_client ? Address(127, 0, 0, 1, 999) : client->address();
		net.inject(from, target.port(), c.bytes);
		pass();
		std::vector<std::string> replies;
		for (const Datagram &d : sentFrom(target, net.takeSent()))
			replies.push_back(hexOf(d.bytes));
		EXPECT_EQ(replies, c.reply.empty() ? Strings() : Strings({c.reply}));
		EXPECT_EQ(target.events(), Strings());
		if (c.log.empty()) {
			EXPECT_EQ(log.size(), 0u) << log.dump();
		} else {
			// The total is checked as well as the text, so a second line of any kind fails the
			// case.
			EXPECT_EQ(log.size(), 1u) << log.dump();
			EXPECT_TRUE(log.has(c.log)) << log.dump();
		}
		// Both ends carry on.
		EXPECT_TRUE(client->con->IsConnected());
		// A good datagram from the real peer must still give one byte of data: the bad one broke
		// neither the peer nor its buffers.
		net.inject(c.to_client ? server->address() : client->address(), target.port(),
		           c.next.empty() ? datagram(c.to_client ? 1 : 2, 2, original({0x55}))
		                          : c.next);
		pass();
		EXPECT_EQ(target.events(), Strings({c.to_client ? "data 1 1" : "data 2 1"}));
	}
}

// Limits on what a peer can make the connection hold.

TEST_F(ConnectionConnectedTest, ReliablesTooFarAheadRemoveThePeer)
{
	// With a 30 s timeout: 110/s for 30 s, a burst of 10, a window of 5 and 7 pings.
	const u16 limit = 3300 + 10 + 5 + 7;
	// The farthest number still allowed: 65500 + 3322 wraps to 3286. It is held until the gap
	// before it has been filled.
	toServer(datagram(2, 1, reliable((u16)(SEQNUM_INITIAL + limit), original({1}))));
	pass();
	EXPECT_EQ(server->events(), Strings());
	for (u16 i = 0; i < limit; i++)
		toServer(datagram(2, 1, reliable((u16)(SEQNUM_INITIAL + i), original({0}))));
	passUntilReceived();
	// The 3322 packets of the gap and the one that waited behind them.
	EXPECT_EQ(server->events().size(), (size_t)limit + 1);
	EXPECT_EQ(server->payloads.back(), std::vector<u8>({1}));

	// All delivered, so SEQNUM_INITIAL + limit + 1 is next: this one is one step beyond.
	const u16 next = (u16)(SEQNUM_INITIAL + limit + 1);
	log.clear();
	// Number 3287 is expected now. Being 3322 ahead would be allowed, but this packet is 3323
	// ahead, and the peer is removed.
	toServer(datagram(2, 1, reliable((u16)(next + limit + 1), original({1}))));
	pass();
	EXPECT_EQ(server->events(), Strings({"removed 2 no-timeout"}));
	EXPECT_EQ(log.count("Removing peer 2", LOGLEVEL_VERBOSE), 1u);
}

TEST_F(ConnectionConnectedTest, SenderFarAheadOfALostPacketKeepsItsPeer)
{
	// Packets after a lost one are acknowledged on arrival and leave the window, so the
	// sender runs on until the lost one gets through.
	int drops = 0;
	net.filter = [&](const Datagram &d) {
		// SET_PEER_ID had 65500, so number 65510 is the tenth message. Its first four sends are
		// lost and the fifth arrives.
		const bool lost = d.from == server->address() && isReliable(d) &&
		                  seqnumOf(d) == 65510 && drops < 4;
		drops += lost;
		return !lost;
	};
	for (int i = 0; i < 300; i++)
		server->con->Send(2, 0, bufferOf({(u8)i}), true);
	ASSERT_TRUE(passUntil(
	    [&] {
		    client->events();
		    return client->payloads.size() >= 300;
	    },
	    60000));
	EXPECT_EQ(drops, 4);
	// Payload bytes start again at 0 after 255, so it is the position in the list that shows the
	// order.
	for (int i = 0; i < 300; i++)
		ASSERT_EQ(client->payloads[i], std::vector<u8>({(u8)i}));
	EXPECT_TRUE(client->con->IsConnected());
	EXPECT_TRUE(log.has("RE-SENDING"));
}

TEST_F(ConnectionTest, ChunkCountsBeyondTheMessageCapRemoveThePeer)
{
	struct Case {
		bool reliable;
		u16 count;
		bool removed;
	};
	// The largest message has 16777216 bytes. Reliable chunks of 495 bytes need 33894 of them,
	// since 33893 hold only 16777035. Unreliable chunks have no reliable header and carry 498,
	// which gives 33690. One chunk more cannot belong to a legal message.
	const Case cases[] = {
	    {true, 33894, false},
	    {true, 33895, true},
	    {false, 33690, false},
	    {false, 33691, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.count);
		endpoints.clear();
		auto client = makeEndpoint();
		auto server = makeServer();
		handshake(*server, *client);
		const std::vector<u8> chunk = split(3, c.count, 0, {1, 2, 3});
		net.inject(client->address(), server->port(),
		           datagram(2, 1, c.reliable ? reliable(65500, chunk) : chunk));
		pass();
		EXPECT_EQ(server->events(),
		          c.removed ? Strings({"removed 2 no-timeout"}) : Strings());
	}
}

TEST_F(ConnectionConnectedTest, UnreliableSplitFloodEvictsOldestAndReliableOverflowRemovesThePeer)
{
	const u32 chunk_size = 99000;
	toServer(datagram(2, 0, split(0, 2, 0, pattern(1000))));
	// 229 entries of 99000 bytes go over the budget: the oldest two make room.
	for (u16 s = 1; s <= 229; s++) {
		// A pass after each chunk keeps their order of arrival clear, which decides what is
		// evicted first.
		toServer(datagram(2, 0, split(s, 2, 0, pattern(chunk_size, s))));
		pass();
	}
	toServer(datagram(2, 0, split(0, 2, 1, {7})));
	toServer(datagram(2, 0, split(1, 2, 1, {7})));
	toServer(datagram(2, 0, split(229, 2, 1, {7})));
	pass();
	// Payloads 0 and 1 were evicted, so their second chunks start new entries. Number 229 is still
	// there and completes with 99000 + 1 bytes.
	EXPECT_EQ(server->events(), Strings({"data 2 99001"}));
	EXPECT_EQ(server->payloads.back(), pattern(chunk_size, 229) + std::vector<u8>{7});

	// Reliable entries cannot be evicted: going over the budget is a violation.
	u16 seqnum = SEQNUM_INITIAL;
	// 160 chunks stay below both the message limit and the budget. The 70 that follow belong to a
	// second payload, so it is the sum of 230 chunks that breaks the budget.
	for (u16 i = 0; i < 160; i++)
		toServer(datagram(2, 1, reliable(seqnum++, split(0, 200, i, pattern(chunk_size)))));
	pass();
	EXPECT_EQ(server->events(), Strings());
	for (u16 i = 0; i < 70; i++)
		toServer(datagram(2, 1, reliable(seqnum++, split(1, 200, i, pattern(chunk_size)))));
	pass();
	EXPECT_EQ(server->events(), Strings({"removed 2 no-timeout"}));
}

TEST_F(ConnectionTest, LargePayloadsAreDeliveredOnBothPaths)
{
	struct Case {
		u32 size;
		u32 chunk;
	};
	const Case cases[] = {{100001, 495}, {200000, 495}, {MAX_MESSAGE_SIZE, 65536}};
	for (const Case &c : cases) {
		for (bool via_buffer : {false, true}) {
			SCOPED_TRACE(std::to_string(c.size) + (via_buffer ? " via buffer" : ""));
			endpoints.clear();
			auto client = makeEndpoint();
			auto server = makeServer();
			handshake(*server, *client);
			const std::vector<u8> payload = pattern(c.size);
			// Rounded up: 100001 bytes in pieces of 495 are 203 chunks, the last with 11 bytes.
			// The largest size divides evenly into 256 chunks.
			const u16 count = (c.size + c.chunk - 1) / c.chunk;
			std::vector<std::vector<u8>> datagrams;
			for (u16 i = 0; i < count; i++) {
				const u32 begin = i * c.chunk;
				const u32 end = std::min(c.size, begin + c.chunk);
				const std::vector<u8> chunk(payload.begin() + begin,
				                            payload.begin() + end);
				datagrams.push_back(datagram(
				    2, 1, reliable(SEQNUM_INITIAL + i, split(9, count, i, chunk))));
			}
			// The last chunk arrives early, so the payload completes from the buffer.
			if (via_buffer)
				std::swap(datagrams[count - 1], datagrams[count - 2]);
			for (const std::vector<u8> &d : datagrams)
				net.inject(client->address(), server->port(), d);
			pass();
			EXPECT_EQ(server->events(), Strings({"data 2 " + std::to_string(c.size)}));
			ASSERT_EQ(server->payloads.size(), 1u);
			EXPECT_TRUE(server->payloads[0] == payload);
		}
	}
}

TEST_F(ConnectionConnectedTest, OversizedSendsAreRefusedOnTheCallersThread)
{
	const SharedBuffer<u8> too_big(MAX_MESSAGE_SIZE + 1);
	server->con->Send(2, 0, too_big, true);
	server->con->SendToAll(1, too_big, false);
	// Logged before any pass has run, so the refusal happens inside the calls themselves.
	EXPECT_EQ(log.count("refusing a message of 16777217 bytes", LOGLEVEL_ERROR), 2u);
	// Less than the 5 s between pings, so the server has no reason of its own to send anything.
	passFor(2000);
	EXPECT_EQ(sentFrom(*server, net.takeSent()).size(), 0u);
	EXPECT_EQ(client->events(), Strings());
}

// The owner's interface.

TEST_F(ConnectionTest, ReceiveWaitsInTenMillisecondPolls)
{
	struct Case {
		int timeout_ms;
		std::vector<u32> sleeps;
	};
	// With a timeout of 0 Receive looks once and does not sleep. With 30 it sleeps three times for
	// 10 ms before it gives up.
	const Case cases[] = {{0, {}}, {30, {10, 10, 10}}};
	auto e = makeEndpoint();
	for (const Case &c : cases) {
		e->con->setTimeoutMs(c.timeout_ms);
		clock->sleeps.clear();
		u16 peer_id = 0;
		SharedBuffer<u8> data;
		try {
			e->con->Receive(peer_id, data);
			ADD_FAILURE() << "no exception";
		} catch (NoIncomingDataException &ex) {
			EXPECT_STREQ(ex.what(), "No incoming data");
		}
		EXPECT_EQ(clock->sleeps, c.sleeps) << c.timeout_ms;
	}
}

// The server's events are read only at the end, after id 2 has been given away twice. The queue
// must still show the first peer come and go before the second one and its data.
TEST_F(ConnectionTest, PeerChangesReachTheHandlerInOrderBeforeLaterData)
{
	auto a = makeEndpoint();
	auto b = makeEndpoint();
	auto server = makeServer();
	a->con->Connect(server->address());
	ASSERT_TRUE(passUntil([&] { return a->con->IsConnected(); }));
	passFor(50);
	// The real peer has a round-trip figure by now; the handler's stand-in has not.
	EXPECT_GE(server->con->GetPeerAvgRTT(2), 0.0f);
	// Frees id 2 before `b` connects, so both clients have had the same id and only the address
	// tells them apart.
	server->con->DeletePeer(2);
	pass();
	b->con->Connect(server->address());
	ASSERT_TRUE(passUntil([&] { return b->con->IsConnected(); }));
	EXPECT_EQ(server->events(),
	          Strings({"added 2", "data 2 0", "removed 2 no-timeout", "added 2", "data 2 0"}));
	const std::vector<Peer> &peers = server->handler.peers;
	ASSERT_EQ(peers.size(), 3u);
	EXPECT_EQ(peers[0].address, a->address());
	EXPECT_EQ(peers[1].address, a->address());
	EXPECT_EQ(peers[2].address, b->address());
	// The handler sees a peer with its starting values, even on removal, when the real one had
	// already measured a round trip.
	for (const Peer &p : peers) {
		EXPECT_EQ(p.id, 2);
		EXPECT_EQ(p.avg_rtt, -1.0f);
		EXPECT_EQ(p.resend_timeout, 0.5f);
		EXPECT_EQ(p.max_packets_per_second, 10.0f);
	}
	// DeletePeer sent nothing to the removed client.
	EXPECT_FALSE(log.has("DISCO"));
}

TEST_F(ConnectionTest, ConnectionWithoutHandlerStillReportsData)
{
	auto server = makeServer();
	std::unique_ptr<FakeSocket> s = net.makeSocket();
	ConnectionOptions options;
	options.socket = std::move(s);
	options.clock = clock;
	options.start_thread = false;
	// Built by hand because Endpoint always passes a handler. It is not registered either, so the
	// loops below move the clock and run both sides themselves.
	Connection client(PROTO, 30.0f, nullptr, std::move(options));
	client.Connect(server->address());
	for (int i = 0; i < 100 && !client.IsConnected(); i++) {
		clock->advance(5);
		client.runPass();
		server->con->runPass();
	}
	EXPECT_TRUE(client.IsConnected());
	server->con->Send(2, 0, bufferOf({1, 2}), true);
	u16 peer_id = 0;
	SharedBuffer<u8> data;
	u32 size = 0;
	// The server runs first, so the client can receive in the same round what the server sends.
	for (int i = 0; i < 100 && size == 0; i++) {
		clock->advance(5);
		server->con->runPass();
		client.runPass();
		try {
			size = client.Receive(peer_id, data);
		} catch (NoIncomingDataException &) {
		}
	}
	EXPECT_EQ(size, 2u);
	EXPECT_EQ(peer_id, 1);
}

TEST_F(ConnectionConnectedTest, PeerQueriesUnderTheLock)
{
	auto fresh = makeEndpoint();
	fresh->con->Connect(server->address());
	pass();
	// -1 means that no round trip has been measured yet. The client knows its server as peer 1
	// from Connect on, before any answer.
	EXPECT_EQ(fresh->con->GetPeerAvgRTT(1), -1.0f);
	EXPECT_EQ(fresh->con->GetPeerAddress(1), server->address());
	EXPECT_EQ(server->con->GetPeerAddress(2), client->address());
	const std::function<void()> unknown[] = {
	    [&] { server->con->GetPeerAddress(9); },
	    [&] { server->con->GetPeerAvgRTT(9); },
	    [&] { server->con->GetPeerRateLimit(9); },
	};
	for (const auto &call : unknown) {
		try {
			call();
			ADD_FAILURE() << "no exception";
		} catch (PeerNotFoundException &e) {
			EXPECT_STREQ(e.what(), "GetPeer: Peer not found (possible timeout)");
		}
	}
}

TEST_F(ConnectionConnectedTest, EmptyMessagesArriveAsEmptyData)
{
	client->con->Send(1, 0, SharedBuffer<u8>(), true);
	client->con->Send(1, 1, SharedBuffer<u8>(), false);
	passFor(500);
	// Both messages arrive on their own as size 0, so an empty message is not mistaken for no
	// data.
	EXPECT_EQ(server->events(), Strings({"data 2 0", "data 2 0"}));
}

// Calls are carried out in the order they were queued: the peer is gone before the sends are
// looked at, and the second DeletePeer finds nothing and raises no event.
TEST_F(ConnectionConnectedTest, DeletedPeerGetsNothing)
{
	server->con->DeletePeer(2);
	server->con->Send(2, 0, bufferOf({1}), true);
	server->con->SendToAll(0, bufferOf({2}), false);
	server->con->DeletePeer(2);
	passFor(500);
	EXPECT_EQ(server->events(), Strings({"removed 2 no-timeout"}));
	EXPECT_EQ(sentFrom(*server, net.takeSent()).size(), 0u);
	// The client is not told of its removal; on its side the server just falls silent.
	EXPECT_EQ(client->events(), Strings());
}

TEST_F(ConnectionConnectedTest, SendToAllAndDisconnectGoToEveryPeerInIdOrder)
{
	auto second = makeEndpoint();
	handshake(*server, *second);
	passFor(1000);
	net.takeSent();
	// Empties the record of sent datagrams, so those on other channels are lost to later calls.
	auto sentOn = [&](u8 channel) {
		std::vector<std::string> out;
		for (const Datagram &d : sentFrom(*server, net.takeSent()))
			if (d.bytes[6] == channel)
				out.push_back((d.to == client->address() ? "2: " : "3: ") +
				              hexOf(d.bytes));
		return out;
	};
	server->con->SendToAll(2, bufferOf({0x77}), false);
	pass();
	EXPECT_EQ(sentOn(2),
	          Strings({"2: 4f 45 74 03 00 01 02 01 77", "3: 4f 45 74 03 00 01 02 01 77"}));

	// With every peer's credit spent, DISCO still leaves at once.
	for (u8 i = 0; i < 20; i++)
		server->con->SendToAll(1, bufferOf({i}), false);
	server->con->Disconnect();
	pass();
	EXPECT_EQ(sentOn(0),
	          Strings({"2: 4f 45 74 03 00 01 00 00 03", "3: 4f 45 74 03 00 01 00 00 03"}));
	// Disconnect only tells the peers. Their entries stay in the server's table.
	EXPECT_NO_THROW(server->con->GetPeerAddress(2));
	EXPECT_NO_THROW(server->con->GetPeerAddress(3));

	auto lonely = makeEndpoint();
	lonely->con->Disconnect();
	pass();
	EXPECT_EQ(sentFrom(*lonely, net.takeSent()).size(), 0u);
}

// Each pair of peer and channel counts its split messages from ff dc. Only the second one to peer
// 2 on channel 1 gets ff dd, while peer 3 starts afresh on both of its channels.
TEST_F(ConnectionConnectedTest, SplitMessagesTakeTheNextSplitNumberOfTheirPeerAndChannel)
{
	auto second = makeEndpoint();
	handshake(*server, *second);
	passFor(1000);
	net.takeSent();
	// Two unreliable chunks each (498 + 102 bytes).
	const std::vector<u8> message = pattern(600);
	server->con->Send(2, 1, bufferOf(message), false);
	server->con->SendToAll(1, bufferOf(message), false);
	server->con->Send(3, 2, bufferOf(message), false);
	pass();
	std::vector<std::string> headers;
	for (const Datagram &d : sentFrom(*server, net.takeSent())) {
		ASSERT_EQ(d.bytes[7], TYPE_SPLIT);
		// Eight bytes from the channel on: channel, type, split number, chunk count, chunk index.
		const std::vector<u8> header(d.bytes.begin() + 6, d.bytes.begin() + 14);
		headers.push_back((d.to == client->address() ? "2: " : "3: ") + hexOf(header));
	}
	EXPECT_EQ(headers, Strings({"2: 01 02 ff dc 00 02 00 00", "2: 01 02 ff dc 00 02 00 01",
	                            "2: 01 02 ff dd 00 02 00 00", "2: 01 02 ff dd 00 02 00 01",
	                            "3: 01 02 ff dc 00 02 00 00", "3: 01 02 ff dc 00 02 00 01",
	                            "3: 02 02 ff dc 00 02 00 00", "3: 02 02 ff dc 00 02 00 01"}));
}

TEST_F(ConnectionConnectedTest, APassCarriesOutOnlyTheCommandsQueuedBeforeIt)
{
	// Every DISCO the server sends makes another caller queue one more Disconnect, as a
	// thread flooding the command queue would; the pass must still end and receive.
	int requeued = 0;
	net.filter = [&](const Datagram &d) {
		const bool disco = d.from == server->address() && d.bytes.size() == 9 &&
		                   d.bytes[7] == TYPE_CONTROL && d.bytes[8] == CONTROLTYPE_DISCO;
		// The cap of 50 lets the test end with a failure, not hang, if a pass were to go on with
		// commands queued meanwhile.
		if (disco && requeued < 50) {
			server->con->Disconnect();
			requeued++;
		}
		return true;
	};
	server->con->Disconnect();
	toServer(datagram(2, 2, original({0x55})));
	pass();
	EXPECT_EQ(requeued, 1);
	// The datagram was received in the same pass, so the commands did not crowd out the reading.
	EXPECT_EQ(server->events(), Strings({"data 2 1"}));
	pass();
	EXPECT_EQ(requeued, 2);
	// The filter refers to a local of this test, while `net` lives on in the fixture.
	net.filter = nullptr;
}

TEST_F(ConnectionTest, ServeReportsBindFailureAndCanBeRetried)
{
	auto first = makeServer();
	auto second = makeEndpoint();
	try {
		second->con->Serve(first->port());
		ADD_FAILURE() << "no exception";
	} catch (SocketException &e) {
		EXPECT_STREQ(e.what(), "Failed to bind socket");
	}
	// The id after the slash is still 0, so the failed call left no trace of a server, and Serve
	// can be tried again on another port.
	EXPECT_EQ(second->con->getDesc(),
	          "con(" + std::to_string(second->socket->GetHandle()) + "/0)");
	second->con->Serve(30001);
	auto client = makeEndpoint();
	handshake(*second, *client);
	EXPECT_TRUE(client->con->IsConnected());
}

TEST_F(ConnectionConnectedTest, SecondConnectIsACallerError)
{
	client->con->Connect(server->address());
	try {
		// Connect only queues the request. The error comes out of the pass that carries it out,
		// which here runs on the test's own thread.
		pass();
		ADD_FAILURE() << "no exception";
	} catch (ConnectionException &e) {
		EXPECT_STREQ(e.what(), "Already connected to a server");
	}
}

TEST_F(ConnectionConnectedTest, ChannelThreeIsFatal)
{
	// Channels are 0 to 2. The check sits in the call itself, as no pass runs here. The empty
	// pattern accepts any message of the dying child process.
	EXPECT_DEATH(server->con->Send(2, 3, bufferOf({1}), true), "");
	EXPECT_DEATH(server->con->SendToAll(3, bufferOf({1}), true), "");
}

// End to end on 127.0.0.1: real sockets, clock and threads.

namespace
{

using SteadyClock = std::chrono::steady_clock;

// A threaded connection on a real socket whose bound port the test can read.
struct LiveEndpoint {
	explicit LiveEndpoint(f32 timeout)
	{
		auto s = std::make_unique<DatagramSocket>();
		socket = s.get();
		ConnectionOptions options;
		options.socket = std::move(s);
		con = std::make_unique<Connection>(PROTO, timeout, &handler, std::move(options));
		// Each poll() waits only briefly, so a loop can go back and forth between two endpoints.
		con->setTimeoutMs(5);
	}

	u16 port() const { return socket->GetLocalPort(); }

	// One Receive; false when nothing came.
	bool poll(u16 &peer_id, std::vector<u8> &data)
	{
		SharedBuffer<u8> buffer;
		try {
			const u32 size = con->Receive(peer_id, buffer);
			data.assign(*buffer, *buffer + size);
			return true;
		} catch (NoIncomingDataException &) {
			return false;
		}
	}

	// Must outlive `con`, whose thread runs until it is destroyed.
	RecordingHandler handler;
	DatagramSocket *socket = nullptr;
	std::unique_ptr<Connection> con;
};

bool waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
	// Real time here, so the limits are generous. `done` is asked before the deadline is looked at
	// and so runs at least once.
	const auto deadline = SteadyClock::now() + limit;
	while (!done()) {
		if (SteadyClock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

Address loopback(u16 port)
{
	return Address(127, 0, 0, 1, port);
}

} // namespace

class ConnectionLiveTest : public ::testing::Test
{
protected:
	// Has to come before the first real socket is opened.
	void SetUp() override { initializeSockets(); }

	// Serves a free port and connects a client to it, through `via_port` when given.
	void connectPair(LiveEndpoint &server, LiveEndpoint &client, u16 via_port = 0)
	{
		client.con->Connect(loopback(via_port ? via_port : server.port()));
		ASSERT_TRUE(
		    waitFor([&] { return client.con->IsConnected(); }, std::chrono::seconds(10)));
	}
};

// Sends reliable and unreliable messages both ways through a proxy that loses, repeats and
// reorders datagrams. Reliable ones must arrive once and in order per channel. Unreliable ones may
// be missing or doubled, but never altered.
TEST_F(ConnectionLiveTest, ReliableDataSurvivesLossDuplicationAndReordering)
{
	// The game's timeout, not a short one: under loss the resend timeout climbs to its 3 s
	// cap, so with a 3 s peer timeout a datagram lost twice has no time left for another
	// resend and its peer is dropped; 30 s leaves it ten.
	LogCapture log;
	LiveEndpoint server(30.0f);
	server.con->Serve(0);
	ProxyFaults faults;
	faults.loss = 0.05;
	faults.duplication = 0.05;
	faults.reorder = 0.05;
	faults.max_delay_ms = 8;
	UdpProxy proxy(server.port(), faults, faults, 20261227, std::chrono::seconds(100));
	LiveEndpoint client(30.0f);
	connectPair(server, client, proxy.port());
	// The empty message of Connect arrived before the id went out.
	u16 hello_from = 0;
	std::vector<u8> hello;
	ASSERT_TRUE(server.poll(hello_from, hello));
	EXPECT_EQ(hello.size(), 0u);
	EXPECT_EQ(server.handler.take(), Strings({"added 2"}));

	// 501 is the most that fits into one reliable datagram: 7 + 3 + 1 + 501 = 512. With 502 the
	// message has to be split.
	const u32 sizes[] = {0, 1, 501, 502, 1000, 30000, 200000};
	// Expected reliable payloads per channel, in sending order, for each direction.
	std::vector<std::vector<u8>> expected[CHANNEL_COUNT];
	std::vector<std::vector<u8>> unreliable_sent;
	for (u32 k = 0; k < 7; k++) {
		const std::vector<u8> payload = pattern(sizes[k], k);
		// Seven messages over three channels: 0 gets k = 0, 3 and 6, the others two each.
		// `complete` counts on 3, 2 and 2.
		expected[k % 3].push_back(payload);
		client.con->Send(1, k % 3, bufferOf(payload), true);
		server.con->Send(2, k % 3, bufferOf(payload), true);
		for (u32 u = 0; u < 4; u++) {
			// No reliable message is 300 or 2000 bytes long, so the receiving loop can tell the
			// two kinds apart by size.
			std::vector<u8> unreliable = pattern(u % 2 ? 2000 : 300, 100 + k * 4 + u);
			unreliable_sent.push_back(unreliable);
			client.con->Send(1, u % 3, bufferOf(unreliable), false);
			server.con->Send(2, u % 3, bufferOf(unreliable), false);
		}
	}
	struct Side {
		LiveEndpoint *end;
		std::vector<std::vector<u8>> reliable[CHANNEL_COUNT];
		size_t total = 0;
	};
	Side sides[2] = {{&server, {}, 0}, {&client, {}, 0}};
	// Handler calls from here on; a removal ends the wait, as nothing more can arrive.
	std::vector<std::string> changes[2];
	auto removed = [&] {
		for (const std::vector<std::string> &side : changes)
			for (const std::string &c : side)
				if (c.rfind("removed", 0) == 0)
					return true;
		return false;
	};
	auto complete = [&](const Side &s) {
		return s.total == 7 && s.reliable[0].size() == 3 && s.reliable[1].size() == 2 &&
		       s.reliable[2].size() == 2;
	};
	const auto deadline = SteadyClock::now() + std::chrono::seconds(90);
	while (!(complete(sides[0]) && complete(sides[1])) && !removed() &&
	       SteadyClock::now() < deadline) {
		for (int i = 0; i < 2; i++) {
			Side &s = sides[i];
			u16 peer_id = 0;
			std::vector<u8> data;
			const bool got = s.end->poll(peer_id, data);
			// Taken even if there was no data, since a Receive that finds none can still report a
			// peer change.
			for (const std::string &c : s.end->handler.take())
				changes[i].push_back(c);
			if (!got)
				continue;
			if (data.size() == 300 || data.size() == 2000) {
				EXPECT_NE(
				    std::find(unreliable_sent.begin(), unreliable_sent.end(), data),
				    unreliable_sent.end())
				    << "corrupted unreliable message";
				continue;
			}
			// Which channel: the one whose next expected payload this is.
			bool matched = false;
			// Receive does not tell the channel. All sizes differ, so a payload matches the next
			// one of a single channel at most; a repeated or early one matches none.
			for (u8 c = 0; c < CHANNEL_COUNT && !matched; c++) {
				const size_t next = s.reliable[c].size();
				if (next < expected[c].size() && expected[c][next] == data) {
					s.reliable[c].push_back(data);
					s.total++;
					matched = true;
				}
			}
			EXPECT_TRUE(matched) << "reliable message of " << data.size()
			                     << " bytes out of order, repeated or corrupted";
		}
	}
	EXPECT_TRUE(complete(sides[0])) << log.dump();
	EXPECT_TRUE(complete(sides[1]));
	const ProxyCounts up = proxy.toServer(), down = proxy.toClient();
	// Without these counts the test could pass on a link that did no harm.
	EXPECT_GT(up.dropped + down.dropped, 0u);
	EXPECT_GT(up.reordered + down.reordered, 0u);
	EXPECT_GT(up.duplicated + down.duplicated, 0u);
	EXPECT_EQ(changes[0], Strings());
	// The client learns of its server on its first Receive.
	EXPECT_EQ(changes[1], Strings({"added 1"}));
}

namespace
{
// Every datagram a socket sent, with its destination port, in sending order.
class SentRecord
{
public:
	// Called from the connection's thread while the test runs on another, so it copies the bytes
	// under the lock.
	void add(const Address &destination, const void *data, int size)
	{
		const u8 *bytes = static_cast<const u8 *>(data);
		std::lock_guard<std::mutex> lock(m_mutex);
		m_sent.push_back({destination.getPort(), std::vector<u8>(bytes, bytes + size)});
	}
	std::vector<std::pair<u16, std::vector<u8>>> sent()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_sent;
	}

private:
	std::mutex m_mutex;
	std::vector<std::pair<u16, std::vector<u8>>> m_sent;
};
} // namespace

// Two clients, three channels each, single and split messages queued at once: the server's
// batches keep every peer's and channel's datagrams in their order, and each client gets its
// messages of a channel in the order they were sent.
TEST_F(ConnectionLiveTest, BatchedSendingKeepsTheOrderPerPeerAndChannel)
{
	// Declared before the server, so it still exists while the server's thread can send through
	// the socket that reports to it.
	SentRecord record;
	auto socket = std::make_unique<ObservedSocket>(
	    [&](const Address &to, const void *data, int size) { record.add(to, data, size); });
	const ObservedSocket *server_socket = socket.get();
	ConnectionOptions options;
	options.socket = std::move(socket);
	// No pacing, so that many queued messages go out together.
	options.unlimited_rate = true;
	RecordingHandler server_handler;
	Connection server(PROTO, 30.0f, &server_handler, std::move(options));
	server.Serve(0);
	LiveEndpoint first(30.0f), second(30.0f);
	for (LiveEndpoint *client_end : {&first, &second}) {
		LiveEndpoint &client = *client_end;
		client.con->Connect(loopback(server_socket->GetLocalPort()));
		// Waiting for each client in turn gives the first one id 2 and the second id 3.
		ASSERT_TRUE(
		    waitFor([&] { return client.con->IsConnected(); }, std::chrono::seconds(10)));
	}

	// Byte 0 the channel, byte 1 the message's number on it; sizes alternate between one
	// datagram and a split into three.
	constexpr u8 PER_CHANNEL = 12;
	for (u8 n = 0; n < PER_CHANNEL; n++) {
		for (u8 c = 0; c < CHANNEL_COUNT; c++) {
			// 1200 bytes make chunks of 495, 495 and 210. The sizes alternate, so each channel
			// mixes single and split messages.
			std::vector<u8> payload = pattern(n % 2 ? 1200 : 300, n);
			payload[0] = c;
			payload[1] = n;
			for (u16 peer_id : {2, 3})
				server.Send(peer_id, c, bufferOf(payload), true);
		}
	}
	for (LiveEndpoint *client_end : {&first, &second}) {
		LiveEndpoint &client = *client_end;
		u32 next[CHANNEL_COUNT] = {};
		u32 total = 0;
		const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
		while (total < PER_CHANNEL * CHANNEL_COUNT && SteadyClock::now() < deadline) {
			u16 peer_id = 0;
			std::vector<u8> data;
			if (!client.poll(peer_id, data))
				continue;
			ASSERT_GE(data.size(), 300u);
			ASSERT_LT(data[0], CHANNEL_COUNT);
			EXPECT_EQ(data[1], next[data[0]]) << "channel " << (int)data[0];
			// Goes on from the number received, so one missing message gives one failure and not
			// one for each that follows.
			next[data[0]] = data[1] + 1;
			total++;
		}
		EXPECT_EQ(total, PER_CHANNEL * CHANNEL_COUNT);
	}

	// On the wire, per client and channel: reliable numbers first seen one after another
	// (resends repeat a number already seen), and each split's chunks in ascending order.
	std::map<std::pair<u16, u8>, u16> next_seqnum;
	std::map<std::pair<u16, u8>, std::set<u16>> seen;
	std::map<std::tuple<u16, u8, u16>, s32> last_chunk;
	for (const auto &item : record.sent()) {
		const std::vector<u8> &d = item.second;
		if (d.size() < 10 || d[7] != TYPE_RELIABLE)
			continue;
		const std::pair<u16, u8> stream(item.first, d[6]);
		const u16 seqnum = readU16(&d[8]);
		// A number seen before is a resend and says nothing about the order of first sends.
		if (!seen[stream].insert(seqnum).second)
			continue;
		if (next_seqnum.count(stream)) {
			EXPECT_EQ(seqnum, next_seqnum[stream]);
		}
		// Stored as u16, so 65535 is followed by 0.
		next_seqnum[stream] = seqnum + 1;
		// 17 bytes are the three headers together. The split number stands in bytes 11 and 12, the
		// chunk index in 15 and 16.
		if (d.size() < 17 || d[10] != TYPE_SPLIT)
			continue;
		const std::tuple<u16, u8, u16> split(item.first, d[6], readU16(&d[11]));
		const s32 chunk = readU16(&d[15]);
		if (last_chunk.count(split)) {
			EXPECT_EQ(chunk, last_chunk[split] + 1);
		}
		last_chunk[split] = chunk;
	}
	EXPECT_EQ(next_seqnum.size(), 2u * CHANNEL_COUNT);
	// Half of the 12 messages per channel were split: 2 clients, 3 channels and 6 messages make
	// 36.
	EXPECT_EQ(last_chunk.size(), 2u * CHANNEL_COUNT * PER_CHANNEL / 2);
}

TEST_F(ConnectionLiveTest, BothEndsTimeOutWhenTheLinkDies)
{
	LiveEndpoint server(3.0f);
	server.con->Serve(0);
	UdpProxy proxy(server.port(), ProxyFaults(), ProxyFaults(), 1, std::chrono::seconds(20));
	LiveEndpoint client(3.0f);
	connectPair(server, client, proxy.port());
	proxy.stop();
	// The ends are waited for one after the other. Both time out over the same stretch, and the
	// client's events stay queued until it is polled.
	for (LiveEndpoint *e : {&server, &client}) {
		std::vector<std::string> calls;
		EXPECT_TRUE(waitFor(
		    [&] {
			    u16 peer_id;
			    std::vector<u8> data;
			    e->poll(peer_id, data);
			    for (const std::string &c : e->handler.take())
				    calls.push_back(c);
			    return std::find_if(calls.begin(), calls.end(),
			                        [](const std::string &c) {
				                        return c.rfind("removed", 0) == 0;
			                        }) != calls.end();
		    },
		    std::chrono::seconds(10)));
		// The wait stopped at the first removal, so it is the last call recorded. The server knows
		// its client as 2, the client its server as 1.
		EXPECT_EQ(calls.back(), e == &server ? "removed 2 timeout" : "removed 1 timeout");
	}
	EXPECT_FALSE(client.con->IsConnected());
}

TEST_F(ConnectionLiveTest, ServeOnABusyPortThrowsToTheCaller)
{
	DatagramSocket blocker;
	blocker.Bind(0);
	LiveEndpoint server(3.0f);
	// The connection has a thread of its own here, yet the failure must reach whoever called
	// Serve, and a second try must work.
	EXPECT_THROW(server.con->Serve(blocker.GetLocalPort()), SocketException);
	server.con->Serve(0);
	LiveEndpoint client(3.0f);
	connectPair(server, client);
	client.con->Send(1, 0, bufferOf({1, 2, 3}), true);
	u16 peer_id = 0;
	std::vector<u8> data;
	// The size check skips the empty message that Connect sends first.
	EXPECT_TRUE(waitFor([&] { return server.poll(peer_id, data) && data.size() == 3; },
	                    std::chrono::seconds(5)));
	EXPECT_EQ(peer_id, 2);
}

TEST_F(ConnectionLiveTest, DestructionStopsTheThreadWithoutDisco)
{
	DatagramSocket peer;
	peer.Bind(0);
	// With no wait, the loop at the end stops as soon as the socket is empty.
	peer.setTimeoutMs(0);
	auto client = std::make_unique<LiveEndpoint>(30.0f);
	client->con->Connect(loopback(peer.GetLocalPort()));
	std::vector<u8> buffer(1024);
	Address from;
	// The first datagram shows that the thread is running, so the destructor has something to
	// stop.
	ASSERT_TRUE(waitFor([&] { return peer.WaitForData(0); }, std::chrono::seconds(5)));
	for (int i = 0; i < 100; i++)
		client->con->Send(1, 0, bufferOf(pattern(2000, i)), true);
	// Destroyed with most of its messages still queued. It has to return without sending them all
	// and without a DISCO, which would be 9 bytes long.
	client.reset();
	for (s32 n; (n = peer.Receive(from, buffer.data(), buffer.size())) >= 0;)
		EXPECT_FALSE(n == 9 && buffer[7] == TYPE_CONTROL && buffer[8] == CONTROLTYPE_DISCO);
}

TEST_F(ConnectionLiveTest, PeerQueriesFromOtherThreadsWhilePeersComeAndGo)
{
	LiveEndpoint server(0.5f);
	server.con->Serve(0);
	std::atomic<bool> stop{false};
	std::atomic<u64> found{0};
	auto reader = [&] {
		while (!stop) {
			// Ids 2 to 5 may or may not exist at any moment. Queries throw for a missing peer,
			// which counts as normal here, while sends to one are dropped.
			for (u16 id = 2; id < 6; id++) {
				server.con->Send(id, 0, bufferOf({1}), id % 2 == 0);
				try {
					const Address a = server.con->GetPeerAddress(id);
					EXPECT_EQ(a.getAddress(), 0x7f000001u);
					EXPECT_GE(server.con->GetPeerAvgRTT(id), -1.0f);
					found++;
				} catch (PeerNotFoundException &) {
				}
				EXPECT_FALSE(server.con->IsConnected());
			}
			// Paced, so that the command and send queues stay small.
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
	};
	std::thread readers[] = {std::thread(reader), std::thread(reader)};
	// Keeps drawing events so that the queue for the owner does not grow during the test.
	std::thread consumer([&] {
		while (!stop) {
			u16 peer_id;
			std::vector<u8> data;
			server.poll(peer_id, data);
		}
	});
	for (int round = 0; round < 3; round++) {
		std::vector<std::unique_ptr<LiveEndpoint>> clients;
		for (int i = 0; i < 3; i++) {
			clients.push_back(std::make_unique<LiveEndpoint>(0.5f));
			clients.back()->con->Connect(loopback(server.port()));
		}
		for (auto &c : clients)
			EXPECT_TRUE(waitFor([&] { return c->con->IsConnected(); },
			                    std::chrono::seconds(5)));
		// Dropped without DISCO: the server times them out.
		clients.clear();
		// Longer than the 0.5 s timeout, so the server removes this round's clients while the
		// readers are still asking for them.
		std::this_thread::sleep_for(std::chrono::milliseconds(700));
	}
	// Has to be set before the joins, as the three threads loop until they see it.
	stop = true;
	for (std::thread &t : readers)
		t.join();
	consumer.join();
	// At least one query must have met a live peer, or the threads would have tested only the
	// failing path.
	EXPECT_GT(found.load(), 0u);
}
