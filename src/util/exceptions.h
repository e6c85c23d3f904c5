// The program's exception family: one class per kind of failure, each carrying a constant
// message text chosen at the throw site. Catch the most specific class you can handle.
// Mod and script failures stand apart: their texts are built at run time and owned.
#pragma once

#include <exception>
#include <string>

struct lua_State;

class BaseException : public std::exception
{
public:
	// `text` must outlive the exception (a literal): it is not copied, and copies of the
	// exception return the same pointer.
	explicit BaseException(const char *text) : m_text(text) {}
	~BaseException() override;
	const char *what() const noexcept override { return m_text; }

protected:
	const char *m_text;
};

// Malformed, truncated or unsupported serialised data, or an unopenable record file.
class SerializationError : public BaseException
{
public:
	using BaseException::BaseException;
};

// A setting with neither a value nor a default.
class SettingNotFoundException : public BaseException
{
public:
	using BaseException::BaseException;
};

// A node, block or sector position outside the loaded or allowed map.
class InvalidPositionException : public BaseException
{
public:
	using BaseException::BaseException;
	InvalidPositionException()
	    : BaseException("Somebody tried to get/set something in a nonexistent position.")
	{
	}
};

// A node, block or sector record of an unsupported format version.
class VersionMismatchException : public BaseException
{
public:
	using BaseException::BaseException;
};

// Taking from an empty queue.
class ItemNotFoundException : public BaseException
{
public:
	using BaseException::BaseException;
};

// Inserting what is already there.
class AlreadyExistsException : public BaseException
{
public:
	using BaseException::BaseException;
};

// A world file or database that cannot be opened or created.
class FileNotGoodException : public BaseException
{
public:
	using BaseException::BaseException;
};

// A block file name that does not parse.
class InvalidFilenameException : public BaseException
{
public:
	using BaseException::BaseException;
};

// A processor fault translated into an exception.
class FatalSystemException : public BaseException
{
public:
	using BaseException::BaseException;
};

// A player unknown to the authentication store.
class AuthNotFoundException : public BaseException
{
public:
	using BaseException::BaseException;
};

// A key name that is not in the key table.
class UnknownKeycode : public BaseException
{
public:
	using BaseException::BaseException;
};

// Socket set-up failure.
class SocketException : public BaseException
{
public:
	using BaseException::BaseException;
};

// Name resolution failure.
class ResolveError : public BaseException
{
public:
	using BaseException::BaseException;
};

// A datagram that could not be sent.
class SendFailedException : public BaseException
{
public:
	using BaseException::BaseException;
};

// A mod that cannot be loaded: a broken script, unmet dependencies. what() is "ModError: "
// followed by the text.
class ModError : public std::exception
{
public:
	explicit ModError(const std::string &text);
	~ModError() override;
	const char *what() const noexcept override { return m_text.c_str(); }

private:
	std::string m_text;
};

// A script failure handed to an engine caller. what() is "LuaError: " + message + "\n",
// then the text of the global debug.traceback() when the state offers a working one. The
// state is only read: its stack is as before when the constructor returns.
class LuaError : public std::exception
{
public:
	LuaError(lua_State *L, const std::string &message);
	~LuaError() override;
	const char *what() const noexcept override { return m_text.c_str(); }

private:
	std::string m_text;
};
