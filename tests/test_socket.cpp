#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "network/socket.h"
#include "support/logcapture.h"
#include "util/debug.h"
#include "util/exceptions.h"

namespace
{

using namespace std::chrono_literals;

// Every wait for the network in these tests ends by this deadline.
constexpr s32 RECEIVE_DEADLINE_MS = 2000;

const Address LOOPBACK(127, 0, 0, 1, 0);

Address loopbackPort(u16 port)
{
	return Address(LOOPBACK.getAddress(), port);
}

class SocketTest : public ::testing::Test
{
protected:
	void SetUp() override { initializeSockets(); }
};

// Wakes a socket that a faulty read left blocked, so a failing test still ends.
void wakeUp(DatagramSocket &s)
{
	DatagramSocket sender;
	sender.Send(loopbackPort(s.GetLocalPort()), "x", 1);
}

} // namespace

TEST(Address, PrintsDottedDecimal)
{
	struct Case {
		Address address;
		u32 value;
		const char *ip;
		const char *printed;
	};
	const Case cases[] = {
	    {Address(127, 0, 0, 1, 30003), 0x7f000001, "127.0.0.1", "127.0.0.1:30003"},
	    {Address(0, 0, 0, 0, 0), 0, "0.0.0.0", "0.0.0.0:0"},
	    {Address(255, 255, 255, 255, 65535), 0xffffffff, "255.255.255.255",
	     "255.255.255.255:65535"},
	    {Address(0xc0a80102, 80), 0xc0a80102, "192.168.1.2", "192.168.1.2:80"},
	    {Address(), 0, "0.0.0.0", "0.0.0.0:0"},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(c.address.getAddress(), c.value);
		EXPECT_EQ(c.address.getIPString(), c.ip);
		std::ostringstream os;
		c.address.print(os);
		EXPECT_EQ(os.str(), c.printed);
	}
}

TEST(Address, EqualOnlyWhenAddressAndPortMatch)
{
	const Address a(127, 0, 0, 1, 30000);
	EXPECT_TRUE(a == Address(0x7f000001, 30000));
	EXPECT_FALSE(a != Address(0x7f000001, 30000));
	EXPECT_FALSE(a == Address(127, 0, 0, 1, 30001));
	EXPECT_FALSE(a == Address(127, 0, 0, 2, 30000));
	EXPECT_TRUE(a != Address(127, 0, 0, 2, 30001));
}

TEST(Address, ResolveKeepsThePort)
{
	for (const char *name : {"127.0.0.1", "localhost"}) {
		Address a(0x01020304, 4321);
		a.resolve(name);
		EXPECT_EQ(a.getAddress(), 0x7f000001u) << name;
		EXPECT_EQ(a.getPort(), 4321) << name;
	}
}

TEST(Address, ResolveFailureThrowsWithEmptyMessage)
{
	for (const char *name : {"", "no-such-host.invalid"}) {
		Address a(0x01020304, 1);
		try {
			a.resolve(name);
			FAIL() << "resolved '" << name << "'";
		} catch (ResolveError &e) {
			EXPECT_STREQ(e.what(), "") << name;
		}
		EXPECT_EQ(a, Address(0x01020304, 1)) << name;
	}
}

// The flag is process-wide, so the child process of a re-executing death test checks it
// before anything else in that process has started the sockets.
TEST(SocketStartup, ConstructionBeforeInitializeThrows)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
	    {
		    try {
			    DatagramSocket s;
		    } catch (SocketException &e) {
			    std::exit(strcmp(e.what(), "Sockets not initialized") == 0 ? 0 : 2);
		    }
		    std::exit(1);
	    },
	    ::testing::ExitedWithCode(0), "");
}

TEST_F(SocketTest, ReceiveWithoutDataReturnsAtOnce)
{
	DatagramSocket s;
	s.Bind(0);
	char buf[16];
	Address sender;
	EXPECT_EQ(s.Receive(sender, buf, sizeof(buf)), -1);
	EXPECT_FALSE(s.WaitForData(0));
}

TEST_F(SocketTest, DatagramToItselfComesBackIntact)
{
	DatagramSocket s;
	s.Bind(0);
	const u16 port = s.GetLocalPort();
	ASSERT_NE(port, 0);
	s.setTimeoutMs(RECEIVE_DEADLINE_MS);

	const char sent[] = "hello world!";
	s.Send(loopbackPort(port), sent, sizeof(sent));
	char received[256] = {};
	Address sender;
	ASSERT_EQ(s.Receive(sender, received, sizeof(received)), static_cast<s32>(sizeof(sent)));
	EXPECT_EQ(memcmp(sent, received, sizeof(sent)), 0);
	EXPECT_EQ(sender, loopbackPort(port));
}

