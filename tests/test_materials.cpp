/*
 * Pins the arithmetic that turns a node's material, a tool and the time since the last punch into
 * a digging time, tool wear and whether digging works at all. A table covers the main formula and
 * its limits. The other tests cover a gap of zero or less, a property that must not matter, and
 * the lookup by node id, which applies no punch scaling.
 */
#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "content/materials.h"
#include "content/nodedef.h"
#include "content/tooldef.h"
#include "support/wirebytes.h"

namespace
{
MaterialProperties material(Diggability d)
{
	MaterialProperties m;
	m.diggability = d;
	return m;
}

TEST(Digging, ResultsFollowMaterialToolAndPunchGap)
{
	ToolDiggingSpec fast_tool;
	fast_tool.basetime = 0.1f;
	ToolDiggingSpec fragile_tool;
	fragile_tool.basedurability = 0.5f;
	ToolDiggingSpec heavy_tool;
	heavy_tool.dt_weight = 0.5f;
	heavy_tool.dd_weight = -10;
	MaterialProperties constant = material(DIGGABLE_CONSTANT);
	MaterialProperties heavy = material(DIGGABLE_NORMAL);
	heavy.weight = 2;
	// Reads diggability 5 from raw bytes, with zeros filling the remaining fields. The table
	// expects it to dig just as DIGGABLE_NORMAL does.
	MaterialProperties byte5;
	readBytes(byte5, bytesFromHex("00 05 00 00 01 F4") + std::string(20, '\0'));

	// A gap below the punch interval scales both results by gap / interval. At 0.5 of 2.0 the time
	// is 0.75 / 0.25 = 3.0 and the wear drops from 1310 to 327. Weight 2 adds 2 * 0.5 to the time,
	// giving 1.75, and takes 20 from a durability of 50, so the wear is 65535 / 30, cut to 2184.
	const struct {
		const char *what;
		MaterialProperties material;
		ToolDiggingSpec tool;
		// Values of 1e6 are far beyond the interval, which means no scaling.
		float gap;
		bool diggable;
		float time;
		u16 wear;
	} rows[] = {
	    {"not diggable", material(DIGGABLE_NOT), fast_tool, 0.1f, false, 0, 0},
	    {"constant", constant, fragile_tool, 0.1f, true, 0.5f, 0},
	    {"normal, default tool", material(DIGGABLE_NORMAL), ToolDiggingSpec(), 1e6f, true,
	     0.75f, 1310},
	    {"normal, a quarter of the interval", material(DIGGABLE_NORMAL), ToolDiggingSpec(),
	     0.5f, true, 3.0f, 327},
	    {"normal, exactly the interval", material(DIGGABLE_NORMAL), ToolDiggingSpec(), 2.0f,
	     true, 0.75f, 1310},
	    {"time below the floor", material(DIGGABLE_NORMAL), fast_tool, 1e6f, true, 0.2f, 1310},
	    {"durability below the floor", material(DIGGABLE_NORMAL), fragile_tool, 1e6f, true,
	     0.75f, 65535},
	    {"weight terms", heavy, heavy_tool, 1e6f, true, 1.75f, 2184},
	    {"diggability byte 5", byte5, ToolDiggingSpec(), 1e6f, true, 0.75f, 1310},
	};
	for (const auto &row : rows) {
		const DiggingResult r = getDiggingProperties(row.material, row.tool, row.gap);
		EXPECT_EQ(r.diggable, row.diggable) << row.what;
		EXPECT_FLOAT_EQ(r.time, row.time) << row.what;
		EXPECT_EQ(r.wear, row.wear) << row.what;
	}
}

TEST(Digging, PunchGapOfZeroGivesInfiniteTimeAndNoWear)
{
	const DiggingResult r =
	    getDiggingProperties(material(DIGGABLE_NORMAL), ToolDiggingSpec(), 0);
	// The time is divided by a fraction of zero and the wear multiplied by it, but the node still
	// counts as diggable.
	EXPECT_TRUE(r.diggable);
	EXPECT_TRUE(std::isinf(r.time));
	EXPECT_EQ(r.wear, 0);
	// A negative gap must not give negative wear, which a u16 can't hold.
	EXPECT_EQ(getDiggingProperties(material(DIGGABLE_NORMAL), ToolDiggingSpec(), -1).wear, 0);
}

TEST(Digging, FlammabilityRoundTripsAndChangesNothing)
{
	MaterialProperties m = material(DIGGABLE_NORMAL);
	m.flammability = 0.75f;
	m.crackiness = -1.5f;
	MaterialProperties read;
	readBytes(read, serializedBytes(m));
	EXPECT_FLOAT_EQ(read.flammability, 0.75f);
	EXPECT_FLOAT_EQ(read.crackiness, -1.5f);
	EXPECT_EQ(read.diggability, DIGGABLE_NORMAL);

	ToolDiggingSpec tool;
	// Gives crackiness a real effect, -1.5 * -0.1 = 0.15 more time, so the formula is exercised
	// beyond its base values.
	tool.dt_crackiness = -0.1f;
	// Differs from m in flammability alone, which is why exact equality is expected below, even
	// for the float.
	MaterialProperties plain = m;
	plain.flammability = 0;
	const DiggingResult a = getDiggingProperties(m, tool, 1e6f);
	const DiggingResult b = getDiggingProperties(plain, tool, 1e6f);
	EXPECT_EQ(a.time, b.time);
	EXPECT_EQ(a.wear, b.wear);
}

TEST(Digging, ForContentUsesTheNodesMaterialWithoutPunchScaling)
{
	std::unique_ptr<CNodeDefManager> ndef(new CNodeDefManager());
	ContentFeatures dirt;
	dirt.name = "dirt";
	dirt.material = material(DIGGABLE_NORMAL);
	const u16 id = ndef->set("dirt", dirt);
	ToolDiggingSpec slow_punches;
	// With an interval this long, an ordinary punch gap would stretch the time enormously. Getting
	// 0.75 shows that no scaling took place.
	slow_punches.full_punch_interval = 1e5f;
	const DiggingResult r = getDiggingPropertiesForContent(ndef.get(), id, slow_punches);
	EXPECT_TRUE(r.diggable);
	EXPECT_FLOAT_EQ(r.time, 0.75f);
	EXPECT_EQ(r.wear, 1310);
	EXPECT_FALSE(
	    getDiggingPropertiesForContent(ndef.get(), CONTENT_AIR, slow_punches).diggable);
}
} // namespace
