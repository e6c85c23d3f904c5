// The node metadata kinds the game ships: sign, chest, locking chest, furnace and the
// generic record that scripted nodes fill. Node definitions name them in `metadata_name`.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "map/nodemetadata.h"

class Inventory;
class InventoryItem;
class InventoryList;
class InventorySlotBudget;

// Builds the process-wide prototype of each kind (once), which registers the kinds.
// Called during static initialisation and by the registry before any lookup, so the kinds
// are known even when nothing else refers to this file.
void ensureBuiltinNodeMetadata();

class SignNodeMetadata : public NodeMetadata
{
public:
	// Longest text kept: with its u16 length the body stays within BODY_MAX.
	static constexpr size_t TEXT_MAX = NodeMetadata::BODY_MAX - 2;

	SignNodeMetadata(IGameDef *gamedef, const std::string &text);

	u16 typeId() const override { return 14; }
	const char *typeName() const override { return "sign"; }
	static NodeMetadata *create(std::istream &is, IGameDef *gamedef,
	                            InventorySlotBudget &budget);
	static NodeMetadata *create(IGameDef *gamedef);
	NodeMetadata *clone(IGameDef *gamedef) override;
	void serializeBody(std::ostream &os) override;
	std::string infoText() override;

	bool allowsTextInput() override { return true; }
	std::string getText() override { return m_text; }
	// Keeps at most TEXT_MAX bytes, cut before a UTF-8 character that would not fit whole.
	void setText(const std::string &t) override;

private:
	std::string m_text;
};

class ChestNodeMetadata : public NodeMetadata
{
public:
	explicit ChestNodeMetadata(IGameDef *gamedef);
	~ChestNodeMetadata() override;

	u16 typeId() const override { return 15; }
	const char *typeName() const override { return "chest"; }
	static NodeMetadata *create(std::istream &is, IGameDef *gamedef,
	                            InventorySlotBudget &budget);
	static NodeMetadata *create(IGameDef *gamedef);
	NodeMetadata *clone(IGameDef *gamedef) override;
	void serializeBody(std::ostream &os) override;
	std::string infoText() override { return "Chest"; }
	Inventory *getInventory() override { return m_inventory.get(); }
	bool nodeRemovalDisabled() override;
	std::string getInventoryDrawSpec() override;

private:
	std::unique_ptr<Inventory> m_inventory;
};

// A chest that names the player it belongs to. Access decisions are its users'.
class LockingChestNodeMetadata : public NodeMetadata
{
public:
	explicit LockingChestNodeMetadata(IGameDef *gamedef);
	~LockingChestNodeMetadata() override;

	u16 typeId() const override { return 17; }
	const char *typeName() const override { return "locked_chest"; }
	static NodeMetadata *create(std::istream &is, IGameDef *gamedef,
	                            InventorySlotBudget &budget);
	static NodeMetadata *create(IGameDef *gamedef);
	// The copy has no owner.
	NodeMetadata *clone(IGameDef *gamedef) override;
	void serializeBody(std::ostream &os) override;
	std::string infoText() override { return "Locking Chest"; }
	Inventory *getInventory() override { return m_inventory.get(); }
	bool nodeRemovalDisabled() override;
	std::string getInventoryDrawSpec() override;

	std::string getOwner() override { return m_owner; }
	void setOwner(const std::string &t) override { m_owner = t; }

private:
	std::unique_ptr<Inventory> m_inventory;
	std::string m_owner;
};

// Burns fuel to cook the item in "src" into "dst", in intervals of 2 seconds.
class FurnaceNodeMetadata : public NodeMetadata
{
public:
	explicit FurnaceNodeMetadata(IGameDef *gamedef);
	~FurnaceNodeMetadata() override;

	u16 typeId() const override { return 16; }
	const char *typeName() const override { return "furnace"; }
	// A stored inventory lacking "fuel", "src" or "dst" is given the list with its
	// built-in size; lists present keep their stored size.
	static NodeMetadata *create(std::istream &is, IGameDef *gamedef,
	                            InventorySlotBudget &budget);
	static NodeMetadata *create(IGameDef *gamedef);
	// The copy's timers are 0.
	NodeMetadata *clone(IGameDef *gamedef) override;
	// The inventory, then the fuel timers in tenths of a second.
	void serializeBody(std::ostream &os) override;
	std::string infoText() override;
	Inventory *getInventory() override { return m_inventory.get(); }
	void inventoryModified() override;
	// `dtime` in seconds.
	bool step(float dtime) override;
	bool nodeRemovalDisabled() override;
	std::string getInventoryDrawSpec() override;

