// The program's thin thread layer on the standard library: a mutex, its scoped lock and a
// restartable thread object whose body is the virtual Thread().
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

class JMutex
{
public:
	void Lock() { m_mutex.lock(); }
	void Unlock() { m_mutex.unlock(); }

private:
	std::mutex m_mutex;
};

// Holds the mutex for its lifetime, also when an exception passes.
class JMutexAutoLock
{
public:
	explicit JMutexAutoLock(JMutex &mutex) : m_mutex(mutex) { m_mutex.Lock(); }
	~JMutexAutoLock() { m_mutex.Unlock(); }
	JMutexAutoLock(const JMutexAutoLock &) = delete;
	JMutexAutoLock &operator=(const JMutexAutoLock &) = delete;

private:
	JMutex &m_mutex;
};

// May be used from several threads. Destroying the object while its body runs fails an
// assertion: owners stop the body first. There is no forced kill.
class JThread
{
public:
	JThread() = default;
	virtual ~JThread();
	JThread(const JThread &) = delete;
	JThread &operator=(const JThread &) = delete;

	// Runs Thread() on a new thread and returns once the body has called ThreadStarted()
	// (or returned). Refused (false) while the body runs; after it returned, the old
	// thread is joined and the body runs again.
	bool Start();
	// True from Start() until Thread() has returned.
	bool IsRunning();
	// Blocks until Thread() has returned; at once when it is not running.
	void WaitUntilStopped();
	// True when called from inside the running body.
	bool IsCurrentThread();

protected:
	virtual void *Thread() = 0;
	// The start hand-shake: the body calls it first, releasing the caller of Start().
	void ThreadStarted();

private:
	void run();

	std::mutex m_mutex;
	std::condition_variable m_cond;
	bool m_running = false;
	bool m_started = false;
	std::thread::id m_body_id;
	std::thread m_thread;
};
