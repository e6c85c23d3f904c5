#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content/content_mapnode.h"
#include "content/nodedef.h"
#include "map/map.h"
#include "map/mapblock.h"
#include "map/mapvoxelmanipulator.h"
#include "map/voxel.h"
#include "support/fakegamedef.h"
#include "support/testmap.h"
#include "util/constants.h"
#include "util/utility.h"

namespace
{

typedef std::function<MapNode(const v3s16 &)> SceneFn;

const LightBank BANKS[2] = {LIGHTBANK_DAY, LIGHTBANK_NIGHT};

const char *bankName(LightBank bank)
{
	return bank == LIGHTBANK_DAY ? "day" : "night";
}

// A box of whole blocks, from block `first` to block `last`.
struct Region {
	v3s16 first;
	v3s16 last;

	VoxelArea nodes() const
	{
		return VoxelArea(first * MAP_BLOCKSIZE,
		                 (last + v3s16(1, 1, 1)) * MAP_BLOCKSIZE - v3s16(1, 1, 1));
	}
	MapBlockPtrMap blocks(Map &map) const
	{
		MapBlockPtrMap result;
		for (s16 z = first.Z; z <= last.Z; z++)
			for (s16 y = first.Y; y <= last.Y; y++)
				for (s16 x = first.X; x <= last.X; x++)
					result[v3s16(x, y, z)] = map.findBlock(v3s16(x, y, z));
		return result;
	}
};

// The light every node of the region should have in `bank`, computed the slow way: a
// node's own light_source, raised for light-propagating nodes to 15 under an unbroken
// column of sunlight-passing nodes up to the region's top (day only) and to the diminished
// light of each neighbour, until nothing changes. Nothing outside the region gives light.
std::vector<u8> referenceLight(Map &map, const Region &region, LightBank bank)
{
	const INodeDefManager *ndef = map.getNodeDefManager();
	const VoxelArea a = region.nodes();
	std::vector<const ContentFeatures *> f(a.getVolume());
	std::vector<u8> light(a.getVolume());
	for (s16 z = a.min_corner.Z; z <= a.max_corner.Z; z++)
		for (s16 y = a.min_corner.Y; y <= a.max_corner.Y; y++)
			for (s16 x = a.min_corner.X; x <= a.max_corner.X; x++) {
				const s32 i = a.index(x, y, z);
				f[i] = &ndef->get(map.getNode(v3s16(x, y, z)));
				light[i] = f[i]->light_source;
			}
	if (bank == LIGHTBANK_DAY)
		for (s16 z = a.min_corner.Z; z <= a.max_corner.Z; z++)
			for (s16 x = a.min_corner.X; x <= a.max_corner.X; x++)
				for (s16 y = a.max_corner.Y; y >= a.min_corner.Y; y--) {
					const s32 i = a.index(x, y, z);
					if (!f[i]->sunlight_propagates)
						break;
					if (f[i]->light_propagates)
						light[i] = SUNLIGHT_LEVEL;
				}
	const v3s16 dirs[6] = {v3s16(1, 0, 0),  v3s16(-1, 0, 0), v3s16(0, 1, 0),
	                       v3s16(0, -1, 0), v3s16(0, 0, 1),  v3s16(0, 0, -1)};
	for (bool changed = true; changed;) {
		changed = false;
		for (s16 z = a.min_corner.Z; z <= a.max_corner.Z; z++)
			for (s16 y = a.min_corner.Y; y <= a.max_corner.Y; y++)
				for (s16 x = a.min_corner.X; x <= a.max_corner.X; x++) {
					const s32 i = a.index(x, y, z);
					if (!f[i]->light_propagates)
						continue;
					for (const v3s16 &d : dirs) {
						const v3s16 n = v3s16(x, y, z) + d;
						if (!a.contains(n))
							continue;
						const u8 from = diminishLight(light[a.index(n)]);
						if (from > light[i]) {
							light[i] = from;
							changed = true;
						}
					}
				}
	}
	return light;
}

// Empty when every node matches the reference, else the first few differences.
std::string differencesFromReference(Map &map, const Region &region, LightBank bank)
{
	const INodeDefManager *ndef = map.getNodeDefManager();
	const std::vector<u8> expected = referenceLight(map, region, bank);
	const VoxelArea a = region.nodes();
	std::ostringstream out;
	int shown = 0;
	for (s16 z = a.min_corner.Z; z <= a.max_corner.Z; z++)
		for (s16 y = a.min_corner.Y; y <= a.max_corner.Y; y++)
			for (s16 x = a.min_corner.X; x <= a.max_corner.X; x++) {
				const u8 got = map.getNode(v3s16(x, y, z)).getLight(bank, ndef);
				const u8 want = expected[a.index(x, y, z)];
				if (got == want || ++shown > 8)
					continue;
				out << bankName(bank) << " (" << x << "," << y << "," << z
				    << "): " << (int)got << " instead of " << (int)want << "\n";
			}
	return out.str();
}

class LightingTest : public ::testing::Test
{
protected:
	LightingTest() : map(&gamedef)
	{
		defineBuiltinNodes(gamedef.ndef.get());
		ndef = gamedef.ndef.get();
		stone = node("stone");
		glass = node("glass");
		torch = node("torch");
		lava = node("lava_source");
	}

