/*
 * Carries out the move and drop actions that players send as one line of text. deSerialize picks
 * the action by its first word and the constructor reads the rest field by field; apply then turns
 * the inventory ids into addresses through resolveInventoryId, asks the manager for the
 * inventories, checks lists and slots, changes the stacks and reports the change. The checks come
 * before the first change, so a refused action has nothing to undo. Stacks travel between lists as
 * owning raw pointers, so each one taken out must end up in a slot or be deleted.
 */
#include "content/inventorymanager.h"

#include "content/inventory.h"
#include "content/itemenvironment.h"
#include "util/debug.h"
#include "util/log.h"
#include "util/logescape.h"
#include "util/string.h"

namespace
{
// A client-sent text between double quotes, safe for one log line.
struct Quoted {
	// A reference, not a copy: use Quoted only as a temporary inside one log statement, while the
	// text it wraps is alive.
	const std::string &text;
};

std::ostream &operator<<(std::ostream &os, const Quoted &q)
{
	return os << "\"" << escapeLogField(q.text) << "\"";
}

// A field up to the next space (consumed) or the end of the stream.
std::string readField(std::istream &is)
{
	// At the end of the stream getline leaves this empty, which is how missing fields become empty
	// texts. Two spaces in a row also give an empty field and shift the later ones.
	std::string field;
	std::getline(is, field, ' ');
	return field;
}

s16 readSlotField(std::istream &is)
{
	// Values outside s16 wrap: 40000 becomes -25536, which the slot checks in apply refuse as
	// negative.
	return static_cast<s16>(stringToInt(readField(is)));
}

u16 readCountField(std::istream &is)
{
	// Wraps modulo 65536: 65541 becomes 5, and 65536 becomes 0, which means the whole stack.
	return static_cast<u16>(stringToInt(readField(is)));
}

bool parseNodemetaId(const std::string &id, v3s16 &position)
{
	static const std::string PREFIX = "nodemeta:";
	// compare stops at the end of an id shorter than the prefix, so a short id is a plain mismatch
	// and the substr below always starts within the text. "nodemeta:10,-3,7" gives X=10, Y=-3,
	// Z=7.
	if (id.compare(0, PREFIX.size(), PREFIX) != 0)
		return false;
	StringTokenizer tokenizer(id.substr(PREFIX.size()));
	position.X = static_cast<s16>(stringToInt(tokenizer.next(",")));
	position.Y = static_cast<s16>(stringToInt(tokenizer.next(",")));
	position.Z = static_cast<s16>(stringToInt(tokenizer.next("")));
	return true;
}

// Puts a leftover back into its source slot. A source stack above its maximum (from an
// old file) cannot take it back by the stacking rules; it takes it anyway, because a move
// never destroys units.
void returnToSource(InventoryList *list, u32 i, InventoryItem *leftover)
{
	leftover = list->addItemAt(i, leftover);
	if (leftover == nullptr)
		return;
	InventoryItem *rest = list->getItem(i);
	// Example: a slot of 150 with a maximum of 99 gave 10 units and now holds 140. The stacking
	// rules refuse the 10, so the count is set to 150 directly. The leftover object is then
	// deleted, since its units are counted in the slot.
	rest->setCount(rest->getCount() + leftover->getCount());
	delete leftover;
}
} // namespace

std::string InventoryActionContext::dump() const
{
	if (current_player == nullptr)
		return "current_player=NULL";
	return "current_player=" + current_player_name;
}

bool resolveInventoryId(const InventoryActionContext *c, const std::string &id,
                        InventoryAddress &address, const char *caller)
{
	if (id == "current_player") {
		if (c == nullptr || c->current_player == nullptr)
			assertionFailed("c->current_player", __FILE__, __LINE__, caller);
		address.kind = INVENTORY_ADDRESS_PLAYER;
		address.name = c->current_player_name;
		address.position = v3s16(0, 0, 0);
		return true;
	}
	v3s16 position;
	if (!parseNodemetaId(id, position))
		return false;
	address.kind = INVENTORY_ADDRESS_NODEMETA;
	// Each branch sets all three fields, so an address reused from an earlier call keeps no stale
	// name or position. On a false return it is untouched.
	address.name.clear();
	address.position = position;
	return true;
}

Inventory *InventoryManager::getInventory(const InventoryActionContext *c, const std::string &id)
{
	const char *const caller = "InventoryManager::getInventory";
	InventoryAddress address;
	if (!resolveInventoryId(c, id, address, caller)) {
		errorstream << caller << ": unknown id " << escapeLogField(id) << std::endl;
		return nullptr;
	}
	// Picks the virtual overload taking an address, where the server or client does the actual
	// lookup.
	return getInventory(address);
}

