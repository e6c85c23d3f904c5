/*
 * Carries messages between peers over datagrams, with splitting, acknowledgement, resending and
 * pacing. Owner calls mostly queue commands and pop events; runPass does the work, on the
 * connection thread or, when none is started, for whoever calls it. A message goes from Send
 * through send and sendAsPacket into a per-channel queue, from which sendOutgoing moves it into
 * the datagram batch. Incoming datagrams pass through handleDatagram and processPacket and surface
 * as events in Receive. Only the connection side changes the peer table, so it reads without
 * m_peers_mutex and locks for changes; the owner's reads lock too.
 */
#include "network/connection.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>

#include "util/debug.h"
#include "util/log.h"
#include "util/porting.h"
#include "util/serialize.h"

namespace con
{

namespace
{

// Socket wait per pass: what paces an idle connection thread.
constexpr s32 SOCKET_WAIT_MS = 5;
// Largest datagram read: the largest payload of one ORIGINAL plus the base header.
constexpr u32 RECEIVE_BUFFER_SIZE = 100000 + BASE_HEADER_SIZE;
// Lower ids are not handed to clients, so deletePeer leaves the free-id hint alone when one of
// them goes.
constexpr u16 FIRST_CLIENT_PEER_ID = 2;

class SystemClock : public IConnectionClock
{
public:
	u32 tickMs() override { return porting::tickMs(); }
	void sleepMs(u32 ms) override { porting::sleepMs(ms); }
};

// Packs address and port into one key: address 0x7F000001 with port 0x7530 gives 0x7F0000017530.
// The widening to u64 has to come before the shift, or the upper half of the address would be
// lost.
u64 addressKey(const Address &a)
{
	return ((u64)a.getAddress() << 16) | a.getPort();
}

SharedBuffer<u8> copyOf(const SharedBuffer<u8> &data)
{
	return SharedBuffer<u8>(*data, data.getSize());
}

// A control body built in place: the two type bytes and, for some types, a u16.
struct ControlBody {
	explicit ControlBody(ControlType type) : bytes{TYPE_CONTROL, type} {}
	ControlBody(ControlType type, u16 value) : ControlBody(type)
	{
		// The value follows the two type bytes, and size grows with it; a body without a value
		// keeps size at CONTROL_HEADER_SIZE, so the spare bytes are not sent.
		writeU16(bytes + CONTROL_HEADER_SIZE, value);
		size += 2;
	}
	// Points into this object, so the range is good only while the body lives. A temporary passed
	// straight to rawSendAsPacket lasts until that call returns.
	ByteRange range() const { return {bytes, size}; }
	// The body as the send queues hold it, after OUTGOING_HEADROOM free bytes.
	SharedBuffer<u8> queuedBody() const
	{
		SharedBuffer<u8> b = SharedBuffer<u8>::uninitialised(OUTGOING_HEADROOM + size);
		memcpy(&b[OUTGOING_HEADROOM], bytes, size);
		return b;
	}

