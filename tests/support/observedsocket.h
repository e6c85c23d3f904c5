// A real datagram socket behind the connection's socket interface that reports every
// datagram it sent to a hook: for tests and benchmarks that count or record the traffic.
#pragma once

#include <functional>
#include <utility>

#include "network/socket.h"

class ObservedSocket : public IDatagramSocket
{
public:
	// Called on the sending thread, in sending order, for each datagram that went out.
	using SentHook =
	    std::function<void(const Address &destination, const void *data, int size)>;

	explicit ObservedSocket(SentHook on_sent) : m_on_sent(std::move(on_sent)) {}

	void Bind(u16 port) override { m_socket.Bind(port); }
	void Send(const Address &destination, const void *data, int size) override
	{
		m_socket.Send(destination, data, size);
		m_on_sent(destination, data, size);
	}
	s32 Receive(Address &sender, void *data, int size) override
	{
		return m_socket.Receive(sender, data, size);
	}
	u32 SendMany(const OutgoingDatagram *datagrams, u32 count) override
	{
		const u32 sent = m_socket.SendMany(datagrams, count);
		for (u32 i = 0; i < sent; i++)
			m_on_sent(datagrams[i].destination, datagrams[i].data, datagrams[i].size);
		return sent;
	}
	u32 ReceiveMany(IncomingDatagram *slots, u32 count) override
	{
		return m_socket.ReceiveMany(slots, count);
	}
	bool WaitForData(s32 ms) override { return m_socket.WaitForData(ms); }
	void setTimeoutMs(s32 ms) override { m_socket.setTimeoutMs(ms); }
	int GetHandle() const override { return m_socket.GetHandle(); }
	u16 GetLocalPort() const override { return m_socket.GetLocalPort(); }

private:
	DatagramSocket m_socket;
	SentHook m_on_sent;
};
