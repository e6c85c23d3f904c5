/*
 * Tests box arithmetic on voxel areas, the growing node buffer built on it, light spreading, the
 * bit set of positions and the light cache. A manipulator keeps one node and one flag byte per
 * position of its area, and the flags decide whether a read succeeds, throws or yields a
 * substitute. Its tests therefore set up flag states through addArea, emerge and setNode, in an
 * order that matters. The bit set and the cache are checked against simpler equivalents: an
 * ordered set and the node's own light methods.
 */
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/nodedef.h"
#include "map/voxel.h"
#include "support/logcapture.h"
#include "util/debug.h"
#include "util/exceptions.h"

namespace
{
std::string areaText(const VoxelArea &a)
{
	std::ostringstream os;
	a.print(os);
	return os.str();
}

std::string dump(const VoxelManipulator &v)
{
	std::ostringstream os;
	v.print(os);
	return os.str();
}

// The reference points into the flag array, so use it at once: growth can replace the array. p
// must lie inside the area.
u8 &flagsAt(VoxelManipulator &v, const v3s16 &p)
{
	return v.m_flags[v.m_area.index(p)];
}

TEST(VoxelArea, EmptinessAndVolume)
{
	// A default area is empty by definition. The flat one below also has volume 0, because its X
	// extent is -1 - 0 + 1 = 0, but does not count as empty.
	const VoxelArea none;
	EXPECT_TRUE(none.isEmpty());
	EXPECT_EQ(none.getVolume(), 0);
	const VoxelArea flat(v3s16(0, 0, 0), v3s16(-1, 3, 3));
	EXPECT_FALSE(flat.isEmpty());
	EXPECT_EQ(flat.getVolume(), 0);
	// Both corners are inclusive: the X extent is 1 - (-1) + 1 = 3, and the volume is 3 * 4 * 1 =
	// 12.
	const VoxelArea box(v3s16(-1, 0, 2), v3s16(1, 3, 2));
	EXPECT_EQ(box.getExtent(), v3s16(3, 4, 1));
	EXPECT_EQ(box.getVolume(), 12);
}

TEST(VoxelArea, IndexRunsXFastestThenYThenZ)
{
	// The strides are 1, 3 and 3 * 4 = 12, so the far corner has index 2 + 2 * 0 + 3 * 3 + 4 * 12
	// = 59.
	const VoxelArea a(v3s16(-1, -1, -1), v3s16(1, 2, 3)); // extent 3 x 4 x 5
	const struct {
		v3s16 p;
		s32 index;
	} rows[] = {
	    {v3s16(-1, -1, -1), 0}, {v3s16(0, -1, -1), 1}, {v3s16(-1, 0, -1), 3},
	    {v3s16(-1, -1, 0), 12}, {v3s16(1, 2, 3), 59},
	};
	for (const auto &row : rows)
		EXPECT_EQ(a.index(row.p), row.index) << row.p.X << "," << row.p.Y << "," << row.p.Z;
}

TEST(VoxelArea, Contains)
{
	const VoxelArea a(v3s16(-5, -5, -5), v3s16(5, 5, 5));
	EXPECT_TRUE(a.contains(a));
	EXPECT_TRUE(a.contains(VoxelArea(v3s16(0, 0, 0), v3s16(5, 5, 5))));
	EXPECT_FALSE(a.contains(VoxelArea(v3s16(0, 0, 0), v3s16(6, 5, 5))));
	EXPECT_FALSE(a.contains(VoxelArea(v3s16(-6, 0, 0), v3s16(0, 0, 0))));
	const VoxelArea huge(v3s16(-30000, -30000, -30000), v3s16(30000, 30000, 30000));
	// An empty area is not contained even in a huge one, nor in another empty one. Code that
	// requires containment has to treat it separately.
	EXPECT_FALSE(huge.contains(VoxelArea()));
	EXPECT_FALSE(VoxelArea().contains(VoxelArea()));
}

TEST(VoxelArea, AddAreaTakesTheOtherWhenEmptyElseTheUnion)
{
	VoxelArea a;
	const VoxelArea first(v3s16(2, 2, 2), v3s16(3, 3, 3));
	a.addArea(first);
	EXPECT_EQ(a, first);
	// The union is taken on each axis by itself, so the result also covers positions that were in
	// neither box.
	a.addArea(VoxelArea(v3s16(-1, 3, 2), v3s16(0, 7, 2)));
	EXPECT_EQ(a, VoxelArea(v3s16(-1, 2, 2), v3s16(3, 7, 3)));
	a.addArea(VoxelArea());
	EXPECT_EQ(a, VoxelArea(v3s16(-1, 2, 2), v3s16(3, 7, 3)));
}

TEST(VoxelArea, PrintText)
{
	EXPECT_EQ(areaText(VoxelArea(v3s16(0, 0, 0), v3s16(15, 15, 15))),
	          "(0,0,0)(15,15,15)=16x16x16=4096");
	EXPECT_EQ(areaText(VoxelArea(v3s16(-2, -2, -3), v3s16(3, 2, -3))),
	          "(-2,-2,-3)(3,2,-3)=6x5x1=30");
}

TEST(VoxelArea, DiffGivesOnlyNonEmptySlabsInOrder)
{
	// d is c plus one layer below in Z and one above in X, so only two of the six possible slabs
	// have any volume.
	const VoxelArea c(v3s16(-2, -2, -2), v3s16(2, 2, 2));
	const VoxelArea d(v3s16(-2, -2, -3), v3s16(3, 2, 2));
	std::vector<VoxelArea> result;
	d.diff(c, result);
	// The Z slab comes first and spans the full X range. The X slab is then limited to c's Z
	// range, so the edge at x = 3, z = -3 is not given twice.
	const std::vector<VoxelArea> expected = {
	    VoxelArea(v3s16(-2, -2, -3), v3s16(3, 2, -3)),
	    VoxelArea(v3s16(3, -2, -2), v3s16(3, 2, 2)),
	};
	EXPECT_EQ(result, expected);

	result.clear();
	d.diff(d, result);
	EXPECT_TRUE(result.empty());
}

TEST(VoxelArea, DiffAgainstAnEmptyAreaGivesTheWholeArea)
{
	const VoxelArea d(v3s16(-2, -2, -3), v3s16(3, 2, 2));
	std::vector<VoxelArea> result;
	// The empty area passes here although no area contains it, so diff must handle it apart from
	// its containment check.
	d.diff(VoxelArea(), result);
	ASSERT_EQ(result.size(), 1u);
	EXPECT_EQ(result[0], d);
}

TEST(VoxelArea, DiffOfAnInnerBoxCoversTheRestExactlyOnce)
{
	// The outer box has 8 * 8 * 8 = 512 positions and the inner 4 * 2 * 3 = 24. The inner one
	// leaves room on all sides, so all six slabs appear.
	const VoxelArea outer(v3s16(-3, -2, -4), v3s16(4, 5, 3));
	const VoxelArea inner(v3s16(-1, 0, -2), v3s16(2, 1, 0));
	std::vector<VoxelArea> parts;
	outer.diff(inner, parts);
	EXPECT_EQ(parts.size(), 6u);
	// Counts how often each position is covered: a gap would show as 0 and an overlap as 2.
	std::vector<int> cover(outer.getVolume(), 0);
	for (const VoxelArea &part : parts) {
		// Checked first, because a position outside the outer box would index past the end of
		// cover.
		ASSERT_TRUE(outer.contains(part));
		for (s16 z = part.min_corner.Z; z <= part.max_corner.Z; z++)
			for (s16 y = part.min_corner.Y; y <= part.max_corner.Y; y++)
				for (s16 x = part.min_corner.X; x <= part.max_corner.X; x++)
					cover[outer.index(x, y, z)]++;
	}
	for (s16 z = outer.min_corner.Z; z <= outer.max_corner.Z; z++)
		for (s16 y = outer.min_corner.Y; y <= outer.max_corner.Y; y++)
			for (s16 x = outer.min_corner.X; x <= outer.max_corner.X; x++) {
				const int expected = inner.contains(v3s16(x, y, z)) ? 0 : 1;
				ASSERT_EQ(cover[outer.index(x, y, z)], expected)
				    << x << "," << y << "," << z;
			}
}

TEST(VoxelAreaDeathTest, DiffOfAnAreaNotInsideFailsTheAssertion)
{
	const VoxelArea a(v3s16(0, 0, 0), v3s16(2, 2, 2));
	std::vector<VoxelArea> result;
	// The second box reaches x = 3 while a ends at 2. The pattern matches the text of the failed
	// assertion.
	EXPECT_DEATH(a.diff(VoxelArea(v3s16(1, 1, 1), v3s16(3, 2, 2)), result), "contains\\(a\\)");
}

TEST(VoxelManipulator, SelfTestSequence)
{
	VoxelManipulator v;
	EXPECT_TRUE(v.m_area.isEmpty());
	// Setting a node outside the area grows the area, so an empty manipulator needs no
	// preparation.
	v.setNode(v3s16(-1, 0, -1), MapNode(2));
	EXPECT_EQ(v.getNode(v3s16(-1, 0, -1)).getContent(), 2);

	{
		DstreamCapture capture;
		EXPECT_THROW(v.getNode(v3s16(0, 0, -1)), InvalidPositionException);
		const std::string text = capture.text();
		// rfind with start position 0 can match only at the beginning, so this checks that the
		// text starts with the prefix.
		EXPECT_EQ(text.rfind("EXCEPT: VoxelManipulator::getNode(): ", 0), 0u) << text;
		EXPECT_NE(text.find("p=(0,0,-1)"), std::string::npos) << text;
		EXPECT_NE(text.find(" is inexistent\n"), std::string::npos) << text;
	}

	// This growth makes the positions around the node unloaded, not readable, so the read at
	// (0,1,1) below still throws.
	v.addArea(VoxelArea(v3s16(-1, -1, -1), v3s16(1, 1, 1)));
	EXPECT_EQ(v.getNode(v3s16(-1, 0, -1)).getContent(), 2);
	DstreamCapture quiet;
	try {
		v.getNode(v3s16(0, 1, 1));
		ADD_FAILURE() << "no exception";
	} catch (const InvalidPositionException &e) {
		EXPECT_STREQ(e.what(), "VoxelManipulator: getNode: inexistent");
	}
}

TEST(VoxelManipulator, ReadsByFlagState)
{
	VoxelManipulator v;
	const MapNode stone(0, 0x21, 0x03);
	const v3s16 written(0, 0, 0), unloaded(1, 0, 0), missing(2, 0, 0), outside(5, 5, 5);
	// Builds the states in turn: addArea leaves positions unloaded, emerge marks the third one
	// missing, and setNode then makes the first one readable. The fourth stays outside the area.
	v.addArea(VoxelArea(v3s16(0, 0, 0), v3s16(1, 0, 0)));
	v.emerge(VoxelArea(v3s16(2, 0, 0), v3s16(2, 0, 0)));
	v.setNode(written, stone);

	const MapNode ignore(CONTENT_IGNORE);
	const struct {
		const char *what;
		v3s16 p;
		bool throws;
		MapNode no_ex;
		// The two non-throwing reads differ only at the unloaded position: nodeOrIgnore gives a
		// default node there, getNodeNoEx gives ignore.
		MapNode or_ignore;
	} rows[] = {
	    {"written", written, false, stone, stone},
	    {"unloaded", unloaded, true, ignore, MapNode()},
	    {"missing", missing, true, ignore, ignore},
	    {"outside", outside, true, ignore, ignore},
	};
	DstreamCapture quiet;
	// These reads must come before the getNode loop. getNode on the outside position grows the
	// area, after which nodeOrIgnore gives a default node there and the row would no longer hold.
	for (const auto &row : rows) {
		EXPECT_EQ(v.getNodeNoEx(row.p), row.no_ex) << row.what;
		EXPECT_EQ(v.nodeOrIgnore(row.p), row.or_ignore) << row.what;
	}
	for (const auto &row : rows) {
		if (row.throws) {
			EXPECT_THROW(v.getNode(row.p), InvalidPositionException) << row.what;
		} else {
			EXPECT_EQ(v.getNode(row.p), row.no_ex) << row.what;
		}
	}
	// The read grew the area; the new position is unloaded, so it still throws.
	EXPECT_TRUE(v.m_area.contains(outside));
	EXPECT_EQ(flagsAt(v, outside), VOXEL_UNLOADED);
	EXPECT_EQ(v.nodeOrIgnore(outside), MapNode());
}

TEST(VoxelManipulator, GetNodeNoExNeverGrows)
{
	VoxelManipulator v;
	// Unlike getNode, this read must leave an empty manipulator without area or storage.
	EXPECT_EQ(v.getNodeNoEx(v3s16(3, 3, 3)).getContent(), CONTENT_IGNORE);
	EXPECT_TRUE(v.m_area.isEmpty());
	EXPECT_EQ(v.m_data.get(), nullptr);
}

TEST(VoxelManipulator, SetNodeClearsOnlyTheInexistentBits)
{
	VoxelManipulator v;
	const v3s16 p(1, 2, 3);
	v.emerge(VoxelArea(p, p));
	// Adds the bits to the missing flag that emerge has set; setNode must then remove that flag
	// and keep these two.
	flagsAt(v, p) |= DUNGEON_FLAG_INSIDE | DUNGEON_FLAG_PRESERVE;
	v.setNode(p, MapNode(5));
	EXPECT_EQ(flagsAt(v, p), DUNGEON_FLAG_INSIDE | DUNGEON_FLAG_PRESERVE);
	EXPECT_EQ(v.getNode(p).getContent(), 5);
}

TEST(VoxelManipulator, GrowthKeepsDataAndLeavesNewPositionsUnloaded)
{
	VoxelManipulator v;
	v.addArea(VoxelArea(v3s16(0, 0, 0), v3s16(1, 1, 1)));
	v.setNode(v3s16(0, 0, 0), MapNode(1));
	v.setNode(v3s16(1, 0, 0), MapNode(2, 0x0f, 0x01));
	v.setNode(v3s16(0, 1, 1), MapNode(3));
	v.setNode(v3s16(1, 1, 1), MapNode(12));
	// Assigns the whole flag byte, so the growth below has to carry over a flag as well as a node.
	flagsAt(v, v3s16(1, 1, 1)) = DUNGEON_FLAG_PRESERVE;

	// Widening X from 2 to 3 changes the strides: position (1,1,1) moves from index 1 + 2 + 4 = 7
	// to 2 + 3 + 6 = 11. Every old row has to be moved, not just the block as a whole.
	v.addArea(VoxelArea(v3s16(-1, 0, 0), v3s16(0, 0, 0)));
	EXPECT_EQ(v.m_area, VoxelArea(v3s16(-1, 0, 0), v3s16(1, 1, 1)));
	EXPECT_EQ(v.m_area.getVolume(), 12);
	EXPECT_EQ(v.getNodeNoEx(v3s16(1, 0, 0)), MapNode(2, 0x0f, 0x01));
	EXPECT_EQ(flagsAt(v, v3s16(1, 1, 1)), DUNGEON_FLAG_PRESERVE);
	// The Z layers stand side by side and the highest Y is printed first. N marks an unloaded
	// position, and content 12 appears as X because it does not fit one digit.
	EXPECT_EQ(dump(v), "size: 3x2x2 offset: (-1,0,0)\n"
	                   "NNN N3X \n"
	                   "N12 NNN \n");
}

TEST(VoxelManipulator, AddingEmptyOrCoveredAreasAllocatesNothing)
{
	VoxelManipulator v;
	v.addArea(VoxelArea());
	EXPECT_TRUE(v.m_area.isEmpty());
	EXPECT_EQ(v.m_data.get(), nullptr);
	EXPECT_EQ(v.m_flags.get(), nullptr);

	v.addArea(VoxelArea(v3s16(0, 0, 0), v3s16(3, 3, 3)));
	// An unchanged pointer after adding a covered area shows that nothing was allocated again.
	const MapNode *data = v.m_data.get();
	v.addArea(VoxelArea(v3s16(1, 1, 1), v3s16(2, 3, 3)));
	EXPECT_EQ(v.m_data.get(), data);

	v.clear();
	EXPECT_TRUE(v.m_area.isEmpty());
	EXPECT_EQ(v.m_data.get(), nullptr);
}

TEST(VoxelManipulator, BaseEmergeMarksUnloadedPositionsMissing)
{
	VoxelManipulator v;
	v.addArea(VoxelArea(v3s16(0, 0, 0), v3s16(2, 0, 0)));
	v.setNode(v3s16(1, 0, 0), MapNode(5));
	// Reading the expected row from x = -1: the new position and the unloaded one at 0 become
	// missing (I), the written 5 stays, and x = 2 lies outside the emerged box and stays unloaded
	// (N).
	v.emerge(VoxelArea(v3s16(-1, 0, 0), v3s16(1, 0, 0)));
	EXPECT_EQ(dump(v), "size: 4x1x1 offset: (-1,0,0)\n"
	                   "II5N \n");
	EXPECT_EQ(flagsAt(v, v3s16(-1, 0, 0)), VOXEL_MISSING);
	EXPECT_EQ(flagsAt(v, v3s16(1, 0, 0)), 0);
}

TEST(VoxelManipulator, DumpMarginOnlyWhenXAndYExtentsExceedTwo)
{
	// The first row is 3 wide and 4 high and gets the axis drawing. The second is high enough but
	// only 2 wide, so it gets none.
	const struct {
		VoxelArea area;
		const char *text;
	} rows[] = {
	    {VoxelArea(v3s16(0, 0, 0), v3s16(2, 3, 0)), "size: 3x4x1 offset: (0,0,0)\n"
	                                                "      NNN \n"
	                                                "^     NNN \n"
	                                                "|     NNN \n"
	                                                "y x-> NNN \n"},
	    {VoxelArea(v3s16(0, 0, 0), v3s16(1, 2, 0)), "size: 2x3x1 offset: (0,0,0)\n"
	                                                "NN \n"
	                                                "NN \n"
	                                                "NN \n"},
	};
	for (const auto &row : rows) {
		VoxelManipulator v;
		v.addArea(row.area);
		EXPECT_EQ(dump(v), row.text);
	}
}

TEST(VoxelManipulator, PrintDefaultsToTheInfoLog)
{
	LogCapture log;
	VoxelManipulator v;
	v.setNode(v3s16(0, 0, 0), MapNode(7));
	v.print();
	EXPECT_TRUE(log.contains("size: 1x1x1 offset: (0,0,0)"));
	EXPECT_TRUE(log.contains("7 "));
}

class VoxelCopy : public ::testing::Test
{
protected:
	// A 4x4x4 source whose node at p has content x + 4y + 16z and param1 z.
	void SetUp() override
	{
		// The content equals the array index, so a copy with a wrong stride or offset shows up as
		// a wrong node.
		for (s16 z = 0; z < 4; z++)
			for (s16 y = 0; y < 4; y++)
				for (s16 x = 0; x < 4; x++)
					src[src_area.index(x, y, z)] =
					    MapNode(x + 4 * y + 16 * z, z);
	}

