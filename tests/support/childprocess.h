// Another program run as a child process, as a user would start it: its own working
// directory, standard error kept in a file, signals sent to it and a bounded wait for its end.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class ChildProcess
{
public:
	// Starts `program` with `args` (without the program name) in `cwd`, standard output
	// discarded, standard error written to `stderr_path`, no signal blocked.
	ChildProcess(const std::string &program, const std::vector<std::string> &args,
	             const std::string &cwd, const std::string &stderr_path);
	// Kills the child when it still runs.
	~ChildProcess();
	ChildProcess(const ChildProcess &) = delete;
	ChildProcess &operator=(const ChildProcess &) = delete;

	bool running();
	void signal(int sig);
	// The exit code once the child ended by itself within `timeout_ms`. A child that
	// overruns is killed and gives KILLED; one ended by a signal gives SIGNALLED.
	int wait(int timeout_ms);

	static constexpr int KILLED = -1;
	static constexpr int SIGNALLED = -2;

private:
	// Reaps the child without waiting; true once it has ended.
	bool reap();

	pid_t m_pid = -1;
	int m_status = 0;
	bool m_ended = false;
};
