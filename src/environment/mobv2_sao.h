// A creature whose looks and behaviour come from a set of named properties: the dungeon
// master that walks from node to node and shoots, and the fireballs it shoots, which fly
// straight until they blast a hole.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "environment/serverobject.h"

class Map;
class Settings;

// The free-space tests visit at most this many nodes along each axis, whatever size is
// stored.
constexpr s16 MOB_MAX_SIZE_NODES = 16;

// The mob's box in nodes: width, height, width, from its "size" (width and height in nodes,
// rounded to whole nodes, each capped at MOB_MAX_SIZE_NODES; NaN gives 0).
v3s16 mobSizeInNodes(v2f size);
// Where the box starts relative to the mob's node: wide mobs stand centred.
v3s16 mobCornerOffset(v2f size);

// The steps a ground mob may take to a neighbouring node: straight up or down, or sideways
// with at most one of a vertical and a Z change (16 of them), in a fixed order.
const std::vector<v3s16> &mobWanderCandidates();

// Node tests on the map; nodes of unloaded blocks read as CONTENT_IGNORE, which is never
// free and always a floor.
bool mobSpaceIsFree(Map *map, v3s16 corner, v3s16 size);
bool mobHasFloor(Map *map, v3s16 node);
bool mobCanStand(Map *map, v3s16 corner, v3s16 size);
// Removes every loaded node of the box of `size` centred on `centre`, then tells the map's
// receivers about the changed blocks with one MEET_OTHER event.
void mobBlastCube(Map *map, v3s16 centre, v3s16 size);
// 0 .. count - 1 in the order of a shuffle driven by myrand.
std::vector<u32> shuffledIndexArray(u32 count);

// Positions in world units, headings in degrees. Stepped on the server thread only.
class MobV2SAO : public ServerActiveObject
{
public:
	// `init_properties` (may be NULL) is copied; "pos" is set from `pos`.
	MobV2SAO(ServerEnvironment *env, v3f pos, const Settings *init_properties);
	~MobV2SAO() override;

	u8 getType() const override { return ACTIVEOBJECT_TYPE_MOBV2; }
	// The property text: "name = value" lines up to the end or a "MobArgsEnd" line. Never
	// NULL: unparsable lines are skipped and missing properties take their defaults.
	static ServerActiveObject *create(ServerEnvironment *env, v3f pos, const std::string &data);

	// The set properties as "name = value" lines in name order.
	std::string getStaticData() override;
	// Version byte 0, then the property text as one zlib stream.
	std::string getClientInitializationData() override;
	bool isPeaceful() const override;
	void step(f32 dtime, bool send_recommended) override;
	void punch(ServerActiveObject *puncher, f32 time_from_last_punch) override;

	// Takes hit points and queues the damage message; at 0 the mob dies.
	void doDamage(u16 amount);

	s32 hitPoints() const { return m_hp; }
	f32 getYaw() const { return m_yaw; }
	bool isFalling() const { return m_falling; }
	bool hasTargetNode() const { return m_has_target_node; }
	v3s16 getTargetNode() const { return m_target_node; }
	const std::string &getDisturber() const { return m_disturber; }

private:
	// Where the disturber is, seen from the mob.
	struct DisturberView {
		f32 distance = 1000000;
		v3f direction{0, 1, 0};
		f32 heading = 0; // degrees
	};

	void setPropertyDefaults();
	void readProperties();
	void writeProperties();
	std::string propertyText();
	void sendPosition();
	void queueShotAnnouncement();

	void checkRandomDisturbance(f32 dtime);
	DisturberView viewDisturber();
	void shootingStep(f32 dtime, const DisturberView &disturber);
	void fireShot();
	void startShot(const DisturberView &disturber);
	void groundNodesStep(f32 dtime);
	void followTargetNode(f32 dtime);
	void wander(v3s16 node, v3s16 size, v3s16 corner);
	// False when the mob hit something and was removed.
	bool constantSpeedStep(f32 dtime);

	std::unique_ptr<Settings> m_properties;
	std::string m_move_type = "ground_nodes";
	v3f m_velocity{0, 0, 0};
	f32 m_age = 0;
	f32 m_yaw = 0;
	s32 m_hp = 10;
	f32 m_die_age = -1;
	v2f m_size{1, 2};

	v3f m_sent_position{0, 0, 0};
	bool m_walking = false;
	f32 m_walk_timer = 0;
	bool m_has_target_node = false;
	v3s16 m_target_node{0, 0, 0};
	f32 m_reload_timer = 0;
	bool m_shooting = false;
	f32 m_shot_delay_timer = 0;
	f32 m_aim_y = 0;
	bool m_falling = false;
	f32 m_since_disturbed = 100000;
	std::string m_disturber;
	f32 m_disturb_check_timer = 0;
};
