/*
 * Sums a channel's charged incoming memory, and turns round-trip samples into a peer's send rate,
 * smoothed round trip and resend delay.
 */
#include "network/peer.h"

#include <algorithm>

namespace con
{

u64 Channel::incomingBytes() const
{
	return incoming_reliables.bytesCharged() + incoming_splits.bytesCharged();
}

void Peer::reportRTT(f32 rtt)
{
	if (rtt >= 0.0f) {
		if (rtt < 0.01f) {
			if (max_packets_per_second < 100.0f)
				max_packets_per_second += 10.0f;
		} else if (rtt < 0.2f) {
			if (max_packets_per_second < 100.0f)
				max_packets_per_second += 2.0f;
		} else {
			max_packets_per_second = std::max(max_packets_per_second * 0.8f, 10.0f);
		}
	}
	if (rtt >= -0.999f) {
		if (avg_rtt < 0.0f)
			avg_rtt = rtt;
		else
			avg_rtt = avg_rtt * 0.9f + rtt * 0.1f;
	}
	// An average of 0.2 s gives 0.8 s; the initial -1 is raised to 0.333 s.
	resend_timeout = std::clamp(avg_rtt * 4.0f, 0.333f, 3.0f);
}

} // namespace con
