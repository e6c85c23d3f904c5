/*
 * Implements the items, the slot lists that own them and the inventories made of named lists,
 * along with their line-based text form. Reading goes from inventory to list to item, where the
 * kind word picks the reader and so the class that is built; bad text ends in a
 * SerializationError. An item holds its name and a count or wear, and asks the definition managers
 * for its other properties when needed. Raw pointers carry ownership: a call that takes an item
 * and returns one hands back what the caller owns afterwards.
 */
#include "content/inventory.h"

#include <algorithm>
#include <memory>
#include <sstream>

#include "content/craftitemdef.h"
#include "content/gamedef.h"
#include "content/itemenvironment.h"
#include "content/legacy_content.h"
#include "content/nameidmapping.h"
#include "content/nodedef.h"
#include "content/tooldef.h"
#include "render/tile.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/logescape.h"
#include "util/string.h"
#include "util/utility.h"

namespace
{
const char *const UNKNOWN_NODE_NAME = "unknown_block";
const char *const UNKNOWN_INVENTORY_IDENTIFIER = "Unknown inventory identifier";

// The fixed numbering never changes, so it is built once for every old item text.
const NameIdMapping &legacyNameIdMapping()
{
	// Built on the first call; C++ guarantees that a local static is initialised once, even with
	// several threads.
	static const NameIdMapping mapping = [] {
		NameIdMapping m;
		getLegacyNameIdMapping(m);
		return m;
	}();
	return mapping;
}

// Stored ids of the oldest item texts that were renumbered; others stay as they are.
u16 translateLegacyItemId(u16 id)
{
	for (const legacy_detail::IdPair &pair : legacy_detail::TRANSLATED_IDS) {
		if (pair.stored == id)
			return pair.fixed;
	}
	return id;
}

void writeItemText(std::ostream &os, const char *kind, const std::string &name, u16 number)
{
	// The quotes keep spaces in a name intact, because parseNamedItemText takes all that lies
	// between them.
	os << kind << " \"" << name << "\" " << number;
}

// The rest of a named item text: a quoted name (spaces allowed) or a plain word, then a
// number, 0 when there is none.
struct NamedItemText {
	std::string name;
	int number;
};

NamedItemText parseNamedItemText(const std::string &rest)
{
	StringTokenizer tokenizer(rest);
	NamedItemText parsed;
	// A quote anywhere selects the quoted form. In "dirt block" 5 the first step passes the
	// opening quote, the second yields dirt block, and what is left is trimmed to 5.
	if (rest.find('"') == std::string::npos) {
		parsed.name = tokenizer.next(" ");
	} else {
		tokenizer.next("\"");
		parsed.name = tokenizer.next("\"");
	}
	tokenizer.skipOver(" ");
	parsed.number = stringToInt(trim(tokenizer.next("")));
	return parsed;
}

// A stored count of 0 (also 65536 wrapped into 16 bits, or no number at all) is one unit.
u16 countFromText(int number)
{
	// The cast keeps the low 16 bits: 70000 becomes 4464 and -1 becomes 65535.
	const u16 count = static_cast<u16>(number);
	return count == 0 ? 1 : count;
}

InventoryItem *readOldestItem(const std::string &rest, IGameDef *gamedef, bool translate)
{
	std::istringstream fields(rest);
	u16 id = 0;
	fields >> id;
	// A failed extraction that found no number leaves 0; one that overflowed leaves the
	// largest value, which the size check below refuses.
	if (fields.fail() && id == 0)
		throw SerializationError("Unreadable material number");
	// A count that is missing, not a number or too large for 16 bits is one unit.
	u16 count = 0;
	if (!(fields >> count) || count == 0)
		count = 1;
	// Only numbers up to 255 are looked up, and only for the kind word that asks for it; larger
	// ones go on unchanged.
	if (translate && id <= 0xff)
		id = translateLegacyItemId(id);
	// Tested after the translation, so a translated number has to meet the limit too.
	if (id > MAX_CONTENT)
		throw SerializationError("Too large material number");
	return new MaterialItem(gamedef, id, count);
}

// How the text after a kind word is read. Several kind words share one form, so old spellings stay
// readable.
enum class ItemForm { Oldest, OldestUntranslated, Node, Craft, Tool, MBO };

struct KindWord {
	const char *word;
	ItemForm form;
};

// Kind words are compared exactly: letter case matters.
const KindWord KIND_WORDS[] = {
    {"MaterialItem", ItemForm::Oldest}, {"MaterialItem2", ItemForm::OldestUntranslated},
    {"node", ItemForm::Node},           {"NodeItem", ItemForm::Node},
    {"MaterialItem3", ItemForm::Node},  {"craft", ItemForm::Craft},
    {"CraftItem", ItemForm::Craft},     {"tool", ItemForm::Tool},
    {"ToolItem", ItemForm::Tool},       {"MBOItem", ItemForm::MBO},
};

// Never returns null, since an unknown word throws; both callers dereference the result without a
// test.
const KindWord *findKindWord(const std::string &word)
{
	for (const KindWord &kind : KIND_WORDS) {
		if (word == kind.word)
			return &kind;
	}
	// The word can be whatever the text held, so it is escaped for the log.
	infostream << "Unknown InventoryItem name=\"" << escapeLogField(word) << "\"" << std::endl;
	throw SerializationError("Unknown InventoryItem name");
}

// `rest` is what follows the kind word on its line.
InventoryItem *readItem(ItemForm form, const std::string &rest, IGameDef *gamedef)
{
	switch (form) {
	case ItemForm::Oldest:
		return readOldestItem(rest, gamedef, true);
	case ItemForm::OldestUntranslated:
		return readOldestItem(rest, gamedef, false);
	case ItemForm::MBO:
		throw SerializationError("MBOItem not supported anymore");
	case ItemForm::Node:
	case ItemForm::Craft:
	case ItemForm::Tool:
		break;
	}
	// Only the three named forms get here; the cases above have returned or thrown.
	const NamedItemText parsed = parseNamedItemText(rest);
	if (form == ItemForm::Node)
		return new MaterialItem(gamedef, parsed.name, countFromText(parsed.number));
	if (form == ItemForm::Craft)
		return new CraftItem(gamedef, parsed.name, countFromText(parsed.number));
	// For a tool the number is its wear, so 0 is kept and means unworn, where the other kinds
	// would read it as one unit.
	return new ToolItem(gamedef, parsed.name, static_cast<u16>(parsed.number));
}

irr::video::ITexture *singleTexture(IGameDef *gamedef, const std::string &name)
{
	// The server has no texture source, so its items have no image.
	ITextureSource *tsrc = gamedef->getTextureSource();
	return tsrc ? tsrc->getSingleTexture(name) : nullptr;
}

// The text up to the first space of a line, and what follows that space.
struct LineWords {
	std::string first;
	std::string rest;
};

LineWords splitFirstWord(const std::string &line)
{
	// Only the first space separates; later ones stay in the rest, where an item name may need
	// them.
	const size_t space = line.find(' ');
	if (space == std::string::npos)
		return {line, ""};
	return {line.substr(0, space), line.substr(space + 1)};
}

// A line of `is`; a stream already at its end gives "", which no reader accepts.
std::string readLine(std::istream &is)
{
	std::string line;
	// The empty line makes the endless loops of both deSerialize methods throw when the data is
	// cut short.
	if (!std::getline(is, line))
		return "";
	return line;
}

// A slot count of a "List" line: plain decimal digits, at most INVENTORY_LIST_SIZE_MAX.
u32 parseListSize(const std::string &text)
{
	// Tested before stoul runs: five digits give at most 99999, so the conversion neither
	// overflows nor throws, and signs or spaces do not pass.
	if (text.empty() || text.size() > 5 || !allCharsAllowed(text, "0123456789"))
		throw SerializationError(UNKNOWN_INVENTORY_IDENTIFIER);
	const u32 size = static_cast<u32>(std::stoul(text));
	if (size > INVENTORY_LIST_SIZE_MAX)
		throw SerializationError(UNKNOWN_INVENTORY_IDENTIFIER);
	return size;
}
} // namespace

