// The dedicated run's main-thread loop: feeds the server its step time, prints the profiler
// and the player list, and returns when a stop is asked for.
#pragma once

#include <atomic>
#include <vector>

#include "server/server.h"
#include "util/irrlichttypes.h"

// Sleeps 30 ms and steps `server` by 0.03 s per pass until `kill_flag` is set (by any
// thread) or the server's shutdown was requested. Every "profiler_print_interval" seconds
// (0 never) it prints and clears g_profiler; every tenth pass, from the first, it prints the
// player list when its checksum changed. Main thread; the server must have been started.
void dedicated_server_loop(Server &server, const std::atomic<bool> &kill_flag);

// A 32-bit summary of the rows' peer ids in their order; 1 for no rows, never 0 in practice,
// so the first list is always printed.
u32 playerListChecksum(const std::vector<PlayerInfo> &list);
