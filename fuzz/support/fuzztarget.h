// What every fuzz target provides and the checks it may use. A target is one source file
// fuzz/fuzz_<name>.cpp defining LLVMFuzzerTestOneInput and fuzzSeeds; it becomes a
// libFuzzer program (clang builds with VOXELUND_FUZZ) and a replay program (every build)
// that runs its seeds and the files of fuzz/corpus/<name>/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Feeds one input to the reader under test; returns 0. A fault aborts (fuzzCheck or a
// sanitiser), which libFuzzer records and the replay test reports as a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Inputs made by our own writers: the starting corpus of the fuzzer, and checked inputs
// of the replay test.
std::vector<std::string> fuzzSeeds();

// Aborts with `what` when a property of the reader does not hold.
inline void fuzzCheck(bool ok, const char *what)
{
	if (ok)
		return;
	std::fprintf(stderr, "fuzz check failed: %s\n", what);
	std::abort();
}

inline std::string fuzzInput(const uint8_t *data, size_t size)
{
	return std::string(reinterpret_cast<const char *>(data), size);
}
