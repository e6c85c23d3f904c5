// The program's entry behind main(): the logs, the command line, the directories, debug.txt,
// the configuration, the self-tests, the port and the world directory, then the dedicated
// server. Each step that decides something is a function of its own.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "util/irrlichttypes.h"
#include "util/settings.h"

// The port used when neither the command line nor the configuration names one (or names 0).
constexpr u16 DEFAULT_PORT = 30000;

// The twelve command-line options.
AllowedOptions allowedOptions();

// "Allowed options:", then per option in name order "  --name", " <value>" unless it is a
// flag, and a line "      " + help text when it has one.
void printUsage(std::ostream &os, const AllowedOptions &allowed);

// The configuration files tried, in order, when no --config is given.
std::vector<std::string> configCandidates(const std::string &path_userdata);

// Loads the configuration into `settings` and sets `configpath` to the file later saves
// go to. With "config" in `cmd_args` that file must load (false and an error line when it
// does not); otherwise the first candidate that loads, or the first candidate when none does.
bool loadConfiguration(const Settings &cmd_args, Settings &settings,
                       const std::string &path_userdata, std::string &configpath);

// The command line's "port", else the configured one; 0 (also from unreadable text) means
// DEFAULT_PORT.
u16 settlePort(const Settings &cmd_args, const Settings &settings);

// The command line's "map-dir", else the configured one, else "world" under the user-data
// directory. An empty value counts as not given.
std::string settleWorldDir(const Settings &cmd_args, const Settings &settings,
                           const std::string &path_userdata);

// The whole program on the main thread, before any other thread exists; the exit code.
int runMain(int argc, char *argv[]);
