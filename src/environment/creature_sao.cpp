/*
 * Drives the creatures: a step applies gravity, looks for nearby players, steers, collides and
 * reports the new position. The base class supplies the pieces and the two step functions put them
 * in order; jumpDue judges the previous movement and so has to run before move. Rats and fireflies
 * share one wandering routine and differ in their constants, while the oerkki chases players,
 * accelerates gradually and takes damage. With no player near, a creature sleeps through part of
 * its steps.
 */
#include "environment/creature_sao.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "content/inventory.h"
#include "environment/objectmessage.h"
#include "environment/player.h"
#include "environment/punch.h"
#include "environment/serverenvironment.h"
#include "map/collision.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/log.h"
#include "util/profiler.h"
#include "util/serialize.h"
#include "util/utility.h"

namespace
{

constexpr f32 THIRD = 10.0f / 3.0f;

// Values are matched to fields by position, so inserting or moving a field of CreatureConstants
// means changing all three tables.
const CreatureConstants RAT_CONSTANTS = {
    "RatSAO::step avg",
    irr::core::aabbox3d<f32>(-THIRD, 0, -THIRD, THIRD, 20.0f / 3.0f, THIRD),
    9.81f * 10,
    20,
    100,
    1.0f,
    180,
    false,
};

// The box reaches 20/3 below the position, so a firefly resting on the ground has its position
// that far above it.
const CreatureConstants FIREFLY_CONSTANTS = {
    "FireflySAO::step avg",
    irr::core::aabbox3d<f32>(-THIRD, -20.0f / 3.0f, -THIRD, THIRD, 40.0f / 3.0f, THIRD),
    3 * 10,
    5,
    100,
    1.0f,
    180,
    false,
};

const CreatureConstants OERKKI_CONSTANTS = {
    "Oerkki1SAO::step avg",
    irr::core::aabbox3d<f32>(-THIRD, 0, -THIRD, THIRD, 50.0f / 3.0f, THIRD),
    9.81f * 10,
    20,
    150,
    0.2f,
    90,
    true,
};

// Against a gravity of 98.1 this rises about 2500 / 196.2 = 12.7 units, just over one node of 10.
constexpr f32 JUMP_SPEED = 50;
constexpr f32 OERKKI_CONTACT_DISTANCE = 6;
constexpr f32 OERKKI_MAX_AGE = 120;
constexpr f32 SEND_DISTANCE = 0.5f;

// The version byte, then `extra` more bytes; false when the data is shorter or of another
// version.
bool hasStaticHeader(const std::string &data, size_t extra)
{
	return data.size() >= 1 + extra && static_cast<u8>(data[0]) == 0;
}

v3f horizontal(v3f v)
{
	return v3f(v.X, 0, v.Z);
}

bool connectedPlayerWithin(Environment *env, v3f pos, f32 distance)
{
	for (Player *player : env->getConnectedPlayers()) {
		if (player->getPosition().getDistanceFrom(pos) < distance)
			return true;
	}
	return false;
}

} // namespace

CreatureSAO::CreatureSAO(ServerEnvironment *env, v3f pos, const CreatureConstants &constants)
    : ServerActiveObject(env, pos), m_constants(constants)
{
}

std::string CreatureSAO::getClientInitializationData()
{
	std::ostringstream os(std::ios::binary);
	writeU8(os, 0); // version
	writeV3FMilli(os, m_base_position);
	return os.str();
}

std::string CreatureSAO::getStaticData()
{
	return std::string(1, '\0'); // version
}

// Lets an inactive creature run about once in 0.5 s. The step that runs uses its own dtime, not
// the time slept: with steps of 0.25 s every second one runs, for 0.25 s.
bool CreatureSAO::sleepsThisStep(f32 dtime)
{
	if (m_active)
		return false;
	m_sleep_timer += dtime;
	if (m_sleep_timer < 0.5f)
		return true;
	m_sleep_timer -= 0.5f;
	return false;
}

// Stuck means that the last move covered less than half of what walking gives: under 1 unit for
// dtime 0.1 and speed 20. All three axes count, so a fast fall is not stuck.
bool CreatureSAO::isStuck(f32 dtime) const
{
	const f32 expected = dtime * m_constants.walking_speed * 0.5f;
	return m_base_position.getDistanceFrom(m_previous_position) < expected;
}

void CreatureSAO::walkAlongHeading(v3f &velocity) const
{
	const f32 yaw = m_yaw * irr::core::DEGTORAD;
	velocity.X = std::cos(yaw) * m_constants.walking_speed;
	velocity.Z = std::sin(yaw) * m_constants.walking_speed;
}

bool CreatureSAO::jumpDue(f32 dtime)
{
	// The timer runs only while the creature is stuck on the ground and is not reset when it gets
	// free, so short spells add up.
	if (!m_on_ground || !isStuck(dtime))
		return false;
	m_jump_timer -= dtime;
	if (m_jump_timer >= 0)
		return false;
	m_jump_timer += m_constants.jump_delay;
	return true;
}

