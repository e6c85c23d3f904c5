// A full disk on demand: while it lives, every write of this process that would take a file
// past the limit fails (EFBIG), for root too. Process-wide; restores the old limit after.
#pragma once

#include <csignal>
#include <sys/resource.h>

class FileSizeLimit
{
public:
	explicit FileSizeLimit(rlim_t bytes)
	{
		getrlimit(RLIMIT_FSIZE, &m_old);
		// The write then fails instead of the process being killed.
		m_old_handler = std::signal(SIGXFSZ, SIG_IGN);
		rlimit limit = m_old;
		limit.rlim_cur = bytes;
		setrlimit(RLIMIT_FSIZE, &limit);
	}
	~FileSizeLimit()
	{
		setrlimit(RLIMIT_FSIZE, &m_old);
		std::signal(SIGXFSZ, m_old_handler);
	}
	FileSizeLimit(const FileSizeLimit &) = delete;
	FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
	rlimit m_old;
	void (*m_old_handler)(int);
};
