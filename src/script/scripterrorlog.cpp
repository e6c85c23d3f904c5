/*
 * Writes script failures to the error log, folding quick repeats of the same text in a unit into a
 * count, under one mutex.
 */
#include "script/scripterrorlog.h"

#include <chrono>

#include "util/log.h"

namespace
{
constexpr u64 REPEAT_WINDOW_MS = 1000;
} // namespace

void ScriptErrorLog::report(const std::string &unit, const std::string &text, u64 now_ms)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	UnitState &state = m_units[unit];
	// The window runs from the last written entry, so a steady flood still shows up about once a
	// second: after an entry at 5000, failures at 5400 and 5999 are counted and one at 6000 is
	// written with "2 more".
	if (state.written && state.text == text && now_ms - state.written_ms < REPEAT_WINDOW_MS) {
		state.suppressed++;
		return;
	}
	errorstream << "Script error in " << unit << ":";
	if (state.suppressed > 0)
		errorstream << " (" << state.suppressed << " more since the last entry)";
	errorstream << std::endl << text << std::endl;
	state.written = true;
	state.text = text;
	state.written_ms = now_ms;
	state.suppressed = 0;
}

void logScriptError(const std::string &unit, const std::exception &e)
{
	static ScriptErrorLog log;
	// Not the game's time source: the folding must work before one is installed.
	const auto now = std::chrono::steady_clock::now().time_since_epoch();
	log.report(unit, e.what(),
	           std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}
