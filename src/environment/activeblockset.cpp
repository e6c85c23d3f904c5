#include "environment/activeblockset.h"

#include <algorithm>

namespace
{

// Counted in int, clamped to the s16 range, so a cube at the edge of that range ends.
int cubeLow(s16 c, s16 radius)
{
	return std::max(-32768, (int)c - radius);
}

int cubeHigh(s16 c, s16 radius)
{
	return std::min(32767, (int)c + radius);
}

void addBlockCube(ActiveBlockSet::Set &set, v3s16 c, s16 radius)
{
	for (int x = cubeLow(c.X, radius); x <= cubeHigh(c.X, radius); x++)
		for (int y = cubeLow(c.Y, radius); y <= cubeHigh(c.Y, radius); y++)
			for (int z = cubeLow(c.Z, radius); z <= cubeHigh(c.Z, radius); z++)
				set.insert(v3s16(x, y, z));
}

} // namespace

void ActiveBlockSet::update(const std::vector<v3s16> &player_blocks, s16 radius, Set &removed,
                            Set &added)
{
	Set newlist;
	for (v3s16 p : player_blocks)
		addBlockCube(newlist, p, radius);
	for (v3s16 p : m_list)
		if (newlist.count(p) == 0)
			removed.insert(p);
	for (v3s16 p : newlist)
		if (m_list.count(p) == 0)
			added.insert(p);
	m_list.swap(newlist);
}
