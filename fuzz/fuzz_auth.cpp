// `auth.txt` on hostile input: whatever the file holds loads, and what the store then
// writes loads back to the very same file.
#include "server/auth.h"
#include "support/fuzzfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzzStoreRoundTrip<AuthManager>("auth.txt", data, size);
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	const std::string path = fuzzScratchPath("auth-seed.txt");
	{
		AuthManager auth(path);
		auth.add("alice");
		auth.add("bob");
		auth.setPassword("bob", "k9Xbz1YfL0eDbV8uDMhxkfY7pE0");
		auth.setPrivs("bob", PRIV_ALL);
		auth.add("carol");
		auth.setPrivs("carol", 0);
	}
	const std::string written = fuzzReadFile(path);
	return {written, written + "dave::interact,fly\neve:h:interact:junk", "", "\n\n:x:\r\n"};
}
