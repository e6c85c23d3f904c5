#include <exception>
#include <string>

#include <gtest/gtest.h>

#include "util/exceptions.h"

namespace
{
template <typename E> class ExceptionFamily : public ::testing::Test
{
};

typedef ::testing::Types<BaseException, SerializationError, SettingNotFoundException,
                         InvalidPositionException, VersionMismatchException, ItemNotFoundException,
                         AlreadyExistsException, FileNotGoodException, InvalidFilenameException,
                         FatalSystemException, AuthNotFoundException, UnknownKeycode,
                         SocketException, ResolveError, SendFailedException>
    Members;
TYPED_TEST_SUITE(ExceptionFamily, Members);

TYPED_TEST(ExceptionFamily, CopiesShareTheTextAndCatchAsBase)
{
	static const char text[] = "some failure";
	const TypeParam original(text);
	const TypeParam copy(original);
	EXPECT_EQ(copy.what(), text);
	try {
		throw copy;
	} catch (const BaseException &e) {
		EXPECT_EQ(e.what(), text);
	}
}

TEST(Exceptions, SerializationErrorCaughtAsStandardException)
{
	try {
		throw SerializationError("bad record");
	} catch (const std::exception &e) {
		EXPECT_STREQ(e.what(), "bad record");
	}
}

TEST(Exceptions, InvalidPositionDefaultText)
{
	EXPECT_STREQ(InvalidPositionException().what(),
	             "Somebody tried to get/set something in a nonexistent position.");
}
} // namespace
