#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "version.h"

// The executable's version line; replaced by the real front end later.
TEST(Executable, PrintsVersionLine)
{
	FILE *p = popen(VOXELUND_BINARY, "r");
	ASSERT_NE(p, nullptr);
	char line[256] = {};
	ASSERT_NE(fgets(line, sizeof(line), p), nullptr);
	EXPECT_EQ(pclose(p), 0);
	EXPECT_EQ(std::string(line), std::string("voxelund ") + VERSION_STRING + "\n");
}
