// Stored objects of a block becoming active on hostile input: the first byte is the type,
// the rest the static data. Nothing may escape; what was made is stored again on the way
// out.
#include <sstream>

#include "environment/content_sao.h"
#include "environment/serverenvironment.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "map/staticobject.h"
#include "support/fuzztarget.h"
#include "support/fuzzworld.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const std::string input = fuzzInput(data, size);
	// One world for every input: each leaves no object behind. Thread-local, so it is torn
	// down before the log streams its construction first used, which its teardown writes to.
	thread_local FuzzWorld w;
	MapBlock *block = w.env->getServerMap().createBlock(v3s16(0, 0, 0));
	block->m_static_objects.m_stored.clear();
	block->m_static_objects.m_active.clear();
	for (int i = 0; i < 3; i++)
		block->m_static_objects.insert(
		    0, StaticObject((u8)input[0], v3f(10, 10 + i, 10), input.substr(1)));
	w.env->activateObjects(block);
	const size_t kept = block->m_static_objects.m_stored.size();
	fuzzCheck(kept + block->m_static_objects.m_active.size() == 3, "an object was lost");
	w.env->deactivateFarObjects(true);
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	FuzzWorld w;
	ItemSAO item(w.env.get(), v3f(0, 0, 0), "CraftItem apple 1");
	const std::string item_seed =
	    std::string(1, (char)ACTIVEOBJECT_TYPE_ITEM) + item.getStaticData();
	return {item_seed, std::string(1, (char)ACTIVEOBJECT_TYPE_TEST),
	        std::string(1, (char)ACTIVEOBJECT_TYPE_MOBV2) + "hp = 3\nMobArgsEnd\n",
	        std::string(1, (char)ACTIVEOBJECT_TYPE_RAT) + std::string("\0\0", 2)};
}
