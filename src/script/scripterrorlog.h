// Where the engine stops a script failure: one log entry per failed unit of work (a client
// command, a step, a block modifier run on a node, an entity call), with floods of the same
// failure folded into a count.
#pragma once

#include <exception>
#include <map>
#include <mutex>
#include <string>

#include "util/exceptions.h"
#include "util/irrlichttypes.h"

// Safe to use from several threads.
class ScriptErrorLog
{
public:
	// Writes "Script error in <unit>:" and the text to the error log, unless the unit's
	// last written entry had the same text less than one second ago: then the failure is
	// only counted, and the count goes with the unit's next written entry. `now_ms` is any
	// monotonic millisecond clock.
	void report(const std::string &unit, const std::string &text, u64 now_ms);

private:
	struct UnitState {
		bool written = false;
		std::string text;
		u64 written_ms = 0;
		u32 suppressed = 0;
	};
	std::mutex m_mutex;
	std::map<std::string, UnitState> m_units;
};

// The process's log, on the wall clock: what every engine caller's catch uses.
void logScriptError(const std::string &unit, const std::exception &e);

// Runs `work`, the unit of work named `unit`; a LuaError it throws is logged and stops only
// that unit. Whether it ran to its end.
template <typename Work> bool runScriptUnit(const std::string &unit, Work &&work)
{
	try {
		work();
		return true;
	} catch (const LuaError &e) {
		logScriptError(unit, e);
	}
	return false;
}
