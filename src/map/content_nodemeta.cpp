/*
 * Implements the built-in kinds of node metadata: registering them, building them empty or from a
 * stored body, writing them back, cloning and querying them. Each constructor registers its class;
 * the stream `create` then reads fields in the order `serializeBody` writes them, so the two must
 * change together. The furnace advances through `step`, which cuts elapsed time into fixed
 * intervals and moves items between its lists. The generic record passes its string setters
 * through one check that serialises the whole body to measure it. Inventories belong to their
 * record, and the lookup helpers treat a missing list as empty.
 */
#include "map/content_nodemeta.h"

#include <algorithm>
#include <climits>
#include <sstream>

#include "content/inventory.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/serialize.h"

namespace
{
const u32 CHEST_SLOTS = 32;
// Fuel and cooking advance only in whole intervals, so an item with a cook time of 3 s needs two
// of them, 4 s of burning.
const float FURNACE_INTERVAL = 2.0f;
// A step longer than this is unusual enough to report.
const float FURNACE_LONG_STEP = 60.0f;
// Longest timer a stored record may set, in seconds.
const float FURNACE_TIMER_MAX = 24 * 3600.0f;

// The list name "0" and the 8 × 4 = 32 cells have to agree with the list that chestInventory adds.
const char *const CHEST_DRAWSPEC =
    "invsize[8,9;]list[current_name;0;0,0;8,4;]list[current_player;main;0,5;8,4;]";
// The list names and cell counts match FURNACE_LISTS: one cell each for "fuel" and "src", 2 × 2 =
// 4 for "dst".
const char *const FURNACE_DRAWSPEC =
    "invsize[8,9;]list[current_name;fuel;2,3;1,1;]list[current_name;src;2,1;1,1;]"
    "list[current_name;dst;5,1;2,2;]list[current_player;main;0,5;8,4;]";

struct FurnaceList {
	const char *name;
	u32 size;
};
// Drives both addMissingLists and nodeRemovalDisabled, so a list added here is created on load and
// also blocks removal while it holds items.
const FurnaceList FURNACE_LISTS[] = {{"fuel", 1}, {"src", 1}, {"dst", 4}};

// Shared by both chest kinds, so their slot count and list name stay the same.
std::unique_ptr<Inventory> chestInventory()
{
	std::unique_ptr<Inventory> inv(new Inventory());
	inv->addList("0", CHEST_SLOTS);
	return inv;
}

// A missing list counts as holding nothing; a stored inventory need not contain the expected name.
bool listHoldsItems(Inventory &inv, const char *name)
{
	InventoryList *list = inv.getList(name);
	return list && list->getUsedSlots() > 0;
}

// Gives the item in slot 0, or null when the list is missing. The callers only borrow the pointer
// and never delete it.
InventoryItem *firstItem(Inventory &inv, const char *name)
{
	InventoryList *list = inv.getList(name);
	return list ? list->getItem(0) : nullptr;
}

// The cook result of a cookable item, or NULL; a malformed result text from a definition
// counts as none rather than stopping the caller.
std::unique_ptr<InventoryItem> cookResultOf(InventoryItem *item)
{
	if (!item || !item->isCookable())
		return nullptr;
	try {
		return std::unique_ptr<InventoryItem>(item->createCookResult());
	} catch (SerializationError &e) {
		infostream << "Furnace: unreadable cook result: " << e.what() << std::endl;
		return nullptr;
	}
}

// Times travel in tenths of a second as decimal text; out-of-range values are clamped so
// the conversion stays defined.
int toTenths(float seconds)
{
	// Both tests are negated so that NaN fails the first one and yields INT_MIN instead of
	// reaching the cast.
	const float tenths = seconds * 10.0f;
	if (!(tenths > static_cast<float>(INT_MIN)))
		return INT_MIN;
	// INT_MAX rounds up to 2^31 as a float, so a value that passes this strict test is below 2^31
	// and fits in an int.
	if (!(tenths < static_cast<float>(INT_MAX)))
		return INT_MAX;
	// The cast drops the fraction: 1.26 s is stored as 12 tenths and reads back as 1.2 s.
	return static_cast<int>(tenths);
}

// Stored timers are outside data: negative or non-finite ones become 0, and those above a
// day are held there, so the furnace's arithmetic on them stays in range.
float readTenths(std::istream &is)
{
	int tenths = 0;
	// Extraction also fails on text that is not a number or does not fit in an int, so those
	// records are rejected, not clamped.
	if (!(is >> tenths))
		throw SerializationError("FurnaceNodeMetadata: timer missing");
	const float seconds = static_cast<float>(tenths) / 10.0f;
	if (!(seconds > 0))
		return 0;
	// For example, "125" gives 12.5 s, while "9000000" would be 900000 s and is held at 86400 s.
	return std::min(seconds, FURNACE_TIMER_MAX);
}

// 0 to 100, whatever the ratio (infinite or NaN included).
int clampedPercent(float ratio)
{
	// The negated comparison sends NaN to 0; positive infinity fails the later `< 100` test and
	// becomes 100.
	const float percent = ratio * 100;
	if (!(percent > 0))
		return 0;
	return percent < 100 ? static_cast<int>(percent) : 100;
}

// Throws at the end of the input, so a truncated record is refused instead of yielding a made-up
// flag.
u8 readU8Checked(std::istream &is)
{
	char byte;
	if (!is.get(byte))
		throw SerializationError("GenericNodeMetadata: flag missing");
	return static_cast<u8>(byte);
}

s32 readS32Checked(std::istream &is)
{
	char bytes[4];
	is.read(bytes, 4);
	// A short read leaves part of `bytes` unset, so the count is decoded only after all four have
	// arrived.
	if (is.gcount() != 4)
		throw SerializationError("GenericNodeMetadata: count missing");
	return readS32(reinterpret_cast<const u8 *>(bytes));
}

// The longest prefix of at most `max` bytes that ends on a UTF-8 character boundary.
std::string cutAtCharBoundary(const std::string &s, size_t max)
{
	if (s.size() <= max)
		return s;
	// s[n] is the first byte to be dropped. While it is a continuation byte (binary 10xxxxxx) the
	// cut lies inside a character, so n moves back to that character's lead byte. With max 4 and
	// "abc" followed by a three-byte character, s[4] is a continuation byte and s[3] the lead, so
	// "abc" remains.
	size_t n = max;
	while (n > 0 && (static_cast<u8>(s[n]) & 0xC0) == 0x80)
		n--;
	return s.substr(0, n);
}

// The comma expression gives the void call a value, so that initialising this constant runs the
// registration. Later calls find the function's static objects already built and do nothing more.
const bool s_builtin_registered = (ensureBuiltinNodeMetadata(), true);
} // namespace

