// Node metadata in scripts: reads, changes with one report each, and positions without
// metadata.
#include <string>

#include <gtest/gtest.h>

#include "map/mapblock.h"
#include "map/nodemetadata.h"
#include "support/logcapture.h"
#include "support/scriptworld.h"

namespace
{

// Checks that scripts reach a node's metadata through the reference m, which SetUp takes before
// the node has any. Tests put metadata at SPOT, with putGeneric or by placing a node, and call
// methods on m. Results are read back in Lua or from the C++ object, while map_events and the
// block's modified state show whether a change was reported. The metadata is looked up anew at a
// call, so the same m works before and after it appears.
const v3s16 SPOT(3, 0, 3);

class ScriptNodeMeta : public ScriptWorldTest
{
protected:
	void SetUp() override
	{
		ASSERT_EQ(start(), "");
		ASSERT_EQ(run("m = voxelund.env:get_meta({x = 3, y = 0, z = 3})"), "");
	}

	// Generic metadata at SPOT, the kind scripts fill.
	NodeMetadata *putGeneric()
	{
		env->getMap().setNodeMetadata(SPOT,
		                              NodeMetadata::create("generic", &server.gamedef));
		// Read back from the map, which holds the object. The tests stop using this pointer once
		// placeNode has put other metadata at SPOT.
		return env->getMap().getNodeMetadata(SPOT);
	}

