#include "network/socket.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/debug.h"
#include "util/exceptions.h"

namespace
{
std::atomic<bool> g_sockets_initialized{false};

sockaddr_in toSockaddr(const Address &address)
{
	sockaddr_in sa{};
	sa.sin_family = AF_INET;
	sa.sin_addr.s_addr = htonl(address.getAddress());
	sa.sin_port = htons(address.getPort());
	return sa;
}

Address fromSockaddr(const sockaddr_in &sa)
{
	return Address(ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port));
}

// Datagrams one system call takes at most; longer lists take several calls.
constexpr u32 MMSG_BATCH = 64;
} // namespace

u32 IDatagramSocket::SendMany(const OutgoingDatagram *datagrams, u32 count)
{
	for (u32 i = 0; i < count; i++) {
		try {
			Send(datagrams[i].destination, datagrams[i].data, datagrams[i].size);
		} catch (SendFailedException &) {
			return i;
		}
	}
	return count;
}

u32 IDatagramSocket::ReceiveMany(IncomingDatagram *slots, u32 count)
{
	u32 n = 0;
	for (; n < count; n++) {
		if (n > 0 && !WaitForData(0))
			break;
		IncomingDatagram &slot = slots[n];
		const s32 size = Receive(slot.sender, slot.data, slot.capacity);
		if (size < 0)
			break;
		slot.size = size;
	}
	return n;
}

void initializeSockets()
{
	// POSIX sockets need no library start-up; the flag only records the call.
	g_sockets_initialized = true;
}

Address::Address(u32 a, u32 b, u32 c, u32 d, u16 port)
    : m_address((a << 24) | (b << 16) | (c << 8) | d), m_port(port)
{
}

bool Address::operator==(const Address &other) const
{
	return m_address == other.m_address && m_port == other.m_port;
}

void Address::resolve(const std::string &name)
{
	addrinfo hints{};
	hints.ai_family = AF_INET;
	addrinfo *result = nullptr;
	if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0)
		throw ResolveError("");
	if (result == nullptr)
		throw ResolveError("");
	const auto *sa = reinterpret_cast<const sockaddr_in *>(result->ai_addr);
	m_address = ntohl(sa->sin_addr.s_addr);
	freeaddrinfo(result);
}

std::string Address::getIPString() const
{
	std::ostringstream os;
	os << (m_address >> 24) << '.' << ((m_address >> 16) & 0xff) << '.'
	   << ((m_address >> 8) & 0xff) << '.' << (m_address & 0xff);
	return os.str();
}

void Address::print(std::ostream &os) const
{
	os << getIPString() << ':' << m_port;
}

DatagramSocket::DatagramSocket()
{
	if (!g_sockets_initialized)
		throw SocketException("Sockets not initialized");
	m_handle = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
	if (m_handle < 0)
		throw SocketException("Failed to create socket");
	// select cannot watch a descriptor beyond its set size.
	if (m_handle >= FD_SETSIZE) {
		close(m_handle);
		throw SocketException("Failed to create socket");
	}
}

DatagramSocket::~DatagramSocket()
{
	close(m_handle);
}

void DatagramSocket::Bind(u16 port)
{
	sockaddr_in sa = toSockaddr(Address(INADDR_ANY, port));
	if (bind(m_handle, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa)) < 0) {
		dstream << m_handle << ": Bind failed: " << strerror(errno) << std::endl;
		throw SocketException("Failed to bind socket");
	}
}

void DatagramSocket::Send(const Address &destination, const void *data, int size)
{
	sockaddr_in sa = toSockaddr(destination);
	ssize_t sent =
	    sendto(m_handle, data, size, 0, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa));
	if (sent != size)
		throw SendFailedException("Failed to send packet");
}

s32 DatagramSocket::Receive(Address &sender, void *data, int size)
{
	if (!WaitForData(m_timeout_ms))
		return -1;
	sockaddr_in sa{};
	socklen_t sa_len = sizeof(sa);
	// Non-blocking: the kernel may drop a datagram (bad checksum) that select reported.
	ssize_t received = recvfrom(m_handle, data, size, MSG_DONTWAIT,
	                            reinterpret_cast<sockaddr *>(&sa), &sa_len);
	if (received < 0)
		return -1;
	sender = fromSockaddr(sa);
	return static_cast<s32>(received);
}

namespace
{
// Most bytes one segmented send carries: what one IPv4 datagram could hold.
constexpr u32 MAX_SEGMENTED_BYTES = 65000;

// How many datagrams from `first` on form one run the system can segment: one destination,
// all of the first one's size but the last, which may be shorter.
u32 segmentRun(const OutgoingDatagram *first, u32 count)
{
	const int size = first->size;
	u32 bytes = size;
	u32 n = 1;
	while (n < count && n < MMSG_BATCH && size > 0) {
		const OutgoingDatagram &d = first[n];
		if (d.destination != first->destination || d.size > size || d.size == 0 ||
		    bytes + d.size > MAX_SEGMENTED_BYTES)
			break;
		bytes += d.size;
		n++;
		if (d.size < size)
			break;
	}
	return n;
}
} // namespace

