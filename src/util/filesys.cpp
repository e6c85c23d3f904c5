#include "util/filesys.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <new>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/constants.h"

namespace fs
{

namespace
{

bool isDirectory(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Closes the directory stream on every way out.
class DirHandle
{
public:
	explicit DirHandle(const std::string &path) : m_dir(opendir(path.c_str())) {}
	~DirHandle()
	{
		if (m_dir)
			closedir(m_dir);
	}
	DirHandle(const DirHandle &) = delete;
	DirHandle &operator=(const DirHandle &) = delete;

	DIR *get() const { return m_dir; }

private:
	DIR *m_dir;
};

bool isDotEntry(const char *name)
{
	std::string n(name);
	return n == "." || n == "..";
}

bool readEntries(const std::string &path, std::vector<DirEntry> &out)
{
	DirHandle dir(path);
	if (!dir.get()) {
		int error = errno;
		printf("Invalid file handle. Error is %u.\n", static_cast<unsigned>(error));
		fflush(stdout);
		errno = error;
		return false;
	}
	for (;;) {
		errno = 0;
		dirent *de = readdir(dir.get());
		if (!de)
			break;
		if (isDotEntry(de->d_name))
			continue;
		DirEntry entry;
		entry.name = de->d_name;
		entry.dir = isDirectory(path + DIR_DELIM + entry.name);
		out.push_back(entry);
	}
	if (errno != 0) {
		int error = errno;
		printf("FindNextFile error. Error is %u.\n", static_cast<unsigned>(error));
		fflush(stdout);
		errno = error;
		return false;
	}
	return true;
}

// Removes without following links: a link is unlinked, never its target's contents.
// Returns 0 or the errno of the first failure.
int removeTree(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) != 0)
		return errno;
	if (S_ISDIR(st.st_mode)) {
		std::vector<DirEntry> entries;
		if (!readEntries(path, entries))
			return errno != 0 ? errno : EIO;
		for (const DirEntry &entry : entries) {
			int error = removeTree(path + DIR_DELIM + entry.name);
			if (error != 0)
				return error;
		}
	}
	return remove(path.c_str()) == 0 ? 0 : errno;
}

bool refuseUnsafe(const std::string &path)
{
	if (isSafeToRemove(path))
		return false;
	std::cerr << "Refusing to remove \"" << path << "\"" << std::endl;
	return true;
}

} // namespace

bool listDirectory(const std::string &path, std::vector<DirEntry> &out)
{
	out.clear();
	try {
		if (readEntries(path, out))
			return true;
	} catch (const std::bad_alloc &) {
		printf("Insufficient memory available\n");
		fflush(stdout);
	}
	out.clear();
	return false;
}

std::vector<DirEntry> listDirectory(const std::string &path)
{
	std::vector<DirEntry> out;
	listDirectory(path, out);
	return out;
}

bool createDirectory(const std::string &path)
{
	if (mkdir(path.c_str(), 0777) == 0)
		return true;
	return errno == EEXIST && isDirectory(path);
}

bool pathExists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

bool createAllDirectories(const std::string &path)
{
	std::vector<std::string> missing;
	std::string current = path;
	while (!current.empty() && !pathExists(current)) {
		missing.push_back(current);
		const size_t cut = current.rfind(DIR_DELIM_CHAR);
		// A relative name without a separator lies in the working directory.
		if (cut == std::string::npos)
			break;
		current = cut == 0 ? DIR_DELIM : current.substr(0, cut);
	}
	for (auto it = missing.rbegin(); it != missing.rend(); ++it)
		createDirectory(*it);
	return isDirectory(path);
}

bool isSafeToRemove(const std::string &path)
{
	if (path.empty())
		return false;
	std::error_code ec;
	std::filesystem::path p = std::filesystem::absolute(path, ec);
	if (ec)
		return false;
	// Resolves links and "..", so a link to the root or "/x/.." counts as the root.
	std::filesystem::path resolved = std::filesystem::weakly_canonical(p, ec);
	if (ec)
		resolved = p.lexically_normal();
	std::string text = resolved.string();
	return !text.empty() && text.find_first_not_of(DIR_DELIM_CHAR) != std::string::npos;
}

