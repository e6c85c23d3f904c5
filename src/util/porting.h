// The operating-system services beyond threads and sockets: where the game data and the
// user's data live, the stop request raised by console signals, a millisecond tick and sleep.
#pragma once

#include <atomic>
#include <string>

#include "util/irrlichttypes.h"

namespace porting
{

// Read-only game data. "../data" until initializePaths runs.
extern std::string path_data;
// Configuration, worlds and caches. ".." until initializePaths runs.
extern std::string path_userdata;
// Set once by the first SIGINT, SIGTERM or SIGHUP, never cleared; loops poll it.
extern std::atomic<bool> kill_requested;

// The program runs in place: both directories are found next to the executable's directory.
// Call from the main thread before other threads start; writes three lines to dstream.
void initializePaths();
// The same for a given executable path (absolute, "/"-separated).
void initializePaths(const std::string &executable_path);
// The running executable's full path from /proc/self/exe, or "" when it cannot be read.
std::string getExecutablePath();

// Monotonic milliseconds that wrap modulo 2^32: subtract two readings as u32.
u32 tickMs();
void sleepMs(u32 ms);

} // namespace porting

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so call it from main before any
// other thread starts (threads inherit the mask), and starts a watcher thread that waits
// for them: the first writes a line to dstream and sets porting::kill_requested, a later
// one ends the process by that signal's default action.
void signal_handler_init();
