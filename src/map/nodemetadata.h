// State that a node carries beyond its three bytes (sign text, chest inventory, furnace
// timers, script strings): the common record interface, the registry of kinds and a
// block's list of records with its wire form.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include "util/irrlichttypes.h"

class IGameDef;
class Inventory;
class InventorySlotBudget;

// Inventory slots all records of one block may declare together: a block filled with
// chests (4096 × 32 slots, 1 MiB of slot pointers) fits, while hostile records, which can
// declare 4096 slots in a dozen bytes, cannot make a small block cost gigabytes.
constexpr u32 NODE_METADATA_SLOTS_MAX = 4096 * 32;

// Abstract base of every kind. Records are heap objects owned by exactly one holder
// (a NodeMetadataList, or the caller of a function that returns a new record). Used only
// by the thread that holds the map.
class NodeMetadata
{
public:
	// Reads a body (the whole stream) into a new record, taking its inventory's slots
	// from `budget`; throws SerializationError.
	typedef NodeMetadata *(*Factory)(std::istream &is, IGameDef *gamedef,
	                                 InventorySlotBudget &budget);
	// Makes a new record with the kind's initial state.
	typedef NodeMetadata *(*Factory2)(IGameDef *gamedef);

	// Largest body a record may have: its length travels as a u16.
	static constexpr size_t BODY_MAX = 65535;

	// `gamedef` is not owned and may be NULL (prototypes).
	explicit NodeMetadata(IGameDef *gamedef);
	virtual ~NodeMetadata();
	NodeMetadata(const NodeMetadata &) = delete;
	NodeMetadata &operator=(const NodeMetadata &) = delete;

	// A new record of the kind named `name`, or NULL (logged) for an unknown name or a
	// failing factory. The caller owns the result.
	static NodeMetadata *create(const std::string &name, IGameDef *gamedef);
	// Reads u16 type id and u16-length body. Returns NULL (logged) for an unknown id or an
	// unreadable body; the body is consumed either way. Throws SerializationError when the
	// type id or the body is cut short, or when the record's inventory does not fit
	// `budget` (the budget is then exceeded). The overload without one gives the record a
	// budget of its own of NODE_METADATA_SLOTS_MAX slots.
	static NodeMetadata *deSerialize(std::istream &is, IGameDef *gamedef,
	                                 InventorySlotBudget &budget);
	static NodeMetadata *deSerialize(std::istream &is, IGameDef *gamedef);
	// u16 type id, then the body with a u16 length. Throws SerializationError when the body
	// exceeds BODY_MAX; nothing is written then.
	void serialize(std::ostream &os);

	virtual u16 typeId() const = 0;
	virtual const char *typeName() const = 0;
	// A new record of the same kind for `gamedef`; the caller owns it.
	virtual NodeMetadata *clone(IGameDef *gamedef) = 0;
	virtual void serializeBody(std::ostream &os) = 0;

	virtual std::string infoText() { return ""; }
	// Owned by the record; NULL for kinds without one.
	virtual Inventory *getInventory() { return nullptr; }
	// Called after something changed the inventory from outside.
	virtual void inventoryModified() {}
	// `dtime` in seconds. Returns whether anything changed.
	virtual bool step(float dtime)
	{
		(void)dtime;
		return false;
	}
	virtual bool nodeRemovalDisabled() { return false; }
	virtual std::string getInventoryDrawSpec() { return ""; }
	virtual bool allowsTextInput() { return false; }
	virtual std::string getText() { return ""; }
	virtual void setText(const std::string &t) { (void)t; }
	virtual std::string getOwner() { return ""; }
	virtual void setOwner(const std::string &t) { (void)t; }

	// For scripts, on any kind; only the generic kind gives them effect.
	virtual void setInfoText(const std::string &text) { (void)text; }
	virtual void setInventoryDrawSpec(const std::string &text) { (void)text; }
	virtual void setAllowTextInput(bool b) { (void)b; }
	virtual void setRemovalDisabled(bool b) { (void)b; }
	virtual void setEnforceOwner(bool b) { (void)b; }
	virtual bool isInventoryModified() { return false; }
	virtual void resetInventoryModified() {}
	virtual bool isTextModified() { return false; }
	virtual void resetTextModified() {}
	virtual void setString(const std::string &name, const std::string &var)
	{
		(void)name;
		(void)var;
	}
	virtual std::string getString(const std::string &name)
	{
		(void)name;
		return "";
	}

protected:
	// Enters the id and the name unless already present. Kinds call it from their
	// constructors; the process-wide prototypes do so before any other thread runs.
	static void registerType(u16 id, Factory f, const std::string &name, Factory2 f2);

	IGameDef *m_gamedef;
};

// Orders block-relative positions by x, then y, then z.
struct NodeMetadataPosLess {
	bool operator()(const v3s16 &a, const v3s16 &b) const
	{
		if (a.X != b.X)
			return a.X < b.X;
		if (a.Y != b.Y)
			return a.Y < b.Y;
		return a.Z < b.Z;
	}
};

// A block's records keyed by block-relative node position (each coordinate 0 to 15).
// Owns its records. Used only by the thread that holds the map.
class NodeMetadataList
{
public:
	// Wire form: u16 version 1, u16 count, then count × (u16 z·256 + y·16 + x, record).
	// Records that cannot be written, or that would take the output past the metadata
	// decompression limit (16 MiB), are left out with an error line; never throws.
	void serialize(std::ostream &os) const;
	// Empties the list, then reads. Unknown kinds, unreadable bodies, positions outside
	// the block and duplicates are logged and skipped. Throws SerializationError for an
	// unsupported version or input cut short (records read before that stay), and when
	// the records declare more than NODE_METADATA_SLOTS_MAX inventory slots together (the
	// list is left empty).
	void deSerialize(std::istream &is, IGameDef *gamedef);

	// The record stays owned by the list; NULL when there is none.
	NodeMetadata *get(v3s16 p) const;
	// Takes ownership of `d`, deleting any record held at `p` before; NULL removes.
	void set(v3s16 p, NodeMetadata *d);
	// Deletes the record at `p`, when there is one.
	void remove(v3s16 p);
	void clear();
	size_t size() const { return m_data.size(); }
	bool empty() const { return m_data.empty(); }

	// Steps every record in position order; true when any reported a change.
	bool step(float dtime);

	typedef std::map<v3s16, std::unique_ptr<NodeMetadata>, NodeMetadataPosLess> Records;
	const Records &records() const { return m_data; }

private:
	NodeMetadata *readRecord(std::istream &is, IGameDef *gamedef, InventorySlotBudget &budget);

	Records m_data;
};
