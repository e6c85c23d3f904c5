#include "server/blocksending.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

namespace
{

s16 chebyshev(v3s16 p)
{
	return std::max({std::abs(p.X), std::abs(p.Y), std::abs(p.Z)});
}

std::vector<v3s16> shell(s16 d)
{
	std::vector<v3s16> list = {v3s16(9, 9, 9)};
	getShellPositions(list, d);
	return list;
}

TEST(ShellPositionsTest, CentreAndNeighboursInTheirFixedOrder)
{
	EXPECT_EQ(shell(0), std::vector<v3s16>{v3s16(0, 0, 0)});
	const std::vector<v3s16> neighbours = {
	    {0, 1, 0},  {0, 0, 1},   {-1, 0, 0}, {1, 0, 0},    {0, 0, -1},  {0, -1, 0}, {-1, 0, 1},
	    {1, 0, 1},  {-1, 0, -1}, {1, 0, -1}, {-1, -1, 0},  {1, -1, 0},  {0, -1, 1}, {0, -1, -1},
	    {-1, 1, 0}, {1, 1, 0},   {0, 1, 1},  {0, 1, -1},   {-1, 1, 1},  {1, 1, 1},  {-1, 1, -1},
	    {1, 1, -1}, {-1, -1, 1}, {1, -1, 1}, {-1, -1, -1}, {1, -1, -1},
	};
	EXPECT_EQ(shell(1), neighbours);
}

TEST(ShellPositionsTest, FartherShellsHoldEachOffsetOnceNearestLayersFirst)
{
	for (s16 d = 2; d <= 7; d++) {
		SCOPED_TRACE(d);
		const std::vector<v3s16> list = shell(d);
		ASSERT_EQ(list.size(), (size_t)(24 * d * d + 2));
		EXPECT_EQ(std::set<v3s16>(list.begin(), list.end()).size(), list.size());
		s16 last_layer = 0;
		for (size_t i = 0; i < list.size(); i++) {
			EXPECT_EQ(chebyshev(list[i]), d) << i;
			const s16 layer = std::abs(list[i].Y);
			EXPECT_GE(layer, last_layer) << i;
			last_layer = layer;
		}
		// The whole centre layer comes before anything above or below it.
		const size_t ring = 8 * d;
		for (size_t i = 0; i < ring; i++)
			EXPECT_EQ(list[i].Y, 0) << i;
	}
}

TEST(ShellPositionsTest, SecondShellBeginsAndEndsAsLaidOut)
{
	const std::vector<v3s16> list = shell(2);
	const std::vector<v3s16> head(list.begin(), list.begin() + 4);
	EXPECT_EQ(head, (std::vector<v3s16>{{2, 0, -2}, {-2, 0, -2}, {2, 0, -1}, {-2, 0, -1}}));
	// The bottom and top faces last, pairwise, ending at the far corner.
	const std::vector<v3s16> faces(list.end() - 50, list.end());
	for (size_t i = 0; i < faces.size(); i++)
		EXPECT_EQ(faces[i].Y, i % 2 == 0 ? -2 : 2) << i;
	EXPECT_EQ(faces[0], v3s16(-2, -2, -2));
	EXPECT_EQ(list[list.size() - 2], v3s16(2, -2, 2));
	EXPECT_EQ(list.back(), v3s16(2, 2, 2));
}

} // namespace
