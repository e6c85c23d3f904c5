/*
 * Fills one 16-node cube of the world from the job's seed, working in a voxel area that reaches
 * one block further on each side. make_block first estimates ground heights, which decide the
 * passes that run, then lays down terrain, ores and soil, dungeons, liquids to update, surface
 * cover and plants, each pass reading the nodes the earlier ones left. The passes share one
 * BlockContext with the node ids, noise buffers, depth estimates and block seed; liquid positions
 * go back through the job's queue. Ground height searches rest on the same noise specs as the
 * carved terrain. Random draws are taken in a fixed order, so adding, dropping or moving one
 * changes what later steps place. The dungeon builders also communicate through per-voxel flags.
 */
#include "map/mapgen.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "content/legacy_content.h"
#include "content/nodedef.h"
#include "map/voxel.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/settings.h"
#include "util/timer.h"
#include "util/utility.h"

// Values of 3 and above skip the table, which has entries for 0 to 2.
std::string mineralTextureName(u32 mineral)
{
	static const char *const names[3] = {"", "mineral_coal.png", "mineral_iron.png"};
	return mineral < 3 ? names[mineral] : "";
}

namespace mapgen
{

namespace
{

// Mineral veins visit the neighbours in this order; the order fixes which draw each gets.
const v3s16 DIRS27[27] = {
    v3s16(0, 0, 1),   v3s16(0, 1, 0),  v3s16(1, 0, 0),   v3s16(0, 0, -1), v3s16(0, -1, 0),
    v3s16(-1, 0, 0),  v3s16(-1, 1, 0), v3s16(1, 1, 0),   v3s16(0, 1, 1),  v3s16(0, 1, -1),
    v3s16(-1, 0, 1),  v3s16(1, 0, 1),  v3s16(-1, 0, -1), v3s16(1, 0, -1), v3s16(-1, -1, 0),
    v3s16(1, -1, 0),  v3s16(0, -1, 1), v3s16(0, -1, -1), v3s16(-1, 1, 1), v3s16(1, 1, 1),
    v3s16(-1, 1, -1), v3s16(1, 1, -1), v3s16(-1, -1, 1), v3s16(1, -1, 1), v3s16(-1, -1, -1),
    v3s16(1, -1, -1), v3s16(0, 0, 0),
};

// Wall faces and corridor shells leave a voxel alone when it carries either flag; room interiors
// set both.
constexpr u8 DUNGEON_FLAGS = DUNGEON_FLAG_INSIDE | DUNGEON_FLAG_PRESERVE;

// Used for the block's ground buffer as well as for ground_test and GroundProbe, so a change here
// moves the carved terrain and the height searches together.
NoiseSpec ground_spec(u64 seed)
{
	return NoiseSpec(NOISE_KIND_OCTAVES, noise_seed(seed, 983240), 4, 0.55, 80, 40);
}
NoiseSpec soil_spec(u64 seed)
{
	return NoiseSpec(NOISE_KIND_OCTAVES, noise_seed(seed, 34413), 3, 1.3, 20, 1);
}
// Read twice: through the block's buffer for ores and soil, and point by point over the whole area
// when make_dungeon picks mossy cobble.
NoiseSpec moisture_spec(u64 seed)
{
	return NoiseSpec(NOISE_KIND_OCTAVES, noise_seed(seed, 32474), 4, 1.1, 40, 1);
}

// A 2D field over node columns; the scale factor is single precision on purpose.
struct ColumnField {
	s32 offset;
	f32 scale;
	s32 octaves;
	double persistence;
};

const ColumnField HILL_FIELD{920381, 0.004f, 3, 0.45};
const ColumnField BASE_FIELD{84174, 0.004f, 4, 0.5};
// Evaluated for a whole block by cover_surface and for a single column by has_beach; both then go
// through beach_from.
const ColumnField BEACH_FIELD{59420, 0.002f, 3, 0.5};

double column_coord(s16 c, f32 scale)
{
	return (f32)c * scale + 0.5;
}

// p2d.Y carries the world z coordinate.
double column_noise(u64 seed, s32 offset, v2s16 p2d, f32 s, s32 octaves, double persistence)
{
	return noise2d_octaves(column_coord(p2d.X, s), column_coord(p2d.Y, s),
	                       noise_seed(seed, offset), octaves, persistence);
}

double column_noise(u64 seed, const ColumnField &f, v2s16 p2d)
{
	return column_noise(seed, f.offset, p2d, f.scale, f.octaves, f.persistence);
}

// The column terms of the ground test: hill factor t and base height h.
struct ColumnShape {
	// At least 0.01, so always positive; groundByBounds depends on that.
	double t;
	double h;
};

bool beach_from(double beach_noise)
{
	return beach_noise > -0.15;
}

ColumnShape shape_from(double hill_noise, double base_noise)
{
	// Hill noise -0.6 gives -0.05, raised to 0.01; 0.2 gives 0.75 unchanged; 0.5 gives 1.05,
	// stretched to 1.68. The factor therefore jumps from just under 1 to 1.6 at the upper
	// threshold.
	double t = hill_noise + 0.55;
	if (t < 0.01)
		t = 0.01;
	else if (t >= 1.0)
		t = 1.6 * t;
	return ColumnShape{t, 10.0 * base_noise + 1.0};
}

ColumnShape column_shape(u64 seed, s16 x, s16 z)
{
	const v2s16 p2d(x, z);
	return shape_from(column_noise(seed, HILL_FIELD, p2d), column_noise(seed, BASE_FIELD, p2d));
}

// Larger noise means more ground, and the comparison is strict. With t = 0.5, h = 3 and n = 10, y
// = 7 is ground (5 > 4) and y = 8 is not (5 > 5 fails).
bool ground_from_shape(const ColumnShape &shape, s16 y, double n)
{
	return shape.t * n > (double)y - shape.h;
}

// The 0.5 moves the field upward; surface_content turns thin bands just above zero into clay.
double clay_at(u64 seed, v2s16 p2d)
{
	return column_noise(seed, 4321, p2d, 0.002f, 6, 0.95) + 0.5;
}

// Column estimate over several searches; precision and the fold decide which estimate.
template <typename Fold>
double sector_fold(u64 seed, v2s16 sector, s16 precision, double start, Fold fold)
{
	// Sector coordinates count blocks: sector 2 covers nodes 32 to 47, with its middle taken at
	// 40.
	const s16 x0 = sector.X * MAP_BLOCKSIZE;
	const s16 z0 = sector.Y * MAP_BLOCKSIZE;
	const s16 x1 = x0 + MAP_BLOCKSIZE - 1;
	const s16 z1 = z0 + MAP_BLOCKSIZE - 1;
	// Four corners, the centre and the four edge midpoints. Each search calls myrand_range, so the
	// number of points and their order affect later draws from that generator.
	const v2s16 points[9] = {
	    v2s16(x0, z0),     v2s16(x0, z1),         v2s16(x1, z1),
	    v2s16(x1, z0),     v2s16(x0 + 8, z0 + 8), v2s16(x0 + 8, z0),
	    v2s16(x0 + 8, z1), v2s16(x0, z0 + 8),     v2s16(x1, z0 + 8),
	};
	double result = start;
	for (const v2s16 &p : points)
		result = fold(result, (double)search_ground_level(seed, p, precision));
	return result;
}

u16 legacy_id(const INodeDefManager *nodedef, const char *name)
{
	return contentIdFromLegacyName(nodedef, name);
}

// An id that is not defined matches nothing, so IGNORE written for it stays IGNORE.
bool is_content(const MapNode &n, u16 id)
{
	return id != CONTENT_IGNORE && n.getContent() == id;
}

// Sets the node when p lies inside the manipulator's area, never growing it.
void set_inside(VoxelManipulator &vmanip, v3s16 p, const MapNode &n)
{
	if (vmanip.m_area.contains(p))
		vmanip.setNode(p, n);
}

// Ids read by the block passes, resolved once per call.
struct NodeIds {
	// Two separate lookups: current node names and the old CONTENT_ names. Nothing here checks
	// that the two agree, so keep the set that each pass names when editing it.
	explicit NodeIds(const INodeDefManager *nodedef)
	    : stone(nodedef->getId("stone")), water(nodedef->getId("water_source")),
	      air(nodedef->getId("air")), dirt(nodedef->getId("dirt")),
	      sand(nodedef->getId("sand")), gravel(nodedef->getId("gravel")),
	      lava(nodedef->getId("lava_source")), cobble(nodedef->getId("cobble")),
	      mossycobble(nodedef->getId("mossycobble")), grass(nodedef->getId("dirt_with_grass")),
	      legacy_water(legacy_id(nodedef, "CONTENT_WATERSOURCE")),
	      legacy_mese(legacy_id(nodedef, "CONTENT_MESE")),
	      legacy_stone(legacy_id(nodedef, "CONTENT_STONE")),
	      legacy_clay(legacy_id(nodedef, "CONTENT_CLAY")),
	      legacy_sand(legacy_id(nodedef, "CONTENT_SAND")),
	      legacy_grass(legacy_id(nodedef, "CONTENT_GRASS")),
	      legacy_mud(legacy_id(nodedef, "CONTENT_MUD"))
	{
	}