// InventoryItem

InventoryItem::InventoryItem(IGameDef *gamedef, u16 count) : m_gamedef(gamedef), m_count(count)
{
	// Checked once here, because the derived classes use the pointer without testing it.
	if (m_gamedef == nullptr)
		assertionFailed("m_gamedef", __FILE__, __LINE__, "InventoryItem::InventoryItem");
}

std::string InventoryItem::getItemString() const
{
	std::ostringstream os(std::ios::binary);
	serialize(os);
	return os.str();
}

void InventoryItem::remove(u16 count)
{
	// The count is unsigned, so taking more than there is would wrap around to a large number.
	if (m_count < count)
		assertionFailed("m_count >= count", __FILE__, __LINE__, "InventoryItem::remove");
	m_count -= count;
}

bool InventoryItem::isSubsetOf(const InventoryItem *other) const
{
	// This item is the demand and `other` the supply: 2 units are a subset of 5 of the same kind,
	// and equal counts are enough.
	return addableTo(other) && other->getCount() >= m_count;
}

bool InventoryItem::removeOther(const InventoryItem *other)
{
	if (!other->isSubsetOf(this))
		return false;
	// May leave a count of 0; the object itself stays until its owner deletes it.
	m_count -= other->getCount();
	return true;
}

u16 InventoryItem::freeSpace() const
{
	const u16 max = getStackMax();
	// A stack above its maximum, which stored data may contain, has no room. Without the test the
	// difference would wrap to a large number.
	return m_count > max ? 0 : max - m_count;
}