namespace
{
// Holds descriptors open so that the next one the process opens is `first_free` or more.
class DescriptorFiller
{
public:
	explicit DescriptorFiller(int first_free)
	{
		for (;;) {
			const int fd = open("/dev/null", O_RDONLY);
			if (fd < 0) {
				m_failed = true;
				return;
			}
			m_held.push_back(fd);
			if (fd + 1 >= first_free)
				return;
		}
	}
	~DescriptorFiller()
	{
		for (int fd : m_held)
			close(fd);
	}
	bool failed() const { return m_failed; }

private:
	std::vector<int> m_held;
	bool m_failed = false;
};
} // namespace

// A busy server holds many files; its socket's wait must not depend on a descriptor
// number below the old select() set size.
TEST_F(SocketTest, SocketWithAHighDescriptorWaitsAndReads)
{
	rlimit limit{};
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
	const rlim_t wanted = FD_SETSIZE + 64;
	if (limit.rlim_cur < wanted && limit.rlim_max >= wanted) {
		limit.rlim_cur = wanted;
		setrlimit(RLIMIT_NOFILE, &limit);
		getrlimit(RLIMIT_NOFILE, &limit);
	}
	if (limit.rlim_cur < wanted)
		GTEST_SKIP() << "the descriptor limit stays below " << wanted;
	DescriptorFiller filler(FD_SETSIZE);
	ASSERT_FALSE(filler.failed());
	DatagramSocket s;
	ASSERT_GE(s.GetHandle(), FD_SETSIZE);
	s.Bind(0);
	EXPECT_FALSE(s.WaitForData(0));
	s.Send(loopbackPort(s.GetLocalPort()), "high", 4);
	char buffer[16];
	IncomingDatagram slot{buffer, (int)sizeof(buffer), Address(), -1};
	s.setTimeoutMs(RECEIVE_DEADLINE_MS);
	ASSERT_EQ(s.ReceiveMany(&slot, 1), 1u);
	EXPECT_EQ(std::string(buffer, slot.size), "high");
	EXPECT_EQ(slot.sender, loopbackPort(s.GetLocalPort()));
}

TEST_F(SocketTest, ZeroLengthDatagramHasLengthZero)
{
	DatagramSocket receiver, sender;
	receiver.Bind(0);
	sender.Bind(0);
	receiver.setTimeoutMs(RECEIVE_DEADLINE_MS);
	sender.Send(loopbackPort(receiver.GetLocalPort()), "", 0);
	char buf[16];
	Address from;
	EXPECT_EQ(receiver.Receive(from, buf, sizeof(buf)), 0);
	EXPECT_EQ(from, loopbackPort(sender.GetLocalPort()));
}

TEST_F(SocketTest, WaitOfASecondOrMoreIsAccepted)
{
	DatagramSocket s;
	s.Bind(0);
	s.Send(loopbackPort(s.GetLocalPort()), "x", 1);
	// Data is queued, so these return at once unless the wait itself is refused.
	for (s32 ms : {999, 1000, 1500, 60000})
		EXPECT_TRUE(s.WaitForData(ms)) << ms;
}

TEST_F(SocketTest, BindToBusyPortFails)
{
	DatagramSocket first, second;
	first.Bind(0);
	DstreamCapture capture;
	try {
		second.Bind(first.GetLocalPort());
		FAIL() << "second bind succeeded";
	} catch (SocketException &e) {
		EXPECT_STREQ(e.what(), "Failed to bind socket");
	}
	EXPECT_EQ(capture.text(), std::to_string(second.GetHandle()) +
	                              ": Bind failed: " + strerror(EADDRINUSE) + "\n");
}

TEST_F(SocketTest, OversizedDatagramFailsToSend)
{
	DatagramSocket s;
	s.Bind(0);
	std::vector<char> huge(70000);
	try {
		s.Send(loopbackPort(s.GetLocalPort()), huge.data(), static_cast<int>(huge.size()));
		FAIL() << "sent";
	} catch (SendFailedException &e) {
		EXPECT_STREQ(e.what(), "Failed to send packet");
	}
}

