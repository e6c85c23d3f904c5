// What players, chests and furnaces carry: item stacks of nodes, craft items and tools,
// the fixed-size lists of slots holding them and the inventories made of named lists,
// with the one-line item text and the line-based inventory text of player files, node
// metadata and the network.
#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "util/irrlichttypes.h"

class IGameDef;
class IItemEnvironment;
class ServerActiveObject;
struct PointedThing;

namespace irr
{
namespace video
{
class ITexture;
}
} // namespace irr

// Largest slot count of one "List" line in an inventory text.
constexpr u32 INVENTORY_LIST_SIZE_MAX = 4096;
// Largest number of slots one inventory text may declare over all its lists.
constexpr u32 INVENTORY_SLOTS_MAX = 65536;

// Highest wear of a tool: worn out.
constexpr u16 TOOL_WEAR_MAX = 65535;

// One stack. An item is a heap object owned by exactly one holder (a list slot, a crafting
// grid, a local variable); operations that hand one over say so. Not thread-safe.
class InventoryItem
{
public:
	// `gamedef` must not be NULL (assertion); it is borrowed for the item's lifetime.
	InventoryItem(IGameDef *gamedef, u16 count);
	virtual ~InventoryItem() = default;
	InventoryItem(const InventoryItem &) = delete;
	InventoryItem &operator=(const InventoryItem &) = delete;

	// "MaterialItem", "CraftItem" or "ToolItem".
	virtual const char *getName() const = 0;
	// The item text, one line without a line end.
	virtual void serialize(std::ostream &os) const = 0;
	// An independent copy; the caller owns it.
	virtual InventoryItem *clone() const = 0;

	virtual std::string getImageName() const { return ""; }
	// Client only: borrowed from the texture source; NULL without one.
	virtual irr::video::ITexture *getImage() const { return nullptr; }
	virtual irr::video::ITexture *getPlainImage() const { return getImage(); }
	virtual std::string getCountText() const { return ""; }
	virtual std::string getItemString() const;
	virtual bool isKnown() const { return true; }
	// Whether `other`'s stack could take this item's units.
	virtual bool addableTo(const InventoryItem * /*other*/) const { return false; }
	// Whether `other` holds at least this: same kind and name, enough count (tools: wear).
	// By default: addableTo `other`, whose count is at least this count.
	virtual bool isSubsetOf(const InventoryItem *other) const;
	// Takes `other` out of this when it is a subset of it; by default its count.
	virtual bool removeOther(const InventoryItem *other);
	virtual u16 getStackMax() const { return 1; }
	virtual bool isUsable() const { return false; }
	virtual bool isCookable() const { return false; }
	// A new item the caller owns, or NULL. Throws SerializationError for an empty or bad
	// cook result text; ask isCookable first.
	virtual InventoryItem *createCookResult() const { return nullptr; }
	virtual f32 getCookTime() const { return 3.0f; }  // seconds
	virtual f32 getBurnTime() const { return -1.0f; } // seconds; negative: not a fuel
	virtual s16 getDropCount() const { return -1; }
	virtual bool areLiquidsPointable() const { return false; }
	// Server only. Drops `count` units (negative: as many as the item allows) as an item
	// object at `pos` (world units), or for craft items lets the scripts handle it. True
	// when the stack is used up: the caller then deletes the item and empties its slot.
	// A script callback may delete the item (by replacing its slot): the result is then
	// false, and the caller tells by lifetime() that the item is gone.
	virtual bool dropOrPlace(IItemEnvironment *env, ServerActiveObject *dropper, v3f pos,
	                         bool place, s16 count);
	// Server only; same result as dropOrPlace.
	virtual bool use(IItemEnvironment * /*env*/, ServerActiveObject * /*user*/,
	                 const PointedThing & /*pointed*/)
	{
		return false;
	}

	// Reads one item text; the caller owns the result. Throws SerializationError.
	static InventoryItem *deSerialize(std::istream &is, IGameDef *gamedef);
	static InventoryItem *deSerializeFromString(const std::string &text, IGameDef *gamedef);

	u16 getCount() const { return m_count; }
	void setCount(u16 count) { m_count = count; }
	// `count` must not exceed the count (assertion).
	void remove(u16 count);
	// Room left below the stack maximum; 0 for a stack above it.
	u16 freeSpace() const;