	MapBlock *block() { return env->getMap().findBlock(v3s16(0, 0, 0)); }
};

// Without metadata a method returns before it looks at its arguments, so calls that lack them do
// not raise; once the furnace is there, the same m:set_text() does. Here get_type gives one nil,
// where the other getters return no value.
TEST_F(ScriptNodeMeta, WithoutMetadataGettersGiveNothingAndSettersDoNothing)
{
	EXPECT_EQ(eval("m:get_type()"), "nil");
	const char *calls[] = {
	    "m:allows_text_input()",
	    "m:get_text()",
	    "m:get_owner()",
	    "m:get_inventory()",
	    "m:inventory_get_list()",
	    "m:is_inventory_modified()",
	    "m:is_text_modified()",
	    "m:get_string()",
	    "m:set_text()",
	    "m:set_infotext()",
	    "m:inventory_set_list()",
	    "m:set_inventory_draw_spec()",
	    "m:set_allow_text_input(true)",
	    "m:set_allow_removal(false)",
	    "m:set_enforce_owner(1)",
	    "m:reset_inventory_modified()",
	    "m:reset_text_modified()",
	    "m:set_string()",
	};
	for (const char *call : calls)
		EXPECT_EQ(eval(std::string("select('#', ") + call + ")"), "0") << call;
	EXPECT_TRUE(map_events.events.empty());
	EXPECT_EQ(env->getMap().getNodeMetadata(SPOT), nullptr);

	// The same reference sees metadata that appears later.
	placeNode(SPOT, "furnace");
	EXPECT_EQ(eval("m:get_type()"), "furnace");
	EXPECT_NE(run("m:set_text()").find("string expected, got no value"), std::string::npos);
	EXPECT_EQ(eval("m:get_inventory():get_size('fuel')"), "1");
}

// The rows share one metadata object and depend on their order: the list read with two entries is
// the one stored by the row before it. The two reset methods count as changes and report like the
// setters.
TEST_F(ScriptNodeMeta, EachSetterReportsOnceAndGettersNever)
{
	NodeMetadata *meta = putGeneric();
	const struct {
		const char *call;
		bool reports;
		const char *check; // must give "true" afterwards, or nullptr
	} cases[] = {
	    {"m:get_type()", false, "m:get_type() == 'generic'"},
	    {"m:set_text('hello')", true, "m:get_text() == 'hello'"},
	    {"m:get_text()", false, nullptr},
	    {"m:get_owner()", false, "m:get_owner() == ''"},
	    {"m:set_infotext('info')", true, nullptr},
	    {"m:get_inventory()", false, "m:get_inventory():get_size('main') == 0"},
	    {"m:inventory_set_list('main', {'node \"dirt\" 1', ''})", true,
	     "m:inventory_get_list('main')[1] == 'node \"dirt\" 1'"},
	    {"m:inventory_get_list('main')", false, "#m:inventory_get_list('main') == 2"},
	    {"m:set_inventory_draw_spec('spec')", true, nullptr},
	    {"m:set_allow_text_input(1)", true, "m:allows_text_input() == true"},
	    {"m:allows_text_input()", false, nullptr},
	    {"m:set_allow_removal(false)", true, nullptr},
	    {"m:set_enforce_owner(true)", true, nullptr},
	    {"m:is_inventory_modified()", false, nullptr},
	    {"m:reset_inventory_modified()", true, "m:is_inventory_modified() == false"},
	    {"m:is_text_modified()", false, nullptr},
	    {"m:reset_text_modified()", true, "m:is_text_modified() == false"},
	    {"m:set_string('k', 'v')", true, "m:get_string('k') == 'v'"},
	    {"m:get_string('k')", false, nullptr},
	};
	for (const auto &c : cases) {
		// Both records are cleared for each row, so that an earlier setter's report cannot be
		// taken for one made by this call.
		block()->resetModified();
		map_events.events.clear();
		ASSERT_EQ(run(c.call), "") << c.call;
		if (c.reports) {
			ASSERT_EQ(map_events.events.size(), 1u) << c.call;
			EXPECT_EQ(map_events.events[0].type, MEET_BLOCK_NODE_METADATA_CHANGED);
			// The event carries the position of the block, not of the node: SPOT at (3, 0, 3) lies
			// in block (0, 0, 0).
			EXPECT_EQ(map_events.events[0].position, v3s16(0, 0, 0));
			EXPECT_EQ(map_events.events[0].node.getContent(), CONTENT_AIR);
			EXPECT_EQ(block()->getModified(), MapBlock::WRITE_NEEDED) << c.call;
			EXPECT_EQ(block()->getModifiedReason(),
			          "NodeMetaRef::reportMetadataChange");
		} else {
			EXPECT_TRUE(map_events.events.empty()) << c.call;
			EXPECT_EQ(block()->getModified(), MapBlock::CLEAN) << c.call;
		}
		if (c.check != nullptr) {
			EXPECT_EQ(eval(c.check), "true") << c.call;
		}
	}
	EXPECT_EQ(meta->infoText(), "info");
	EXPECT_EQ(meta->getInventoryDrawSpec(), "spec");
}

TEST_F(ScriptNodeMeta, FlagsStringsAndKindsWithoutInventory)
{
	NodeMetadata *meta = putGeneric();
	ASSERT_EQ(run("m:set_allow_removal(false)"), "");
	// The flag is inverted: scripts say whether removal is allowed, and the metadata answers
	// whether it is disabled.
	EXPECT_TRUE(meta->nodeRemovalDisabled());
	ASSERT_EQ(run("m:set_allow_removal(true)"), "");
	EXPECT_FALSE(meta->nodeRemovalDisabled());

	const struct {
		const char *value;
		// A std::string, because the first value contains a zero byte: its 3 bytes would end after
		// the first if compared as a C string. A table and nil are both stored as empty text.
		std::string stored;
	} values[] = {
	    {"'a\\0b'", std::string("a\0b", 3)},
	    {"{}", ""},
	    {"12.5", "12.5"},
	    {"nil", ""},
	};
	for (const auto &v : values) {
		ASSERT_EQ(run(std::string("m:set_string('k', ") + v.value + ")"), "") << v.value;
		EXPECT_EQ(meta->getString("k"), v.stored) << v.value;
		EXPECT_EQ(eval("#m:get_string('k')"), std::to_string(v.stored.size())) << v.value;
	}
	EXPECT_EQ(eval("m:get_string('k') == ''"), "true");

	placeNode(SPOT, "sign_wall");
	ASSERT_EQ(eval("m:get_type()"), "sign");
	map_events.events.clear();
	// A sign has no inventory, so reading a list gives nil, and writing one neither raises nor
	// reports.
	EXPECT_EQ(eval("m:inventory_get_list('main')"), "nil");
	EXPECT_EQ(run("m:inventory_set_list('main', {'node \"dirt\" 1'})"), "");
	EXPECT_TRUE(map_events.events.empty());
}

// An oversized string field is refused and stays empty, while a sign's text is cut from 70000 to
// 65533 bytes. The script gets no error either way, and the refused value is reported too: two
// set_string calls give two events.
TEST_F(ScriptNodeMeta, RecordLimitsHoldAndTheChangeIsReportedAllTheSame)
{
	NodeMetadata *meta = putGeneric();
	LogCapture log(LOGLEVEL_ERROR);
	ASSERT_EQ(run("m:set_string('k', 'v') m:set_string('big', string.rep('x', 70000))"), "");
	EXPECT_TRUE(log.contains("refusing a value of 70000 bytes"));
	EXPECT_EQ(meta->getString("big"), "");
	EXPECT_EQ(meta->getString("k"), "v");
	EXPECT_EQ(map_events.events.size(), 2u);

	placeNode(SPOT, "sign_wall");
	map_events.events.clear();
	ASSERT_EQ(run("m:set_text(string.rep('y', 70000))"), "");
	EXPECT_EQ(eval("#m:get_text()"), "65533");
	EXPECT_EQ(map_events.events.size(), 1u);
}

// The notice is logged even though SPOT has no metadata here. A position in a block that is not
// loaded, such as x = 100, behaves like a node without metadata.
TEST_F(ScriptNodeMeta, DeprecatedListMethodsAreLoggedAndUnloadedBlocksHaveNoMetadata)
{
	LogCapture log;
	ASSERT_EQ(run("m:inventory_set_list('main', {}) m:inventory_get_list('main')"), "");
	EXPECT_TRUE(log.contains("Deprecated: inventory_set_list"));
	EXPECT_TRUE(log.contains("Deprecated: inventory_get_list"));

	EXPECT_EQ(eval("voxelund.env:get_meta({x = 100, y = 0, z = 0}):get_type()"), "nil");
	EXPECT_EQ(run("voxelund.env:get_meta({x = 100, y = 0, z = 0}):set_text('x')"), "");
	EXPECT_TRUE(map_events.events.empty());
}

} // namespace
