// One reliable UDP endpoint with its own worker thread: it serves a port or connects to one
// server, paces and acknowledges what it sends, and reorders and reassembles what arrives.
// Owners talk to it through queued commands, Receive and a PeerHandler.
#pragma once

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "network/conexceptions.h"
#include "network/mutexedqueue.h"
#include "network/packet.h"
#include "network/packetbuffer.h"
#include "network/peer.h"
#include "network/socket.h"
#include "util/irrlichttypes.h"
#include "util/jthread.h"
#include "util/pointer.h"
#include "util/thread.h"

namespace con
{

// Per channel of a peer: the most bytes its incoming reliables and splits may hold, counted
// with their structures. A largest message in the sender's chunks fits, with 1 MiB to spare
// for reordering (21.7 MiB).
constexpr u64 MAX_CHANNEL_INCOMING_BYTES =
    (u64)MAX_MESSAGE_SIZE + (u64)MAX_RELIABLE_CHUNK_COUNT * CHUNK_ACCOUNTING_OVERHEAD + 1024 * 1024;
// All peers together (87 MiB): more than one peer can fill (three channels), so a single
// hostile sender meets its channel budget first, while a handful of addresses cannot
// exhaust memory.
constexpr u64 MAX_CONNECTION_INCOMING_BYTES = 4 * MAX_CHANNEL_INCOMING_BYTES;
// Datagrams one pass takes from the socket at most (a few milliseconds of work), so that a
// flood still leaves every pass its commands, sending, resends, pings and time-outs; what
// remains waits for the next pass.
constexpr u32 MAX_DATAGRAMS_PER_PASS = 1000;
// Datagrams one socket call reads or writes at most: a full window on every channel of a
// few peers, so one call usually takes a whole burst.
constexpr u32 RECEIVE_BATCH = 32;
constexpr u32 SEND_BATCH = 64;
// Unacknowledged reliables per channel that hold back the channel's queued packets.
constexpr u32 RELIABLE_WINDOW = 5;
constexpr f32 PING_INTERVAL = 5.0f;
// Upper bound of a peer's send-rate limit, datagrams per second.
constexpr f32 MAX_SEND_RATE = 110.0f;
// Longest step a pass counts, in seconds; a stalled process gets no burst or mass time-out.
constexpr f32 MAX_PASS_DTIME = 0.1f;
// Burst credit, in packets, a quiet peer can save up.
constexpr f32 MAX_BURST_PACKETS = 10.0f;

// How far ahead of the next expected number a reliable packet may be buffered on a
// connection with this timeout (seconds). Buffered packets are acknowledged and so leave
// the sender's window: while one packet is lost, a sender keeps sending until that packet
// times out. The bound is what it can send in that time at the highest rate, with its
// burst, window and pings.
u16 maxReliableAhead(f32 timeout);

// The platform's wrapping millisecond tick count and sleep; tests put a fake in its place.
class IConnectionClock
{
public:
	virtual ~IConnectionClock() = default;
	virtual u32 tickMs() = 0;
	virtual void sleepMs(u32 ms) = 0;
};

// porting::tickMs and porting::sleepMs.
std::shared_ptr<IConnectionClock> systemClock();

// How a connection is built. The defaults are the real socket, clock and thread.
struct ConnectionOptions {
	std::unique_ptr<IDatagramSocket> socket; // null: a new DatagramSocket
	std::shared_ptr<IConnectionClock> clock; // null: systemClock()
	// False: no thread is started and the owner drives the connection with runPass().
	bool start_thread = true;
	// Benchmarks only: lifts the per-peer rate limit and its burst cap; the window stays.
	bool unlimited_rate = false;
};

enum ConnectionCommandType {
	CONNCMD_NONE = 0,
	CONNCMD_SERVE = 1,
	CONNCMD_CONNECT = 2,
	CONNCMD_DISCONNECT = 3,
	CONNCMD_SEND = 4,
	CONNCMD_SEND_TO_ALL = 5,
	CONNCMD_DELETE_PEER = 6,
};

// One request queued by an owner for the connection thread; fields the type does not use
// keep their defaults.
struct ConnectionCommand {
	ConnectionCommandType type = CONNCMD_NONE;
	u16 port = 0;
	Address address;
	u16 peer_id = PEER_ID_INEXISTENT;
	u8 channelnum = 0;
	SharedBuffer<u8> data;
	bool reliable = false;
	// Set for CONNCMD_SERVE: the caller waits on it for the outcome of the bind.
	std::shared_ptr<std::promise<void>> done;
};

enum ConnectionEventType {
	CONNEVENT_NONE = 0, // never queued
	CONNEVENT_DATA_RECEIVED = 1,
	CONNEVENT_PEER_ADDED = 2,
	CONNEVENT_PEER_REMOVED = 3,
};

// One report from the connection thread to the owner.
struct ConnectionEvent {
	ConnectionEventType type = CONNEVENT_NONE;
	u16 peer_id = PEER_ID_INEXISTENT;
	SharedBuffer<u8> data;
	bool timeout = false;
	Address address;
};

// Bytes a queued body keeps free in front of it, so that a reliable one becomes its own
// datagram once its headers are written there.
constexpr u32 OUTGOING_HEADROOM = RELIABLE_DATAGRAM_HEADERS;

// A body waiting for its send slot. `order` is its place in the one queue order that the
// per-peer, per-channel queues keep between them.
struct OutgoingPacket {
	u16 peer_id = PEER_ID_INEXISTENT;
	u8 channelnum = 0;
	// OUTGOING_HEADROOM bytes, then the body; held by this packet alone.
	SharedBuffer<u8> data;
	bool reliable = false;
	u64 order = 0;
};

// A vector allocator whose resize leaves new bytes unwritten, for a buffer whose owner
// fills every byte it grows by.
template <typename T> struct UninitialisedAllocator : std::allocator<T> {
	template <typename U> struct rebind {
		using other = UninitialisedAllocator<U>;
	};
	template <typename U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
	template <typename U, typename... Args> void construct(U *p, Args &&...args)
	{
		::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
	}
};

// Implemented by the connection's owner; called on the thread that calls Receive.
class PeerHandler
{
public:
	virtual ~PeerHandler() = default;
	// `peer` is a temporary holding only id and address; it dies when the call returns.
	virtual void peerAdded(Peer *peer) = 0;
	virtual void deletingPeer(Peer *peer, bool timeout) = 0;
};

class Connection : public SimpleThread
{
public:
	// `timeout` in seconds; `handler` may be null and must outlive the connection.
	// Starts the connection thread.
	Connection(u32 protocol_id, f32 timeout, PeerHandler *handler);
	Connection(u32 protocol_id, f32 timeout, PeerHandler *handler, ConnectionOptions options);
	// Stops the thread; pending commands and events are dropped and no DISCO is sent.
	~Connection() override;
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;