	MapNode node(const std::string &name) { return MapNode(gamedef.ndef->getId(name)); }

	// Fills the region's blocks from `scene`, lights unset, blocks clean.
	void build(TestMap &m, const Region &region, const SceneFn &scene)
	{
		const VoxelArea a = region.nodes();
		for (const auto &entry : region.blocks(m)) {
			if (!entry.second)
				m.addBlock(entry.first);
		}
		for (s16 z = a.min_corner.Z; z <= a.max_corner.Z; z++)
			for (s16 y = a.min_corner.Y; y <= a.max_corner.Y; y++)
				for (s16 x = a.min_corner.X; x <= a.max_corner.X; x++)
					m.setNode(v3s16(x, y, z), scene(v3s16(x, y, z)));
		for (const auto &entry : region.blocks(m))
			entry.second->resetModified();
	}

	MapBlockPtrMap relight(TestMap &m, const Region &region)
	{
		MapBlockPtrMap modified;
		m.updateLightingBothBanks(region.blocks(m), modified);
		return modified;
	}

	void expectReference(TestMap &m, const Region &region)
	{
		for (LightBank bank : BANKS)
			EXPECT_EQ(differencesFromReference(m, region, bank), "");
	}

	u8 lightAt(const v3s16 &p, LightBank bank = LIGHTBANK_DAY) { return lightAt(map, p, bank); }
	u8 lightAt(TestMap &m, const v3s16 &p, LightBank bank = LIGHTBANK_DAY)
	{
		return m.getNode(p).getLight(bank, ndef);
	}

	// A block at (0,0,0) of `fill`.
	MapBlock *filledBlock(TestMap &m, const MapNode &fill)
	{
		MapBlock *block = m.addBlock(v3s16(0, 0, 0));
		for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
			for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
				for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
					block->setNode(x, y, z, fill);
		return block;
	}

	void setLight(TestMap &m, const v3s16 &p, u8 light, LightBank bank = LIGHTBANK_DAY)
	{
		MapNode n = m.getNode(p);
		n.setLight(bank, light, ndef);
		m.setNode(p, n);
	}

