// Whole-file reads and writes for tests that prepare or inspect files on disk.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

// The file's bytes; empty when it cannot be opened.
inline std::string readFile(const std::string &path)
{
	std::ifstream is(path, std::ios::binary);
	std::ostringstream os;
	os << is.rdbuf();
	return os.str();
}

// Replaces the file's content with `content`, creating the file when needed.
inline void writeFile(const std::string &path, const std::string &content)
{
	std::ofstream os(path, std::ios::binary);
	os << content;
}