	u16 stone, water, air, dirt, sand, gravel, lava, cobble, mossycobble, grass;
	u16 legacy_water, legacy_mese, legacy_stone, legacy_clay, legacy_sand, legacy_grass,
	    legacy_mud;
};

// Everything the passes of one make_block call share.
struct BlockContext {
	// Dereferences the job's manipulator and node definitions, so check_job has to run first. The
	// context keeps a pointer and a reference into the job's data, which must outlive it.
	explicit BlockContext(BlockMakeJob *job)
	    : data(job), vm(*job->vmanip), ndef(job->nodedef), ids(job->nodedef)
	{
		const v3s16 one(1, 1, 1);
		block_min = job->block_pos * MAP_BLOCKSIZE;
		block_max = block_min + v3s16(15, 15, 15);
		// The area is the block plus one block on each side: for block x = 2 the block is 32..47
		// and the area 16..63.
		area_min = (job->block_pos - one) * MAP_BLOCKSIZE;
		area_max = (job->block_pos + one * 2) * MAP_BLOCKSIZE - one;
		// Unsigned arithmetic makes overflow wrap instead of being undefined. Negative coordinates
		// are widened with their sign first, and just the low 32 bits of the world seed take part.
		blockseed = (u32)job->seed + (u32)(s32)area_min.Z * 38134234u +
		            (u32)(s32)area_min.Y * 42123u + (u32)(s32)area_min.X * 23u;
	}

	// No bounds check: p must lie in the area. The reference must not be kept across anything that
	// grows the manipulator.
	MapNode &node(v3s16 p) { return vm.m_data[vm.m_area.index(p)]; }
	// For walks that may leave the area.
	MapNode nodeAt(v3s16 p) const { return vm.nodeOrIgnore(p); }
	u64 seed() const { return data->seed; }
	// Offsets wrap like the seed itself.
	s32 blockSeed(u32 offset = 0) const { return (s32)(blockseed + offset); }

	BlockMakeJob *data;
	VoxelManipulator &vm;
	const INodeDefManager *ndef;
	NodeIds ids;
	v3s16 block_min, block_max, area_min, area_max;
	u32 blockseed;
	// These four stay zero until estimate_depths runs. Positive depths mean the block lies below
	// the estimated ground, negative ones above it.
	s16 approx_ground = 0;
	s16 approx_depth = 0;
	s16 min_depth = 0;
	s16 max_depth = 0;

	// Each buffer has to be filled by its fill function before a pass samples it.
	NoiseBuffer cave;
	NoiseBuffer ground;
	NoiseBuffer soil;
	NoiseBuffer moisture;
};

// Visits the central block column by column, x outermost, then z: column(x, z) gives the
// function f(p, node) that then visits the column upward or downward. The area must not
// grow meanwhile.
template <typename Column> void for_each_block_column(BlockContext &ctx, bool y_down, Column column)
{
	// The area and the data pointer are taken once, which is why growth during the walk would
	// leave them stale. With x fastest in memory, one step in y is one x extent.
	const VoxelArea area = ctx.vm.m_area;
	const s32 y_stride = area.getExtent().X;
	MapNode *data = ctx.vm.m_data.get();
	for (s16 x = ctx.block_min.X; x <= ctx.block_max.X; x++)
		for (s16 z = ctx.block_min.Z; z <= ctx.block_max.Z; z++) {
			// Binds to either kind of result: a function returned by value lives until its column
			// is done, and one returned by reference is used in place without a copy.
			auto &&f = column(x, z);
			const s32 bottom = area.index(x, ctx.block_min.Y, z);
			for (s16 i = 0; i < MAP_BLOCKSIZE; i++) {
				const s16 dy = y_down ? MAP_BLOCKSIZE - 1 - i : i;
				f(v3s16(x, ctx.block_min.Y + dy, z), data[bottom + dy * y_stride]);
			}
		}
}

// The same order node by node, as f(p, node).
template <typename F> void for_each_block_node(BlockContext &ctx, bool y_down, F f)
{
	// Returning a reference keeps one f for the whole block, so state it holds carries on from
	// column to column.
	for_each_block_column(ctx, y_down, [&](s16, s16) -> F & { return f; });
}

MapNode empty_node(u16 water, u16 air, s16 y)
{
	// Water fills up to and including y = 1, so the open water surface lies at that height.
	return MapNode(y <= 1 ? water : air);
}

void fill_high_block(BlockContext &ctx)
{
	// Nodes already set stay as they are; only ignored ones become air or water.
	for_each_block_node(ctx, false, [&](v3s16 p, MapNode &n) {
		if (n.getContent() == CONTENT_IGNORE)
			n = empty_node(ctx.ids.legacy_water, CONTENT_AIR, p.Y);
	});
}

void fill_ground_noise(BlockContext &ctx)
{
	const v3s16 &a = ctx.block_min;
	const v3s16 &b = ctx.block_max;
	ctx.ground.fill(ground_spec(ctx.seed()), a.X, a.Y, a.Z, b.X, b.Y, b.Z, 4, 4, 4);
}

void fill_cave_noise(BlockContext &ctx)
{
	const u64 seed = ctx.seed();
	const v3s16 &a = ctx.block_min;
	const v3s16 &b = ctx.block_max;
	// The buffer ends up holding the product of two contour fields, the value isCave compares with
	// 1/8, so the fill must come before the multiplication.
	ctx.cave.fill(NoiseSpec(NOISE_KIND_CONTOUR, noise_seed(seed, 52534), 4, 0.5, 50, 12), a.X,
	              a.Y, a.Z, b.X, b.Y, b.Z, 2, 2, 2);
	ctx.cave.multiply(
	    NoiseSpec(NOISE_KIND_CONTOUR_SWAP_YZ, noise_seed(seed, 10325), 4, 0.5, 50, 12));
}

void fill_soil_noise(BlockContext &ctx)
{
	const u64 seed = ctx.seed();
	const v3s16 &a = ctx.block_min;
	const v3s16 &b = ctx.block_max;
	// Both fields reach five nodes above the block because place_mixed_ores samples at p.Y + 5.
	// Its highest position is one below the block's top, so the highest sample is four above it.
	ctx.soil.fill(soil_spec(seed), a.X, a.Y, a.Z, b.X, b.Y + 5, b.Z, 2.5, 2.5, 2.5);
	ctx.moisture.fill(moisture_spec(seed), a.X, a.Y, a.Z, b.X, b.Y + 5, b.Z, 2.5, 2.5, 2.5);
}

constexpr size_t BLOCK_COLUMNS = MAP_BLOCKSIZE * MAP_BLOCKSIZE;

// A column field at every column of the central block, x outer, four columns per noise
// evaluation.
std::vector<double> block_column_noise(const BlockContext &ctx, const ColumnField &f)
{
	double x[BLOCK_COLUMNS], z[BLOCK_COLUMNS];
	size_t i = 0;
	// i advances in the order column_of computes; the two must change together, or values land on
	// the wrong columns.
	for (s16 cx = ctx.block_min.X; cx <= ctx.block_max.X; cx++)
		for (s16 cz = ctx.block_min.Z; cz <= ctx.block_max.Z; cz++, i++) {
			x[i] = column_coord(cx, f.scale);
			z[i] = column_coord(cz, f.scale);
		}
	std::vector<double> values(BLOCK_COLUMNS);
	noise2d_octaves_many(x, z, BLOCK_COLUMNS, noise_seed(ctx.seed(), f.offset), f.octaves,
	                     f.persistence, values.data());
	return values;
}

// The column terms of every column of the central block, x outer.
std::vector<ColumnShape> column_shapes(const BlockContext &ctx)
{
	const std::vector<double> hills = block_column_noise(ctx, HILL_FIELD);
	const std::vector<double> bases = block_column_noise(ctx, BASE_FIELD);
	std::vector<ColumnShape> shapes;
	shapes.reserve(BLOCK_COLUMNS);
	for (size_t i = 0; i < BLOCK_COLUMNS; i++)
		shapes.push_back(shape_from(hills[i], bases[i]));
	return shapes;
}

size_t column_of(const BlockContext &ctx, s16 x, s16 z)
{
	// For a block starting at x = 32, z = 16, column (34, 21) has index 2 * 16 + 5 = 37. The
	// column must belong to the central block.
	return (size_t)(x - ctx.block_min.X) * MAP_BLOCKSIZE + (size_t)(z - ctx.block_min.Z);
}

// The terrain tests down one column.
struct TerrainColumn {
	// 1 ground, 0 not, -1 when the ground noise's cell bounds leave it open. The test is
	// monotonic in the noise value (t > 0 and rounding keeps order), so a bound that passes
	// or fails it settles every value inside.
	int groundByBounds(s16 y) const
	{
		// With t = 1, h = 1 and y = 6 the limit is 5: an upper bound of 4 settles on not ground, a
		// lower bound of 5.5 on ground, and bounds 3 and 7 leave it open. The first test uses <=
		// because the exact test needs a strict >.
		const double above = (double)y - shape.h;
		if (shape.t * ground->upperBound(y) <= above)
			return 0;
		if (shape.t * ground->lowerBound(y) > above)
			return 1;
		return -1;
	}
	// Dereferences the ground column, so it must be present. The noise itself is read only where
	// the bounds leave the answer open.
	bool isGround(s16 y) const
	{
		const int known = groundByBounds(y);
		if (known >= 0)
			return known == 1;
		return ground_from_shape(shape, y, ground->at(y));
	}
	// Cave air where the product of the cave fields exceeds 1/8; most cells are far below.
	bool isCave(s16 y) const { return cave->upperBound(y) > 0.125 && cave->at(y) > 0.125; }