bool InventoryItem::dropOrPlace(IItemEnvironment *env, ServerActiveObject * /*dropper*/, v3f pos,
                                bool /*place*/, s16 count)
{
	const v3s16 blockpos = containerPosOf(worldPosToNodePos(pos, BS), MAP_BLOCKSIZE);
	// The block around the position has to be available before an object can be put there;
	// otherwise the stack stays untouched.
	if (!env->emergeBlock(blockpos)) {
		infostream << "InventoryItem::dropOrPlace(): FAIL: block not found: " << blockpos.X
		           << "," << blockpos.Y << "," << blockpos.Z << std::endl;
		return false;
	}
	// In int: a stack read from an old file may hold more than an s16.
	int n = count;
	const int dropcount = getDropCount();
	// The drop count replaces a negative or larger request, then the whole stack replaces a result
	// that is still negative or too large. With 10 units, a request of -1 gives 4 at a drop count
	// of 4, and 10 at a drop count of -1.
	if (n < 0 || n > dropcount)
		n = dropcount;
	if (n < 0 || n > m_count)
		n = m_count;
	if (n > 0) {
		pos.Y -= 2.5f;
		// The world takes an item text, so this copy lives only long enough to write one with the
		// dropped count.
		std::unique_ptr<InventoryItem> dropped(clone());
		dropped->setCount(static_cast<u16>(n));
		// Without an object the units would vanish, so the stack keeps them.
		if (env->addItemObject(pos, dropped->getItemString()) == 0)
			return false;
		infostream << "Dropped item" << std::endl;
		m_count -= static_cast<u16>(n);
	}
	// True tells the caller that nothing is left in the stack.
	return m_count == 0;
}

InventoryItem *InventoryItem::deSerialize(std::istream &is, IGameDef *gamedef)
{
	DebugStackScope dstack("InventoryItem::deSerialize");
	std::string word;
	std::getline(is, word, ' ');
	const ItemForm form = findKindWord(word)->form;
	std::string rest;
	// An MBOItem text ends at a bar, not at a line end. It is consumed up to there before readItem
	// refuses it.
	std::getline(is, rest, form == ItemForm::MBO ? '|' : '\n');
	return readItem(form, rest, gamedef);
}

// The same reading as through a stream, without the cost of building one: crafting parses
// every recipe cell on every try.
InventoryItem *InventoryItem::deSerializeFromString(const std::string &text, IGameDef *gamedef)
{
	DebugStackScope dstack("InventoryItem::deSerialize");
	// Without a space this is npos, and substr then takes the whole text as the kind word.
	const size_t space = text.find(' ');
	const ItemForm form = findKindWord(text.substr(0, space))->form;
	if (space == std::string::npos)
		return readItem(form, "", gamedef);
	const size_t end = text.find(form == ItemForm::MBO ? '|' : '\n', space + 1);
	// With no terminator `end` is npos. The length is then larger than what remains, and substr
	// stops at the end of the text.
	return readItem(form, text.substr(space + 1, end - space - 1), gamedef);
}

// MaterialItem

MaterialItem::MaterialItem(IGameDef *gamedef, const std::string &nodename, u16 count)
    : InventoryItem(gamedef, count)
{
	// The alias is resolved once, here; an alias set later does not rename items that already
	// exist.
	m_name = m_gamedef->getNodeDefManager()->getAlias(nodename.empty() ? UNKNOWN_NODE_NAME
	                                                                   : nodename);
}

MaterialItem::MaterialItem(IGameDef *gamedef, u16 content, u16 count)
    : InventoryItem(gamedef, count)
{
	// Turns an old number into a name at once and keeps no number. The name comes straight from
	// the fixed numbering, without an alias step.
	if (!legacyNameIdMapping().getName(content, m_name))
		m_name = UNKNOWN_NODE_NAME;
}

void MaterialItem::serialize(std::ostream &os) const
{
	writeItemText(os, "node", m_name, m_count);
}

InventoryItem *MaterialItem::clone() const
{
	// The name is copied as stored, not resolved again.
	MaterialItem *copy = new MaterialItem(m_gamedef, m_name, m_count);
	// The constructor has taken one more alias step. With aliases a to b and b to c, an item made
	// as a holds b, and its copy would hold c without this line.
	copy->m_name = m_name;
	return copy;
}

