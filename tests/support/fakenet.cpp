/*
 * Carries datagrams between sockets in memory. Send passes through the network, which logs the
 * datagram, asks the filter and then delivers it at once or queues it until its due time. Queued
 * datagrams move only when some socket calls Receive or WaitForData, so advancing the clock alone
 * delivers nothing.
 */
#include "support/fakenet.h"

#include <cstring>

#include "util/exceptions.h"

std::unique_ptr<FakeSocket> FakeNetwork::makeSocket()
{
	return std::make_unique<FakeSocket>(*this, m_next_handle++);
}

u16 FakeNetwork::bind(FakeSocket *socket, u16 port)
{
	if (port == 0) {
		// Skips ports that were bound explicitly: with 40000 taken, the first automatic port is
		// 40001.
		while (m_bound.count(m_next_ephemeral))
			m_next_ephemeral++;
		port = m_next_ephemeral++;
	}
	if (m_bound.count(port))
		throw SocketException("Failed to bind socket");
	m_bound[port] = socket;
	return port;
}

void FakeNetwork::unbind(u16 port)
{
	m_bound.erase(port);
}

void FakeNetwork::send(const Datagram &d)
{
	m_sent.push_back(d);
	// Only the logged copy gets the time; the filter and the receiver see the caller's datagram.
	m_sent.back().time_ms = m_clock.tickMs();
	if (filter && !filter(d))
		return;
	if (latency_ms == 0)
		deliver(d);
	else
		m_in_flight.push_back({m_clock.tickMs() + latency_ms, d});
}

void FakeNetwork::releaseDue()
{
	const u32 now = m_clock.tickMs();
	// The signed difference keeps working when the clock wraps: due at 5 with now at 0xFFFFFFFE
	// gives -7, not due yet. The loop stops at the first datagram not due, so one queued later
	// with a shorter delay waits behind it.
	while (!m_in_flight.empty() && (s32)(now - m_in_flight.front().first) >= 0) {
		deliver(m_in_flight.front().second);
		m_in_flight.pop_front();
	}
}

void FakeNetwork::deliver(const Datagram &d)
{
	auto it = m_bound.find(d.to.getPort());
	if (it != m_bound.end())
		it->second->m_inbox.push_back(d);
}

void FakeNetwork::inject(const Address &from, u16 to_port, const std::vector<u8> &bytes)
{
	Datagram d;
	d.from = from;
	d.to = Address(127, 0, 0, 1, to_port);
	d.bytes = bytes;
	deliver(d);
}

std::vector<Datagram> FakeNetwork::takeSent()
{
	std::vector<Datagram> sent;
	sent.swap(m_sent);
	return sent;
}

FakeSocket::~FakeSocket()
{
	if (m_port != 0)
		m_network.unbind(m_port);
}

void FakeSocket::Bind(u16 port)
{
	// The new port is taken before the old one is released, so a failed bind leaves the socket
	// where it was. Binding again to its own port also throws.
	const u16 bound = m_network.bind(this, port);
	if (m_port != 0)
		m_network.unbind(m_port);
	m_port = bound;
}

void FakeSocket::Send(const Address &destination, const void *data, int size)
{
	Datagram d;
	d.from = localAddress();
	d.to = destination;
	const u8 *bytes = static_cast<const u8 *>(data);
	d.bytes.assign(bytes, bytes + size);
	m_network.send(d);
}

s32 FakeSocket::Receive(Address &sender, void *data, int size)
{
	m_network.releaseDue();
	if (m_inbox.empty())
		return -1;
	Datagram d = m_inbox.front();
	m_inbox.pop_front();
	// A datagram longer than the buffer is cut to size, and its rest is lost because it has
	// already left the inbox.
	const size_t n = d.bytes.size() < (size_t)size ? d.bytes.size() : (size_t)size;
	if (n > 0)
		std::memcpy(data, d.bytes.data(), n);
	sender = d.from;
	return (s32)n;
}

bool FakeSocket::WaitForData(s32)
{
	m_network.releaseDue();
	return !m_inbox.empty();
}
