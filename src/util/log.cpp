/*
 * Collects the characters written to the per-thread streams into lines and hands each finished
 * line to the registered outputs. A stream's Logbuf gathers text without a lock, since it belongs
 * to one thread. At a line end it calls dispatchLogLine(), which adds the stamp and walks the
 * output list of that level. The lists and the thread names are shared by all threads under one
 * recursive mutex.
 */
#include "util/log.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <pthread.h>
#include <streambuf>
#include <vector>

#include "util/debug.h"
#include "util/string.h"

namespace
{

// Guards the name registry and the output lists and serialises dispatch. Recursive, so an
// output may itself log or (un)register while a line is being handed out.
std::recursive_mutex &logMutex()
{
	// Built on first use, so static initialisers in other source files can already register
	// outputs.
	static std::recursive_mutex mutex;
	return mutex;
}

std::vector<ILogOutput *> &logOutputs(LogLevel level)
{
	static std::vector<ILogOutput *> outputs[LOGLEVEL_COUNT];
	return outputs[level];
}

std::map<pthread_t, std::string> &logThreadNames()
{
	static std::map<pthread_t, std::string> names;
	return names;
}

// Sets up no put area, so each character arrives through overflow() or xsputn() and none waits in
// a stream buffer.
class Logbuf : public std::streambuf
{
public:
	explicit Logbuf(LogLevel level) : m_level(level) {}

protected:
	int_type overflow(int_type c) override
	{
		if (!traits_type::eq_int_type(c, traits_type::eof()))
			put(traits_type::to_char_type(c));
		// The result must differ from eof, which the stream would take as a failed write.
		return traits_type::not_eof(c);
	}

	std::streamsize xsputn(const char *s, std::streamsize n) override
	{
		for (std::streamsize i = 0; i < n; i++)
			put(s[i]);
		return n;
	}

private:
	void put(char c)
	{
		if (c != '\n' && c != '\r') {
			m_line += c;
			return;
		}
		// Drops blank lines and makes "\r\n" count once: for "a\r\n" the '\r' dispatches "a" and
		// the '\n' finds nothing left.
		if (m_line.empty())
			return;
		dispatchLogLine(m_level, m_line);
		m_line.clear();
	}

	LogLevel m_level;
	std::string m_line;
};

thread_local Logbuf errorbuf(LOGLEVEL_ERROR);
thread_local Logbuf actionbuf(LOGLEVEL_ACTION);
thread_local Logbuf infobuf(LOGLEVEL_INFO);
thread_local Logbuf verbosebuf(LOGLEVEL_VERBOSE);

} // namespace

thread_local std::ostream errorstream(&errorbuf);
thread_local std::ostream actionstream(&actionbuf);
thread_local std::ostream infostream(&infobuf);
thread_local std::ostream verbosestream(&verbosebuf);

const char *logLevelName(int level)
{
	static const char *const names[LOGLEVEL_COUNT] = {"ERROR", "ACTION", "INFO", "VERBOSE"};
	if (level < 0 || level >= LOGLEVEL_COUNT)
		return "(unknown level)";
	return names[level];
}

// Empty defaults let an output override only the form it needs.
void ILogOutput::printLog(LogLevel, const std::string &) {}
void ILogOutput::printLog(const std::string &, LogLevel) {}
void ILogOutput::printLog(const std::string &) {}

void registerLogOutput(ILogOutput *out, LogLevel level)
{
	std::lock_guard<std::recursive_mutex> lock(logMutex());
	logOutputs(level).push_back(out);
}

void registerLogOutputUpToLevel(ILogOutput *out, LogLevel max_level)
{
	std::lock_guard<std::recursive_mutex> lock(logMutex());
	// With LOGLEVEL_INFO (2) the output joins lists 0, 1 and 2. The second test keeps a larger
	// value inside the array.
	for (int level = 0; level <= max_level && level < LOGLEVEL_COUNT; level++)
		logOutputs((LogLevel)level).push_back(out);
}

void registerLogOutputAllLevels(ILogOutput *out)
{
	registerLogOutputUpToLevel(out, LOGLEVEL_VERBOSE);
}

void unregisterLogOutput(ILogOutput *out)
{
	std::lock_guard<std::recursive_mutex> lock(logMutex());
	for (int level = 0; level < LOGLEVEL_COUNT; level++) {
		std::vector<ILogOutput *> &list = logOutputs((LogLevel)level);
		auto it = std::find(list.begin(), list.end(), out);
		if (it != list.end())
			list.erase(it);
	}
}

void registerLogThread(const std::string &name)
{
	std::lock_guard<std::recursive_mutex> lock(logMutex());
	// The system may reuse a thread id, so a thread that ends without unregistering can leave its
	// name to a later one.
	logThreadNames()[pthread_self()] = name;
}

void unregisterLogThread()
{
	std::lock_guard<std::recursive_mutex> lock(logMutex());
	logThreadNames().erase(pthread_self());
}

void dispatchLogLine(LogLevel level, const std::string &text)
{
	// Taken before the lock, so waiting for another thread's line does not shift the stamp.
	const std::string time = timeOfDayString();
	std::lock_guard<std::recursive_mutex> lock(logMutex());
	auto name = logThreadNames().find(pthread_self());
	// Text "disk full" at level 0 from a thread named "Server" becomes "<time>: ERROR[Server]:
	// disk full".
	const std::string line =
	    time + ": " + logLevelName(level) + "[" +
	    (name != logThreadNames().end() ? name->second : "(unknown thread)") + "]: " + text;
	// An output may register or unregister outputs while being called: walk a snapshot and
	// skip any output removed meanwhile.
	const std::vector<ILogOutput *> &live = logOutputs(level);
	const std::vector<ILogOutput *> snapshot = live;
	for (ILogOutput *out : snapshot) {
		if (std::find(live.begin(), live.end(), out) == live.end())
			continue;
		// The removal check above runs once per output: one that unregisters itself here still
		// gets the next two calls and must stay alive until they return.
		out->printLog(line);
		out->printLog(line, level);
		out->printLog(level, text);
	}
}

void StderrLogOutput::printLog(const std::string &line)
{
	const std::string out = line + "\n";
	// A single write keeps the line and its newline together when other threads use stderr.
	fwrite(out.data(), 1, out.size(), stderr);
}

void DstreamNoStderrLogOutput::printLog(const std::string &line)
{
	dstream_no_stderr << line << "\n";
}