	const VoxelArea src_area{v3s16(0, 0, 0), v3s16(3, 3, 3)};
	MapNode src[64];
};

TEST_F(VoxelCopy, CopyFromCopiesRowsAndClearsTheirFlags)
{
	VoxelManipulator v;
	// The target is 4 x 3 x 3 and the copy 3 x 2 x 2, which leaves one uncopied layer at the upper
	// end of each axis.
	v.emerge(VoxelArea(v3s16(10, 10, 10), v3s16(13, 12, 12)));
	// An extra bit on a copied position: copyFrom must reset the whole flag byte to 0, where
	// setNode would keep this bit.
	flagsAt(v, v3s16(10, 10, 10)) |= DUNGEON_FLAG_INSIDE;
	v.copyFrom(src, src_area, v3s16(1, 2, 0), v3s16(10, 10, 10), v3s16(3, 2, 2));
	for (s16 z = 10; z <= 12; z++)
		for (s16 y = 10; y <= 12; y++)
			for (s16 x = 10; x <= 13; x++) {
				const v3s16 p(x, y, z);
				const bool copied = x <= 12 && y <= 11 && z <= 11;
				if (!copied) {
					EXPECT_EQ(flagsAt(v, p), VOXEL_MISSING);
					continue;
				}
				// Undoes the target offset and adds the source offset: (12,11,11) comes from
				// (3,3,1), which is index 3 + 12 + 16 = 31.
				const v3s16 from = p - v3s16(10, 10, 10) + v3s16(1, 2, 0);
				EXPECT_EQ(flagsAt(v, p), 0);
				EXPECT_EQ(v.getNode(p), src[src_area.index(from)]);
			}
}

TEST_F(VoxelCopy, CopyToCopiesWhateverTheFlagsSay)
{
	VoxelManipulator v;
	v.addArea(VoxelArea(v3s16(-1, -1, -1), v3s16(0, 0, 0)));
	v.setNode(v3s16(-1, -1, -1), MapNode(50));
	// Gives the row one missing position next to the written one; the other positions stay
	// unloaded.
	v.emerge(VoxelArea(v3s16(0, -1, -1), v3s16(0, -1, -1)));
	const MapNode before = src[src_area.index(3, 3, 3)];
	// The first copy runs along Y over the written and an unloaded position, the second along X
	// over the written and the missing one.
	v.copyTo(src, src_area, v3s16(2, 2, 2), v3s16(-1, -1, -1), v3s16(1, 2, 1));
	v.copyTo(src, src_area, v3s16(1, 1, 1), v3s16(-1, -1, -1), v3s16(2, 1, 1));
	EXPECT_EQ(src[src_area.index(2, 2, 2)], MapNode(50));
	EXPECT_EQ(src[src_area.index(2, 3, 2)], MapNode()); // unloaded: default air
	EXPECT_EQ(src[src_area.index(1, 1, 1)], MapNode(50));
	EXPECT_EQ(src[src_area.index(2, 1, 1)], MapNode()); // missing: still copied
	EXPECT_EQ(src[src_area.index(3, 3, 3)], before);
	// Lies one past the X end of the second copy and must keep its original content, 23.
	EXPECT_EQ(src[src_area.index(3, 1, 1)], MapNode(3 + 4 + 16, 1));
	// Copying out must leave the manipulator's own flags as they were.
	EXPECT_EQ(flagsAt(v, v3s16(0, -1, -1)), VOXEL_MISSING);
	EXPECT_EQ(flagsAt(v, v3s16(-1, 0, -1)), VOXEL_UNLOADED);
}

TEST(VoxelManipulator, ClearFlagClearsOnlyTheGivenBits)
{
	VoxelManipulator v;
	v.emerge(VoxelArea(v3s16(0, 0, 0), v3s16(1, 0, 0)));
	flagsAt(v, v3s16(0, 0, 0)) |= DUNGEON_FLAG_INSIDE | DUNGEON_FLAG_PRESERVE;
	v.clearFlag(DUNGEON_FLAG_INSIDE | DUNGEON_FLAG_PRESERVE);
	EXPECT_EQ(flagsAt(v, v3s16(0, 0, 0)), VOXEL_MISSING);
	EXPECT_EQ(flagsAt(v, v3s16(1, 0, 0)), VOXEL_MISSING);
}

// A line of air from x = 0 to 20 with night light 3, a stone above x = 2, everything else
// missing.
class VoxelLight : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ndef.reset(new CNodeDefManager());
		ContentFeatures stone;
		stone.name = "stone";
		ndef->set(STONE, stone);
		for (s16 x = 0; x <= LAST_X; x++)
			v.setNode(v3s16(x, 0, 0), MapNode(CONTENT_AIR, 0x30));
		v.setNode(STONE_POS, MapNode(STONE, 0x55));
		// Encloses the line in a margin and turns the unloaded positions left by growth into
		// missing ones; the nodes written above keep their data.
		v.emerge(VoxelArea(v3s16(-1, -1, -1), v3s16(LAST_X + 1, 1, 1)));
	}

	u8 dayLight(s16 x) { return v.getNode(v3s16(x, 0, 0)).getLight(LIGHTBANK_DAY, ndef.get()); }

	// Stores full day light in the origin node first and then lists the position, because the list
	// itself carries no light level. The night level of 3 stays in the same byte.
	void spreadFromOrigin()
	{
		MapNode source(CONTENT_AIR, 0x30);
		source.setLight(LIGHTBANK_DAY, ARTIFICIAL_LIGHT_MAX, ndef.get());
		v.setNode(v3s16(0, 0, 0), source);
		VoxelPosSet from;
		from[v3s16(0, 0, 0)] = true;
		v.spreadLight(LIGHTBANK_DAY, from, ndef.get());
	}

	static constexpr u16 STONE = 1;
	static constexpr s16 LAST_X = 20;
	const v3s16 STONE_POS{2, 1, 0};
	std::unique_ptr<CNodeDefManager> ndef;
	VoxelManipulator v;
};

