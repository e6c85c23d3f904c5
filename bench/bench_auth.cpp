// Saving and loading `auth.txt` with 10,000 accounts. Targets: a save at most 4x the time
// of writing the same bytes to a temporary file and renaming it with plain POSIX calls
// (measured in the same run), since the save runs under both server mutexes after a new
// player's first login; a load at 1,000 records per millisecond or more on one core.
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "ratio_reporter.h"
#include "server/auth.h"
#include "support/tempdir.h"
#include "util/debug.h"

namespace
{

constexpr int RECORDS = 10000;
constexpr double LOAD_TARGET_RECORDS_PER_MS = 1000.0;
double g_load_records_per_ms = 0;

const std::string &tempRoot()
{
	static TempDir dir;
	// The store's progress lines would drown the figures.
	dstream.rdbuf(nullptr);
	return dir.path();
}

// 19-character names, 27-character hashes and a mix of privilege sets.
void fill(AuthManager &auth)
{
	const u64 privs[] = {PRIV_DEFAULT, 0, PRIV_ALL, PRIV_INTERACT | PRIV_BAN | PRIV_GIVE};
	char name[32], hash[32];
	for (int i = 0; i < RECORDS; i++) {
		std::snprintf(name, sizeof(name), "player%013d", i);
		std::snprintf(hash, sizeof(hash), "h%026d", i * 7919);
		auth.add(name);
		auth.setPassword(name, hash);
		auth.setPrivs(name, privs[i % 4]);
	}
}

const std::string &authPath()
{
	static const std::string path = [] {
		const std::string p = tempRoot() + "/auth.txt";
		AuthManager auth(p);
		fill(auth);
		auth.save();
		return p;
	}();
	return path;
}

std::string fileContents(const std::string &path)
{
	std::string content;
	FILE *f = std::fopen(path.c_str(), "rb");
	char buf[65536];
	for (size_t n; f && (n = std::fread(buf, 1, sizeof(buf), f)) > 0;)
		content.append(buf, n);
	if (f)
		std::fclose(f);
	return content;
}

void BM_AuthSave(benchmark::State &state)
{
	AuthManager auth(tempRoot() + "/auth-save.txt");
	fill(auth);
	for (auto _ : state)
		auth.save();
}
BENCHMARK(BM_AuthSave)->Unit(benchmark::kMillisecond);

void BM_PosixWriteRename(benchmark::State &state)
{
	const std::string content = fileContents(authPath());
	const std::string path = tempRoot() + "/auth-posix.txt";
	const std::string tmp = path + ".tmp";
	for (auto _ : state) {
		const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (fd < 0 ||
		    ::write(fd, content.data(), content.size()) != (ssize_t)content.size() ||
		    ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0)
			state.SkipWithError("POSIX write failed");
	}
}
BENCHMARK(BM_PosixWriteRename)->Unit(benchmark::kMillisecond);

// A fresh store each time, as at server start. The figure times the construction alone;
// the benchmark's own time also holds the store's final save.
void BM_AuthLoad(benchmark::State &state)
{
	const std::string path = authPath();
	double best_ms = 1e30;
	for (auto _ : state) {
		const auto start = std::chrono::steady_clock::now();
		AuthManager auth(path);
		const std::chrono::duration<double, std::milli> took =
		    std::chrono::steady_clock::now() - start;
		best_ms = std::min(best_ms, took.count());
		benchmark::DoNotOptimize(&auth);
	}
	g_load_records_per_ms = RECORDS / best_ms;
	state.counters["records/ms"] = g_load_records_per_ms;
}
BENCHMARK(BM_AuthLoad)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	const int speed =
	    runWithTargets(argc, argv, {{"BM_AuthSave", "BM_PosixWriteRename", 0.25}});
	if (g_load_records_per_ms == 0)
		return speed;
	const bool load_met = g_load_records_per_ms >= LOAD_TARGET_RECORDS_PER_MS;
	std::printf("BM_AuthLoad: %.0f records/ms (target %.0f) %s\n", g_load_records_per_ms,
	            LOAD_TARGET_RECORDS_PER_MS, load_met ? "met" : "MISSED");
	return speed != 0 || !load_met ? 1 : 0;
}
