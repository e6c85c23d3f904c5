/*
 * Collects log lines under a mutex. Each line arrives in two calls: the first appends an entry
 * with the full line, the second adds the bare text to the newest entry. The queries copy or scan
 * the entries under the same lock, through column and any.
 */
#include "support/logcapture.h"

#include <algorithm>

LogCapture::LogCapture(LogLevel max_level)
{
	// The members are already built here, so a line arriving from another thread at once finds the
	// mutex and vector ready.
	registerLogOutputUpToLevel(this, max_level);
}

LogCapture::~LogCapture()
{
	unregisterLogOutput(this);
}

// The log calls (line, level) and then (level, text) for the same line, one line at a time.
void LogCapture::printLog(const std::string &line, LogLevel level)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_entries.push_back({level, line, ""});
}

void LogCapture::printLog(LogLevel, const std::string &text)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	// A clear between the two calls for a line leaves no entry to complete, and the text is then
	// dropped.
	if (!m_entries.empty())
		m_entries.back().text = text;
}

std::vector<LogCapture::Entry> LogCapture::entries() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_entries;
}

std::vector<std::string> LogCapture::lines() const
{
	return column(&Entry::line);
}

std::vector<std::string> LogCapture::texts() const
{
	return column(&Entry::text);
}

bool LogCapture::contains(const std::string &part) const
{
	return any([&](const Entry &e) { return e.line.find(part) != std::string::npos; });
}

bool LogCapture::has(LogLevel level, const std::string &text) const
{
	return any([&](const Entry &e) { return e.level == level && e.text == text; });
}

bool LogCapture::textContains(const std::string &part) const
{
	return any([&](const Entry &e) { return e.text.find(part) != std::string::npos; });
}

std::vector<std::string> LogCapture::column(std::string Entry::*field) const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	std::vector<std::string> result;
	for (const Entry &e : m_entries)
		result.push_back(e.*field);
	return result;
}

// The match function runs with the lock held and the mutex is not recursive, so it must not call
// back into this capture.
bool LogCapture::any(const std::function<bool(const Entry &)> &match) const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return std::any_of(m_entries.begin(), m_entries.end(), match);
}

void LogCapture::clear()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_entries.clear();
}
