// A buffer the system joined from a run of datagrams, split back into them. The input is
// the segment size (u16, big-endian) and the buffer. The datagrams must cover the buffer in
// order, all of the segment size but a shorter last one, and form again the one run that a
// segmented send makes of them.
#include <algorithm>

#include "network/connection.h"
#include "network/socket.h"
#include "support/fakenet.h"
#include "support/fuzztarget.h"

using namespace con;

namespace
{
constexpr u32 PROTOCOL_ID = 0x4f457403;
const Address DESTINATION(127, 0, 0, 1, 30000);

void checkSplit(const u8 *buffer, u32 size, u32 segment)
{
	const JoinedDatagrams joined(buffer, size, segment);
	fuzzCheck(joined.count() >= 1, "no datagram");
	std::vector<OutgoingDatagram> run;
	u32 covered = 0;
	for (u32 i = 0; i < joined.count(); i++) {
		const u32 length = joined.size(i);
		fuzzCheck(joined.data(i) == buffer + covered, "a gap or overlap");
		fuzzCheck(length > 0 || size == 0, "an empty datagram");
		fuzzCheck(i == 0 || length <= joined.size(0), "a datagram longer than the first");
		fuzzCheck(i + 1 == joined.count() || length == joined.size(0),
		          "a short datagram before the last");
		covered += length;
		run.push_back({DESTINATION, joined.data(i), (int)length});
	}
	fuzzCheck(covered == size, "datagrams do not cover the buffer");
	// What one segmented send carries at most.
	if (run.size() <= 64 && size <= 65000)
		fuzzCheck(segmentableRun(run.data(), run.size()) == run.size(),
		          "the datagrams do not form one run again");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	const u32 segment = (u32(data[0]) << 8) | data[1];
	checkSplit(data + 2, (u32)std::min<size_t>(size - 2, 0xffff), segment);
	return 0;
}

// The runs a server joins when it sends a small and a split reliable message and the
// client acknowledges them.
std::vector<std::string> fuzzSeeds()
{
	auto clock = std::make_shared<FakeClock>(1000);
	FakeNetwork net(*clock);
	auto make = [&] {
		ConnectionOptions options;
		options.socket = net.makeSocket();
		options.clock = clock;
		options.start_thread = false;
		options.unlimited_rate = true;
		return std::make_unique<Connection>(PROTOCOL_ID, 30.0f, nullptr,
		                                    std::move(options));
	};
	std::unique_ptr<Connection> server = make(), client = make();
	server->Serve(DESTINATION.getPort());
	client->Connect(DESTINATION);
	std::vector<Datagram> sent;
	for (int i = 0; i < 20; i++) {
		if (i == 5) {
			server->Send(2, 0, SharedBuffer<u8>(1000), true);
			server->Send(2, 1, SharedBuffer<u8>(3000), true);
		}
		clock->advance(10);
		server->runPass();
		client->runPass();
		for (const Datagram &d : net.takeSent())
			sent.push_back(d);
	}
	std::vector<OutgoingDatagram> list;
	for (const Datagram &d : sent)
		list.push_back({d.to, d.bytes.data(), (int)d.bytes.size()});
	std::vector<std::string> seeds;
	for (u32 at = 0; at < list.size();) {
		const u32 run = segmentableRun(list.data() + at, list.size() - at);
		std::string seed{char(list[at].size >> 8), char(list[at].size & 0xff)};
		for (u32 i = at; i < at + run; i++)
			seed.append(static_cast<const char *>(list[i].data), list[i].size);
		seeds.push_back(seed);
		at += run;
	}
	return seeds;
}
