// The connection as a server, fed datagrams from several senders on the in-memory network
// while an honest client talks to it. The input is a list of parts (see splitParts): the
// first byte of each picks the sender (three strangers, or the client's own address) and how
// far the clock moves before the next pass; the rest is the datagram.
#include <memory>

#include "network/connection.h"
#include "support/fakenet.h"
#include "support/roundtrip.h"

using namespace con;

namespace
{
constexpr u32 PROTOCOL_ID = 0x4f457403;
constexpr u16 SERVER_PORT = 30000;

struct World {
	World() : clock(std::make_shared<FakeClock>(1000)), net(*clock)
	{
		server = makeConnection();
		server->Serve(SERVER_PORT);
		client = makeConnection();
		client->Connect(Address(127, 0, 0, 1, SERVER_PORT));
	}

	std::unique_ptr<Connection> makeConnection()
	{
		ConnectionOptions options;
		options.socket = net.makeSocket();
		options.clock = clock;
		options.start_thread = false;
		auto c =
		    std::make_unique<Connection>(PROTOCOL_ID, 30.0f, nullptr, std::move(options));
		c->setTimeoutMs(0);
		return c;
	}

	void pass(u32 ms)
	{
		clock->advance(ms);
		server->runPass();
		client->runPass();
		drain(*server);
		drain(*client);
	}

	static void drain(Connection &c)
	{
		for (;;) {
			u16 peer_id = 0;
			SharedBuffer<u8> data;
			try {
				fuzzCheck(c.Receive(peer_id, data) <= MAX_MESSAGE_SIZE,
				          "a payload over the limit");
			} catch (NoIncomingDataException &) {
				return;
			}
		}
	}

	std::shared_ptr<FakeClock> clock;
	FakeNetwork net;
	std::unique_ptr<Connection> server;
	std::unique_ptr<Connection> client;
};

// The client's connect binds the network's first free ephemeral port.
const Address CLIENT_ADDRESS(127, 0, 0, 1, 40000);

Address senderOf(u8 selector)
{
	if (selector % 4 == 3)
		return CLIENT_ADDRESS;
	return Address(0x0a000001 + selector % 4, 5000);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	World world;
	world.pass(5);
	for (const std::string &part : splitParts(data, size)) {
		if (part.empty())
			continue;
		const u8 selector = u8(part[0]);
		const std::string bytes = part.substr(1);
		world.net.inject(senderOf(selector), SERVER_PORT,
		                 std::vector<u8>(bytes.begin(), bytes.end()));
		if (selector & 4)
			world.pass((selector >> 3) * 100);
	}
	for (int i = 0; i < 5; i++)
		world.pass(1000);
	return 0;
}

// What a client really sends: the handshake, small and split messages on every channel,
// acknowledgements and its goodbye.
std::vector<std::string> fuzzSeeds()
{
	World world;
	for (u8 channel = 0; channel < CHANNEL_COUNT; channel++) {
		world.client->Send(PEER_ID_SERVER, channel, SharedBuffer<u8>(10), true);
		world.client->Send(PEER_ID_SERVER, channel, SharedBuffer<u8>(1200), channel != 1);
	}
	std::vector<std::string> parts;
	for (int i = 0; i < 40; i++) {
		if (i == 30)
			world.client->Disconnect();
		world.pass(20);
		for (const Datagram &d : world.net.takeSent()) {
			if (d.from == CLIENT_ADDRESS)
				parts.push_back(std::string(1, char(3 | 4)) +
				                std::string(d.bytes.begin(), d.bytes.end()));
		}
	}
	return {joinParts(parts)};
}