	// Stays zero when there is no ground field, and is then not read.
	ColumnShape shape{0, 0};
	// Empty for deep blocks, which have no ground test.
	std::optional<NoiseGridReader::Column> ground;
	// Empty only where no node can be ground.
	std::optional<NoiseGridReader::Column> cave;
};

// The readers carve_terrain uses; see TerrainColumn for which may be missing.
struct TerrainFields {
	// Borrowed pointers. Shapes must be set whenever ground is, since column() reads them
	// together.
	const std::vector<ColumnShape> *shapes;
	const NoiseGridReader *ground;
	const NoiseGridReader *cave;

	TerrainColumn column(const BlockContext &ctx, s16 x, s16 z) const
	{
		TerrainColumn c;
		if (ground) {
			c.shape = (*shapes)[column_of(ctx, x, z)];
			c.ground = ground->column(x, z);
		}
		if (cave)
			c.cave = cave->column(x, z);
		return c;
	}
};

// Whether some node of the central block can be ground; when none can, the cave noise is
// never read.
bool may_hold_ground(const BlockContext &ctx, const TerrainFields &fields)
{
	// An undecided node counts as possible ground, so a false result is certain while a true one
	// is not. This certainty is what lets generate_terrain pass no cave reader.
	for (s16 x = ctx.block_min.X; x <= ctx.block_max.X; x++)
		for (s16 z = ctx.block_min.Z; z <= ctx.block_max.Z; z++) {
			const TerrainColumn c = fields.column(ctx, x, z);
			for (s16 y = ctx.block_min.Y; y <= ctx.block_max.Y; y++)
				if (c.groundByBounds(y) != 0)
					return true;
		}
	return false;
}

// Whether the block holds stone afterwards, generated or not.
bool carve_terrain(BlockContext &ctx, const TerrainFields &fields)
{
	bool stone = false;
	for_each_block_column(ctx, false, [&](s16 x, s16 z) {
		// Each column's closure owns a copy of its terrain terms, fetched once and used for its 16
		// nodes.
		return [&ctx, &stone, c = fields.column(ctx, x, z)](v3s16 p, MapNode &n) {
			if (n.getContent() == CONTENT_IGNORE) {
				// Without a ground column, as in deep blocks, the cave test applies straight away.
				// With one but no cave column, isCave must not be reached, and it is not:
				// may_hold_ground has shown that each node fails the ground test.
				if (c.ground && !c.isGround(p.Y))
					n = empty_node(ctx.ids.water, ctx.ids.air, p.Y);
				else
					n = MapNode(c.isCave(p.Y) ? ctx.ids.air : ctx.ids.stone);
			}
			stone |= is_content(n, ctx.ids.stone);
		};
	});
	return stone;
}

NoiseGridReader block_reader(const BlockContext &ctx, const NoiseBuffer &buffer, bool bounds)
{
	return NoiseGridReader(buffer, ctx.block_min, ctx.block_max, bounds);
}

// Whether the block holds stone afterwards.
bool generate_terrain(BlockContext &ctx, bool deep)
{
	// make_block asks for this when the block's top is more than 40 nodes below the lowest ground
	// estimate, so ignored nodes become stone or cave air with no height test.
	if (deep) {
		fill_cave_noise(ctx);
		const NoiseGridReader cave = block_reader(ctx, ctx.cave, true);
		return carve_terrain(ctx, TerrainFields{nullptr, nullptr, &cave});
	}
	fill_ground_noise(ctx);
	const NoiseGridReader ground = block_reader(ctx, ctx.ground, true);
	const std::vector<ColumnShape> shapes = column_shapes(ctx);
	if (!may_hold_ground(ctx, TerrainFields{&shapes, &ground, nullptr}))
		return carve_terrain(ctx, TerrainFields{&shapes, &ground, nullptr});
	fill_cave_noise(ctx);
	const NoiseGridReader cave = block_reader(ctx, ctx.cave, true);
	return carve_terrain(ctx, TerrainFields{&shapes, &ground, &cave});
}

v3s16 random_inner_pos(BlockContext &ctx, PseudoRandom &pr)
{
	// The one-node margin keeps the 27 positions of a vein inside the central block. Separate
	// statements fix the draw order x, y, z, which function arguments would not guarantee.
	const s16 x = pr.range(ctx.block_min.X + 1, ctx.block_max.X - 1);
	const s16 y = pr.range(ctx.block_min.Y + 1, ctx.block_max.Y - 1);
	const s16 z = pr.range(ctx.block_min.Z + 1, ctx.block_max.Z - 1);
	return v3s16(x, y, z);
}

// Turns stone around `center` into `ore`, each neighbour with a one-in-`chance` draw.
void place_vein(BlockContext &ctx, PseudoRandom &pr, v3s16 center, s32 chance, MapNode ore)
{
	for (const v3s16 &d : DIRS27) {
		MapNode &n = ctx.node(center + d);
		// The random draw happens only for stone, so how much stone surrounds a vein decides how
		// many draws it uses, and with that where later veins fall. The centre is tested last and
		// needs a lucky draw too.
		if (is_content(n, ctx.ids.stone) && pr.next() % chance == 0)
			n = ore;
	}
}

void place_mese(BlockContext &ctx, PseudoRandom &pr)
{
	const MapNode mese(ctx.ids.legacy_mese);
	// One try per four nodes of depth, each succeeding one time in 50: a depth of 100 gives 25
	// tries. Blocks above the ground have a negative limit and get none.
	for (s32 i = 0; i < ctx.approx_depth / 4; i++) {
		if (pr.next() % 50 != 0)
			continue;
		place_vein(ctx, pr, random_inner_pos(ctx, pr), 8, mese);
	}
}

void place_mixed_ores(BlockContext &ctx, PseudoRandom &pr)
{
	const s32 a = pr.next() % 16;
	// The cube makes rich blocks rare: a = 3 gives 27 / 50 = 0 veins, a = 15 gives 3375 / 50 = 67.
	const s32 amount = a * a * a / 50;
	for (s32 i = 0; i < amount; i++) {
		const v3s16 p = random_inner_pos(ctx, pr);
		u8 mineral = MINERAL_NONE;
		// Coal is tested first, so it wins where both conditions hold. The position has been drawn
		// by now, whether or not a mineral is chosen.
		if (ctx.soil.sample(p.X, p.Y + 5, p.Z) < -0.1)
			mineral = MINERAL_COAL;
		else if (ctx.moisture.sample(p.X, p.Y + 5, p.Z) > 0)
			mineral = MINERAL_IRON;
		if (mineral == MINERAL_NONE)
			continue;
		place_vein(ctx, pr, p, 6, MapNode(ctx.ids.legacy_stone, mineral));
	}
}

// A pass of one mineral: runs on a one-in-`gate` draw, with a³·factor/1000 veins.
void place_mineral_pass(BlockContext &ctx, PseudoRandom &pr, s32 gate, s32 factor, u8 mineral)
{
	if (pr.next() % gate != 0)
		return;
	const s32 a = pr.next() % 16;
	// With factor 30 and a = 15 this is 101 veins, with factor 8 it is 27. Integer division rounds
	// small products down to none.
	const s32 amount = factor * a * a * a / 1000;
	const MapNode ore(ctx.ids.legacy_stone, mineral);
	for (s32 i = 0; i < amount; i++)
		place_vein(ctx, pr, random_inner_pos(ctx, pr), 8, ore);
}

void place_minerals(BlockContext &ctx)
{
	// One generator runs through the four passes, so each pass starts where the previous one
	// stopped drawing.
	PseudoRandom pr(ctx.blockSeed());
	place_mese(ctx, pr);
	place_mixed_ores(ctx, pr);
	place_mineral_pass(ctx, pr, 2, 30, MINERAL_COAL);
	place_mineral_pass(ctx, pr, 7, 8, MINERAL_IRON);
}

void queue_cube(UniqueQueue<v3s16> &queue, v3s16 p)
{
	// Adds the position itself and its 26 neighbours. These may lie one node outside the central
	// block, still within the area.
	for (s16 x = -1; x <= 1; x++)
		for (s16 y = -1; y <= 1; y++)
			for (s16 z = -1; z <= 1; z++)
				queue.add(p + v3s16(x, y, z));
}

// What stone with soil value s becomes; moisture is read only where it matters.
void soil_stone(BlockContext &ctx, double s, const NoiseGridReader::Column &moisture, v3s16 p,
                MapNode &n)
{
	if (s > 1.3) {
		n = MapNode(moisture.at(p.Y) > 0 ? ctx.ids.dirt : ctx.ids.sand);
	} else if (s > 0.7) {
		if (moisture.at(p.Y) < -0.6)
			n = MapNode(ctx.ids.gravel);
	} else {
		// Lava needs a lower soil value near the surface than deep down: at y = -100 t is 1 and s
		// must be below -2; from y = -225 down t stays at 1.5 and the limit at -1.5. The inner max
		// keeps the square root defined above y = 0.
		const double t = std::min(0.1 * std::sqrt(std::max(0.0, -(double)p.Y)), 1.5);
		if (s < t - 3.0) {
			n = MapNode(ctx.ids.lava);
			queue_cube(ctx.data->liquid_queue, p);
		}
	}
}

// Stone whose soil value lies in [-1.5, 0.7] stays stone at any depth.
bool soil_leaves_stone(const NoiseGridReader::Column &soil, s16 y)
{
	// The limits mirror soil_stone: 0.7 is where gravel starts and -1.5 is the highest lava
	// threshold. Change them together, or nodes that should turn are skipped.
	return soil.lowerBound(y) >= -1.5 && soil.upperBound(y) <= 0.7;
}

void place_soil_and_lava(BlockContext &ctx)
{
	// Bounds are requested for soil alone, as moisture is read only by exact value.
	const NoiseGridReader soil_field = block_reader(ctx, ctx.soil, true);
	const NoiseGridReader moisture_field = block_reader(ctx, ctx.moisture, false);
	for_each_block_column(ctx, true, [&](s16 x, s16 z) {
		return [&ctx, soil = soil_field.column(x, z),
		        moisture = moisture_field.column(x, z)](v3s16 p, MapNode &n) {
			// The bounds test comes first to spare the exact soil value for stone that cannot
			// change.
			if (!is_content(n, ctx.ids.stone) || soil_leaves_stone(soil, p.Y))
				return;
			soil_stone(ctx, soil.at(p.Y), moisture, p, n);
		};
	});
}

// Visits the whole manipulator area x outermost, then z, then y from the top.
template <typename F> void for_each_area_node(VoxelManipulator &vm, F f)
{
	// f receives references into the manipulator's arrays, so it must not grow the area.
	const VoxelArea &a = vm.m_area;
	for (s16 x = a.min_corner.X; x <= a.max_corner.X; x++)
		for (s16 z = a.min_corner.Z; z <= a.max_corner.Z; z++)
			for (s16 y = a.max_corner.Y; y >= a.min_corner.Y; y--) {
				const s32 i = a.index(x, y, z);
				f(v3s16(x, y, z), vm.m_data[i], vm.m_flags[i]);
			}
}

void make_dungeon(BlockContext &ctx)
{
	{
		// Printed, like the server's generation timers, only with the debug setting.
		int quiet_ms = 0;
		const bool debug = g_settings.isFlagSet("enable_mapgen_debug_info");
		ScopeTimer timer("clearFlag", debug ? nullptr : &quiet_ms);
		// Flags left from earlier work in this area would otherwise block walls or make rooms look
		// occupied.
		ctx.vm.clearFlag(DUNGEON_FLAGS);
	}
	for_each_area_node(ctx.vm, [&](v3s16, const MapNode &n, u8 &flags) {
		// Keeps walls and corridor shells out of existing caves and lakes. Room interiors and
		// doorways ignore this flag and dig through regardless.
		if (is_content(n, ctx.ids.air) || is_content(n, ctx.ids.water))
			flags |= DUNGEON_FLAG_PRESERVE;
	});
	// The offset gives dungeons a different sequence from the ore and plant passes, which use the
	// plain block seed.
	PseudoRandom random(ctx.blockSeed(2));
	build_dungeon(ctx.vm, random, ctx.ndef);

	const NoiseSpec moisture = moisture_spec(ctx.seed());
	for_each_area_node(ctx.vm, [&](v3s16 p, MapNode &n, u8 &) {
		if (!is_content(n, ctx.ids.cobble))
			return;
		// Covers cobble in the whole area, whatever placed it, so the noise is evaluated directly:
		// the block's buffer does not reach the neighbours. With w = 0.6, cobble turns mossy where
		// m is below 0.2.
		const double w = noise3d_param(moisture, p.X, p.Y, p.Z);
		const double m =
		    noise3d_octaves(0.4 * p.X, 0.4 * p.Y, 0.4 * p.Z, ctx.blockSeed(), 2, 1.4);
		if (m < w / 3.0)
			n.setContent(ctx.ids.mossycobble);
	});
}

bool wants_dungeon(const BlockContext &ctx)
{
	const v3s16 &bp = ctx.data->block_pos;
	const double v = noise3d_lattice(bp.X, bp.Y, bp.Z, noise_seed(ctx.seed(), 0));
	// True for noise below -0.96, so in few blocks, and only where the block's bottom is under the
	// mean ground. The noise is taken at block, not node, coordinates.
	return (v + 1.0) / 2.0 < 0.02 && ctx.block_min.Y < ctx.approx_ground;
}

void maybe_place_rare_structure(BlockContext &ctx)
{
	// The chance draw is made even for blocks too high for the structure. Block y = -3 means the
	// highest allowed block spans nodes -48 to -33.
	PseudoRandom random(ctx.blockSeed(9324342));
	if (random.range(0, 1000) == 0 && ctx.data->block_pos.Y <= -3)
		place_rare_structure(ctx.vm, random, ctx.ndef);
}

void queue_water_surfaces(BlockContext &ctx)
{
	bool in_water = false;
	for_each_block_node(ctx, true, [&](v3s16 p, const MapNode &n) {
		// One function visits every column, so the state left by the previous column is cleared at
		// the top node.
		if (p.Y == ctx.block_max.Y)
			in_water = false;
		const bool water = is_content(n, ctx.ids.water);
		if (!in_water && water) {
			ctx.data->liquid_queue.add(p);
			in_water = true;
		} else if (in_water && !water) {
			// Air or rock was just reached, so the last water node is one higher. Water at y = 5
			// to 3 queues 5 on entry and 3 when y = 2 is visited; water that continues through the
			// block's bottom queues its top alone.
			ctx.data->liquid_queue.add(p + v3s16(0, 1, 0));
			in_water = false;
		}
	});
}

bool is_surface_material(const NodeIds &ids, const MapNode &n)
{
	return is_content(n, ids.stone) || is_content(n, ids.grass) || is_content(n, ids.sand) ||
	       is_content(n, ids.gravel) || is_content(n, ids.dirt);
}

// One surface column walk state.
struct SurfaceColumn {
	// The walk goes downward: depth counts the surface nodes handled so far, and the other flags,
	// once set, stay set for the rest of the column.
	bool beach;
	s16 depth = 0;
	bool air_seen = false;
	bool water_seen = false;
	bool sand_surface = false;
};

u16 surface_content(BlockContext &ctx, const SurfaceColumn &col, v3s16 p, u16 current)
{
	const NodeIds &ids = ctx.ids;
	// From the fifth node down, mud and grass turn back into stone and other materials stay, which
	// limits the soil cover to four nodes.
	if (col.depth >= 4) {
		const bool soil = current == ids.legacy_mud || current == ids.legacy_grass;
		return soil ? ids.legacy_stone : current;
	}
	if (col.sand_surface) {
		if (p.Y < -1 || p.Y > 1 || col.depth > 1)
			return ids.legacy_sand;
		const double c = clay_at(ctx.seed(), v2s16(p.X, p.Z));
		// Clay appears near sea level, y from -1 to 1, in the top two nodes. A value of 0.03 makes
		// both clay; 0.1 leaves sand on top with clay under it.
		const bool clay =
		    c > 0 && ((c < 0.04 && col.depth == 0) || (c < 0.12 && col.depth == 1));
		return clay ? ids.legacy_clay : ids.legacy_sand;
	}
	// Grass needs the topmost node of the column, at y = 1 or higher, with air but no water met on
	// the way down. Everything else in the cover is mud.
	const bool grass = col.depth == 0 && !col.water_seen && p.Y >= 1 && col.air_seen;
	return grass ? ids.legacy_grass : ids.legacy_mud;
}

void cover_column(BlockContext &ctx, s16 x, s16 z, bool beach)
{
	SurfaceColumn col;
	col.beach = beach;
	// Starts two nodes above the block and ends three below it, so cover joins up across block
	// borders. This stays inside the area, which ctx.node requires.
	for (s16 y = ctx.block_max.Y + 2; y >= ctx.block_min.Y - 3; y--) {
		const v3s16 p(x, y, z);
		MapNode &n = ctx.node(p);
		col.water_seen |= is_content(n, ctx.ids.water);
		col.air_seen |= is_content(n, ctx.ids.air);
		// Rock counts as surface only after air or water has been met above it. Once covering has
		// begun, the first node of another kind ends the column, so gaps under the surface are not
		// covered again.
		if (!is_surface_material(ctx.ids, n) || !(col.air_seen || col.water_seen)) {
			if (col.depth > 0)
				return;
			continue;
		}
		// Decided at the first covered node and kept for the rest of the run, so a beach does not
		// switch to mud further down.
		if (col.depth == 0 && y <= 3 && col.beach)
			col.sand_surface = true;
		const u16 current = n.getContent();
		const u16 next = surface_content(ctx, col, p, current);
		if (next != current)
			n = MapNode(next);
		// Four nodes of cover and up to four more in which old mud or grass becomes stone.
		if (++col.depth >= 8)
			return;
	}
}

void cover_surface(BlockContext &ctx)
{
	const std::vector<double> beach = block_column_noise(ctx, BEACH_FIELD);
	for (s16 x = ctx.block_min.X; x <= ctx.block_max.X; x++)
		for (s16 z = ctx.block_min.Z; z <= ctx.block_max.Z; z++)
			cover_column(ctx, x, z, beach_from(beach[column_of(ctx, x, z)]));
}

// A ground-level column picked by the plant passes; false when it misses the block.
bool pick_plant_column(BlockContext &ctx, PseudoRandom &pr, v3s16 &result)
{
	const s16 x = pr.range(ctx.block_min.X, ctx.block_max.X);
	const s16 z = pr.range(ctx.block_min.Z, ctx.block_max.Z);
	// Precision 4 gives an approximate height, so the callers look for the real surface within six
	// nodes of it. The search also draws from the global generator, not from pr.
	const s16 y = search_ground_level(ctx.seed(), v2s16(x, z), 4);
	result = v3s16(x, y, z);
	return y >= 1 && y >= ctx.block_min.Y && y <= ctx.block_max.Y;
}

bool wants_apples(u64 seed, v3s16 p)
{
	// The roll comes first, so the noise is computed for about one tree in five.
	if (myrand_range(0, 4) != 0)
		return false;
	return noise2d_octaves(0.01 * p.X + 0.5, 0.01 * p.Z + 0.5, noise_seed(seed, 342902), 3,
	                       0.45) > 0.2;
}

void grow_plant_on(BlockContext &ctx, v3s16 ground, s16 q, bool jungle)
{
	// q is the node actually found, while the height rules use the estimate ground.Y: dirt at 1 or
	// below grows papyrus, dirt or grass at 4 or above a tree, and sand at 4 or above a cactus.
	// Estimates of 2 and 3 grow nothing.
	const MapNode n = ctx.nodeAt(v3s16(ground.X, q, ground.Z));
	const v3s16 above(ground.X, q + 1, ground.Z);
	const bool dirt = is_content(n, ctx.ids.dirt);
	if (dirt && ground.Y <= 1) {
		place_papyrus(ctx.vm, above, ctx.ndef);
	} else if ((dirt || is_content(n, ctx.ids.legacy_grass)) && ground.Y >= 4) {
		if (jungle)
			place_jungle_tree(ctx.vm, above, ctx.ndef);
		else
			place_tree(ctx.vm, above, wants_apples(ctx.seed(), ground), ctx.ndef);
	} else if (is_content(n, ctx.ids.sand) && ground.Y >= 4) {
		place_cactus(ctx.vm, above, ctx.ndef);
	}
}

bool is_passable(const NodeIds &ids, const MapNode &n)
{
	const u16 c = n.getContent();
	return c == ids.air || c == ids.water || c == CONTENT_IGNORE;
}

void place_plants(BlockContext &ctx, s32 count, bool jungle)
{
	PseudoRandom pr(ctx.blockSeed());
	for (s32 i = 0; i < count; i++) {
		v3s16 ground;
		if (!pick_plant_column(ctx, pr, ground))
			continue;
		// Only the first solid node from the top is tried. If it is a leaf or trunk of an earlier
		// plant, nothing matches in grow_plant_on and this try ends.
		for (s16 q = ground.Y + 6; q >= ground.Y - 6; q--) {
			if (is_passable(ctx.ids, ctx.nodeAt(v3s16(ground.X, q, ground.Z))))
				continue;
			grow_plant_on(ctx, ground, q, jungle);
			break;
		}
	}
}

void place_jungle_grass(BlockContext &ctx, f32 total)
{
	const u16 junglegrass = legacy_id(ctx.ndef, "CONTENT_JUNGLEGRASS");
	// Seeded like place_plants, and both take the same two draws per try, so grass tries start
	// with the columns already used for trees.
	PseudoRandom pr(ctx.blockSeed());
	for (s32 i = 0; i < total; i++) {
		v3s16 ground;
		if (!pick_plant_column(ctx, pr, ground))
			continue;
		for (s16 q = ground.Y + 6; q >= ground.Y - 6; q--) {
			const v3s16 p(ground.X, q, ground.Z);
			if (!ctx.ndef->get(ctx.nodeAt(p)).is_ground_content)
				continue;
			const v3s16 above = p + v3s16(0, 1, 0);
			// Writes into air alone, which keeps trunks, leaves and water. The search ends here
			// whether or not grass was placed.
			if (ctx.vm.m_area.contains(above) &&
			    ctx.node(above).getContent() == CONTENT_AIR)
				ctx.node(above) = MapNode(junglegrass);
			break;
		}
	}
}

void place_vegetation(BlockContext &ctx)
{
	// Climate is sampled once, at column (8, 8) of the block, and applies to all of it.
	const v2s16 c(ctx.block_min.X + 8, ctx.block_min.Z + 8);
	const double humidity = humidity_at(ctx.seed(), c);
	const bool jungle = humidity > 0.75;
	// A density of 0.04 gives 10 tries, or 50 in a jungle; at humidity 0.8 those 50 lead to 200
	// tries for jungle grass.
	s32 count = (s32)(tree_density(ctx.seed(), c) * 256);
	if (jungle)
		count *= 5;
	place_plants(ctx, count, jungle);
	if (jungle)
		place_jungle_grass(ctx, (f32)count * (f32)humidity * 5.0f);
}

void estimate_depths(BlockContext &ctx)
{
	const v2s16 sector(ctx.data->block_pos.X, ctx.data->block_pos.Z);
	ctx.approx_ground = (s16)sector_ground_mean(ctx.seed(), sector);
	// Measured to the middle of the block, hence the 8. With a block spanning y -32 to -17 and
	// ground estimates of 10 lowest, 15 mean and 20 highest, approx_depth is 39, min_depth 27 and
	// max_depth 52.
	ctx.approx_depth = ctx.approx_ground - ctx.block_min.Y - 8;
	ctx.min_depth = (s16)sector_ground_min(ctx.seed(), sector) - ctx.block_max.Y;
	ctx.max_depth = (s16)sector_ground_max(ctx.seed(), sector) - ctx.block_min.Y;
}

void check_job(const BlockMakeJob *data)
{
	if (!data->vmanip)
		assertionFailed("data->vmanip", __FILE__, __LINE__, "mapgen::make_block");
	if (!data->nodedef)
		assertionFailed("data->nodedef", __FILE__, __LINE__, "mapgen::make_block");
}

void fill_box_face(VoxelManipulator &vm, v3s16 p, const MapNode &n)
{
	if (!vm.m_area.contains(p))
		return;
	const s32 i = vm.m_area.index(p);
	// Where rooms overlap, a new wall does not cut through space already dug or through air and
	// water that was there before.
	if (vm.m_flags[i] & DUNGEON_FLAGS)
		return;
	vm.m_data[i] = n;
}

// Whether every interior voxel of a room is inside the area and free of `bad`.
template <typename Bad>
bool room_interior_fits(const VoxelManipulator &vm, v3s16 roomsize, v3s16 roomplace, Bad bad)
{
	// Only the interior is checked, so walls may overlap other rooms or stick out of the area. An
	// interior voxel outside the area counts as a misfit.
	for (s16 z = 1; z < roomsize.Z - 1; z++)
		for (s16 y = 1; y < roomsize.Y - 1; y++)
			for (s16 x = 1; x < roomsize.X - 1; x++) {
				const v3s16 p = roomplace + v3s16(x, y, z);
				if (!vm.m_area.contains(p) || bad(vm.m_area.index(p)))
					return false;
			}
	return true;
}

v3s16 random_room_size(PseudoRandom &random)
{
	// Sizes include the walls: the interior is 2 to 6 nodes wide and 2 to 4 high.
	const s16 z = random.range(4, 8);
	const s16 y = random.range(4, 6);
	const s16 x = random.range(4, 8);
	return v3s16(x, y, z);
}

v3s16 room_center(v3s16 roomsize, v3s16 roomplace)
{
	// One node above the floor, where the walker stands.
	return roomplace + v3s16(roomsize.X / 2, 1, roomsize.Z / 2);
}

bool place_first_room(VoxelManipulator &vm, PseudoRandom &random, v3s16 &roomsize, v3s16 &roomplace)
{
	const v3s16 ext = vm.m_area.getExtent();
	// Too small for the largest room: the placement ranges would be empty.
	if (ext.X < 9 || ext.Y < 7 || ext.Z < 9)
		return false;
	for (s32 i = 0; i < 100; i++) {
		roomsize = random_room_size(random);
		const s16 z = random.range(0, ext.Z - roomsize.Z - 1);
		const s16 y = random.range(0, ext.Y - roomsize.Y - 1);
		const s16 x = random.range(0, ext.X - roomsize.X - 1);
		roomplace = vm.m_area.min_corner + v3s16(x, y, z);
		// Ignored nodes rule out a place, so the first room goes only where nodes are already
		// known. Later rooms, placed by seekRoomDoorPlace, do not have this condition.
		const bool fits = room_interior_fits(vm, roomsize, roomplace, [&](s32 idx) {
			return (vm.m_flags[idx] & DUNGEON_FLAG_INSIDE) ||
			       vm.m_data[idx].getContent() == CONTENT_IGNORE;
		});
		if (fits)
			return true;
	}
	return false;
}

// A leaf mask: one byte per offset of a box, x fastest, then y, then z.
class LeafMask
{
public:
	LeafMask(v3s16 min, v3s16 max) : m_area(min, max), m_bits(m_area.getVolume(), 0)
	{
		// A solid 3x3x3 core around the trunk's top is always present; random blobs widen it.
		setCube(v3s16(-1, -1, -1), 3);
	}
	void setCube(v3s16 from, s16 size)
	{
		for (s16 z = 0; z < size; z++)
			for (s16 y = 0; y < size; y++)
				for (s16 x = 0; x < size; x++) {
					const v3s16 p = from + v3s16(x, y, z);
					if (m_area.contains(p))
						m_bits[m_area.index(p)] = 1;
				}
	}
	// Unlike setCube, this does not check p, which must lie inside the mask's box.
	bool get(v3s16 p) const { return m_bits[m_area.index(p)] != 0; }
	const VoxelArea &area() const { return m_area; }

private:
	VoxelArea m_area;
	std::vector<u8> m_bits;
};

// `count` random 2x2x2 blobs with corners drawn z, y, x from the given ranges.
void add_leaf_blobs(LeafMask &mask, s32 count, s16 xz_min, s16 xz_max, s16 y_min, s16 y_max)
{
	for (s32 i = 0; i < count; i++) {
		const s16 z0 = myrand_range(xz_min, xz_max);
		const s16 y0 = myrand_range(y_min, y_max);
		const s16 x0 = myrand_range(xz_min, xz_max);
		mask.setCube(v3s16(x0, y0, z0), 2);
	}
}

void place_trunk(VoxelManipulator &vm, v3s16 p0, s16 height, u16 content)
{
	// Replaces whatever is there. The height includes p0, and the part outside the area is
	// dropped.
	for (s16 i = 0; i < height; i++)
		set_inside(vm, p0 + v3s16(0, i, 0), MapNode(content));
}

// Leaves only into air or ignore, and only inside the area. `pick` chooses the content.
template <typename Pick>
void place_leaves(VoxelManipulator &vm, v3s16 top, const LeafMask &mask, Pick pick)
{
	const VoxelArea &a = mask.area();
	for (s16 z = a.min_corner.Z; z <= a.max_corner.Z; z++)
		for (s16 y = a.min_corner.Y; y <= a.max_corner.Y; y++)
			for (s16 x = a.min_corner.X; x <= a.max_corner.X; x++) {
				const v3s16 offset(x, y, z);
				const v3s16 p = top + offset;
				if (!vm.m_area.contains(p))
					continue;
				const u16 c = vm.m_data[vm.m_area.index(p)].getContent();
				if ((c != CONTENT_AIR && c != CONTENT_IGNORE) || !mask.get(offset))
					continue;
				// pick runs only for a leaf that is really placed, so its random draws follow the
				// number of leaves.
				vm.setNode(p, MapNode(pick()));
			}
}

} // namespace

bool ground_test_from_noise(v3s16 p, u64 seed, double n)
{
	// Recomputes both column noises on each call; GroundProbe keeps them for repeated tests in one
	// column.
	return ground_from_shape(column_shape(seed, p.X, p.Z), p.Y, n);
}

bool ground_test(u64 seed, v3s16 p)
{
	return ground_test_from_noise(p, seed, noise3d_param(ground_spec(seed), p.X, p.Y, p.Z));
}

namespace
{
// ground_test down one column: its column terms are the same at every height.
struct GroundProbe {
	GroundProbe(u64 seed, v2s16 p2d_)
	    : p2d(p2d_), shape(column_shape(seed, p2d_.X, p2d_.Y)), spec(ground_spec(seed))
	{
	}

