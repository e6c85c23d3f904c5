/*
 * Keeps a player's name, standard inventory lists and wielded item, and writes and reads the
 * player file. That file is settings lines up to an end marker, then the inventory text on the
 * same stream, so the marker has to be consumed before the inventory can be read.
 */
#include "environment/player.h"

#include <cstdio>
#include <string>

#include "util/constants.h"
#include "util/exceptions.h"
#include "util/settings.h"
#include "util/string.h"
#include "util/utility.h"

namespace
{
struct StandardList {
	const char *name;
	u32 size;
};
const StandardList STANDARD_LISTS[] = {{"main", 32}, {"craft", 9}, {"craftresult", 1}};

const char *const ARGS_END = "PlayerArgsEnd";

// The settings lines up to the end line, which is consumed.
void readArgs(std::istream &is, Settings &args)
{
	for (;;) {
		// Tested before the read, so an end marker on a last line without a newline is still
		// found.
		if (is.eof())
			throw SerializationError("Player::deSerialize(): PlayerArgsEnd not found");
		std::string line;
		std::getline(is, line);
		if (trim(line) == ARGS_END)
			return;
		args.parseLine(line);
	}
}
} // namespace

Player::Player(IGameDef *gamedef) : m_gamedef(gamedef)
{
	updateName("<not set>");
	resetInventory();
}

Player::~Player() = default;

void Player::updateName(const char *name)
{
	std::snprintf(m_name, PLAYERNAME_SIZE, "%s", name);
}

InventoryItem *Player::getWieldedItem()
{
	const InventoryList *list = inventory.getList("main");
	return list == nullptr ? nullptr : list->getItem(m_selected_item);
}

void Player::resetInventory()
{
	// Clearing first also drops lists outside the standard three.
	inventory.clear();
	for (const StandardList &list : STANDARD_LISTS)
		inventory.addList(list.name, list.size);
}

v3s16 Player::getLightPosition() const
{
	return worldPosToNodePos(m_position + v3f(0, BS * 1.5f, 0), BS);
}

void Player::serialize(std::ostream &os) const
{
	Settings args;
	args.setS32("version", 1);
	args.set("name", m_name);
	args.setFloat("pitch", m_pitch);
	args.setFloat("yaw", m_yaw);
	args.setV3F("position", m_position);
	args.setBool("craftresult_is_preview", craftresult_is_preview);
	args.setS32("hp", hp);
	args.writeAll(os);
	// With a backup present, the file gets that copy and not the live inventory the server has
	// temporarily replaced.
	os << ARGS_END << "\n";
	(inventory_backup ? *inventory_backup : inventory).serialize(os);
}

void Player::deSerialize(std::istream &is)
{
	Settings args;
	readArgs(is, args);
	updateName(args.get("name").c_str());
	setPitch(args.getFloat("pitch"));
	setYaw(args.getFloat("yaw"));
	setPosition(args.getV3F("position"));
	// This key and "hp" may be absent and then take the values of a new player, unlike the four
	// read above.
	craftresult_is_preview =
	    args.exists("craftresult_is_preview") ? args.getBool("craftresult_is_preview") : true;
	hp = args.exists("hp") ? static_cast<u16>(args.getS32("hp")) : 20;
	inventory.deSerialize(is, m_gamedef);
}
