/*
 * Checks how block modifier rules get their start timers and trigger chances, and how a
 * BlockModifierRun prepares them and applies them to a block. The constructor's last argument
 * selects the mode: true advances the rules' timers and takes those that are due, false derives
 * the chance from the elapsed time and leaves the timers alone. The fixture supplies a block full
 * of dirt, and RecordingRule logs its calls. A triggered node produces two calls, first without
 * and then with object counts, which is why expected call counts carry a factor of 2.
 */
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "environment/blockmodifierrun.h"
#include "environment/serverenvironment.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "support/envworld.h"
#include "support/recordingrule.h"
#include "util/utility.h"

namespace
{

TEST(ABMWithStateTest, TimerStartsWithinHalfAnIntervalEitherWay)
{
	struct Case {
		float interval;
		int lo, hi;
	};
	// The bound is half the interval cut to a whole number, so 1 s leaves just 0. For 200 s it is
	// 60 instead of 100.
	const Case cases[] = {
	    {2.0f, -1, 1}, {10.0f, -5, 5}, {1.0f, 0, 0}, {0.0f, 0, 0}, {200.0f, -60, 60}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.interval);
		RecordingRule rule({"dirt"}, c.interval, 1);
		mysrand(7);
		const int expected = myrand_range(c.lo, c.hi);
		// Reseeding makes the constructor repeat the draw just taken, so the timer must equal it
		// exactly.
		mysrand(7);
		EXPECT_EQ(ABMWithState(&rule).timer, (float)expected);
		// The extremes start swapped so that any draw narrows them; after 500 draws both ends of
		// the range must have turned up.
		int seen_lo = c.hi, seen_hi = c.lo;
		for (int i = 0; i < 500; i++) {
			const int t = (int)ABMWithState(&rule).timer;
			seen_lo = std::min(seen_lo, t);
			seen_hi = std::max(seen_hi, t);
		}
		EXPECT_EQ(seen_lo, c.lo);
		EXPECT_EQ(seen_hi, c.hi);
	}
}

TEST(EffectiveChanceTest, RegularAndCatchUpChances)
{
	struct Case {
		u32 chance;
		float interval;
		float elapsed;
		s32 expected;
	};
	// With n = elapsed / interval, the results fit 1 / (1 - (1 - 1/chance)^n) cut to a whole
	// number. For 200 over half an interval that is 1 / 0.002503 = 399.5, so 399; over ten
	// intervals it is 20.45, so 20. Rounding before the cut makes some single intervals come out
	// one lower, such as 20 as 19. A chance of 0 gives 1.
	const Case cases[] = {
	    {200, 2, 2, 200},  {200, 2, 1, 399},  {200, 2, 4, 100},   {200, 2, 20, 20},
	    {200, 2, 3600, 1}, {20, 2, 2, 19},    {20, 2, 1, 39},     {200, 10, 10, 200},
	    {200, 10, 5, 399}, {1000, 2, 2, 999}, {1000, 2, 1, 1999}, {1000, 2, 60, 33},
	    {50, 10, 10, 50},  {50, 10, 20, 25},  {0, 2, 2, 1},       {0, 2, 20, 1},
	    {1, 2, 2, 1},      {3, 2, 2, 2},      {5, 2, 2, 4},       {10, 2, 2, 9},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.chance << " over " << c.elapsed << " s");
		EXPECT_EQ(effectiveTriggerChance(c.chance, c.elapsed / c.interval), c.expected);
	}
	// A tiny fraction of an interval would need an astronomic chance; it is capped.
	EXPECT_EQ(effectiveTriggerChance(4000000000u, 1e-6f), 2147483647);
}

class BlockModifierRunTest : public ::testing::Test
{
protected:
	BlockModifierRunTest() { dirt_block = world.addBlock(v3s16(0, 0, 0), world.node("dirt")); }

	ServerEnvironment *env() { return &world.env(); }
	// Gives the first rule listed for the node. The result refers into the run's list, so callers
	// pass a named run that outlives it.
	const BlockModifierRun::PreparedModifier &prepared(BlockModifierRun &run, const char *name)
	{
		const auto *list = run.modifiersFor(world.id(name));
		EXPECT_NE(list, nullptr);
		return list->front();
	}

	EnvWorld world;
	MapBlock *dirt_block;
	std::vector<RecordingRule::Call> calls;
};

