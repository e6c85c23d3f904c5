/*
 * Checks how the tool registry answers lookups and how definitions and the registry survive being
 * written to bytes and read back. The wire tests serialize an object, cut bytes off the end and
 * read the rest, which separates a trailing part that may be absent from one that is broken off.
 * Their cut lengths depend on the exact encoded sizes, so a change of format has to be followed
 * here.
 */
#include <gtest/gtest.h>

#include "content/tooldef.h"
#include "support/logcapture.h"
#include "support/wirebytes.h"
#include "util/exceptions.h"

namespace
{
ToolDefinition toolWithBasetime(const std::string &image, f32 basetime)
{
	ToolDiggingSpec spec;
	spec.basetime = basetime;
	return ToolDefinition(image, spec);
}

TEST(ToolDefManager, DiggingSpecFallsBackToUnnamedToolThenDefaults)
{
	CToolDefManager tools;
	const ToolDiggingSpec defaults = tools.getDiggingProperties("pick");
	EXPECT_FLOAT_EQ(defaults.full_punch_interval, 2.0f);
	EXPECT_FLOAT_EQ(defaults.basetime, 0.75f);
	EXPECT_FLOAT_EQ(defaults.basedurability, 50);
	EXPECT_FLOAT_EQ(defaults.dt_weight, 0);
	EXPECT_FLOAT_EQ(defaults.dd_cuttability, 0);

	// Names without a tool of their own fall back to this registration: "shovel" digs with its 3,
	// while "pick" keeps its own 0.25.
	tools.registerTool("", toolWithBasetime("hand.png", 3));
	tools.registerTool("pick", toolWithBasetime("pick.png", 0.25f));
	EXPECT_FLOAT_EQ(tools.getDiggingProperties("pick").basetime, 0.25f);
	EXPECT_FLOAT_EQ(tools.getDiggingProperties("shovel").basetime, 3);
	EXPECT_EQ(tools.getImagename("pick"), "pick.png");
	EXPECT_EQ(tools.getImagename("shovel"), "");
	// The fallback covers digging properties; the definition lookup still gives null.
	EXPECT_EQ(tools.getToolDefinition("shovel"), nullptr);
}

TEST(ToolDefManager, RegistrationReplacesAndIsLoggedAlsoWhileReading)
{
	CToolDefManager tools;
	LogCapture log;
	tools.registerTool("pick", toolWithBasetime("old.png", 1));
	tools.registerTool("pick", toolWithBasetime("new.png", 1));
	EXPECT_EQ(tools.getImagename("pick"), "new.png");
	tools.registerTool("axe", toolWithBasetime("axe.png", 1));
	tools.setAlias("old_pick", "pick");
	const std::string bytes = serializedBytes(tools);

	// Drops the messages of the registrations above, so those found below come from reading.
	log.clear();
	CToolDefManager read;
	// Reading must replace what the registry held, so this entry has to vanish.
	read.registerTool("stale", ToolDefinition());
	readBytes(read, bytes);
	EXPECT_TRUE(log.contains("registerTool: registering tool \"axe\""));
	EXPECT_TRUE(log.contains("registerTool: registering tool \"pick\""));
	EXPECT_EQ(read.getToolDefinition("stale"), nullptr);
	EXPECT_EQ(read.getImagename("old_pick"), "new.png");
	EXPECT_EQ(serializedBytes(read), bytes);
}

TEST(ToolDefinitionWire, MissingIntervalKeepsItsValueButACutOneThrows)
{
	ToolDefinition written = toolWithBasetime("pick.png", 0.5f);
	written.properties.full_punch_interval = 1.5f;
	const std::string bytes = serializedBytes(written);
	// Pins the encoded size, since the cuts below count from the end.
	ASSERT_EQ(bytes.size(), 55u);

	ToolDefinition read;
	readBytes(read, bytes);
	EXPECT_FLOAT_EQ(read.properties.full_punch_interval, 1.5f);
	EXPECT_FLOAT_EQ(read.properties.basetime, 0.5f);

	ToolDefinition old_form;
	// The interval is the last 4 bytes. Leaving 51 of 55 drops it whole, and the default 2.0
	// stays.
	readBytes(old_form, bytes.substr(0, bytes.size() - 4));
	EXPECT_FLOAT_EQ(old_form.properties.full_punch_interval, 2.0f);
	EXPECT_EQ(old_form.imagename, "pick.png");

	ToolDefinition cut;
	// With 53 bytes, half of the interval is left; that is an error, and the field keeps its
	// default.
	EXPECT_THROW(readBytes(cut, bytes.substr(0, bytes.size() - 2)), SerializationError);
	EXPECT_FLOAT_EQ(cut.properties.full_punch_interval, 2.0f);
	EXPECT_THROW(readBytes(cut, bytes.substr(0, 20)), SerializationError);
}

TEST(ToolDefManagerWire, DataWithoutAliasSectionReadsWithoutAliases)
{
	CToolDefManager tools;
	tools.registerTool("pick", ToolDefinition());
	tools.setAlias("old", "pick");
	const std::string bytes = serializedBytes(tools);
	CToolDefManager read;
	// The alias section takes the last 13 bytes here; without it, a name resolves to itself.
	readBytes(read, bytes.substr(0, bytes.size() - 13));
	EXPECT_NE(read.getToolDefinition("pick"), nullptr);
	EXPECT_EQ(read.getAlias("old"), "old");
	// Cutting 12 leaves one byte of the section, which counts as damaged and not as absent.
	EXPECT_THROW(readBytes(read, bytes.substr(0, bytes.size() - 12)), SerializationError);
}
} // namespace