TEST_F(VoxelLight, SpreadingLosesOneLevelPerStepAndStops)
{
	spreadFromOrigin();
	for (s16 x = 0; x <= LAST_X; x++) {
		// The source has 14, so x = 13 gets 1 and x = 14 gets nothing. The line runs on to 20 to
		// show that spreading stops there.
		const u8 expected = x <= 13 ? 14 - x : 0;
		EXPECT_EQ(dayLight(x), expected) << x;
		EXPECT_EQ(v.getNode(v3s16(x, 0, 0)).getLight(LIGHTBANK_NIGHT, ndef.get()), 3) << x;
	}
	// The stone touches the lit node at x = 2 and must keep its byte, since light does not enter
	// it.
	EXPECT_EQ(v.getNode(STONE_POS), MapNode(STONE, 0x55));
	// Missing positions hold air that light may not enter.
	const s32 beside = v.m_area.index(v3s16(1, -1, 0));
	EXPECT_EQ(v.m_flags[beside], VOXEL_MISSING);
	EXPECT_EQ(v.m_data[beside].param1, 0);
}

TEST_F(VoxelLight, UnspreadingDarkensWhatWasLitAndCollectsBrighterSources)
{
	spreadFromOrigin();
	MapNode origin = v.getNode(v3s16(0, 0, 0));
	// The caller darkens the removed source itself and passes its old level in the map below;
	// unspreadLight needs that level to tell which neighbours were lit by it.
	origin.setLight(LIGHTBANK_DAY, 0, ndef.get());
	v.setNode(v3s16(0, 0, 0), origin);
	// A second source of the same level, right above the origin. It is not dimmer than the removed
	// one, so it cannot have been lit by it and has to be collected.
	MapNode other_source(CONTENT_AIR);
	other_source.setLight(LIGHTBANK_DAY, ARTIFICIAL_LIGHT_MAX, ndef.get());
	v.setNode(v3s16(0, 1, 0), other_source);

	VoxelLightMap from;
	from[v3s16(0, 0, 0)] = ARTIFICIAL_LIGHT_MAX;
	VoxelPosSet sources;
	v.unspreadLight(LIGHTBANK_DAY, from, sources, ndef.get());
	// The whole line goes dark, including x = 0, because the other source is only collected here
	// and not spread yet.
	for (s16 x = 0; x <= LAST_X; x++)
		EXPECT_EQ(dayLight(x), 0) << x;
	EXPECT_EQ(v.getNode(v3s16(5, 0, 0)).getLight(LIGHTBANK_NIGHT, ndef.get()), 3);
	const VoxelPosSet expected = {{v3s16(0, 1, 0), true}};
	EXPECT_EQ(sources, expected);

	// Spreading from the collected source relights the line from one step further away.
	v.spreadLight(LIGHTBANK_DAY, sources, ndef.get());
	// The light now enters through the origin at 14 - 1 = 13, so it reaches x = 12 with 1 and ends
	// before x = 13. The stone and the missing positions leave no other way.
	EXPECT_EQ(dayLight(0), 13);
	EXPECT_EQ(dayLight(12), 1);
	EXPECT_EQ(dayLight(13), 0);
}
// Returns the members in the order forEach visits them, which the tests compare as well as the
// content.
std::vector<v3s16> members(const VoxelPosBitSet &set)
{
	std::vector<v3s16> out;
	set.forEach([&](const v3s16 &p) { out.push_back(p); });
	return out;
}

