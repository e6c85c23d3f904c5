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
#include <sys/epoll.h>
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

// The segment size of a buffer the system joined from a run of datagrams; 0 when it is
// one datagram.
u32 joinedSegmentSize(msghdr &h)
{
	for (cmsghdr *c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
		if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO ||
		    c->cmsg_len < CMSG_LEN(sizeof(int)))
			continue;
		int segment = 0;
		memcpy(&segment, CMSG_DATA(c), sizeof(segment));
		return segment > 0 ? (u32)segment : 0;
	}
	return 0;
}

// Datagrams one system call takes at most; longer lists take several calls.
constexpr u32 MMSG_BATCH = 64;
// Largest buffer one read returns: a UDP payload over IPv4, or the run the system joined
// into one, is at most 65507 bytes.
constexpr u32 READ_BUFFER_SIZE = 65536;
} // namespace

// The headers of one read, built once: a read only resets what the system wrote back.
struct DatagramSocket::ReadHeaders {
	union Control {
		cmsghdr header;
		char bytes[CMSG_SPACE(sizeof(int))];
	};
	mmsghdr messages[MMSG_BATCH];
	sockaddr_in addresses[MMSG_BATCH];
	iovec parts[MMSG_BATCH];
	Control controls[MMSG_BATCH];

	explicit ReadHeaders(u8 *memory)
	{
		for (u32 i = 0; i < MMSG_BATCH; i++) {
			parts[i] = {memory + (size_t)i * READ_BUFFER_SIZE, READ_BUFFER_SIZE};
			messages[i] = {};
			msghdr &h = messages[i].msg_hdr;
			h.msg_name = &addresses[i];
			h.msg_iov = &parts[i];
			h.msg_iovlen = 1;
			h.msg_control = controls[i].bytes;
		}
	}

	// Makes the first `count` headers ready for the next read.
	void rearm(u32 count)
	{
		for (u32 i = 0; i < count; i++) {
			messages[i].msg_hdr.msg_namelen = sizeof(addresses[i]);
			messages[i].msg_hdr.msg_controllen = sizeof(controls[i].bytes);
		}
	}
};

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
	// The wait watches the socket through a set kept from call to call, not rebuilt for
	// every wait.
	m_waiter = epoll_create1(EPOLL_CLOEXEC);
	epoll_event readable{};
	readable.events = EPOLLIN;
	if (m_waiter < 0 || epoll_ctl(m_waiter, EPOLL_CTL_ADD, m_handle, &readable) < 0) {
		if (m_waiter >= 0)
			close(m_waiter);
		close(m_handle);
		throw SocketException("Failed to create socket");
	}
	// Lets the system hand a run of datagrams over as one buffer. A system that refuses
	// hands over single datagrams, which the read path takes the same way.
	const int on = 1;
	setsockopt(m_handle, SOL_UDP, UDP_GRO, &on, sizeof(on));
}

DatagramSocket::~DatagramSocket()
{
	close(m_waiter);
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
	// Non-blocking: the kernel may drop a datagram (bad checksum) that the wait reported.
	if (!haveBuffered() && readBuffers(1) == 0)
		return -1;
	IncomingDatagram slot{data, size, Address(), 0};
	takeBuffered(&slot, 1);
	sender = slot.sender;
	return slot.size;
}

namespace
{
// Most bytes one segmented send carries: what one IPv4 datagram could hold.
constexpr u32 MAX_SEGMENTED_BYTES = 65000;
} // namespace

u32 segmentableRun(const OutgoingDatagram *first, u32 count)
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

JoinedDatagrams::JoinedDatagrams(const u8 *data, u32 size, u32 segment)
    : m_data(data), m_size(size), m_segment(segment == 0 || segment >= size ? size : segment),
      m_count(m_segment == 0 ? 1 : (size + m_segment - 1) / m_segment)
{
}

u32 JoinedDatagrams::size(u32 i) const
{
	return std::min(m_segment, m_size - i * m_segment);
}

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
			u32 run = m_segmenting ? segmentableRun(first, count - done - taken) : 1;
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
		const int sent = sendMessages(messages, n);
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

int DatagramSocket::sendMessages(mmsghdr *messages, u32 count)
{
	return sendmmsg(m_handle, messages, count, 0);
}

u32 DatagramSocket::ReceiveMany(IncomingDatagram *slots, u32 count)
{
	if (count == 0 || (m_timeout_ms > 0 && !WaitForData(m_timeout_ms)))
		return 0;
	u32 done = takeBuffered(slots, count);
	while (done < count) {
		const u32 wanted = std::min(count - done, MMSG_BATCH);
		const u32 read = readBuffers(wanted);
		done += takeBuffered(slots + done, count - done);
		// A short read emptied the socket.
		if (read < wanted)
			break;
	}
	return done;
}

u32 DatagramSocket::readBuffers(u32 count)
{
	if (!m_read_memory) {
		m_read_memory.reset(new u8[(size_t)MMSG_BATCH * READ_BUFFER_SIZE]);
		m_read_headers = std::make_unique<ReadHeaders>(m_read_memory.get());
		m_buffers.resize(MMSG_BATCH);
	}
	count = std::min(count, MMSG_BATCH);
	m_read_headers->rearm(count);
	mmsghdr *messages = m_read_headers->messages;
	const sockaddr_in *addresses = m_read_headers->addresses;
	// Non-blocking: only what is queued now, as a wait of 0 would find it.
	const int received = recvmmsg(m_handle, messages, count, MSG_DONTWAIT, nullptr);
	m_buffer_count = std::max(received, 0);
	m_next_buffer = 0;
	m_next_datagram = 0;
	for (u32 i = 0; i < m_buffer_count; i++)
		m_buffers[i] = {fromSockaddr(addresses[i]), messages[i].msg_len,
		                joinedSegmentSize(messages[i].msg_hdr)};
	return m_buffer_count;
}

u32 DatagramSocket::takeBuffered(IncomingDatagram *slots, u32 count)
{
	u32 n = 0;
	for (; n < count && haveBuffered(); n++) {
		const ReadBuffer &buffer = m_buffers[m_next_buffer];
		const JoinedDatagrams joined(m_read_memory.get() +
		                                 (size_t)m_next_buffer * READ_BUFFER_SIZE,
		                             buffer.size, buffer.segment);
		IncomingDatagram &slot = slots[n];
		// Longer than the slot: cut, as the system cuts a datagram read into a short
		// buffer.
		slot.size = (int)std::min(joined.size(m_next_datagram), (u32)slot.capacity);
		memcpy(slot.data, joined.data(m_next_datagram), slot.size);
		slot.sender = buffer.sender;
		if (++m_next_datagram == joined.count()) {
			m_next_datagram = 0;
			m_next_buffer++;
		}
	}
	return n;
}

bool DatagramSocket::WaitForData(s32 ms)
{
	if (haveBuffered())
		return true;
	epoll_event event;
	const int result = epoll_wait(m_waiter, &event, 1, std::max(ms, 0));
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