	FakeGameDef gamedef;
	const INodeDefManager *ndef;
	TestMap map;
	MapNode stone, glass, torch, lava;
	const MapNode air = MapNode(CONTENT_AIR);
};

bool inBox(const v3s16 &p, const v3s16 &lo, const v3s16 &hi)
{
	return p.X >= lo.X && p.Y >= lo.Y && p.Z >= lo.Z && p.X <= hi.X && p.Y <= hi.Y &&
	       p.Z <= hi.Z;
}

TEST_F(LightingTest, RelitScenesMatchTheReferenceInBothBanks)
{
	struct Case {
		const char *name;
		Region region;
		SceneFn scene;
	};
	const std::vector<Case> cases = {
	    {"open sky over stone",
	     {v3s16(0, -1, 0), v3s16(0, 0, 0)},
	     [&](const v3s16 &p) {
		     if (p.Y < -4 || (inBox(p, v3s16(4, -4, 4), v3s16(5, 2, 5))))
			     return stone;
		     // An overhang whose shade is lit from the sides.
		     return inBox(p, v3s16(8, 8, 8), v3s16(13, 8, 13)) ? stone : air;
	     }},
	    {"cave",
	     {v3s16(0, -1, 0), v3s16(0, 0, 0)},
	     [&](const v3s16 &p) {
		     const bool shaft = p.X == 3 && p.Z == 3 && p.Y >= -5;
		     const bool tunnel = p.Y == -5 && p.Z == 3 && p.X >= 3 && p.X <= 14;
		     const bool room = inBox(p, v3s16(10, -9, 4), v3s16(14, -5, 9));
		     return p.Y >= 8 || shaft || tunnel || room ? air : stone;
	     }},
	    {"glass roof",
	     {v3s16(0, 0, 0), v3s16(0, 0, 0)},
	     [&](const v3s16 &p) {
		     if (p.Y < 2)
			     return stone;
		     if (inBox(p, v3s16(3, 7, 3), v3s16(12, 7, 12)))
			     return glass;
		     const bool wall = inBox(p, v3s16(3, 2, 3), v3s16(12, 6, 12)) &&
		                       !inBox(p, v3s16(4, 2, 4), v3s16(11, 6, 11));
		     return wall ? stone : air;
	     }},
	    {"torch in a closed room",
	     {v3s16(0, 0, 0), v3s16(0, 0, 0)},
	     [&](const v3s16 &p) {
		     if (p == v3s16(6, 5, 7))
			     return torch;
		     return inBox(p, v3s16(4, 4, 4), v3s16(11, 9, 11)) ? air : stone;
	     }},
	    {"lava",
	     {v3s16(0, -1, 0), v3s16(0, 0, 0)},
	     [&](const v3s16 &p) {
		     // A pool at the bottom of a pit, away from every block border.
		     if (inBox(p, v3s16(6, -6, 6), v3s16(9, -5, 9)))
			     return lava;
		     if (inBox(p, v3s16(6, -4, 6), v3s16(9, -1, 9)))
			     return air;
		     // A dark pocket beside the pool, reached only through the lava's light.
		     if (inBox(p, v3s16(10, -8, 6), v3s16(12, -6, 9)))
			     return air;
		     return p.Y < 0 ? stone : air;
	     }},
	    // The lava's neighbours are dark once darkened, so it is quiet, and it stops light,
	    // yet it must still light the room.
	    {"lava alone in a closed room",
	     {v3s16(0, 0, 0), v3s16(0, 0, 0)},
	     [&](const v3s16 &p) {
		     if (p == v3s16(7, 7, 8))
			     return lava;
		     return inBox(p, v3s16(4, 5, 4), v3s16(11, 10, 11)) ? air : stone;
	     }},
	    {"multi-block region",
	     {v3s16(-1, -1, -1), v3s16(0, 0, 0)},
	     [&](const v3s16 &p) {
		     const s16 height = (s16)(((p.X + 40) * 7 + (p.Z + 40) * 3) % 9 - 4);
		     if (p == v3s16(-1, 5, 0) || p == v3s16(0, -10, -1))
			     return torch;
		     if (inBox(p, v3s16(-4, 6, -4), v3s16(3, 6, 3)))
			     return stone;
		     // A closed hollow under the surface, across all four lower blocks.
		     if (inBox(p, v3s16(-3, -12, -3), v3s16(2, -9, 2)))
			     return air;
		     return p.Y < height ? stone : air;
	     }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestMap m(&gamedef);
		build(m, c.region, c.scene);
		relight(m, c.region);
		expectReference(m, c.region);
	}
}

// Random places and removals of light sources and opaque nodes, each checked against the
// slow reference; relighting whole blocks in between must agree with the edits.
TEST_F(LightingTest, RandomEditSequencesMatchTheReference)
{
	const Region region{v3s16(0, -1, 0), v3s16(1, 0, 0)};
	const VoxelArea a = region.nodes();
	const MapNode placeable[] = {stone, torch, glass, lava};
	for (u32 seed : {1u, 2u, 3u}) {
		SCOPED_TRACE(seed);
		std::mt19937 rng(seed);
		TestMap m(&gamedef);
		build(m, region, [&](const v3s16 &p) {
			const u32 r = rng() % 100;
			if (p.Y < -10 || (p.Y < 0 && r < 30))
				return stone;
			return r < 2 ? torch : air;
		});
		relight(m, region);
		expectReference(m, region);
		for (int step = 0; step < 40; step++) {
			// Edits stay off the region's outer faces, where unloaded neighbours would
			// have to count.
			const v3s16 p(a.min_corner.X + 1 + rng() % (a.getExtent().X - 2),
			              a.min_corner.Y + 1 + rng() % (a.getExtent().Y - 2),
			              a.min_corner.Z + 1 + rng() % (a.getExtent().Z - 2));
			MapBlockPtrMap modified;
			if (rng() % 3 == 0) {
				m.removeNodeAndUpdate(p, modified);
			} else {
				const MapNode n = placeable[rng() % 4];
				// Placement does not carry sunlight down a column it opens; removal
				// does, so a node that lets sunlight through replaces a blocking
				// one by way of a removal.
				if (ndef->get(n).sunlight_propagates &&
				    !ndef->get(m.getNode(p)).sunlight_propagates)
					m.removeNodeAndUpdate(p, modified);
				m.addNodeAndUpdate(p, n, modified);
			}
			SCOPED_TRACE(step);
			expectReference(m, region);
		}
		relight(m, region);
		expectReference(m, region);
	}
}

// A manipulator that already holds the map's blocks, as the generator's does after its
// write-back, gives the same light and the same modified blocks as a fresh one.
TEST_F(LightingTest, RelightInAManipulatorHoldingTheMapMatchesAFreshOne)
{
	const Region region{v3s16(-1, -1, -1), v3s16(0, 0, 0)};
	const SceneFn scene = [&](const v3s16 &p) {
		if (p == v3s16(-3, 4, 2) || p == v3s16(5, -12, -6))
			return torch;
		if (inBox(p, v3s16(-8, -14, -8), v3s16(8, -10, 8)))
			return air;
		return p.Y < (p.X + p.Z) % 5 ? stone : air;
	};
	TestMap fresh(&gamedef), reused(&gamedef);
	build(fresh, region, scene);
	build(reused, region, scene);
	const MapBlockPtrMap fresh_modified = relight(fresh, region);
	ManualMapVoxelManipulator vmanip(&reused);
	vmanip.initialEmerge(region.first - v3s16(1, 1, 1), region.last + v3s16(1, 1, 1));
	MapBlockPtrMap reused_modified;
	reused.updateLightingBothBanks(region.blocks(reused), reused_modified, vmanip);
	EXPECT_EQ(reused_modified.size(), fresh_modified.size());
	const VoxelArea a = region.nodes();
	for (s16 z = a.min_corner.Z; z <= a.max_corner.Z; z++)
		for (s16 y = a.min_corner.Y; y <= a.max_corner.Y; y++)
			for (s16 x = a.min_corner.X; x <= a.max_corner.X; x++)
				ASSERT_EQ(reused.getNode(v3s16(x, y, z)),
				          fresh.getNode(v3s16(x, y, z)))
				    << x << "," << y << "," << z;
	expectReference(reused, region);
}

TEST_F(LightingTest, RelitTorchLightsItsRoomAtNight)
{
	const Region region{v3s16(0, 0, 0), v3s16(0, 0, 0)};
	build(map, region, [&](const v3s16 &p) {
		if (p == v3s16(8, 8, 8))
			return torch;
		return inBox(p, v3s16(5, 5, 5), v3s16(10, 10, 10)) ? air : stone;
	});
	relight(map, region);
	EXPECT_EQ(lightAt(v3s16(8, 8, 8), LIGHTBANK_NIGHT), 13);
	EXPECT_EQ(lightAt(v3s16(9, 8, 8), LIGHTBANK_NIGHT), 12);
	EXPECT_EQ(lightAt(v3s16(10, 10, 10), LIGHTBANK_NIGHT), 7);
	EXPECT_EQ(lightAt(v3s16(10, 10, 10), LIGHTBANK_DAY), 7);
}

TEST_F(LightingTest, RelightingAmongLitNeighboursMatchesTheReference)
{
	// Light the whole region, change one block behind the map's back, relight it alone.
	const Region region{v3s16(-1, -1, 0), v3s16(1, 0, 0)};
	build(map, region, [&](const v3s16 &p) { return p.Y < -3 ? stone : air; });
	relight(map, region);
	MapBlock *middle = map.findBlock(v3s16(0, 0, 0));
	for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
		for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
			middle->setNode(x, 10, z, (x + z) % 5 == 0 ? air : stone);
	middle->setNode(3, 4, 3, torch);
	// Glass in a hole of the roof: lit by day only.
	middle->setNode(0, 10, 0, glass);
	MapBlockPtrMap modified;
	map.updateLightingBothBanks({{v3s16(0, 0, 0), middle}}, modified);
	expectReference(map, region);
	// Sunlight below the new roof changed, so the block below was relit too.
	EXPECT_EQ(modified.count(v3s16(0, -1, 0)), 1u);
	EXPECT_TRUE(middle->getDayNightDiff());
}

// A sunlit block relit alone, fresh and lit, among neighbours holding light sources, nodes
// that stop light and shade right across its faces: its sunlit nodes are not spread from,
// which must not keep light from crossing its faces either way. A block all of one kind is
// darkened and read in rows as one node; one node unlike the rest near either end of it, or
// a kind that emits or stops light, must not be lost that way.
TEST_F(LightingTest, SunlitBlockBesideSourcesAndOpaqueNodesMatchesTheReference)
{
	const v3s16 first(0, 0, 0), last(15, 15, 15);
	const auto middle_of = [&](const MapNode &fill, const v3s16 &p) {
		return inBox(p, first, last) ? fill : air;
	};
	struct Case {
		const char *name;
		SceneFn scene;
	};
	const std::vector<Case> cases = {
	    {"torch against a face",
	     [&](const v3s16 &p) { return p == v3s16(-1, 8, 8) ? torch : air; }},
	    {"lava against a face",
	     [&](const v3s16 &p) { return p == v3s16(16, 8, 8) ? lava : air; }},
	    {"stone and glass against faces",
	     [&](const v3s16 &p) {
		     if (inBox(p, v3s16(-1, 4, 4), v3s16(-1, 6, 6)))
			     return stone;
		     return p == v3s16(16, 3, 3) ? glass : air;
	     }},
	    {"shade beside a face, lit from the block",
	     [&](const v3s16 &p) {
		     if (inBox(p, v3s16(-6, 12, 0), v3s16(-1, 12, 15)))
			     return stone;
		     return p == v3s16(-3, 2, 5) ? torch : air;
	     }},
	    {"torch two from the block's first node",
	     [&](const v3s16 &p) { return p == first + v3s16(2, 2, 2) ? torch : air; }},
	    {"torch two from the block's last node",
	     [&](const v3s16 &p) { return p == last - v3s16(2, 2, 2) ? torch : air; }},
	    {"stone at the block's last node",
	     [&](const v3s16 &p) { return p == last ? stone : air; }},
	    {"a block of lava", [&](const v3s16 &p) { return middle_of(lava, p); }},
	    {"a block of glass", [&](const v3s16 &p) { return middle_of(glass, p); }},
	    {"a block of stone beside a torch",
	     [&](const v3s16 &p) { return p == v3s16(16, 4, 4) ? torch : middle_of(stone, p); }},
	};
	const Region region{v3s16(-1, 0, 0), v3s16(1, 0, 0)};
	const v3s16 middle(0, 0, 0);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestMap m(&gamedef);
		build(m, region, c.scene);
		relight(m, region);
		MapBlock *block = m.findBlock(middle);
		MapBlockPtrMap modified;
		m.updateLightingBothBanks({{middle, block}}, modified);
		expectReference(m, region);
		// Unlit, as the generator hands a block over.
		for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
			for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
				for (s16 x = 0; x < MAP_BLOCKSIZE; x++) {
					MapNode n = block->getNode(x, y, z);
					n.param1 = 0;
					block->setNode(x, y, z, n);
				}
		m.updateLightingBothBanks({{middle, block}}, modified);
		expectReference(m, region);
	}
}

// A block of one kind relit alone where the light around it already holds changes nothing
// around it and gives only itself as modified; a node near it that the passes would still
// reach, through the next wave or through retraction, must be reached all the same.
TEST_F(LightingTest, BlockOfOneKindRelitAmongSettledLight)
{
	const v3s16 middle(0, 0, 0);
	const auto airLit = [&](u8 day, u8 night) {
		MapNode n = air;
		n.setLight(LIGHTBANK_DAY, day, ndef);
		n.setLight(LIGHTBANK_NIGHT, night, ndef);
		return n;
	};
	struct Expect {
		v3s16 p;
		LightBank bank;
		u8 light;
	};
	struct Case {
		const char *name;
		// Sets up the map around the middle block.
		std::function<void(TestMap &)> scene;
		std::vector<Expect> expect;
		bool nothing_else_changes;
	};
	const Region sky_region{v3s16(-1, -1, -1), v3s16(1, 1, 1)};
	const auto lit_sky = [&](TestMap &m) {
		build(m, sky_region, [&](const v3s16 &) { return air; });
		relight(m, sky_region);
	};
	const auto fill = [&](TestMap &m, const v3s16 &blockpos,
	                      const std::function<MapNode(const v3s16 &)> &at) {
		MapBlock *block = m.findBlock(blockpos);
		if (!block)
			block = m.addBlock(blockpos);
		const v3s16 base = block->getPosRelative();
		for (s16 z = 0; z < MAP_BLOCKSIZE; z++)
			for (s16 y = 0; y < MAP_BLOCKSIZE; y++)
				for (s16 x = 0; x < MAP_BLOCKSIZE; x++)
					block->setNode(x, y, z, at(base + v3s16(x, y, z)));
	};
	const std::vector<Case> cases = {
	    {"sky among lit sky",
	     lit_sky,
	     {{v3s16(8, 8, 8), LIGHTBANK_DAY, 15}, {v3s16(17, 8, 8), LIGHTBANK_NIGHT, 0}},
	     true},
	    {"unlit sky among lit sky, as the generator hands it over",
	     [&](TestMap &m) {
		     lit_sky(m);
		     fill(m, middle, [&](const v3s16 &) { return air; });
	     },
	     {{v3s16(0, 0, 0), LIGHTBANK_DAY, 15}, {v3s16(15, 15, 15), LIGHTBANK_NIGHT, 0}},
	     true},
	    {"unlit sky beside unlit air lights into it",
	     [&](TestMap &m) {
		     lit_sky(m);
		     fill(m, middle, [&](const v3s16 &) { return air; });
		     fill(m, v3s16(1, 0, 0), [&](const v3s16 &) { return air; });
	     },
	     {{v3s16(16, 8, 8), LIGHTBANK_DAY, 13}, {v3s16(17, 8, 8), LIGHTBANK_DAY, 12}},
	     false},
	    {"a node two out brighter than its neighbours starts the next wave",
	     [&](TestMap &m) {
		     lit_sky(m);
		     setLight(m, v3s16(17, 8, 8), 10, LIGHTBANK_NIGHT);
	     },
	     {{v3s16(18, 8, 8), LIGHTBANK_NIGHT, 9},
	      {v3s16(16, 8, 8), LIGHTBANK_NIGHT, 9},
	      {v3s16(15, 8, 8), LIGHTBANK_NIGHT, 8}},
	     false},
	    {"a lit block of one kind retracts from its border to a dark hole three out",
	     [&](TestMap &m) {
		     // Sunlit from the block above; light falls off towards +x, with a hole
		     // past the nodes the border's neighbours can see.
		     fill(m, middle, [&](const v3s16 &) { return airLit(15, 0); });
		     fill(m, v3s16(0, 1, 0), [&](const v3s16 &) { return airLit(15, 0); });
		     fill(m, v3s16(1, 0, 0), [&](const v3s16 &p) {
			     if (p == v3s16(18, 8, 8))
				     return airLit(0, 0);
			     return airLit(p.X == 16 ? 14 : 13, 0);
		     });
	     },
	     {{v3s16(18, 8, 8), LIGHTBANK_DAY, 12}, {v3s16(16, 8, 8), LIGHTBANK_DAY, 13}},
	     false},
	};
	const auto nodeAt = [](TestMap &m, const v3s16 &p) {
		try {
			return m.getNode(p);
		} catch (InvalidPositionException &) {
			return MapNode(CONTENT_IGNORE);
		}
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestMap m(&gamedef);
		c.scene(m);
		std::vector<MapNode> before;
		const VoxelArea around(v3s16(-18, -18, -18), v3s16(33, 33, 33));
		for (s16 z = around.min_corner.Z; z <= around.max_corner.Z; z++)
			for (s16 y = around.min_corner.Y; y <= around.max_corner.Y; y++)
				for (s16 x = around.min_corner.X; x <= around.max_corner.X; x++)
					before.push_back(nodeAt(m, v3s16(x, y, z)));
		MapBlockPtrMap modified;
		m.updateLightingBothBanks({{middle, m.findBlock(middle)}}, modified);
		for (const Expect &e : c.expect)
			EXPECT_EQ(lightAt(m, e.p, e.bank), e.light)
			    << bankName(e.bank) << " at " << e.p.X << "," << e.p.Y << "," << e.p.Z;
		if (!c.nothing_else_changes)
			continue;
		EXPECT_EQ(modified.size(), 1u);
		size_t i = 0;
		for (s16 z = around.min_corner.Z; z <= around.max_corner.Z; z++)
			for (s16 y = around.min_corner.Y; y <= around.max_corner.Y; y++)
				for (s16 x = around.min_corner.X; x <= around.max_corner.X;
				     x++, i++) {
					const v3s16 p(x, y, z);
					if (blockPosOfNode(p) == middle)
						continue;
					ASSERT_EQ(nodeAt(m, p), before[i])
					    << x << "," << y << "," << z;
				}
	}
}

TEST_F(LightingTest, FloodLightSteps)
{
	struct Case {
		const char *name;
		u8 from_light;
		u8 neighbour_light;
		// Expected light of a plain neighbour of the start and of the node beyond the
		// other neighbour.
		u8 plain;
		u8 beyond;
	};
	const std::vector<Case> cases = {
	    {"from 15", 15, 0, 13, 12},
	    // Newlight 0 lights nothing, but a neighbour above 2 spreads on its own (and
	    // back into the start).
	    {"from 1, neighbour 3", 1, 3, 1, 2},
	    {"from 1, neighbour 2", 1, 2, 0, 0},
	};
	const v3s16 p(8, 8, 8), other = p + v3s16(1, 0, 0), beyond = p + v3s16(2, 0, 0);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestMap m(&gamedef);
		filledBlock(m, air);
		setLight(m, p, c.from_light);
		if (c.neighbour_light)
			setLight(m, other, c.neighbour_light);
		MapBlockPtrMap modified;
		m.floodLightAround(LIGHTBANK_DAY, p, modified);
		EXPECT_EQ(lightAt(m, p + v3s16(0, 0, 1)), c.plain);
		EXPECT_EQ(lightAt(m, p + v3s16(0, -1, 0)), c.plain);
		EXPECT_EQ(lightAt(m, beyond), c.beyond);
		EXPECT_EQ(lightAt(m, p, LIGHTBANK_NIGHT), 0);
		EXPECT_EQ(modified.size(), c.plain || c.beyond ? 1u : 0u);
	}
}

