#include "support/logcapture.h"

LogCapture::LogCapture(LogLevel max_level)
{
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
	std::lock_guard<std::mutex> lock(m_mutex);
	std::vector<std::string> result;
	for (const Entry &e : m_entries)
		result.push_back(e.line);
	return result;
}

std::vector<std::string> LogCapture::texts() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	std::vector<std::string> result;
	for (const Entry &e : m_entries)
		result.push_back(e.text);
	return result;
}

bool LogCapture::contains(const std::string &part) const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	for (const Entry &e : m_entries) {
		if (e.line.find(part) != std::string::npos)
			return true;
	}
	return false;
}

bool LogCapture::has(LogLevel level, const std::string &text) const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	for (const Entry &e : m_entries) {
		if (e.level == level && e.text == text)
			return true;
	}
	return false;
}

bool LogCapture::textContains(const std::string &part) const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	for (const Entry &e : m_entries) {
		if (e.text.find(part) != std::string::npos)
			return true;
	}
	return false;
}

void LogCapture::clear()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_entries.clear();
}