u32 DatagramSocket::SendMany(const OutgoingDatagram *datagrams, u32 count)
{
	for (u32 done = 0; done < count;) {
		// Runs of datagrams to one destination go as one segmented message each: the
		// system splits it into the same datagrams, with one pass through its stack.
		mmsghdr messages[MMSG_BATCH];
		sockaddr_in addresses[MMSG_BATCH];
		iovec parts[MMSG_BATCH];
		u32 runs[MMSG_BATCH];
		union Control {
			cmsghdr header;
			char bytes[CMSG_SPACE(sizeof(u16))];
		} controls[MMSG_BATCH];
		u32 n = 0, taken = 0;
		for (; n < MMSG_BATCH && done + taken < count && taken < MMSG_BATCH; n++) {
			const OutgoingDatagram *first = datagrams + done + taken;
			u32 run = m_segmenting ? segmentRun(first, count - done - taken) : 1;
			run = std::min(run, MMSG_BATCH - taken);
			addresses[n] = toSockaddr(first->destination);
			for (u32 i = 0; i < run; i++)
				parts[taken + i] = {const_cast<void *>(first[i].data),
				                    (size_t)first[i].size};
			messages[n] = {};
			msghdr &h = messages[n].msg_hdr;
			h.msg_name = &addresses[n];
			h.msg_namelen = sizeof(addresses[n]);
			h.msg_iov = &parts[taken];
			h.msg_iovlen = run;
			if (run > 1) {
				h.msg_control = controls[n].bytes;
				h.msg_controllen = sizeof(controls[n].bytes);
				cmsghdr *c = CMSG_FIRSTHDR(&h);
				c->cmsg_level = SOL_UDP;
				c->cmsg_type = UDP_SEGMENT;
				c->cmsg_len = CMSG_LEN(sizeof(u16));
				const u16 segment = (u16)first->size;
				memcpy(CMSG_DATA(c), &segment, sizeof(segment));
			}
			runs[n] = run;
			taken += run;
		}
		const int sent = sendmmsg(m_handle, messages, n, 0);
		const int error = sent < 0 ? errno : 0;
		u32 whole = 0;
		for (int i = 0; i < sent; i++)
			whole += runs[i];
		done += whole;
		if ((u32)std::max(sent, 0) == n)
			continue;
		// The message that failed: a segmented one is tried again datagram by datagram, so
		// that the one refused is found; a system without segmenting stops using it.
		if (runs[std::max(sent, 0)] > 1 && sent <= 0) {
			if (error == EIO || error == EINVAL || error == ENOPROTOOPT ||
			    error == EOPNOTSUPP)
				m_segmenting = false;
			const u32 single = IDatagramSocket::SendMany(datagrams + done, runs[0]);
			done += single;
			if (single < runs[0])
				return done;
			continue;
		}
		if (sent <= 0)
			return done;
	}
	return count;
}

u32 DatagramSocket::ReceiveMany(IncomingDatagram *slots, u32 count)
{
	if (count == 0 || (m_timeout_ms > 0 && !WaitForData(m_timeout_ms)))
		return 0;
	u32 done = 0;
	while (done < count) {
		const u32 n = std::min(count - done, MMSG_BATCH);
		mmsghdr messages[MMSG_BATCH] = {};
		sockaddr_in addresses[MMSG_BATCH];
		iovec parts[MMSG_BATCH];
		for (u32 i = 0; i < n; i++) {
			IncomingDatagram &slot = slots[done + i];
			parts[i] = {slot.data, (size_t)slot.capacity};
			msghdr &h = messages[i].msg_hdr;
			h.msg_name = &addresses[i];
			h.msg_namelen = sizeof(addresses[i]);
			h.msg_iov = &parts[i];
			h.msg_iovlen = 1;
		}
		// Non-blocking: only what is queued now, as a wait of 0 would find it.
		const int received = recvmmsg(m_handle, messages, n, MSG_DONTWAIT, nullptr);
		if (received <= 0)
			break;
		for (int i = 0; i < received; i++) {
			slots[done + i].sender = fromSockaddr(addresses[i]);
			slots[done + i].size = (int)messages[i].msg_len;
		}
		done += received;
		if ((u32)received < n)
			break;
	}
	return done;
}

bool DatagramSocket::WaitForData(s32 ms)
{
	if (ms < 0)
		ms = 0;
	fd_set readset;
	FD_ZERO(&readset);
	FD_SET(m_handle, &readset);
	// select refuses a microsecond part of a second or more.
	timeval tv;
	tv.tv_sec = ms / 1000;
	tv.tv_usec = (ms % 1000) * 1000;
	int result = select(m_handle + 1, &readset, nullptr, nullptr, &tv);
	if (result > 0)
		return true;
	if (result == 0)
		return false;
	int e = errno;
	dstream << m_handle << ": Select failed: " << strerror(e) << std::endl;
	dstream << m_handle << ": WSAGetLastError()=" << e << std::endl;
	// An interrupted wait, such as the signal that stops the server, is no error.
	if (e == EINTR) {
		dstream << "WARNING: Ignoring WSAEINTR." << std::endl;
		return false;
	}
	throw SocketException("Select failed");
}

u16 DatagramSocket::GetLocalPort() const
{
	sockaddr_in sa{};
	socklen_t sa_len = sizeof(sa);
	if (getsockname(m_handle, reinterpret_cast<sockaddr *>(&sa), &sa_len) < 0)
		return 0;
	return ntohs(sa.sin_port);
}