irr::video::ITexture *MaterialItem::getImage() const
{
	return m_gamedef->getNodeDefManager()->get(m_name).inventory_texture;
}

std::string MaterialItem::getCountText() const
{
	return std::to_string(m_count);
}

bool MaterialItem::addableTo(const InventoryItem *other) const
{
	const MaterialItem *m = dynamic_cast<const MaterialItem *>(other);
	// The cast gives null for another kind of item, so a craft item of the same name does not
	// stack with a node.
	return m != nullptr && m->m_name == m_name;
}

bool MaterialItem::isCookable() const
{
	return !m_gamedef->getNodeDefManager()->get(m_name).cookresult_itemstring.empty();
}

InventoryItem *MaterialItem::createCookResult() const
{
	// Ask isCookable first: an empty result text has no kind word and throws.
	return deSerializeFromString(
	    m_gamedef->getNodeDefManager()->get(m_name).cookresult_itemstring, m_gamedef);
}

f32 MaterialItem::getCookTime() const
{
	return m_gamedef->getNodeDefManager()->get(m_name).furnace_cooktime;
}

f32 MaterialItem::getBurnTime() const
{
	return m_gamedef->getNodeDefManager()->get(m_name).furnace_burntime;
}

u16 MaterialItem::getMaterial() const
{
	// Preset so that the result is defined even if getId stores nothing.
	u16 id = CONTENT_IGNORE;
	m_gamedef->getNodeDefManager()->getId(m_name, id);
	return id;
}

// CraftItem

namespace
{
const CraftItemDefinition *craftItemDef(IGameDef *gamedef, const std::string &name)
{
	return gamedef->getCraftItemDefManager()->getCraftItemDefinition(name);
}
} // namespace

CraftItem::CraftItem(IGameDef *gamedef, const std::string &subname, u16 count)
    : InventoryItem(gamedef, count)
{
	m_name = m_gamedef->getCraftItemDefManager()->getAlias(subname);
}

void CraftItem::serialize(std::ostream &os) const
{
	writeItemText(os, "craft", m_name, m_count);
}

InventoryItem *CraftItem::clone() const
{
	// The name is copied as stored, not resolved again.
	CraftItem *copy = new CraftItem(m_gamedef, m_name, m_count);
	copy->m_name = m_name;
	return copy;
}

irr::video::ITexture *CraftItem::getImage() const
{
	return singleTexture(m_gamedef, m_gamedef->getCraftItemDefManager()->getImagename(m_name));
}

std::string CraftItem::getCountText() const
{
	return std::to_string(m_count);
}

bool CraftItem::isKnown() const
{
	return craftItemDef(m_gamedef, m_name) != nullptr;
}

bool CraftItem::addableTo(const InventoryItem *other) const
{
	const CraftItem *c = dynamic_cast<const CraftItem *>(other);
	return c != nullptr && c->m_name == m_name;
}

u16 CraftItem::getStackMax() const
{
	const CraftItemDefinition *def = craftItemDef(m_gamedef, m_name);
	// An unknown item does not stack: with a maximum of 1, one unit already leaves no free space.
	return def ? def->stack_max : 1;
}

bool CraftItem::isUsable() const
{
	const CraftItemDefinition *def = craftItemDef(m_gamedef, m_name);
	return def && def->usable;
}

bool CraftItem::isCookable() const
{
	const CraftItemDefinition *def = craftItemDef(m_gamedef, m_name);
	return def && !def->cookresult_item.empty();
}

InventoryItem *CraftItem::createCookResult() const
{
	const CraftItemDefinition *def = craftItemDef(m_gamedef, m_name);
	// Null only for an unknown item. A known one without a cook result has an empty text, which
	// throws, so isCookable comes first.
	return def ? deSerializeFromString(def->cookresult_item, m_gamedef) : nullptr;
}

f32 CraftItem::getCookTime() const
{
	const CraftItemDefinition *def = craftItemDef(m_gamedef, m_name);
	// Unknown items get the value a default CraftItemDefinition has; getBurnTime does the same.
	return def ? def->furnace_cooktime : 3.0f;
}

f32 CraftItem::getBurnTime() const
{
	const CraftItemDefinition *def = craftItemDef(m_gamedef, m_name);
	return def ? def->furnace_burntime : -1.0f;
}

s16 CraftItem::getDropCount() const
{
	const CraftItemDefinition *def = craftItemDef(m_gamedef, m_name);
	// Each negative drop count becomes -1, which InventoryItem::dropOrPlace turns into the whole
	// stack.
	return def && def->dropcount >= 0 ? def->dropcount : -1;
}

