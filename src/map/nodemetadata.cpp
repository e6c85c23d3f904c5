/*
 * Turns node records into bytes and back, and keeps two process-wide tables that lead from a type
 * id or a name to the function that builds a record. A list writes its version and count, then for
 * each record the position followed by the record's own id and length-prefixed body; reading
 * retraces that order. The length lets a reader step over a record it cannot use, so one bad body
 * costs only itself, while a stream cut short ends the whole read. A kind must be registered
 * before a lookup can find it.
 */
#include "map/nodemetadata.h"

#include <sstream>

#include "content/inventory.h"
#include "map/content_nodemeta.h"
#include "util/compression.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/serialize.h"

namespace
{
typedef std::map<u16, NodeMetadata::Factory> TypeIdTable;
typedef std::map<std::string, NodeMetadata::Factory2> TypeNameTable;

// Function-local so that they exist before the first prototype registers, whatever order
// the static objects of other files are built in.
TypeIdTable &typeIdTable()
{
	static TypeIdTable table;
	return table;
}

TypeNameTable &typeNameTable()
{
	static TypeNameTable table;
	return table;
}

const u16 LIST_VERSION = 1;
const size_t LIST_HEADER_SIZE = 4;
// Positions at or above this name nodes outside the block.
const u16 POSITION_LIMIT = 4096;

// Checks the byte count itself, so a stream that ends after zero or one byte throws with the
// caller's message and the half-filled buffer is never decoded.
u16 readU16Checked(std::istream &is, const char *cutShort)
{
	char bytes[2];
	is.read(bytes, 2);
	if (is.gcount() != 2)
		throw SerializationError(cutShort);
	return readU16(reinterpret_cast<const u8 *>(bytes));
}

// encodePosition relies on this check: it adds without masking, so (16,0,0) would give 16, the
// code of (0,1,0).
bool isInsideBlock(v3s16 p)
{
	return p.X >= 0 && p.X < 16 && p.Y >= 0 && p.Y < 16 && p.Z >= 0 && p.Z < 16;
}

// Example: (3,2,1) gives 1·256 + 2·16 + 3 = 291, and decodePosition turns 291 back into x = 291 &
// 15 = 3, y = 18 & 15 = 2, z = 291 >> 8 = 1.
u16 encodePosition(v3s16 p)
{
	return static_cast<u16>(p.Z * 256 + p.Y * 16 + p.X);
}

// Z is not masked, so the caller must first refuse values from POSITION_LIMIT up; 4096 would give
// z = 16.
v3s16 decodePosition(u16 p)
{
	return v3s16(p & 15, (p >> 4) & 15, p >> 8);
}

std::ostream &operator<<(std::ostream &os, v3s16 p)
{
	return os << "(" << p.X << "," << p.Y << "," << p.Z << ")";
}

void logLeftOut(v3s16 p, const NodeMetadata &d, const char *reason)
{
	errorstream << "NodeMetadataList::serialize(): leaving out the record at " << p
	            << " of type \"" << d.typeName() << "\": " << reason << std::endl;
}

// The position and the record, or false (logged) when either cannot be written.
bool serializeEntry(v3s16 p, NodeMetadata &d, std::string &out)
{
	if (!isInsideBlock(p)) {
		logLeftOut(p, d, "position outside the block");
		return false;
	}
	// A private stream, because the position goes out before the record: if the record then
	// throws, the half-written entry is dropped and `out` stays untouched.
	std::ostringstream os(std::ios_base::binary);
	writeU16(os, encodePosition(p));
	try {
		d.serialize(os);
	} catch (SerializationError &e) {
		logLeftOut(p, d, e.what());
		return false;
	}
	out = os.str();
	return true;
}
} // namespace

NodeMetadata::NodeMetadata(IGameDef *gamedef) : m_gamedef(gamedef) {}

NodeMetadata::~NodeMetadata() = default;

void NodeMetadata::registerType(u16 id, Factory f, const std::string &name, Factory2 f2)
{
	// Looked up first: after start-up every call finds its kind, and concurrent lookups
	// from the server and client threads must not modify the tables.
	TypeIdTable &ids = typeIdTable();
	// The first registration of an id or a name wins, and the two are checked independently.
	if (ids.find(id) == ids.end())
		ids.emplace(id, f);
	TypeNameTable &names = typeNameTable();
	if (names.find(name) == names.end())
		names.emplace(name, f2);
}

NodeMetadata *NodeMetadata::create(const std::string &name, IGameDef *gamedef)
{
	ensureBuiltinNodeMetadata();
	const TypeNameTable &table = typeNameTable();
	auto it = table.find(name);
	if (it == table.end()) {
		errorstream << "WARNING: NodeMetadata: No factory for name=\"" << name << "\""
		            << std::endl;
		return nullptr;
	}
	try {
		// Only a SerializationError becomes NULL; other exceptions pass through to the caller.
		return it->second(gamedef);
	} catch (SerializationError &e) {
		errorstream << "NodeMetadata: SerializationError "
		            << "while creating name=\"" << name << "\"" << std::endl;
		return nullptr;
	}
}

NodeMetadata *NodeMetadata::deSerialize(std::istream &is, IGameDef *gamedef)
{
	InventorySlotBudget budget(NODE_METADATA_SLOTS_MAX);
	return deSerialize(is, gamedef, budget);
}