void CreatureSAO::turnWhenDue(f32 dtime)
{
	m_turn_timer -= dtime;
	if (m_turn_timer >= 0)
		return;
	const int r1 = myrand();
	const int r2 = myrand();
	// For example, r1 = 150 gives 1.5 s until the next turn, and r2 = 250 turns by -0.5 of the
	// range, -90 degrees for a rat. When r1 % 100 is 0 the timer stays negative and the next call
	// turns again.
	m_turn_timer += (r1 % 100) * 0.01f * 3;
	m_yaw += ((r2 % 200) - 100) * 0.01f * m_constants.turn_range;
	m_yaw = wrapDegrees(m_yaw);
}

// Limits one movement to 2.5 units by scaling the velocity itself, so the speed stays reduced: 50
// units per second over 0.1 s becomes 25.
void CreatureSAO::moveCapped(f32 dtime)
{
	const f32 travel = m_velocity.getLength() * dtime;
	if (travel > 2.5f)
		m_velocity *= 2.5f / travel;
	move(dtime);
}

void CreatureSAO::move(f32 dtime)
{
	m_previous_position = m_base_position;
	v3f pos = m_base_position;
	Map *map = &m_env->getMap();
	IGameDef *gamedef = m_env->getGameDef();
	const CollisionResult result =
	    m_constants.stepped_collision
	        ? moveWithCollisionStepped(map, gamedef, m_constants.box, dtime, pos, m_velocity)
	        : moveWithCollision(map, gamedef, m_constants.box, dtime, pos, m_velocity);
	m_on_ground = result.touching_ground;
	m_base_position = pos;
}

void CreatureSAO::sendPositionIfMoved()
{
	// Measured from the last sent position, so small movements add up: at 0.2 a step in one
	// direction, the third is sent. A turn on the spot waits for the next movement.
	if (m_base_position.getDistanceFrom(m_sent_position) <= SEND_DISTANCE)
		return;
	m_sent_position = m_base_position;
	queueMessage(positionYawMessage(m_base_position, m_yaw));
}

void WanderingCreatureSAO::step(f32 dtime, bool send_recommended)
{
	ProfilerScope scope(&g_profiler, m_constants.profiler_name, ProfilerScopeKind::Average);
	ASSERT(m_env);
	if (sleepsThisStep(dtime))
		return;
	m_velocity.Y -= m_constants.gravity * dtime;
	// Decides what this step does and also whether the next one may sleep.
	m_active = connectedPlayerWithin(m_env, m_base_position, m_constants.near_distance);
	if (!m_active) {
		m_velocity.X = 0;
		m_velocity.Z = 0;
	} else {
		walkAlongHeading(m_velocity);
		if (jumpDue(dtime))
			m_velocity.Y = JUMP_SPEED;
		turnWhenDue(dtime);
	}
	moveCapped(dtime);
	if (send_recommended)
		sendPositionIfMoved();
}

RatSAO::RatSAO(ServerEnvironment *env, v3f pos) : WanderingCreatureSAO(env, pos, RAT_CONSTANTS)
{
	registerType(getType(), create);
	m_yaw = myrand_range(0, 6);
}

ServerActiveObject *RatSAO::create(ServerEnvironment *env, v3f pos, const std::string &data)
{
	if (!hasStaticHeader(data, 0))
		return nullptr;
	return new RatSAO(env, pos);
}

void RatSAO::punch(ServerActiveObject *puncher, f32 /*time_from_last_punch*/)
{
	if (!puncher)
		return;
	std::istringstream is("CraftItem rat 1", std::ios::binary);
	InventoryItem *item = InventoryItem::deSerialize(is, m_env->getGameDef());
	if (puncher->addToInventory(item))
		m_removed = true;
	else
		delete item;
}

FireflySAO::FireflySAO(ServerEnvironment *env, v3f pos)
    : WanderingCreatureSAO(env, pos, FIREFLY_CONSTANTS)
{
	registerType(getType(), create);
}

ServerActiveObject *FireflySAO::create(ServerEnvironment *env, v3f pos, const std::string &data)
{
	if (!hasStaticHeader(data, 0))
		return nullptr;
	return new FireflySAO(env, pos);
}

Oerkki1SAO::Oerkki1SAO(ServerEnvironment *env, v3f pos) : CreatureSAO(env, pos, OERKKI_CONSTANTS)
{
	registerType(getType(), create);
}

ServerActiveObject *Oerkki1SAO::create(ServerEnvironment *env, v3f pos, const std::string &data)
{
	if (!hasStaticHeader(data, 1))
		return nullptr;
	Oerkki1SAO *obj = new Oerkki1SAO(env, pos);
	obj->m_hp = static_cast<u8>(data[1]);
	return obj;
}

std::string Oerkki1SAO::getStaticData()
{
	std::string data(1, '\0'); // version
	data += static_cast<char>(m_hp);
	return data;
}