bool CraftItem::areLiquidsPointable() const
{
	const CraftItemDefinition *def = craftItemDef(m_gamedef, m_name);
	return def && def->liquids_pointable;
}

bool CraftItem::takeOneIf(bool callback_result)
{
	// The callback's result decides whether one unit is used up. If it is false the stack stays as
	// it is and the answer is false, even at a count of 0.
	if (!callback_result)
		return false;
	if (m_count > 0)
		m_count--;
	return m_count == 0;
}

bool CraftItem::dropOrPlace(IItemEnvironment *env, ServerActiveObject *dropper, v3f pos, bool place,
                            s16 count)
{
	// Asked to drop nothing: no script is told about it.
	if (count == 0)
		return false;
	bool exists = false;
	// The callbacks get a copy of the name and nothing of this item is touched after them
	// unless it still lives: they may delete it.
	const std::string name = m_name;
	const std::weak_ptr<const void> alive = lifetime();
	// A place callback that exists settles the matter. Otherwise placing falls back to the drop
	// callback, and then to the plain drop of the base class.
	if (place) {
		const bool result = env->craftItemOnPlaceOnGround(name, dropper, pos, exists);
		// The order of the two tests matters: takeOneIf touches the count, so it must not run once
		// the item is gone.
		if (exists)
			return !alive.expired() && takeOneIf(result);
	}
	const bool result = env->craftItemOnDrop(name, dropper, pos, exists);
	if (exists)
		return !alive.expired() && takeOneIf(result);
	return InventoryItem::dropOrPlace(env, dropper, pos, place, count);
}

bool CraftItem::use(IItemEnvironment *env, ServerActiveObject *user, const PointedThing &pointed)
{
	// An empty stack never reaches the callback.
	if (m_count == 0)
		return false;
	bool exists = false;
	const std::string name = m_name;
	const std::weak_ptr<const void> alive = lifetime();
	const bool result = env->craftItemOnUse(name, user, pointed, exists);
	// Without a callback, or when the item was deleted during it, the answer is false and no unit
	// is taken.
	return exists && !alive.expired() && takeOneIf(result);
}

// ToolItem

ToolItem::ToolItem(IGameDef *gamedef, const std::string &toolname, u16 wear)
    : InventoryItem(gamedef, 1), m_wear(wear)
{
	// The base class starts with a count of 1; what varies between tools of one name is the wear.
	m_name = m_gamedef->getToolDefManager()->getAlias(toolname);
}

void ToolItem::serialize(std::ostream &os) const
{
	// Wear stands where the other kinds write their count.
	writeItemText(os, "tool", m_name, m_wear);
}

InventoryItem *ToolItem::clone() const
{
	// The name is copied as stored, not resolved again.
	ToolItem *copy = new ToolItem(m_gamedef, m_name, m_wear);
	copy->m_name = m_name;
	return copy;
}

std::string ToolItem::getImageName() const
{
	return m_gamedef->getToolDefManager()->getImagename(m_name);
}

irr::video::ITexture *ToolItem::getImage() const
{
	// 31 steps of the bar; the value keeps the float rounding of the division.
	const u32 steps = (TOOL_WEAR_MAX - m_wear) / 2184;
	// Steps 0 to 30 are scaled to 0 to 1, and full wear gives 0. Whole steps also limit how many
	// different texture names one tool can ask for.
	const f32 value = static_cast<f32>(steps) * (1.0f / 30.0f);
	return singleTexture(m_gamedef, getImageName() + "^[progressbar" + floatToString(value));
}

irr::video::ITexture *ToolItem::getPlainImage() const
{
	return singleTexture(m_gamedef, getImageName());
}

bool ToolItem::isKnown() const
{
	return m_gamedef->getToolDefManager()->getToolDefinition(m_name) != nullptr;
}

bool ToolItem::isSubsetOf(const InventoryItem *other) const
{
	const ToolItem *t = dynamic_cast<const ToolItem *>(other);
	// Counts play no part for tools: the tool at hand needs at least the wear that is asked for. A
	// recipe tool with wear 0 therefore accepts one of the same name with any wear.
	return t != nullptr && t->m_name == m_name && t->m_wear >= m_wear;
}

bool ToolItem::removeOther(const InventoryItem *other)
{
	if (!other->isSubsetOf(this))
		return false;
	// The cast holds because the other item kinds fail the subset test against a tool. The same
	// test ensures that the other wear is not larger, so nothing wraps.
	m_wear -= static_cast<const ToolItem *>(other)->m_wear;
	return true;
}

