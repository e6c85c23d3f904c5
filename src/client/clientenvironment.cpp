/*
 * Simulates the world on the client, one call to step at a time. A step caps the elapsed time,
 * moves the local player in small sub-steps while collecting collisions, turns hard landings and
 * harmful nodes into damage events, then moves the other players and steps the objects. The events
 * wait in m_event_queue until getClientEvent takes them out. Objects arrive, get messages and
 * leave by id through m_objects, which owns them. A local player has to be added before step or
 * damageLocalPlayer is called.
 */
#include "client/clientenvironment.h"

#include <algorithm>
#include <memory>
#include <ostream>

#include "client/clientobject.h"
#include "content/gamedef.h"
#include "content/nodedef.h"
#include "environment/activeobject.h"
#include "map/mapblock.h"
#include "render/clientmap.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/utility.h"

namespace
{

constexpr f32 MAX_DTIME = 0.5f;
// One sub-step moves the player at most this far (world units): a tenth of a node.
constexpr f32 MAX_SUBSTEP_DISTANCE = 1.0f;
// The tighter of the two limits up to 100 units per second, as 1.0 / 100 = 0.01 s; above that
// speed the distance limit takes over.
constexpr f32 MAX_SUBSTEP_TIME = 0.01f;
constexpr f32 GRAVITY = 2.0f * 9.81f * BS;
constexpr f32 WATER_MAX_SINK_SPEED = -20.0f;
constexpr f32 WATER_MAX_SPEED = 25.0f;
// Landings up to twelve nodes per second do no harm.
constexpr f32 HARMLESS_FALL_SPEED = 12.0f * BS;
constexpr f32 NODE_DAMAGE_PERIOD = 1.0f;
constexpr f32 OBJECT_LIGHT_PERIOD = 0.21f;
constexpr f32 OBJECT_SEARCH_RADIUS = 4.0f * BS;
constexpr u8 PLAYER_UNLOADED_LIGHT = 14;
constexpr u8 OBJECT_UNLOADED_LIGHT = 0;

// Damage travels in a u8 field; more than that is reported as the most it can carry.
u8 eventAmount(u32 damage)
{
	// Limits the event only: a fall worth 300 points takes 300 from the hit points in
	// applyFallDamage but is reported as 255.
	return static_cast<u8>(std::min<u32>(damage, 255));
}

} // namespace

ClientEnvironment::ClientEnvironment(ClientMap *map, irr::scene::ISceneManager *smgr,
                                     ITextureSource *tsrc, IGameDef *gamedef,
                                     irr::IrrlichtDevice *device)
    : m_map(map), m_scene_manager(smgr), m_texture_source(tsrc), m_gamedef(gamedef),
      m_device(device)
{
}

ClientEnvironment::~ClientEnvironment()
{
	for (auto &entry : m_objects)
		delete entry.second;
	m_objects.clear();
	// The constructor grabs no reference of its own, so this gives back the one the caller handed
	// over.
	m_map->drop();
}

void ClientEnvironment::addPlayer(Player *player)
{
	DebugStackScope dstack("ClientEnvironment::addPlayer");
	// Has to run before the base stores the player, or getLocalPlayer would find the new player
	// itself.
	ASSERT(!(player->isLocal() == true && getLocalPlayer() != 0));
	Environment::addPlayer(player);
}

LocalPlayer *ClientEnvironment::getLocalPlayer()
{
	for (const std::unique_ptr<Player> &player : m_players) {
		if (player->isLocal())
			return dynamic_cast<LocalPlayer *>(player.get());
	}
	return nullptr;
}

void ClientEnvironment::setTimeOfDay(u32 time)
{
	// Read before the base stores the new time; afterwards both readings would be equal and no
	// mesh would expire.
	const u32 old_ratio = getDayNightRatio();
	Environment::setTimeOfDay(time);
	if (getDayNightRatio() != old_ratio)
		m_map->expireMeshes();
}

void ClientEnvironment::step(f32 dtime)
{
	DebugStackScope dstack("ClientEnvironment::step");
	const bool free_move = g_settings.getBool("free_move");
	const bool footprints = g_settings.getBool("footprints");
	LocalPlayer *lplayer = getLocalPlayer();
	ASSERT(lplayer);

	dtime = std::min(dtime, MAX_DTIME);
	std::vector<CollisionInfo> collisions;
	// The move comes first because it fills `collisions` for the fall damage, and the node damage
	// then looks at the place the player has reached.
	moveLocalPlayer(*lplayer, dtime, free_move, collisions);
	applyFallDamage(*lplayer, collisions);
	applyNodeDamage(*lplayer, dtime);
	stepPlayers(dtime, footprints);
	stepObjects(dtime);
}

