// Inventory action texts as clients send them ("Move ...", "Drop ...").
#include <memory>

#include "content/inventorymanager.h"
#include "support/roundtrip.h"

namespace
{
std::string readThenWrite(std::istream &is)
{
	// The caller owns the action that deSerialize returns. Null means the text named no action,
	// and is written back as empty text.
	std::unique_ptr<InventoryAction> action(InventoryAction::deSerialize(is));
	if (!action)
		return "";
	return serialized(*action);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return roundTripTarget(data, size, readThenWrite);
}

// One seed for each kind of action, written by the actions' own serialize so that it follows the
// format the reader expects.
std::vector<std::string> fuzzSeeds()
{
	IMoveAction move;
	move.count = 3;
	move.from_inv = "current_player";
	move.from_list = "main";
	move.from_i = 1;
	move.to_inv = "nodemeta:1,2,3";
	move.to_list = "0";
	move.to_i = 31;
	IDropAction drop;
	drop.from_inv = "current_player";
	drop.from_list = "main";
	drop.from_i = 0;
	return {serialized(move), serialized(drop)};
}