TEST_F(LightingTest, RetractLightDarkensWhatTheSourceLitAndCollectsBrighterNodes)
{
	filledBlock(map, air);
	const v3s16 p(8, 8, 8);
	// A torch's glow already spread: 12 beside it, 11 beyond; a separate 14 further on.
	for (const v3s16 &d : {v3s16(1, 0, 0), v3s16(-1, 0, 0)})
		setLight(map, p + d, 12);
	setLight(map, p + v3s16(2, 0, 0), 11);
	setLight(map, p + v3s16(3, 0, 0), 14);
	VoxelPosSet sources;
	MapBlockPtrMap modified;
	map.retractLight(LIGHTBANK_DAY, VoxelLightMap{}, sources, modified);
	EXPECT_TRUE(sources.empty());
	EXPECT_TRUE(modified.empty());

	map.retractLightAround(LIGHTBANK_DAY, p, 13, sources, modified);
	EXPECT_EQ(lightAt(p + v3s16(1, 0, 0)), 0);
	EXPECT_EQ(lightAt(p + v3s16(-1, 0, 0)), 0);
	EXPECT_EQ(lightAt(p + v3s16(2, 0, 0)), 0);
	EXPECT_EQ(lightAt(p + v3s16(3, 0, 0)), 14);
	EXPECT_EQ(sources.count(p + v3s16(3, 0, 0)), 1u);
	EXPECT_EQ(modified.size(), 1u);
}

