/*
 * Checks ClientMap through its sectors, its reference count and the marking of block meshes. The
 * maps come from new and are ended by drop(), which gives back the first reference, so no test
 * deletes one itself.
 */
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "map/mapblock.h"
#include "map/mapsector.h"
#include "render/clientmap.h"
#include "support/fakegamedef.h"

namespace
{

TEST(ClientMap, IsAClientMapThatMakesClientSectors)
{
	FakeGameDef gamedef;
	ClientMap *map = new ClientMap(&gamedef);
	EXPECT_EQ(map->mapType(), 2);
	std::ostringstream os;
	map->printInfo(os);
	EXPECT_EQ(os.str(), "ClientMap: ");

	MapSector *sector = map->emergeSector(v2s16(3, -4));
	ASSERT_NE(sector, nullptr);
	EXPECT_EQ(sector->getId(), 1u);
	EXPECT_EQ(sector->getPos(), v2s16(3, -4));
	// Asking again returns the sector made before; a second coordinate of 4 instead of −4 gives
	// another.
	EXPECT_EQ(map->findSector(v2s16(3, -4)), sector);
	EXPECT_EQ(map->emergeSector(v2s16(3, -4)), sector);
	EXPECT_NE(map->emergeSector(v2s16(3, 4)), sector);
	map->drop();
}

// Deletion is seen through a block mesh the map's last block holds.
TEST(ClientMap, TheLastReferenceDeletesTheMap)
{
	FakeGameDef gamedef;
	ClientMap *map = new ClientMap(&gamedef);
	MapSector *sector = map->emergeSector(v2s16(0, 0));
	MapBlock *block = sector->createBlankBlockNoInsert(0);
	sector->insertBlock(block);
	auto mesh = std::make_shared<BlockMesh>();
	block->replaceMesh(mesh);

	map->grab();
	EXPECT_EQ(map->getReferenceCount(), 2);
	map->drop();
	EXPECT_EQ(map->getReferenceCount(), 1);
	// One owner is this test, the other is the block; the count falls to 1 when the map takes its
	// blocks with it.
	EXPECT_EQ(mesh.use_count(), 2);
	map->drop();
	EXPECT_EQ(mesh.use_count(), 1);
}

TEST(ClientMap, ExpireMeshesMarksBlocksWithADayNightDifference)
{
	FakeGameDef gamedef;
	ClientMap *map = new ClientMap(&gamedef);
	// A sector is a column at (X, Z), and Y is the height of the block within it.
	const auto add = [&](v3s16 p) {
		MapSector *sector = map->emergeSector(v2s16(p.X, p.Z));
		MapBlock *block = sector->createBlankBlockNoInsert(p.Y);
		sector->insertBlock(block);
		return block;
	};
	MapBlock *lit = add(v3s16(0, 0, 0));
	MapBlock *neighbour = add(v3s16(0, 1, 0));
	// Five sectors away from the lit block, so unlike the block directly above that one it must
	// stay unmarked.
	MapBlock *far = add(v3s16(5, 0, 0));
	// One node whose day and night light differ.
	ContentFeatures glass;
	glass.name = "glass";
	glass.paramtype = CPT_LIGHT;
	glass.light_propagates = true;
	const u16 id = gamedef.ndef->set("glass", glass);
	MapNode n(id);
	n.setLight(LIGHTBANK_DAY, 15, gamedef.ndef.get());
	n.setLight(LIGHTBANK_NIGHT, 0, gamedef.ndef.get());
	lit->setNode(v3s16(1, 1, 1), n);
	lit->updateDayNightDiff();
	ASSERT_TRUE(lit->getDayNightDiff());

	map->expireMeshes();
	EXPECT_TRUE(lit->getMeshExpired());
	EXPECT_TRUE(neighbour->getMeshExpired());
	EXPECT_FALSE(far->getMeshExpired());
	map->drop();
}

} // namespace