	bool test(s32 y) const
	{
		// Heights are cut to 16 bits for both the noise and the comparison, exactly as in first():
		// 40000 is tested as -25536. The two paths must keep the same cast to agree.
		return ground_from_shape(shape, (s16)y, noise3d_param(spec, p2d.X, (s16)y, p2d.Y));
	}

	// The first of the `count` heights from, from + step, ... whose test gives `wanted`.
	// Each test is pure, so testing past the answer changes nothing: the first height, most
	// often the answer, is tested alone and the rest four at a time.
	std::optional<s32> first(s32 from, s32 step, s32 count, bool wanted) const
	{
		if (count <= 0)
			return std::nullopt;
		if (test(from) == wanted)
			return from;
		// For count 6, offset 0 has been tested alone, 1 to 4 form a full group and 5 a group of
		// one. Lanes are checked in order, so the nearest match is returned.
		for (s32 m = 1; m < count; m += 4) {
			const s32 lanes = std::min<s32>(4, count - m);
			double x[4], y[4], z[4], n[4];
			for (s32 l = 0; l < lanes; l++) {
				x[l] = p2d.X;
				y[l] = (s16)(from + (m + l) * step);
				z[l] = p2d.Y;
			}
			noise3d_param_many(spec, x, y, z, lanes, n);
			for (s32 l = 0; l < lanes; l++)
				if (ground_from_shape(shape, (s16)y[l], n[l]) == wanted)
					return from + (m + l) * step;
		}
		return std::nullopt;
	}