	u8 bytes[CONTROL_HEADER_SIZE + 2];
	u32 size = CONTROL_HEADER_SIZE;
};

// Takes the id and address out of the peer, so the event stays usable after deletePeer has
// destroyed it.
ConnectionEvent peerEvent(ConnectionEventType type, const Peer &peer, bool timeout)
{
	ConnectionEvent e;
	e.type = type;
	e.peer_id = peer.id;
	e.address = peer.address;
	e.timeout = timeout;
	return e;
}

// The real clock leaves the waits to the queue, which ends one early when an event arrives.
MutexedQueue<ConnectionEvent>::Sleeper clockSleeper(ConnectionOptions &options)
{
	if (!options.clock) {
		options.clock = systemClock();
		return {};
	}
	// The lambda holds its own shared_ptr, which keeps the clock alive for as long as the queue
	// keeps the sleeper.
	std::shared_ptr<IConnectionClock> clock = options.clock;
	return [clock](u32 ms) { clock->sleepMs(ms); };
}

std::unique_ptr<IDatagramSocket> socketOrDefault(std::unique_ptr<IDatagramSocket> socket)
{
	if (!socket)
		socket = std::make_unique<DatagramSocket>();
	socket->setTimeoutMs(SOCKET_WAIT_MS);
	return socket;
}

} // namespace

// Upper bound on how far ahead of the next expected number a reliable may run within one time-out.
// It adds up the paced packets at full rate, one burst, a full window already in flight and the
// pings, which take sequence numbers without using send credit. processReliable treats a greater
// distance as a violation.
u16 maxReliableAhead(f32 timeout)
{
	// A negative or NaN time-out fails the comparison and counts as zero, which keeps the
	// conversion to u16 below in range.
	const f32 seconds = timeout > 0 ? timeout : 0;
	const f32 packets = std::ceil(MAX_SEND_RATE * seconds) + MAX_BURST_PACKETS +
	                    RELIABLE_WINDOW + std::ceil(seconds / PING_INTERVAL) + 1;
	// Beyond half the sequence space "ahead" and "old" can no longer be told apart.
	return packets < 32767 ? (u16)packets : 32767;
}

std::shared_ptr<IConnectionClock> systemClock()
{
	static const std::shared_ptr<IConnectionClock> clock = std::make_shared<SystemClock>();
	return clock;
}

Connection::Connection(u32 protocol_id, f32 timeout, PeerHandler *handler)
    : Connection(protocol_id, timeout, handler, ConnectionOptions())
{
}

// clockSleeper fills in the default clock before m_clock, declared later, copies it.
Connection::Connection(u32 protocol_id, f32 timeout, PeerHandler *handler,
                       ConnectionOptions options)
    : m_event_queue(clockSleeper(options)), m_protocol_id(protocol_id), m_timeout(timeout),
      m_socket(socketOrDefault(std::move(options.socket))), m_clock(options.clock),
      m_handler(handler), m_max_reliable_ahead(maxReliableAhead(timeout)),
      m_threaded(options.start_thread), m_unlimited_rate(options.unlimited_rate),
      m_last_tick(m_clock->tickMs()),
      m_receive_memory(new u8[(size_t)RECEIVE_BATCH * RECEIVE_BUFFER_SIZE]),
      m_receive_slots(RECEIVE_BATCH)
{
	// All slots share one allocation, each owning an equal slice. The bytes of a slot last only
	// until the next ReceiveMany, so whatever is kept longer has to be copied out.
	for (u32 i = 0; i < RECEIVE_BATCH; i++) {
		m_receive_slots[i].data = m_receive_memory.get() + (size_t)i * RECEIVE_BUFFER_SIZE;
		m_receive_slots[i].capacity = RECEIVE_BUFFER_SIZE;
	}
	// Started last, because the thread begins running passes over the members set up above.
	if (m_threaded)
		Start();
}

Connection::~Connection()
{
	// The thread has to be gone before the members it works on are destroyed.
	if (m_threaded)
		stopAndWait();
}

void *Connection::Thread()
{
	runThreadBody(
	    "Connection", nullptr,
	    [this] {
		    // Taken again here so that the time between construction and the thread's first pass
		    // does not count towards any timer.
		    m_last_tick = m_clock->tickMs();
		    while (getRunFlag())
			    runPass();
	    },
	    LOGLEVEL_VERBOSE);
	return nullptr;
}

// One round of work. Time-outs come first, so commands no longer reach peers that have just
// expired; commands come before sendOutgoing, so a message queued now can leave in the same pass;
// receive comes last because it is the step that waits.
void Connection::runPass()
{
	// Across the wrap, a last tick of 4294967290 and a current one of 10 differ by 16, which gives
	// a dtime of 0.016.
	const u32 now = m_clock->tickMs();
	// Unsigned difference: right across the wrap of the tick count.
	f32 dtime = (u32)(now - m_last_tick) / 1000.0f;
	m_last_tick = now;
	// Limits what a single pass can add to the timers and the send credit after the thread has
	// been held up.
	if (dtime > MAX_PASS_DTIME)
		dtime = MAX_PASS_DTIME;
	runTimeouts(dtime);
	processCommands();
	sendOutgoing(dtime);
	// Resends, pings, goodbyes, paced packets and events leave together, before the wait.
	flushOutput();
	receive();
}

// Owner side: queued commands, Receive and the locked reads.

void Connection::putCommand(ConnectionCommand c)
{
	m_command_queue.push_back(std::move(c));
}

// Blocks until the bind has been tried. The promise carries a SocketException from the connection
// thread to this caller, where get() rethrows it.
void Connection::Serve(u16 port)
{
	ConnectionCommand c;
	c.type = CONNCMD_SERVE;
	c.port = port;
	c.done = std::make_shared<std::promise<void>>();
	std::future<void> bound = c.done->get_future();
	putCommand(std::move(c));
	// Without a thread nobody else would fulfil the promise, and get() below would wait forever.
	if (!m_threaded) {
		processCommands();
		flushOutput();
	}
	bound.get();
}

void Connection::Connect(Address address)
{
	ConnectionCommand c;
	c.type = CONNCMD_CONNECT;
	c.address = address;
	putCommand(std::move(c));
}

void Connection::Disconnect()
{
	ConnectionCommand c;
	c.type = CONNCMD_DISCONNECT;
	putCommand(std::move(c));
}

void Connection::Send(u16 peer_id, u8 channelnum, SharedBuffer<u8> data, bool reliable)
{
	// Checked on the caller's thread, where the mistake was made; the command itself only runs
	// later.
	ASSERT(channelnum < 3);
	if (data.getSize() > MAX_MESSAGE_SIZE) {
		errorstream << getDesc() << ": Send(): refusing a message of " << data.getSize()
		            << " bytes, more than " << MAX_MESSAGE_SIZE << std::endl;
		return;
	}
	ConnectionCommand c;
	c.type = CONNCMD_SEND;
	c.peer_id = peer_id;
	c.channelnum = channelnum;
	c.data = copyOf(data);
	c.reliable = reliable;
	putCommand(std::move(c));
}

void Connection::SendToAll(u8 channelnum, SharedBuffer<u8> data, bool reliable)
{
	ASSERT(channelnum < 3);
	if (data.getSize() > MAX_MESSAGE_SIZE) {
		errorstream << getDesc() << ": SendToAll(): refusing a message of "
		            << data.getSize() << " bytes, more than " << MAX_MESSAGE_SIZE
		            << std::endl;
		return;
	}
	ConnectionCommand c;
	c.type = CONNCMD_SEND_TO_ALL;
	c.channelnum = channelnum;
	c.data = copyOf(data);
	c.reliable = reliable;
	putCommand(std::move(c));
}

void Connection::DeletePeer(u16 peer_id)
{
	ConnectionCommand c;
	c.type = CONNCMD_DELETE_PEER;
	c.peer_id = peer_id;
	putCommand(std::move(c));
}

// Returns the next message and, on the way, runs the handler for peer events on the calling
// thread. Each round waits afresh, so a call that meets peer events can last longer than one
// receive time-out. Without a handler those events are dropped.
u32 Connection::Receive(u16 &peer_id, SharedBuffer<u8> &data)
{
	for (;;) {
		ConnectionEvent e;
		try {
			// A negative setting would turn into a huge unsigned wait, so it counts as no wait.
			const int wait = m_receive_timeout_ms.load();
			e = m_event_queue.popFront(wait > 0 ? (u32)wait : 0);
		} catch (ItemNotFoundException &) {
			throw NoIncomingDataException("No incoming data");
		}
		if (e.type == CONNEVENT_DATA_RECEIVED) {
			peer_id = e.peer_id;
			data = std::move(e.data);
			return data.getSize();
		}
		// The handler gets a stand-in: the real peer may be gone by now.
		Peer peer(e.peer_id, e.address);
		if (!m_handler)
			continue;
		if (e.type == CONNEVENT_PEER_ADDED)
			m_handler->peerAdded(&peer);
		else if (e.type == CONNEVENT_PEER_REMOVED)
			m_handler->deletingPeer(&peer, e.timeout);
	}
}

// True only for a client whose server has assigned it an id. A serving connection with one client
// fails the test, since that client's key is not PEER_ID_SERVER.
bool Connection::IsConnected()
{
	JMutexAutoLock lock(m_peers_mutex);
	return m_peers.size() == 1 && m_peers.begin()->first == PEER_ID_SERVER &&
	       m_peer_id.load() != PEER_ID_INEXISTENT;
}

// This and the two getters below return values, not references: the peer may be deleted as soon as
// the lock is released. An unknown id throws PeerNotFoundException.
Address Connection::GetPeerAddress(u16 peer_id)
{
	JMutexAutoLock lock(m_peers_mutex);
	return getPeer(peer_id).address;
}

f32 Connection::GetPeerAvgRTT(u16 peer_id)
{
	JMutexAutoLock lock(m_peers_mutex);
	return getPeer(peer_id).avg_rtt;
}

f32 Connection::GetPeerRateLimit(u16 peer_id)
{
	JMutexAutoLock lock(m_peers_mutex);
	return getPeer(peer_id).max_packets_per_second;
}

std::string Connection::getDesc()
{
	return "con(" + std::to_string(m_socket->GetHandle()) + "/" +
	       std::to_string(m_peer_id.load()) + ")";
}

// Commands, on the connection thread.

void Connection::processCommands()
{
	// Only what was queued before the pass began; later commands wait for the next pass,
	// so that callers queuing faster than this thread works cannot hold it here forever.
	for (u32 n = m_command_queue.size(); n > 0; n--) {
		ConnectionCommand c = m_command_queue.popFront();
		processCommand(c);
	}
}

void Connection::processCommand(ConnectionCommand &c)
{
	switch (c.type) {
	case CONNCMD_NONE:
		return;
	case CONNCMD_SERVE:
		// With a promise, a failed bind goes to the waiting caller and this thread carries on;
		// without one there is nobody to tell, so the exception propagates.
		try {
			serve(c.port);
		} catch (SocketException &) {
			if (!c.done)
				throw;
			c.done->set_exception(std::current_exception());
			return;
		}
		if (c.done)
			c.done->set_value();
		return;
	case CONNCMD_CONNECT:
		connect(c.address);
		return;
	case CONNCMD_DISCONNECT:
		disconnect();
		return;
	case CONNCMD_SEND:
		send(c.peer_id, c.channelnum, c.data, c.reliable);
		return;
	case CONNCMD_SEND_TO_ALL:
		sendToAll(c.channelnum, c.data, c.reliable);
		return;
	case CONNCMD_DELETE_PEER:
		deletePeer(c.peer_id, false);
		return;
	}
}

void Connection::serve(u16 port)
{
	// What is waiting goes out from the port it was made on.
	flushSends();
	m_socket->Bind(port);
	// From here on handleDatagram creates peers for unknown senders, which it does only under this
	// id.
	m_peer_id.store(PEER_ID_SERVER);
}

void Connection::connect(const Address &address)
{
	if (m_peers.count(PEER_ID_SERVER))
		throw ConnectionException("Already connected to a server");
	// The peer is in the table before the first message is queued, since send drops messages for
	// ids it cannot find.
	putEvent(peerEvent(CONNEVENT_PEER_ADDED, insertPeer(PEER_ID_SERVER, address), false));
	flushSends();
	m_socket->Bind(0);
	// Has to be PEER_ID_INEXISTENT for the server's SET_PEER_ID to take effect; processControl
	// replaces no other value.
	m_peer_id.store(PEER_ID_INEXISTENT);
	// Makes the server create our peer and answer with our id.
	Send(PEER_ID_SERVER, 0, SharedBuffer<u8>(), true);
}

// Tells each peer goodbye but keeps them in the table. The notices go straight into the datagram
// batch, ahead of packets still waiting in the paced queues, and are not resent if lost.
void Connection::disconnect()
{
	const ControlBody disco(CONTROLTYPE_DISCO);
	for (auto &item : m_peers)
		rawSendAsPacket(item.first, 0, disco.range(), false);
}

// Cuts a message into packets that fit one datagram and queues them on the peer's channel. A
// message for a peer that has gone in the meantime is dropped silently.
void Connection::send(u16 peer_id, u8 channelnum, const SharedBuffer<u8> &data, bool reliable)
{
	ASSERT(channelnum < 3);
	Peer *peer = getPeerNoEx(peer_id);
	if (!peer)
		return;
	// The headers added later have to fit too: a datagram may take m_max_packet_size in total, so
	// a reliable chunk is smaller by one more header.
	u32 chunksize_max = m_max_packet_size - BASE_HEADER_SIZE;
	if (reliable)
		chunksize_max -= RELIABLE_HEADER_SIZE;
	u16 &split_seqnum = peer->channels[channelnum].next_outgoing_split_seqnum;
	m_split_scratch.clear();
	appendAutoSplitPacketsAfter(OUTGOING_HEADROOM, m_split_scratch, data, chunksize_max,
	                            split_seqnum);
	for (SharedBuffer<u8> &packet : m_split_scratch)
		sendAsPacket(peer_id, channelnum, std::move(packet), reliable);
	m_split_scratch.clear();
}

// Splits the message anew for each peer, because split numbers are counted per peer and channel.
// Iterating is fine here, as send only queues and does not touch the table.
void Connection::sendToAll(u8 channelnum, const SharedBuffer<u8> &data, bool reliable)
{
	for (auto &item : m_peers)
		send(item.first, channelnum, data, reliable);
}

// Sending.

void Connection::sendAsPacket(u16 peer_id, u8 channelnum, SharedBuffer<u8> data, bool reliable)
{
	auto it = m_peers.find(peer_id);
	if (it == m_peers.end())
		return;
	OutgoingPacket packet;
	packet.peer_id = peer_id;
	packet.channelnum = channelnum;
	packet.data = std::move(data);
	packet.reliable = reliable;
	// One counter serves all peers and channels, which lets sendOutgoing merge the separate queues
	// back into the order they were filled in.
	packet.order = m_next_order++;
	it->second.outgoing[channelnum].push_back(std::move(packet));
}

// Turns elapsed time into whole packets. At 100 packets per second, a credit of 0.055 s allows 5;
// sendOutgoing then subtracts 0.05 s and the remaining 0.005 s carries over to the next pass.
u32 Connection::packetsAllowed(Peer &peer, f32 dtime) const
{
	if (m_unlimited_rate)
		return INT_MAX;
	peer.sendtime_accu += dtime;
	return (s32)(peer.max_packets_per_second * peer.sendtime_accu);
}

// Merges the channel queues of all peers by their order numbers, within each peer's credit and
// each channel's window. The heap holds at most one entry per queue, its head. With orders 4 and 9
// in one queue and 6 in another, the packets leave as 4, 6, 9.
void Connection::sendOutgoing(f32 dtime)
{
	// The head of every waiting channel queue, earliest queued first; the heap lives in a
	// member so that its memory stays from pass to pass.
	std::vector<QueueHead> &heads = m_queue_heads;
	heads.clear();
	const auto push = [&heads](const QueueHead &head) {
		heads.push_back(head);
		std::push_heap(heads.begin(), heads.end(), std::greater<QueueHead>());
	};
	for (auto &item : m_peers) {
		Peer &peer = *item.second.peer;
		peer.max_num_sent = packetsAllowed(peer, dtime);
		peer.num_sent = 0;
		for (u8 c = 0; c < CHANNEL_COUNT; c++) {
			const std::deque<OutgoingPacket> &queue = item.second.outgoing[c];
			if (!queue.empty())
				push({queue.front().order, item.first, c});
		}
	}
	while (!heads.empty()) {
		std::pop_heap(heads.begin(), heads.end(), std::greater<QueueHead>());
		const QueueHead head = heads.back();
		heads.pop_back();
		// The lookup cannot miss: sending does not remove peers, so each id pushed above is still
		// in the table.
		PeerEntry &entry = m_peers.find(head.peer_id)->second;
		Peer &peer = *entry.peer;
		// Out of credit, or a full window: this queue waits for a later pass.
		if (peer.num_sent >= peer.max_num_sent)
			continue;
		// Checked whatever the head's type, so an unreliable packet waits behind a full window as
		// well and does not overtake. Other channels of the peer go on, as they have their own
		// entries.
		if (peer.channels[head.channelnum].outgoing_reliables.size() >= RELIABLE_WINDOW)
			continue;
		std::deque<OutgoingPacket> &queue = entry.outgoing[head.channelnum];
		OutgoingPacket packet = std::move(queue.front());
		queue.pop_front();
		sendQueued(std::move(packet));
		peer.num_sent++;
		// The queue re-enters the heap under its new head. A queue skipped above is not pushed
		// again and so stays out for the rest of this pass.
		if (!queue.empty())
			push({queue.front().order, head.peer_id, head.channelnum});
	}
	for (auto &item : m_peers) {
		Peer &peer = *item.second.peer;
		if (m_unlimited_rate) {
			peer.sendtime_accu = 0;
			continue;
		}
		peer.sendtime_accu -= (f32)peer.num_sent / peer.max_packets_per_second;
		// Unused credit is capped at the time MAX_BURST_PACKETS packets take, so a long quiet
		// spell does not end in an unbounded burst.
		const f32 burst = MAX_BURST_PACKETS / peer.max_packets_per_second;
		if (peer.sendtime_accu > burst)
			peer.sendtime_accu = burst;
	}
}

void Connection::sendQueued(OutgoingPacket packet)
{
	if (!packet.reliable) {
		rawSendAsPacket(packet.peer_id, packet.channelnum,
		                rangeOf(packet.data).from(OUTGOING_HEADROOM), false);
		return;
	}
	Peer *peer = getPeerNoEx(packet.peer_id);
	if (!peer)
		return;
	// The headers go into the headroom: the queued buffer becomes the datagram, uncopied.
	Channel &channel = peer->channels[packet.channelnum];
	// The number is drawn when the packet leaves, not when it is queued. Pings draw from the same
	// counter in between, and the receiver delivers strictly by number, so a number taken early
	// and held back would stall what follows it.
	const u16 seqnum = channel.next_outgoing_seqnum++;
	writeReliableHeaders(*packet.data, m_protocol_id, m_peer_id.load(), packet.channelnum,
	                     seqnum);
	BufferedPacket datagram(std::move(packet.data));
	datagram.address = peer->address;
	sendReliable(channel, std::move(datagram), seqnum);
}

// Sends now, past the queues, the send credit and the window. Used for control bodies and for
// unreliable packets that sendQueued has already paced.
void Connection::rawSendAsPacket(u16 peer_id, u8 channelnum, ByteRange body, bool reliable)
{
	Peer *peer = getPeerNoEx(peer_id);
	if (!peer)
		return;
	if (!reliable) {
		u8 *datagram = queueDatagram(peer->address, BASE_HEADER_SIZE + body.size);
		writeBaseHeader(datagram, m_protocol_id, m_peer_id.load(), channelnum);
		// An empty body may come with a null pointer, which memcpy must not be given even for zero
		// bytes.
		if (body.size > 0)
			memcpy(datagram + BASE_HEADER_SIZE, body.data, body.size);
		return;
	}
	Channel &channel = peer->channels[channelnum];
	const u16 seqnum = channel.next_outgoing_seqnum++;
	sendReliable(channel,
	             makeReliableDatagram(peer->address, body, seqnum, m_protocol_id,
	                                  m_peer_id.load(), channelnum),
	             seqnum);
}

void Connection::sendReliable(Channel &channel, BufferedPacket packet, u16 seqnum)
{
	// Goes first because it copies the bytes into the batch; the insert below takes the packet
	// away. The stored datagram is what runChannelTimeouts sends again until its acknowledgement
	// removes it.
	rawSend(packet);
	try {
		channel.outgoing_reliables.insert(std::move(packet));
	} catch (AlreadyExistsException &) {
		verbosestream << getDesc()
		              << ": WARNING: Going to send a reliable packet seqnum=" << seqnum
		              << " that is already in outgoing buffer" << std::endl;
	}
}

void Connection::rawSend(const BufferedPacket &packet)
{
	memcpy(queueDatagram(packet.address, packet.data.getSize()), *packet.data,
	       packet.data.getSize());
}

// Reserves room in the batch for the caller to fill. The pointer holds only until the next call,
// since growing m_send_bytes may move it; for the same reason the queue records offsets and not
// addresses.
u8 *Connection::queueDatagram(const Address &destination, u32 size)
{
	if (m_sends.size() >= SEND_BATCH)
		flushSends();
	const size_t offset = m_send_bytes.size();
	m_send_bytes.resize(offset + size);
	m_sends.push_back({destination, offset, size});
	return m_send_bytes.data() + offset;
}

void Connection::flushSends()
{
	if (m_sends.empty())
		return;
	// Offsets become pointers only now, when the byte store has stopped growing.
	m_send_list.clear();
	for (const QueuedSend &q : m_sends)
		m_send_list.push_back({q.destination, m_send_bytes.data() + q.offset, (int)q.size});
	const u32 count = m_send_list.size();
	for (u32 done = 0; done < count; done++) {
		// SendMany reports how many went out before a failure. With five datagrams and the third
		// failing, it returns 2, the loop's increment steps over the third, and the next call gets
		// the last two.
		done += m_socket->SendMany(m_send_list.data() + done, count - done);
		if (done == count)
			break;
		// The failed datagram counts as sent: a reliable one is resent on its time-out.
		verbosestream << "Connection::rawSend(): SendFailedException: "
		              << m_send_list[done].destination.getIPString() << std::endl;
	}
	m_sends.clear();
	m_send_bytes.clear();
}

// Receiving.

void Connection::receive()
{
	// The first read waits the socket's receive wait; later ones take only what is queued.
	for (u32 received = 0; received < MAX_DATAGRAMS_PER_PASS;) {
		m_socket->setTimeoutMs(received == 0 ? SOCKET_WAIT_MS : 0);
		const u32 wanted = std::min(RECEIVE_BATCH, MAX_DATAGRAMS_PER_PASS - received);
		const u32 got = m_socket->ReceiveMany(m_receive_slots.data(), wanted);
		for (u32 i = 0; i < got; i++) {
			u16 peer_id = PEER_ID_INEXISTENT;
			u8 channelnum = 0;
			if (!handleDatagram(m_receive_slots[i], peer_id, channelnum))
				continue;
			// Reliables that waited for this one now go out, before the next datagram.
			deliverFromBuffers(peer_id, channelnum);
		}
		// Acknowledgements and events leave before the next wait.
		flushOutput();
		received += got;
		// A short batch emptied the socket.
		if (got < wanted)
			break;
	}
	m_socket->setTimeoutMs(SOCKET_WAIT_MS);
}

// Checks the header, finds or creates the sending peer and processes the body. True means the
// datagram came from a known peer, not that its body was valid or that the peer still exists
// afterwards.
bool Connection::handleDatagram(const IncomingDatagram &d, u16 &peer_id, u8 &channelnum)
{
	const u8 *datagram = static_cast<const u8 *>(d.data);
	const u32 size = (u32)d.size;
	const Address &sender = d.sender;
	if (size < BASE_HEADER_SIZE || readU32(datagram + OFFSET_PROTOCOL_ID) != m_protocol_id)
		return false;
	peer_id = readU16(datagram + OFFSET_PEER_ID);
	channelnum = datagram[OFFSET_CHANNEL];
	if (channelnum >= CHANNEL_COUNT) {
		verbosestream << getDesc() << ": Receive(): Invalid channel " << (int)channelnum
		              << std::endl;
		return false;
	}
	// A client sends without an id until SET_PEER_ID reaches it. The address lookup ties its
	// further datagrams to the peer made for the first one, where otherwise each would create
	// another.
	if (peer_id == PEER_ID_INEXISTENT) {
		peer_id = findPeerByAddress(sender);
		if (peer_id != PEER_ID_INEXISTENT)
			verbosestream << "WARNING: Assuming unknown peer to be peer_id=" << peer_id
			              << std::endl;
	}
	if (peer_id == PEER_ID_INEXISTENT) {
		// Only a serving connection hands out ids; a client ignores strangers.
		if (m_peer_id.load() != PEER_ID_SERVER)
			return false;
		peer_id = createPeer(sender);
		if (peer_id == PEER_ID_INEXISTENT)
			return false;
	}
	Peer *peer = getPeerNoEx(peer_id);
	if (!peer) {
		verbosestream << getDesc() << ": Receive(): Peer not found" << std::endl;
		return false;
	}
	// The id in the header is only the sender's claim; it counts when the datagram also comes from
	// the address recorded for that peer.
	if (peer->address != sender) {
		verbosestream << "Peer " << peer_id << " sending from different address. Ignoring."
		              << std::endl;
		return false;
	}
	// Reset only after the address check, so datagrams from elsewhere cannot keep a silent peer
	// from timing out.
	peer->timeout_counter = 0;
	processAndDeliver(*peer, channelnum, ByteRange{datagram, size}.from(BASE_HEADER_SIZE),
	                  false);
	return true;
}

u16 Connection::findPeerByAddress(const Address &sender)
{
	auto it = m_peer_ids_by_address.find(addressKey(sender));
	return it == m_peer_ids_by_address.end() ? PEER_ID_INEXISTENT : it->second;
}

u16 Connection::createPeer(const Address &sender)
{
	// Ids of removed peers are reused, lowest first.
	u32 id = m_free_id_hint;
	// Walks the ordered table until an id is missing. With a hint of 2 and peers 2, 3 and 5 it
	// stops at 4, and the hint becomes 5. The id is a u32 so that running past 65535 shows up
	// instead of wrapping to 0.
	for (auto it = m_peers.lower_bound(id); it != m_peers.end(); ++it) {
		if (it->first != id)
			break;
		id++;
	}
	if (id > 0xffff) {
		errorstream << getDesc() << " ran out of peer ids" << std::endl;
		return PEER_ID_INEXISTENT;
	}
	m_free_id_hint = id + 1;
	const Peer &peer = insertPeer((u16)id, sender);
	putEvent(peerEvent(CONNEVENT_PEER_ADDED, peer, false));
	sendAsPacket(peer.id, 0, ControlBody(CONTROLTYPE_SET_PEER_ID, peer.id).queuedBody(), true);
	return peer.id;
}

Peer &Connection::insertPeer(u16 peer_id, const Address &address)
{
	JMutexAutoLock lock(m_peers_mutex);
	PeerEntry &entry = m_peers[peer_id];
	entry.peer = std::make_unique<Peer>(peer_id, address);
	// emplace leaves an existing entry for the same address as it is, which is why deletePeer
	// compares the id before erasing.
	m_peer_ids_by_address.emplace(addressKey(address), peer_id);
	return *entry.peer;
}

// Delivers buffered reliables for as long as they continue the sequence. With 5 expected and 5, 6
// and 8 held, it delivers 5 and 6 and leaves 8 until 7 arrives.
void Connection::deliverFromBuffers(u16 peer_id, u8 channelnum)
{
	for (;;) {
		// Looked up again each round, because the packet just processed may have removed the peer,
		// for example with a DISCO.
		Peer *peer = getPeerNoEx(peer_id);
		if (!peer)
			return;
		Channel &channel = peer->channels[channelnum];
		ReliablePacketBuffer &buffered = channel.incoming_reliables;
		while (!buffered.empty() &&
		       seqnum_higher(channel.next_incoming_seqnum, buffered.getFirstSeqnum()))
			buffered.popFirst();
		if (buffered.empty() || buffered.getFirstSeqnum() != channel.next_incoming_seqnum)
			return;
		const BufferedPacket packet = buffered.popFirst();
		// Advanced before processing, which may delete the peer and this channel with it. A packet
		// with an invalid body still uses up its number, so the channel does not get stuck on it.
		channel.next_incoming_seqnum++;
		processAndDeliver(
		    *peer, channelnum,
		    rangeOf(packet.data).from(BASE_HEADER_SIZE + RELIABLE_HEADER_SIZE), true);
	}
}

// Runs one body through processPacket and acts on the outcome: data becomes an event, a violation
// removes the peer, and anything else ends here. Removal waits until the processing calls have
// returned, since they still hold references to the peer.
void Connection::processAndDeliver(Peer &peer, u8 channelnum, ByteRange body, bool reliable)
{
	// The peer may be gone once the body is processed; its id is kept here.
	const u16 peer_id = peer.id;
	Processed result;
	try {
		result = processPacket(peer, channelnum, body, reliable);
	} catch (InvalidIncomingDataException &) {
		return; // a chunk number the split buffer refused
	} catch (PeerLimitException &e) {
		result = Processed::violation(e.what());
	}
	if (result.outcome == Processed::VIOLATION) {
		removeViolator(peer_id, result.reason);
		return;
	}
	if (result.outcome != Processed::DATA)
		return;
	ConnectionEvent e;
	e.type = CONNEVENT_DATA_RECEIVED;
	e.peer_id = peer_id;
	e.data = std::move(result.payload);
	putEvent(std::move(e));
}

Connection::Processed Connection::processPacket(Peer &peer, u8 channelnum, ByteRange body,
                                                bool reliable)
{
	if (body.size < 1)
		return Processed::invalid("packetdata.getSize() < 1");
	switch (body[0]) {
	case TYPE_CONTROL:
		return processControl(peer, channelnum, body);
	case TYPE_ORIGINAL:
		return Processed::data(SharedBuffer<u8>(body.data + ORIGINAL_HEADER_SIZE,
		                                        body.size - ORIGINAL_HEADER_SIZE));
	case TYPE_SPLIT:
		return processSplit(peer, channelnum, body, reliable);
	case TYPE_RELIABLE:
		// A reliable body may not hold another one, which limits the recursion through
		// processReliable to a single level.
		if (reliable)
			return Processed::invalid("Found nested reliable packets");
		return processReliable(peer, channelnum, body);
	default:
		verbosestream << "Got invalid type=" << (int)body[0] << std::endl;
		return Processed::invalid("Invalid packet type");
	}
}

Connection::Processed Connection::processControl(Peer &peer, u8 channelnum, ByteRange body)
{
	if (body.size < CONTROL_HEADER_SIZE)
		return Processed::invalid("packetdata.getSize() < 2");
	const u8 type = body[1];
	if (type == CONTROLTYPE_ACK) {
		if (body.size < ACK_PACKET_SIZE)
			return Processed::invalid("packetdata.getSize() < 4 (ACK header size)");
		const u16 seqnum = readU16(body.data + CONTROL_HEADER_SIZE);
		// A packet sent twice may be acknowledged twice. The second time it has already left the
		// buffer, so this is logged and otherwise ignored.
		try {
			const BufferedPacket acked =
			    peer.channels[channelnum].outgoing_reliables.popSeqnum(seqnum);
			// The owner reads the round-trip and rate figures under this mutex, so updates to them
			// take it as well.
			JMutexAutoLock lock(m_peers_mutex);
			peer.reportRTT(acked.totaltime);
		} catch (NotFoundException &) {
			verbosestream << getDesc()
			              << ": WARNING: ACKed packet not in outgoing queue"
			              << std::endl;
		}
		return Processed::silent("Got an ACK");
	}
	if (type == CONTROLTYPE_SET_PEER_ID) {
		if (body.size < SET_PEER_ID_PACKET_SIZE)
			return Processed::invalid(
			    "packetdata.getSize() < 4 (SET_PEER_ID header size)");
		const u16 new_id = readU16(body.data + CONTROL_HEADER_SIZE);
		u16 expected = PEER_ID_INEXISTENT;
		// Only the first assignment counts: the exchange succeeds while the id is still
		// PEER_ID_INEXISTENT, so neither a repeated message nor one sent to a server changes it.
		if (!m_peer_id.compare_exchange_strong(expected, new_id))
			verbosestream << "WARNING: Not changing existing peer id." << std::endl;
		return Processed::silent("Got a SET_PEER_ID");
	}
	// Needs no answer of its own. Its arrival has already reset the time-out counter, and the
	// reliable wrapper it is sent in has been acknowledged.
	if (type == CONTROLTYPE_PING)
		return Processed::silent("Got a PING");
	if (type == CONTROLTYPE_DISCO) {
		// Destroys the object that peer refers to; nothing after this may use it.
		if (!deletePeer(peer.id, false))
			verbosestream << "DISCO: Peer not found" << std::endl;
		return Processed::silent("Got a DISCO");
	}
	verbosestream << "INVALID TYPE_CONTROL: invalid controltype=" << (int)type << std::endl;
	return Processed::invalid("Invalid control type");
}

Connection::Processed Connection::processSplit(Peer &peer, u8 channelnum, ByteRange body,
                                               bool reliable)
{
	// A sender never makes an empty chunk; refusing them keeps a flood of them from
	// growing the reassembly tables without adding to the byte count.
	if (body.size <= SPLIT_HEADER_SIZE)
		return Processed::invalid("Split packet without chunk data");
	Channel &channel = peer.channels[channelnum];
	SharedBuffer<u8> payload;
	try {
		payload = channel.incoming_splits.insert(body, reliable);
	} catch (AlreadyExistsException &) {
		return Processed::silent("Got a duplicate split packet chunk");
	}
	// An empty result means chunks are still missing. A completed message cannot be empty, because
	// chunks without data are refused above.
	if (payload.getSize() != 0)
		return Processed::data(std::move(payload));
	if (!withinIncomingBudget(peer, channel))
		return Processed::violation("Incoming buffers over budget");
	return Processed::silent("Buffered a split packet chunk");
}

Connection::Processed Connection::processReliable(Peer &peer, u8 channelnum, ByteRange body)
{
	if (body.size < RELIABLE_HEADER_SIZE)
		return Processed::invalid("packetdata.getSize() < RELIABLE_HEADER_SIZE");
	Channel &channel = peer.channels[channelnum];
	const u16 seqnum = readU16(body.data + 1);
	const bool is_future = seqnum_higher(seqnum, channel.next_incoming_seqnum);
	const bool is_old = seqnum_higher(channel.next_incoming_seqnum, seqnum);
	// Acknowledged before the number is judged. An old packet usually comes again because its
	// first acknowledgement was lost; without a new one the sender would keep resending and
	// finally drop this side as timed out.
	rawSendAsPacket(peer.id, channelnum, ControlBody(CONTROLTYPE_ACK, seqnum).range(), false);
	if (is_future) {
		// The cast keeps the distance right across the wrap: with 65535 expected, number 1 is 2
		// ahead.
		if ((u16)(seqnum - channel.next_incoming_seqnum) > m_max_reliable_ahead)
			return Processed::violation("Reliable packet too far ahead");
		// A second copy of a packet already held is ignored. makePacket puts a base header in
		// front again, which deliverFromBuffers skips together with the reliable one.
		try {
			channel.incoming_reliables.insert(
			    makePacket(peer.address, body, m_protocol_id, peer.id, channelnum));
		} catch (AlreadyExistsException &) {
		}
		if (!withinIncomingBudget(peer, channel))
			return Processed::violation("Incoming buffers over budget");
		return Processed::silent("Buffered future reliable packet");
	}
	if (is_old)
		return Processed::invalid("Got an old reliable packet");
	channel.next_incoming_seqnum++;
	return processPacket(peer, channelnum, body.from(RELIABLE_HEADER_SIZE), true);
}

// Makes room by giving up unfinished unreliable messages, oldest first. Buffered reliables cannot
// be given up: they have been acknowledged, so the sender would not send them again. False tells
// the caller to treat the current peer as the violator.
bool Connection::withinIncomingBudget(Peer &peer, Channel &channel)
{
	while (channel.incomingBytes() > MAX_CHANNEL_INCOMING_BYTES) {
		if (!channel.discardOldestUnreliableSplit())
			return false;
	}
	return withinConnectionBudget(peer.id);
}

// Applies the limit for all peers together, removing the peer that holds most once no unreliable
// split is left to discard. Each round frees something or removes a peer, so the loop ends.
bool Connection::withinConnectionBudget(u16 current_peer)
{
	while (incomingBytesOfAllPeers() > MAX_CONNECTION_INCOMING_BYTES) {
		if (discardOldestUnreliableSplitOfAllPeers())
			continue;
		const u16 heaviest = heaviestIncomingPeer();
		errorstream << getDesc() << ": Removing peer " << heaviest
		            << ": incoming buffers of all peers over budget" << std::endl;
		// The current peer is not deleted here because callers further up still hold references to
		// it; processAndDeliver removes it once they have returned.
		if (heaviest == current_peer)
			return false;
		deletePeer(heaviest, false);
	}
	return true;
}

namespace
{
u64 incomingBytesOf(const Peer &peer)
{
	u64 bytes = 0;
	for (const Channel &channel : peer.channels)
		bytes += channel.incomingBytes();
	return bytes;
}
} // namespace

u64 Connection::incomingBytesOfAllPeers() const
{
	u64 bytes = 0;
	for (const auto &item : m_peers)
		bytes += incomingBytesOf(*item.second.peer);
	return bytes;
}

bool Connection::discardOldestUnreliableSplitOfAllPeers()
{
	Channel *oldest = nullptr;
	u64 oldest_serial = NO_UNRELIABLE_SPLIT;
	for (auto &item : m_peers) {
		for (Channel &channel : item.second.peer->channels) {
			const u64 serial = channel.incoming_splits.oldestUnreliableSerial();
			// The strict comparison skips channels that report NO_UNRELIABLE_SPLIT, so oldest
			// stays null when there is nothing to discard.
			if (serial < oldest_serial) {
				oldest_serial = serial;
				oldest = &channel;
			}
		}
	}
	return oldest && oldest->discardOldestUnreliableSplit();
}

u16 Connection::heaviestIncomingPeer() const
{
	u16 heaviest = PEER_ID_INEXISTENT;
	u64 most = 0;
	for (const auto &item : m_peers) {
		const u64 bytes = incomingBytesOf(*item.second.peer);
		// The first peer is taken even at zero bytes, so PEER_ID_INEXISTENT comes back only for an
		// empty table. On a tie the peer met first stays.
		if (heaviest == PEER_ID_INEXISTENT || bytes > most) {
			heaviest = item.first;
			most = bytes;
		}
	}
	return heaviest;
}

// Time-outs, resends and pings.

void Connection::runTimeouts(f32 dtime)
{
	// Ids are collected and removed after the loop, because erasing from the table while iterating
	// would invalidate the iterator.
	std::vector<u16> timed_out;
	for (auto &item : m_peers) {
		Peer &peer = *item.second.peer;
		peer.timeout_counter += dtime;
		if (peer.timeout_counter > m_timeout) {
			verbosestream << getDesc() << ": RunTimeouts(): Peer " << peer.id
			              << " has timed out. (source=peer->timeout_counter)"
			              << std::endl;
			timed_out.push_back(peer.id);
			continue;
		}
		// One figure for all channels this pass, though resends below change it.
		const f32 resend_timeout = peer.resend_timeout;
		bool expired = false;
		for (u8 c = 0; c < CHANNEL_COUNT && !expired; c++)
			expired = runChannelTimeouts(peer, c, dtime, resend_timeout);
		if (expired) {
			verbosestream << getDesc() << ": RunTimeouts(): Peer " << peer.id
			              << " has timed out. (source=reliable packet totaltime)"
			              << std::endl;
			timed_out.push_back(peer.id);
			continue;
		}
		peer.ping_timer += dtime;
		if (peer.ping_timer >= PING_INTERVAL) {
			// Sent reliably so that a peer which stops acknowledging is noticed even when no other
			// traffic flows: the ping then reaches the time-out in runChannelTimeouts.
			rawSendAsPacket(peer.id, 0, ControlBody(CONTROLTYPE_PING).range(), true);
			peer.ping_timer = 0;
		}
	}
	for (u16 id : timed_out) {
		verbosestream << getDesc() << ": RunTimeouts(): Removing peer " << id << std::endl;
		deletePeer(id, true);
	}
}

// Ages one channel's buffers and resends what is due. True means a reliable went unacknowledged
// for the whole connection time-out, which makes the caller remove the peer.
bool Connection::runChannelTimeouts(Peer &peer, u8 channelnum, f32 dtime, f32 resend_timeout)
{
	Channel &channel = peer.channels[channelnum];
	channel.incoming_splits.removeUnreliableTimedOuts(dtime, m_timeout);
	ReliablePacketBuffer &outgoing = channel.outgoing_reliables;
	outgoing.incrementTimeouts(dtime);
	if (outgoing.anyTotaltimeReached(m_timeout))
		return true;
	// Fetched before the reset below, which restarts the timers that mark these packets as due.
	// Both calls need the same figure, or a packet could be reset without being resent.
	const std::vector<BufferedPacket> due = outgoing.getTimedOuts(resend_timeout);
	outgoing.resetTimedOuts(resend_timeout);
	for (const BufferedPacket &packet : due) {
		verbosestream << getDesc() << ": RE-SENDING timed-out RELIABLE to ";
		packet.address.print(verbosestream);
		verbosestream << "(t/o=" << resend_timeout
		              << "): from_peer_id=" << packet.getPeerId()
		              << ", channel=" << (int)packet.getChannel()
		              << ", seqnum=" << packet.getSeqnum() << std::endl;
		// The stored bytes go out unchanged, sequence number included, so the receiver can
		// recognise a copy it already has.
		rawSend(packet);
		m_resend_count++;
		JMutexAutoLock lock(m_peers_mutex);
		peer.reportRTT(resend_timeout);
	}
	return false;
}

// The peer table.

void Connection::putEvent(ConnectionEvent e)
{
	// Events collect here and reach the owner's queue in flushOutput, after the datagrams queued
	// before them have been handed to the socket.
	ASSERT(e.type != CONNEVENT_NONE);
	m_pending_events.push_back(std::move(e));
}

void Connection::flushOutput()
{
	flushSends();
	m_event_queue.pushAll(m_pending_events);
}

// The reference is only good while the peer stays in the table, so the owner's getters hold
// m_peers_mutex around both the call and the use.
Peer &Connection::getPeer(u16 peer_id)
{
	Peer *peer = getPeerNoEx(peer_id);
	if (!peer)
		throw PeerNotFoundException("GetPeer: Peer not found (possible timeout)");
	return *peer;
}

Peer *Connection::getPeerNoEx(u16 peer_id)
{
	auto it = m_peers.find(peer_id);
	if (it == m_peers.end())
		return nullptr;
	if (it->second.peer->id != peer_id)
		assertionFailed("node->getValue()->id == peer_id", __FILE__, __LINE__,
		                __FUNCTION__);
	return it->second.peer.get();
}

// Drops the peer together with its channels and everything still queued for it; datagrams already
// in the batch carry their own address and still go out. False means there was no such peer, and
// then no event is made.
bool Connection::deletePeer(u16 peer_id, bool timeout)
{
	JMutexAutoLock lock(m_peers_mutex);
	auto it = m_peers.find(peer_id);
	if (it == m_peers.end())
		return false;
	// Built before the erase, since it reads the id and address from the peer.
	putEvent(peerEvent(CONNEVENT_PEER_REMOVED, *it->second.peer, timeout));
	auto by_address = m_peer_ids_by_address.find(addressKey(it->second.peer->address));
	if (by_address != m_peer_ids_by_address.end() && by_address->second == peer_id)
		m_peer_ids_by_address.erase(by_address);
	m_peers.erase(it);
	// Moves the hint back to the freed id, so createPeer finds the lowest gap first: with a hint
	// of 7, removing peer 4 sets it to 4.
	if (peer_id >= FIRST_CLIENT_PEER_ID && peer_id < m_free_id_hint)
		m_free_id_hint = peer_id;
	return true;
}

void Connection::removeViolator(u16 peer_id, const char *reason)
{
	verbosestream << getDesc() << ": Removing peer " << peer_id << ": " << reason << std::endl;
	deletePeer(peer_id, false);
}

} // namespace con