bool ToolItem::addWear(u16 add)
{
	// Compared with the room that is left, so the sum is formed only when it stays below the
	// maximum. Reaching the maximum exactly already counts as worn out.
	if (m_wear >= TOOL_WEAR_MAX - add) {
		m_wear = TOOL_WEAR_MAX;
		return true;
	}
	m_wear += add;
	return false;
}

// matchItemGrid

namespace
{
// Bounding box of the occupied cells of a 3 x 3 grid; empty when no cell is occupied.
struct GridBox {
	// The minima start beyond the grid and the maxima before it, so the first occupied cell sets
	// all four.
	int min_x = 3, min_y = 3, max_x = -1, max_y = -1;

	bool empty() const { return max_x < 0; }
	// The distance between the outer columns, one less than their number: a single cell has width
	// 0. The loops in matchItemGrid therefore run up to and including it.
	int width() const { return max_x - min_x; }
	int height() const { return max_y - min_y; }
};

GridBox occupiedBox(const InventoryItem *const *grid)
{
	GridBox box;
	for (int i = 0; i < 9; i++) {
		if (grid[i] == nullptr)
			continue;
		const int x = i % 3, y = i / 3;
		box.min_x = std::min(box.min_x, x);
		box.min_y = std::min(box.min_y, y);
		box.max_x = std::max(box.max_x, x);
		box.max_y = std::max(box.max_y, y);
	}
	return box;
}

bool cellsMatch(const InventoryItem *input, const InventoryItem *recipe)
{
	// An empty cell matches only an empty one.
	if (input == nullptr || recipe == nullptr)
		return input == recipe;
	// The recipe is the demand: a cell asking for 2 accepts a stack of 5, but not the reverse.
	return recipe->isSubsetOf(input);
}
} // namespace

bool matchItemGrid(const InventoryItem *const *input, const InventoryItem *const *recipe)
{
	const GridBox in = occupiedBox(input);
	const GridBox re = occupiedBox(recipe);
	// Without this, two empty grids would have boxes of the same size and no cells to compare, and
	// would count as a match.
	if (in.empty() || re.empty())
		return false;
	if (in.width() != re.width() || in.height() != re.height())
		return false;
	for (int dy = 0; dy <= in.height(); dy++) {
		for (int dx = 0; dx <= in.width(); dx++) {
			// Both indices start at their own box, so the position of a pattern in the grid does
			// not matter. A recipe in cells 0 and 1 fits an input in cells 7 and 8: the boxes
			// start at (0, 0) and (1, 2), and the first pair compared is 7 with 0. Mirrored
			// patterns do not match.
			const int ii = (in.min_x + dx) + 3 * (in.min_y + dy);
			const int ri = (re.min_x + dx) + 3 * (re.min_y + dy);
			if (!cellsMatch(input[ii], recipe[ri]))
				return false;
		}
	}
	return true;
}

// InventoryList

InventoryList::InventoryList(const std::string &name, u32 size)
    : m_items(size, nullptr), m_size(size), m_name(name)
{
}

InventoryList::~InventoryList()
{
	clearItems();
}

// Starts without slots, so the assignment finds nothing to delete.
InventoryList::InventoryList(const InventoryList &other) : m_size(0)
{
	*this = other;
}

InventoryList &InventoryList::operator=(const InventoryList &other)
{
	// Without this, clearItems would delete the very items about to be cloned.
	if (this == &other)
		return *this;
	clearItems();
	m_name = other.m_name;
	m_size = other.m_size;
	m_items.assign(m_size, nullptr);
	for (u32 i = 0; i < m_size; i++) {
		if (other.m_items[i] != nullptr)
			m_items[i] = other.m_items[i]->clone();
	}
	return *this;
}

u32 InventoryList::getUsedSlots() const
{
	return static_cast<u32>(
	    std::count_if(m_items.begin(), m_items.end(), [](InventoryItem *i) { return i; }));
}

void InventoryList::clearItems()
{
	for (InventoryItem *&item : m_items) {
		// Deleting null does nothing, so empty slots need no test. The number of slots stays the
		// same.
		delete item;
		item = nullptr;
	}
}

void InventoryList::setSize(u32 newsize)
{
	// Items in slots that disappear are deleted. When the list grows the loop does not run, and
	// resize adds empty slots.
	for (u32 i = newsize; i < m_items.size(); i++)
		delete m_items[i];
	m_items.resize(newsize, nullptr);
	m_size = newsize;
}

InventoryItem *InventoryList::getItem(u32 i) const
{
	return i < m_items.size() ? m_items[i] : nullptr;
}