// The sub-step length is worked out once, from the speed at entry. At 200 units per second it is
// 1.0 / 200 = 0.005 s, so a dtime of 0.012 s is moved as 0.005, 0.005 and 0.002 s.
void ClientEnvironment::moveLocalPlayer(LocalPlayer &lplayer, f32 dtime, bool free_move,
                                        std::vector<CollisionInfo> &collisions)
{
	const f32 speed = lplayer.getSpeed().getLength();
	// Near standstill the division is avoided; the 1.0 is then cut to MAX_SUBSTEP_TIME by the next
	// line.
	f32 max_increment = speed > 0.001f ? MAX_SUBSTEP_DISTANCE / speed : 1.0f;
	max_increment = std::min(max_increment, MAX_SUBSTEP_TIME);
	const bool no_gravity = free_move || lplayer.is_climbing;

	f32 remaining = dtime;
	// Runs at least once, even for a dtime of zero. A rest of 0.001 s or less after a full
	// sub-step is dropped: 0.0205 s at 0.01 s gives two sub-steps and loses 0.0005 s.
	do {
		f32 part = remaining;
		if (remaining > max_increment) {
			part = max_increment;
			remaining -= max_increment;
		} else {
			remaining = 0;
		}
		if (!no_gravity) {
			v3f v = lplayer.getSpeed();
			if (!lplayer.swimming_up)
				v.Y -= GRAVITY * part;
			if (lplayer.in_water_stable || lplayer.in_water) {
				// The sinking speed is limited before the total: (20, -50, 0) becomes (20, -20,
				// 0), whose length of 28.3 is then scaled down to 25, about (17.7, -17.7, 0).
				v.Y = std::max(v.Y, WATER_MAX_SINK_SPEED);
				if (v.getLength() > WATER_MAX_SPEED)
					v = v.normalize() * WATER_MAX_SPEED;
			}
			lplayer.setSpeed(v);
		}
		lplayer.move(part, *m_map, MAX_SUBSTEP_DISTANCE, &collisions);
	} while (remaining > 0.001f);
}

void ClientEnvironment::applyFallDamage(LocalPlayer &lplayer,
                                        const std::vector<CollisionInfo> &collisions)
{
	for (const CollisionInfo &info : collisions) {
		// Written as a negated comparison so that a speed that is not a number is skipped too and
		// never reaches the cast below.
		if (info.type != COLLISION_FALL || !(info.speed > HARMLESS_FALL_SPEED))
			continue;
		// Computed without wrapping: a hard enough fall takes every hit point.
		const f32 points = (info.speed - HARMLESS_FALL_SPEED) * 0.1f + 0.5f;
		// The added 0.5 makes the cast round to nearest: a landing at 200 is 80 over the limit,
		// 8.5 after the sum, so 8 points. 65535 is the most a u16 of hit points can hold.
		const u32 damage = points >= 65535.0f ? 65535 : static_cast<u32>(points);
		lplayer.hp = lplayer.hp > damage ? static_cast<u16>(lplayer.hp - damage) : 0;
		queueDamage(eventAmount(damage), true);
	}
}

void ClientEnvironment::applyNodeDamage(LocalPlayer &lplayer, f32 dtime)
{
	if (!periodElapsed(m_node_damage_timer, dtime, NODE_DAMAGE_PERIOD))
		return;
	const v3f feet = lplayer.getPosition();
	const INodeDefManager *ndef = m_gamedef->getNodeDefManager();
	u32 damage = 0;
	// The larger value counts, not the sum, so a player with both points in lava (8 per second)
	// takes 8 and not 16.
	for (f32 height : {1.0f, 8.0f}) {
		const MapNode n =
		    m_map->getNodeOrIgnore(worldPosToNodePos(feet + v3f(0, height, 0), BS));
		damage = std::max(damage, ndef->get(n).damage_per_second);
	}
	if (damage != 0)
		queueDamage(eventAmount(damage), true);
}

void ClientEnvironment::stepPlayers(f32 dtime, bool footprints)
{
	for (const std::unique_ptr<Player> &player : m_players) {
		// Taken before the move, so another player treads the grass where they stood when the step
		// began. The local player was already moved by moveLocalPlayer and is not moved twice.
		const v3f feet = player->getPosition();
		if (!player->isLocal())
			player->move(dtime, *m_map, 100.0f * BS);
		player->updateLight(lightAt(player->getLightPosition(), PLAYER_UNLOADED_LIGHT));
		if (footprints)
			treadGrass(feet);
	}
}

void ClientEnvironment::treadGrass(const v3f &feet)
{
	// A quarter node below the feet, to reach the node stood on and not the one the feet are in.
	const v3s16 p = worldPosToNodePos(feet + v3f(0, -BS * 0.25f, 0), BS);
	if (!treadGrassAt(*m_map, m_gamedef->getNodeDefManager(), p))
		return;
	// The client's map shows the change only once the block's mesh is rebuilt.
	if (m_map->mapType() == 2)
		m_map->findBlockOrThrow(blockPosOfNode(p))->setMeshExpired(true);
}

