// The unbuffered diagnostic channel below the log: standard error and debug.txt written
// straight through stdio, the fatal assertion routine and per-thread debug stacks.
#pragma once

#include <cstdio>
#include <mutex>
#include <ostream>
#include <pthread.h>

// Slot 0 becomes standard error unless `disable_stderr`; when `filename` is given (not null),
// slot 1 becomes that file opened for appending, left empty when it cannot be opened.
void initDebugStreams(const char *filename, bool disable_stderr);
// Flushes and closes slot 1, the debug log file.
void deinitDebugStreams();

// Each thread has its own stream objects; writes go straight to the slots and are flushed.
// dstream writes to both slots, dstream_no_stderr skips standard error, nullout discards.
// Local-exec for the reason given at the log streams.
[[gnu::tls_model("local-exec")]] extern thread_local std::ostream dstream;
[[gnu::tls_model("local-exec")]] extern thread_local std::ostream dstream_no_stderr;
[[gnu::tls_model("local-exec")]] extern thread_local std::ostream nullout;

// Reports a broken invariant with every thread's debug stack to the open slots and aborts.
[[noreturn]] void assertionFailed(const char *assertion, const char *file, unsigned int line,
                                  const char *function);

// Never compiled out.
#define ASSERT(expr) ((expr) ? (void)0 : assertionFailed(#expr, __FILE__, __LINE__, __FUNCTION__))

constexpr int DEBUG_STACK_SIZE = 50;
constexpr int DEBUG_STACK_TEXT_SIZE = 300;

// The trail of scopes one thread is inside. Only its own thread pushes and pops; `mutex`
// guards the entries and counts against printers on other threads.
struct ThreadDebugStack {
	explicit ThreadDebugStack(pthread_t id) : threadid(id) {}

	pthread_t threadid;
	char stack[DEBUG_STACK_SIZE][DEBUG_STACK_TEXT_SIZE] = {};
	int stack_i = 0;
	// The largest stack_i reached; entries between the two are leftover data.
	int stack_max_i = 0;
	std::mutex mutex;
};

// Kept for the start-up order of the front end: the registry is locked from its first use.
void initDebugStacks();

// Pushes `text` (cut to 299 characters) on the calling thread's stack for the scope's
// lifetime. Beyond 50 entries it pushes nothing, and leaving it pops nothing.
class DebugStackScope
{
public:
	explicit DebugStackScope(const char *text);
	~DebugStackScope();
	DebugStackScope(const DebugStackScope &) = delete;
	DebugStackScope &operator=(const DebugStackScope &) = delete;

private:
	ThreadDebugStack *m_stack;
	bool m_overflowed;
};

// Every stack, in ascending thread order, to the open slots.
void printDebugStacks();
// Every stack as log lines (ids in decimal, no leftover entries).
void printDebugStacksTo(std::ostream &os);
// The caller must hold stack.mutex.
void printDebugStack(const ThreadDebugStack &stack, FILE *file);
void printDebugStackTo(const ThreadDebugStack &stack, std::ostream &os);

// Structured-exception translator. This platform has no structured exceptions: it does
// nothing and throws nothing. Installing it is a no-op that may be repeated at will.
void trans_func(unsigned int code, void *details);
void installTransFunc();
