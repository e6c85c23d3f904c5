/*
 * Measures node definition look-up, construction, encoding and decoding, and the translation of
 * legacy nodes. Every benchmark except the bare construction and the two legacy ones starts from a
 * DefinedManager, whose ids also feed mixedBlock. Look-up and translation are each paired with a
 * cheaper loop over identical input, and main compares the pairs by name, so a renamed benchmark
 * must be renamed there too.
 */
#include <memory>
#include <sstream>
#include <vector>

#include <benchmark/benchmark.h>

#include "content/legacy_content.h"
#include "content/nodedef.h"
#include "map/mapnode.h"
#include "ratio_reporter.h"
#include "util/log.h"

namespace
{
const int BLOCK_NODES = 4096;

// Ids spread over both ranges, in a fixed pseudo-random order.
std::vector<MapNode> mixedBlock(const std::vector<u16> &ids)
{
	std::vector<MapNode> nodes;
	u32 state = 12345;
	for (int i = 0; i < BLOCK_NODES; i++) {
		state = state * 1103515245 + 12345;
		nodes.push_back(MapNode(ids[(state >> 16) % ids.size()], state & 0xff));
	}
	return nodes;
}

struct DefinedManager {
	std::unique_ptr<CNodeDefManager> ndef{new CNodeDefManager()};
	std::vector<u16> ids;

	explicit DefinedManager(int count)
	{
		for (int i = 0; i < count; i++) {
			ContentFeatures f;
			f.name = "node" + std::to_string(i);
			f.drawtype = i % 5 == 0 ? NDT_TORCHLIKE : NDT_NORMAL;
			f.setAllTextures("texture" + std::to_string(i) + ".png");
			// Light runs from 0 to 14, so the summed look-ups depend on which record was found.
			f.light_source = i % 15;
			ids.push_back(ndef->set(f.name, f));
		}
	}
};

void BM_GetByMapNode(benchmark::State &state)
{
	DefinedManager m(100);
	const INodeDefManager *ndef = m.ndef.get();
	const std::vector<MapNode> nodes = mixedBlock(m.ids);
	for (auto _ : state) {
		u32 sum = 0;
		for (const MapNode &n : nodes)
			sum += ndef->get(n).light_source;
		benchmark::DoNotOptimize(sum);
	}
	state.SetItemsProcessed(state.iterations() * BLOCK_NODES);
}
BENCHMARK(BM_GetByMapNode);

void BM_PlainArrayByMapNode(benchmark::State &state)
{
	DefinedManager m(100);
	std::vector<ContentFeatures> records(MAX_CONTENT + 1);
	// The loop ends only while MAX_CONTENT is below 65535; at that value the u16 counter would
	// wrap to 0.
	for (u16 id = 0; id <= MAX_CONTENT; id++)
		records[id] = m.ndef->get(id);
	const std::vector<MapNode> nodes = mixedBlock(m.ids);
	for (auto _ : state) {
		u32 sum = 0;
		for (const MapNode &n : nodes)
			sum += records[n.getContent()].light_source;
		benchmark::DoNotOptimize(sum);
	}
	state.SetItemsProcessed(state.iterations() * BLOCK_NODES);
}
BENCHMARK(BM_PlainArrayByMapNode);

void BM_ConstructManager(benchmark::State &state)
{
	// Destruction falls inside the timed loop as well.
	for (auto _ : state) {
		std::unique_ptr<CNodeDefManager> ndef(new CNodeDefManager());
		benchmark::DoNotOptimize(ndef.get());
	}
}
BENCHMARK(BM_ConstructManager)->Unit(benchmark::kMillisecond);

void BM_EncodeNodeSet(benchmark::State &state)
{
	DefinedManager m(state.range(0));
	size_t bytes = 0;
	for (auto _ : state) {
		std::ostringstream os(std::ios::binary);
		m.ndef->serialize(os);
		bytes = os.str().size();
	}
	state.counters["bytes"] = bytes;
}
BENCHMARK(BM_EncodeNodeSet)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_DecodeNodeSet(benchmark::State &state)
{
	DefinedManager m(state.range(0));
	std::ostringstream os(std::ios::binary);
	m.ndef->serialize(os);
	const std::string data = os.str();
	// One target serves all passes, so from the second pass on decoding meets a manager that is
	// already filled.
	std::unique_ptr<CNodeDefManager> target(new CNodeDefManager());
	for (auto _ : state) {
		std::istringstream is(data, std::ios::binary);
		target->deSerialize(is);
	}
	state.counters["bytes"] = data.size();
}
BENCHMARK(BM_DecodeNodeSet)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond);

std::vector<MapNode> storedBlock()
{
	std::vector<MapNode> nodes;
	// 7 and 34 share no factor, so each run of 34 nodes takes every id from 0 to 33 once; i = 5
	// gives 35 % 34 = 1.
	for (int i = 0; i < BLOCK_NODES; i++)
		nodes.push_back(MapNode(static_cast<u16>((i * 7) % 34), static_cast<u8>(i)));
	return nodes;
}

void BM_TranslateFromLegacy(benchmark::State &state)
{
	const std::vector<MapNode> in = storedBlock();
	std::vector<MapNode> out(BLOCK_NODES);
	for (auto _ : state) {
		for (int i = 0; i < BLOCK_NODES; i++)
			out[i] = translateContentFromLegacy(in[i], 19);
		benchmark::DoNotOptimize(out.data());
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations() * BLOCK_NODES);
}
BENCHMARK(BM_TranslateFromLegacy);

void BM_CopyNodes(benchmark::State &state)
{
	const std::vector<MapNode> in = storedBlock();
	std::vector<MapNode> out(BLOCK_NODES);
	for (auto _ : state) {
		for (int i = 0; i < BLOCK_NODES; i++)
			out[i] = in[i];
		benchmark::DoNotOptimize(out.data());
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations() * BLOCK_NODES);
}
BENCHMARK(BM_CopyNodes);
} // namespace

int main(int argc, char **argv)
{
	// A ratio of 1 / 1.5 lets a look-up take at most 1.5 times as long as the plain array read.
	return runWithTargets(argc, argv,
	                      {
	                          {"BM_GetByMapNode", "BM_PlainArrayByMapNode", 1 / 1.5},
	                          {"BM_TranslateFromLegacy", "BM_CopyNodes", 1 / 3.0},
	                      });
}
