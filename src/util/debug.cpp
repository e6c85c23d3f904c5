/*
 * Sends debug text to up to two outputs and keeps, for each thread, a stack of the scopes it is
 * in. Text written to dstream passes through an unbuffered Debugbuf to the slots, under one mutex.
 * A thread's first DebugStackScope creates and registers its stack, and leaving the outermost one
 * frees it. A failed assertion uses both halves: it writes its message and all registered stacks
 * to the slots, closes the log file and aborts.
 */
#include "util/debug.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <streambuf>
#include <string>

namespace
{

constexpr int DEBUGSTREAM_COUNT = 2;

// Slot 0: standard error unless disabled; slot 1: the debug log file once opened.
// Recursive, so the assertion routine may run on a thread that is writing.
std::recursive_mutex g_slot_mutex;
FILE *g_debugstreams[DEBUGSTREAM_COUNT] = {stderr, nullptr};

using SlotLock = std::lock_guard<std::recursive_mutex>;

// The lock covers one call, not a line: pieces joined with << arrive separately, and other
// threads' text may fall between them. The flush gets each piece out of the process even if it
// aborts next.
void writeToSlots(const char *data, size_t size, bool skip_stderr)
{
	SlotLock lock(g_slot_mutex);
	for (FILE *file : g_debugstreams) {
		if (!file || (skip_stderr && file == stderr))
			continue;
		fwrite(data, 1, size, file);
		fflush(file);
	}
}

// Declared separately to carry the attribute, which lets the compiler check the arguments against
// the format.
void printfToSlots(const char *format, ...) __attribute__((format(printf, 1, 2)));

void printfToSlots(const char *format, ...)
{
	SlotLock lock(g_slot_mutex);
	for (FILE *file : g_debugstreams) {
		if (!file)
			continue;
		va_list args;
		// vfprintf uses up the argument list, so it is started afresh for each slot.
		va_start(args, format);
		vfprintf(file, format, args);
		va_end(args);
		fflush(file);
	}
}

// Sets no put area, so single characters arrive in overflow() and strings in xsputn(). Both report
// success whatever the slots did, so a full disk does not put dstream into a failed state.
class Debugbuf : public std::streambuf
{
public:
	explicit Debugbuf(bool skip_stderr) : m_skip_stderr(skip_stderr) {}

protected:
	int_type overflow(int_type c) override
	{
		if (!traits_type::eq_int_type(c, traits_type::eof())) {
			char ch = traits_type::to_char_type(c);
			writeToSlots(&ch, 1, m_skip_stderr);
		}
		return traits_type::not_eof(c);
	}

	std::streamsize xsputn(const char *s, std::streamsize n) override
	{
		writeToSlots(s, n, m_skip_stderr);
		return n;
	}

private:
	bool m_skip_stderr;
};

thread_local Debugbuf debugbuf(false);
thread_local Debugbuf debugbuf_no_stderr(true);

// The registry is locked before the per-stack mutexes. Recursive for the assertion routine.
std::recursive_mutex g_registry_mutex;
std::map<pthread_t, ThreadDebugStack *> g_debug_stacks;

using RegistryLock = std::lock_guard<std::recursive_mutex>;

thread_local ThreadDebugStack *t_debug_stack = nullptr;

// The registry lock is needed only on creation; later calls return the thread's own pointer.
ThreadDebugStack *ownDebugStack()
{
	if (t_debug_stack)
		return t_debug_stack;
	t_debug_stack = new ThreadDebugStack(pthread_self());
	RegistryLock lock(g_registry_mutex);
	g_debug_stacks[t_debug_stack->threadid] = t_debug_stack;
	return t_debug_stack;
}

void releaseOwnDebugStack()
{
	{
		RegistryLock lock(g_registry_mutex);
		// Unregistered before it is deleted: the printing functions hold the registry lock for
		// their whole walk, so they cannot meet a freed stack.
		g_debug_stacks.erase(t_debug_stack->threadid);
	}
	delete t_debug_stack;
	t_debug_stack = nullptr;
}

} // namespace

thread_local std::ostream dstream(&debugbuf);
thread_local std::ostream dstream_no_stderr(&debugbuf_no_stderr);
// No buffer: every write fails at once and is discarded.
thread_local std::ostream nullout(nullptr);

void initDebugStreams(const char *filename, bool disable_stderr)
{
	SlotLock lock(g_slot_mutex);
	g_debugstreams[0] = disable_stderr ? nullptr : stderr;
	// A null name leaves a log that is already open in place. If fopen fails, the slot becomes
	// null and writers pass over it.
	if (filename) {
		if (g_debugstreams[1])
			fclose(g_debugstreams[1]);
		g_debugstreams[1] = fopen(filename, "a");
	}
	if (g_debugstreams[1]) {
		fputs("\n\n-------------\n", g_debugstreams[1]);
		fputs("  Separator  \n", g_debugstreams[1]);
		fputs("-------------\n\n", g_debugstreams[1]);
	}
	printfToSlots("Debug streams initialized, disable_stderr=%d\n", disable_stderr ? 1 : 0);
}

