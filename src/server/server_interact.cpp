// The server's handling of a player's interactions: punching and digging nodes, placing
// nodes and items, punching and right-clicking objects, and using the wielded item.
#include "server/server.h"

#include <cstdlib>
#include <memory>

#include "content/inventory.h"
#include "content/materials.h"
#include "content/nodedef.h"
#include "content/tooldef.h"
#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "map/mapgen.h"
#include "map/nodemetadata.h"
#include "map/servermap.h"
#include "server/emerge.h"
#include "server/protocol.h"
#include "util/constants.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/logescape.h"
#include "util/settings.h"
#include "util/utility.h"

// Renumbering the minerals stops the build here and does not quietly change what digging gives.
static_assert(MINERAL_COAL == 1 && MINERAL_IRON == 2,
              "createMineralDrop knows the minerals by these numbers");

namespace
{

// The action numbers as clients send them; changing a value would make existing clients' actions
// mean something else.
enum InteractAction : u8 {
	INTERACT_START_DIGGING = 0,
	INTERACT_STOP_DIGGING = 1,
	INTERACT_DIGGING_COMPLETED = 2,
	INTERACT_PLACE = 3,
	INTERACT_USE = 4,
};

// World units between the player and what it may touch.
constexpr f32 MAX_REACH = 100.0f;
// Nodes: clients farther from an edit get its blocks instead of a node command.
constexpr float NODE_UPDATE_RADIUS = 30;

bool creativeMode()
{
	return g_settings.getBool("creative_mode");
}

// The actions for which handleInteract asks withinReach. Stopping a dig changes nothing in the
// world, so it is not among them.
bool needsReach(u8 action)
{
	return action == INTERACT_START_DIGGING || action == INTERACT_DIGGING_COMPLETED ||
	       action == INTERACT_PLACE;
}

// True when the nodes share a face. (0,0,0) and (0,1,0) differ by 1 and pass; (0,0,0) and (1,1,0)
// differ by 2 and fail, as does a node with itself at 0.
bool isNeighbour(v3s16 a, v3s16 b)
{
	return std::abs(a.X - b.X) + std::abs(a.Y - b.Y) + std::abs(a.Z - b.Z) == 1;
}

// The facedir_simple rotation of a node placed at `node` (world units) by a player at `from`.
u8 faceDirFrom(v3f from, v3f node)
{
	// Only the signs and the larger of |x| and |z| count, so the direction needs no length.
	const v3f dir = node - from;
	// A node at (10,0,3) seen from the origin gives 1, since 10 is greater than 3 and X is
	// positive. A tie goes to Z, so (5,0,-5) gives 2.
	if (std::fabs(dir.X) > std::fabs(dir.Z))
		return dir.X < 0 ? 3 : 1;
	return dir.Z < 0 ? 2 : 0;
}

} // namespace

// One TOSERVER_INTERACT being handled.
struct Server::Interaction {
	ServerRemotePlayer *player;
	u16 peer_id;
	ToServerInteract command;
	// The pointed object; NULL unless one is pointed.
	ServerActiveObject *object = nullptr;
	// Whether the player has the interact privilege. Each action tests it for itself, because some
	// must also correct the client's copy of the map when they refuse.
	bool interactable = false;

	const PointedThing &pointed() const { return command.pointed; }
	bool pointsNode() const { return command.pointed.type == POINTEDTHING_NODE; }
	bool pointsObject() const { return command.pointed.type == POINTEDTHING_OBJECT; }
	v3s16 under() const { return command.pointed.node_under; }
	// The node that placing fills, which place requires to be next to under().
	v3s16 above() const { return command.pointed.node_above; }
	// The wielded slot's list; NULL when a script deleted it.
	InventoryList *mainList() const { return player->inventory.getList("main"); }
	InventoryItem *wielded() const
	{
		// Looked up at each call, because a script may replace or delete the list between two
		// uses.
		InventoryList *list = mainList();
		return list ? list->getItem(command.item) : nullptr;
	}
};

