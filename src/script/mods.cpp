/*
 * Finds the mod directories below the search paths, reads what each depends on and works out a
 * load order. Discovery fixes the input order and drops later mods of a name already seen.
 * Ordering then repeatedly takes a mod that waits for nothing and strikes its name from the
 * others' unsatisfied sets. A partial order is not returned: one mod left waiting turns the whole
 * result into a ModError.
 */
#include "script/mods.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "util/constants.h"
#include "util/exceptions.h"
#include "util/filesys.h"
#include "util/log.h"
#include "util/string.h"

namespace
{

// The directory entries of a search path that are directories, by byte order of their
// names: the system's listing has no order, and the load order must be the same everywhere.
std::vector<std::string> modDirectoryNames(const std::string &modspath)
{
	std::vector<std::string> names;
	for (const fs::DirEntry &entry : fs::listDirectory(modspath)) {
		if (entry.dir)
			names.push_back(entry.name);
	}
	std::sort(names.begin(), names.end());
	return names;
}

std::set<std::string> readModDependsFile(const std::string &modname, const std::string &modpath)
{
	std::set<std::string> depends;
	std::ifstream is(modpath + DIR_DELIM + "depends.txt", std::ios::binary);
	// A depends.txt that cannot be opened counts as no dependencies; only an oversized one is an
	// error.
	if (is.good() && !readModDepends(is, depends))
		throw ModError("mod \"" + modname + "\": depends.txt is larger than " +
		               std::to_string(MOD_DEPENDS_FILE_MAX) + " bytes");
	return depends;
}

void logNameConflict(const std::string &loaded_path, const std::string &skipped_path)
{
	infostream << "WARNING: Mod name conflict detected: " << std::endl
	           << "Already loaded: " << loaded_path << std::endl
	           << "Will not load: " << skipped_path << std::endl;
}

// Every mod of the search paths in discovery order, the first of each name.
std::vector<ModSpec> discoverMods(const std::vector<std::string> &modspaths)
{
	std::vector<ModSpec> mods;
	std::map<std::string, std::string> paths_by_name;
	for (const std::string &modspath : modspaths) {
		for (const std::string &name : modDirectoryNames(modspath)) {
			const std::string path = modspath + DIR_DELIM + name;
			auto found = paths_by_name.find(name);
			// The skip comes before depends.txt is read, so a broken file in a shadowed mod cannot
			// stop the start.
			if (found != paths_by_name.end()) {
				logNameConflict(found->second, path);
				continue;
			}
			paths_by_name[name] = path;
			ModSpec spec;
			spec.name = name;
			spec.path = path;
			spec.depends = readModDependsFile(name, path);
			// Ordering uses up this copy, while `depends` keeps the full list.
			spec.unsatisfied_depends = spec.depends;
			mods.push_back(spec);
		}
	}
	return mods;
}

std::string unsatisfiedText(const ModSpec &mod)
{
	std::string text = "mod \"" + mod.name + "\" has unsatisfied dependencies:";
	for (const std::string &name : mod.unsatisfied_depends)
		text += " \"" + name + "\"";
	return text + ".\n";
}

} // namespace

bool readModDepends(std::istream &is, std::set<std::string> &depends)
{
	std::string content;
	char chunk[4096];
	// The last, short chunk makes read fail but leaves gcount above zero, so the second test keeps
	// it. A file of 5000 bytes arrives as 4096 and then 904.
	while (is.read(chunk, sizeof(chunk)) || is.gcount() > 0) {
		content.append(chunk, static_cast<size_t>(is.gcount()));
		// Exactly 65536 bytes, 16 full chunks, still pass. Returning here, before any line is
		// parsed, leaves `depends` untouched.
		if (content.size() > static_cast<size_t>(MOD_DEPENDS_FILE_MAX))
			return false;
	}
	std::istringstream lines(content);
	std::string line;
	while (std::getline(lines, line)) {
		const std::string name = trim(line);
		if (!name.empty())
			depends.insert(name);
	}
	return true;
}

std::vector<ModSpec> collectModsInDependencyOrder(const std::vector<std::string> &modspaths)
{
	return orderModsByDependencies(discoverMods(modspaths));
}

std::vector<ModSpec> orderModsByDependencies(std::vector<ModSpec> mods)
{
	// Indices into `mods`, taken first in, first out, so mods that become ready together keep
	// their given order.
	std::deque<size_t> satisfied;
	for (size_t i = 0; i < mods.size(); i++) {
		if (mods[i].depends.empty())
			satisfied.push_back(i);
	}
	std::vector<ModSpec> result;
	while (!satisfied.empty()) {
		// The reference stays valid because `mods` does not change size in this loop; `result`
		// receives a copy.
		const ModSpec &taken = mods[satisfied.front()];
		satisfied.pop_front();
		result.push_back(taken);
		for (size_t i = 0; i < mods.size(); i++) {
			ModSpec &mod = mods[i];
			// A mod is queued at the erase that empties its set, so it cannot enter twice. With B
			// needing A, and C needing A and B, taking A queues B and leaves C waiting for B;
			// taking B then queues C.
			if (!mod.unsatisfied_depends.empty() &&
			    mod.unsatisfied_depends.erase(taken.name) > 0 &&
			    mod.unsatisfied_depends.empty())
				satisfied.push_back(i);
		}
	}
	std::string errors;
	// A set stays non-empty when it names an absent mod, the mod itself or a member of a cycle,
	// and also when it names a mod that is stuck for one of these reasons.
	for (const ModSpec &mod : mods) {
		if (mod.unsatisfied_depends.empty())
			continue;
		errors += unsatisfiedText(mod);
		result.push_back(mod);
	}
	if (!errors.empty())
		throw ModError(errors);
	return result;
}
