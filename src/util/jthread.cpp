/*
 * Runs the virtual Thread() on a std::thread that can be started again after the body returns. One
 * mutex guards the two flags and the body's id. One condition variable serves both waits: Start()
 * waits for m_started, WaitUntilStopped() for m_running to clear.
 */
#include "util/jthread.h"

#include "util/debug.h"

JThread::~JThread()
{
	ASSERT(!IsRunning());
	if (m_thread.joinable())
		m_thread.join();
}

bool JThread::Start()
{
	std::unique_lock<std::mutex> lock(m_mutex);
	if (m_running)
		return false;
	// The previous body has returned; its thread is at most finishing run().
	if (m_thread.joinable())
		m_thread.join();
	m_running = true;
	m_started = false;
	try {
		m_thread = std::thread(&JThread::run, this);
	} catch (...) {
		// Without this reset a failed thread creation would make every later Start() return false
		// and the destructor assert.
		m_running = false;
		throw;
	}
	m_cond.wait(lock, [this] { return m_started; });
	return true;
}

bool JThread::IsRunning()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_running;
}

void JThread::WaitUntilStopped()
{
	std::unique_lock<std::mutex> lock(m_mutex);
	m_cond.wait(lock, [this] { return !m_running; });
}

bool JThread::IsCurrentThread()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_running && m_body_id == std::this_thread::get_id();
}

void JThread::ThreadStarted()
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_started = true;
	}
	m_cond.notify_all();
}

void JThread::run()
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_body_id = std::this_thread::get_id();
	}
	Thread();
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_running = false;
		// Releases Start() when the body returned without calling ThreadStarted().
		m_started = true;
		m_body_id = std::thread::id();
	}
	// The object outlives this call: its destructor and Start() join this thread first.
	m_cond.notify_all();
}
