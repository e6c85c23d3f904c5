/*
 * Starts a program with fork and exec and follows it to its end through waitpid. The argument
 * array is built before the fork, so the child need not allocate memory before it becomes the new
 * program. Queries go through reap(), which records the end once; after that the pid is neither
 * signalled nor waited for, since the system may give it to another process.
 */
#include "support/childprocess.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

// Only async-signal-safe calls: the parent may have other threads.
[[noreturn]] void execChild(const char *program, char *const argv[], const char *cwd,
                            const char *stderr_path)
{
	// A signal mask survives execv, so one inherited from the parent would stay in force in the
	// new program.
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	const int err = open(stderr_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	const int out = open("/dev/null", O_WRONLY);
	// A failed setup and a failed execv both end in exit code 127, which wait() returns like a
	// code of the program itself.
	if (err < 0 || out < 0 || chdir(cwd) != 0)
		_exit(127);
	dup2(out, 1);
	dup2(err, 2);
	execv(program, argv);
	_exit(127);
}

} // namespace

ChildProcess::ChildProcess(const std::string &program, const std::vector<std::string> &args,
                           const std::string &cwd, const std::string &stderr_path)
{
	std::vector<std::string> all{program};
	all.insert(all.end(), args.begin(), args.end());
	std::vector<char *> argv;
	// The pointers refer into the strings of `all`, which must stay unchanged until the fork.
	for (std::string &arg : all)
		argv.push_back(arg.data());
	argv.push_back(nullptr);

	m_pid = fork();
	if (m_pid < 0)
		throw std::runtime_error("fork failed");
	if (m_pid == 0)
		execChild(program.c_str(), argv.data(), cwd.c_str(), stderr_path.c_str());
}

ChildProcess::~ChildProcess()
{
	if (reap())
		return;
	kill(m_pid, SIGKILL);
	waitpid(m_pid, &m_status, 0);
}

bool ChildProcess::reap()
{
	// With WNOHANG waitpid gives 0 while the child still runs, so only its own pid marks the end.
	if (!m_ended && waitpid(m_pid, &m_status, WNOHANG) == m_pid)
		m_ended = true;
	return m_ended;
}

bool ChildProcess::running()
{
	return !reap();
}

void ChildProcess::signal(int sig)
{
	if (!reap())
		kill(m_pid, sig);
}

int ChildProcess::wait(int timeout_ms)
{
	const auto deadline =
	    std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!reap()) {
		// reap() comes before this check, so even a timeout of 0 gives a child that has already
		// ended its own result.
		if (std::chrono::steady_clock::now() > deadline) {
			kill(m_pid, SIGKILL);
			waitpid(m_pid, &m_status, 0);
			m_ended = true;
			return KILLED;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : SIGNALLED;
}
