// `ipban.txt` on hostile input: whatever the file holds loads, and what the list then
// writes loads back to the very same file.
#include "server/ban.h"
#include "support/fuzzfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzzStoreRoundTrip<BanManager>("ipban.txt", data, size);
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	const std::string path = fuzzScratchPath("ipban-seed.txt");
	{
		BanManager bans(path);
		bans.add("10.0.0.5", "bob");
		bans.add("10.0.0.10", "amy");
		bans.add("192.168.1.1", "");
	}
	const std::string written = fuzzReadFile(path);
	return {written, written + "   10.0.0.7| eve \r\n|x\na|b|c\n10.0.0.9", ""};
}
