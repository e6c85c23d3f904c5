/*
 * Loads and replaces whole files for owners that pass in their own log and exception texts.
 * Loading first asks what is at the path, then reads it under a size limit, and keeps "missing"
 * apart from "there but unreadable" by the exception type. Saving leaves the replacement to
 * fs::writeFileReplacing and turns its failure into an exception.
 */
#include "server/userfile.h"

#include <cerrno>
#include <fstream>
#include <sys/stat.h>

#include "util/filesys.h"
#include "util/debug.h"
#include "util/log.h"

namespace
{

// Far above any real account list; a larger file is refused rather than loaded.
constexpr std::streamoff MAX_USER_FILE_BYTES = 64 << 20;

enum class FileState { Regular, Missing, Other };

FileState fileState(const std::string &path)
{
	struct stat st;
	// Only ENOENT counts as missing. Another error, such as a directory that may not be searched,
	// gives Other, so the owner does not take an existing file for a new one.
	if (::stat(path.c_str(), &st) != 0)
		return errno == ENOENT ? FileState::Missing : FileState::Other;
	return S_ISREG(st.st_mode) ? FileState::Regular : FileState::Other;
}

bool readBounded(const std::string &path, std::string &out)
{
	// Opened at the end, so that tellg() gives the size before anything is allocated.
	std::ifstream is(path, std::ios::binary | std::ios::ate);
	if (!is.good())
		return false;
	const std::streamoff size = is.tellg();
	if (size < 0 || size > MAX_USER_FILE_BYTES)
		return false;
	out.resize((size_t)size);
	is.seekg(0);
	is.read(&out[0], size);
	// A file that shrank after its size was taken gives fewer bytes and fails here. An empty file
	// passes with 0 == 0.
	return !is.bad() && is.gcount() == size;
}

} // namespace

std::string readUserFile(const std::string &path, const UserFileTexts &texts)
{
	dstream << texts.owner << ": loading from " << path << std::endl;
	const FileState state = fileState(path);
	if (state == FileState::Missing) {
		dstream << texts.owner << ": failed loading from " << path << std::endl;
		throw UserFileMissing(texts.missing_error);
	}
	std::string content;
	// The state is tested first, so a directory or a pipe is never opened.
	if (state == FileState::Other || !readBounded(path, content)) {
		errorstream << texts.owner << ": cannot read " << path << std::endl;
		throw SerializationError(texts.unreadable_error);
	}
	return content;
}

void writeUserFile(const std::string &path, const std::string &content, const UserFileTexts &texts)
{
	dstream << texts.owner << ": saving to " << path << std::endl;
	if (fs::writeFileReplacing(path, content))
		return;
	dstream << texts.owner << ": failed saving to " << path << std::endl;
	throw SerializationError(texts.save_error);
}

void logFinalSaveFailure(const std::string &path, const UserFileTexts &texts,
                         const char *what) noexcept
{
	errorstream << texts.owner << ": final save of " << path << " failed: " << what
	            << std::endl;
}