// The prototypes have a null game definition, so the constructors must not dereference it.
void ensureBuiltinNodeMetadata()
{
	// Built in this order once; each constructor registers its kind.
	static SignNodeMetadata sign(nullptr, "");
	static ChestNodeMetadata chest(nullptr);
	static LockingChestNodeMetadata locked_chest(nullptr);
	static FurnaceNodeMetadata furnace(nullptr);
	static GenericNodeMetadata generic(nullptr);
	(void)s_builtin_registered;
}

SignNodeMetadata::SignNodeMetadata(IGameDef *gamedef, const std::string &text)
    : NodeMetadata(gamedef), m_text(cutAtCharBoundary(text, TEXT_MAX))
{
	// Both arguments are named `create`; the parameter types select the stream overload first and
	// the empty-record overload second. This runs for every sign constructed, not just the
	// prototype, so registering the same kind repeatedly has to be acceptable. Inside the
	// constructor, typeId() and typeName() resolve to this class's own versions.
	registerType(typeId(), create, typeName(), create);
}

// The slot budget is unnamed because a sign has no inventory to charge to it. The constructor
// applies the TEXT_MAX cut to stored text as well.
NodeMetadata *SignNodeMetadata::create(std::istream &is, IGameDef *gamedef, InventorySlotBudget &)
{
	return new SignNodeMetadata(gamedef, deSerializeString(is));
}

NodeMetadata *SignNodeMetadata::create(IGameDef *gamedef)
{
	return new SignNodeMetadata(gamedef, "");
}

NodeMetadata *SignNodeMetadata::clone(IGameDef *gamedef)
{
	return new SignNodeMetadata(gamedef, m_text);
}

