// An in-memory datagram network on 127.0.0.1 and a fake millisecond clock, so connections
// built without their thread can be driven pass by pass, deterministically and instantly.
// Single-threaded: the test thread owns the network, its sockets and the clock.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "network/connection.h"
#include "network/socket.h"

// A tick count the test moves by hand; sleeping advances it.
class FakeClock : public con::IConnectionClock
{
public:
	explicit FakeClock(u32 start_ms = 0) : m_now(start_ms) {}

	u32 tickMs() override { return m_now; }
	void sleepMs(u32 ms) override
	{
		sleeps.push_back(ms);
		m_now += ms;
	}
	void advance(u32 ms) { m_now += ms; }

	std::vector<u32> sleeps; // every sleep asked for, in order

private:
	u32 m_now;
};

struct Datagram {
	Address from;
	Address to;
	std::vector<u8> bytes;
	u32 time_ms = 0; // clock reading when it was sent
};

class FakeSocket;

class FakeNetwork
{
public:
	explicit FakeNetwork(FakeClock &clock) : m_clock(clock) {}

	// A new unbound socket on this network.
	std::unique_ptr<FakeSocket> makeSocket();

	// Puts a datagram into the inbox of whatever is bound to `to`'s port; dropped if none.
	void deliver(const Datagram &d);
	// A datagram from anywhere (a stranger, a forged sender) to a bound port.
	void inject(const Address &from, u16 to_port, const std::vector<u8> &bytes);

	// Every datagram sent through the network since the last take, delivered or not.
	std::vector<Datagram> takeSent();

	// Decides, for each datagram sent, whether it is delivered; the default delivers all.
	std::function<bool(const Datagram &)> filter;
	// One-way delay of every datagram sent from now on, in clock milliseconds.
	u32 latency_ms = 0;

private:
	friend class FakeSocket;
	u16 bind(FakeSocket *socket, u16 port);
	void unbind(u16 port);
	void send(const Datagram &d);
	// Hands over the datagrams whose latency has passed.
	void releaseDue();

	FakeClock &m_clock;
	std::map<u16, FakeSocket *> m_bound;
	std::vector<Datagram> m_sent;
	std::deque<std::pair<u32, Datagram>> m_in_flight; // (due time, datagram), in send order
	u16 m_next_ephemeral = 40000;
	int m_next_handle = 100;
};

class FakeSocket : public IDatagramSocket
{
public:
	FakeSocket(FakeNetwork &network, int handle) : m_network(network), m_handle(handle) {}
	~FakeSocket() override;

	// Throws SocketException "Failed to bind socket" when the port is taken.
	void Bind(u16 port) override;
	void Send(const Address &destination, const void *data, int size) override;
	s32 Receive(Address &sender, void *data, int size) override;
	bool WaitForData(s32 ms) override;
	void setTimeoutMs(s32 ms) override { m_timeout_ms = ms; }
	int GetHandle() const override { return m_handle; }
	u16 GetLocalPort() const override { return m_port; }

	s32 timeoutMs() const { return m_timeout_ms; }
	Address localAddress() const { return Address(127, 0, 0, 1, m_port); }
	size_t pending() const { return m_inbox.size(); }

private:
	friend class FakeNetwork;
	FakeNetwork &m_network;
	int m_handle;
	u16 m_port = 0;
	s32 m_timeout_ms = 0;
	std::deque<Datagram> m_inbox;
};
