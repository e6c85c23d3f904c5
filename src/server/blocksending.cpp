#include "server/blocksending.h"

namespace
{

// The fixed order of the 26 neighbours: faces, horizontal edges, lower and upper edges,
// upper and lower corners.
const v3s16 NEIGHBOUR_SHELL[26] = {
    v3s16(0, 1, 0),   v3s16(0, 0, 1),  v3s16(-1, 0, 0),  v3s16(1, 0, 0),   v3s16(0, 0, -1),
    v3s16(0, -1, 0),  v3s16(-1, 0, 1), v3s16(1, 0, 1),   v3s16(-1, 0, -1), v3s16(1, 0, -1),
    v3s16(-1, -1, 0), v3s16(1, -1, 0), v3s16(0, -1, 1),  v3s16(0, -1, -1), v3s16(-1, 1, 0),
    v3s16(1, 1, 0),   v3s16(0, 1, 1),  v3s16(0, 1, -1),  v3s16(-1, 1, 1),  v3s16(1, 1, 1),
    v3s16(-1, 1, -1), v3s16(1, 1, -1), v3s16(-1, -1, 1), v3s16(1, -1, 1),  v3s16(-1, -1, -1),
    v3s16(1, -1, -1),
};

// The ring of layer y (and of -y) around the vertical axis: the x faces, then the z faces
// without the corners they share.
void addLayerRing(std::vector<v3s16> &list, s16 d, s16 y)
{
	for (s16 z = -d; z <= d; z++) {
		list.emplace_back(d, y, z);
		list.emplace_back(-d, y, z);
		if (y != 0) {
			list.emplace_back(d, -y, z);
			list.emplace_back(-d, -y, z);
		}
	}
	for (s16 x = -d + 1; x <= d - 1; x++) {
		list.emplace_back(x, y, d);
		list.emplace_back(x, y, -d);
		if (y != 0) {
			list.emplace_back(x, -y, d);
			list.emplace_back(x, -y, -d);
		}
	}
}

} // namespace

void getShellPositions(std::vector<v3s16> &list, s16 d)
{
	list.clear();
	if (d == 0) {
		list.emplace_back(0, 0, 0);
		return;
	}
	if (d == 1) {
		list.assign(std::begin(NEIGHBOUR_SHELL), std::end(NEIGHBOUR_SHELL));
		return;
	}
	list.reserve(24 * d * d + 2);
	for (s16 y = 0; y < d; y++)
		addLayerRing(list, d, y);
	for (s16 x = -d; x <= d; x++) {
		for (s16 z = -d; z <= d; z++) {
			list.emplace_back(x, -d, z);
			list.emplace_back(x, d, z);
		}
	}
}
