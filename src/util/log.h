// Leveled logging: four per-thread streams whose completed lines are stamped with the time,
// the level and the writing thread's name, then handed to the outputs registered for that level.
#pragma once

#include <ostream>
#include <string>

enum LogLevel {
	LOGLEVEL_ERROR = 0,
	LOGLEVEL_ACTION = 1,
	LOGLEVEL_INFO = 2,
	LOGLEVEL_VERBOSE = 3,
};
constexpr int LOGLEVEL_COUNT = 4;

// "ERROR", "ACTION", "INFO", "VERBOSE"; "(unknown level)" for any other number.
const char *logLevelName(int level);

// A log sink. All three operations are called for every line of a level the output is
// registered for, in the order: whole line, (whole line, level), (level, text). They run on
// the thread that wrote the line, with the log mutex held, so an output sees one line at a time.
class ILogOutput
{
public:
	virtual ~ILogOutput() = default;
	virtual void printLog(LogLevel level, const std::string &text);
	virtual void printLog(const std::string &line, LogLevel level);
	virtual void printLog(const std::string &line);
};

// The lists do not own the outputs: unregister an output before destroying it.
void registerLogOutput(ILogOutput *out, LogLevel level);
// Every level from ERROR up to and including `max_level`.
void registerLogOutputUpToLevel(ILogOutput *out, LogLevel max_level);
void registerLogOutputAllLevels(ILogOutput *out);
// Removes the first entry equal to `out` from each level's list.
void unregisterLogOutput(ILogOutput *out);

// Names the calling thread in log lines, replacing an earlier name.
void registerLogThread(const std::string &name);
// Forgets the calling thread's name; its lines then read "(unknown thread)".
void unregisterLogThread();

// Formats one line for the calling thread and hands it to the level's outputs.
void dispatchLogLine(LogLevel level, const std::string &text);

// The four level streams. Each thread has its own instances, so a line being assembled is
// never mixed with another thread's; nothing reaches an output until '\n' or '\r'.
// A thread's instances end with it, so destructors of static objects must not log.
// Local-exec (only executables link these): GCC's checker misreads initial-exec ones as null.
[[gnu::tls_model("local-exec")]] extern thread_local std::ostream errorstream;
[[gnu::tls_model("local-exec")]] extern thread_local std::ostream actionstream;
[[gnu::tls_model("local-exec")]] extern thread_local std::ostream infostream;
[[gnu::tls_model("local-exec")]] extern thread_local std::ostream verbosestream;

// Writes each line and "\n" to standard error.
class StderrLogOutput : public ILogOutput
{
public:
	using ILogOutput::printLog;
	void printLog(const std::string &line) override;
};

// Writes each line and "\n" to the debug log file only, through dstream_no_stderr.
class DstreamNoStderrLogOutput : public ILogOutput
{
public:
	using ILogOutput::printLog;
	void printLog(const std::string &line) override;
};