TEST_F(BlockModifierRunTest, RunsPrepareTheTableFromTimersOrElapsedTime)
{
	RecordingRule grass({"dirt"}, 2.0f, 200);
	std::vector<ABMWithState> abms{ABMWithState(&grass)};

	// A timer starting at 0 is due every second regular run, one starting at 1 at once.
	abms[0].timer = 0;
	std::vector<bool> due;
	// With a 2 s interval the timer goes from 0 to 1, not due, then to 2, which is due and takes
	// it back to 0.
	for (int i = 0; i < 4; i++)
		due.push_back(!BlockModifierRun(abms, 1.0f, env(), true).empty());
	EXPECT_EQ(due, (std::vector<bool>{false, true, false, true}));
	abms[0].timer = 1;
	BlockModifierRun regular(abms, 1.0f, env(), true);
	// A rule that is due counts as one full interval, so its chance stays 200.
	EXPECT_EQ(prepared(regular, "dirt").chance, 200);
	EXPECT_EQ(abms[0].timer, 0.0f);

	// Without timers the elapsed time decides the chance and the timer stays.
	abms[0].timer = 0.5f;
	BlockModifierRun catch_up(abms, 20.0f, env(), false);
	// 20 s are ten intervals of 2 s, which brings the chance from 200 down to 20.
	EXPECT_EQ(prepared(catch_up, "dirt").chance, 20);
	EXPECT_EQ(abms[0].timer, 0.5f);
	// So short a time prepares no rule at all.
	EXPECT_TRUE(BlockModifierRun(abms, 0.0009f, env(), false).empty());
}

TEST_F(BlockModifierRunTest, UndefinedNamesContributeNothing)
{
	RecordingRule undefined({"no_such_node"}, 1.0f, 1, &calls);
	RecordingRule partly({"dirt", "no_such_node"}, 1.0f, 1);
	partly.neighbors = {"no_such_node", "stone"};
	std::vector<ABMWithState> abms{ABMWithState(&undefined), ABMWithState(&partly)};
	BlockModifierRun run(abms, 1.0f, env(), false);
	const auto *dirt_list = run.modifiersFor(world.id("dirt"));
	ASSERT_NE(dirt_list, nullptr);
	ASSERT_EQ(dirt_list->size(), 1u);
	EXPECT_EQ(dirt_list->front().abm, &partly);
	// Just the defined neighbour remains; the unknown name is not turned into a requirement.
	EXPECT_EQ(dirt_list->front().required_neighbors, std::set<u16>{world.id("stone")});
	// An unknown name must not end up under CONTENT_IGNORE either, or the rule would run on ignore
	// nodes.
	EXPECT_EQ(run.modifiersFor(CONTENT_IGNORE), nullptr);

	std::vector<ABMWithState> only_undefined{ABMWithState(&undefined)};
	BlockModifierRun nothing(only_undefined, 1.0f, env(), false);
	EXPECT_TRUE(nothing.empty());
	// Applying an empty run is allowed and calls nothing.
	nothing.apply(dirt_block);
	EXPECT_TRUE(calls.empty());
}

TEST_F(BlockModifierRunTest, EveryRuleSeesTheNodeAsReadInNodeOrder)
{
	std::vector<RecordingRule::Call> second_calls;
	RecordingRule first({"dirt"}, 1.0f, 1, &calls);
	RecordingRule second({"dirt"}, 1.0f, 1, &second_calls);
	const u16 stone = world.id("stone");
	// The first rule turns the node to stone before the second gets its turn, yet the second must
	// still be told dirt.
	first.effect = [&](ServerEnvironment *e, v3s16 p) {
		e->getMap().setNode(p, MapNode(stone));
	};
	std::vector<ABMWithState> abms{ABMWithState(&first), ABMWithState(&second)};
	BlockModifierRun(abms, 1.0f, env(), false).apply(dirt_block);

	// A chance of 1 triggers on each of the 16 * 16 * 16 = 4096 nodes.
	ASSERT_EQ(calls.size(), 2u * 4096);
	ASSERT_EQ(second_calls.size(), 2u * 4096);
	EXPECT_FALSE(calls[0].with_counts);
	EXPECT_TRUE(calls[1].with_counts);
	const v3s16 expected_order[] = {v3s16(0, 0, 0), v3s16(0, 0, 1), v3s16(0, 0, 15),
	                                v3s16(0, 1, 0)};
	// Z runs fastest, then Y, then X, so node 16 is (0,1,0). The index is doubled below because
	// each node logs two calls.
	const size_t indexes[] = {0, 1, 15, 16};
	for (size_t i = 0; i < 4; i++)
		EXPECT_EQ(second_calls[2 * indexes[i]].p, expected_order[i]);
	EXPECT_EQ(second_calls.back().p, v3s16(15, 15, 15));
	for (const RecordingRule::Call &c : second_calls)
		ASSERT_EQ(c.content, world.id("dirt"));
	EXPECT_EQ(dirt_block->getNodeNoCheck(7, 7, 7).getContent(), stone);
}

