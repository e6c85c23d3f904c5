#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "content/content_mapnode.h"
#include "content/inventory.h"
#include "content/nameidmapping.h"
#include "map/content_nodemeta.h"
#include "map/mapblock.h"
#include "support/allocationtracker.h"
#include "support/fakegamedef.h"
#include "support/logcapture.h"
#include "support/testmap.h"
#include "util/compression.h"
#include "util/exceptions.h"
#include "util/serialize.h"

namespace
{
typedef std::vector<u8> Bytes;

constexpr s32 NODES = MAP_BLOCK_NODECOUNT;
constexpr u32 UNDEFINED = 0xFFFFFFFF;

std::string byte(u8 b)
{
	return std::string(1, static_cast<char>(b));
}
std::string str(const Bytes &b)
{
	return std::string(b.begin(), b.end());
}
Bytes bytesOf(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

std::string zlibOf(const std::string &data)
{
	std::ostringstream os(std::ios_base::binary);
	compressZlib(data, os);
	return os.str();
}

// A zlib stream inflating to `size` zero bytes, built without holding them.
std::string zlibBomb(size_t size)
{
	z_stream z{};
	deflateInit(&z, Z_BEST_COMPRESSION);
	const std::vector<u8> zeros(1 << 16, 0);
	std::string out;
	std::vector<u8> chunk(1 << 16);
	for (size_t left = size;;) {
		const size_t n = std::min(left, zeros.size());
		z.next_in = const_cast<Bytef *>(zeros.data());
		z.avail_in = static_cast<uInt>(n);
		left -= n;
		do {
			z.next_out = chunk.data();
			z.avail_out = static_cast<uInt>(chunk.size());
			deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
			out.append(reinterpret_cast<char *>(chunk.data()),
			           chunk.size() - z.avail_out);
		} while (z.avail_out == 0);
		if (left == 0)
			break;
	}
	deflateEnd(&z);
	return out;
}

// A run-length plane encoded by hand: total, then (length − 1, value) pairs of at most 256.
std::string runLength(const std::vector<std::pair<u32, u8>> &runs)
{
	std::ostringstream os(std::ios_base::binary);
	u32 total = 0;
	for (const auto &r : runs)
		total += r.first;
	writeU32(os, total);
	for (const auto &r : runs)
		for (u32 left = r.first; left > 0;) {
			const u32 n = std::min<u32>(left, 256);
			writeU8(os, static_cast<u8>(n - 1));
			writeU8(os, r.second);
			left -= n;
		}
	return os.str();
}

// The 12288 node bytes of the zlib versions: all first bytes, then second, then third.
std::string nodePlanes(const std::function<MapNode(s32)> &node)
{
	std::string planes(3 * NODES, '\0');
	for (s32 i = 0; i < NODES; i++) {
		const MapNode n = node(i);
		planes[i] = static_cast<char>(n.param0);
		planes[NODES + i] = static_cast<char>(n.param1);
		planes[2 * NODES + i] = static_cast<char>(n.param2);
	}
	return planes;
}

std::string metadataList(const std::vector<std::pair<v3s16, std::string>> &signs)
{
	NodeMetadataList list;
	for (const auto &s : signs)
		list.set(s.first, new SignNodeMetadata(nullptr, s.second));
	std::ostringstream os(std::ios_base::binary);
	list.serialize(os);
	return os.str();
}

std::string signText(const MapBlock &block, v3s16 p)
{
	NodeMetadata *meta = block.m_node_metadata.get(p);
	return meta ? meta->getText() : "(none)";
}

template <typename E> void expectThrowWith(const std::function<void()> &f, const std::string &text)
{
	try {
		f();
		ADD_FAILURE() << "nothing thrown, expected \"" << text << "\"";
	} catch (E &e) {
		EXPECT_EQ(std::string(e.what()), text);
	}
}

ContentFeatures handMadeNode(const std::string &name)
{
	ContentFeatures f;
	f.name = name;
	f.paramtype = CPT_LIGHT;
	f.light_propagates = true;
	return f;
}

// A game definition with a map. Hand-made node types are registered in the order given,
// so two games can give one name different ids; `builtin` adds the built-in content at the
// ids of the fixed numbering instead.
struct Game {
	explicit Game(const std::vector<std::string> &names, bool builtin = false) : map(&gamedef)
	{
		if (builtin)
			defineBuiltinNodes(gamedef.ndef.get());
		for (const std::string &name : names)
			gamedef.ndef->set(name, handMadeNode(name));
	}

	u16 id(const std::string &name) const
	{
		u16 result = CONTENT_IGNORE;
		EXPECT_TRUE(gamedef.ndef->getId(name, result)) << name;
		return result;
	}
	const INodeDefManager *ndef() const { return gamedef.ndef.get(); }
	std::unique_ptr<MapBlock> block()
	{
		return std::make_unique<MapBlock>(&map, v3s16(1, -2, 3), &gamedef);
	}

	FakeGameDef gamedef;
	TestMap map;
};

v3s16 posOf(s32 i)
{
	return v3s16(i % 16, (i / 16) % 16, i / 256);
}

void fill(MapBlock &block, const std::function<MapNode(s32)> &node)
{
	for (s32 i = 0; i < NODES; i++)
		block.setNodeNoCheck(posOf(i), node(i));
}

// "" when every node of `block` equals `expected`, else the first difference.
std::string firstDifference(const MapBlock &block, const std::function<MapNode(s32)> &expected)
{
	for (s32 i = 0; i < NODES; i++) {
		const MapNode got = block.getNodeNoCheck(posOf(i));
		const MapNode want = expected(i);
		if (got != want) {
			std::ostringstream os;
			os << "node " << i << ": got " << int(got.param0) << "," << int(got.param1)
			   << "," << int(got.param2) << " want " << int(want.param0) << ","
			   << int(want.param1) << "," << int(want.param2);
			return os.str();
		}
	}
	return "";
}

std::string body(const MapBlock &block, u8 version)
{
	std::ostringstream os(std::ios_base::binary);
	block.serialize(os, version);
	return os.str();
}

std::string tail(const MapBlock &block, u8 version)
{
	std::ostringstream os(std::ios_base::binary);
	block.serializeDiskExtra(os, version);
	return os.str();
}

// Reads body and tail from one stream, as the storage does; the whole record must be used.
void load(MapBlock &block, const std::string &record, u8 version)
{
	std::istringstream is(record, std::ios_base::binary);
	block.deSerialize(is, version);
	block.deSerializeDiskExtra(is, version);
	EXPECT_EQ(is.peek(), std::char_traits<char>::eof()) << "record not read to its end";
}

// Built-in content every version can hold: one-byte ids and an extended id whose low
// nibble is 0; param2 keeps to the nibble an extended id leaves free.
MapNode variedNode(s32 i)
{
	static const u16 ids[] = {0, 9, CONTENT_AIR, 2048, 3, CONTENT_IGNORE};
	return MapNode(ids[i % 6], static_cast<u8>(i * 7 + i / 64), static_cast<u8>(i % 16));
}

// An underground block of variedNode with its lighting and day-night difference up to date.
std::unique_ptr<MapBlock> variedBlock(Game &game, bool generated)
{
	auto block = game.block();
	fill(*block, variedNode);
	block->setIsUnderground(true);
	block->setLightingExpired(false);
	block->setGenerated(generated);
	block->updateDayNightDiff();
	return block;
}

TEST(MapBlockSerialize, EveryVersionRoundTripsWhatItCanHold)
{
	Game game({}, true);
	auto source = variedBlock(game, false);
	ASSERT_TRUE(source->getDayNightDiff());

	for (u8 version = 0; version <= MAPBLOCK_SER_VER_HIGHEST; version++) {
		SCOPED_TRACE(testing::Message() << "version " << int(version));
		auto back = game.block();
		std::istringstream is(body(*source, version), std::ios_base::binary);
		back->deSerialize(is, version);
		EXPECT_EQ(is.peek(), std::char_traits<char>::eof());

		// Version 0 holds only the id, 1 adds a byte nobody reads, 10 adds param2.
		const bool has_param1 = version >= 2;
		const bool has_param2 = version >= 10;
		EXPECT_EQ(firstDifference(*back,
		                          [&](s32 i) {
			                          MapNode n = variedNode(i);
			                          if (!has_param1)
				                          n.param1 = 0;
			                          if (!has_param2)
				                          n.param2 = 0;
			                          return n;
		                          }),
		          "");
		EXPECT_TRUE(back->getIsUnderground());
		EXPECT_EQ(back->getLightingExpired(), version < 11);
		EXPECT_EQ(back->getDayNightDiff(), version >= 11);
		EXPECT_EQ(back->isGenerated(), version < 18);
	}
}

TEST(MapBlockSerialize, Version21WithTailReproducesTheBlock)
{
	Game game({}, true);
	auto source = variedBlock(game, true);
	source->m_node_metadata.set(v3s16(1, 2, 3), new SignNodeMetadata(&game.gamedef, "hi"));
	source->m_node_metadata.set(v3s16(15, 0, 9), new SignNodeMetadata(&game.gamedef, "yo"));
	source->m_static_objects.insert(0, StaticObject(1, v3f(10, 20, 30), "a"));
	source->m_static_objects.insert(0, StaticObject(2, v3f(-1.5f, 0, 0), "b"));
	source->m_static_objects.insert(7, StaticObject(3, v3f(0, 0, 5), "active"));
	source->setTimestamp(4242);

	auto back = game.block();
	load(*back, body(*source, 21) + tail(*source, 21), 21);

	EXPECT_EQ(firstDifference(*back, variedNode), "");
	EXPECT_TRUE(back->getIsUnderground());
	EXPECT_FALSE(back->getLightingExpired());
	EXPECT_TRUE(back->getDayNightDiff());
	EXPECT_TRUE(back->isGenerated());
	EXPECT_EQ(back->m_node_metadata.size(), 2u);
	EXPECT_EQ(signText(*back, v3s16(1, 2, 3)), "hi");
	EXPECT_EQ(signText(*back, v3s16(15, 0, 9)), "yo");
	EXPECT_EQ(back->getTimestamp(), 4242u);
	EXPECT_EQ(back->getDiskTimestamp(), 4242u);

	EXPECT_TRUE(back->m_static_objects.m_active.empty());
	std::vector<std::string> objects;
	for (const StaticObject &obj : back->m_static_objects.m_stored)
		objects.push_back(obj.data);
	EXPECT_EQ(objects, (std::vector<std::string>{"a", "b", "active"}));
	EXPECT_FLOAT_EQ(back->m_static_objects.m_stored.front().pos.Z, 30.0f);
}

TEST(MapBlockSerialize, Version21Bytes)
{
	Game game({}, true);
	EXPECT_EQ(bytesOf(body(*game.block(), 21)).at(0), 0x0C);

	auto block = game.block();
	fill(*block, variedNode);
	const std::string written = body(*block, 21);
	ASSERT_GE(written.size(), 3u);
	EXPECT_EQ(static_cast<u8>(written[1]), 0x78);
	EXPECT_EQ(static_cast<u8>(written[2]), 0x9C);
	std::istringstream is(written.substr(1), std::ios_base::binary);
	std::ostringstream inflated(std::ios_base::binary);
	decompressZlib(is, inflated);
	EXPECT_EQ(inflated.str(), nodePlanes(variedNode));

	block->m_static_objects.insert(0, StaticObject(1, v3f(0, 0, 0), "x"));
	block->m_static_objects.insert(3, StaticObject(1, v3f(0, 0, 0), "y"));
	EXPECT_EQ(bytesOf(tail(*block, 21).substr(0, 5)), (Bytes{0x00, 0x00, 0x00, 0x00, 0x02}));

	auto air = game.block();
	fill(*air, [](s32) { return MapNode(CONTENT_AIR); });
	const Bytes expected_tail = {
	    0x00, 0x00,                                              // obsolete object count
	    0x00, 0x00, 0x00,                                        // no stored objects
	    0xFF, 0xFF, 0xFF, 0xFF,                                  // timestamp undefined
	    0x00, 0x00, 0x01, 0x00, 0x7E, 0x00, 0x03, 'a', 'i', 'r', // id 126 is "air"
	};
	EXPECT_EQ(bytesOf(tail(*air, 21)), expected_tail);
}

// The block every hand-built record is read into: flags and timestamp set so that reading
// has to change them.
std::unique_ptr<MapBlock> legacyTarget(Game &game)
{
	auto block = game.block();
	block->setLightingExpired(false);
	block->setTimestamp(77);
	return block;
}

struct LegacyFixture {
	const char *name;
	u8 version;
	std::string record;
	// After the body, before the tail corrected the ids.
	std::function<void(const MapBlock &)> afterBody;
	std::function<void(const MapBlock &, const LogCapture &)> afterTail;
};

TEST(MapBlockSerialize, HandBuiltLegacyRecords)
{
	// Ids here differ from the fixed numbering, so the legacy mapping visibly applies.
	Game game({"stone", "water_source", "dirt_with_grass"});
	const u16 stone = game.id("stone"), water = game.id("water_source"),
	          grass = game.id("dirt_with_grass");
	ASSERT_NE(stone, 0);
	ASSERT_NE(water, 9);

	std::string v0_nodes(NODES, '\xFE');
	v0_nodes[0] = 1; // the stored id of "dirt_with_grass"
	v0_nodes[1] = 0; // "stone"

	const std::string all_water_plane = str({0x00, 0x00, 0x10, 0x00}) + [] {
		std::string runs;
		for (int i = 0; i < 16; i++)
			runs += str({0xFF, 0x09});
		return runs;
	}();
	ASSERT_EQ(all_water_plane, runLength({{NODES, 9}}));

	const auto v13_node = [](s32 i) {
		return MapNode(i % 2 ? 0 : 9, static_cast<u8>(i), static_cast<u8>(i >> 4));
	};
	const std::string sign = metadataList({{v3s16(1, 2, 3), "old sign"}});
	const std::string one_object =
	    str({0x00, 0x00, 0x01, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 'z'});
	const std::string water_nodes = zlibOf(nodePlanes([](s32) { return MapNode(9); }));

	const LegacyFixture fixtures[] = {
	    {"0: underground byte and one byte per node", 0, byte(0x01) + v0_nodes,
	     [](const MapBlock &b) {
		     EXPECT_TRUE(b.getLightingExpired());
		     EXPECT_TRUE(b.isGenerated());
		     EXPECT_TRUE(b.getIsUnderground());
		     // Translated from the stored id to the fixed numbering.
		     EXPECT_EQ(b.getNodeNoCheck(0, 0, 0).getContent(), 2048);
		     EXPECT_EQ(b.getNodeNoCheck(2, 0, 0).getContent(), CONTENT_AIR);
	     },
	     [&](const MapBlock &b, const LogCapture &) {
		     EXPECT_EQ(b.getNodeNoCheck(0, 0, 0).getContent(), grass);
		     EXPECT_EQ(b.getNodeNoCheck(1, 0, 0).getContent(), stone);
		     EXPECT_EQ(b.getNodeNoCheck(15, 15, 15).getContent(), CONTENT_AIR);
		     EXPECT_EQ(b.getTimestamp(), UNDEFINED);
	     }},
	    {"4: two run-length planes", 4,
	     byte(0x00) + runLength({{1, 1}, {NODES - 1, 9}}) + runLength({{NODES, 0x5A}}),
	     [](const MapBlock &b) {
		     // Raw planes: the stored 1 is not translated to 2048.
		     EXPECT_EQ(b.getNodeNoCheck(0, 0, 0), MapNode(1, 0x5A, 0));
		     EXPECT_EQ(b.getNodeNoCheck(1, 0, 0), MapNode(9, 0x5A, 0));
		     EXPECT_FALSE(b.getIsUnderground());
	     },
	     [&](const MapBlock &b, const LogCapture &log) {
		     EXPECT_EQ(b.getNodeNoCheck(1, 0, 0).getContent(), water);
		     EXPECT_EQ(b.getNodeNoCheck(0, 0, 0).getContent(), 1);
		     EXPECT_TRUE(log.contains("Block contains id 1 with no name mapping"));
	     }},
	    {"10: three planes", 10,
	     byte(0x00) + all_water_plane + runLength({{NODES, 0}}) + runLength({{NODES, 0x33}}) +
	         str({0x00, 0x00}),
	     [](const MapBlock &b) { EXPECT_EQ(b.getNodeNoCheck(5, 6, 7), MapNode(9, 0, 0x33)); },
	     [&](const MapBlock &b, const LogCapture &) {
		     EXPECT_EQ(b.getNodeNoCheck(5, 6, 7).getContent(), water);
	     }},
	    {"13: flags and zlib node data, no metadata", 13,
	     byte(0x0F) + zlibOf(nodePlanes(v13_node)) + str({0x00, 0x00}),
	     [&](const MapBlock &b) {
		     EXPECT_EQ(firstDifference(b, v13_node), "");
		     EXPECT_TRUE(b.getIsUnderground());
		     EXPECT_TRUE(b.getDayNightDiff());
		     EXPECT_TRUE(b.getLightingExpired());
		     // 0x08 means nothing before version 18.
		     EXPECT_TRUE(b.isGenerated());
	     },
	     [&](const MapBlock &b, const LogCapture &) {
		     EXPECT_EQ(b.getNodeNoCheck(0, 0, 0).getContent(), water);
		     EXPECT_EQ(b.getNodeNoCheck(1, 0, 0).getContent(), stone);
		     EXPECT_EQ(b.getNodeNoCheck(1, 0, 0).param1, 1);
	     }},
	    {"15: metadata with a u16 length, stored objects", 15,
	     byte(0x00) + water_nodes + serializeString(sign) + str({0x00, 0x00}) + one_object,
	     [](const MapBlock &b) { EXPECT_EQ(signText(b, v3s16(1, 2, 3)), "old sign"); },
	     [](const MapBlock &b, const LogCapture &) {
		     ASSERT_EQ(b.m_static_objects.m_stored.size(), 1u);
		     EXPECT_EQ(b.m_static_objects.m_stored.front().type, 4);
		     EXPECT_EQ(b.m_static_objects.m_stored.front().data, "z");
		     EXPECT_EQ(b.getTimestamp(), UNDEFINED);
	     }},
	    {"17: zlib metadata and a timestamp", 17,
	     byte(0x00) + water_nodes + zlibOf(sign) + str({0x00, 0x00, 0x00, 0x00, 0x00}) +
	         str({0x00, 0x00, 0x04, 0xD2}),
	     [](const MapBlock &b) { EXPECT_EQ(signText(b, v3s16(1, 2, 3)), "old sign"); },
	     [](const MapBlock &b, const LogCapture &) {
		     EXPECT_EQ(b.getTimestamp(), 1234u);
		     EXPECT_EQ(b.getDiskTimestamp(), 1234u);
	     }},
	    {"20: not-generated flag, no mapping", 20,
	     byte(0x08) + water_nodes + zlibOf(metadataList({})) +
	         str({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09}),
	     [](const MapBlock &b) {
		     EXPECT_FALSE(b.isGenerated());
		     EXPECT_FALSE(b.getLightingExpired());
	     },
	     [&](const MapBlock &b, const LogCapture &) {
		     EXPECT_EQ(b.getNodeNoCheck(9, 9, 9).getContent(), water);
		     EXPECT_EQ(b.getTimestamp(), 9u);
	     }},
	};
	for (const LegacyFixture &f : fixtures) {
		SCOPED_TRACE(f.name);
		LogCapture log(LOGLEVEL_ERROR);
		auto block = legacyTarget(game);
		std::istringstream is(f.record, std::ios_base::binary);
		block->deSerialize(is, f.version);
		f.afterBody(*block);
		block->deSerializeDiskExtra(is, f.version);
		EXPECT_EQ(is.peek(), std::char_traits<char>::eof());
		f.afterTail(*block, log);
	}
}

TEST(MapBlockSerialize, RefusalsNameTheirCause)
{
	Game game({}, true);
	auto block = game.block();
	fill(*block, variedNode);
	std::ostringstream unused;

	MapBlock dummy(&game.map, v3s16(0, 0, 0), &game.gamedef, true);
	expectThrowWith<SerializationError>([&] { dummy.serialize(unused, 21); },
	                                    "ERROR: Not writing dummy block.");
	EXPECT_EQ(unused.str(), "");
	for (u8 version : {22, 255}) {
		SCOPED_TRACE(int(version));
		expectThrowWith<VersionMismatchException>(
		    [&] { block->serialize(unused, version); },
		    "ERROR: MapBlock format not supported");
		std::istringstream is(body(*block, 21));
		expectThrowWith<VersionMismatchException>([&] { block->deSerialize(is, version); },
		                                          "ERROR: MapBlock format not supported");
	}
	EXPECT_EQ(unused.str(), "");

	const std::string short_plane =
	    byte(0x00) + runLength({{NODES - 1, 9}}) + runLength({{NODES, 0}});
	const struct {
		const char *name;
		u8 version;
		std::string record;
		const char *error;
	} cases[] = {
	    {"v7 plane one byte short", 7, short_plane, "MapBlock::deSerialize: invalid format"},
	    {"v9 second plane one byte over its cap", 9,
	     byte(0x00) + runLength({{NODES, 9}}) + runLength({{NODES + 1, 0}}),
	     "decompress: output too large"},
	    {"v21 node data one byte short", 21,
	     byte(0x00) + zlibOf(nodePlanes(variedNode).substr(1)),
	     "MapBlock::deSerialize: decompress resulted in size other than nodecount*3"},
	    {"v11 node data cut halfway", 11,
	     body(*block, 11).substr(0, body(*block, 11).size() / 2),
	     "MapBlock::deSerialize: decompress resulted in size other than nodecount*3"},
	    {"v21 nothing at all", 21, "", "MapBlock::deSerialize: no enough input data"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto target = game.block();
		std::istringstream is(c.record, std::ios_base::binary);
		expectThrowWith<SerializationError>([&] { target->deSerialize(is, c.version); },
		                                    c.error);
	}
}

TEST(MapBlockSerialize, ShortUncompressedBodiesKeepTheNodesRead)
{
	Game game({}, true);
	auto block = game.block();
	fill(*block, variedNode);
	for (u8 version = 0; version <= 6; version++) {
		SCOPED_TRACE(testing::Message() << "version " << int(version));
		auto target = game.block();
		std::istringstream empty("");
		expectThrowWith<SerializationError>([&] { target->deSerialize(empty, version); },
		                                    "MapBlock::deSerialize: no enough input data");
		if (version == 4)
			continue; // planes: a cut plane is the decompressor's error
		// The underground byte, ten nodes and part of the eleventh where nodes have two
		// bytes.
		const u32 length = MapNode::serializedLength(version);
		const std::string cut =
		    body(*block, version).substr(0, 1 + 10 * length + length - 1);
		std::istringstream is(cut, std::ios_base::binary);
		expectThrowWith<SerializationError>([&] { target->deSerialize(is, version); },
		                                    "MapBlock::deSerialize: no enough input data");
		EXPECT_EQ(target->getNodeNoCheck(9, 0, 0).getContent(), variedNode(9).getContent());
		EXPECT_EQ(target->getNodeNoCheck(10, 0, 0), MapNode(CONTENT_IGNORE));
	}
}

TEST(MapBlockSerialize, BrokenMetadataIsLoggedAndTheNodesStay)
{
	Game game({}, true);
	const std::string nodes = zlibOf(nodePlanes(variedNode));
	const struct {
		const char *name;
		u8 version;
		std::string record;
	} cases[] = {
	    {"v21 unsupported list version", 21,
	     byte(0x00) + nodes + zlibOf(str({0x00, 0x63, 0, 0}))},
	    {"v21 list cut short", 21, byte(0x00) + nodes + zlibOf(str({0x00, 0x01, 0x00}))},
	    {"v21 corrupt zlib", 21, byte(0x00) + nodes + str({0x78, 0x9C, 0xFF, 0xFF, 0xFF})},
	    {"v14 length beyond the input", 14, byte(0x00) + nodes + str({0x00, 0x50, 0x00, 0x01})},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log(LOGLEVEL_ERROR);
		auto block = game.block();
		std::istringstream is(c.record, std::ios_base::binary);
		block->deSerialize(is, c.version);
		EXPECT_EQ(firstDifference(*block, variedNode), "");
		EXPECT_TRUE(block->m_node_metadata.empty());
		EXPECT_EQ(log.texts(),
		          (std::vector<std::string>{
		              "WARNING: MapBlock::deSerialize(): Ignoring an error while "
		              "deserializing node metadata"}));
	}
}

TEST(MapBlockSerialize, TailWithObsoleteObjectsStopsBeforeTimestampAndIds)
{
	Game writer({"stone", "water_source"});
	Game reader({"water_source", "stone"});
	auto source = writer.block();
	fill(*source, [&](s32 i) { return MapNode(writer.id(i % 2 ? "stone" : "water_source")); });
	source->setTimestamp(500);
	std::string extra = tail(*source, 21);
	extra[1] = 1;

	LogCapture log(LOGLEVEL_ERROR);
	auto back = reader.block();
	std::istringstream is(body(*source, 21) + extra, std::ios_base::binary);
	back->deSerialize(is, 21);
	back->deSerializeDiskExtra(is, 21);
	EXPECT_EQ(log.texts(),
	          (std::vector<std::string>{"WARNING: MapBlock::deSerializeDiskExtra(): "
	                                    "Ignoring stuff coming at and after MBOs"}));
	EXPECT_EQ(back->getTimestamp(), UNDEFINED);
	EXPECT_EQ(back->getNodeNoCheck(1, 0, 0).getContent(), writer.id("stone"));
	EXPECT_TRUE(back->m_static_objects.m_stored.empty());
}

TEST(MapBlockSerialize, ShortTailThrows)
{
	Game game({}, true);
	auto source = game.block();
	fill(*source, variedNode);
	source->setTimestamp(8);
	const std::string full = tail(*source, 21);
	for (size_t length : {size_t(0), size_t(1), size_t(4), size_t(7), full.size() - 1}) {
		SCOPED_TRACE(length);
		auto back = game.block();
		std::istringstream is(full.substr(0, length), std::ios_base::binary);
		EXPECT_THROW(back->deSerializeDiskExtra(is, 21), SerializationError);
	}
}

TEST(MapBlockSerialize, Version15MetadataOverItsLengthLimitIsWrittenEmpty)
{
	Game game({}, true);
	auto block = game.block();
	fill(*block, variedNode);
	const std::string text(SignNodeMetadata::TEXT_MAX, 's');
	block->m_node_metadata.set(v3s16(0, 0, 0), new SignNodeMetadata(&game.gamedef, text));
	block->m_node_metadata.set(v3s16(1, 0, 0), new SignNodeMetadata(&game.gamedef, text));

	std::istringstream is(body(*block, 15), std::ios_base::binary);
	ASSERT_EQ(is.get(), 0x04);
	std::ostringstream nodes;
	decompressZlib(is, nodes);
	std::string rest((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
	EXPECT_EQ(bytesOf(rest), (Bytes{0x00, 0x00}));

	// Version 16 compresses the same list without a length, so nothing is lost there.
	auto back = game.block();
	std::istringstream v16(body(*block, 16), std::ios_base::binary);
	back->deSerialize(v16, 16);
	EXPECT_EQ(back->m_node_metadata.size(), 2u);
}

TEST(MapBlockIds, UnknownNameGetsOnePlaceholderSharedByLaterBlocks)
{
	Game writer({"mystery"});
	auto source = writer.block();
	fill(*source, [&](s32 i) { return MapNode(writer.id("mystery"), static_cast<u8>(i)); });
	const std::string record = body(*source, 21) + tail(*source, 21);

	Game reader({"other"});
	ASSERT_EQ(reader.id("other"), writer.id("mystery"));
	auto first = reader.block();
	first->resetModified();
	load(*first, record, 21);
	const u16 placeholder = reader.id("mystery");
	EXPECT_NE(placeholder, reader.id("other"));
	EXPECT_EQ(firstDifference(*first,
	                          [&](s32 i) { return MapNode(placeholder, static_cast<u8>(i)); }),
	          "");
	EXPECT_EQ(first->getModified(), MapBlock::WRITE_NEEDED);
	EXPECT_EQ(first->getModifiedReason().substr(0, 9), "setNode, ");

	auto second = reader.block();
	load(*second, record, 21);
	EXPECT_EQ(second->getNodeNoCheck(4, 5, 6).getContent(), placeholder);
	EXPECT_EQ(reader.gamedef.unknown_names, (std::vector<std::string>{"mystery"}));
}

TEST(MapBlockIds, IdsWrittenWithNamesAreReadInTheReadersNumbering)
{
	Game writer({"stone", "water_source", "glass"});
	Game reader({"glass", "stone", "water_source"});
	const char *names[] = {"stone", "water_source", "glass"};
	auto source = writer.block();
	fill(*source, [&](s32 i) { return MapNode(writer.id(names[i % 3]), 0, i % 16); });
	auto back = reader.block();
	load(*back, body(*source, 21) + tail(*source, 21), 21);
	EXPECT_EQ(firstDifference(
	              *back, [&](s32 i) { return MapNode(reader.id(names[i % 3]), 0, i % 16); }),
	          "");
}

TEST(MapBlockIds, MappingOfABlockLogsUnnamedIdsOnceInAscendingOrder)
{
	Game game({"stone"});
	auto block = game.block();
	const u16 ids[] = {3000, 100, 2500, game.id("stone"), 100};
	fill(*block, [&](s32 i) { return MapNode(ids[i % 5]); });

	LogCapture log(LOGLEVEL_ERROR);
	NameIdMapping nimap;
	getBlockNodeIdMapping(nimap, *block, game.ndef());
	EXPECT_EQ(nimap.size(), 1u);
	std::string name;
	EXPECT_TRUE(nimap.getName(game.id("stone"), name));
	EXPECT_EQ(name, "stone");
	const std::string prefix = "getBlockNodeIdMapping(): IGNORING ERROR: Name for node id ";
	EXPECT_EQ(log.texts(),
	          (std::vector<std::string>{prefix + "100 not known", prefix + "2500 not known",
	                                    prefix + "3000 not known"}));
}

TEST(MapBlockIds, CorrectionLogsEachUnmappableIdAndNameOnceInAscendingOrder)
{
	Game game({"stone"});
	game.gamedef.unknown_ids = {{"zeta", CONTENT_IGNORE}, {"alpha", CONTENT_IGNORE}};
	auto block = game.block();
	const u16 stored[] = {9, 8, 5, 6, 7, 2048, 5, 9};
	fill(*block, [&](s32 i) { return MapNode(stored[i % 8]); });

	NameIdMapping nimap;
	nimap.set(2048, "stone");
	nimap.set(5, "zeta");
	nimap.set(6, "alpha");
	nimap.set(7, ""); // a tampered entry: no name at all
	LogCapture log(LOGLEVEL_ERROR);
	correctBlockNodeIds(nimap, *block, &game.gamedef);

	const std::string prefix = "correctBlockNodeIds(): IGNORING ERROR: ";
	EXPECT_EQ(log.texts(),
	          (std::vector<std::string>{
	              prefix + "Block contains id 7 with no name mapping",
	              prefix + "Block contains id 8 with no name mapping",
	              prefix + "Block contains id 9 with no name mapping",
	              prefix + "Could not allocate global id for node name \"alpha\"",
	              prefix + "Could not allocate global id for node name \"zeta\""}));
	// Asked once per name, in the order of first use; never for the empty name.
	EXPECT_EQ(game.gamedef.unknown_names, (std::vector<std::string>{"zeta", "alpha"}));
	EXPECT_EQ(firstDifference(*block, [&](s32 i) { return MapNode(stored[i % 8]); }), "");
}

TEST(MapBlockBounds, HostileSizesFailWithoutLargeAllocations)
{
	Game game({}, true);
	const std::string node_bomb = byte(0x00) + zlibBomb(64u << 20);
	const std::string huge_total = byte(0x00) + str({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x09});
	const struct {
		const char *name;
		u8 version;
		const std::string &record;
		const char *error;
	} cases[] = {
	    {"zlib node data inflating to 64 MiB", 21, node_bomb,
	     "decompressZlib: output too large"},
	    {"run-length total FFFFFFFF", 7, huge_total, "decompress: output too large"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto block = game.block();
		std::istringstream is(c.record, std::ios_base::binary);
		const size_t largest = largestAllocationDuring([&] {
			expectThrowWith<SerializationError>(
			    [&] { block->deSerialize(is, c.version); }, c.error);
		});
		EXPECT_LT(largest, 1u << 20);
	}
}

TEST(MapBlockBounds, MetadataPastSixteenMebibytesIsDroppedAndTheNodesStay)
{
	Game game({}, true);
	const std::string record =
	    byte(0x00) + zlibOf(nodePlanes(variedNode)) + zlibBomb(size_t(96) << 20);
	LogCapture log(LOGLEVEL_ERROR);
	auto block = game.block();
	std::istringstream is(record, std::ios_base::binary);
	const size_t largest = largestAllocationDuring([&] { block->deSerialize(is, 21); });
	// The cap is 16 MiB of output; a buffer grown towards it may double once.
	EXPECT_LT(largest, size_t(40) << 20);
	EXPECT_TRUE(log.contains("Ignoring an error while deserializing node metadata"));
	EXPECT_EQ(firstDifference(*block, variedNode), "");
}

// `count` records at the first positions: chests, or generic records declaring `lists`
// lists of 4096 slots, a dozen bytes each in the text since a list may end early.
std::string metadataRecords(s32 count, u32 lists)
{
	std::ostringstream os(std::ios_base::binary);
	writeU16(os, 1);
	writeU16(os, static_cast<u16>(count));
	for (s32 i = 0; i < count; i++) {
		writeU16(os, static_cast<u16>(i));
		std::unique_ptr<NodeMetadata> meta(
		    NodeMetadata::create(lists ? "generic" : "chest", nullptr));
		std::ostringstream record(std::ios_base::binary);
		meta->serialize(record);
		if (lists == 0) {
			os << record.str();
			continue;
		}
		std::string inventory;
		for (u32 l = 0; l < lists; l++)
			inventory +=
			    "List " + std::string(1, char('a' + l)) + " 4096\nEndInventoryList\n";
		const std::string body = inventory + record.str().substr(4);
		writeU16(os, meta->typeId());
		os << serializeString(body);
	}
	return os.str();
}

TEST(MapBlockBounds, MetadataInventorySlotsHaveABudgetPerBlock)
{
	Game game({}, true);
	const std::string nodes = byte(0x00) + zlibOf(nodePlanes(variedNode));
	const std::string hostile = metadataRecords(NODES, 16);
	const struct {
		const char *name;
		std::string metadata;
		size_t records_kept;
	} cases[] = {
	    {"a block full of chests", metadataRecords(NODES, 0), size_t(NODES)},
	    {"two records of 65536 slots", metadataRecords(2, 16), 2},
	    {"three records of 65536 slots", metadataRecords(3, 16), 0},
	    {"every node with 65536 slots", hostile, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string record = nodes + zlibOf(c.metadata);
		LogCapture log(LOGLEVEL_ERROR);
		auto block = game.block();
		std::istringstream is(record, std::ios_base::binary);
		const AllocationFigures figures =
		    allocationsDuring([&] { block->deSerialize(is, 21); });
		EXPECT_EQ(firstDifference(*block, variedNode), "");
		EXPECT_EQ(block->m_node_metadata.size(), c.records_kept);
		const size_t warnings = c.records_kept ? 0 : 1;
		EXPECT_EQ(log.texts().size(), warnings);
		// Without the budget the hostile block allocated gigabytes.
		EXPECT_LT(figures.total, size_t(64) << 20);
	}
	EXPECT_LT(hostile.size(), size_t(4) << 20);
}

} // namespace
