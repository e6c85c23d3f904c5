// For targets whose reader takes a file: one scratch directory per process, the input
// written to a file in it, and the debug stream silenced so the fuzzer's output stays
// readable.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/fuzztarget.h"
#include "util/debug.h"

// The path of `name` in this process's scratch directory; the file is not created.
inline std::string fuzzScratchPath(const std::string &name)
{
	static const std::string dir = [] {
		char pattern[] = "/tmp/voxelund-fuzz-XXXXXX";
		fuzzCheck(mkdtemp(pattern) != nullptr, "no scratch directory");
		dstream.rdbuf(nullptr);
		return std::string(pattern);
	}();
	return dir + "/" + name;
}

inline void fuzzWriteFile(const std::string &path, const std::string &content)
{
	std::ofstream os(path, std::ios::binary | std::ios::trunc);
	os << content;
	fuzzCheck(os.good(), "cannot write the scratch file");
}

inline std::string fuzzReadFile(const std::string &path)
{
	std::ifstream is(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(is), {});
}