	v2s16 p2d;
	ColumnShape shape;
	NoiseSpec spec;
};
} // namespace

s16 search_ground_level(u64 seed, v2s16 p2d, s16 precision)
{
	// The first entry is not searched with; it only sets the range of the first pass. The closing
	// 0 ends the loop.
	static const s32 steps[] = {31000, 100, 20, 4, 1, 0};
	// The start is random within half the precision, so repeated coarse searches of one column may
	// differ slightly.
	s32 level = myrand_range(-precision / 2, precision / 2);
	const GroundProbe probe(seed, p2d);
	// The test's result at the level, once known: a height is never tested twice.
	std::optional<bool> ground;
	s32 last_step = 0;
	for (u32 i = 1; steps[i] != 0 && precision <= steps[i]; i++) {
		const s32 s = steps[i];
		// Heights within twice the previous step: up from the level to the first that is
		// not ground, then down to the first that is.
		const s32 count = (2 * steps[i - 1] + s - 1) / s;
		// True when the level is ground or not yet tested. If it is known to be ground, the search
		// starts one step higher and covers one height fewer.
		if (ground != false) {
			const s32 known = ground.has_value() ? 1 : 0;
			const std::optional<s32> up =
			    probe.first(level + known * s, s, count - known, false);
			level = up.value_or(level);
			ground = !up.has_value();
		}
		if (ground == false) {
			// The level itself is known not to be ground, so the first height tried is one step
			// lower. If none is found, the level stays and is remembered as not ground.
			const std::optional<s32> down = probe.first(level - s, -s, count - 1, true);
			level = down.value_or(level);
			ground = down.has_value();
		}
		last_step = s;
	}
	// Takes the middle of the last step. Starting at 0 with ground up to y = 37 and precision 4,
	// the steps of 100, 20 and 4 leave level 0, 20 and 36, and the result is 38.
	return (s16)(level + last_step / 2);
}

double sector_ground_mean(u64 seed, v2s16 sector)
{
	const s16 x0 = sector.X * MAP_BLOCKSIZE;
	const s16 z0 = sector.Y * MAP_BLOCKSIZE;
	const s16 x1 = x0 + MAP_BLOCKSIZE - 1;
	const s16 z1 = z0 + MAP_BLOCKSIZE - 1;
	// The four corners and the centre; the factor 0.2 below turns their sum into the mean.
	const v2s16 points[5] = {v2s16(x0, z0), v2s16(x0, z1), v2s16(x1, z1), v2s16(x1, z0),
	                         v2s16(x0 + 8, z0 + 8)};
	double sum = 0;
	for (const v2s16 &p : points)
		sum += search_ground_level(seed, p, 4);
	return sum * 0.2;
}

double sector_ground_min(u64 seed, v2s16 sector)
{
	return sector_fold(seed, sector, 4, 31000,
	                   [](double a, double b) { return std::min(a, b); });
}

double sector_ground_max(u64 seed, v2s16 sector)
{
	// Precision 1 searches down to single nodes, finer than the 4 used for the minimum and the
	// mean.
	return sector_fold(seed, sector, 1, -31000,
	                   [](double a, double b) { return std::max(a, b); });
}

bool has_beach(u64 seed, v2s16 p2d)
{
	return beach_from(column_noise(seed, BEACH_FIELD, p2d));
}

double tree_density(u64 seed, v2s16 p2d)
{
	const double v = column_noise(seed, 2, p2d, 0.008f, 4, 0.66);
	if (v < -0.39)
		return 0;
	// Rises in a straight line from 0 at v = -0.39 to 0.04 at v = 1; v = 0.305 gives 0.02.
	return 0.04 * (v + 0.39) / 1.39;
}

double humidity_at(u64 seed, v2s16 p2d)
{
	const double v = (column_noise(seed, 72384, p2d, 0.002f, 4, 0.66) + 1.0) / 2.0;
	// Summed octaves can leave the range -1 to 1, so the result is clamped. The jungle limit of
	// 0.75 corresponds to noise of 0.5.
	return std::min(1.0, std::max(0.0, v));
}

void make_block(BlockMakeJob *data)
{
	if (data->no_op)
		return;
	check_job(data);
	BlockContext ctx(data);
	// Every pass indexes the 3x3x3 area directly; a prepared job already covers it.
	ctx.vm.addArea(VoxelArea(ctx.area_min, ctx.area_max));
	estimate_depths(ctx);
	// The block's bottom lies more than 20 nodes above the highest ground estimate, so it gets air
	// or water and no later pass.
	if (ctx.max_depth < -20) {
		fill_high_block(ctx);
		return;
	}
	// Minerals and soil only turn stone into something else, and draw only where they
	// find stone.
	if (generate_terrain(ctx, ctx.min_depth > 40)) {
		// Must come before the ores, which sample these buffers too.
		fill_soil_noise(ctx);
		place_minerals(ctx);
		place_soil_and_lava(ctx);
	}
	if (wants_dungeon(ctx))
		make_dungeon(ctx);
	maybe_place_rare_structure(ctx);
	queue_water_surfaces(ctx);
	// Cover and plants are for blocks near the surface. This leaves out blocks whose top is 5 or
	// more below the lowest estimate, or whose bottom is 5 or more above the highest.
	if (ctx.min_depth >= 5 || ctx.max_depth <= -5)
		return;
	// Before the plants, since they pick their kind from the dirt, grass or sand found on the
	// surface.
	cover_surface(ctx);
	place_vegetation(ctx);
}

void fill_box(VoxelManipulator &vmanip, v3s16 place, v3s16 size, u8 avoid_flags, MapNode n,
              u8 or_flags)
{
	for (s16 z = 0; z < size.Z; z++)
		for (s16 y = 0; y < size.Y; y++)
			for (s16 x = 0; x < size.X; x++) {
				const v3s16 p = place + v3s16(x, y, z);
				if (!vmanip.m_area.contains(p))
					continue;
				const s32 i = vmanip.m_area.index(p);
				// An avoided voxel keeps both its node and its flags.
				if (vmanip.m_flags[i] & avoid_flags)
					continue;
				vmanip.m_flags[i] |= or_flags;
				vmanip.m_data[i] = n;
			}
}

void cut_doorway(VoxelManipulator &vmanip, v3s16 place, const INodeDefManager *nodedef)
{
	// Avoids nothing, so it cuts through walls and rock alike. The inside flag then keeps later
	// walls from closing the opening.
	fill_box(vmanip, place, v3s16(1, 2, 1), 0, MapNode(legacy_id(nodedef, "CONTENT_AIR")),
	         DUNGEON_FLAG_INSIDE);
}

void build_room(VoxelManipulator &vmanip, v3s16 roomsize, v3s16 roomplace,
                const INodeDefManager *nodedef)
{
	const MapNode cobble(legacy_id(nodedef, "CONTENT_COBBLE"));
	const v3s16 last = roomsize - v3s16(1, 1, 1);
	for (s16 z = 0; z < roomsize.Z; z++)
		for (s16 y = 0; y < roomsize.Y; y++) {
			fill_box_face(vmanip, roomplace + v3s16(0, y, z), cobble);
			fill_box_face(vmanip, roomplace + v3s16(last.X, y, z), cobble);
		}
	for (s16 x = 0; x < roomsize.X; x++)
		for (s16 y = 0; y < roomsize.Y; y++) {
			fill_box_face(vmanip, roomplace + v3s16(x, y, 0), cobble);
			fill_box_face(vmanip, roomplace + v3s16(x, y, last.Z), cobble);
		}
	for (s16 x = 0; x < roomsize.X; x++)
		for (s16 z = 0; z < roomsize.Z; z++) {
			fill_box_face(vmanip, roomplace + v3s16(x, 0, z), cobble);
			fill_box_face(vmanip, roomplace + v3s16(x, last.Y, z), cobble);
		}
	// Digs out the interior even where it was marked, then marks it so that later walls and rooms
	// stay clear of it.
	fill_box(vmanip, roomplace + v3s16(1, 1, 1), roomsize - v3s16(2, 2, 2), 0,
	         MapNode(legacy_id(nodedef, "CONTENT_AIR")), DUNGEON_FLAGS);
}

void build_dungeon(VoxelManipulator &vmanip, PseudoRandom &random, const INodeDefManager *nodedef)
{
	v3s16 roomsize, roomplace;
	if (!place_first_room(vmanip, random, roomsize, roomplace))
		return;
	const s32 rooms = random.range(2, 7);
	v3s16 last_center = room_center(roomsize, roomplace);
	// Shares the generator with the rest of the dungeon, so the walker's steps shift the draws
	// that follow.
	RoomWalker walker(vmanip, last_center, random, nodedef);
	for (s32 i = 0; i < rooms; i++) {
		build_room(vmanip, roomsize, roomplace, nodedef);
		const v3s16 center = room_center(roomsize, roomplace);
		// No corridor leaves the last room.
		if (i == rooms - 1)
			break;
		// Two times in three the walk starts from the remembered centre, which gives branches;
		// otherwise the newest room becomes the remembered one.
		if (random.range(0, 2) != 0) {
			walker.setPos(last_center);
		} else {
			walker.setPos(center);
			last_center = center;
		}
		walker.setDir(random_axis_dir(random));

		v3s16 doorplace, doordir;
		// Without a place for a door the dungeon ends with the rooms built so far.
		if (!walker.seekDoorPlace(doorplace, doordir))
			return;
		// Either the door is cut here, or the corridor starts one node back in the open and its
		// first step goes through the wall.
		if (random.next() % 2 == 0)
			cut_doorway(vmanip, doorplace, nodedef);
		else
			doorplace -= doordir;

		v3s16 corridor_end, corridor_dir;
		dig_corridor(vmanip, doorplace, doordir, corridor_end, corridor_dir, random,
		             nodedef);

		roomsize = random_room_size(random);
		walker.setPos(corridor_end);
		walker.setDir(corridor_dir);
		if (!walker.seekRoomDoorPlace(roomsize, doorplace, doordir, roomplace))
			return;
		// Either a door is cut in the shared wall, or the next room moves one node toward the
		// corridor, so that its interior takes in the door position and opens directly.
		if (random.next() % 2 == 0)
			cut_doorway(vmanip, doorplace, nodedef);
		else
			roomplace -= doordir;
	}
}

namespace
{
// 0 for a flat corridor, else +1 or -1 per step; a stair needs a part of three or more.
s16 draw_stairs(PseudoRandom &random, s32 partlength)
{
	if (random.next() % 2 != 0 || partlength < 3)
		return 0;
	return random.next() % 2 ? 1 : -1;
}
} // namespace

void dig_corridor(VoxelManipulator &vmanip, v3s16 doorplace, v3s16 doordir, v3s16 &result_place,
                  v3s16 &result_dir, PseudoRandom &random, const INodeDefManager *nodedef)
{
	const MapNode cobble(legacy_id(nodedef, "CONTENT_COBBLE"));
	cut_doorway(vmanip, doorplace, nodedef);
	v3s16 p0 = doorplace;
	v3s16 dir = doordir;
	const s32 length = random.range(1, 13);
	s32 partlength = random.range(1, 13);
	s32 partcount = 0;
	s16 stairs = draw_stairs(random, partlength);
	for (s32 i = 0; i < length; i++) {
		v3s16 p = p0 + dir;
		// The first step of each part stays level, so a stair begins one node after a turn.
		if (partcount != 0)
			p.Y += stairs;
		// Both nodes of the passage must lie in the area. Otherwise the corridor turns and
		// reverses its slope, which uses up one step of the length without digging.
		if (!vmanip.m_area.contains(p) || !vmanip.m_area.contains(p + v3s16(0, 1, 0))) {
			dir = turn_quarter_xz(dir, random.next() % 2);
			stairs = -stairs;
			partcount = 0;
			partlength = random.range(1, length);
			continue;
		}
		const s16 height = stairs != 0 ? 5 : 4;
		// The shell goes in first and the passage is cut through it after. Stairs get a shell one
		// node higher.
		fill_box(vmanip, p - v3s16(1, 1, 1), v3s16(3, height, 3), DUNGEON_FLAGS, cobble, 0);
		cut_doorway(vmanip, p, nodedef);
		// Opens the previous column at the new height too; without it a step up would meet rock at
		// head height.
		if (stairs != 0)
			cut_doorway(vmanip, p - dir, nodedef);
		p0 = p;
		if (++partcount >= partlength) {
			partcount = 0;
			dir = maybe_turn(random, dir);
			partlength = random.range(1, length);
			stairs = draw_stairs(random, partlength);
		}
	}
	// The direction may already include a turn made after the last step, so the walker continues
	// that way.
	result_place = p0;
	result_dir = dir;
}

void place_rare_structure(VoxelManipulator &vmanip, PseudoRandom &random,
                          const INodeDefManager *nodedef)
{
	static const struct {
		v3s16 dir;
		u8 facing;
	} heads[4] = {
	    {v3s16(1, 0, 0), 3}, {v3s16(-1, 0, 0), 1}, {v3s16(0, 0, 1), 2}, {v3s16(0, 0, -1), 0}};
	const auto &head = heads[random.range(0, 3)];
	// With a three-block area this puts the head inside the central block; the trail may run into
	// a neighbour.
	const s16 z = 16 + random.range(0, 15);
	const s16 y = 16 + random.range(0, 15);
	const s16 x = 16 + random.range(0, 15);
	v3s16 p = vmanip.m_area.min_corner + v3s16(x, y, z);
	set_inside(vmanip, p, MapNode(legacy_id(nodedef, "CONTENT_NC"), head.facing));
	const MapNode trail(legacy_id(nodedef, "CONTENT_NC_RB"));
	const s32 length = random.range(3, 15);
	for (s32 i = 0; i < length; i++) {
		// Moves before writing, so the trail starts behind the head and does not overwrite it.
		p -= head.dir;
		set_inside(vmanip, p, trail);
	}
}

v3s16 random_axis_dir(PseudoRandom &random)
{
	const bool along_x = random.next() % 2 == 0;
	const s16 sign = random.next() % 2 == 0 ? 1 : -1;
	return along_x ? v3s16(sign, 0, 0) : v3s16(0, 0, sign);
}

v3s16 turn_quarter_xz(v3s16 dir, int t)
{
	// From +x, t = 0 turns to -z and other values to +z. The y part is kept.
	if (t == 0)
		return v3s16(dir.Z, dir.Y, -dir.X);
	return v3s16(-dir.Z, dir.Y, dir.X);
}

v3s16 maybe_turn(PseudoRandom &random, v3s16 dir)
{
	const s32 r = random.range(0, 2);
	if (r == 0)
		return dir;
	return turn_quarter_xz(dir, r == 1 ? 0 : 1);
}

// Keeps references to the manipulator and the generator, which must outlive the walker. The
// direction is zero until one is set or drawn.
RoomWalker::RoomWalker(VoxelManipulator &vmanip, v3s16 pos, PseudoRandom &random,
                       const INodeDefManager *nodedef)
    : m_vmanip(vmanip), m_pos(pos), m_dir(0, 0, 0), m_random(random),
      m_air(legacy_id(nodedef, "CONTENT_AIR")), m_cobble(legacy_id(nodedef, "CONTENT_COBBLE"))
{
}

bool RoomWalker::seekDoorPlace(v3s16 &result_place, v3s16 &result_dir)
{
	const v3s16 up(0, 1, 0);
	auto is = [&](v3s16 p, u16 c) { return m_vmanip.nodeOrIgnore(p).getContent() == c; };
	for (u32 i = 0; i < 100; i++) {
		v3s16 p = m_pos + m_dir;
		const v3s16 p1 = p + up;
		// Tries 0, 4, 8 and so on only pick a new direction, so the walk opens with a fresh one
		// and at most 75 of the 100 tries can move.
		if (!m_vmanip.m_area.contains(p) || !m_vmanip.m_area.contains(p1) || i % 4 == 0) {
			randomizeDir();
			continue;
		}
		// Cobble at both foot and head height is a wall that can hold a door. The walker stays in
		// front of it, and a later call goes on from there.
		if (is(p, m_cobble) && is(p1, m_cobble)) {
			result_place = p;
			result_dir = m_dir;
			randomizeDir();
			return true;
		}
		// Climbs one node when cobble blocks the feet but two air nodes lie above; the next test
		// goes down one in the mirrored case. This lets the walker follow corridor stairs.
		if (is(p, m_cobble) && is(p + up, m_air) && is(p + up * 2, m_air))
			p += up;
		if (is(p + up, m_cobble) && is(p, m_air) && is(p - up, m_air))
			p -= up;
		// Positions outside the area read as ignore, so they fail this test like solid nodes.
		if (!is(p, m_air) || !is(p + up, m_air)) {
			randomizeDir();
			continue;
		}
		m_pos = p;
	}
	return false;
}

bool RoomWalker::seekRoomDoorPlace(v3s16 roomsize, v3s16 &result_doorplace, v3s16 &result_doordir,
                                   v3s16 &result_roomplace)
{
	for (u32 i = 0; i < 30; i++) {
		v3s16 d, r;
		if (!seekDoorPlace(d, r))
			continue;
		v3s16 roomplace;
		// Puts the door in the wall facing the corridor, with the floor one below it. The sideways
		// range keeps it off the corners: width 4 always gives offset 2, width 8 gives 2 to 6. The
		// results are written only when the interior fits.
		if (r == v3s16(1, 0, 0))
			roomplace = d + v3s16(0, -1, m_random.range(-roomsize.Z + 2, -2));
		else if (r == v3s16(-1, 0, 0))
			roomplace =
			    d + v3s16(-roomsize.X + 1, -1, m_random.range(-roomsize.Z + 2, -2));
		else if (r == v3s16(0, 0, 1))
			roomplace = d + v3s16(m_random.range(-roomsize.X + 2, -2), -1, 0);
		else
			roomplace =
			    d + v3s16(m_random.range(-roomsize.X + 2, -2), -1, -roomsize.Z + 1);
		const bool fits = room_interior_fits(m_vmanip, roomsize, roomplace, [&](s32 idx) {
			return (m_vmanip.m_flags[idx] & DUNGEON_FLAG_INSIDE) != 0;
		});
		if (fits) {
			result_doorplace = d;
			result_doordir = r;
			result_roomplace = roomplace;
			return true;
		}
	}
	return false;
}

void place_tree(VoxelManipulator &vmanip, v3s16 p0, bool is_apple_tree,
                const INodeDefManager *nodedef)
{
	const u16 tree = legacy_id(nodedef, "CONTENT_TREE");
	const u16 leaves = legacy_id(nodedef, "CONTENT_LEAVES");
	const u16 apple = legacy_id(nodedef, "CONTENT_APPLE");
	const s16 height = myrand_range(4, 5);
	place_trunk(vmanip, p0, height, tree);
	const v3s16 top = p0 + v3s16(0, height - 1, 0);
	// Sized so the blobs fit exactly: corners run up to 1 and each blob adds one more node,
	// reaching 2.
	LeafMask mask(v3s16(-2, -1, -2), v3s16(2, 2, 2));
	add_leaf_blobs(mask, 7, -2, 1, -1, 1);
	place_leaves(vmanip, top, mask, [&]() {
		// Drawn for ordinary trees too, so both kinds use one draw per leaf; in an apple tree
		// about one leaf in ten becomes an apple.
		const s32 r = myrand_range(0, 99);
		return is_apple_tree && r < 10 ? apple : leaves;
	});
}

void place_jungle_tree(VoxelManipulator &vmanip, v3s16 p0, const INodeDefManager *nodedef)
{
	const u16 jungletree = legacy_id(nodedef, "CONTENT_JUNGLETREE");
	const u16 leaves = legacy_id(nodedef, "CONTENT_LEAVES");
	for (s16 x = -1; x <= 1; x++)
		for (s16 z = -1; z <= 1; z++) {
			// Roots around the trunk: about a third of the nine positions stay empty. The trunk is
			// placed afterwards, so its own base is always filled.
			if (myrand_range(0, 2) == 0)
				continue;
			const v3s16 below = p0 + v3s16(x, -1, z);
			// A root drops by one node where there is air below, which closes gaps on uneven
			// ground.
			const bool open =
			    vmanip.m_area.contains(below) &&
			    vmanip.m_data[vmanip.m_area.index(below)] == MapNode(CONTENT_AIR);
			set_inside(vmanip, open ? below : p0 + v3s16(x, 0, z), MapNode(jungletree));
		}
	const s16 height = myrand_range(8, 12);
	place_trunk(vmanip, p0, height, jungletree);
	const v3s16 top = p0 + v3s16(0, height - 1, 0);
	LeafMask mask(v3s16(-3, -2, -3), v3s16(3, 2, 3));
	add_leaf_blobs(mask, 30, -3, 2, -2, 1);
	place_leaves(vmanip, top, mask, [&]() { return leaves; });
}

void place_papyrus(VoxelManipulator &vmanip, v3s16 p0, const INodeDefManager *nodedef)
{
	place_trunk(vmanip, p0, myrand_range(2, 3), legacy_id(nodedef, "CONTENT_PAPYRUS"));
}

void place_cactus(VoxelManipulator &vmanip, v3s16 p0, const INodeDefManager *nodedef)
{
	place_trunk(vmanip, p0, 3, legacy_id(nodedef, "CONTENT_CACTUS"));
}

} // namespace mapgen