// The order an ordered position set gives, duplicates dropped.
std::vector<v3s16> setOrder(const std::vector<v3s16> &positions)
{
	VoxelPosSet set;
	for (const v3s16 &p : positions)
		set[p] = true;
	std::vector<v3s16> out;
	for (const auto &entry : set)
		out.push_back(entry.first);
	return out;
}

TEST(VoxelPosBitSet, VisitsMembersInSetOrderWhereverTheyWereInserted)
{
	const VoxelArea unit(v3s16(0, 0, 0), v3s16(3, 3, 3));
	struct Case {
		const char *name;
		VoxelArea box;
		std::vector<v3s16> inserted;
	};
	// Some positions are listed twice on purpose; a duplicate must be visited once.
	const Case cases[] = {
	    // Row ends and starts side by side, where the walk moves on to the next x or y.
	    {"inside the box",
	     unit,
	     {v3s16(3, 3, 3), v3s16(0, 0, 0), v3s16(0, 0, 3), v3s16(0, 1, 0), v3s16(1, 0, 0),
	      v3s16(0, 3, 3), v3s16(1, 0, 0), v3s16(2, 3, 0)}},
	    {"no box yet",
	     VoxelArea(),
	     {v3s16(5, -7, 9), v3s16(-5, 7, -9), v3s16(5, -7, 8), v3s16(5, -7, 9)}},
	    // Members inserted before each growth have to survive it.
	    {"growing below and above every axis",
	     unit,
	     {v3s16(1, 2, 3), v3s16(-40, 0, 0), v3s16(2, 2, 2), v3s16(0, 90, 0), v3s16(0, 0, -60),
	      v3s16(70, -70, 70), v3s16(1, 2, 3), v3s16(-40, 1, 0)}},
	    // The margin around a far insert must stop at the coordinate range.
	    {"at the ends of the coordinate range",
	     VoxelArea(),
	     {v3s16(32767, -32768, 32767), v3s16(32760, -32768, 32767),
	      v3s16(32767, -32760, 32750)}},
	};
	for (const Case &c : cases) {
		VoxelPosBitSet set(c.box);
		for (const v3s16 &p : c.inserted)
			set.insert(p);
		EXPECT_FALSE(set.empty()) << c.name;
		// Comparing vectors checks content, order and the absence of duplicates in one step.
		EXPECT_EQ(members(set), setOrder(c.inserted)) << c.name;
	}
}

