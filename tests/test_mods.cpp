/*
 * Builds small trees of mod directories on disk and checks the order in which they load, or the
 * error when no order exists. ModTree lays out up to three search paths in a temporary directory
 * and flattens the outcome to a list of strings, so success and failure compare alike. The
 * remaining tests look at the collected mods directly, or feed the dependency reader a stream
 * without touching the disk.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "script/mods.h"
#include "support/filetext.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "util/constants.h"
#include "util/exceptions.h"
#include "util/filesys.h"

namespace
{

// One directory of a fixture tree: search path 0, 1 or 2, the name, and the depends.txt
// content ("-" for no file).
struct FixtureMod {
	// Index into ModTree::searchPaths(), so it must be 0, 1 or 2.
	int search_path;
	const char *name;
	const char *depends;
};

// A fixture tree of mods in the three search paths of a temporary directory.
class ModTree
{
public:
	explicit ModTree(const std::vector<FixtureMod> &tree = {}) { build(tree); }

	std::vector<std::string> searchPaths() const
	{
		// The order is the priority order. build creates only the paths its mods need, so the
		// others may not exist on disk.
		return {tmp.sub("mods"), tmp.sub("worldmods"), tmp.sub("usermods")};
	}

	std::string modPath(const FixtureMod &mod) const
	{
		return searchPaths()[mod.search_path] + DIR_DELIM + mod.name;
	}

	void build(const std::vector<FixtureMod> &tree) const
	{
		for (const FixtureMod &mod : tree) {
			// Has to come before the write, as depends.txt goes into this directory.
			EXPECT_TRUE(fs::createAllDirectories(modPath(mod)));
			// An empty string still creates an empty file, which is a different case from "-".
			if (std::string(mod.depends) != "-")
				writeFile(modPath(mod) + DIR_DELIM + "depends.txt", mod.depends);
		}
	}

	// The names in load order, or "ModError: ..." when ordering fails.
	std::vector<std::string> order() const
	{
		std::vector<std::string> names;
		try {
			for (const ModSpec &mod : collectModsInDependencyOrder(searchPaths()))
				names.push_back(mod.name);
		} catch (const ModError &e) {
			// Collecting finishes before the loop body first runs, so on failure the message is
			// the only entry.
			names.push_back(e.what());
		}
		return names;
	}

	std::string sub(const std::string &name) const { return tmp.sub(name); }

private:
	// The tree lives as long as this member, so paths handed out must not be used after the
	// ModTree is gone.
	TempDir tmp;
};

TEST(ModOrder, TreesLoadDependenciesFirstInByteOrder)
{
	// A dependency overrides all other order. Otherwise the search path decides first, then the
	// name by bytes, which puts "B" before "w". A single unsatisfied mod makes the whole call
	// fail, even when "ok" or "free" could load.
	const struct {
		const char *title;
		std::vector<FixtureMod> tree;
		std::vector<std::string> expected;
	} cases[] = {
	    {"dependency first though it sorts last", {{0, "z", "-"}, {0, "a", "z\n"}}, {"z", "a"}},
	    {"no dependencies: byte order",
	     {{0, "x", "-"}, {0, "y", ""}, {0, "w", "-"}, {0, "B", "-"}},
	     {"B", "w", "x", "y"}},
	    {"search paths in priority order",
	     {{2, "a", "-"}, {1, "b", "-"}, {0, "c", "-"}},
	     {"c", "b", "a"}},
	    {"chain across search paths",
	     {{0, "top", "mid\n"}, {1, "mid", "base\n"}, {2, "base", "-"}},
	     {"base", "mid", "top"}},
	    {"missing dependencies, listed in set order",
	     {{0, "p", "r\nq\n"}, {0, "ok", "-"}},
	     {"ModError: mod \"p\" has unsatisfied dependencies: \"q\" \"r\".\n"}},
	    {"a cycle names both mods in discovery order",
	     {{0, "m", "n"}, {0, "n", "m"}, {0, "free", "-"}},
	     {"ModError: mod \"m\" has unsatisfied dependencies: \"n\".\n"
	      "mod \"n\" has unsatisfied dependencies: \"m\".\n"}},
	    {"a mod depending on itself",
	     {{0, "self", "self"}},
	     {"ModError: mod \"self\" has unsatisfied dependencies: \"self\".\n"}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(ModTree(c.tree).order(), c.expected) << c.title;
}

TEST(ModOrder, DependsLinesAreTrimmedAndCountedOnce)
{
	ModTree tree;
	// The three non-blank lines all trim to "a", including tabs and carriage returns, and the set
	// keeps one. The blank line adds no empty name.
	tree.build({{0, "a", "-"}, {0, "b", "  a\r\n\n a \n\ta\r\n"}});
	const std::vector<ModSpec> mods = collectModsInDependencyOrder(tree.searchPaths());
	ASSERT_EQ(mods.size(), 2u);
	EXPECT_EQ(mods[1].name, "b");
	EXPECT_EQ(mods[1].path, tree.sub("mods") + DIR_DELIM + "b");
	// `depends` keeps the full list after ordering, while unsatisfied_depends has been emptied
	// along the way.
	EXPECT_EQ(mods[1].depends, std::set<std::string>{"a"});
	EXPECT_TRUE(mods[1].unsatisfied_depends.empty());
}

TEST(ModOrder, NameConflictLoadsOnlyTheFirst)
{
	ModTree tree;
	// The second "foo" needs a mod that doesn't exist. The absence of an error shows that it is
	// dropped before its dependencies count, and "bar" is satisfied by the first.
	tree.build({{0, "foo", "-"}, {1, "foo", "missing"}, {2, "bar", "foo"}});
	LogCapture log(LOGLEVEL_INFO);
	const std::vector<ModSpec> mods = collectModsInDependencyOrder(tree.searchPaths());
	ASSERT_EQ(mods.size(), 2u);
	EXPECT_EQ(mods[0].path, tree.sub("mods") + DIR_DELIM + "foo");
	EXPECT_EQ(mods[1].name, "bar");
	const std::vector<std::string> expected = {
	    "WARNING: Mod name conflict detected: ",
	    "Already loaded: " + tree.sub("mods") + DIR_DELIM + "foo",
	    "Will not load: " + tree.sub("worldmods") + DIR_DELIM + "foo",
	};
	// Compares the complete log, so an additional captured line would fail the test too.
	EXPECT_EQ(log.texts(), expected);
}

TEST(ModOrder, PlainFilesAndMissingPathsAreSkipped)
{
	ModTree tree;
	tree.build({{0, "real", "-"}});
	// Sits beside the mod directories and must not be taken for a mod.
	writeFile(tree.sub("mods") + DIR_DELIM + "notes.txt", "not a mod");
	EXPECT_EQ(tree.order(), std::vector<std::string>{"real"});
}

TEST(ModOrder, OversizedDependsFileIsAModError)
{
	ModTree tree;
	tree.build({{0, "big", "-"}});
	// One byte over the limit. The error names the mod, since the reader itself only returns
	// false.
	writeFile(tree.sub("mods") + DIR_DELIM + "big" + DIR_DELIM + "depends.txt",
	          std::string(MOD_DEPENDS_FILE_MAX + 1, 'x'));
	EXPECT_EQ(tree.order(),
	          std::vector<std::string>{
	              "ModError: mod \"big\": depends.txt is larger than 65536 bytes"});
}

TEST(ModDepends, ReadsUpToTheLimit)
{
	const struct {
		std::string text;
		bool ok;
		std::set<std::string> depends;
	} cases[] = {
	    {"", true, {}},
	    {"a\nb", true, {"a", "b"}},
	    {"\r\n \t\r\n", true, {}},
	    {std::string(MOD_DEPENDS_FILE_MAX - 1, ' ') + "a", true, {"a"}},
	    {std::string(MOD_DEPENDS_FILE_MAX, ' ') + "a", false, {}},
	};
	for (const auto &c : cases) {
		std::istringstream is(c.text);
		std::set<std::string> depends;
		EXPECT_EQ(readModDepends(is, depends), c.ok) << c.text.size();
		// After a failure the contents of the set are left unchecked, so callers can't rely on
		// them.
		if (c.ok) {
			EXPECT_EQ(depends, c.depends) << c.text;
		}
	}
}

} // namespace
