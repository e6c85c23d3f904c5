/*
 * Keeps the two halves of a server-side player in step and applies what the world does to it:
 * moves, punches, tool wear, item pickups and health changes. Changes mostly raise a flag instead
 * of sending at once; the position flag is consumed by the object step, which queues one message
 * for other clients. A punch runs through the health setter, then wears the puncher's tool and
 * queues a damage message. Items come in either directly or through a queue that has to be
 * finished or cleared later.
 */
#include "environment/serverremoteplayer.h"

#include <sstream>

#include "content/gamedef.h"
#include "content/inventory.h"
#include "content/tooldef.h"
#include "environment/objectmessage.h"
#include "environment/punch.h"
#include "environment/serverenvironment.h"
#include "util/debug.h"
#include "util/log.h"
#include "util/serialize.h"
#include "util/settings.h"

namespace
{

constexpr s16 PLAYER_HP_MAX = 20;

} // namespace

ServerRemotePlayer::ServerRemotePlayer(ServerEnvironment *env)
    : Player(env->getGameDef()), ServerActiveObject(env, v3f(0, 0, 0))
{
}

ServerRemotePlayer::ServerRemotePlayer(ServerEnvironment *env, v3f pos, u16 peer_id,
                                       const char *name)
    : Player(env->getGameDef()), ServerActiveObject(env, pos)
{
	// The base constructor has set only the object half's position; this gives the player half the
	// same one.
	m_position = pos;
	m_position_not_sent = true;
	this->peer_id = peer_id;
	updateName(name);
}

ServerRemotePlayer::~ServerRemotePlayer() = default;

void ServerRemotePlayer::setPosition(const v3f &position)
{
	// The qualified call moves the player half; unqualified, it would call this override again
	// without end. The object half is then set to match.
	Player::setPosition(position);
	m_base_position = position;
	m_position_not_sent = true;
}

InventoryItem *ServerRemotePlayer::getWieldItem()
{
	return Player::getWieldedItem();
}

void ServerRemotePlayer::addedToEnvironment()
{
	ASSERT(!m_is_in_environment);
	m_is_in_environment = true;
}

void ServerRemotePlayer::removingFromEnvironment()
{
	ASSERT(m_is_in_environment);
	m_is_in_environment = false;
}

bool ServerRemotePlayer::unlimitedTransferDistance() const
{
	return g_settings.getBool("unlimited_player_transfer_distance");
}

// For moves imposed by the server: the accepted position moves along, so the movement check does
// not go on from the old place. Plain setPosition leaves it alone.
void ServerRemotePlayer::setPositionAndLastGood(v3f pos)
{
	setPosition(pos);
	m_last_good_position = pos;
	m_last_good_position_age = 0;
}

void ServerRemotePlayer::setBasePosition(v3f pos)
{
	setPositionAndLastGood(pos);
}

void ServerRemotePlayer::moveTo(v3f pos, bool /*continuous*/)
{
	setPositionAndLastGood(pos);
}

std::string ServerRemotePlayer::getDescription() const
{
	return std::string("player ") + getName();
}

void ServerRemotePlayer::step(f32 dtime, bool send_recommended)
{
	m_time_from_last_punch += dtime;
	// The flag stays up until a step that may send, so several moves in between end in one message
	// with the latest position. The punch timer above advances regardless.
	if (!send_recommended || !m_position_not_sent)
		return;
	m_position_not_sent = false;
	queueMessage(positionYawMessage(m_position, m_yaw));
}

std::string ServerRemotePlayer::getClientInitializationData()
{
	std::ostringstream os(std::ios::binary);
	writeU8(os, 0); // version
	os << serializeString(getName());
	writeV3FMilli(os, m_position);
	writeFloatMilli(os, m_yaw);
	return os.str();
}

std::string ServerRemotePlayer::getStaticData()
{
	ASSERT(0);
}