NodeMetadata *NodeMetadata::deSerialize(std::istream &is, IGameDef *gamedef,
                                        InventorySlotBudget &budget)
{
	ensureBuiltinNodeMetadata();
	const u16 id = readU16Checked(is, "NodeMetadata::deSerialize: type id cut short");
	// Read before the lookup so that a skipped record is consumed as well.
	const std::string body = deSerializeString(is);
	const TypeIdTable &table = typeIdTable();
	auto it = table.find(id);
	if (it == table.end()) {
		infostream << "WARNING: NodeMetadata: No factory for typeId=" << id << std::endl;
		return nullptr;
	}
	// The factory sees just this record's bytes, so one that stops early or fails cannot move `is`
	// away from the start of the next record.
	std::istringstream bodyStream(body, std::ios_base::binary);
	try {
		return it->second(bodyStream, gamedef, budget);
	} catch (SerializationError &e) {
		if (budget.exceeded())
			throw;
		infostream << "WARNING: NodeMetadata: ignoring SerializationError" << std::endl;
		return nullptr;
	}
}

void NodeMetadata::serialize(std::ostream &os)
{
	std::ostringstream body(std::ios_base::binary);
	serializeBody(body);
	// Encoded first: a body that is too long must leave the output untouched.
	const std::string encoded = serializeString(body.str());
	writeU16(os, typeId());
	os << encoded;
}

void NodeMetadataList::serialize(std::ostream &os) const
{
	// Collected first because the count precedes the records in the output and is known only once
	// the unwritable ones have been left out.
	std::string records;
	// Cannot wrap: the map's keys are distinct and only positions inside the block are counted, so
	// it reaches 4096 at most.
	u16 count = 0;
	for (const auto &entry : m_data) {
		std::string one;
		if (!serializeEntry(entry.first, *entry.second, one))
			continue;
		// The block reader inflates metadata up to this limit only.
		if (LIST_HEADER_SIZE + records.size() + one.size() > DECOMPRESS_DEFAULT_MAX) {
			logLeftOut(entry.first, *entry.second, "the list would exceed 16 MiB");
			// Goes on instead of stopping, since a smaller record later in the order may still
			// fit.
			continue;
		}
		records += one;
		count++;
	}
	writeU16(os, LIST_VERSION);
	writeU16(os, count);
	os << records;
}

void NodeMetadataList::deSerialize(std::istream &is, IGameDef *gamedef)
{
	clear();
	const u16 version = readU16Checked(is, "NodeMetadataList::deSerialize: version cut short");
	if (version > LIST_VERSION) {
		infostream << "NodeMetadataList::deSerialize"
		           << ": version " << version << " not supported" << std::endl;
		throw SerializationError("NodeMetadataList::deSerialize");
	}
	const u16 count = readU16Checked(is, "NodeMetadataList::deSerialize: count cut short");
	// One budget for the whole list, handed to each record in turn, so the limit applies to their
	// sum.
	InventorySlotBudget budget(NODE_METADATA_SLOTS_MAX);
	for (u16 i = 0; i < count; i++) {
		const u16 p16 =
		    readU16Checked(is, "NodeMetadataList::deSerialize: position cut short");
		// Read before the position is judged, because the record's bytes must be consumed to reach
		// the next entry. The unique_ptr deletes the record on each path that skips it.
		std::unique_ptr<NodeMetadata> d(readRecord(is, gamedef, budget));
		if (p16 >= POSITION_LIMIT) {
			infostream << "NodeMetadataList::deSerialize(): position " << p16
			           << " is outside the block: Ignoring." << std::endl;
			continue;
		}
		if (!d)
			continue;
		const v3s16 p = decodePosition(p16);
		// The first record for a position stays; a later one is dropped.
		if (m_data.count(p)) {
			infostream << "WARNING: NodeMetadataList::deSerialize(): "
			           << "already set data at position" << p << ": Ignoring."
			           << std::endl;
			continue;
		}
		m_data[p] = std::move(d);
	}
}

NodeMetadata *NodeMetadataList::readRecord(std::istream &is, IGameDef *gamedef,
                                           InventorySlotBudget &budget)
{
	try {
		return NodeMetadata::deSerialize(is, gamedef, budget);
	} catch (SerializationError &) {
		// Over the budget the whole list goes, so the block costs nothing more.
		if (budget.exceeded())
			clear();
		throw;
	}
}

NodeMetadata *NodeMetadataList::get(v3s16 p) const
{
	auto it = m_data.find(p);
	return it == m_data.end() ? nullptr : it->second.get();
}

void NodeMetadataList::set(v3s16 p, NodeMetadata *d)
{
	// Keeps null pointers out of the map, which step and serialize rely on when they dereference
	// every entry unchecked.
	if (!d) {
		remove(p);
		return;
	}
	std::unique_ptr<NodeMetadata> &slot = m_data[p];
	// Setting the record already held here must do nothing: reset with the same pointer would
	// delete it and leave the slot dangling.
	if (slot.get() != d)
		slot.reset(d);
}

void NodeMetadataList::remove(v3s16 p)
{
	m_data.erase(p);
}

void NodeMetadataList::clear()
{
	m_data.clear();
}

bool NodeMetadataList::step(float dtime)
{
	bool changed = false;
	// Does not stop at the first change, as every record needs its time step. A record's step must
	// not remove its own entry from this list, which would invalidate the loop's iterator.
	for (auto &entry : m_data) {
		if (entry.second->step(dtime))
			changed = true;
	}
	return changed;
}