void SignNodeMetadata::serializeBody(std::ostream &os)
{
	os << serializeString(m_text);
}

std::string SignNodeMetadata::infoText()
{
	return "\"" + m_text + "\"";
}

void SignNodeMetadata::setText(const std::string &t)
{
	m_text = cutAtCharBoundary(t, TEXT_MAX);
}

ChestNodeMetadata::ChestNodeMetadata(IGameDef *gamedef)
    : NodeMetadata(gamedef), m_inventory(chestInventory())
{
	registerType(typeId(), create, typeName(), create);
}

ChestNodeMetadata::~ChestNodeMetadata() = default;

NodeMetadata *ChestNodeMetadata::create(std::istream &is, IGameDef *gamedef,
                                        InventorySlotBudget &budget)
{
	// Held by a unique_ptr until the end, so an exception from deSerialize frees the half-read
	// record. On success the caller takes ownership.
	std::unique_ptr<ChestNodeMetadata> d(new ChestNodeMetadata(gamedef));
	d->m_inventory->deSerialize(is, gamedef, &budget);
	return d.release();
}

NodeMetadata *ChestNodeMetadata::create(IGameDef *gamedef)
{
	return new ChestNodeMetadata(gamedef);
}

// The contents are assigned into the copy's own Inventory object; the two records never share one.
NodeMetadata *ChestNodeMetadata::clone(IGameDef *gamedef)
{
	ChestNodeMetadata *d = new ChestNodeMetadata(gamedef);
	*d->m_inventory = *m_inventory;
	return d;
}

void ChestNodeMetadata::serializeBody(std::ostream &os)
{
	m_inventory->serialize(os);
}

// Removal is refused while the chest holds items and becomes possible once it is emptied.
bool ChestNodeMetadata::nodeRemovalDisabled()
{
	return listHoldsItems(*m_inventory, "0");
}

std::string ChestNodeMetadata::getInventoryDrawSpec()
{
	return CHEST_DRAWSPEC;
}

LockingChestNodeMetadata::LockingChestNodeMetadata(IGameDef *gamedef)
    : NodeMetadata(gamedef), m_inventory(chestInventory())
{
	registerType(typeId(), create, typeName(), create);
}

LockingChestNodeMetadata::~LockingChestNodeMetadata() = default;

NodeMetadata *LockingChestNodeMetadata::create(std::istream &is, IGameDef *gamedef,
                                               InventorySlotBudget &budget)
{
	std::unique_ptr<LockingChestNodeMetadata> d(new LockingChestNodeMetadata(gamedef));
	// The owner comes before the inventory in the body, as serializeBody writes it.
	d->m_owner = deSerializeString(is);
	d->m_inventory->deSerialize(is, gamedef, &budget);
	return d.release();
}

NodeMetadata *LockingChestNodeMetadata::create(IGameDef *gamedef)
{
	return new LockingChestNodeMetadata(gamedef);
}

NodeMetadata *LockingChestNodeMetadata::clone(IGameDef *gamedef)
{
	LockingChestNodeMetadata *d = new LockingChestNodeMetadata(gamedef);
	*d->m_inventory = *m_inventory;
	return d;
}

void LockingChestNodeMetadata::serializeBody(std::ostream &os)
{
	os << serializeString(m_owner);
	m_inventory->serialize(os);
}

bool LockingChestNodeMetadata::nodeRemovalDisabled()
{
	return listHoldsItems(*m_inventory, "0");
}

std::string LockingChestNodeMetadata::getInventoryDrawSpec()
{
	return CHEST_DRAWSPEC;
}

FurnaceNodeMetadata::FurnaceNodeMetadata(IGameDef *gamedef)
    : NodeMetadata(gamedef), m_inventory(new Inventory())
{
	registerType(typeId(), create, typeName(), create);
	// The inventory starts without lists, so this creates all of them at their built-in sizes.
	addMissingLists();
}

FurnaceNodeMetadata::~FurnaceNodeMetadata() = default;

void FurnaceNodeMetadata::addMissingLists()
{
	for (const FurnaceList &list : FURNACE_LISTS) {
		if (!m_inventory->getList(list.name))
			m_inventory->addList(list.name, list.size);
	}
}