TEST_F(BlockModifierRunTest, RequiredNeighboursAreLookedUpAcrossBlocks)
{
	RecordingRule rule({"dirt"}, 1.0f, 1, &calls);
	rule.neighbors = {"air"};
	std::vector<ABMWithState> abms{ABMWithState(&rule)};

	// The neighbours outside this block are not loaded and read as IGNORE.
	BlockModifierRun(abms, 1.0f, env(), false).apply(dirt_block);
	EXPECT_TRUE(calls.empty());

	dirt_block->setNodeNoCheck(0, 0, 0, world.node("air"));
	BlockModifierRun(abms, 1.0f, env(), false).apply(dirt_block);
	// Diagonals count as neighbours: the air node sits in the block's corner, where the 2 * 2 * 2
	// nodes around it inside the block leave 7 of dirt.
	EXPECT_EQ(calls.size(), 2u * 7);

	calls.clear();
	// Filling the corner again leaves the block at X -1 as the only source of air, so just the 16
	// * 16 nodes with X = 0 qualify.
	dirt_block->setNodeNoCheck(0, 0, 0, world.node("dirt"));
	world.addBlock(v3s16(-1, 0, 0), world.node("air"));
	BlockModifierRun(abms, 1.0f, env(), false).apply(dirt_block);
	EXPECT_EQ(calls.size(), 2u * 256);
	for (const RecordingRule::Call &c : calls)
		ASSERT_EQ(c.p.X, 0);
}

TEST_F(BlockModifierRunTest, CountsAreTheBlocksObjectsAndThoseAround)
{
	StaticObject obj(2, v3f(0, 0, 0), "");
	// A nonzero id files the object as active and 0 as stored, so this block has two active and
	// one stored.
	dirt_block->m_static_objects.insert(5, obj);
	dirt_block->m_static_objects.insert(6, obj);
	dirt_block->m_static_objects.insert(0, obj);
	MapBlock *neighbour = world.addBlock(v3s16(1, 1, -1), world.node("air"));
	for (int i = 0; i < 3; i++)
		neighbour->m_static_objects.insert(0, obj);
	// Two blocks away, so outside the surroundings that are counted.
	MapBlock *far = world.addBlock(v3s16(2, 0, 0), world.node("air"));
	far->m_static_objects.insert(0, obj);

	RecordingRule rule({"dirt"}, 1.0f, 1, &calls);
	std::vector<ABMWithState> abms{ABMWithState(&rule)};
	BlockModifierRun(abms, 1.0f, env(), false).apply(dirt_block);
	ASSERT_FALSE(calls.empty());
	// The second call is the one that carries counts. `active` takes the block's own two; `wider`
	// adds its stored one and the three of the diagonal neighbour, which makes 6.
	EXPECT_EQ(calls[1].active, 2u);
	EXPECT_EQ(calls[1].wider, 6u);
}

TEST_F(BlockModifierRunTest, AChanceAboveTheGeneratorsRangeHitsOnlyItsZero)
{
	RecordingRule rare({"dirt"}, 1.0f, 40000, &calls);
	std::vector<ABMWithState> abms{ABMWithState(&rare)};
	// A seed whose next 4096 draws hold a 0, and where they are.
	std::vector<v3s16> expected;
	u32 seed = 1;
	for (; expected.empty(); seed++) {
		mysrand(seed);
		for (int i = 0; i < 4096; i++)
			if (myrand() == 0)
				expected.push_back(v3s16(i / 256, (i / 16) % 16, i % 16));
	}
	BlockModifierRun run(abms, 1.0f, env(), false);
	// Above the generator's largest value no draw but 0 is a multiple of the chance.
	EXPECT_GT(prepared(run, "dirt").chance, 32767);
	// The loop raised the seed once more after the hit, hence the minus one. Seeding comes after
	// the run is prepared, so that the block's nodes take exactly the draws searched above.
	mysrand(seed - 1);
	run.apply(dirt_block);
	std::vector<v3s16> hits;
	for (const RecordingRule::Call &c : calls)
		if (!c.with_counts)
			hits.push_back(c.p);
	EXPECT_EQ(hits, expected);
}

} // namespace