void Server::handleInteract(ServerRemotePlayer *player, u16 peer_id, const u8 *data, u32 datasize)
{
	Interaction in{player, peer_id, decodeToServerInteract(data, datasize)};
	infostream << "TOSERVER_INTERACT: action=" << static_cast<int>(in.command.action)
	           << ", item=" << in.command.item << ", pointed=" << in.pointed().dump()
	           << std::endl;
	// Done before any check, so even an interaction that is refused selects the slot.
	player->setSelectedItem(in.command.item);
	if (in.pointsObject()) {
		in.object = m_env->getActiveObject(static_cast<u16>(in.pointed().object_id));
		// After this return, object is set whenever pointsObject() is true. startDigging and place
		// use it without a test.
		if (!in.object) {
			infostream << "TOSERVER_INTERACT: pointed object is NULL" << std::endl;
			return;
		}
	}
	if (needsReach(in.command.action) && !withinReach(in))
		return;
	const u64 privs = getPlayerPrivs(player);
	in.interactable = (privs & PRIV_INTERACT) != 0;
	if (!in.interactable)
		infostream << "Ignoring interaction from player " << player->getName()
		           << " because privileges are " << privs << std::endl;
	// The late additions to the inventory are finished only when the action ran through, not after
	// a refusal.
	if (runInteraction(in))
		player->finishAddToInventoryLater(in.command.item);
}

// Returns false when the action was refused or had nothing to work on. Stopping a dig and an
// unknown action count as true.
bool Server::runInteraction(Interaction &in)
{
	switch (in.command.action) {
	case INTERACT_START_DIGGING:
		return startDigging(in);
	case INTERACT_STOP_DIGGING:
		return true;
	case INTERACT_DIGGING_COMPLETED:
		return in.pointsNode() && completeDigging(in);
	case INTERACT_PLACE:
		return place(in);
	case INTERACT_USE:
		return useItem(in);
	default:
		// The action is a raw byte from the client, so it is escaped before it reaches the log.
		infostream << "WARNING: Server: Invalid action "
		           << escapeLogField(std::string(1, static_cast<char>(in.command.action)))
		           << std::endl;
		return true;
	}
}

bool Server::withinReach(const Interaction &in)
{
	// With nothing pointed at, the target stays the player's own position, the distance is 0 and
	// the test passes.
	v3f target = in.player->m_last_good_position;
	if (in.pointsNode())
		target = nodePosToWorldPos(in.under());
	else if (in.object)
		target = in.object->getBasePosition();
	const f32 d = in.player->m_last_good_position.getDistanceFrom(target);
	if (d <= MAX_REACH)
		return true;
	actionstream << "Player " << in.player->getName() << " tried to access "
	             << in.pointed().dump() << " from too far: "
	             << "d=" << d << ", max_d=" << MAX_REACH << ". ignoring." << std::endl;
	// The client may have changed its copy already.
	getClient(in.peer_id)->SetBlockNotSent(blockPosOfNode(worldPosToNodePos(target, BS)));
	return false;
}

// Asks for the block holding the node, for this peer. The flag limits the request to stored
// blocks, so that pointing at an unknown place does not generate map.
void Server::queueBlockFromDisk(u16 peer_id, v3s16 nodepos)
{
	m_emerge_queue.addBlock(peer_id, blockPosOfNode(nodepos), EMERGE_FROM_DISK_ONLY);
}

void Server::setFarBlocksNotSent(const std::vector<u16> &far_players,
                                 const MapBlockPtrMap &modified_blocks)
{
	// A player noted as far away may have no client any more, hence the null test.
	for (u16 peer_id : far_players)
		if (RemoteClient *client = findClient(peer_id))
			client->SetBlocksNotSent(modified_blocks);
}

// Digging

bool Server::startDigging(Interaction &in)
{
	if (in.pointsObject()) {
		// A removed object can still be found by its id until it is cleaned up.
		if (!in.interactable || in.object->m_removed)
			return false;
		actionstream << in.player->getName() << " punches object " << in.object->getId()
		             << std::endl;
		// punch is given the time since the last punch, so the reset has to follow it.
		in.object->punch(in.player, in.player->m_time_from_last_punch);
		in.player->m_time_from_last_punch = 0;
		return true;
	}
	if (!in.pointsNode())
		return true;
	MapNode n;
	try {
		n = m_env->getMap().getNode(in.under());
	} catch (InvalidPositionException &) {
		infostream << "Server: Not punching: Node not found."
		           << " Adding block to emerge queue." << std::endl;
		queueBlockFromDisk(in.peer_id, in.under());
		return false;
	}
	if (!in.interactable)
		return false;
	// Punching a node changes nothing by itself; the effect is left to scripts.
	scriptapi_environment_on_punchnode(m_lua.get(), in.under(), n, in.player);
	return true;
}