InventoryItem *InventoryList::changeItem(u32 i, InventoryItem *newitem)
{
	// The caller owns whatever comes back: the old item, or the new one itself when the index is
	// out of range.
	if (i >= m_items.size())
		return newitem;
	InventoryItem *olditem = m_items[i];
	m_items[i] = newitem;
	return olditem;
}

void InventoryList::deleteItem(u32 i)
{
	if (i >= m_items.size())
		assertionFailed("i < m_items.size()", __FILE__, __LINE__,
		                "InventoryList::deleteItem");
	delete m_items[i];
	m_items[i] = nullptr;
}

InventoryItem *InventoryList::addItem(InventoryItem *newitem)
{
	if (newitem == nullptr)
		return nullptr;
	// Existing stacks are topped up first, so an empty slot is opened only for what fits nowhere
	// else. Each pass stops once nothing is left.
	for (u32 i = 0; i < m_items.size() && newitem != nullptr; i++) {
		if (m_items[i] != nullptr)
			newitem = addItemAt(i, newitem);
	}
	for (u32 i = 0; i < m_items.size() && newitem != nullptr; i++) {
		if (m_items[i] == nullptr)
			newitem = addItemAt(i, newitem);
	}
	return newitem;
}

InventoryItem *InventoryList::addItemAt(u32 i, InventoryItem *newitem)
{
	if (newitem == nullptr)
		return nullptr;
	if (i >= m_items.size())
		return newitem;
	InventoryItem *&slot = m_items[i];
	if (slot == nullptr) {
		// The slot takes over the object itself, with its count as it is.
		slot = newitem;
		return nullptr;
	}
	if (!newitem->addableTo(slot))
		return newitem;
	const u16 room = slot->freeSpace();
	if (room >= newitem->getCount()) {
		slot->setCount(slot->getCount() + newitem->getCount());
		// The units now live in the slot's item, so the object that brought them is no longer
		// needed. After a null return the caller must not use its pointer.
		delete newitem;
		return nullptr;
	}
	// With 95 units in a slot of at most 99 and 10 arriving, the room is 4: the slot ends at 99
	// and the caller gets the item back with 6.
	slot->setCount(slot->getCount() + room);
	newitem->remove(room);
	return newitem;
}

bool InventoryList::roomForItem(const InventoryItem *item) const
{
	for (const InventoryItem *slot : m_items) {
		if (slot == nullptr)
			return true;
		// One slot has to take the whole item. Room spread over several stacks does not count
		// here, although addItem would use it.
		if (item->addableTo(slot) && slot->freeSpace() >= item->getCount())
			return true;
	}
	return false;
}

bool InventoryList::roomForCookedItem(const InventoryItem *item) const
{
	if (item == nullptr)
		return false;
	// Made only for the test and deleted on return.
	std::unique_ptr<InventoryItem> cooked(item->createCookResult());
	return cooked && roomForItem(cooked.get());
}

InventoryItem *InventoryList::takeItem(u32 i, u32 count)
{
	InventoryItem *item = getItem(i);
	if (count == 0 || item == nullptr)
		return nullptr;
	if (count < item->getCount()) {
		// A part is split off: taking 3 of 10 returns a new item with 3 and leaves 7 in the slot.
		// The casts lose nothing, as `count` is below a 16-bit count here.
		InventoryItem *taken = item->clone();
		item->remove(static_cast<u16>(count));
		taken->setCount(static_cast<u16>(count));
		return taken;
	}
	// The whole stack goes to the caller, also when more was asked for than there is. The slot is
	// emptied without a delete because the object lives on.
	m_items[i] = nullptr;
	return item;
}

void InventoryList::decrementMaterials()
{
	// takeItem returns null for an empty slot, which delete accepts. A last unit takes its object
	// with it and leaves the slot empty.
	for (u32 i = 0; i < m_items.size(); i++)
		delete takeItem(i, 1);
}

void InventoryList::serialize(std::ostream &os) const
{
	// Empty slots get a line too, because a slot's number is given only by the order of the lines.
	for (const InventoryItem *item : m_items) {
		if (item != nullptr) {
			os << "Item ";
			item->serialize(os);
		} else {
			os << "Empty";
		}
		os << "\n";
	}
	os << "EndInventoryList\n";
}

void InventoryList::deSerialize(std::istream &is, IGameDef *gamedef)
{
	clearItems();
	u32 next = 0;
	for (;;) {
		const LineWords words = splitFirstWord(readLine(is));
		// Slots for which no line came stay empty, as clearItems left them.
		if (words.first == "EndInventoryList" || words.first == "end")
			return;
		const bool is_item = words.first == "Item";
		if (!is_item && words.first != "Empty")
			throw SerializationError(UNKNOWN_INVENTORY_IDENTIFIER);
		// The list keeps the size it was created with. More lines than slots are an error, and the
		// items read so far stay in place.
		if (next >= m_size)
			throw SerializationError("too many items");
		if (is_item)
			m_items[next] = InventoryItem::deSerializeFromString(words.rest, gamedef);
		next++;
	}
}

