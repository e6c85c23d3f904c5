// The built-in creatures: rats and fireflies that wander near players, and the hostile
// oerkki that chases them. Each is restored from map blocks through the object registry.
#pragma once

#include <aabbox3d.h>
#include <string>

#include "environment/serverobject.h"

// What tells the kinds apart; world units and seconds.
struct CreatureConstants {
	const char *profiler_name;
	irr::core::aabbox3d<f32> box; // relative to the position
	f32 gravity;                  // subtracted from the Y speed per second
	f32 walking_speed;
	f32 near_distance; // a player closer than this wakes the creature
	f32 jump_delay;    // added to the jump timer after a jump
	f32 turn_range;    // degrees either way of a random turn
	bool stepped_collision;
};

// The state and movement the three kinds share. Positions and speeds in world units, the
// heading in degrees (0 = +X, 90 = +Z). Stepped on the server thread only.
class CreatureSAO : public ServerActiveObject
{
public:
	std::string getClientInitializationData() override;
	std::string getStaticData() override;

	v3f getVelocity() const { return m_velocity; }
	void setVelocity(v3f velocity) { m_velocity = velocity; }
	f32 getYaw() const { return m_yaw; }
	void setYaw(f32 yaw) { m_yaw = yaw; }
	bool isActive() const { return m_active; }

protected:
	CreatureSAO(ServerEnvironment *env, v3f pos, const CreatureConstants &constants);

	// Adds dtime to the sleep timer of a creature with no player near; true while it stays
	// asleep in this step (it wakes for one step per 0.5 s).
	bool sleepsThisStep(f32 dtime);
	// Moved less than half of what walking for dtime should have given.
	bool isStuck(f32 dtime) const;
	// Sets X and Z of `velocity` to the walking speed along the heading.
	void walkAlongHeading(v3f &velocity) const;
	// Counts the jump timer down while stuck on the ground; true when a jump is due (the
	// timer then gets the kind's delay).
	bool jumpDue(f32 dtime);
	// Counts the turn timer down; when it runs out, sets the next turn time and turns by a
	// random amount within the kind's range.
	void turnWhenDue(f32 dtime);
	// Moves by m_velocity with the kind's collision; sets m_on_ground and the previous
	// position.
	void move(f32 dtime);
	// Queues the position when it is more than half a unit from the one last sent.
	void sendPositionIfMoved();
	// move, with the speed first cut so that no step travels more than a quarter node.
	void moveCapped(f32 dtime);

	const CreatureConstants &m_constants;
	bool m_active = false;
	f32 m_sleep_timer = 0;
	v3f m_velocity{0, 0, 0};
	v3f m_previous_position{0, 0, 0};
	v3f m_sent_position{0, 0, 0};
	f32 m_yaw = 0;
	f32 m_jump_timer = 0;
	f32 m_turn_timer = 0;
	f32 m_age = 0;
	bool m_on_ground = false;
};

// A rat and a firefly walk straight ahead while a player is near, jump when stuck and turn
// at random times.
class WanderingCreatureSAO : public CreatureSAO
{
public:
	void step(f32 dtime, bool send_recommended) override;

protected:
	using CreatureSAO::CreatureSAO;
};

class RatSAO : public WanderingCreatureSAO
{
public:
	RatSAO(ServerEnvironment *env, v3f pos);
	u8 getType() const override { return ACTIVEOBJECT_TYPE_RAT; }
	// Offers the puncher the item "CraftItem rat 1"; taken, the rat is removed.
	void punch(ServerActiveObject *puncher, f32 time_from_last_punch) override;

	// NULL for data without version byte 0.
	static ServerActiveObject *create(ServerEnvironment *env, v3f pos, const std::string &data);
};

class FireflySAO : public WanderingCreatureSAO
{
public:
	FireflySAO(ServerEnvironment *env, v3f pos);
	u8 getType() const override { return ACTIVEOBJECT_TYPE_FIREFLY; }

	// NULL for data without version byte 0.
	static ServerActiveObject *create(ServerEnvironment *env, v3f pos, const std::string &data);
};

// Chases the nearest player, vanishes when it touches one, takes damage from hard landings
// and punches, and ages out after 120 s.
class Oerkki1SAO : public CreatureSAO
{
public:
	Oerkki1SAO(ServerEnvironment *env, v3f pos);
	u8 getType() const override { return ACTIVEOBJECT_TYPE_OERKKI1; }
	std::string getStaticData() override;
	void step(f32 dtime, bool send_recommended) override;
	bool isPeaceful() const override { return false; }
	// Knock-back and damage by the puncher's wielded tool, which it wears.
	void punch(ServerActiveObject *puncher, f32 time_from_last_punch) override;

	// Takes the hit points and queues the damage message (the amount capped at 255 there).
	void doDamage(u16 amount);
	u8 hitPoints() const { return m_hp; }

	// NULL for data without version byte 0 and hit points.
	static ServerActiveObject *create(ServerEnvironment *env, v3f pos, const std::string &data);

private:
	// Removes the oerkki when a player touches it; else aims at the nearest player within
	// reach. Returns whether one was near; false also when it was removed.
	bool findTarget(v3f &target);
	void steer(v3f target, f32 dtime, v3f &target_velocity);
	void accelerate(v3f target_velocity, f32 dtime);

	u8 m_hp = 20;
	f32 m_jump_boost_timer = 0;
};
