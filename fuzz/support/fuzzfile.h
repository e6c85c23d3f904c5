// For targets whose reader takes a file: one scratch directory per process, the input
// written to a file in it, and the debug stream silenced so the fuzzer's output stays
// readable.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/fuzztarget.h"
#include "util/debug.h"

// The path of `name` in this process's scratch directory, which is removed at exit; the
// file is not created.
inline std::string fuzzScratchPath(const std::string &name)
{
	// A plain array, so it is still there when the exit handler runs.
	static char dir[] = "/tmp/voxelund-fuzz-XXXXXX";
	static const bool made = [] {
		fuzzCheck(mkdtemp(dir) != nullptr, "no scratch directory");
		dstream.rdbuf(nullptr);
		std::atexit([] { std::filesystem::remove_all(dir); });
		return true;
	}();
	(void)made;
	return std::string(dir) + "/" + name;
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

// For a store read from one file (constructed from its path, with isModified and save):
// what it writes after loading `content`.
template <typename Store>
std::string fuzzSavedAfterLoading(const std::string &path, const std::string &content)
{
	fuzzWriteFile(path, content);
	Store store(path);
	fuzzCheck(!store.isModified(), "loading left the store modified");
	store.save();
	return fuzzReadFile(path);
}

// Whatever the file holds loads, and what the store then writes loads back to the very
// same file.
template <typename Store>
void fuzzStoreRoundTrip(const std::string &file_name, const uint8_t *data, size_t size)
{
	const std::string path = fuzzScratchPath(file_name);
	const std::string once = fuzzSavedAfterLoading<Store>(path, fuzzInput(data, size));
	fuzzCheck(fuzzSavedAfterLoading<Store>(path, once) == once,
	          "a saved file does not load back");
}
