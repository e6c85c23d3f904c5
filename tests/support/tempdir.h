// A fresh temporary directory per test, removed with everything in it afterwards.
#pragma once

#include <string>

#include <gtest/gtest.h>

class TempDir
{
public:
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::string &path() const { return m_path; }
	// Path of a child entry; the entry itself is not created.
	std::string sub(const std::string &name) const;

private:
	std::string m_path;
};

// Fixture giving each test its own TempDir as `tmp`.
class TempDirTest : public ::testing::Test
{
protected:
	TempDir tmp;
};
