/*
 * Drives a started server by repeating a sleep, a step, a test for a stop and then the periodic
 * printouts. The loop keeps the state that outlives a pass and lends the profiler timer and the
 * last checksum to its helpers by reference. Time is counted in fixed steps, not measured, so
 * printing intervals stretch when a step runs long.
 */
#include "server/dedicatedserver.h"

#include "util/debug.h"
#include "util/log.h"
#include "util/porting.h"
#include "util/profiler.h"
#include "util/settings.h"
#include "util/string.h"

namespace
{

constexpr u32 PASS_SLEEP_MS = 30;
constexpr f32 PASS_DTIME = 0.03f;
// Passes between two looks at the player list.
constexpr u32 PLAYER_LIST_PASSES = 10;

void printBanner()
{
	infostream << timeOfDayString() << ": " << std::endl;
	infostream << "========================" << std::endl;
	infostream << "Running dedicated server" << std::endl;
	infostream << "========================" << std::endl;
	infostream << std::endl;
}

// `timer` collects the passes' time towards the interval, read anew on every pass.
void stepProfilerPrint(f32 &timer)
{
	const f32 interval = g_settings.getFloat("profiler_print_interval");
	if (interval == 0)
		return;
	timer += PASS_DTIME;
	if (timer < interval)
		return;
	// Keeps the overshoot for the next round: with an interval of 1, pass 34 brings about 1.02 and
	// 0.02 stays.
	timer -= interval;
	infostream << "Profiler:" << std::endl;
	g_profiler.print(infostream);
	g_profiler.clear();
}

void printPlayerListIfChanged(Server &server, u32 &last_checksum)
{
	const std::vector<PlayerInfo> list = server.getPlayerInfo();
	const u32 checksum = playerListChecksum(list);
	if (checksum == last_checksum)
		return;
	last_checksum = checksum;
	infostream << timeOfDayString() << ": Player info:" << std::endl;
	for (const PlayerInfo &info : list)
		info.PrintLine(&infostream);
}

} // namespace

u32 playerListChecksum(const std::vector<PlayerInfo> &list)
{
	u32 checksum = 1;
	u32 multiplier = 10;
	for (const PlayerInfo &info : list) {
		// The + 1 lets peer id 0 count too. One row with id 1 gives 1 + 10 * 2 = 21 before the
		// XOR.
		checksum += multiplier * (info.id + 1u);
		multiplier *= 10;
		checksum ^= 0x435aafcdu;
	}
	return checksum;
}

void dedicated_server_loop(Server &server, const std::atomic<bool> &kill_flag)
{
	DebugStackScope stack("dedicated_server_loop");
	printBanner();

	f32 profiler_timer = 0;
	u32 pass = 0;
	u32 last_checksum = 0;
	for (;;) {
		{
			ProfilerScope sleep(&g_profiler, "dedicated server sleep",
			                    ProfilerScopeKind::Average);
			porting::sleepMs(PASS_SLEEP_MS);
		}
		server.step(PASS_DTIME);
		// Tested after the step, so the server is stepped once even when the flag was set
		// beforehand.
		if (server.getShutdownRequested() || kill_flag.load()) {
			infostream << timeOfDayString() << ": "
			           << " dedicated_server_loop(): Quitting." << std::endl;
			return;
		}
		stepProfilerPrint(profiler_timer);
		if (pass++ % PLAYER_LIST_PASSES == 0)
			printPlayerListIfChanged(server, last_checksum);
	}
}
