// The program's exception family: one class per kind of failure, each carrying a
// constant message text chosen at the throw site. Catch the most specific class.
#pragma once

#include <exception>

class BaseException : public std::exception
{
public:
	// `text` must outlive the exception; it is not copied.
	explicit BaseException(const char *text) : m_text(text) {}
	~BaseException() override;
	const char *what() const noexcept override { return m_text; }

protected:
	const char *m_text;
};

#define VOXELUND_EXCEPTION(name)                                       \
	class name : public BaseException                                  \
	{                                                                  \
	public:                                                            \
		explicit name(const char *text) : BaseException(text) {}       \
	}

VOXELUND_EXCEPTION(SerializationError);
VOXELUND_EXCEPTION(SettingNotFoundException);
VOXELUND_EXCEPTION(VersionMismatchException);
VOXELUND_EXCEPTION(ItemNotFoundException);
VOXELUND_EXCEPTION(AlreadyExistsException);
VOXELUND_EXCEPTION(FileNotGoodException);
VOXELUND_EXCEPTION(InvalidFilenameException);
VOXELUND_EXCEPTION(FatalSystemException);
VOXELUND_EXCEPTION(AuthNotFoundException);
VOXELUND_EXCEPTION(UnknownKeycode);
VOXELUND_EXCEPTION(SocketException);
VOXELUND_EXCEPTION(ResolveError);
VOXELUND_EXCEPTION(SendFailedException);

#undef VOXELUND_EXCEPTION

class InvalidPositionException : public BaseException
{
public:
	InvalidPositionException()
		: BaseException("Somebody tried to get/set something in a nonexistent position.")
	{
	}
	explicit InvalidPositionException(const char *text) : BaseException(text) {}
};