	// Seconds; read by tests and status displays.
	float stepAccumulator() const { return m_step_accumulator; }
	float fuelTotalTime() const { return m_fuel_totaltime; }
	float fuelTime() const { return m_fuel_time; }
	float srcTotalTime() const { return m_src_totaltime; }
	float srcTime() const { return m_src_time; }

private:
	bool fuelBurns() const { return m_fuel_time < m_fuel_totaltime; }
	void addMissingLists();
	// One interval of cooking; false when the furnace goes idle.
	bool stepInterval(bool &changed);
	// Whether "dst" has room for the cook result of the item in "src".
	bool srcResultFits();
	static bool cookResultFits(InventoryItem *item, InventoryList &dst);
	void cookOne();
	// Takes one unit of fuel; false when "fuel" holds nothing that burns.
	bool loadFuel();

	std::unique_ptr<Inventory> m_inventory;
	float m_step_accumulator = 0;
	float m_fuel_totaltime = 0;
	float m_fuel_time = 0;
	float m_src_totaltime = 0;
	float m_src_time = 0;
};

// Filled by scripts. Setters that would make the body exceed BODY_MAX refuse the value
// with an error line and keep the old one.
class GenericNodeMetadata : public NodeMetadata
{
public:
	explicit GenericNodeMetadata(IGameDef *gamedef);
	~GenericNodeMetadata() override;

	u16 typeId() const override { return 1; }
	const char *typeName() const override { return "generic"; }
	static NodeMetadata *create(std::istream &is, IGameDef *gamedef,
	                            InventorySlotBudget &budget);
	static NodeMetadata *create(IGameDef *gamedef);
	// Copies the inventory, the strings and the flags, but not the named strings.
	NodeMetadata *clone(IGameDef *gamedef) override;
	// The modified flags are not stored.
	void serializeBody(std::ostream &os) override;

	std::string infoText() override { return m_infotext; }
	Inventory *getInventory() override { return m_inventory.get(); }
	void inventoryModified() override { m_inventory_modified = true; }
	bool nodeRemovalDisabled() override { return m_removal_disabled; }
	std::string getInventoryDrawSpec() override { return m_inventorydrawspec; }
	bool allowsTextInput() override { return m_allow_text_input; }
	std::string getText() override { return m_text; }
	void setText(const std::string &t) override;
	std::string getOwner() override;
	void setOwner(const std::string &t) override;

	void setInfoText(const std::string &text) override;
	void setInventoryDrawSpec(const std::string &text) override;
	void setAllowTextInput(bool b) override { m_allow_text_input = b; }
	void setRemovalDisabled(bool b) override { m_removal_disabled = b; }
	void setEnforceOwner(bool b) override { m_enforce_owner = b; }
	bool isInventoryModified() override { return m_inventory_modified; }
	void resetInventoryModified() override { m_inventory_modified = false; }
	bool isTextModified() override { return m_text_modified; }
	void resetTextModified() override { m_text_modified = false; }
	void setString(const std::string &name, const std::string &var) override;
	std::string getString(const std::string &name) override;

private:
	void readBody(std::istream &is, InventorySlotBudget &budget);
	bool bodyFits();
	// Stores `value` in `field` unless the body would then exceed BODY_MAX (logged).
	bool assignWithinLimit(std::string &field, const std::string &value, const char *what);

	std::unique_ptr<Inventory> m_inventory;
	std::string m_text;
	std::string m_owner;
	std::string m_infotext = "GenericNodeMetadata";
	std::string m_inventorydrawspec;
	bool m_allow_text_input = false;
	bool m_removal_disabled = false;
	bool m_enforce_owner = false;
	bool m_inventory_modified = false;
	bool m_text_modified = false;
	std::map<std::string, std::string> m_stringvars;
};