	// Binds `port` on the connection thread and becomes peer 1. Returns once the bind was
	// tried; a failed bind throws SocketException "Failed to bind socket" here, and the
	// connection stays as it was. Without the thread, the commands queued so far (this
	// one last) are carried out here.
	void Serve(u16 port);
	// Queued: adds the server as peer 1 and sends it the empty first message. At most once.
	void Connect(Address address);
	// Under the peer-table lock: the only peer is 1 and the server has given us an id.
	bool IsConnected();
	// Queued: one unreliable DISCO to every peer; the table is not changed.
	void Disconnect();
	// Waits up to the receive timeout for data, calling the handler for peer changes on
	// the way. Returns the size written to `data`; throws NoIncomingDataException.
	u32 Receive(u16 &peer_id, SharedBuffer<u8> &data);
	// Queued copies. A channel of 3 or more fails an assertion; a payload over
	// MAX_MESSAGE_SIZE is refused here with an error-log line, and nothing is queued.
	void Send(u16 peer_id, u8 channelnum, SharedBuffer<u8> data, bool reliable);
	void SendToAll(u8 channelnum, SharedBuffer<u8> data, bool reliable);
	// Queued: removes the peer (PEER_REMOVED, timeout false) and sends it nothing.
	void DeletePeer(u16 peer_id);
	// Both under the peer-table lock; unknown ids throw PeerNotFoundException.
	Address GetPeerAddress(u16 peer_id);
	f32 GetPeerAvgRTT(u16 peer_id); // seconds, -1 before the first timed acknowledgement
	// Receive's wait in milliseconds; safe from any thread.
	void setTimeoutMs(int timeout) { m_receive_timeout_ms.store(timeout); }
	// "con(<socket handle>/<own peer id>)".
	std::string getDesc();