NodeMetadata *FurnaceNodeMetadata::create(std::istream &is, IGameDef *gamedef,
                                          InventorySlotBudget &budget)
{
	std::unique_ptr<FurnaceNodeMetadata> d(new FurnaceNodeMetadata(gamedef));
	d->m_inventory->deSerialize(is, gamedef, &budget);
	// Has to follow deSerialize, since the lists made by the constructor may not survive reading a
	// stored inventory. The methods that cook rely on the three lists being there.
	d->addMissingLists();
	// Total before elapsed, the order in which serializeBody writes them.
	d->m_fuel_totaltime = readTenths(is);
	d->m_fuel_time = readTenths(is);
	return d.release();
}

NodeMetadata *FurnaceNodeMetadata::create(IGameDef *gamedef)
{
	return new FurnaceNodeMetadata(gamedef);
}

NodeMetadata *FurnaceNodeMetadata::clone(IGameDef *gamedef)
{
	FurnaceNodeMetadata *d = new FurnaceNodeMetadata(gamedef);
	*d->m_inventory = *m_inventory;
	return d;
}

// The cooking progress and the step accumulator are not written, so a reloaded furnace keeps its
// burning fuel but starts the current item again. The space after each number separates it from
// the text that follows.
void FurnaceNodeMetadata::serializeBody(std::ostream &os)
{
	m_inventory->serialize(os);
	os << toTenths(m_fuel_totaltime) << " ";
	os << toTenths(m_fuel_time) << " ";
}

// Burning takes precedence over the state of "src", so an active furnace reports itself as such
// even with nothing to cook. The percentage is the share of the fuel already used and therefore
// rises: 8 s of 32 s shows 25%. Fuel of 3 s or less shows no percentage.
std::string FurnaceNodeMetadata::infoText()
{
	if (fuelBurns()) {
		std::string s = "Furnace is active";
		if (m_fuel_totaltime > 3.0f) {
			const int percent = clampedPercent(m_fuel_time / m_fuel_totaltime);
			s += " (" + std::to_string(percent) + "%)";
		}
		return s;
	}
	InventoryItem *src = firstItem(*m_inventory, "src");
	if (src && src->isCookable()) {
		InventoryList *dst = m_inventory->getList("dst");
		// A cookable item whose result cannot be read also fails this test and is reported as
		// overloaded.
		if (dst && cookResultFits(src, *dst))
			return "Furnace is out of fuel";
		return "Furnace is overloaded";
	}
	return "Furnace is inactive";
}

// Nothing needs recomputing here, because stepInterval looks up the items afresh in each interval.
void FurnaceNodeMetadata::inventoryModified()
{
	infostream << "Furnace inventory modification callback" << std::endl;
}

bool FurnaceNodeMetadata::nodeRemovalDisabled()
{
	for (const FurnaceList &list : FURNACE_LISTS) {
		if (listHoldsItems(*m_inventory, list.name))
			return true;
	}
	return false;
}

std::string FurnaceNodeMetadata::getInventoryDrawSpec()
{
	return FURNACE_DRAWSPEC;
}

bool FurnaceNodeMetadata::srcResultFits()
{
	InventoryItem *src = firstItem(*m_inventory, "src");
	InventoryList *dst = m_inventory->getList("dst");
	return src && dst && cookResultFits(src, *dst);
}

// Builds a temporary result to ask for room and frees it on return; neither list is changed.
bool FurnaceNodeMetadata::cookResultFits(InventoryItem *item, InventoryList &dst)
{
	std::unique_ptr<InventoryItem> result = cookResultOf(item);
	return result && dst.roomForItem(result.get());
}

// Adds one result to "dst" and takes one unit from "src". The item timers are cleared even when no
// result could be made, so the next item starts from 0.
void FurnaceNodeMetadata::cookOne()
{
	InventoryItem *src = firstItem(*m_inventory, "src");
	std::unique_ptr<InventoryItem> result = cookResultOf(src);
	if (result) {
		// The room was checked in this interval; a leftover cannot occur.
		delete m_inventory->getList("dst")->addItem(result.release());
		m_inventory->getList("src")->decrementMaterials();
	}
	m_src_time = 0;
	m_src_totaltime = 0;
}

