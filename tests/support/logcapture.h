// Captures of what a test's code writes: a log output that records every line it receives
// (registered for its lifetime; may receive lines from several threads at once), and a
// redirection of the calling thread's dstream.
#pragma once

#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "util/debug.h"
#include "util/log.h"

class LogCapture : public ILogOutput
{
public:
	struct Entry {
		LogLevel level;
		// "HH:MM:SS: LEVEL[thread]: text"
		std::string line;
		// The text alone, as written to the stream.
		std::string text;
	};

	// Registers for every level from ERROR up to `max_level`.
	explicit LogCapture(LogLevel max_level = LOGLEVEL_VERBOSE);
	~LogCapture() override;
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	void printLog(LogLevel level, const std::string &text) override;
	void printLog(const std::string &line, LogLevel level) override;
	using ILogOutput::printLog;

	std::vector<Entry> entries() const;
	std::vector<std::string> lines() const;
	std::vector<std::string> texts() const;
	// Whether any received line contains `part`.
	bool contains(const std::string &part) const;
	// Whether a line of `level` has exactly `text` (stamp and thread name left out).
	bool has(LogLevel level, const std::string &text) const;
	// Whether any line's text contains `part`; unlike contains, the stamp cannot match.
	bool textContains(const std::string &part) const;
	void clear();

private:
	std::vector<std::string> column(std::string Entry::*field) const;
	bool any(const std::function<bool(const Entry &)> &match) const;

	mutable std::mutex m_mutex;
	std::vector<Entry> m_entries;
};

// Redirects the calling thread's dstream while it lives.
class DstreamCapture
{
public:
	DstreamCapture() : m_old(dstream.rdbuf(&m_buf)) {}
	~DstreamCapture() { dstream.rdbuf(m_old); }
	DstreamCapture(const DstreamCapture &) = delete;
	DstreamCapture &operator=(const DstreamCapture &) = delete;

	std::string text() const { return m_buf.str(); }

private:
	std::stringbuf m_buf;
	std::streambuf *m_old;
};