void ClientEnvironment::stepObjects(f32 dtime)
{
	// One accumulator for all objects, advanced at each object's turn, so the light
	// updates rotate among them.
	for (auto &entry : m_objects) {
		// An object must not remove itself from the environment during its step: erasing the
		// current entry would invalidate the loop's iterator.
		ClientActiveObject *object = entry.second;
		object->step(dtime, this);
		if (periodElapsed(m_object_light_timer, dtime, OBJECT_LIGHT_PERIOD))
			object->updateLight(
			    lightAt(object->getLightPosition(), OBJECT_UNLOADED_LIGHT));
	}
}

u8 ClientEnvironment::lightAt(v3s16 p, u8 unloaded)
{
	try {
		return m_map->getNode(p).getLightBlend(getDayNightRatio(),
		                                       m_gamedef->getNodeDefManager());
	} catch (InvalidPositionException &) {
		return unloaded;
	}
}

void ClientEnvironment::queueDamage(u8 amount, bool send_to_server)
{
	ClientEnvEvent event;
	event.type = CLIENTENV_EVENT_PLAYER_DAMAGE;
	event.amount = amount;
	event.send_to_server = send_to_server;
	m_event_queue.pushBack(event);
}

u16 ClientEnvironment::addActiveObject(ClientActiveObject *object)
{
	ASSERT(object);
	// Holds the object until it is stored, so both refusals below delete it.
	std::unique_ptr<ClientActiveObject> owned(object);
	if (object->getId() == 0) {
		const u16 new_id = findFreeObjectId(m_objects);
		if (new_id == 0) {
			infostream << "ClientEnvironment::addActiveObject(): "
			           << "no free ids available" << std::endl;
			return 0;
		}
		object->setId(new_id);
	}
	const u16 id = object->getId();
	if (!isFreeObjectId(id, m_objects)) {
		infostream << "ClientEnvironment::addActiveObject(): "
		           << "id is not free (" << id << ")" << std::endl;
		return 0;
	}
	infostream << "ClientEnvironment::addActiveObject(): "
	           << "added (id=" << id << ")" << std::endl;
	m_objects[id] = owned.release();
	object->addToScene(m_scene_manager, m_texture_source, m_device);
	// Set at once, because the shared timer in stepObjects may take a while to come round to this
	// object.
	object->updateLight(lightAt(object->getLightPosition(), OBJECT_UNLOADED_LIGHT));
	return id;
}

void ClientEnvironment::addActiveObject(u16 id, u8 type, const std::string &init_data)
{
	ClientActiveObject *object = ClientActiveObject::create(type, m_gamedef, this);
	if (object == nullptr) {
		infostream << "ClientEnvironment::addActiveObject(): "
		           << "id=" << id << " type=" << type << ": Couldn't create object"
		           << std::endl;
		return;
	}
	// Id and initialisation data are in place before the other overload calls addToScene, so the
	// object enters the scene complete.
	object->setId(id);
	object->initialize(init_data);
	addActiveObject(object);
}

void ClientEnvironment::removeActiveObject(u16 id)
{
	infostream << "ClientEnvironment::removeActiveObject(): "
	           << "id=" << id << std::endl;
	const auto it = m_objects.find(id);
	if (it == m_objects.end()) {
		infostream << "ClientEnvironment::removeActiveObject(): "
		           << "id=" << id << " not found" << std::endl;
		return;
	}
	it->second->removeFromScene();
	delete it->second;
	m_objects.erase(it);
}

void ClientEnvironment::processActiveObjectMessage(u16 id, const std::string &data)
{
	ClientActiveObject *object = getActiveObject(id);
	if (object == nullptr) {
		infostream << "ClientEnvironment::processActiveObjectMessage():"
		           << " got message for id=" << id << ", which doesn't exist." << std::endl;
		return;
	}
	object->processMessage(data);
}

ClientActiveObject *ClientEnvironment::getActiveObject(u16 id)
{
	const auto it = m_objects.find(id);
	return it == m_objects.end() ? nullptr : it->second;
}

void ClientEnvironment::getActiveObjects(v3f origin, std::vector<DistanceSortedActiveObject> &dest)
{
	for (const auto &entry : m_objects) {
		ClientActiveObject *object = entry.second;
		const f32 d = object->getPosition().getDistanceFrom(origin);
		if (d > OBJECT_SEARCH_RADIUS)
			continue;
		dest.push_back(DistanceSortedActiveObject{object, d});
	}
}

void ClientEnvironment::damageLocalPlayer(u8 damage, bool handle_hp)
{
	LocalPlayer *lplayer = getLocalPlayer();
	ASSERT(lplayer);
	if (handle_hp)
		lplayer->hp = lplayer->hp > damage ? static_cast<u16>(lplayer->hp - damage) : 0;
	queueDamage(damage, handle_hp);
}

ClientEnvEvent ClientEnvironment::getClientEvent()
{
	// An empty queue gives a CLIENTENV_EVENT_NONE event, so a caller can drain the queue by
	// looping until it sees one.
	if (m_event_queue.size() == 0)
		return ClientEnvEvent();
	return m_event_queue.popFront();
}