	// One pass of the connection thread: time-outs, commands, paced sending, receiving.
	// A pass carries out the commands queued before it began; those queued meanwhile (also
	// by the pass itself, such as Connect's first message) wait for the next one.
	// Only for connections built without their thread, on one thread at a time.
	void runPass();

	// Figures for benchmarks: the peer's current send-rate limit (datagrams/s, under the
	// peer-table lock; PeerNotFoundException when unknown) and the resends so far.
	f32 GetPeerRateLimit(u16 peer_id);
	u64 getResendCount() const { return m_resend_count.load(); }

protected:
	void *Thread() override;

private:
	// Per peer: the peer and its queued packets, one queue per channel.
	struct PeerEntry {
		std::unique_ptr<Peer> peer;
		std::deque<OutgoingPacket> outgoing[CHANNEL_COUNT];
	};
	using PeerMap = std::map<u16, PeerEntry>;

	// Events wait in m_pending_events until flushOutput, so that the owner is woken once
	// for all that one batch of datagrams brought.
	void putEvent(ConnectionEvent e);
	// Sends the send batch, then hands the pending events to the owner.
	void flushOutput();
	void putCommand(ConnectionCommand c);

	void processCommands();
	void processCommand(ConnectionCommand &c);
	void serve(u16 port);
	void connect(const Address &address);
	void disconnect();
	void send(u16 peer_id, u8 channelnum, const SharedBuffer<u8> &data, bool reliable);
	void sendToAll(u8 channelnum, const SharedBuffer<u8> &data, bool reliable);
	void sendAsPacket(u16 peer_id, u8 channelnum, SharedBuffer<u8> data, bool reliable);
	void sendOutgoing(f32 dtime);
	void sendQueued(OutgoingPacket packet);
	void sendReliable(Channel &channel, BufferedPacket packet, u16 seqnum);
	u32 packetsAllowed(Peer &peer, f32 dtime) const;
	void rawSendAsPacket(u16 peer_id, u8 channelnum, ByteRange body, bool reliable);
	void rawSend(const BufferedPacket &packet);
	// Room for one datagram of `size` bytes at the end of the send batch, to be filled
	// before the next call; the batch goes out when full and at the end of every step.
	u8 *queueDatagram(const Address &destination, u32 size);
	void flushSends();

	void receive();
	bool handleDatagram(const IncomingDatagram &d, u16 &peer_id, u8 &channelnum);
	u16 findPeerByAddress(const Address &sender);
	u16 createPeer(const Address &sender);
	Peer &insertPeer(u16 peer_id, const Address &address);
	void deliverFromBuffers(u16 peer_id, u8 channelnum);
	// What processing one body came to: a payload for the owner, nothing (silently
	// consumed or invalid and dropped), or a peer that broke the limits.
	struct Processed {
		enum Outcome { DATA, SILENT, INVALID, VIOLATION };
		Outcome outcome = SILENT;
		SharedBuffer<u8> payload;
		const char *reason = "";

		static Processed data(SharedBuffer<u8> p) { return {DATA, std::move(p), ""}; }
		static Processed silent(const char *why) { return {SILENT, {}, why}; }
		static Processed invalid(const char *why) { return {INVALID, {}, why}; }
		static Processed violation(const char *why) { return {VIOLATION, {}, why}; }
	};