TEST(VoxelPosBitSet, MatchesAnOrderedSetOnRandomPositions)
{
	// Dense enough in a small box that whole words, empty rows and full rows all occur.
	for (u32 seed = 1; seed <= 5; seed++) {
		std::mt19937 random(seed);
		// Gives values from -span / 2 to span / 2 - 1: -6 to 5 for a span of 12, and -40 to 39 for
		// 80.
		const auto coord = [&](int span) {
			return (s16)((int)(random() % span) - span / 2);
		};
		// The box is smaller than the range drawn from, so the inserts also make the set grow.
		VoxelPosBitSet set(VoxelArea(v3s16(-2, -2, -2), v3s16(2, 2, 2)));
		std::vector<v3s16> inserted;
		// Every third step inserts a random choice of face neighbours instead.
		const v3s16 dirs[6] = {v3s16(0, 0, 1),  v3s16(0, 1, 0),  v3s16(1, 0, 0),
		                       v3s16(0, 0, -1), v3s16(0, -1, 0), v3s16(-1, 0, 0)};
		for (int k = 0; k < 600; k++) {
			// One step in 50 draws from the wide range, which puts a few members far from the
			// dense middle.
			const int span = k % 50 == 49 ? 80 : 12;
			const v3s16 p(coord(span), coord(span), coord(span));
			if (k % 3 != 0) {
				inserted.push_back(p);
				set.insert(p);
				continue;
			}
			// Bit d selects dirs[d], so the table has to follow the bit order of
			// insertFaceNeighbours. Mask 5, for example, adds the neighbours at +Z and +X. The
			// position p itself is not inserted, and mask 0 adds nothing.
			const u8 mask = (u8)(random() % 64);
			set.insertFaceNeighbours(p, mask);
			for (int d = 0; d < 6; d++)
				if (mask & (1 << d))
					inserted.push_back(p + dirs[d]);
		}
		EXPECT_EQ(members(set), setOrder(inserted)) << seed;
	}
}

