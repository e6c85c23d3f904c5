/*
 * Makes the storable object kinds known to the registry and implements two of them, the diagnostic
 * object and the item. Stored data reaches create through the factory that a constructor
 * registered; step then moves the object and queues messages for clients, and getStaticData writes
 * the bytes that create reads back. To go away, an object sets m_removed rather than deleting
 * itself.
 */
#include "environment/content_sao.h"

#include <cmath>
#include <sstream>

#include "content/inventory.h"
#include "environment/creature_sao.h"
#include "environment/luaentity_sao.h"
#include "environment/mobv2_sao.h"
#include "environment/serverenvironment.h"
#include "map/collision.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/logescape.h"
#include "util/profiler.h"
#include "util/serialize.h"

namespace
{
// Truncated toward zero; clamped to the s32 range, NaN as 0, so that any position a
// script set can be written.
s32 truncatedCoordinate(f32 v)
{
	// NaN fails both comparisons below and would reach the cast, which is undefined for it.
	if (std::isnan(v))
		return 0;
	if (v <= -2147483648.0f)
		return -2147483647 - 1;
	// 2147483647 has no exact f32, so the bound is 2^31; the largest f32 below that, 2147483520,
	// converts exactly.
	if (v >= 2147483648.0f)
		return 2147483647;
	return static_cast<s32>(v);
}

// An item moves in steps of this length, whatever the environment's step.
const f32 ITEM_MOVE_STEP = 0.2f;
// At most this far per movement, world units.
const f32 ITEM_MAX_MOVE = 2.5f;
// Moves up to this far from the last sent position are not applied.
const f32 ITEM_SEND_DISTANCE = 0.05f * BS;

// Shared by the client data and the stored data. As create refuses other values, changing it makes
// items already stored unreadable unless create goes on accepting 0.
const u8 ITEM_DATA_VERSION = 0;
const u8 ITEM_COMMAND_POSITION = 0;

const bool s_builtin_registered = (ensureBuiltinServerObjects(), true);
} // namespace

// Function statics are built at the first call, whoever makes it, so registration does not depend
// on the order in which source files are initialised. The prototypes have no environment: their
// constructors must not use it, and they must not be stepped.
void ensureBuiltinServerObjects()
{
	// Each constructor registers its kind.
	static TestSAO test(nullptr, v3f(0, 0, 0));
	static ItemSAO item(nullptr, v3f(0, 0, 0), "");
	// This constructor draws from myrand, so the first call advances the random sequence.
	static RatSAO rat(nullptr, v3f(0, 0, 0));
	static Oerkki1SAO oerkki1(nullptr, v3f(0, 0, 0));
	static FireflySAO firefly(nullptr, v3f(0, 0, 0));
	static MobV2SAO mobv2(nullptr, v3f(0, 0, 0), nullptr);
	static LuaEntitySAO luaentity(nullptr, v3f(0, 0, 0), "_prototype", "");
	(void)s_builtin_registered;
}

TestSAO::TestSAO(ServerEnvironment *env, v3f pos) : ServerActiveObject(env, pos)
{
	registerType(getType(), create);
}

ServerActiveObject *TestSAO::create(ServerEnvironment *env, v3f pos, const std::string & /*data*/)
{
	return new TestSAO(env, pos);
}

void TestSAO::step(f32 dtime, bool send_recommended)
{
	m_age += dtime;
	if (m_age > 10) {
		m_removed = true;
		return;
	}
	m_base_position.Y += dtime * BS * 2;
	if (m_base_position.Y > 8 * BS)
		m_base_position.Y = 2 * BS;
	if (!send_recommended)
		return;
	m_send_timer -= dtime;
	if (m_send_timer >= 0)
		return;
	// Adding keeps the remainder: with recommended steps of 0.1 s the timer reaches -0.1, sends
	// and becomes 0.025, then sends again at -0.075.
	m_send_timer += 0.125f;
	std::ostringstream os(std::ios_base::binary);
	os << "0 " << truncatedCoordinate(m_base_position.X) << " "
	   << truncatedCoordinate(m_base_position.Y) << " "
	   << truncatedCoordinate(m_base_position.Z);
	queueMessage(os.str());
}

ItemSAO::ItemSAO(ServerEnvironment *env, v3f pos, const std::string &inventorystring)
    : ServerActiveObject(env, pos), m_inventorystring(inventorystring)
{
	registerType(getType(), create);
}