	// Runs one body through processPacket, queues what it yields and removes a peer
	// that broke the limits.
	// Bodies are read in place (a receive slot, a stored datagram); what is kept is copied.
	// `peer` may be gone when it returns.
	void processAndDeliver(Peer &peer, u8 channelnum, ByteRange body, bool reliable);
	Processed processPacket(Peer &peer, u8 channelnum, ByteRange body, bool reliable);
	Processed processControl(Peer &peer, u8 channelnum, ByteRange body);
	Processed processSplit(Peer &peer, u8 channelnum, ByteRange body, bool reliable);
	Processed processReliable(Peer &peer, u8 channelnum, ByteRange body);
	// Makes room by discarding unreliable splits, the channel's and then (for the
	// connection-wide budget) the oldest of all peers, then by removing the peer holding
	// the most. False when `peer` itself is over its channel budget or is the one to go.
	bool withinIncomingBudget(Peer &peer, Channel &channel);
	bool withinConnectionBudget(u16 current_peer);
	u64 incomingBytesOfAllPeers() const;
	bool discardOldestUnreliableSplitOfAllPeers();
	u16 heaviestIncomingPeer() const;

	void runTimeouts(f32 dtime);
	bool runChannelTimeouts(Peer &peer, u8 channelnum, f32 dtime, f32 resend_timeout);

	Peer *getPeerNoEx(u16 peer_id);
	// Throws PeerNotFoundException.
	Peer &getPeer(u16 peer_id);
	bool deletePeer(u16 peer_id, bool timeout);
	void removeViolator(u16 peer_id, const char *reason);

	MutexedQueue<ConnectionEvent> m_event_queue;
	std::vector<ConnectionEvent> m_pending_events;
	MutexedQueue<ConnectionCommand> m_command_queue;
	u32 m_protocol_id;
	u32 m_max_packet_size = MAX_PACKET_SIZE;
	f32 m_timeout;
	std::unique_ptr<IDatagramSocket> m_socket;
	std::shared_ptr<IConnectionClock> m_clock;
	std::atomic<u16> m_peer_id{PEER_ID_INEXISTENT};
	PeerMap m_peers;
	// Address and port -> id, for senders that have no id yet.
	std::map<u64, u16> m_peer_ids_by_address;
	JMutex m_peers_mutex;
	PeerHandler *m_handler;
	std::atomic<int> m_receive_timeout_ms{0};

	u16 m_max_reliable_ahead;
	bool m_threaded;
	bool m_unlimited_rate;
	u32 m_last_tick;
	u64 m_next_order = 0;
	// Every id from 2 up to (not including) this one is taken.
	u32 m_free_id_hint = PEER_ID_SERVER + 1;
	std::atomic<u64> m_resend_count{0};
	// RECEIVE_BATCH slots of the largest datagram read, over one array left uninitialised,
	// so only the pages datagrams fill are ever touched.
	std::unique_ptr<u8[]> m_receive_memory;
	std::vector<IncomingDatagram> m_receive_slots;
	// Datagrams waiting for the next flush: where each goes and where its bytes lie.
	struct QueuedSend {
		Address destination;
		size_t offset;
		u32 size;
	};
	std::vector<QueuedSend> m_sends;
	std::vector<u8, UninitialisedAllocator<u8>> m_send_bytes;
	std::vector<OutgoingDatagram> m_send_list;
	// Scratch of send(): the packets one message is cut into, kept for its capacity.
	std::vector<SharedBuffer<u8>> m_split_scratch;
	// Scratch of sendOutgoing(): the heads of the waiting channel queues.
	struct QueueHead {
		u64 order;
		u16 peer_id;
		u8 channelnum;
		bool operator>(const QueueHead &other) const { return order > other.order; }
	};
	std::vector<QueueHead> m_queue_heads;
};

} // namespace con
