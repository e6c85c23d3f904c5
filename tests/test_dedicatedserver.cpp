// The dedicated run's loop on a real server in a temporary world, and its player-list
// checksum.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "server/dedicatedserver.h"
#include "support/logcapture.h"
#include "support/serverfixture.h"

namespace
{

std::vector<PlayerInfo> rowsWithIds(const std::vector<u16> &ids)
{
	std::vector<PlayerInfo> rows(ids.size());
	for (size_t i = 0; i < ids.size(); i++)
		rows[i].id = ids[i];
	return rows;
}

// Counts the texts that end in `suffix`, so a log text with a time in front of its message still
// counts.
size_t countTexts(const std::vector<std::string> &texts, const std::string &suffix)
{
	return std::count_if(texts.begin(), texts.end(), [&](const std::string &text) {
		// The length test must come first: for a shorter text the subtraction would wrap round and
		// `compare` would throw.
		return text.size() >= suffix.size() &&
		       text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
	});
}

// In the kill-flag test the stopper gives up after this time and raises the flag anyway, so a
// stuck server makes the test fail instead of hang.
constexpr auto LOOP_DEADLINE = std::chrono::seconds(20);

class DedicatedServerLoopTest : public ServerTest
{
protected:
	void SetUp() override
	{
		startServer();
		server->start(port);
	}

	// Runs the loop; `stop` runs on another thread meanwhile and must end it.
	void runLoopStoppedBy(const std::function<void()> &stop)
	{
		// The stopper has to start first, because the loop holds this thread until it ends.
		std::thread stopper(stop);
		const auto start = std::chrono::steady_clock::now();
		dedicated_server_loop(*server, kill_flag);
		elapsed = std::chrono::steady_clock::now() - start;
		stopper.join();
	}

	// Atomic because the stopper thread writes it while the loop reads it.
	std::atomic<bool> kill_flag{false};
	std::chrono::steady_clock::duration elapsed{};
	// A member, so capturing begins before SetUp starts the server.
	LogCapture log{LOGLEVEL_INFO};
};

} // namespace

TEST(PlayerListChecksum, FollowsThePeerIdsInOrder)
{
	// Order counts, as {2, 3} and {3, 2} give different sums, and an empty list gives 1.
	const struct {
		std::vector<u16> ids;
		u32 checksum;
	} rows[] = {
	    {{}, 1},
	    {{2}, 0x435aafd2},
	    {{2, 3}, 0x00001eaf},
	    {{3, 2}, 0x00001edd},
	    {{0}, 0x435aafc6},
	    {std::vector<u16>(11, 2), 0x5b8ae2f6},
	};
	for (const auto &row : rows)
		EXPECT_EQ(playerListChecksum(rowsWithIds(row.ids)), row.checksum)
		    << row.ids.size() << " id(s)";
}

TEST_F(DedicatedServerLoopTest, KillFlagEndsItAfterOneBannerAndOnePlayerList)
{
	// With the server thread stopped every pass's 0.03 s stays in the step accumulator,
	// which so counts the passes.
	server->stop();
	runLoopStoppedBy([this] {
		const auto deadline = std::chrono::steady_clock::now() + LOOP_DEADLINE;
		// 0.03 * 24 is 0.72 s, about 24 passes, enough for a banner or list repeated on each pass
		// to show in the counts below.
		while (ServerTestAccess::stepDtime(*server) < 0.03f * 24 &&
		       std::chrono::steady_clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		kill_flag.store(true);
	});
	EXPECT_LT(elapsed, LOOP_DEADLINE);
	EXPECT_GE(ServerTestAccess::stepDtime(*server), 0.03f * 24);

	const std::vector<std::string> texts = log.texts();
	const std::vector<std::string> banner = {
	    "========================", "Running dedicated server", "========================"};
	// The three banner texts must follow one another directly; a text logged between them would
	// make the search fail.
	auto at = std::search(texts.begin(), texts.end(), banner.begin(), banner.end());
	ASSERT_NE(at, texts.end());
	// The time line is read at `at - 1`, which needs a text before the banner.
	ASSERT_NE(at, texts.begin());
	EXPECT_TRUE(std::regex_match(*(at - 1), std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}: ")))
	    << "the time line comes first: " << *(at - 1);
	EXPECT_EQ(countTexts(texts, "Running dedicated server"), 1u);
	EXPECT_EQ(countTexts(texts, ": Player info:"), 1u);
	// Searching from the banner on means a quit message logged before it would not count.
	auto quit = std::find_if(at, texts.end(), [](const std::string &text) {
		return std::regex_match(
		    text, std::regex("[0-9:]{8}:  dedicated_server_loop\\(\\): Quitting\\."));
	});
	EXPECT_NE(quit, texts.end());
}

TEST_F(DedicatedServerLoopTest, ShutdownRequestEndsIt)
{
	runLoopStoppedBy([this] {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		server->requestShutdown();
	});
	EXPECT_LT(elapsed, LOOP_DEADLINE);
	EXPECT_TRUE(log.textContains(" dedicated_server_loop(): Quitting."));
	// The flag is still down, so the request alone ended the loop.
	EXPECT_FALSE(kill_flag.load());
}