ServerActiveObject *ItemSAO::create(ServerEnvironment *env, v3f pos, const std::string &data)
{
	std::istringstream is(data, std::ios_base::binary);
	const u8 version = readU8(is);
	// Empty data has no version byte at all.
	if (is.fail() || version != ITEM_DATA_VERSION)
		return nullptr;
	const std::string inventorystring = deSerializeString(is);
	infostream << "ItemSAO::create(): Creating item \"" << escapeLogField(inventorystring)
	           << "\"" << std::endl;
	return new ItemSAO(env, pos, inventorystring);
}

void ItemSAO::step(f32 dtime, bool send_recommended)
{
	ProfilerScope scope(&g_profiler, "ItemSAO::step avg", ProfilerScopeKind::Average);
	ASSERT(m_env);
	m_move_timer += dtime;
	// At most one movement per call: after a step of 1 s the timer still holds 0.8, which later
	// calls work off one movement each.
	if (m_move_timer < ITEM_MOVE_STEP)
		return;
	m_move_timer -= ITEM_MOVE_STEP;

	const irr::core::aabbox3d<f32> box(-BS / 3.f, 0.0f, -BS / 3.f, BS / 3.f, BS * 2.f / 3.f,
	                                   BS / 3.f);
	m_velocity.Y -= ITEM_MOVE_STEP * 9.81f * BS;
	// With BS at 10, the first step of a fall adds 19.62, a move of 3.92, so the speed is scaled
	// down to 12.5, which gives 2.5 per movement.
	const f32 move = m_velocity.getLength() * ITEM_MOVE_STEP;
	if (move > ITEM_MAX_MOVE)
		m_velocity *= ITEM_MAX_MOVE / move;
	v3f pos = m_base_position;
	moveWithCollision(&m_env->getMap(), m_env->getGameDef(), box, ITEM_MOVE_STEP, pos,
	                  m_velocity);
	// Only a step that may send moves the item; its speed changes in every step.
	if (!send_recommended)
		return;
	// m_sent_position starts at the origin, so a new item farther than this from it is sent once
	// even if it lies still.
	if (pos.getDistanceFrom(m_sent_position) <= ITEM_SEND_DISTANCE)
		return;
	m_base_position = pos;
	m_sent_position = pos;
	std::ostringstream os(std::ios_base::binary);
	writeU8(os, ITEM_COMMAND_POSITION);
	writeV3FMilli(os, m_base_position);
	queueMessage(os.str());
}

std::string ItemSAO::getClientInitializationData()
{
	std::ostringstream os(std::ios_base::binary);
	writeU8(os, ITEM_DATA_VERSION);
	writeV3FMilli(os, m_base_position);
	os << serializeString(m_inventorystring);
	return os.str();
}

std::string ItemSAO::getStaticData()
{
	infostream << "ItemSAO::getStaticData" << std::endl;
	std::ostringstream os(std::ios_base::binary);
	writeU8(os, ITEM_DATA_VERSION);
	// The position is left out because create gets it as an argument.
	os << serializeString(m_inventorystring);
	return os.str();
}

InventoryItem *ItemSAO::createInventoryItem()
{
	const std::string quoted = "\"" + escapeLogField(m_inventorystring) + "\"";
	try {
		std::istringstream is(m_inventorystring, std::ios_base::binary);
		InventoryItem *item = InventoryItem::deSerialize(is, m_env->getGameDef());
		infostream << "ItemSAO::createInventoryItem: m_inventorystring=" << quoted
		           << " -> item=" << static_cast<const void *>(item) << std::endl;
		return item;
	} catch (SerializationError &e) {
		infostream << "ItemSAO::createInventoryItem: serialization error: "
		           << "m_inventorystring=" << quoted << std::endl;
		return nullptr;
	}
}

void ItemSAO::punch(ServerActiveObject *puncher, f32 /*time_from_last_punch*/)
{
	if (puncher == nullptr)
		return;
	InventoryItem *item = createInventoryItem();
	if (item == nullptr)
		return;
	// On success the inventory owns the item; on refusal it is still ours and the object stays in
	// the world.
	if (puncher->addToInventory(item))
		m_removed = true;
	else
		delete item;
}