	// Expires when the item is deleted, so code that let a script run can tell whether the
	// item still exists without touching it.
	std::weak_ptr<const void> lifetime() const { return m_lifetime; }

protected:
	IGameDef *m_gamedef;
	u16 m_count;

private:
	std::shared_ptr<const char> m_lifetime = std::make_shared<char>(0);
};

// A stack of nodes.
class MaterialItem : public InventoryItem
{
public:
	// An empty name becomes "unknown_block"; the name is stored alias-resolved.
	MaterialItem(IGameDef *gamedef, const std::string &nodename, u16 count);
	// Named from the fixed numbering of old worlds, "unknown_block" when it has no name
	// for `content`; no alias is resolved.
	MaterialItem(IGameDef *gamedef, u16 content, u16 count);

	const char *getName() const override { return "MaterialItem"; }
	void serialize(std::ostream &os) const override;
	InventoryItem *clone() const override;
	irr::video::ITexture *getImage() const override;
	std::string getCountText() const override;
	bool addableTo(const InventoryItem *other) const override;
	u16 getStackMax() const override { return 99; }
	bool isCookable() const override;
	InventoryItem *createCookResult() const override;
	f32 getCookTime() const override;
	f32 getBurnTime() const override;

	const std::string &getNodeName() const { return m_name; }
	// The node's content id, CONTENT_IGNORE (127) when the name is undefined: placing must
	// refuse it.
	u16 getMaterial() const;

private:
	std::string m_name;
};

// A stack of craft items; an undefined name stacks to 1 and never cooks or burns.
class CraftItem : public InventoryItem
{
public:
	// The name is stored alias-resolved.
	CraftItem(IGameDef *gamedef, const std::string &subname, u16 count);

	const char *getName() const override { return "CraftItem"; }
	void serialize(std::ostream &os) const override;
	InventoryItem *clone() const override;
	irr::video::ITexture *getImage() const override;
	std::string getCountText() const override;
	bool isKnown() const override;
	bool addableTo(const InventoryItem *other) const override;
	u16 getStackMax() const override;
	bool isUsable() const override;
	bool isCookable() const override;
	InventoryItem *createCookResult() const override;
	f32 getCookTime() const override;
	f32 getBurnTime() const override;
	s16 getDropCount() const override;
	bool areLiquidsPointable() const override;
	// The scripts' on_place_on_ground (when placing) and on_drop come first; without
	// either the item drops as any other. A `count` of 0 asks nothing and gives false.
	bool dropOrPlace(IItemEnvironment *env, ServerActiveObject *dropper, v3f pos, bool place,
	                 s16 count) override;
	bool use(IItemEnvironment *env, ServerActiveObject *user,
	         const PointedThing &pointed) override;

	const std::string &getSubName() const { return m_name; }

private:
	// A callback that exists and returned true takes one unit.
	bool takeOneIf(bool callback_result);

	std::string m_name;
};

// One tool; its count is always 1.
class ToolItem : public InventoryItem
{
public:
	// The name is stored alias-resolved. `wear` 0 is new, TOOL_WEAR_MAX worn out.
	ToolItem(IGameDef *gamedef, const std::string &toolname, u16 wear);

	const char *getName() const override { return "ToolItem"; }
	void serialize(std::ostream &os) const override;
	InventoryItem *clone() const override;
	std::string getImageName() const override;
	// The image with a wear bar.
	irr::video::ITexture *getImage() const override;
	irr::video::ITexture *getPlainImage() const override;
	bool isKnown() const override;
	bool isSubsetOf(const InventoryItem *other) const override;
	bool removeOther(const InventoryItem *other) override;

	const std::string &getToolName() const { return m_name; }
	u16 getWear() const { return m_wear; }
	// True when the tool is worn out (wear TOOL_WEAR_MAX); the caller deletes it then.
	bool addWear(u16 add);

private:
	std::string m_name;
	u16 m_wear;
};

// Compares a crafting grid with a recipe, both 3 x 3 row by row (index = column + 3 × row),
// NULL for an empty cell: the recipe's pattern may lie anywhere in the grid, unmirrored and
// unrotated, and each recipe item must be a subset of its input item.
bool matchItemGrid(const InventoryItem *const *input, const InventoryItem *const *recipe);

// A named row of slots. Owns every item in it. Not thread-safe.
class InventoryList
{
public:
	// `name` must not contain a space.
	InventoryList(const std::string &name, u32 size);
	~InventoryList();
	InventoryList(const InventoryList &other);
	// Deep copy; assigning a list to itself leaves it unchanged.
	InventoryList &operator=(const InventoryList &other);