void InventoryManager::inventoryModified(const InventoryActionContext *c, const std::string &id)
{
	const char *const caller = "InventoryManager::inventoryModified";
	InventoryAddress address;
	if (!resolveInventoryId(c, id, address, caller)) {
		errorstream << caller << ": unknown id " << escapeLogField(id) << std::endl;
		return;
	}
	setInventoryModified(address);
}

void InventoryManager::inventoryAction(InventoryAction *action)
{
	// Ownership arrives with the call, so the default has to free the action; an override must
	// likewise delete it or pass it on.
	delete action;
}

InventoryAction *InventoryAction::deSerialize(std::istream &is)
{
	// Consumes the word and its space, so the constructors start reading at the count.
	const std::string type = readField(is);
	if (type == "Move")
		return new IMoveAction(is);
	if (type == "Drop")
		return new IDropAction(is);
	return nullptr;
}

// IMoveAction

IMoveAction::IMoveAction(std::istream &is)
{
	// The order must match serialize. "Move 5 current_player main 0 nodemeta:1,2,3 main 4" gives
	// count 5, from_i 0 and to_i 4.
	count = readCountField(is);
	from_inv = readField(is);
	from_list = readField(is);
	from_i = readSlotField(is);
	to_inv = readField(is);
	to_list = readField(is);
	to_i = readSlotField(is);
}

void IMoveAction::serialize(std::ostream &os) const
{
	// Fields are written bare, so no inventory or list name may contain a space: the reader splits
	// there.
	os << "Move " << count << " " << from_inv << " " << from_list << " " << from_i << " "
	   << to_inv << " " << to_list << " " << to_i;
}

void IMoveAction::apply(InventoryActionContext *c, InventoryManager *mgr,
                        IItemEnvironment * /*env*/)
{
	const char *const fail = "IMoveAction::apply(): FAIL: ";
	// `c` must not be NULL even when both ids are nodemeta ids, because the log lines call
	// c->dump().
	Inventory *inv_from = mgr->getInventory(c, from_inv);
	Inventory *inv_to = mgr->getInventory(c, to_inv);
	if (inv_from == nullptr) {
		infostream << fail << "source inventory not found: "
		           << "context=[" << c->dump() << "], from_inv=" << Quoted{from_inv}
		           << ", to_inv=" << Quoted{to_inv} << std::endl;
		return;
	}
	if (inv_to == nullptr) {
		infostream << fail << "destination inventory not found: context=[" << c->dump()
		           << "], from_inv=" << Quoted{from_inv} << ", to_inv=" << Quoted{to_inv}
		           << std::endl;
		return;
	}
	InventoryList *list_from = inv_from->getList(from_list);
	InventoryList *list_to = inv_to->getList(to_list);
	if (list_from == nullptr) {
		infostream << fail << "source list not found: "
		           << "context=[" << c->dump() << "], from_inv=" << Quoted{from_inv}
		           << ", from_list=" << Quoted{from_list} << std::endl;
		return;
	}
	if (list_to == nullptr) {
		infostream << fail << "destination list not found: "
		           << "context=[" << c->dump() << "], to_inv=" << Quoted{to_inv}
		           << ", to_list=" << Quoted{to_list} << std::endl;
		return;
	}
	// The sign is tested first, so a negative index never reaches the list.
	if (from_i < 0 || list_from->getItem(from_i) == nullptr) {
		infostream << fail << "source item not found: "
		           << "context=[" << c->dump() << "], from_inv=" << Quoted{from_inv}
		           << ", from_list=" << Quoted{from_list} << " from_i=" << from_i
		           << std::endl;
		return;
	}
	// Compares the resolved pointers instead of the id texts, so two spellings of one position
	// still count as the same slot.
	if (inv_from == inv_to && list_from == list_to && from_i == to_i) {
		infostream << fail << "source and destination slots "
		           << "are the same: inv=" << Quoted{from_inv}
		           << " list=" << Quoted{from_list} << " i=" << from_i << std::endl;
		return;
	}
	// A slot outside the list would take nothing, so nothing would change.
	if (to_i < 0 || static_cast<u32>(to_i) >= list_to->getSize()) {
		infostream << fail << "destination slot not found: "
		           << "context=[" << c->dump() << "], to_inv=" << Quoted{to_inv}
		           << ", to_list=" << Quoted{to_list} << " to_i=" << to_i << std::endl;
		return;
	}

	InventoryItem *taken = count == 0 ? list_from->changeItem(from_i, nullptr)
	                                  : list_from->takeItem(from_i, count);
	// Ownership of `taken` passes to the list here. Afterwards the pointer is only compared, not
	// followed, because the object may have been merged away.
	InventoryItem *leftover = list_to->addItemAt(to_i, taken);
	if (leftover != nullptr) {
		// A partly added item also comes back as the same object.
		const bool nothing_merged = leftover == taken;
		returnToSource(list_from, from_i, leftover);
		if (nothing_merged) {
			// Exchanges whole stacks: with 5 requested out of 20, the 5 are already back and all
			// 20 change places. from_i is emptied first, then the inner changeItem puts the source
			// stack into to_i and hands back the former occupant for from_i.
			InventoryItem *source_item = list_from->changeItem(from_i, nullptr);
			list_from->changeItem(from_i, list_to->changeItem(to_i, source_item));
		}
	}

	// Reported once both slots are final, so whoever reacts sees the finished move. Equal id texts
	// are reported once.
	mgr->inventoryModified(c, from_inv);
	if (to_inv != from_inv)
		mgr->inventoryModified(c, to_inv);

	infostream << "IMoveAction::apply(): moved at "
	           << "[" << c->dump() << "]"
	           << " from inv=" << Quoted{from_inv} << " list=" << Quoted{from_list}
	           << " i=" << from_i << " to inv=" << Quoted{to_inv} << " list=" << Quoted{to_list}
	           << " i=" << to_i << std::endl;
}

