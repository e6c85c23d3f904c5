/*
 * Checks how a server environment writes and reads its metadata text, and what its destruction
 * leaves in the world. The metadata tests put text or an obstacle on disk, call loadMeta or
 * saveMeta on the environment of a fresh EnvWorld, and compare exact text, values or exception
 * messages. The lifetime test hands rules and an item to the environment, destroys it, and reads
 * the block back through a reopened map.
 */
#include <string>

#include <gtest/gtest.h>

#include "environment/content_sao.h"
#include "environment/serverenvironment.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "support/envworld.h"
#include "support/filetext.h"
#include "support/recordingrule.h"
#include "util/constants.h"
#include "util/exceptions.h"
#include "util/filesys.h"

namespace
{

std::string metaPath(EnvWorld &w)
{
	return w.worldDir() + DIR_DELIM + "env_meta.txt";
}

TEST(EnvMetaTest, SavedTextIsExact)
{
	EnvWorld w;
	writeFile(metaPath(w), "game_time = 12345\nEnvArgsEnd\n");
	w.env().loadMeta(w.worldDir());
	w.env().setTimeOfDay(12000);
	w.env().saveMeta(w.worldDir());
	EXPECT_EQ(readFile(metaPath(w)), "game_time = 12345\ntime_of_day = 12000\nEnvArgsEnd\n");
}

TEST(EnvMetaTest, LoadingTakesWhatTheFileHasOrThrows)
{
	struct Case {
		const char *what;
		const char *text; // NULL: no file
		u32 time_of_day;
		const char *error; // NULL: loads
	};
	// A missing time_of_day is no error and gives 9000, while a missing game_time or end line
	// makes the load throw. 30000 comes back as 30000, so loading does not wrap the value.
	const Case cases[] = {
	    {"no time of day", "game_time = 7\nEnvArgsEnd\n", 9000, nullptr},
	    {"unwrapped time", "game_time = 7\ntime_of_day = 30000\nEnvArgsEnd\n", 30000, nullptr},
	    {"no game time", "time_of_day = 1\nEnvArgsEnd\n", 0,
	     "Couldn't load env meta game_time"},
	    {"no end line", "game_time = 7\n", 0,
	     "ServerEnvironment::loadMeta(): EnvArgsEnd not found"},
	    {"missing", nullptr, 0, "Couldn't load env meta"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EnvWorld w;
		if (c.text != nullptr)
			writeFile(metaPath(w), c.text);
		if (c.error == nullptr) {
			w.env().loadMeta(w.worldDir());
			EXPECT_EQ(w.env().getGameTime(), 7u);
			EXPECT_EQ(w.env().getTimeOfDay(), c.time_of_day);
			continue;
		}
		try {
			w.env().loadMeta(w.worldDir());
			ADD_FAILURE() << "no exception";
		} catch (const SerializationError &e) {
			EXPECT_STREQ(e.what(), c.error);
		}
		// A failed load must not take over values it has already seen: the "no end line" text has
		// game_time = 7, yet the game time stays 0.
		EXPECT_EQ(w.env().getGameTime(), 0u);
	}
}

TEST(EnvMetaTest, AFailedSaveThrowsAndKeepsTheOldFile)
{
	EnvWorld w;
	// A directory in the file's place makes the replacing rename fail.
	const std::string blocker = w.worldDir() + DIR_DELIM + "blocked";
	ASSERT_TRUE(fs::createDirectory(blocker));
	ASSERT_TRUE(fs::createDirectory(blocker + DIR_DELIM + "env_meta.txt"));
	try {
		w.env().saveMeta(blocker);
		ADD_FAILURE() << "no exception";
	} catch (const SerializationError &e) {
		EXPECT_STREQ(e.what(), "Couldn't save env meta");
	}
	// Nothing but the directory in the way: no temporary file is left.
	EXPECT_EQ(fs::listDirectory(blocker).size(), 1u);
	EXPECT_TRUE(fs::pathExists(blocker + DIR_DELIM + "env_meta.txt"));
}

TEST(EnvLifetimeTest, DestructionStoresObjectsAndDeletesTheRules)
{
	EnvWorld w;
	MapBlock *block = w.addBlock(v3s16(0, 0, 0), w.node("air"));
	block->markModified(MapBlock::WRITE_NEEDED, "test");
	struct CountedRule : RecordingRule {
		// The count lives outside the rule, because the rule is gone by the time the test reads
		// it.
		CountedRule(int *d) : RecordingRule({"dirt"}, 1.0f, 1), deleted(d) {}
		~CountedRule() override { (*deleted)++; }
		int *deleted;
	};
	int rules_deleted = 0;
	w.env().addActiveBlockModifier(new CountedRule(&rules_deleted));
	w.env().addActiveBlockModifier(new CountedRule(&rules_deleted));
	w.env().addActiveObject(new ItemSAO(&w.env(), v3f(10, 10, 10), "CraftItem apple 1"));

	std::unique_ptr<ServerMap> reopened = w.destroyAndReopen();
	EXPECT_EQ(rules_deleted, 2);
	MapBlock *stored = reopened->emergeBlock(v3s16(0, 0, 0), false);
	ASSERT_NE(stored, nullptr);
	// Destruction turns the active item into a stored static object. m_active is empty because no
	// live object stands for it after reopening.
	ASSERT_EQ(stored->m_static_objects.m_stored.size(), 1u);
	EXPECT_EQ(stored->m_static_objects.m_stored.front().type, ACTIVEOBJECT_TYPE_ITEM);
	EXPECT_TRUE(stored->m_static_objects.m_active.empty());
}

} // namespace
