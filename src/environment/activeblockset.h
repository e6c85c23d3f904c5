// The positions of the blocks the server keeps active around its connected players.
#pragma once

#include <set>
#include <vector>

#include "util/irrlichttypes.h"

// Block positions ordered by X, then Y, then Z (the vector order); every iteration visits
// them in that order.
// Used with the server's environment mutex held.
class ActiveBlockSet
{
public:
	typedef std::set<v3s16> Set;

	// The set becomes the cubes of side 2 * radius + 1 around the player block positions;
	// what left it goes into `removed`, what joined into `added`. A negative radius, or no
	// players, empties it.
	void update(const std::vector<v3s16> &player_blocks, s16 radius, Set &removed, Set &added);

	bool contains(v3s16 p) const { return m_list.count(p) != 0; }
	void erase(v3s16 p) { m_list.erase(p); }
	void clear() { m_list.clear(); }
	const Set &positions() const { return m_list; }

private:
	Set m_list;
};