TEST_F(LightingTest, FindBrightestNeighbour)
{
	struct Case {
		const char *name;
		v3s16 p;
		v3s16 brighter;
		v3s16 expected;
	};
	const std::vector<Case> cases = {
	    {"six equal", v3s16(8, 8, 8), v3s16(0, 0, 0), v3s16(8, 8, 9)},
	    {"one brighter", v3s16(8, 8, 8), v3s16(-1, 0, 0), v3s16(7, 8, 8)},
	    // At the block's corner only +Z, +Y and +X can be read.
	    {"unloaded skipped", v3s16(0, 0, 0), v3s16(0, 0, 0), v3s16(0, 0, 1)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestMap m(&gamedef);
		filledBlock(m, MapNode(CONTENT_AIR, 0x55));
		if (c.brighter != v3s16(0, 0, 0))
			setLight(m, c.p + c.brighter, 6, LIGHTBANK_NIGHT);
		EXPECT_EQ(m.findBrightestNeighbour(LIGHTBANK_NIGHT, c.p), c.expected);
	}
	TestMap empty(&gamedef);
	EXPECT_THROW(empty.findBrightestNeighbour(LIGHTBANK_DAY, v3s16(8, 8, 8)),
	             InvalidPositionException);
}

TEST_F(LightingTest, CarrySunlightDown)
{
	MapBlock *block = filledBlock(map, air);
	map.setNode(v3s16(5, 3, 5), stone);
	map.setNode(v3s16(5, 12, 6), glass);
	map.setNode(v3s16(5, 4, 6), stone);
	block->resetModified();
	MapBlockPtrMap modified;
	// A blocking start changes nothing.
	EXPECT_EQ(map.carrySunlightDown(v3s16(5, 3, 5), modified), 4);
	EXPECT_TRUE(modified.empty());
	EXPECT_EQ(block->getModified(), MapBlock::CLEAN);

	EXPECT_EQ(map.carrySunlightDown(v3s16(5, 10, 5), modified), 4);
	for (s16 y = 4; y <= 10; y++)
		EXPECT_EQ(lightAt(v3s16(5, y, 5)), SUNLIGHT_LEVEL) << y;
	EXPECT_EQ(lightAt(v3s16(5, 11, 5)), 0);
	EXPECT_EQ(modified.size(), 1u);
	// Glass passes sunlight; the walk also ends where the blocks end.
	EXPECT_EQ(map.carrySunlightDown(v3s16(5, 14, 6), modified), 5);
	EXPECT_EQ(lightAt(v3s16(5, 12, 6)), SUNLIGHT_LEVEL);
	EXPECT_EQ(map.carrySunlightDown(v3s16(9, 15, 9), modified), 0);
}

TEST_F(LightingTest, RelightingClearsLightingExpired)
{
	// Stone holds no light, so only the flag changes the block.
	MapBlock *block = filledBlock(map, stone);
	block->resetModified();
	ASSERT_TRUE(block->getLightingExpired());
	MapBlockPtrMap modified;
	map.updateLighting(LIGHTBANK_NIGHT, {{v3s16(0, 0, 0), block}}, modified);
	EXPECT_FALSE(block->getLightingExpired());
	EXPECT_EQ(block->getModified(), MapBlock::WRITE_NEEDED);
	EXPECT_EQ(block->getModifiedReason(), "setLightingExpired");
	EXPECT_EQ(modified.size(), 1u);
}

TEST_F(LightingTest, UnknownBankIsFatal)
{
	MapBlockPtrMap modified;
	EXPECT_DEATH(map.updateLighting((LightBank)2, {}, modified), "Map::updateLighting");
}

// Placement and removal repair light as a full relight would.

TEST_F(LightingTest, PlacementAndRemovalUnderOpenSky)
{
	const Region region{v3s16(0, -1, 0), v3s16(0, 0, 0)};
	const v3s16 p(8, 6, 8);
	const auto floor = [&](const v3s16 &q) { return q.Y < -8 ? stone : air; };
	struct Case {
		const char *name;
		SceneFn scene;
		std::function<void(TestMap &, MapBlockPtrMap &)> edit;
		// Day light of the column from just below p down to the floor; 0 for no check.
		u8 column_light;
		bool below_modified;
	};
	const std::vector<Case> cases = {
	    // Shaded down to the floor, lit again from the sides.
	    {"stone placed", floor,
	     [&](TestMap &m, MapBlockPtrMap &mod) { m.addNodeAndUpdate(p, stone, mod); }, 13, true},
	    {"glass placed", floor,
	     [&](TestMap &m, MapBlockPtrMap &mod) { m.addNodeAndUpdate(p, glass, mod); }, 15,
	     false},
	    {"roof removed", [&](const v3s16 &q) { return q == p ? stone : floor(q); },
	     [&](TestMap &m, MapBlockPtrMap &mod) { m.removeNodeAndUpdate(p, mod); }, 15, true},
	    {"torch placed in the shade",
	     [&](const v3s16 &q) {
		     return inBox(q, v3s16(5, 8, 5), v3s16(11, 8, 11)) ? stone : floor(q);
	     },
	     // Nodes the flood merely looks at count as modified too.
	     [&](TestMap &m, MapBlockPtrMap &mod) { m.addNodeAndUpdate(p, torch, mod); }, 0, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TestMap m(&gamedef);
		build(m, region, c.scene);
		relight(m, region);
		MapBlockPtrMap modified;
		c.edit(m, modified);
		expectReference(m, region);
		EXPECT_EQ(modified.count(v3s16(0, -1, 0)), c.below_modified ? 1u : 0u);
		if (c.column_light == 0)
			continue;
		if (c.column_light == SUNLIGHT_LEVEL) {
			// Sunlight-passing nodes are stored with it.
			EXPECT_EQ(m.getNode(p).param1 & 0x0F, SUNLIGHT_LEVEL);
		}
		for (s16 y = p.Y - 1; y >= -8; y--)
			EXPECT_EQ(lightAt(m, v3s16(p.X, y, p.Z)), c.column_light) << y;
	}
}

TEST_F(LightingTest, RemovalWithTheBlockAboveUnloadedCountsAsUnderSunlight)
{
	// The cap on the region's top shades its column; nothing above is loaded.
	const Region region{v3s16(0, 0, 0), v3s16(0, 0, 0)};
	const v3s16 cap(8, 15, 8);
	build(map, region, [&](const v3s16 &q) {
		if (q == cap || q.Y < 3)
			return stone;
		// A shaft walled on every side, so no light comes in sideways.
		const bool shaft_wall =
		    inBox(q, v3s16(7, 3, 7), v3s16(9, 14, 9)) && !(q.X == 8 && q.Z == 8);
		return shaft_wall ? stone : air;
	});
	relight(map, region);
	ASSERT_EQ(lightAt(v3s16(8, 10, 8)), 0);
	MapBlockPtrMap modified;
	map.removeNodeAndUpdate(cap, modified);
	for (s16 y = 3; y <= 15; y++)
		EXPECT_EQ(lightAt(v3s16(8, y, 8)), SUNLIGHT_LEVEL) << y;
	expectReference(map, region);
}

TEST_F(LightingTest, TorchRemovedInAClosedRoomLeavesItDark)
{
	const Region region{v3s16(0, 0, 0), v3s16(0, 0, 0)};
	const v3s16 p(6, 6, 6);
	build(map, region, [&](const v3s16 &q) {
		if (q == p)
			return torch;
		return inBox(q, v3s16(4, 4, 4), v3s16(11, 9, 11)) ? air : stone;
	});
	relight(map, region);
	ASSERT_EQ(lightAt(v3s16(7, 6, 6), LIGHTBANK_NIGHT), 12);
	MapBlockPtrMap modified;
	map.removeNodeAndUpdate(p, modified);
	expectReference(map, region);
	EXPECT_EQ(lightAt(v3s16(7, 6, 6), LIGHTBANK_NIGHT), 0);
	EXPECT_FALSE(map.findBlock(v3s16(0, 0, 0))->getDayNightDiff());
}

} // namespace
