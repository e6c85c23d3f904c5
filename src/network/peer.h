// What the connection keeps per remote end: three channels of sequence counters and packet
// stores, the pacing figures and the round-trip estimate they derive from. Peers are
// created, changed and deleted by the connection thread; other threads read only address,
// id and avg_rtt, and only under the connection's peer-table lock, which the connection
// thread also holds while it calls reportRTT.
#pragma once

#include "network/packet.h"
#include "network/packetbuffer.h"
#include "network/socket.h"
#include "util/irrlichttypes.h"

namespace con
{

// One ordered stream of one peer.
struct Channel {
	// Memory a peer makes this channel hold, in bytes: incoming reliables (whole
	// datagrams) and incoming split chunks, with the structures that hold them.
	u64 incomingBytes() const;
	// Frees the oldest incomplete unreliable split payload; false when there is none.
	bool discardOldestUnreliableSplit() { return incoming_splits.removeOldestUnreliable(); }

	u16 next_outgoing_seqnum = SEQNUM_INITIAL;       // for the next reliable packet sent
	u16 next_incoming_seqnum = SEQNUM_INITIAL;       // of the next reliable packet delivered
	u16 next_outgoing_split_seqnum = SEQNUM_INITIAL; // for the next payload split
	ReliablePacketBuffer incoming_reliables;         // received ahead of their turn
	ReliablePacketBuffer outgoing_reliables;         // sent, not yet acknowledged
	IncomingSplitBuffer incoming_splits;
};

class Peer
{
public:
	Peer(u16 a_id, const Address &a_address) : address(a_address), id(a_id) {}
	virtual ~Peer() = default;

	// Feeds one round-trip sample in seconds: adapts the send-rate limit (10 to just under
	// 110 datagrams/s; only for rtt >= 0), smooths avg_rtt (only for rtt >= -0.999) and
	// always recomputes resend_timeout (4 x avg_rtt within 0.333..3.0 s).
	void reportRTT(f32 rtt);

	Channel channels[CHANNEL_COUNT];
	Address address;
	u16 id;
	f32 timeout_counter = 0.0f; // seconds since the last accepted datagram
	f32 ping_timer = 0.0f;      // seconds since the last ping sent
	f32 resend_timeout = 0.5f;  // seconds an unacknowledged reliable waits
	f32 avg_rtt = -1.0f;        // seconds; negative until the first sample
	// Send-rate credit in seconds and the pacing of one send step.
	f32 sendtime_accu = 0.0f;
	f32 max_packets_per_second = 10.0f;
	s32 num_sent = 0;
	s32 max_num_sent = 0;
};

} // namespace con
