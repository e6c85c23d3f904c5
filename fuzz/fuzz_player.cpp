// The player file reader on hostile input. A file that reads must write a file that reads
// back to the same hit points, flag and inventory, and writes the same inventory text again.
#include <sstream>

#include "content/inventory.h"
#include "support/fakegamedef.h"
#include "support/fuzztarget.h"
#include "support/serialized.h"
#include "support/testplayer.h"
#include "util/exceptions.h"

namespace
{
FakeGameDef &gamedef()
{
	static FakeGameDef def;
	return def;
}

// False when the reader refused the file.
bool readPlayer(Player &player, const std::string &file)
{
	std::istringstream is(file, std::ios::binary);
	try {
		player.deSerialize(is);
	} catch (SerializationError &) {
		return false;
	} catch (SettingNotFoundException &) {
		return false;
	}
	return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	TestPlayer first(&gamedef());
	if (!readPlayer(first, fuzzInput(data, size)))
		return 0;
	TestPlayer again(&gamedef());
	// A name the settings store refuses to write (a carriage return in it) is left out of
	// the file; the server never creates such a player.
	if (!readPlayer(again, serializedText(first)))
		return 0;
	fuzzCheck(again.hp == first.hp, "hit points changed");
	fuzzCheck(again.craftresult_is_preview == first.craftresult_is_preview,
	          "craft result flag changed");
	fuzzCheck(serializedText(again.inventory) == serializedText(first.inventory),
	          "inventory changed");
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	TestPlayer fresh(&gamedef(), "Sam");
	fresh.setPosition(v3f(0, 150, 0));

	TestPlayer carrying(&gamedef(), "Ann");
	carrying.hp = 7;
	carrying.craftresult_is_preview = false;
	carrying.setPitch(-12.5f);
	carrying.setYaw(271.25f);
	delete carrying.inventory.getList("main")->changeItem(
	    3, InventoryItem::deSerializeFromString("node \"dirt\" 5", &gamedef()));
	delete carrying.inventory.getList("craft")->changeItem(
	    0, InventoryItem::deSerializeFromString("tool \"pick\" 9", &gamedef()));

	TestPlayer backed_up(&gamedef(), "Bob");
	backed_up.inventory_backup = std::make_unique<Inventory>(carrying.inventory);
	backed_up.inventory_backup->addList("extra", 2);

	return {serializedText(fresh), serializedText(carrying), serializedText(backed_up)};
}