TEST(VoxelPosBitSet, EmptinessClearingAndCover)
{
	VoxelPosBitSet set;
	EXPECT_TRUE(set.empty());
	EXPECT_TRUE(members(set).empty());

	set.insert(v3s16(1, 1, 1));
	set.insert(v3s16(1, 1, 1));
	set.clear();
	EXPECT_TRUE(set.empty());
	EXPECT_TRUE(members(set).empty());

	// Covering a larger box keeps the members; so does covering one already inside.
	set.insert(v3s16(-3, 4, 0));
	set.insert(v3s16(2, 0, 5));
	set.cover(VoxelArea(v3s16(-100, -100, -100), v3s16(100, 100, 100)));
	set.cover(VoxelArea(v3s16(0, 0, 0), v3s16(1, 1, 1)));
	// An empty area asks for no room, so this must change nothing.
	set.cover(VoxelArea());
	EXPECT_EQ(members(set), (std::vector<v3s16>{v3s16(-3, 4, 0), v3s16(2, 0, 5)}));
}

TEST(VoxelPosBitSet, InsertIntoAddsToWhatTheSetHolds)
{
	VoxelPosBitSet bits;
	bits.insert(v3s16(4, 0, 0));
	bits.insert(v3s16(-4, 0, 0));
	// (4,0,0) is in both sets and must stay a single entry, while (0,0,0), known only to the
	// target, must survive.
	VoxelPosSet set = {{v3s16(0, 0, 0), true}, {v3s16(4, 0, 0), true}};
	bits.insertInto(set);
	const VoxelPosSet expected = {
	    {v3s16(-4, 0, 0), true}, {v3s16(0, 0, 0), true}, {v3s16(4, 0, 0), true}};
	EXPECT_EQ(set, expected);
}

