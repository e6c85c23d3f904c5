/*
 * Checks the values a Peer starts with and how reportRTT turns round-trip samples into an average,
 * a packet rate limit and a resend timeout. A table row may first override the limit or the
 * average. Its steps then run in order on one Peer, so each builds on the state left by the one
 * before.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "network/peer.h"

using namespace con;

namespace
{

const Address PEER_ADDRESS(127, 0, 0, 1, 40000);
constexpr f32 TOLERANCE = 1e-4f;
// Marks a figure a row does not check.
const f32 ANY = NAN;

void expectNear(f32 actual, f32 expected, const char *what)
{
	// NaN is unequal even to itself, so ANY can only be recognised with isnan.
	if (std::isnan(expected))
		return;
	EXPECT_NEAR(actual, expected, TOLERANCE) << what;
}

} // namespace

TEST(Peer, StartsWithConstructionValues)
{
	Peer p(7, PEER_ADDRESS);
	EXPECT_EQ(p.id, 7);
	EXPECT_EQ(p.address, PEER_ADDRESS);
	for (const Channel &ch : p.channels) {
		EXPECT_EQ(ch.next_outgoing_seqnum, 65500);
		EXPECT_EQ(ch.next_incoming_seqnum, 65500);
		EXPECT_EQ(ch.next_outgoing_split_seqnum, 65500);
		EXPECT_TRUE(ch.incoming_reliables.empty());
		EXPECT_TRUE(ch.outgoing_reliables.empty());
		EXPECT_EQ(ch.incoming_splits.size(), 0u);
	}
	EXPECT_EQ(p.timeout_counter, 0.0f);
	EXPECT_EQ(p.ping_timer, 0.0f);
	EXPECT_EQ(p.resend_timeout, 0.5f);
	EXPECT_EQ(p.avg_rtt, -1.0f);
	EXPECT_EQ(p.sendtime_accu, 0.0f);
	EXPECT_EQ(p.max_packets_per_second, 10.0f);
	EXPECT_EQ(p.num_sent, 0);
	EXPECT_EQ(p.max_num_sent, 0);
}

TEST(Peer, ReportRTTDerivesRateAndResendTimeout)
{
	struct Step {
		f32 rtt;
		f32 limit;
		f32 avg;
		f32 resend_timeout;
	};
	struct Case {
		const char *what;
		f32 start_limit; // ANY: fresh
		f32 start_avg;   // ANY: fresh
		std::vector<Step> steps;
	};
	// The expected average is nine tenths of the old one plus a tenth of the sample, and the
	// timeout is four times that, kept within 0.333 and 3. Sample 2.0 on average 0.5 gives 0.65
	// and 2.6. In the last row each sample equals the timeout in force before it.
	const Case cases[] = {
	    {"first sample", ANY, ANY, {{0.05f, 12, 0.05f, 0.333f}}},
	    {"fast at 95 passes 100 once",
	     95,
	     ANY,
	     {{0.005f, 105, ANY, ANY}, {0.005f, 105, ANY, ANY}}},
	    {"fast at 99", 99, ANY, {{0.005f, 109, ANY, ANY}}},
	    {"slow at 11 floors at 10", 11, ANY, {{0.5f, 10, ANY, ANY}}},
	    {"timeout clamps at 3", ANY, 1.0f, {{1.0f, ANY, 1.0f, 3.0f}}},
	    {"skipped sample recomputes", ANY, ANY, {{-1.0f, 10, -1.0f, 0.333f}}},
	    {"resend samples",
	     ANY,
	     ANY,
	     {{0.5f, 10, 0.5f, 2.0f},
	      {2.0f, 10, 0.65f, 2.6f},
	      {2.6f, 10, 0.845f, 3.0f},
	      {3.0f, 10, 1.0605f, 3.0f}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Peer p(2, PEER_ADDRESS);
		if (!std::isnan(c.start_limit))
			p.max_packets_per_second = c.start_limit;
		if (!std::isnan(c.start_avg))
			p.avg_rtt = c.start_avg;
		for (const Step &s : c.steps) {
			p.reportRTT(s.rtt);
			expectNear(p.max_packets_per_second, s.limit, "limit");
			expectNear(p.avg_rtt, s.avg, "average");
			expectNear(p.resend_timeout, s.resend_timeout, "resend timeout");
		}
	}
	// +10 applies only below 100, so twenty fast samples stop there.
	Peer fast(2, PEER_ADDRESS);
	// Starting from 10, nine samples reach 100 and the other eleven must change nothing.
	for (int i = 0; i < 20; i++)
		fast.reportRTT(0.005f);
	EXPECT_EQ(fast.max_packets_per_second, 100.0f);
}