bool removeRecursive(const std::string &path)
{
	if (refuseUnsafe(path))
		return false;
	std::cerr << "Removing \"" << path << "\"" << std::endl;
	// "link/" would make lstat follow the link into its target.
	std::string entry = path.substr(0, path.find_last_not_of(DIR_DELIM_CHAR) + 1);
	int error = ENOMEM;
	try {
		error = removeTree(entry);
	} catch (const std::bad_alloc &) {
	}
	if (error != 0)
		std::cerr << "remove returned " << error << std::endl;
	return error == 0;
}

bool removeDirectoryContents(const std::string &path)
{
	if (refuseUnsafe(path))
		return false;
	std::cerr << "Removing content of \"" << path << "\"" << std::endl;
	std::vector<DirEntry> entries;
	if (!listDirectory(path, entries))
		return false;
	for (const DirEntry &entry : entries) {
		std::string child = path + DIR_DELIM + entry.name;
		if (!removeRecursive(child)) {
			std::cerr << "Removing \"" << child << "\" failed" << std::endl;
			return false;
		}
	}
	return true;
}

namespace
{
// Closes the descriptor on every way out.
class FileDescriptor
{
public:
	explicit FileDescriptor(int fd) : m_fd(fd) {}
	~FileDescriptor()
	{
		if (m_fd >= 0)
			::close(m_fd);
	}
	FileDescriptor(const FileDescriptor &) = delete;
	FileDescriptor &operator=(const FileDescriptor &) = delete;

	int get() const { return m_fd; }
	// Closes now, reporting the result: a delayed write error can show only here.
	bool close()
	{
		const int fd = m_fd;
		m_fd = -1;
		return ::close(fd) == 0;
	}

private:
	int m_fd;
};

// "<path>.<pid>-<count>-<random>.tmp": unlikely to exist, and refused by O_EXCL if it does.
std::string uniqueTemporaryName(const std::string &path)
{
	static std::atomic<unsigned> count{0};
	thread_local std::mt19937 random{std::random_device{}()};
	return path + "." + std::to_string(::getpid()) + "-" + std::to_string(count++) + "-" +
	       std::to_string(random() % 1000000) + ".tmp";
}

// A new file opened for writing that is no link and did not exist; -1 when none could be made.
int createTemporaryFile(const std::string &path, std::string &tmp)
{
	for (int attempt = 0; attempt < 100; attempt++) {
		tmp = uniqueTemporaryName(path);
		const int fd =
		    ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
		if (fd >= 0 || errno != EEXIST)
			return fd;
	}
	return -1;
}

bool writeAll(int fd, const std::string &data)
{
	size_t done = 0;
	while (done < data.size()) {
		const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		done += (size_t)n;
	}
	return true;
}

// The old file may hold a password: the new one keeps its permissions.
bool keepPermissions(int fd, const std::string &path)
{
	struct stat old_stat;
	if (::stat(path.c_str(), &old_stat) != 0)
		return errno == ENOENT;
	return ::fchmod(fd, old_stat.st_mode & 07777) == 0;
}

bool syncDirectoryOf(const std::string &path)
{
	const size_t cut = path.rfind(DIR_DELIM_CHAR);
	const std::string dir = cut == std::string::npos ? "."
	                        : cut == 0               ? DIR_DELIM
	                                                 : path.substr(0, cut);
	FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

bool writeTemporaryFile(int fd_value, const std::string &path, const std::string &data)
{
	FileDescriptor fd(fd_value);
	return writeAll(fd.get(), data) && keepPermissions(fd.get(), path) &&
	       ::fsync(fd.get()) == 0 && fd.close();
}
} // namespace

bool writeFileReplacing(const std::string &path, const std::string &data)
{
	std::string tmp;
	const int fd = createTemporaryFile(path, tmp);
	if (fd < 0)
		return false;
	if (!writeTemporaryFile(fd, path, data) || ::rename(tmp.c_str(), path.c_str()) != 0) {
		::unlink(tmp.c_str());
		return false;
	}
	// The rename is done; a failed sync of the directory only weakens durability.
	syncDirectoryOf(path);
	return true;
}

} // namespace fs
