// Mod dependency files and the load order on hostile input. The input is a list of mods
// separated by zero bytes, each its name up to the first line end and then the text of its
// "depends.txt". Every mod that loads must come after all of its dependencies.
#include <map>
#include <sstream>

#include "script/mods.h"
#include "support/fuzztarget.h"
#include "util/exceptions.h"
#include "util/string.h"

namespace
{

std::vector<ModSpec> modsOf(const std::string &input)
{
	std::vector<ModSpec> mods;
	std::set<std::string> names;
	std::istringstream segments(input, std::ios::binary);
	std::string segment;
	while (std::getline(segments, segment, '\0')) {
		const size_t end = segment.find('\n');
		ModSpec mod;
		mod.name = segment.substr(0, end);
		// The directory listing gives each name once.
		if (!names.insert(mod.name).second)
			continue;
		const std::string text = end == std::string::npos ? "" : segment.substr(end + 1);
		std::istringstream depends(text, std::ios::binary);
		const bool small = text.size() <= static_cast<size_t>(MOD_DEPENDS_FILE_MAX);
		fuzzCheck(readModDepends(depends, mod.depends) == small,
		          "the size limit of depends.txt does not hold");
		for (const std::string &name : mod.depends)
			fuzzCheck(!name.empty() && name.find('\n') == std::string::npos &&
			              trim(name) == name,
			          "a dependency name kept blanks or line ends");
		mod.unsatisfied_depends = mod.depends;
		mods.push_back(mod);
	}
	return mods;
}

void checkOrder(const std::vector<ModSpec> &mods, const std::vector<ModSpec> &order)
{
	fuzzCheck(order.size() == mods.size(), "the order lost or added mods");
	std::map<std::string, size_t> position;
	for (size_t i = 0; i < order.size(); i++)
		position[order[i].name] = i;
	fuzzCheck(position.size() == order.size(), "a mod was placed twice");
	for (const ModSpec &mod : order) {
		for (const std::string &name : mod.depends)
			fuzzCheck(position.count(name) && position[name] < position[mod.name],
			          "a mod loads before its dependency");
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::vector<ModSpec> mods = modsOf(fuzzInput(data, size));
	try {
		checkOrder(mods, orderModsByDependencies(mods));
	} catch (const ModError &e) {
		fuzzCheck(std::string(e.what()).compare(0, 15, "ModError: mod \"") == 0,
		          "an ordering error names no mod");
	}
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	const std::string nul(1, '\0');
	return {
	    "z\n" + nul + "a\nz\n",
	    "x\n" + nul + "y\n" + nul + "w\n",
	    "a\n" + nul + "b\n  a\r\n\n a \n",
	    "p\nr\nq\n",
	    "m\nn" + nul + "n\nm" + nul + "free",
	    "top\nmid\n" + nul + "mid\nbase\n" + nul + "base\n",
	};
}