// Runs along z span word boundaries wherever the box puts them; a run read back, a run
// inserted and a subtracted set agree with position-by-position sets.
TEST(VoxelPosBitSet, RunsAndSubtractionMatchSinglePositions)
{
	// 23 positions per z row, so rows start at every offset within the words.
	const VoxelArea box(v3s16(0, 0, -3), v3s16(4, 6, 19));
	std::mt19937 rng(7);
	for (int round = 0; round < 40; round++) {
		SCOPED_TRACE(round);
		// The start's z is between -3 and 0, so a run of 20 ends at 19 at the latest and stays
		// inside the box.
		const v3s16 start((s16)(rng() % 5), (s16)(rng() % 7), (s16)(-3 + rng() % 4));
		// Keeps 20 bits; bit j stands for the position j steps along z from the start.
		const u32 bits = rng() & 0xfffff;
		VoxelPosBitSet by_run(box), one_by_one(box);
		by_run.insertRun(start, bits);
		for (int j = 0; j < 20; j++)
			if (bits & (1u << j))
				one_by_one.insert(start + v3s16(0, 0, j));
		EXPECT_EQ(members(by_run), members(one_by_one));
		EXPECT_EQ(one_by_one.runBits(start, 20), bits);

		VoxelPosBitSet removed(box);
		// Takes away both ends of the run. Either may not be a member, in which case subtracting
		// it must do nothing.
		removed.insert(start);
		removed.insert(start + v3s16(0, 0, 19));
		// A box of another size and origin, so its bits do not line up with those of by_run and
		// subtraction has to go by position.
		VoxelPosBitSet other_box(VoxelArea(v3s16(-1, -1, -4), v3s16(5, 7, 20)));
		other_box.insert(start + v3s16(0, 0, 1));
		by_run.subtract(removed);
		by_run.subtract(other_box);
		std::vector<v3s16> expected;
		for (const v3s16 &p : members(one_by_one))
			if (p != start && p != start + v3s16(0, 0, 19) &&
			    p != start + v3s16(0, 0, 1))
				expected.push_back(p);
		EXPECT_EQ(members(by_run), expected);
		// Emptiness has to follow subtraction too: a run holding only bits 0, 1 and 19 ends up
		// empty.
		EXPECT_EQ(by_run.empty(), expected.empty());
	}
}

} // namespace

