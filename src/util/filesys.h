// File-system helpers for world, cache and configuration directories: listing, creating,
// testing and deleting. None of them throws; failures are reported by the result and a line
// on standard output or standard error. Safe to call from any thread.
#pragma once

#include <string>
#include <vector>

namespace fs
{

struct DirEntry {
	// The entry's own name, without the directory.
	std::string name;
	// True for a directory, or a symbolic link to one.
	bool dir = false;
};

// The entries of `path` except "." and "..", in the system's order. On failure prints
// "Invalid file handle. Error is <errno>." (or a FindNextFile error line) to standard output,
// leaves `out` empty and returns false.
bool listDirectory(const std::string &path, std::vector<DirEntry> &out);
// The same, for callers to whom a failed listing may look empty.
std::vector<DirEntry> listDirectory(const std::string &path);

// True when the directory was created or already exists; false for an existing file.
bool createDirectory(const std::string &path);
// True when something exists at the path (following symbolic links).
bool pathExists(const std::string &path);
// Creates every missing directory of the path, outermost first; a relative path is taken
// from the working directory. True when the full path is a directory at the end.
bool createAllDirectories(const std::string &path);

// Replaces the file at `path` by one holding `data`, durably and never through a link: the
// bytes go to a new file "<path>.<unique>.tmp" in the same directory (created exclusively,
// so two writers of one path never share it), are synced, given the old file's permissions
// and renamed over `path`; then the directory is synced. False when a step fails: the
// temporary file is removed and the old file is untouched.
bool writeFileReplacing(const std::string &path, const std::string &data);

// False for "" and for any path that resolves to "/". Every deleting function asks it first.
bool isSafeToRemove(const std::string &path);
// Deletes the file, link or whole directory tree at `path`, never following symbolic links.
// Writes `Removing "<path>"` to standard error, and `remove returned <errno>` on failure.
bool removeRecursive(const std::string &path);
// Deletes every entry of the directory, keeping the directory. Stops with false at the first
// entry that cannot be removed, or when the directory cannot be listed.
bool removeDirectoryContents(const std::string &path);

} // namespace fs