// Why the node may not be removed; NULL when it may.
const char *Server::digRefusal(v3s16 p, MapNode n)
{
	if (!m_nodedef->get(n).diggable)
		return "Node not diggable";
	NodeMetadata *meta = m_env->getMap().getNodeMetadata(p);
	if (meta && meta->nodeRemovalDisabled())
		return "Node metadata disables removal";
	return nullptr;
}

// Finishes a dig, or refuses it and has the block sent again. The refusals are gathered in
// cannot_remove so that they share one way out.
bool Server::completeDigging(Interaction &in)
{
	const v3s16 p = in.under();
	bool cannot_remove = !in.interactable;
	MapNode n;
	try {
		n = m_env->getMap().getNode(p);
		// Without interact the node is still looked up, so a missing block gets queued, but its
		// own refusal is not worked out or logged.
		if (const char *refusal = cannot_remove ? nullptr : digRefusal(p, n)) {
			infostream << "Server: Not finishing digging: " << refusal << std::endl;
			cannot_remove = true;
		}
	} catch (InvalidPositionException &) {
		infostream << "Server: Not finishing digging: Node not found."
		           << " Adding block to emerge queue." << std::endl;
		queueBlockFromDisk(in.peer_id, p);
		cannot_remove = true;
	}
	if (cannot_remove) {
		infostream << "Server: Not finishing digging." << std::endl;
		infostream << "Client " << in.peer_id << " tried to dig "
		           << "node; but node cannot be removed."
		           << " setting MapBlock not sent." << std::endl;
		// The client may already show the node as gone; sending the block again brings it back.
		getClient(in.peer_id)->SetBlockNotSent(blockPosOfNode(p));
		return false;
	}
	removeDugNode(in, n);
	return true;
}

void Server::removeDugNode(Interaction &in, MapNode n)
{
	const v3s16 p = in.under();
	// Content and mineral come from the copy read before the removal, as the map will no longer
	// have them.
	const u16 material = n.getContent();
	const u8 mineral = n.getMineral(m_nodedef.get());
	actionstream << in.player->getName() << " digs " << positionString(p) << ", gets material "
	             << material << ", mineral " << static_cast<int>(mineral) << std::endl;
	std::vector<u16> far_players;
	// Fills far_players with the clients beyond the radius. They get the changed blocks through
	// setFarBlocksNotSent below.
	sendRemoveNode(p, in.peer_id, &far_players, NODE_UPDATE_RADIUS);
	if (!creativeMode()) {
		// Wear comes first: a tool that breaks frees its slot, which the dug items may then need.
		wearWieldedTool(in, material);
		giveDugItems(in.player, material, mineral);
	}
	MapBlockPtrMap modified_blocks;
	{
		// Clients are told of this edit by the calls around it, so the map's own edit events are
		// ignored. The scope ends before the script runs, so that the script's edits are reported
		// as usual.
		MapEditEventIgnorer ignorer(&m_ignore_map_edit_events);
		m_env->getMap().removeNodeAndUpdate(p, modified_blocks);
	}
	setFarBlocksNotSent(far_players, modified_blocks);
	// Runs last, so the script finds the map without the node and gets the old node in n.
	scriptapi_environment_on_dignode(m_lua.get(), p, n, in.player);
}

