/*
 * Relays datagrams on one background thread and one loopback socket, which both directions share;
 * the sender's port tells them apart. run() passes each accepted datagram to relay(), which
 * settles its faults on arrival and queues the copies in m_pending, and flushDue() later sends
 * those whose time has come. The mutex covers the queue, the generators and the counts, so the
 * counts can be read while the thread runs.
 */
#include "support/udpproxy.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr u32 LOOPBACK = 0x7f000001;
// Extra hold for a datagram picked for reordering, so later ones overtake it.
constexpr int REORDER_HOLD_MS = 25;

sockaddr_in loopback(u16 port)
{
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(LOOPBACK);
	a.sin_port = htons(port);
	return a;
}

} // namespace

UdpProxy::UdpProxy(u16 server_port, const ProxyFaults &to_server, const ProxyFaults &to_client,
                   u32 seed, std::chrono::milliseconds lifetime)
    : m_server_port(server_port), m_deadline(std::chrono::steady_clock::now() + lifetime)
{
	printf("UdpProxy seed %u\n", seed);
	m_dirs[0] = {to_client, std::mt19937(seed), {}};
	// A different seed per direction gives each its own sequence, so traffic one way does not
	// shift the draws of the other.
	m_dirs[1] = {to_server, std::mt19937(seed ^ 0x9e3779b9u), {}};
	m_socket = socket(AF_INET, SOCK_DGRAM, 0);
	if (m_socket < 0)
		throw std::runtime_error("UdpProxy: no socket");
	// Port 0 lets the system pick a free port, which getsockname then writes back into `a`.
	sockaddr_in a = loopback(0);
	socklen_t len = sizeof(a);
	if (bind(m_socket, (sockaddr *)&a, sizeof(a)) != 0 ||
	    getsockname(m_socket, (sockaddr *)&a, &len) != 0) {
		// The destructor does not run when the constructor throws, so the socket is closed here.
		close(m_socket);
		throw std::runtime_error("UdpProxy: bind failed");
	}
	m_port = ntohs(a.sin_port);
	// Started last, because run() uses the socket from its first pass.
	m_thread = std::thread([this] { run(); });
}

UdpProxy::~UdpProxy()
{
	stop();
	close(m_socket);
}

void UdpProxy::stop()
{
	// The loop sees the flag after at most about one poll timeout. Datagrams still queued are not
	// sent, and a second call skips the join.
	m_stop = true;
	if (m_thread.joinable())
		m_thread.join();
}

ProxyCounts UdpProxy::toServer() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_dirs[1].counts;
}

ProxyCounts UdpProxy::toClient() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_dirs[0].counts;
}

void UdpProxy::run()
{
	std::vector<u8> buffer(65536);
	while (!m_stop && std::chrono::steady_clock::now() < m_deadline) {
		pollfd p{m_socket, POLLIN, 0};
		// The 1 ms timeout also bounds how late flushDue() runs when nothing arrives.
		if (poll(&p, 1, 1) > 0) {
			sockaddr_in from{};
			socklen_t len = sizeof(from);
			const ssize_t n = recvfrom(m_socket, buffer.data(), buffer.size(),
			                           MSG_DONTWAIT, (sockaddr *)&from, &len);
			if (n >= 0 && ntohl(from.sin_addr.s_addr) == LOOPBACK) {
				const u16 port = ntohs(from.sin_port);
				const bool to_server = port != m_server_port;
				// The first sender that is not the server becomes the client for good; datagrams
				// from other ports are ignored.
				if (to_server && m_client_port == 0)
					m_client_port = port;
				if (!to_server || port == m_client_port)
					relay(std::vector<u8>(buffer.begin(), buffer.begin() + n),
					      to_server);
			}
		}
		flushDue();
	}
}

void UdpProxy::relay(std::vector<u8> bytes, bool to_server)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	Direction &dir = m_dirs[to_server ? 1 : 0];
	std::uniform_real_distribution<double> chance(0.0, 1.0);
	if (chance(dir.random) < dir.faults.loss) {
		dir.counts.dropped++;
		return;
	}
	const int copies = chance(dir.random) < dir.faults.duplication ? 2 : 1;
	if (copies == 2)
		dir.counts.duplicated++;
	const auto now = std::chrono::steady_clock::now();
	// Each copy draws its own delay and hold, so the two can leave apart and `reordered` can rise
	// twice for one datagram.
	for (int i = 0; i < copies; i++) {
		int delay = dir.faults.max_delay_ms
		                ? (int)(dir.random() % (dir.faults.max_delay_ms + 1))
		                : 0;
		if (chance(dir.random) < dir.faults.reorder) {
			delay += REORDER_HOLD_MS;
			dir.counts.reordered++;
		}
		m_pending.push_back(
		    {now + std::chrono::milliseconds(delay), m_sequence++, to_server, bytes});
	}
}

void UdpProxy::flushDue()
{
	// The due datagrams are moved out under the lock and sent after it is released, since sendTo()
	// locks the same non-recursive mutex.
	std::vector<Pending> due;
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		const auto now = std::chrono::steady_clock::now();
		auto late = std::stable_partition(m_pending.begin(), m_pending.end(),
		                                  [&](const Pending &p) { return p.due <= now; });
		due.assign(std::make_move_iterator(m_pending.begin()),
		           std::make_move_iterator(late));
		m_pending.erase(m_pending.begin(), late);
	}
	// A datagram read at 0 ms and held for 25 leaves after one read at 10 ms without delay; equal
	// times keep arrival order.
	std::sort(due.begin(), due.end(), [](const Pending &a, const Pending &b) {
		return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
	});
	for (const Pending &p : due)
		sendTo(p.to_server, p.bytes);
}

void UdpProxy::sendTo(bool to_server, const std::vector<u8> &bytes)
{
	const u16 port = to_server ? m_server_port : m_client_port;
	// The server may send before a client is known; such a datagram is discarded uncounted.
	if (port == 0)
		return;
	const sockaddr_in a = loopback(port);
	sendto(m_socket, bytes.data(), bytes.size(), 0, (const sockaddr *)&a, sizeof(a));
	std::lock_guard<std::mutex> lock(m_mutex);
	m_dirs[to_server ? 1 : 0].counts.forwarded++;
}