void deinitDebugStreams()
{
	SlotLock lock(g_slot_mutex);
	if (!g_debugstreams[1])
		return;
	fclose(g_debugstreams[1]);
	// Cleared so that later writes skip the slot and a second call returns early.
	g_debugstreams[1] = nullptr;
}

void assertionFailed(const char *assertion, const char *file, unsigned int line,
                     const char *function)
{
	printfToSlots("\nIn thread %lx:\n%s:%u: %s: Assertion '%s' failed.\n",
	              (unsigned long)pthread_self(), file, line, function, assertion);
	printDebugStacks();
	deinitDebugStreams();
	abort();
}

void initDebugStacks() {}

DebugStackScope::DebugStackScope(const char *text) : m_stack(ownDebugStack()), m_overflowed(false)
{
	std::lock_guard<std::mutex> lock(m_stack->mutex);
	// A scope beyond the limit is not recorded, and m_overflowed keeps its destructor from popping
	// an entry that belongs to an outer scope.
	if (m_stack->stack_i >= DEBUG_STACK_SIZE) {
		m_overflowed = true;
		return;
	}
	char *entry = m_stack->stack[m_stack->stack_i];
	strncpy(entry, text, DEBUG_STACK_TEXT_SIZE - 1);
	// strncpy writes no terminator when the text fills the space.
	entry[DEBUG_STACK_TEXT_SIZE - 1] = '\0';
	m_stack->stack_i++;
	if (m_stack->stack_max_i < m_stack->stack_i)
		m_stack->stack_max_i = m_stack->stack_i;
}

DebugStackScope::~DebugStackScope()
{
	if (m_overflowed)
		return;
	bool empty;
	{
		std::lock_guard<std::mutex> lock(m_stack->mutex);
		m_stack->stack_i--;
		empty = m_stack->stack_i == 0;
	}
	// Only this thread pushes, so the stack stays empty while the registry lock is taken.
	if (empty)
		releaseOwnDebugStack();
}

void printDebugStack(const ThreadDebugStack &stack, FILE *file)
{
	fprintf(file, "DEBUG STACK FOR THREAD %lx:\n", (unsigned long)stack.threadid);
	// Entries from stack_i up to the high-water mark belong to scopes already left. With stack_i 3
	// and stack_max_i 5, #0 to #2 are live and #3 and #4 are leftovers.
	for (int i = 0; i < stack.stack_max_i; i++) {
		if (i < stack.stack_i)
			fprintf(file, "#%d  %s\n", i, stack.stack[i]);
		else
			fprintf(file, "(Leftover data: #%d  %s)\n", i, stack.stack[i]);
	}
	// "Probably", because stack_i stops at the limit whether the stack is exactly full or scopes
	// were dropped.
	if (stack.stack_i == DEBUG_STACK_SIZE)
		fprintf(file, "Probably overflown.\n");
}

void printDebugStackTo(const ThreadDebugStack &stack, std::ostream &os)
{
	os << "DEBUG STACK FOR THREAD " << (unsigned long)stack.threadid << ": \n";
	for (int i = 0; i < stack.stack_i; i++)
		os << "#" << i << "  " << stack.stack[i] << "\n";
	if (stack.stack_i == DEBUG_STACK_SIZE)
		os << "Probably overflown.\n";
}

void printDebugStacks()
{
	RegistryLock registry_lock(g_registry_mutex);
	// Held for the whole dump so that other threads' output cannot fall into it; printfToSlots
	// locks it again, which the recursive mutex allows.
	SlotLock slot_lock(g_slot_mutex);
	printfToSlots("Debug stacks:\n");
	for (auto &entry : g_debug_stacks) {
		// Keeps the owning thread from pushing or popping while its entries are printed.
		std::lock_guard<std::mutex> stack_lock(entry.second->mutex);
		for (FILE *file : g_debugstreams) {
			if (!file)
				continue;
			printDebugStack(*entry.second, file);
			fflush(file);
		}
	}
}

void printDebugStacksTo(std::ostream &os)
{
	// Built first and written after the locks are gone, as writing to a log stream takes
	// the log mutex.
	std::ostringstream text;
	{
		RegistryLock lock(g_registry_mutex);
		text << "Debug stacks:\n";
		for (auto &entry : g_debug_stacks) {
			std::lock_guard<std::mutex> stack_lock(entry.second->mutex);
			printDebugStackTo(*entry.second, text);
		}
	}
	os << text.str();
}

void trans_func(unsigned int, void *) {}

void installTransFunc() {}
