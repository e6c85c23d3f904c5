// Reading and replacing the world's account files (`auth.txt`, `ipban.txt`): one owner's
// log texts and failure rules in one place, so a lost or unreadable file never empties a
// store that a later save would then write back.
#pragma once

#include <string>

#include "util/exceptions.h"

// The texts of one file's owner. The exception texts must be literals.
struct UserFileTexts {
	// "AuthManager": starts every dstream and error-log line.
	const char *owner;
	// Thrown when the file does not exist.
	const char *missing_error;
	// Thrown when it exists but is not a readable regular file.
	const char *unreadable_error;
	// Thrown when it cannot be replaced.
	const char *save_error;
};

// No file at the path: the owner may start empty and create it at its first save.
class UserFileMissing : public SerializationError
{
public:
	using SerializationError::SerializationError;
};

// The file's bytes. Logs "<owner>: loading from <path>" on dstream first. A missing path
// logs "<owner>: failed loading from <path>" on dstream and throws UserFileMissing; a path
// that exists but cannot be read (a directory, no permission, a read error, larger than
// 64 MiB) logs "<owner>: cannot read <path>" on the error log and throws SerializationError.
std::string readUserFile(const std::string &path, const UserFileTexts &texts);

// Replaces the file with `content` through a temporary file and a rename. Logs
// "<owner>: saving to <path>" on dstream; on failure "<owner>: failed saving to <path>" and
// throws SerializationError, leaving the old file as it was.
void writeUserFile(const std::string &path, const std::string &content, const UserFileTexts &texts);

// One error-log line: "<owner>: final save of <path> failed: <what>".
void logFinalSaveFailure(const std::string &path, const UserFileTexts &texts,
                         const char *what) noexcept;

// For destructors: runs `save` and turns any failure into logFinalSaveFailure.
template <typename Save>
void saveLogged(const std::string &path, const UserFileTexts &texts, Save save) noexcept
{
	try {
		save();
	} catch (const std::exception &e) {
		logFinalSaveFailure(path, texts, e.what());
	}
}