// Inventory

Inventory::~Inventory()
{
	clear();
}

Inventory::Inventory(const Inventory &other)
{
	*this = other;
}

Inventory &Inventory::operator=(const Inventory &other)
{
	if (this == &other)
		return *this;
	clear();
	m_lists.reserve(other.m_lists.size());
	// Each list clones its items, so the two inventories own separate objects.
	for (const InventoryList *list : other.m_lists)
		m_lists.push_back(new InventoryList(*list));
	return *this;
}

void Inventory::clear()
{
	for (InventoryList *list : m_lists)
		delete list;
	m_lists.clear();
}

InventoryList *Inventory::addList(const std::string &name, u32 size)
{
	const s32 i = getListIndex(name);
	if (i < 0) {
		m_lists.push_back(new InventoryList(name, size));
		return m_lists.back();
	}
	// A list of the same size is returned with its items. Any other size replaces it with an empty
	// one, which deletes the items and invalidates pointers to the old list.
	if (m_lists[i]->getSize() != size) {
		delete m_lists[i];
		m_lists[i] = new InventoryList(name, size);
	}
	return m_lists[i];
}

InventoryList *Inventory::getList(const std::string &name) const
{
	const s32 i = getListIndex(name);
	return i < 0 ? nullptr : m_lists[i];
}

bool Inventory::deleteList(const std::string &name)
{
	const s32 i = getListIndex(name);
	if (i < 0)
		return false;
	delete m_lists[i];
	// The order of the remaining lists is kept, but those behind the deleted one move down by one
	// index.
	m_lists.erase(m_lists.begin() + i);
	return true;
}

s32 Inventory::getListIndex(const std::string &name) const
{
	for (size_t i = 0; i < m_lists.size(); i++) {
		// The first list with that name counts.
		if (m_lists[i]->getName() == name)
			return static_cast<s32>(i);
	}
	return -1;
}

InventoryList *Inventory::getListAt(u32 i) const
{
	return i < m_lists.size() ? m_lists[i] : nullptr;
}

InventoryItem *Inventory::addItem(const std::string &listname, InventoryItem *newitem)
{
	InventoryList *list = getList(listname);
	// Without such a list the item comes back untouched and still belongs to the caller.
	return list ? list->addItem(newitem) : newitem;
}

void Inventory::serialize(std::ostream &os) const
{
	for (const InventoryList *list : m_lists) {
		// The name is written without quotes and read back up to the first space, so it must not
		// contain one.
		os << "List " << list->getName() << " " << list->getSize() << "\n";
		list->serialize(os);
	}
	os << "EndInventory\n";
}

void InventorySlotBudget::take(u32 slots)
{
	// Tested before subtracting, so the budget cannot drop below zero. The flag outlasts the
	// exception and tells an exceeded budget from unreadable data.
	if (slots > m_left) {
		m_exceeded = true;
		throw SerializationError("inventory slot budget exceeded");
	}
	m_left -= slots;
}

void Inventory::deSerialize(std::istream &is, IGameDef *gamedef, InventorySlotBudget *budget)
{
	clear();
	u32 total_slots = 0;
	for (;;) {
		const LineWords words = splitFirstWord(readLine(is));
		if (words.first == "EndInventory" || words.first == "end")
			return;
		if (words.first != "List")
			throw SerializationError(UNKNOWN_INVENTORY_IDENTIFIER);
		StringTokenizer fields(words.rest);
		const std::string name = fields.next(" ");
		const u32 size = parseListSize(fields.next(" "));
		// The running total never exceeds the limit, so the subtraction cannot wrap, whereas
		// adding first would need a check of its own. The test comes before the list is allocated.
		if (size > INVENTORY_SLOTS_MAX - total_slots)
			throw SerializationError(UNKNOWN_INVENTORY_IDENTIFIER);
		total_slots += size;
		// An optional budget from the caller is charged on top of this inventory's own limit, also
		// before the allocation.
		if (budget)
			budget->take(size);
		// Held here until it has been read: if reading throws, the half-filled list is deleted,
		// while the lists finished before it stay in the inventory.
		std::unique_ptr<InventoryList> list(new InventoryList(name, size));
		list->deSerialize(is, gamedef);
		m_lists.push_back(list.release());
	}
}
