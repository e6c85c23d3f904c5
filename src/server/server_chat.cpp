// The server's handling of chat lines, sign texts and inventory actions from clients, and
// the services the chat commands use.
#include "server/server.h"

#include <algorithm>
#include <memory>
#include <sstream>

#include "content/craftdef.h"
#include "content/inventory.h"
#include "content/inventorymanager.h"
#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "map/mapblock.h"
#include "map/nodemetadata.h"
#include "server/chatcommands.h"
#include "server/protocol.h"
#include "util/log.h"
#include "util/logescape.h"
#include "util/settings.h"
#include "util/string.h"
#include "util/utility.h"

namespace
{

// The inventory id for the acting player's own inventory. ownerAllows accepts it at once, and a
// move with it on both sides needs no interact privilege.
const char *const CURRENT_PLAYER = "current_player";
constexpr u32 CRAFT_GRID_CELLS = 9;
constexpr u32 CRAFT_GRID_WIDTH = 3;

std::string itemText(const InventoryItem *item)
{
	return item ? item->getItemString() : "NULL";
}

} // namespace

// Chat command services

bool Server::hasAuthEntry(const std::string &name)
{
	return m_authmanager.exists(name);
}

void Server::setIpBanned(const std::string &ip, const std::string &name)
{
	m_banmanager.add(ip, name);
}

void Server::unsetIpBanned(const std::string &ip_or_name)
{
	m_banmanager.remove(ip_or_name);
}

std::string Server::getBanDescription(const std::string &ip_or_name)
{
	return m_banmanager.getBanDescription(ip_or_name);
}

// GetPeerAddress throws con::PeerNotFoundException for an unknown peer, as processCommand expects,
// so the caller needs a connected peer or a handler.
std::string Server::getPeerAddressText(u16 peer_id)
{
	return m_con.GetPeerAddress(peer_id).getIPString();
}

// Chat

void Server::handleChatMessage(ServerRemotePlayer *player, u16 peer_id, const u8 *data,
                               u32 datasize)
{
	const std::wstring message = decodeToServerChatMessage(data, datasize);
	// Scripts see the line first. When one returns true the line is finished: it is neither run as
	// a command nor shown as chat.
	if (scriptapi_on_chat_message(m_lua.get(), player->getName(), wideToNarrow(message)))
		return;
	const u64 privs = getPlayerPrivs(player);
	ChatCommandContext context;
	std::wstring line;
	u32 flags = 0;
	if (splitChatCommandLine(message, context)) {
		context.server = this;
		context.env = m_env.get();
		context.player = player;
		context.privs = privs;
		// The command writes its reply flags into the context, so they can be read only after this
		// call.
		const std::wstring reply = runChatCommand(&context);
		flags = context.flags;
		line = (flags & REPLY_WITHOUT_PREFIX) ? reply : L"Server: " + reply;
	} else if (privs & PRIV_SHOUT) {
		line = L"<" + narrowToWide(player->getName()) + L"> " + message;
		// The sender's own peer is left out, as REPLY_TO_SENDER is not set.
		flags = REPLY_TO_OTHERS;
	} else {
		line = L"Server: You are not allowed to shout";
		flags = REPLY_TO_SENDER;
	}
	deliverChatLine(peer_id, line, flags);
}

// Sends the line to the clients that the flags select. With REPLY_TO_SENDER alone and sender 5,
// peer 5 gets it and nobody else; with both flags everyone who has joined does.
void Server::deliverChatLine(u16 sender_peer_id, const std::wstring &line, u32 flags)
{
	// A command that returns an empty unprefixed reply stays silent.
	if (line.empty())
		return;
	// Only lines that others can read go to the action log; a private command reply does not.
	if (flags & REPLY_TO_OTHERS)
		actionstream << "CHAT: " << escapeLogField(wideToNarrow(line)) << std::endl;
	for (auto &entry : m_clients) {
		// A client has no agreed format until TOSERVER_INIT2, so it gets no chat before then.
		if (entry.second->serialization_version == SER_FMT_VER_INVALID)
			continue;
		const u32 wanted =
		    entry.first == sender_peer_id ? REPLY_TO_SENDER : REPLY_TO_OTHERS;
		if (flags & wanted)
			SendChatMessage(entry.first, line);
	}
}

// Signs