// IDropAction

IDropAction::IDropAction(std::istream &is)
{
	count = readCountField(is);
	from_inv = readField(is);
	from_list = readField(is);
	from_i = readSlotField(is);
}

void IDropAction::serialize(std::ostream &os) const
{
	os << "Drop " << count << " " << from_inv << " " << from_list << " " << from_i;
}

void IDropAction::apply(InventoryActionContext *c, InventoryManager *mgr, IItemEnvironment *env)
{
	const char *const fail = "IDropAction::apply(): FAIL: ";
	// Needed even when the source is a node's inventory, since the item leaves from the player's
	// object.
	if (c->current_player == nullptr) {
		infostream << fail << "current_player is NULL" << std::endl;
		return;
	}
	Inventory *inv_from = mgr->getInventory(c, from_inv);
	if (inv_from == nullptr) {
		infostream << fail << "source inventory not found: "
		           << "context=[" << c->dump() << "], from_inv=" << Quoted{from_inv}
		           << std::endl;
		return;
	}
	InventoryList *list_from = inv_from->getList(from_list);
	if (list_from == nullptr) {
		infostream << fail << "source list not found: "
		           << "context=[" << c->dump() << "], from_inv=" << Quoted{from_inv}
		           << ", from_list=" << Quoted{from_list} << std::endl;
		return;
	}
	InventoryItem *item = from_i < 0 ? nullptr : list_from->getItem(from_i);
	if (item == nullptr) {
		infostream << fail << "source item not found: "
		           << "context=[" << c->dump() << "], from_inv=" << Quoted{from_inv}
		           << ", from_list=" << Quoted{from_list} << " from_i=" << from_i
		           << std::endl;
		return;
	}

	const u16 count_before = item->getCount();
	// A script callback may replace the slot, deleting the item: it is touched again only
	// while it lives and still fills the slot.
	const std::weak_ptr<const void> alive = item->lifetime();
	// Both tests are needed: a new item could be allocated at the old address, so an equal pointer
	// alone does not prove it is the same item. The lifetime test comes first.
	auto still_held = [&]() { return !alive.expired() && list_from->getItem(from_i) == item; };
	// Without an environment or a player object the item stays untouched, and the count check
	// below reports that nothing was dropped.
	ServerActiveObject *dropper = env ? env->getPlayerObject(c->current_player) : nullptr;
	if (dropper != nullptr) {
		const v3f pos = env->getObjectBasePosition(dropper) + v3f(0, 5.0f, 0);
		const bool used_up =
		    item->dropOrPlace(env, dropper, pos, false, count == 0 ? -1 : count);
		// The slot is cleared only if it still holds this item; otherwise a stack put there by a
		// callback would be deleted in its place.
		if (used_up && still_held())
			list_from->deleteItem(from_i);
	}

	// still_held must come first, because getCount on a deleted item would be invalid. With 10
	// units before, 7 left counts as a drop and 10 left as a failure; an item gone from the slot
	// counts as a change.
	if (still_held() && item->getCount() == count_before) {
		infostream << fail << "nothing dropped: "
		           << "context=[" << c->dump() << "], from_inv=" << Quoted{from_inv}
		           << ", from_list=" << Quoted{from_list} << " from_i=" << from_i
		           << std::endl;
		return;
	}

	mgr->inventoryModified(c, from_inv);

	infostream << "IDropAction::apply(): dropped "
	           << "[" << c->dump() << "]"
	           << " from inv=" << Quoted{from_inv} << " list=" << Quoted{from_list}
	           << " i=" << from_i << std::endl;
}