void Server::wearWieldedTool(Interaction &in, u16 material)
{
	InventoryItem *item = in.wielded();
	// The name serves as the type tag that makes the cast below valid.
	if (!item || std::string(item->getName()) != "ToolItem")
		return;
	auto *tool = static_cast<ToolItem *>(item);
	const ToolDiggingSpec tp = m_toolmgr->getDiggingProperties(tool->getToolName());
	const DiggingResult result = getDiggingPropertiesForContent(m_nodedef.get(), material, tp);
	if (!result.diggable)
		infostream << "Server: WARNING: Player digged"
		           << " with impossible material + tool"
		           << " combination" << std::endl;
	// addWear returns true when the tool is worn out. The item is freed here and must not be used
	// afterwards.
	if (tool->addWear(result.wear))
		in.mainList()->deleteItem(in.command.item);
	in.player->m_inventory_not_sent = true;
}

void Server::giveDugItems(ServerRemotePlayer *player, u16 material, u8 mineral)
{
	const ContentFeatures &f = m_nodedef->get(material);
	// A mineral's drop takes the place of the node's own dug_item; the extra item further down
	// comes on top of either.
	std::unique_ptr<InventoryItem> item(createMineralDrop(this, mineral));
	if (!item && !f.dug_item.empty())
		item.reset(readDugItem(f.dug_item));
	addToMain(player, item.release());
	// A rarity of 5 gives the extra item about once in 5 digs. Zero means never, and testing it
	// first also avoids a modulo by zero.
	if (!f.extra_dug_item.empty() && f.extra_dug_item_rarity != 0 &&
	    myrand() % f.extra_dug_item_rarity == 0)
		addToMain(player, readDugItem(f.extra_dug_item));
}

// The caller owns the result. Null means the text could not be read, which addToMain accepts.
InventoryItem *Server::readDugItem(const std::string &text)
{
	try {
		return InventoryItem::deSerializeFromString(text, this);
	} catch (SerializationError &e) {
		// A mod's definition; the dig itself goes on.
		errorstream << "Server: Invalid dug item \"" << text << "\": " << e.what()
		            << std::endl;
		return nullptr;
	}
}

// Takes ownership of the item. addItem returns what did not fit, or null, and deleting null does
// nothing.
void Server::addToMain(ServerRemotePlayer *player, InventoryItem *item)
{
	if (!item)
		return;
	// What does not fit is lost, as when the player's hands are full.
	delete player->inventory.addItem("main", item);
	player->m_inventory_not_sent = true;
}

// Placing and using

bool Server::place(Interaction &in)
{
	if (in.pointsObject()) {
		if (!in.interactable || in.object->m_removed)
			return false;
		actionstream << in.player->getName() << " right-clicks object "
		             << in.object->getId() << std::endl;
		in.object->rightClick(in.player);
		return true;
	}
	if (!in.pointsNode())
		return true;
	// Right-clicking an object works with empty hands, but placing needs an item.
	InventoryItem *item = in.wielded();
	if (!item)
		return false;
	// Otherwise a client could place anywhere in the loaded map, or have any block loaded.
	if (!isNeighbour(in.under(), in.above())) {
		infostream << "Client " << in.peer_id << " tried to place at "
		           << positionString(in.above()) << ", which is not next to "
		           << positionString(in.under()) << std::endl;
		getClient(in.peer_id)->SetBlockNotSent(blockPosOfNode(in.under()));
		return false;
	}
	if (std::string(item->getName()) == "MaterialItem")
		return placeNode(in, static_cast<MaterialItem *>(item));
	return placeItem(in, item);
}

// Goes on after the first refusal, so that each reason is logged and a missing block is queued
// even when the placing fails anyway.
bool Server::nodePlaceable(Interaction &in, const MaterialItem *item)
{
	bool placeable = in.interactable;
	try {
		const MapNode n = m_env->getMap().getNode(in.above());
		if (!m_nodedef->get(n).buildable_to) {
			infostream << "Client " << in.peer_id << " tried to place"
			           << " node in invalid position." << std::endl;
			placeable = false;
		}
	} catch (InvalidPositionException &) {
		infostream << "Server: Ignoring ADDNODE: Node not found"
		           << " Adding block to emerge queue." << std::endl;
		queueBlockFromDisk(in.peer_id, in.above());
		placeable = false;
	}
	if (item->getMaterial() == CONTENT_IGNORE) {
		infostream << "Client " << in.peer_id << " tried to place undefined node \""
		           << item->getNodeName() << "\"" << std::endl;
		placeable = false;
	}
	return placeable;
}