bool FurnaceNodeMetadata::loadFuel()
{
	InventoryItem *fuel = firstItem(*m_inventory, "fuel");
	// A negative burn time marks an item that is not fuel; it stays in its slot.
	if (!fuel || fuel->getBurnTime() < 0)
		return false;
	m_fuel_totaltime = fuel->getBurnTime();
	m_fuel_time = 0;
	m_inventory->getList("fuel")->decrementMaterials();
	return true;
}

// Each interval first settles what is cooking, then burns, and last looks for new fuel. An
// interval that only lights fuel does not advance the item, so cooking starts with the one after
// it.
bool FurnaceNodeMetadata::stepInterval(bool &changed)
{
	m_step_accumulator -= FURNACE_INTERVAL;
	InventoryItem *src = firstItem(*m_inventory, "src");
	const bool room = srcResultFits();
	if (room) {
		m_src_totaltime = src->getCookTime();
	} else {
		// With nothing to cook or no room for the result, progress is lost, not paused. Fuel
		// already lit goes on burning below.
		m_src_time = 0;
		m_src_totaltime = 0;
	}
	if (fuelBurns()) {
		m_fuel_time += FURNACE_INTERVAL;
		m_src_time += FURNACE_INTERVAL;
		// A total of 0 means no item is being cooked, so the 0.001 s threshold keeps a burning but
		// empty furnace from calling cookOne.
		if (m_src_time >= m_src_totaltime && m_src_totaltime > 0.001f && src)
			cookOne();
		changed = true;
		// Fuel that lasts beyond this interval needs no replacement, and the loop in step may go
		// on.
		if (fuelBurns())
			return true;
	}
	// New fuel only when something cookable waits and its result fits.
	if (!room || !srcResultFits() || !loadFuel()) {
		// Time left over is discarded when idle; otherwise a furnace filled later would cook at
		// once with the time it had waited.
		m_step_accumulator = 0;
		return false;
	}
	changed = true;
	return true;
}

bool FurnaceNodeMetadata::step(float dtime)
{
	if (dtime > FURNACE_LONG_STEP)
		infostream << "Furnace stepping a long time (" << dtime << ")" << std::endl;
	// Short steps add up here until they exceed an interval. The comparison is strict: 5 s runs
	// two intervals (5 → 3 → 1) and keeps 1 s, while exactly 2 s waits for the next step.
	m_step_accumulator += dtime;
	bool changed = false;
	while (m_step_accumulator > FURNACE_INTERVAL) {
		if (!stepInterval(changed))
			break;
	}
	return changed;
}

GenericNodeMetadata::GenericNodeMetadata(IGameDef *gamedef)
    : NodeMetadata(gamedef), m_inventory(new Inventory())
{
	registerType(typeId(), create, typeName(), create);
}

GenericNodeMetadata::~GenericNodeMetadata() = default;

NodeMetadata *GenericNodeMetadata::create(std::istream &is, IGameDef *gamedef,
                                          InventorySlotBudget &budget)
{
	std::unique_ptr<GenericNodeMetadata> d(new GenericNodeMetadata(gamedef));
	d->readBody(is, budget);
	return d.release();
}

NodeMetadata *GenericNodeMetadata::create(IGameDef *gamedef)
{
	return new GenericNodeMetadata(gamedef);
}

// Reads in exactly the order of serializeBody; there are no field names or tags, so a field moved
// in one alone would shift everything after it.
void GenericNodeMetadata::readBody(std::istream &is, InventorySlotBudget &budget)
{
	m_inventory->deSerialize(is, m_gamedef, &budget);
	m_text = deSerializeLongString(is);
	m_owner = deSerializeString(is);
	m_infotext = deSerializeString(is);
	m_inventorydrawspec = deSerializeString(is);
	m_allow_text_input = readU8Checked(is) != 0;
	m_removal_disabled = readU8Checked(is) != 0;
	m_enforce_owner = readU8Checked(is) != 0;
	// Each entry takes at least six bytes, so a hostile count ends with the input.
	const s32 count = readS32Checked(is);
	// A zero or negative count reads no entries. If a name occurs twice, the later value replaces
	// the earlier one.
	for (s32 i = 0; i < count; i++) {
		std::string name = deSerializeString(is);
		m_stringvars[name] = deSerializeLongString(is);
	}
}