// More datagrams than one system call takes, to two receivers: runs of equal sizes with a
// shorter last one (which may travel segmented), a zero-length one, single ones. Each
// arrives whole and in order; a read takes no more than its slots, and the rest waits.
TEST_F(SocketTest, BatchedSendsAndReadsKeepOrderAndContent)
{
	DatagramSocket receivers[2], sender;
	for (DatagramSocket &r : receivers)
		r.Bind(0);
	sender.Bind(0);
	constexpr u32 COUNT = 100;
	const u32 sizes[10] = {512, 512, 512, 100, 0, 512, 512, 40, 40, 7};
	std::vector<std::vector<u8>> sent[2];
	std::vector<std::vector<u8>> bytes(COUNT);
	std::vector<OutgoingDatagram> list(COUNT);
	for (u32 i = 0; i < COUNT; i++) {
		const int to = i % 13 == 12 ? 1 : 0;
		bytes[i].assign(sizes[i % 10], (u8)i);
		sent[to].push_back(bytes[i]);
		list[i] = {loopbackPort(receivers[to].GetLocalPort()), bytes[i].data(),
		           (int)bytes[i].size()};
	}
	ASSERT_EQ(sender.SendMany(list.data(), COUNT), COUNT);

	for (int to = 0; to < 2; to++) {
		DatagramSocket &r = receivers[to];
		const u32 expected = sent[to].size();
		std::vector<std::vector<u8>> buffers(expected + 10, std::vector<u8>(1000));
		std::vector<IncomingDatagram> slots(buffers.size());
		for (size_t i = 0; i < slots.size(); i++)
			slots[i] = {buffers[i].data(), (int)buffers[i].size(), Address(), -1};
		r.setTimeoutMs(RECEIVE_DEADLINE_MS);
		ASSERT_EQ(r.ReceiveMany(slots.data(), 5), 5u);
		r.setTimeoutMs(0);
		EXPECT_EQ(r.ReceiveMany(slots.data() + 5, expected + 5), expected - 5);
		for (u32 i = 0; i < expected; i++) {
			ASSERT_EQ(slots[i].size, (int)sent[to][i].size()) << to << " " << i;
			EXPECT_TRUE(
			    std::equal(sent[to][i].begin(), sent[to][i].end(), buffers[i].begin()))
			    << to << " " << i;
			EXPECT_EQ(slots[i].sender, loopbackPort(sender.GetLocalPort()));
		}
		EXPECT_EQ(r.ReceiveMany(slots.data(), 1), 0u);
	}
}

// A datagram the system refuses ends the batch there; the caller goes on after it.
TEST_F(SocketTest, BatchedSendStopsAtTheFirstFailure)
{
	DatagramSocket s;
	s.Bind(0);
	const Address self = loopbackPort(s.GetLocalPort());
	std::vector<char> huge(70000);
	const OutgoingDatagram list[] = {
	    {self, "a", 1}, {self, "bb", 2}, {self, huge.data(), (int)huge.size()}, {self, "c", 1}};
	EXPECT_EQ(s.SendMany(list, 4), 2u);
	EXPECT_EQ(s.SendMany(list + 2, 2), 0u);
	EXPECT_EQ(s.SendMany(list + 3, 1), 1u);
	char buffers[4][8];
	IncomingDatagram slots[4];
	for (int i = 0; i < 4; i++)
		slots[i] = {buffers[i], 8, Address(), -1};
	s.setTimeoutMs(RECEIVE_DEADLINE_MS);
	ASSERT_EQ(s.ReceiveMany(slots, 4), 3u);
	EXPECT_EQ(std::string(buffers[1], slots[1].size), "bb");
	EXPECT_EQ(std::string(buffers[2], slots[2].size), "c");
}

TEST(JoinedDatagrams, SplitIntoSegmentsWithAShorterLast)
{
	struct Case {
		u32 size;
		u32 segment;
		std::vector<u32> sizes;
	};
	const Case cases[] = {
	    {1051, 512, {512, 512, 27}},
	    {1536, 512, {512, 512, 512}},
	    {55, 11, {11, 11, 11, 11, 11}},
	    {513, 512, {512, 1}},
	    {100, 0, {100}},
	    {100, 512, {100}},
	    {512, 512, {512}},
	    {0, 0, {0}},
	    {0, 512, {0}},
	};
	const std::vector<u8> buffer(2000);
	for (const Case &c : cases) {
		const JoinedDatagrams joined(buffer.data(), c.size, c.segment);
		std::vector<u32> sizes;
		for (u32 i = 0; i < joined.count(); i++) {
			EXPECT_EQ(joined.data(i), buffer.data() + i * c.segment)
			    << c.size << "/" << i;
			sizes.push_back(joined.size(i));
		}
		EXPECT_EQ(sizes, c.sizes) << c.size << " in " << c.segment;
	}
}