bool Server::placeNode(Interaction &in, MaterialItem *item)
{
	if (!nodePlaceable(in, item)) {
		// Takes back the node that the client may already show at the target.
		getClient(in.peer_id)->SetBlockNotSent(blockPosOfNode(in.above()));
		return false;
	}
	getClient(in.peer_id)->m_time_from_building = 0;
	MapNode n(CONTENT_AIR);
	n.setContent(item->getMaterial());
	actionstream << in.player->getName() << " places material " << n.getContent() << " at "
	             << positionString(in.under()) << std::endl;
	const ContentFeatures &f = m_nodedef->get(n);
	if (f.wall_mounted) {
		// With under (0,0,0) and above (0,1,0) the difference is (0,-1,0): the direction from the
		// new node to the one it hangs on.
		n.param2 = directionToFlags(in.under() - in.above());
		// An extended content id keeps its low bits in param2's high nibble, which wins
		// over the direction's z bits.
		n.setContent(item->getMaterial());
	}
	if (f.paramtype == CPT_FACEDIR_SIMPLE)
		n.param1 = faceDirFrom(in.player->getPosition(), nodePosToWorldPos(in.above()));
	std::vector<u16> far_players;
	// n must be complete by now, because the same value goes to the clients and into the map.
	sendAddNode(in.above(), n, 0, &far_players, NODE_UPDATE_RADIUS);
	if (!creativeMode()) {
		// The last item of a stack is deleted with its slot's content, so `item` is not used after
		// this; n already holds the material.
		if (item->getCount() >= 2)
			item->remove(1);
		else
			in.mainList()->deleteItem(in.command.item);
		in.player->m_inventory_not_sent = true;
	}
	MapBlockPtrMap modified_blocks;
	{
		// As in removeDugNode, the edit events are ignored only for this change and not for what
		// the script does next.
		MapEditEventIgnorer ignorer(&m_ignore_map_edit_events);
		m_env->getMap().addNodeAndUpdate(in.above(), n, modified_blocks,
		                                 in.player->getName());
	}
	setFarBlocksNotSent(far_players, modified_blocks);
	scriptapi_environment_on_placenode(m_lua.get(), in.above(), n, in.player);
	return true;
}

bool Server::placeItem(Interaction &in, InventoryItem *item)
{
	if (!in.interactable) {
		infostream << "Not allowing player to place item: "
		           << "no build privileges" << std::endl;
		return false;
	}
	const v3f pos = nodePosToWorldPos(in.above());
	// Unlike a missing block for a node, this one is not queued; the item simply stays with the
	// player.
	if (!m_env->getMap().findBlock(blockPosOfNode(in.above()))) {
		infostream << "Error while placing item: "
		           << "block not found" << std::endl;
		return false;
	}
	actionstream << in.player->getName() << " places " << item->getName() << " at "
	             << positionString(pos) << std::endl;
	// True means the item was used up. Its scripts may have run, so the deletion goes by slot and
	// not by this pointer.
	if (item->dropOrPlace(m_env.get(), in.player, pos, true, -1))
		deleteUsedUpItem(in);
	return true;
}

bool Server::useItem(Interaction &in)
{
	InventoryItem *item = in.wielded();
	if (!item)
		return false;
	if (!in.interactable) {
		infostream << "Not allowing player to use item: "
		           << "no build privileges" << std::endl;
		return false;
	}
	// Logged before use(), after which the item pointer may no longer be valid.
	actionstream << in.player->getName() << " uses " << item->getName() << ", pointing at "
	             << in.pointed().dump() << std::endl;
	if (item->use(m_env.get(), in.player, in.pointed()))
		deleteUsedUpItem(in);
	return true;
}

void Server::deleteUsedUpItem(Interaction &in)
{
	// The item's scripts may have changed the list meanwhile.
	InventoryList *list = in.mainList();
	// The slot is checked against the current size, since the list may have shrunk or gone. In
	// creative mode the item is kept.
	if (creativeMode() || !list || in.command.item >= list->getSize())
		return;
	list->deleteItem(in.command.item);
	in.player->m_inventory_not_sent = true;
}