void Server::handleSignNodeText(ServerRemotePlayer *player, const u8 *data, u32 datasize)
{
	if (!(getPlayerPrivs(player) & PRIV_INTERACT))
		return;
	const ToServerSignNodeText sign = decodeToServerSignNodeText(data, datasize);
	Map &map = m_env->getMap();
	NodeMetadata *meta = map.getNodeMetadata(sign.position);
	// Text is kept in node metadata, so a position without any is ignored.
	if (!meta)
		return;
	meta->setText(sign.text);
	actionstream << player->getName() << " writes \"" << escapeLogField(sign.text)
	             << "\" to sign at " << positionString(sign.position) << std::endl;
	// The text was changed directly in the metadata, so the block has to be marked for saving and
	// for sending again by hand. Without this the new text could be lost on unload and clients
	// would keep the old one.
	const v3s16 blockpos = blockPosOfNode(sign.position);
	if (MapBlock *block = map.findBlock(blockpos))
		block->markModified(MapBlock::WRITE_NEEDED, "sign node text");
	setBlockNotSent(blockpos);
}

// Inventory actions

void Server::handleInventoryAction(ServerRemotePlayer *player, const u8 *data, u32 datasize)
{
	const std::string text = decodeToServerInventoryAction(data, datasize);
	infostream << "TOSERVER_INVENTORY_ACTION: data=" << escapeLogField(text) << std::endl;
	std::istringstream is(text, std::ios::binary);
	// deSerialize hands over ownership; the unique_ptr frees the action on every way out.
	std::unique_ptr<InventoryAction> action(InventoryAction::deSerialize(is));
	if (!action) {
		infostream << "TOSERVER_INVENTORY_ACTION: "
		           << "InventoryAction::deSerialize() returned NULL" << std::endl;
		return;
	}
	InventoryActionContext context(player, player->getName());
	// This check can act as well as judge: taking a craft result uses up the materials in the
	// grid. It must therefore run once per action, right before apply.
	if (!inventoryActionAllowed(player, *action))
		return;
	action->apply(&context, this, m_env.get());
}

bool Server::inventoryActionAllowed(ServerRemotePlayer *player, InventoryAction &action)
{
	if (action.getType() == IACTION_DROP) {
		// A drop without interact is dropped without a word.
		const u64 privs = getPlayerPrivs(player);
		// A drop needs interact even from the player's own inventory. After that the server
		// privilege or ownership of the source decides.
		if (!(privs & PRIV_INTERACT))
			return false;
		return (privs & PRIV_SERVER) ||
		       ownerAllows(player, static_cast<IDropAction &>(action).from_inv);
	}
	// Drops were settled above, so creative mode lifts only the checks on moves.
	if (g_settings.getBool("creative_mode"))
		return true;
	return moveAllowed(player, static_cast<IMoveAction &>(action));
}

// Returns whether the caller should apply the move. False means either a refusal or that
// craftIntoMain has already done the work.
bool Server::moveAllowed(ServerRemotePlayer *player, const IMoveAction &move)
{
	// The crafting methods below use these three lists without testing them for null, so this loop
	// must come first.
	for (const char *name : {"craftresult", "craft", "main"}) {
		if (player->inventory.getList(name))
			continue;
		// A script may have deleted it.
		infostream << "Cannot move item: player " << player->getName() << " has no \""
		           << name << "\" list" << std::endl;
		return false;
	}
	const bool from_result = move.from_inv == CURRENT_PLAYER && move.from_list == "craftresult";
	const bool to_result = move.to_inv == CURRENT_PLAYER && move.to_list == "craftresult";
	// Items reach the result list only through crafting. A move from the list to itself passes, as
	// it is a request to craft.
	if (to_result && !from_result) {
		infostream << "Ignoring IMoveAction from "
		           << escapeLogField(move.from_inv + ":" + move.from_list + " to " +
		                             move.to_inv + ":" + move.to_list)
		           << " because dst is craftresult"
		           << " and src isn't craftresult" << std::endl;
		return false;
	}
	// A result that is not a preview has been paid for already and moves like any other item.
	if (!from_result || !player->craftresult_is_preview)
		return accessAllowed(player, move.from_inv, move.to_inv);
	// Result to result means "craft into main". It is carried out here, and false keeps apply from
	// moving anything more.
	if (to_result) {
		craftIntoMain(player);
		return false;
	}
	return craftMoveAllowed(player, move);
}