namespace
{
// Sets of datagrams as SendMany takes them and as a reader compares them.
struct DatagramList {
	DatagramList(const Address &to, const std::vector<u32> &sizes)
	{
		for (size_t i = 0; i < sizes.size(); i++)
			bytes.emplace_back(sizes[i], (u8)(i + 1));
		for (const std::vector<u8> &b : bytes)
			list.push_back({to, b.data(), (int)b.size()});
	}
	std::vector<std::vector<u8>> bytes;
	std::vector<OutgoingDatagram> list;
};

// A socket opened with the system calls alone: no joined sends or reads.
struct PlainSocket {
	PlainSocket() : handle(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP))
	{
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_addr.s_addr = htonl(LOOPBACK.getAddress());
		bind(handle, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
		socklen_t len = sizeof(sa);
		getsockname(handle, reinterpret_cast<sockaddr *>(&sa), &len);
		port = ntohs(sa.sin_port);
		const timeval tv = {RECEIVE_DEADLINE_MS / 1000, 0};
		setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	}
	~PlainSocket() { close(handle); }

	void sendTo(u16 to, const std::vector<u8> &bytes)
	{
		const sockaddr_in sa = {AF_INET, htons(to), {htonl(LOOPBACK.getAddress())}, {}};
		sendto(handle, bytes.data(), bytes.size(), 0,
		       reinterpret_cast<const sockaddr *>(&sa), sizeof(sa));
	}
	// One datagram; empty when none came by the deadline.
	std::vector<u8> receive()
	{
		std::vector<u8> buffer(70000);
		const ssize_t n = recv(handle, buffer.data(), buffer.size(), 0);
		buffer.resize(std::max<ssize_t>(n, 0));
		return buffer;
	}

	int handle;
	u16 port = 0;
};

std::vector<std::vector<u8>> receiveAll(IDatagramSocket &s, u32 count, u32 slots_per_read)
{
	std::vector<std::vector<u8>> got;
	std::vector<u8> memory(slots_per_read * 1000);
	std::vector<IncomingDatagram> slots(slots_per_read);
	s.setTimeoutMs(RECEIVE_DEADLINE_MS);
	while (got.size() < count) {
		for (u32 i = 0; i < slots_per_read; i++)
			slots[i] = {memory.data() + i * 1000, 1000, Address(), -1};
		const u32 n = s.ReceiveMany(slots.data(), slots_per_read);
		if (n == 0)
			break;
		for (u32 i = 0; i < n; i++)
			got.emplace_back(memory.data() + i * 1000,
			                 memory.data() + i * 1000 + slots[i].size);
	}
	return got;
}

const std::vector<u32> RUN_SIZES = {512, 512, 512, 27, 11, 11, 11, 11, 512, 100, 7};
} // namespace

// Runs the system may join on the way travel as the same datagrams to a receiver that
// reads them one by one, and ordinary datagrams reach a socket that reads joined runs.
TEST_F(SocketTest, PeersWithoutJoinedRunsSeeTheSameDatagrams)
{
	DatagramSocket s;
	s.Bind(0);
	PlainSocket plain;
	const DatagramList to_plain(loopbackPort(plain.port), RUN_SIZES);
	ASSERT_EQ(s.SendMany(to_plain.list.data(), to_plain.list.size()), RUN_SIZES.size());
	for (const std::vector<u8> &expected : to_plain.bytes)
		EXPECT_EQ(plain.receive(), expected);

	for (const std::vector<u8> &b : to_plain.bytes)
		plain.sendTo(s.GetLocalPort(), b);
	EXPECT_EQ(receiveAll(s, RUN_SIZES.size(), 4), to_plain.bytes);
}

// A joined run read into fewer slots than it holds: the rest waits in the socket, which
// counts as readable, and comes out in order through either read.
TEST_F(SocketTest, JoinedRunOutlastsTheSlotsOfOneRead)
{
	DatagramSocket receiver, sender;
	receiver.Bind(0);
	sender.Bind(0);
	const DatagramList sent(loopbackPort(receiver.GetLocalPort()), RUN_SIZES);
	ASSERT_EQ(sender.SendMany(sent.list.data(), sent.list.size()), RUN_SIZES.size());

	std::vector<std::vector<u8>> got = receiveAll(receiver, 1, 1);
	EXPECT_TRUE(receiver.WaitForData(0));
	char buffer[1000];
	Address from;
	const s32 size = receiver.Receive(from, buffer, sizeof(buffer));
	ASSERT_GE(size, 0);
	got.emplace_back(buffer, buffer + size);
	EXPECT_EQ(from, loopbackPort(sender.GetLocalPort()));
	for (const std::vector<u8> &b : receiveAll(receiver, RUN_SIZES.size() - 2, 1))
		got.push_back(b);
	EXPECT_EQ(got, sent.bytes);
	EXPECT_FALSE(receiver.WaitForData(0));
}