	const std::string &getName() const { return m_name; }
	u32 getSize() const { return m_size; }
	u32 getUsedSlots() const;
	u32 getFreeSlots() const { return m_size - getUsedSlots(); }

	void clearItems();
	// Shrinking deletes the items of the removed slots; growing adds empty slots.
	void setSize(u32 newsize);

	// Borrowed; NULL for an empty slot or an index at or past the end.
	InventoryItem *getItem(u32 i) const;
	// Puts `newitem` (may be NULL) into slot i and hands the previous occupant to the
	// caller. Past the end nothing changes and `newitem` comes back.
	InventoryItem *changeItem(u32 i, InventoryItem *newitem);
	// `i` must be below the size (assertion).
	void deleteItem(u32 i);

	// These take ownership of `newitem` and return what found no place (the caller owns
	// it; it may be `newitem` itself with a smaller count), NULL when all of it did.
	// Existing stacks are filled first, then the lowest empty slot.
	InventoryItem *addItem(InventoryItem *newitem);
	InventoryItem *addItemAt(u32 i, InventoryItem *newitem);

	// Whether addItem would take all of `item` (room is never summed over stacks).
	bool roomForItem(const InventoryItem *item) const;
	bool roomForCookedItem(const InventoryItem *item) const;

	// `count` units out of slot i, splitting the stack when it holds more; the caller owns
	// the result. NULL for count 0, an empty slot or an index past the end.
	InventoryItem *takeItem(u32 i, u32 count);
	// Takes one unit from every occupied slot.
	void decrementMaterials();

	// One line per slot, then "EndInventoryList".
	void serialize(std::ostream &os) const;
	// Replaces the items, keeping the size. Throws SerializationError ("too many items",
	// "Unknown inventory identifier", the item reader's errors); the slots read before the
	// error stay.
	void deSerialize(std::istream &is, IGameDef *gamedef);

private:
	std::vector<InventoryItem *> m_items;
	u32 m_size;
	std::string m_name;
};

// Inventory slots that several inventory texts read one after another may declare
// together (the records of one map block, say). Slots are taken before they are allocated.
class InventorySlotBudget
{
public:
	explicit InventorySlotBudget(u32 slots) : m_left(slots) {}
	// Takes `slots`; when fewer are left, takes nothing, marks the budget exceeded and
	// throws SerializationError "inventory slot budget exceeded".
	void take(u32 slots);
	// True once a take was refused; stays so.
	bool exceeded() const { return m_exceeded; }

private:
	u32 m_left;
	bool m_exceeded = false;
};

// Named lists in the order added or read. Owns its lists. Not thread-safe.
class Inventory
{
public:
	Inventory() = default;
	~Inventory();
	Inventory(const Inventory &other);
	// Deep copy; assigning an inventory to itself leaves it unchanged.
	Inventory &operator=(const Inventory &other);

	void clear();
	// A list of the name and size, borrowed. An existing list of that name keeps its items
	// when the size matches; with another size it is replaced in place by an empty one.
	InventoryList *addList(const std::string &name, u32 size);
	// The first list of the name, borrowed; NULL when there is none.
	InventoryList *getList(const std::string &name) const;
	bool deleteList(const std::string &name);
	s32 getListIndex(const std::string &name) const;
	u32 getListCount() const { return static_cast<u32>(m_lists.size()); }
	// Borrowed; NULL past the end.
	InventoryList *getListAt(u32 i) const;

	// Takes ownership of `newitem` and returns the leftover: addItem of the named list, or
	// the whole item when no list has the name.
	InventoryItem *addItem(const std::string &listname, InventoryItem *newitem);

	// "List <name> <size>" and the list text per list, then "EndInventory".
	void serialize(std::ostream &os) const;
	// Replaces every list. Throws SerializationError; lists read before the error stay,
	// the failed one is dropped. A size that is missing, not a number or above
	// INVENTORY_LIST_SIZE_MAX, or a total above INVENTORY_SLOTS_MAX, is refused before
	// anything is allocated; so is a list that `budget` (when given) has no room for.
	void deSerialize(std::istream &is, IGameDef *gamedef,
	                 InventorySlotBudget *budget = nullptr);

private:
	std::vector<InventoryList *> m_lists;
};