namespace
{

// Every param1 of ids from the one-byte range, the top of it and the extended range, in
// both banks: the cache reads what MapNode reads, however the rows were filled before.
TEST(NodeLightCache, AgreesWithTheNodesOwnLight)
{
	CNodeDefManager ndef;
	struct Kind {
		u16 id;
		ContentParamType paramtype;
		bool propagates;
		u8 source;
	};
	const Kind kinds[] = {
	    {1, CPT_NONE, false, 0},     {2, CPT_LIGHT, true, 0},      {0x7d, CPT_LIGHT, true, 0},
	    {0x800, CPT_LIGHT, true, 3}, {0x801, CPT_NONE, false, 13}, {0x9ff, CPT_LIGHT, false, 0},
	};
	for (const Kind &k : kinds) {
		ContentFeatures f;
		f.name = "kind" + std::to_string(k.id);
		f.paramtype = k.paramtype;
		f.light_propagates = k.propagates;
		f.light_source = k.source;
		ndef.set(k.id, f);
	}
	for (LightBank bank : {LIGHTBANK_DAY, LIGHTBANK_NIGHT}) {
		// One cache serves all the kinds, so entries filled for one id are present when another is
		// looked up.
		NodeLightCache cache(bank, &ndef);
		// The second round reads with the cache already filled by the first.
		for (int round = 0; round < 2; round++)
			for (const Kind &k : kinds)
				for (int param1 = 0; param1 < 256; param1++) {
					const MapNode n(k.id, (u8)param1);
					// Starts as the opposite of the expected value, so a lookup that fails to
					// write it is noticed.
					bool propagates = !k.propagates;
					EXPECT_EQ(cache.light(n, propagates),
					          n.getLight(bank, &ndef))
					    << k.id << " " << param1;
					EXPECT_EQ(propagates, k.propagates) << k.id;
					// Both copies start from the same node and get level 9, one through the cache
					// and one directly; the other bank's bits in param1 have to match as well.
					MapNode stored = n, expected = n;
					cache.setLight(stored, 9);
					expected.setLight(bank, 9, &ndef);
					EXPECT_EQ(stored.param1, expected.param1)
					    << k.id << " " << param1;
				}
	}
}

// Sets whose members sit at both ends of a large box, where the walk starts past empty words
// and subtraction empties the ends; marks from the same box and from another.
TEST(VoxelPosBitSet, SparseMembersAndMarks)
{
	const VoxelArea box(v3s16(-40, -40, -40), v3s16(40, 40, 40));
	// Listed in the set's own order, so the visit result can be compared directly. The first and
	// last entries are opposite corners of the box.
	const std::vector<v3s16> members_in = {v3s16(-40, -40, -40), v3s16(-3, 7, 40),
	                                       v3s16(40, 40, 39), v3s16(40, 40, 40)};
	VoxelPosBitSet set(box);
	for (const v3s16 &p : members_in)
		set.insert(p);
	EXPECT_EQ(members(set), members_in);

	VoxelPosBitSet same_box(box);
	same_box.insert(v3s16(-3, 7, 40));
	// Reaches one past the large box on each upper side, so looking up marks must cope with boxes
	// that only partly overlap.
	VoxelPosBitSet other_box(VoxelArea(v3s16(39, 39, 39), v3s16(41, 41, 41)));
	other_box.insert(v3s16(40, 40, 40));
	for (const VoxelPosBitSet *marks : {&same_box, &other_box}) {
		std::vector<v3s16> marked;
		// The callback runs for members without a mark too and gets the mark as a flag, so the
		// marked ones are picked out here.
		set.forEachMarked(*marks, [&](const v3s16 &p, bool m) {
			if (m)
				marked.push_back(p);
		});
		EXPECT_EQ(marked.size(), 1u);
		// at() throws on an empty list, which the check above would report but not stop at.
		EXPECT_TRUE(marks->contains(marked.at(0)));
	}

	VoxelPosBitSet ends(box);
	ends.insert(v3s16(-40, -40, -40));
	ends.insert(v3s16(40, 40, 40));
	set.subtract(ends);
	EXPECT_EQ(members(set), (std::vector<v3s16>{v3s16(-3, 7, 40), v3s16(40, 40, 39)}));
	// The set is read and changed at the same time here, and nothing may be left over.
	set.subtract(set);
	EXPECT_TRUE(set.empty());
	EXPECT_TRUE(members(set).empty());
	// Bits 0 and 10 of 0x401 give z = 30 and z = 40, the last position of the row. The set was
	// just emptied, so it also has to find members again after that.
	set.insertRun(v3s16(0, 0, 30), 0x401);
	EXPECT_EQ(members(set), (std::vector<v3s16>{v3s16(0, 0, 30), v3s16(0, 0, 40)}));
}

} // namespace