bool Oerkki1SAO::findTarget(v3f &target)
{
	// Contact returns false with m_removed set, possibly after target was written, so the caller
	// has to check m_removed. Of several players in range, the last in the list becomes the
	// target.
	bool near = false;
	for (Player *player : m_env->getConnectedPlayers()) {
		const f32 distance = player->getPosition().getDistanceFrom(m_base_position);
		if (distance < OERKKI_CONTACT_DISTANCE) {
			m_removed = true;
			return false;
		}
		if (distance < m_constants.near_distance) {
			target = player->getPosition();
			near = true;
		}
	}
	return near;
}

void Oerkki1SAO::steer(v3f target, f32 dtime, v3f &target_velocity)
{
	const v3f direction = horizontal(target - m_base_position).normalize();
	f32 wanted_yaw = std::atan2(direction.Z, direction.X) * irr::core::RADTODEG;
	// Brings the wanted heading within half a turn of the current one, so that the blend takes the
	// short way: from 170 towards -170 it becomes 190 and the result is 171, not 153.
	if (wanted_yaw < m_yaw - 180)
		wanted_yaw += 360;
	else if (wanted_yaw > m_yaw + 180)
		wanted_yaw -= 360;
	m_yaw = wrapDegrees(0.95f * m_yaw + 0.05f * wanted_yaw);

	// In the air the horizontal velocity is kept, except during the second after a jump, when
	// walking on carries the oerkki over the obstacle.
	if (m_on_ground || m_jump_boost_timer > 0)
		walkAlongHeading(target_velocity);
	if (jumpDue(dtime)) {
		target_velocity.Y = JUMP_SPEED;
		m_jump_boost_timer = 1.0f;
	}
	turnWhenDue(dtime);
}

void Oerkki1SAO::accelerate(v3f target_velocity, f32 dtime)
{
	// Over 0.1 s the horizontal velocity changes by at most 4, or 8 when the difference exceeds
	// 40. The vertical part counts in that test, so a jump from standing gets the larger limit.
	const f32 limit = (m_velocity - target_velocity).getLength() > 40 ? dtime * 80 : dtime * 40;
	v3f difference = horizontal(target_velocity - m_velocity);
	// Read before normalize(), which changes the vector in place.
	const f32 length = difference.getLength();
	if (length > 0)
		m_velocity += difference.normalize() * std::min(length, limit);
	// Not limited: a jump takes effect at once, and the zero target of an inactive oerkki cancels
	// the gravity added in step.
	m_velocity.Y = target_velocity.Y;
}

void Oerkki1SAO::step(f32 dtime, bool send_recommended)
{
	ProfilerScope scope(&g_profiler, m_constants.profiler_name, ProfilerScopeKind::Average);
	ASSERT(m_env);
	if (sleepsThisStep(dtime))
		return;
	m_age += dtime;
	if (m_age > OERKKI_MAX_AGE) {
		m_removed = true;
		return;
	}
	m_jump_boost_timer -= dtime;
	const v3f old_velocity = m_velocity;
	m_velocity.Y -= m_constants.gravity * dtime;

	v3f target;
	m_active = findTarget(target);
	if (m_removed)
		return;
	v3f target_velocity = m_velocity;
	if (m_active)
		steer(target, dtime, target_velocity);
	else
		target_velocity = v3f(0, 0, 0);
	accelerate(target_velocity, dtime);
	move(dtime);

	// The velocity lost in this step is the impact, with the sideways part doubled: a stop from
	// 170 sideways counts as about 340 and costs 20.5 before conversion to a whole number. The
	// push of an earlier punch is already in old_velocity and does not count.
	v3f change = old_velocity - m_velocity;
	change.X *= 2;
	change.Z *= 2;
	const f32 impact = change.getLength();
	if (impact > 300)
		doDamage(saturatingU16((impact - 300) * 0.1f * 5 + 0.5f));

	// A speed of 30 or more is reported even in steps not recommended for sending; walking at 20
	// waits.
	if (!send_recommended && m_velocity.getLength() < 30)
		return;
	sendPositionIfMoved();
}

void Oerkki1SAO::doDamage(u16 amount)
{
	infostream << "oerkki damage: " << amount << std::endl;
	// Comparing first keeps the subtraction from going below zero; an amount equal to m_hp kills.
	if (amount < m_hp) {
		m_hp -= amount;
	} else {
		m_hp = 0;
		m_removed = true;
	}
	std::ostringstream os(std::ios::binary);
	writeU8(os, 1); // command: damage
	// An amount of 300 is sent as 255 instead of wrapping to 44.
	writeU8(os, static_cast<u8>(std::min<u16>(amount, 255)));
	queueMessage(os.str());
}

void Oerkki1SAO::punch(ServerActiveObject *puncher, f32 time_from_last_punch)
{
	if (!puncher)
		return;
	const v3f direction = (m_base_position - puncher->getBasePosition()).normalize();
	// Adds 120 units per second away from the puncher, which the next step that runs starts from.
	m_velocity += direction * 12 * 10;
	const PunchOutcome outcome =
	    punchOutcome(puncher, time_from_last_punch, CREATURE_CRACKINESS, CREATURE_CUTTABILITY);
	doDamage(outcome.damage);
	puncher->damageWieldedItem(outcome.wear);
}
