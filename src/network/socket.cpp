#include "network/socket.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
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
} // namespace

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
	sender = Address(ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port));
	return static_cast<s32>(received);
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
