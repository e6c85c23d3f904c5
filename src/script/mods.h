// Finding mods on disk and ordering them so that every mod loads after the mods its
// "depends.txt" names.
#pragma once

#include <istream>
#include <set>
#include <string>
#include <vector>

// One mod found on disk.
struct ModSpec {
	// The mod's directory name.
	std::string name;
	// Search path + DIR_DELIM + name.
	std::string path;
	// The names of its "depends.txt".
	std::set<std::string> depends;
	// Emptied while ordering; what is left was never loaded.
	std::set<std::string> unsatisfied_depends;
};

// Largest "depends.txt" read, in bytes; a larger one is a broken mod.
constexpr std::streamsize MOD_DEPENDS_FILE_MAX = 65536;

// The dependency names of a "depends.txt": one per line, trimmed of blanks, CR and LF,
// empty lines skipped. Reads at most MOD_DEPENDS_FILE_MAX bytes; returns false when the
// stream holds more.
bool readModDepends(std::istream &is, std::set<std::string> &depends);

// Every mod directory of the search paths (in byte order of the names within each path; the
// first mod of a name wins), ordered so that dependencies come first. Throws ModError naming
// every mod whose dependencies are missing or circular, and for an oversized "depends.txt".
std::vector<ModSpec> collectModsInDependencyOrder(const std::vector<std::string> &modspaths);

// The ordering step alone, for mods of distinct names whose unsatisfied dependencies are
// their dependencies: mods without dependencies in the given order, each other one as soon
// as its last dependency is placed. Throws ModError naming every mod left unsatisfied.
std::vector<ModSpec> orderModsByDependencies(std::vector<ModSpec> mods);
