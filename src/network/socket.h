// The platform layer under the connection: start-up of the socket library, the IPv4
// endpoint value Address, and DatagramSocket, one IPv4 UDP socket with a bounded wait.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "util/irrlichttypes.h"

// Sets the process-wide "sockets started" flag; call once, early, on the main thread.
void initializeSockets();

// An IPv4 address and UDP port, both in host byte order, compared by value.
class Address
{
public:
	Address() = default;
	Address(u32 address, u16 port) : m_address(address), m_port(port) {}
	// a.b.c.d; each byte must be 0..255.
	Address(u32 a, u32 b, u32 c, u32 d, u16 port);

	bool operator==(const Address &other) const;
	bool operator!=(const Address &other) const { return !(*this == other); }

	// Replaces the address with the first IPv4 result for `name`; the port is kept.
	// Throws ResolveError (empty message) when the lookup fails.
	void resolve(const std::string &name);

	u32 getAddress() const { return m_address; }
	u16 getPort() const { return m_port; }
	void setAddress(u32 address) { m_address = address; }
	void setPort(u16 port) { m_port = port; }

	// Dotted decimal, most significant byte first.
	std::string getIPString() const;
	// Dotted decimal, ":" and the port.
	void print(std::ostream &os) const;

private:
	u32 m_address = 0;
	u16 m_port = 0;
};

// One datagram handed to SendMany: its destination and bytes the caller keeps alive.
struct OutgoingDatagram {
	Address destination;
	const void *data = nullptr;
	int size = 0;
};

// One slot for ReceiveMany: a buffer of `capacity` bytes the caller owns; a read sets the
// sender and the datagram's length.
struct IncomingDatagram {
	void *data = nullptr;
	int capacity = 0;
	Address sender;
	int size = 0;
};

// A buffer the system may hand over for a run of datagrams from one sender that it joined:
// `segment` bytes each, the last possibly shorter. A segment size of 0 (nothing joined) or
// one not below the buffer's size means the buffer is one datagram, which may be empty.
class JoinedDatagrams
{
public:
	JoinedDatagrams(const u8 *data, u32 size, u32 segment);

	u32 count() const { return m_count; }
	// Datagram `i` (< count()): its bytes, within the buffer, and its length.
	const u8 *data(u32 i) const { return m_data + (size_t)i * m_segment; }
	u32 size(u32 i) const;

private:
	const u8 *m_data;
	u32 m_size;
	u32 m_segment;
	u32 m_count;
};

// How many datagrams from `first` on (at most `count`) one segmented send can carry: one
// destination, all of the first one's size but the last, which may be shorter.
u32 segmentableRun(const OutgoingDatagram *first, u32 count);

// What the connection needs of a datagram socket, so tests can put an in-memory network in
// its place. One thread at a time uses a socket; GetHandle may be read from any thread.
class IDatagramSocket
{
public:
	virtual ~IDatagramSocket() = default;

	// Sends the datagrams in order and stops at the first that does not go out whole;
	// returns how many went out before it. This one sends them one by one.
	virtual u32 SendMany(const OutgoingDatagram *datagrams, u32 count);
	// Waits up to the receive wait for a first datagram, then reads up to `count`, those
	// after the first only if already queued; returns how many slots it filled. This one
	// reads them one by one.
	virtual u32 ReceiveMany(IncomingDatagram *slots, u32 count);

	// Binds to `port` on every local IPv4 address (0: any free port).
	// Throws SocketException "Failed to bind socket".
	virtual void Bind(u16 port) = 0;
	// Throws SendFailedException "Failed to send packet" unless all `size` bytes went out.
	virtual void Send(const Address &destination, const void *data, int size) = 0;
	// Waits up to the receive wait, then reads one datagram of at most `size` bytes.
	// Returns its length (0 is a valid length) and sets `sender`, or -1 when nothing was
	// read. Never blocks beyond the wait.
	virtual s32 Receive(Address &sender, void *data, int size) = 0;
	// True when a datagram is readable within `ms` milliseconds.
	virtual bool WaitForData(s32 ms) = 0;
	// The receive wait of Receive, in milliseconds.
	virtual void setTimeoutMs(s32 ms) = 0;
	virtual int GetHandle() const = 0;
	// The bound local port (the chosen one after Bind(0)); 0 before binding.
	virtual u16 GetLocalPort() const = 0;
};

struct mmsghdr;

// A blocking IPv4 UDP socket; waiting is done by WaitForData and reads never block.
// Where the system allows, runs of datagrams travel joined through it both ways (one
// segmented send, one joined read); what goes out and what reads return are the same
// datagrams as without.
class DatagramSocket : public IDatagramSocket
{
public:
	// Throws SocketException "Sockets not initialized" before initializeSockets, and
	// "Failed to create socket" when the system refuses one.
	DatagramSocket();
	~DatagramSocket() override;
	DatagramSocket(const DatagramSocket &) = delete;
	DatagramSocket &operator=(const DatagramSocket &) = delete;

	void Bind(u16 port) override;
	void Send(const Address &destination, const void *data, int size) override;
	s32 Receive(Address &sender, void *data, int size) override;
	// One system call for the whole list, and one for all datagrams read after the wait.
	// A datagram longer than its slot is cut to the slot's capacity; datagrams of a
	// joined read beyond `count` stay in the socket for the next read.
	u32 SendMany(const OutgoingDatagram *datagrams, u32 count) override;
	u32 ReceiveMany(IncomingDatagram *slots, u32 count) override;
	// True at once while datagrams of a joined read are still to be handed out. An
	// interrupted wait (EINTR) counts as no data; other errors throw SocketException
	// "Select failed".
	bool WaitForData(s32 ms) override;
	void setTimeoutMs(s32 ms) override { m_timeout_ms = ms; }
	int GetHandle() const override { return m_handle; }
	u16 GetLocalPort() const override;

protected:
	// The system call of SendMany; tests put a refusing one in its place.
	virtual int sendMessages(mmsghdr *messages, u32 count);

private:
	// Buffers read from the system, each one datagram or a joined run, handed out one
	// datagram at a time.
	struct ReadBuffer {
		Address sender;
		u32 size = 0;
		u32 segment = 0;
	};
	bool haveBuffered() const { return m_next_buffer < m_buffer_count; }
	// Reads up to `count` buffers that are already queued; returns how many.
	u32 readBuffers(u32 count);
	// Copies buffered datagrams into the slots; returns how many it filled.
	u32 takeBuffered(IncomingDatagram *slots, u32 count);

	int m_handle;
	// The wait's set of watched descriptors, holding m_handle only.
	int m_waiter;
	s32 m_timeout_ms = 0;
	// False once the system refused a segmented send.
	bool m_segmenting = true;
	// Room for the buffers of one read, made on the first read; pages are touched only as
	// buffers fill them.
	std::unique_ptr<u8[]> m_read_memory;
	struct ReadHeaders;
	std::unique_ptr<ReadHeaders> m_read_headers;
	std::vector<ReadBuffer> m_buffers;
	u32 m_buffer_count = 0;
	u32 m_next_buffer = 0;
	u32 m_next_datagram = 0; // within m_buffers[m_next_buffer]
};
