// The client's world simulation: the map the server sent, the local player moved with
// gravity and collision, the other players, and the client objects that show the server's
// objects. Each step also turns hard landings and harmful nodes into damage events for the
// client to report.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "client/clientobject.h"
#include "environment/environment.h"
#include "environment/localplayer.h"
#include "render/clientmap.h"
#include "util/irrlichttypes.h"
#include "util/pointer.h"

class IGameDef;
class ITextureSource;

enum ClientEnvEventType {
	CLIENTENV_EVENT_NONE = 0,
	CLIENTENV_EVENT_PLAYER_DAMAGE = 1,
};

struct ClientEnvEvent {
	ClientEnvEventType type = CLIENTENV_EVENT_NONE;
	// Damage points (player damage only).
	u8 amount = 0;
	// Whether the client must report the damage to the server (player damage only).
	bool send_to_server = false;
};

// An object near a point, for the client's pointing code; ordered nearest first.
struct DistanceSortedActiveObject {
	ClientActiveObject *obj;
	// World units.
	f32 d;

	bool operator<(const DistanceSortedActiveObject &other) const { return d < other.d; }
};

// Main thread only. Positions in world units, times in seconds. The settings "free_move"
// and "footprints" are read from g_settings at each step.
class ClientEnvironment : public Environment
{
public:
	// Takes over one reference of `map`, dropped when the environment dies. The scene
	// manager, texture source and device are only handed on to the objects' addToScene and
	// may be null; `gamedef` gives the node definitions and must outlive the environment.
	ClientEnvironment(ClientMap *map, irr::scene::ISceneManager *smgr, ITextureSource *tsrc,
	                  IGameDef *gamedef, irr::IrrlichtDevice *device);
	// Deletes every object, drops the map, then the base deletes the players.
	~ClientEnvironment() override;

	ClientMap &getMap() override { return *m_map; }

	// At most one player may be local (assertion).
	void addPlayer(Player *player) override;
	// The first local player, or null; borrowed.
	LocalPlayer *getLocalPlayer();

	// Expires the block meshes whose lighting differs by day and night when the day/night
	// ratio changes.
	void setTimeOfDay(u32 time) override;

	// Needs the local player (assertion). Steps longer than 0.5 s count as 0.5 s.
	void step(f32 dtime) override;

	// Takes ownership in every case. An id of 0 gets the lowest free one; the id, or 0 when
	// the object could not be added (it is deleted then).
	u16 addActiveObject(ClientActiveObject *object);
	// Creates the kind `type` announced by the server and initialises it from `init_data`;
	// an unknown kind or a taken id is only logged.
	void addActiveObject(u16 id, u8 type, const std::string &init_data);
	void removeActiveObject(u16 id);
	void processActiveObjectMessage(u16 id, const std::string &data);
	// Borrowed; null when there is none.
	ClientActiveObject *getActiveObject(u16 id);
	// Appends, in id order, every object within 40 world units of `origin` (inclusive).
	void getActiveObjects(v3f origin, std::vector<DistanceSortedActiveObject> &dest);

	// Damage from client objects: lowers the hit points when `handle_hp`, which also says
	// whether the server must be told. Needs the local player (assertion).
	void damageLocalPlayer(u8 damage, bool handle_hp = true);
	// The oldest event, or one of type CLIENTENV_EVENT_NONE.
	ClientEnvEvent getClientEvent();

private:
	void moveLocalPlayer(LocalPlayer &lplayer, f32 dtime, bool free_move,
	                     std::vector<CollisionInfo> &collisions);
	void applyFallDamage(LocalPlayer &lplayer, const std::vector<CollisionInfo> &collisions);
	void applyNodeDamage(LocalPlayer &lplayer, f32 dtime);
	void stepPlayers(f32 dtime, bool footprints);
	void treadGrass(const v3f &feet);
	void stepObjects(f32 dtime);
	// The blended light of the node at p, or `unloaded` where no block is loaded.
	u8 lightAt(v3s16 p, u8 unloaded);
	void queueDamage(u8 amount, bool send_to_server);

	ClientMap *m_map;
	irr::scene::ISceneManager *m_scene_manager;
	ITextureSource *m_texture_source;
	IGameDef *m_gamedef;
	irr::IrrlichtDevice *m_device;
	// Owned; iterated in ascending id order.
	std::map<u16, ClientActiveObject *> m_objects;
	Queue<ClientEnvEvent> m_event_queue;
	float m_object_light_timer = 0;
	float m_node_damage_timer = 0;
};