namespace
{
// Refuses every segmented send, as a system without segmentation does.
class RefusingSegmentsSocket : public DatagramSocket
{
public:
	int sendMessages(mmsghdr *messages, u32 count) override
	{
		if (messages[0].msg_hdr.msg_controllen > 0) {
			refused++;
			errno = EIO;
			return -1;
		}
		u32 plain = 1;
		while (plain < count && messages[plain].msg_hdr.msg_controllen == 0)
			plain++;
		return DatagramSocket::sendMessages(messages, plain);
	}
	int refused = 0;
};
} // namespace

TEST_F(SocketTest, RefusedSegmentedSendFallsBackToSingleDatagrams)
{
	DatagramSocket receiver;
	receiver.Bind(0);
	RefusingSegmentsSocket sender;
	sender.Bind(0);
	const DatagramList sent(loopbackPort(receiver.GetLocalPort()), RUN_SIZES);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(sender.SendMany(sent.list.data(), sent.list.size()), RUN_SIZES.size());
		EXPECT_EQ(receiveAll(receiver, RUN_SIZES.size(), 3), sent.bytes) << round;
	}
	// Once refused, the socket stops asking.
	EXPECT_EQ(sender.refused, 1);
}

extern "C" void ignoreSignal(int) {}

// The signal that stops the server cleanly must not end the connection thread.
TEST_F(SocketTest, SignalDuringWaitCountsAsNoData)
{
	struct sigaction action = {}, previous = {};
	action.sa_handler = ignoreSignal;
	sigemptyset(&action.sa_mask);
	action.sa_flags = 0; // no SA_RESTART: the wait sees EINTR
	ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

	DatagramSocket s;
	s.Bind(0);
	struct Outcome {
		bool readable = true;
		bool threw = false;
		std::string log;
	};
	std::promise<Outcome> promise;
	std::future<Outcome> future = promise.get_future();
	std::thread waiter([&] {
		Outcome o;
		DstreamCapture capture;
		try {
			o.readable = s.WaitForData(20000);
		} catch (...) {
			o.threw = true;
		}
		o.log = capture.text();
		promise.set_value(o);
	});
	// The signal may come before the wait begins, so repeat it until the wait returns.
	const auto deadline = std::chrono::steady_clock::now() + 5s;
	while (future.wait_for(10ms) != std::future_status::ready &&
	       std::chrono::steady_clock::now() < deadline)
		pthread_kill(waiter.native_handle(), SIGUSR1);
	if (future.wait_for(0s) != std::future_status::ready)
		wakeUp(s);
	waiter.join();
	sigaction(SIGUSR1, &previous, nullptr);

	Outcome o = future.get();
	EXPECT_FALSE(o.threw);
	EXPECT_FALSE(o.readable);
	const std::string handle = std::to_string(s.GetHandle());
	EXPECT_EQ(o.log, handle + ": Select failed: " + strerror(EINTR) + "\n" + handle +
	                     ": WSAGetLastError()=" + std::to_string(EINTR) + "\n" +
	                     "WARNING: Ignoring WSAEINTR.\n");
}

namespace
{
// Takes the queued datagrams away between the wait and the read, as the kernel does with
// a datagram whose checksum fails.
class DrainingSocket : public DatagramSocket
{
public:
	bool WaitForData(s32 ms) override
	{
		const bool readable = DatagramSocket::WaitForData(ms);
		char buf[64];
		while (recv(GetHandle(), buf, sizeof(buf), MSG_DONTWAIT) >= 0) {
		}
		return readable;
	}
};
} // namespace

TEST_F(SocketTest, DatagramVanishingAfterWaitDoesNotBlockRead)
{
	DrainingSocket s;
	s.Bind(0);
	s.setTimeoutMs(RECEIVE_DEADLINE_MS);
	s.Send(loopbackPort(s.GetLocalPort()), "gone", 4);
	std::future<s32> result = std::async(std::launch::async, [&s] {
		char buf[16];
		Address sender;
		return s.Receive(sender, buf, sizeof(buf));
	});
	if (result.wait_for(std::chrono::milliseconds(2 * RECEIVE_DEADLINE_MS)) !=
	    std::future_status::ready) {
		ADD_FAILURE() << "Receive blocked after its wait";
		wakeUp(s);
	}
	EXPECT_EQ(result.get(), -1);
}
