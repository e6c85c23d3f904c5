// The factories of the stored creature, mob and scripted entity kinds on hostile stored
// data (a map block's static objects). The first byte picks the kind, the rest is the data.
// An object that is restored must store data that restores again to an object of its kind.
#include <memory>

#include "environment/creature_sao.h"
#include "environment/luaentity_sao.h"
#include "environment/mobv2_sao.h"
#include "support/fuzztarget.h"
#include "util/exceptions.h"
#include "util/settings.h"

namespace
{
const u8 KINDS[] = {ACTIVEOBJECT_TYPE_RAT, ACTIVEOBJECT_TYPE_OERKKI1, ACTIVEOBJECT_TYPE_FIREFLY,
                    ACTIVEOBJECT_TYPE_MOBV2, ACTIVEOBJECT_TYPE_LUAENTITY};

// NULL for data the factory refuses.
std::unique_ptr<ServerActiveObject> restore(u8 type, const std::string &data)
{
	try {
		return std::unique_ptr<ServerActiveObject>(
		    ServerActiveObject::create(type, nullptr, v3f(10, 20, 30), data));
	} catch (SerializationError &) {
		return nullptr;
	}
}

std::string seed(u8 type, const std::string &data)
{
	return std::string(1, static_cast<char>(type)) + data;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const u8 type = KINDS[data[0] % sizeof(KINDS)];
	std::unique_ptr<ServerActiveObject> obj = restore(type, fuzzInput(data + 1, size - 1));
	fuzzCheck(obj || type != ACTIVEOBJECT_TYPE_MOBV2, "a mob was refused");
	if (!obj)
		return 0;
	fuzzCheck(obj->getType() == type, "restored as another kind");
	std::unique_ptr<ServerActiveObject> again = restore(type, obj->getStaticData());
	fuzzCheck(again && again->getType() == type, "stored data does not restore");
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	Settings dungeon_master;
	dungeon_master.set("looks", "dungeon_master");
	dungeon_master.set("hp", "30");
	dungeon_master.set("size", "(3,2)");
	dungeon_master.set("shoot_y", "0.7");
	MobV2SAO mob(nullptr, v3f(0, 0, 0), &dungeon_master);
	LuaEntitySAO entity(nullptr, v3f(0, 0, 0), "mod:ball",
	                    std::string("state\nwith\0bytes", 16));
	return {
	    seed(0, RatSAO(nullptr, v3f(0, 0, 0)).getStaticData()),
	    seed(1, Oerkki1SAO(nullptr, v3f(0, 0, 0)).getStaticData()),
	    seed(2, FireflySAO(nullptr, v3f(0, 0, 0)).getStaticData()),
	    seed(3, mob.getStaticData()),
	    seed(4, entity.getStaticData()),
	};
}
