// A lossy UDP relay for end-to-end transport tests: it binds an ephemeral port on 127.0.0.1
// and forwards between the first client that writes to it and one server port, dropping,
// duplicating, reordering and delaying datagrams from a seeded generator per direction.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "util/irrlichttypes.h"

struct ProxyFaults {
	double loss = 0.0;        // chance a datagram is dropped
	double duplication = 0.0; // chance a forwarded datagram is sent twice
	double reorder = 0.0;     // chance a datagram is held back behind later ones
	u32 max_delay_ms = 0;     // each datagram waits 0..max_delay_ms before it leaves
};

struct ProxyCounts {
	u64 forwarded = 0; // datagrams sent on, duplicates included
	u64 dropped = 0;
	u64 duplicated = 0;
	u64 reordered = 0;
};

class UdpProxy
{
public:
	// Starts relaying at once. It stops by itself `lifetime` after construction, or on
	// destruction, whichever comes first. The seed is printed to standard output.
	UdpProxy(u16 server_port, const ProxyFaults &to_server, const ProxyFaults &to_client,
	         u32 seed, std::chrono::milliseconds lifetime);
	~UdpProxy();
	UdpProxy(const UdpProxy &) = delete;
	UdpProxy &operator=(const UdpProxy &) = delete;

	u16 port() const { return m_port; }
	// Stops relaying now; nothing is forwarded afterwards.
	void stop();
	ProxyCounts toServer() const;
	ProxyCounts toClient() const;

private:
	struct Pending {
		std::chrono::steady_clock::time_point due;
		u64 sequence;
		bool to_server;
		std::vector<u8> bytes;
	};
	struct Direction {
		ProxyFaults faults;
		std::mt19937 random;
		ProxyCounts counts;
	};

	void run();
	void relay(std::vector<u8> bytes, bool to_server);
	void flushDue();
	void sendTo(bool to_server, const std::vector<u8> &bytes);

	int m_socket = -1;
	u16 m_port = 0;
	u16 m_server_port;
	u16 m_client_port = 0;
	std::chrono::steady_clock::time_point m_deadline;
	Direction m_dirs[2]; // 0: to the client, 1: to the server
	std::vector<Pending> m_pending;
	u64 m_sequence = 0;
	mutable std::mutex m_mutex;
	std::atomic<bool> m_stop{false};
	std::thread m_thread;
};