bool Server::accessAllowed(ServerRemotePlayer *player, const std::string &from_inv,
                           const std::string &to_inv)
{
	const u64 privs = getPlayerPrivs(player);
	const bool own = from_inv == CURRENT_PLAYER && to_inv == CURRENT_PLAYER;
	if (!own && !(privs & PRIV_INTERACT)) {
		infostream << "Cannot move outside of player's inventory: "
		           << "No build privilege" << std::endl;
		return false;
	}
	// The server privilege skips the ownership test, but not the interact test above.
	if (privs & PRIV_SERVER)
		return true;
	return ownerAllows(player, from_inv) && ownerAllows(player, to_inv);
}

// Refuses only when the id leads to node metadata that names another player as owner. Other
// inventories, and metadata with an empty owner, pass.
bool Server::ownerAllows(ServerRemotePlayer *player, const std::string &inventory_id)
{
	if (inventory_id == CURRENT_PLAYER)
		return true;
	InventoryAddress address;
	if (!resolveInventoryId(nullptr, inventory_id, address, "Server::ownerAllows") ||
	    address.kind != INVENTORY_ADDRESS_NODEMETA)
		return true;
	NodeMetadata *meta = m_env->getMap().getNodeMetadata(address.position);
	if (!meta)
		return true;
	const std::string owner = meta->getOwner();
	if (owner.empty() || owner == player->getName())
		return true;
	infostream << "Cannot move item: not owner of metadata" << std::endl;
	return false;
}

void Server::craftIntoMain(ServerRemotePlayer *player)
{
	// Tested before the materials are consumed, so that a full main list costs the player nothing.
	if (player->inventory.getList("main")->getFreeSlots() == 0) {
		infostream << "Cannot craft: Main list doesn't have"
		           << " free slots" << std::endl;
		return;
	}
	if (!consumeCraftMaterials(player))
		return;
	// The materials are gone, so the result now counts as a real item, and takeCraftResult can
	// take it.
	player->craftresult_is_preview = false;
	takeCraftResult(player);
}

bool Server::craftMoveAllowed(ServerRemotePlayer *player, const IMoveAction &move)
{
	// The taken result goes where the player could not otherwise put things.
	if (!accessAllowed(player, move.from_inv, move.to_inv))
		return false;
	InventoryActionContext context(player, player->getName());
	Inventory *inv = getInventory(&context, move.to_inv);
	InventoryList *list = inv ? inv->getList(move.to_list) : nullptr;
	// Also tested before the materials go; a refusal after consumeCraftMaterials would lose them.
	if (list && list->getFreeSlots() == 0) {
		infostream << "Cannot craft: Destination doesn't have"
		           << " free slots" << std::endl;
		return false;
	}
	if (!consumeCraftMaterials(player))
		return false;
	// apply moves the item after this returns. Anything left in the result slot then counts as
	// paid for and is not charged again.
	player->craftresult_is_preview = false;
	actionstream << player->getName() << " crafts "
	             << itemText(player->inventory.getList("craftresult")->getItem(0)) << std::endl;
	return true;
}

// Works out the recipe again and, if it still makes the previewed item, takes its materials from
// the grid. On false the grid is unchanged.
bool Server::consumeCraftMaterials(ServerRemotePlayer *player)
{
	InventoryList *clist = player->inventory.getList("craft");
	const InventoryItem *preview = player->inventory.getList("craftresult")->getItem(0);
	std::vector<InventoryItem *> cells;
	// Empty cells go in as null, so that each item keeps its place in the 3 by 3 pattern.
	for (u32 i = 0; i < CRAFT_GRID_CELLS; i++)
		cells.push_back(clist->getItem(i));
	std::vector<u16> consumed;
	// Fills consumed with the amount to take from each cell, indexed like the grid.
	std::unique_ptr<InventoryItem> result(
	    m_craftdef->getCraftResult(CraftGrid(CRAFT_GRID_WIDTH, cells), this, &consumed));
	// The grid may have changed since the preview was made: taking the preview then would
	// give an item for materials that do not make it.
	if (!result || !preview || result->getItemString() != preview->getItemString()) {
		infostream << "Cannot craft: the craft grid does not make " << itemText(preview)
		           << std::endl;
		return false;
	}
	for (u32 i = 0; i < CRAFT_GRID_CELLS; i++) {
		InventoryItem *item = clist->getItem(i);
		if (!item || consumed[i] == 0)
			continue;
		// A cell of 5 with 1 consumed keeps 4; a cell of 1 with 1 consumed is deleted, so no stack
		// with a count of zero stays behind.
		if (consumed[i] >= item->getCount())
			clist->deleteItem(i);
		else
			item->remove(consumed[i]);
	}
	return true;
}
