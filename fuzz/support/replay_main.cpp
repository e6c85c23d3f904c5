// The replay program of a fuzz target, for builds without libFuzzer:
//   <target>_replay [FILE or DIRECTORY ...]   runs the seeds, then every file given (a
//                                             missing path counts as an empty directory)
//   <target>_replay --write-seeds DIRECTORY     writes the seeds as files seed-<n>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "support/fuzztarget.h"

namespace
{
namespace stdfs = std::filesystem;

void runOne(const std::string &input)
{
	LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.data()), input.size());
}

bool runFile(const stdfs::path &path)
{
	std::ifstream is(path, std::ios::binary);
	if (!is) {
		std::cerr << "cannot read " << path << std::endl;
		return false;
	}
	runOne(std::string(std::istreambuf_iterator<char>(is), {}));
	return true;
}

// Files of a directory in name order, so a failing run is repeatable. A target without
// regression inputs has no directory yet.
bool runPath(const stdfs::path &path)
{
	if (!stdfs::exists(path))
		return true;
	if (!stdfs::is_directory(path))
		return runFile(path);
	std::vector<stdfs::path> files;
	for (const auto &entry : stdfs::directory_iterator(path))
		if (entry.is_regular_file())
			files.push_back(entry.path());
	std::sort(files.begin(), files.end());
	bool ok = true;
	for (const auto &file : files)
		ok = runFile(file) && ok;
	return ok;
}

int writeSeeds(const stdfs::path &dir)
{
	stdfs::create_directories(dir);
	const std::vector<std::string> seeds = fuzzSeeds();
	for (size_t i = 0; i < seeds.size(); i++) {
		std::ofstream os(dir / ("seed-" + std::to_string(i)), std::ios::binary);
		os << seeds[i];
		if (!os) {
			std::cerr << "cannot write seeds to " << dir << std::endl;
			return 1;
		}
	}
	return 0;
}
} // namespace

int main(int argc, char **argv)
{
	if (argc == 3 && std::string(argv[1]) == "--write-seeds")
		return writeSeeds(argv[2]);
	for (const std::string &seed : fuzzSeeds())
		runOne(seed);
	bool ok = true;
	for (int i = 1; i < argc; i++)
		ok = runPath(argv[i]) && ok;
	return ok ? 0 : 1;
}
