// Settings lines and configuration files. The first part is parsed as lines up to
// "[end_of_params]", as world metadata is; the second is an existing configuration file
// that a rewrite must merge with new values, which must read back as set.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "support/roundtrip.h"
#include "util/settings.h"

namespace
{
std::string linesAgain(std::istream &is)
{
	Settings settings;
	settings.parseLinesUntil(is, "[end_of_params]");
	std::ostringstream os(std::ios::binary);
	settings.writeAll(os);
	return os.str();
}

// In memory where the system has it: every rewrite syncs its file.
std::string scratchFile()
{
	const std::string dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
	return dir + "/voxelund-fuzz-settings-" + std::to_string(::getpid()) + ".conf";
}

// Removed at exit.
struct ScratchFile {
	~ScratchFile() { std::remove(path.c_str()); }
	const std::string path = scratchFile();
};

void checkRewrite(const std::string &old_file)
{
	static const ScratchFile scratch;
	const std::string &path = scratch.path;
	std::ofstream(path, std::ios::binary | std::ios::trunc) << old_file;
	Settings settings;
	settings.loadConfigFile(path);
	settings.set("name", "fuzzer");
	settings.set("port", "30000");
	fuzzCheck(settings.updateConfigFile(path), "a readable file was not rewritten");
	Settings back;
	fuzzCheck(back.loadConfigFile(path), "the rewritten file does not load");
	fuzzCheck(back.get("name") == "fuzzer" && back.get("port") == "30000",
	          "the rewritten file lost a value set");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::vector<std::string> parts = splitParts(data, size);
	if (parts.size() > 0)
		checkRoundTrip(parts[0], linesAgain);
	if (parts.size() > 1)
		checkRewrite(parts[1]);
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	Settings settings;
	settings.set("seed", "12345");
	settings.set("name", "singleplayer");
	settings.set("default_password", "secret");
	std::ostringstream lines;
	settings.writeAll(lines);
	return {joinParts({lines.str() + "[end_of_params]\n",
	                   "# comment\n\nport = 1\nname = x\n\"odd\nlast = 1"})};
}