void ServerRemotePlayer::punch(ServerActiveObject *puncher, f32 time_from_last_punch)
{
	if (!puncher)
		return;
	// The setting only shields players from each other; punches by other kinds of object still
	// count.
	if (!g_settings.getBool("enable_pvp") && puncher->getType() == ACTIVEOBJECT_TYPE_PLAYER)
		return;
	const PunchOutcome outcome =
	    punchOutcome(puncher, time_from_last_punch, PLAYER_CRACKINESS, PLAYER_CUTTABILITY);
	actionstream << "Player " << getName() << " punched by " << puncher->getDescription()
	             << ", damage " << outcome.damage << " HP" << std::endl;
	// setHP does the clamping: 3 HP minus a damage of 5 gives -2 and ends at 0, while the message
	// below still carries 5. The puncher's tool wears even when the damage is 0.
	setHP(static_cast<s16>(getHP() - outcome.damage));
	puncher->damageWieldedItem(outcome.wear);
	if (outcome.damage != 0)
		queueMessage(damageMessage(outcome.damage));
}

ToolDiggingSpec ServerRemotePlayer::getWieldDiggingProperties()
{
	InventoryItem *item = getWieldItem();
	// The name check is what makes the cast below valid; an empty hand or another kind of item
	// gives the default properties.
	if (!item || std::string(item->getName()) != "ToolItem")
		return ToolDiggingSpec();
	const ToolItem *tool = static_cast<ToolItem *>(item);
	return m_gamedef->getToolDefManager()->getDiggingProperties(tool->getToolName());
}

void ServerRemotePlayer::damageWieldedItem(u16 amount)
{
	infostream << "Damaging " << getName() << "'s wielded item for amount=" << amount
	           << std::endl;
	InventoryList *list = inventory.getList("main");
	if (!list)
		return;
	InventoryItem *item = list->getItem(m_selected_item);
	if (!item || std::string(item->getName()) != "ToolItem")
		return;
	ToolItem *tool = static_cast<ToolItem *>(item);
	// Wear is added only while the sum stays below TOOL_WEAR_MAX. With an amount of 100, a tool
	// 101 short of the limit survives with 1 left, and one 100 short is deleted.
	if (tool->getWear() < TOOL_WEAR_MAX - amount)
		tool->addWear(amount);
	else
		list->deleteItem(m_selected_item);
}

bool ServerRemotePlayer::addToInventory(InventoryItem *item)
{
	if (!item)
		return false;
	infostream << "Adding " << item->getName() << " into " << getName() << "'s inventory"
	           << std::endl;
	InventoryList *list = inventory.getList("main");
	if (!list || g_settings.getBool("creative_mode"))
		return false;
	// Room is checked first so that the item is taken whole or stays with the caller; hence no
	// leftover is expected below.
	if (!list->roomForItem(item)) {
		infostream << "Player inventory has no free space" << std::endl;
		return false;
	}
	InventoryItem *leftover = list->addItem(item);
	ASSERT(!leftover);
	m_inventory_not_sent = true;
	return true;
}

void ServerRemotePlayer::addToInventoryLater(InventoryItem *item)
{
	if (!item)
		return;
	infostream << "Adding (later) " << item->getName() << " into " << getName()
	           << "'s inventory" << std::endl;
	m_pending_items.emplace_back(item);
}

void ServerRemotePlayer::finishAddToInventoryLater(u16 preferred_slot)
{
	InventoryList *list = inventory.getList("main");
	if (!list || g_settings.getBool("creative_mode")) {
		clearAddToInventoryLater();
		return;
	}
	for (std::unique_ptr<InventoryItem> &pending : m_pending_items) {
		// release() hands the item to the list, and whatever does not fit comes back to be tried
		// in the other slots. Deleting the remainder is harmless when it is null.
		InventoryItem *left = list->addItemAt(preferred_slot, pending.release());
		if (left)
			left = list->addItem(left);
		delete left;
	}
	m_pending_items.clear();
	m_inventory_not_sent = true;
}

void ServerRemotePlayer::clearAddToInventoryLater()
{
	m_pending_items.clear();
}

void ServerRemotePlayer::setHP(s16 new_hp)
{
	// Clamped before the conversion to unsigned, where -1 would become 65535. Comparing afterwards
	// means that setting 25 on a player with 20 HP raises no flag.
	if (new_hp < 0)
		new_hp = 0;
	else if (new_hp > PLAYER_HP_MAX)
		new_hp = PLAYER_HP_MAX;
	const u16 old_hp = hp;
	hp = static_cast<u16>(new_hp);
	if (hp != old_hp)
		m_hp_not_sent = true;
}