NodeMetadata *GenericNodeMetadata::clone(IGameDef *gamedef)
{
	GenericNodeMetadata *d = new GenericNodeMetadata(gamedef);
	*d->m_inventory = *m_inventory;
	d->m_text = m_text;
	d->m_owner = m_owner;
	d->m_infotext = m_infotext;
	d->m_inventorydrawspec = m_inventorydrawspec;
	d->m_allow_text_input = m_allow_text_input;
	d->m_removal_disabled = m_removal_disabled;
	d->m_enforce_owner = m_enforce_owner;
	// The modified flags are carried over here although serializeBody leaves them out, so a clone
	// still reports a pending change.
	d->m_inventory_modified = m_inventory_modified;
	d->m_text_modified = m_text_modified;
	return d;
}

void GenericNodeMetadata::serializeBody(std::ostream &os)
{
	m_inventory->serialize(os);
	os << serializeLongString(m_text);
	os << serializeString(m_owner);
	os << serializeString(m_infotext);
	os << serializeString(m_inventorydrawspec);
	writeU8(os, m_allow_text_input ? 1 : 0);
	writeU8(os, m_removal_disabled ? 1 : 0);
	writeU8(os, m_enforce_owner ? 1 : 0);
	writeS32(os, static_cast<s32>(m_stringvars.size()));
	for (const auto &var : m_stringvars) {
		os << serializeString(var.first);
		os << serializeLongString(var.second);
	}
}

// Measures by serialising the complete record, inventory and named strings included, so each
// checked setter costs as much as a save. A body that cannot be serialised counts as not fitting.
bool GenericNodeMetadata::bodyFits()
{
	std::ostringstream os(std::ios_base::binary);
	try {
		serializeBody(os);
	} catch (SerializationError &) {
		return false;
	}
	return os.str().size() <= BODY_MAX;
}

// `field` has to be a string that serializeBody writes, because the value is put in place first
// and then measured as part of the body. On refusal the old content is moved back.
bool GenericNodeMetadata::assignWithinLimit(std::string &field, const std::string &value,
                                            const char *what)
{
	std::string old = field;
	field = value;
	if (bodyFits())
		return true;
	field = std::move(old);
	errorstream << "GenericNodeMetadata::" << what << "(): refusing a value of " << value.size()
	            << " bytes: the record would exceed " << BODY_MAX << " bytes" << std::endl;
	return false;
}

void GenericNodeMetadata::setText(const std::string &t)
{
	// A refused text leaves the flag alone; an accepted one sets it even if the text is the same
	// as before.
	if (assignWithinLimit(m_text, t, "setText"))
		m_text_modified = true;
}

// The stored owner is reported only while enforcement is on. It is kept and serialised either way,
// so switching enforcement on brings it back.
std::string GenericNodeMetadata::getOwner()
{
	return m_enforce_owner ? m_owner : "";
}

void GenericNodeMetadata::setOwner(const std::string &t)
{
	assignWithinLimit(m_owner, t, "setOwner");
}

void GenericNodeMetadata::setInfoText(const std::string &text)
{
	infostream << "GenericNodeMetadata::setInfoText(\"" << text << "\")" << std::endl;
	assignWithinLimit(m_infotext, text, "setInfoText");
}

void GenericNodeMetadata::setInventoryDrawSpec(const std::string &text)
{
	assignWithinLimit(m_inventorydrawspec, text, "setInventoryDrawSpec");
}

void GenericNodeMetadata::setString(const std::string &name, const std::string &var)
{
	// An existing name keeps its value here; a new one gets an empty entry, so that the size check
	// also counts the name and its entry.
	auto inserted = m_stringvars.emplace(name, std::string());
	// After a refusal, only an entry created by this call is erased. An existing one already has
	// its old value back.
	if (!assignWithinLimit(inserted.first->second, var, "setString") && inserted.second)
		m_stringvars.erase(inserted.first);
}

// An unknown name and a stored empty string give the same result, and looking up a name does not
// create it.
std::string GenericNodeMetadata::getString(const std::string &name)
{
	auto it = m_stringvars.find(name);
	return it == m_stringvars.end() ? "" : it->second;
}
