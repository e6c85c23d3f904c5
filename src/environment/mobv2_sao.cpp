/*
 * Runs a creature whose state lives in two places: a set of named properties, and fields copied
 * from it at construction and written back before the text is stored or sent. Each step ages the
 * mob, picks and views a disturber, advances the shooting timers unless it falls, then moves it by
 * its move type. A ground mob heads for one target node at a time, either the node below when
 * falling or a random neighbour when walking. A constant-speed mob flies on until its box meets
 * something solid, then blasts a hole and is removed. Shots are themselves new mobs of that second
 * kind.
 */
#include "environment/mobv2_sao.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "environment/objectmessage.h"
#include "environment/player.h"
#include "environment/punch.h"
#include "environment/serverenvironment.h"
#include "map/map.h"
#include "map/mapnode.h"
#include "util/compression.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/log.h"
#include "util/profiler.h"
#include "util/serialize.h"
#include "util/settings.h"
#include "util/utility.h"

namespace
{

constexpr f32 DISTURB_CHECK_INTERVAL = 5.0f;
constexpr f32 DISTURB_DISTANCE = 160;
constexpr f32 SHOT_DELAY = 1.5f;
constexpr f32 SEND_DISTANCE = 0.5f;

std::vector<v3s16> listWanderCandidates()
{
	std::vector<v3s16> candidates;
	for (s16 dx = -1; dx <= 1; dx++)
		for (s16 dy = -1; dy <= 1; dy++)
			for (s16 dz = -1; dz <= 1; dz++) {
				// With dx 0, dy must be -1 or 1 and dz is free, giving 6 steps; each of dx -1 and
				// 1 allows 5 pairs of dy and dz, giving 10 more. The first entry is (-1,-1,0).
				if ((dx == 0 && dy != 0) || (dx != 0 && (dz == 0 || dy == 0)))
					candidates.emplace_back(dx, dy, dz);
			}
	return candidates;
}

std::string positionText(v3f p)
{
	std::ostringstream os;
	os.imbue(std::locale::classic());
	os << "(" << p.X << "," << p.Y << "," << p.Z << ")";
	return os.str();
}

// Adds a half and cuts toward zero, so 1.4 gives 1 and 2.5 gives 3. NaN and values outside the
// range are handled before the cast, because converting them to s16 would be undefined.
s16 sizeComponent(f32 nodes)
{
	const f32 rounded = nodes + 0.5f;
	if (std::isnan(rounded))
		return 0;
	if (rounded >= MOB_MAX_SIZE_NODES)
		return MOB_MAX_SIZE_NODES;
	if (rounded <= -32768.0f)
		return -32768;
	return static_cast<s16>(rounded);
}

// Ignores Y: 0 degrees points along +X and 90 along +Z.
f32 headingOf(v3f direction)
{
	return std::atan2(direction.Z, direction.X) * irr::core::RADTODEG;
}

// Node, size and corner figures of a position.
struct MobNodeFigures {
	v3s16 node;
	v3s16 size;
	v3s16 corner;
};

MobNodeFigures figuresAt(v3f pos, v2f size)
{
	return MobNodeFigures{worldPosToNodePos(pos, BS), mobSizeInNodes(size),
	                      mobCornerOffset(size)};
}

} // namespace

const std::vector<v3s16> &mobWanderCandidates()
{
	static const std::vector<v3s16> candidates = listWanderCandidates();
	return candidates;
}

v3s16 mobSizeInNodes(v2f size)
{
	const s16 width = sizeComponent(size.X);
	return v3s16(width, sizeComponent(size.Y), width);
}

v3s16 mobCornerOffset(v2f size)
{
	// 2.5 is the width from which sizeComponent gives 3, so a box 3 wide covers X from one node
	// before the mob's node to one after it.
	return size.X >= 2.5f ? v3s16(-1, -1, 0) : v3s16(0, 0, 0);
}

// Stops at the first node that is not air. A size of zero or less on an axis tests no node and
// counts as free.
bool mobSpaceIsFree(Map *map, v3s16 corner, v3s16 size)
{
	for (s16 x = 0; x < size.X; x++)
		for (s16 y = 0; y < size.Y; y++)
			for (s16 z = 0; z < size.Z; z++) {
				const v3s16 p = corner + v3s16(x, y, z);
				if (map->getNodeOrIgnore(p).getContent() != CONTENT_AIR)
					return false;
			}
	return true;
}

bool mobHasFloor(Map *map, v3s16 node)
{
	return map->getNodeOrIgnore(node + v3s16(0, -1, 0)).getContent() != CONTENT_AIR;
}

// The floor is tested under the corner node only, not under the whole width of the box.
bool mobCanStand(Map *map, v3s16 corner, v3s16 size)
{
	return mobSpaceIsFree(map, corner, size) && mobHasFloor(map, corner);
}

void mobBlastCube(Map *map, v3s16 centre, v3s16 size)
{
	MapBlockPtrMap modified_blocks;
	// Integer division cuts toward zero: size 3 runs from -1 to 1, and size 4 from -2 to 1.
	const v3s16 from = v3s16(-size.X / 2, -size.Y / 2, -size.Z / 2);
	for (s16 x = from.X; x < size.X + from.X; x++)
		for (s16 y = from.Y; y < size.Y + from.Y; y++)
			for (s16 z = from.Z; z < size.Z + from.Z; z++) {
				const v3s16 p = centre + v3s16(x, y, z);
				if (map->getNodeOrIgnore(p).getContent() == CONTENT_IGNORE)
					continue;
				map->removeNodeAndUpdate(p, modified_blocks);
			}
	// The changed blocks are gathered over the whole loop, so receivers get one event rather than
	// one for each node.
	MapEditEvent event;
	event.type = MEET_OTHER;
	for (const auto &entry : modified_blocks)
		event.changed_blocks[entry.first] = false;
	map->dispatchEvent(&event);
}

std::vector<u32> shuffledIndexArray(u32 count)
{
	std::vector<u32> array(count);
	for (u32 i = 0; i < count; i++)
		array[i] = i;
	// Swaps the last entry of the shrinking range with a random one at or before it. A count of 0
	// or 1 skips the loop.
	for (u32 n = count; n >= 2; n--)
		std::swap(array[n - 1], array[static_cast<u32>(myrand()) % n]);
	return array;
}

MobV2SAO::MobV2SAO(ServerEnvironment *env, v3f pos, const Settings *init_properties)
    : ServerActiveObject(env, pos), m_properties(new Settings)
{
	registerType(getType(), create);
	if (init_properties)
		m_properties->update(*init_properties);
	// Set after the copy, so the `pos` argument wins over a "pos" among the given properties. The
	// defaults must be in place before readProperties, since reading a missing setting throws.
	m_properties->setV3F("pos", pos);
	setPropertyDefaults();
	readProperties();
}

MobV2SAO::~MobV2SAO() = default;

ServerActiveObject *MobV2SAO::create(ServerEnvironment *env, v3f pos, const std::string &data)
{
	std::istringstream is(data, std::ios::binary);
	Settings properties;
	properties.parseLinesUntil(is, "MobArgsEnd");
	return new MobV2SAO(env, pos, &properties);
}

// Defaults only fill gaps and leave given values alone. With the default "hp" of 0, the first call
// of doDamage kills the mob whatever the amount.
void MobV2SAO::setPropertyDefaults()
{
	static const char *const DEFAULTS[][2] = {
	    {"is_peaceful", "false"},
	    {"move_type", "ground_nodes"},
	    {"speed", "(0,0,0)"},
	    {"age", "0"},
	    {"yaw", "0"},
	    {"pos", "(0,0,0)"},
	    {"hp", "0"},
	    {"die_age", "-1"},
	    {"size", "(1,2)"},
	    {"shoot_type", "fireball"},
	    {"shoot_y", "0"},
	    {"mindless_rage", "false"},
	};
	for (const auto &entry : DEFAULTS)
		m_properties->setDefault(entry[0], entry[1]);
}

// Overwrites the fields' initial values. Properties not read here, such as "shoot_type" or
// "mindless_rage", have no field and are looked up when needed.
void MobV2SAO::readProperties()
{
	m_move_type = m_properties->get("move_type");
	m_velocity = m_properties->getV3F("speed");
	m_age = m_properties->getFloat("age");
	m_yaw = m_properties->getFloat("yaw");
	m_base_position = m_properties->getV3F("pos");
	m_hp = m_properties->getS32("hp");
	m_die_age = m_properties->getFloat("die_age");
	m_size = m_properties->getV2F("size");
}

void MobV2SAO::writeProperties()
{
	m_properties->set("move_type", m_move_type);
	m_properties->setV3F("speed", m_velocity);
	m_properties->setFloat("age", m_age);
	m_properties->setFloat("yaw", m_yaw);
	m_properties->setV3F("pos", m_base_position);
	m_properties->setS32("hp", m_hp);
	m_properties->setFloat("die_age", m_die_age);
	m_properties->setV2F("size", m_size);
	m_properties->setS32("version", 0);
}

std::string MobV2SAO::propertyText()
{
	// The fields are newer than the property set once the mob has stepped, so they are written
	// back before the text is made.
	writeProperties();
	std::ostringstream os(std::ios::binary);
	m_properties->writeAll(os);
	return os.str();
}

std::string MobV2SAO::getStaticData()
{
	return propertyText();
}

std::string MobV2SAO::getClientInitializationData()
{
	std::ostringstream os(std::ios::binary);
	writeU8(os, 0); // version
	compressZlib(propertyText(), os);
	return os.str();
}

bool MobV2SAO::isPeaceful() const
{
	return m_properties->getBool("is_peaceful");
}

void MobV2SAO::sendPosition()
{
	// Remembered so that step measures the next move from the position clients were last told.
	m_sent_position = m_base_position;
	queueMessage(positionYawMessage(m_base_position, m_yaw));
}

void MobV2SAO::queueShotAnnouncement()
{
	std::ostringstream os(std::ios::binary);
	writeU8(os, 2); // command: shot announced
	// Announces a tenth of a second more than the delay itself: 1.6 s for a shot fired after 1.5
	// s.
	writeFloatMilli(os, SHOT_DELAY + 0.1f);
	writeU8(os, 1);
	queueMessage(os.str());
}

void MobV2SAO::step(f32 dtime, bool send_recommended)
{
	ProfilerScope scope(&g_profiler, "MobV2SAO::step avg", ProfilerScopeKind::Average);
	ASSERT(m_env);
	m_age += dtime;
	// A negative age limit, the default, means the mob does not die of age.
	if (m_die_age >= 0 && m_age >= m_die_age) {
		m_removed = true;
		return;
	}
	// Comes before viewDisturber so that a player picked in this step is already the one looked
	// at.
	checkRandomDisturbance(dtime);
	const DisturberView disturber = viewDisturber();
	m_since_disturbed += dtime;
	if (!m_falling)
		shootingStep(dtime, disturber);

	if (m_move_type == "ground_nodes") {
		groundNodesStep(dtime);
	} else if (m_move_type == "constant_speed") {
		// A false result means the mob is already removed, so no position is sent for it.
		if (!constantSpeedStep(dtime))
			return;
	} else {
		errorstream << "MobV2SAO::step(): id=" << m_id << " unknown move_type=\""
		            << m_move_type << "\"" << std::endl;
	}
	// Only distance counts here; a turn on the spot does not trigger a message.
	if (send_recommended && m_base_position.getDistanceFrom(m_sent_position) > SEND_DISTANCE)
		sendPosition();
}

void MobV2SAO::checkRandomDisturbance(f32 dtime)
{
	m_disturb_check_timer += dtime;
	if (m_disturb_check_timer < DISTURB_CHECK_INTERVAL)
		return;
	m_disturb_check_timer = 0;
	for (Player *player : m_env->getConnectedPlayers()) {
		if (player->getPosition().getDistanceFrom(m_base_position) >= DISTURB_DISTANCE)
			continue;
		// Each player in range has a one in four chance, and the first one drawn ends the search
		// until the next interval.
		if (myrand_range(0, 3) != 0)
			continue;
		actionstream << "Mob id=" << m_id << " at " << positionText(m_base_position / BS)
		             << " got randomly disturbed by " << player->getName() << std::endl;
		m_disturber = player->getName();
		m_since_disturbed = 0;
		return;
	}
}

MobV2SAO::DisturberView MobV2SAO::viewDisturber()
{
	DisturberView view;
	Player *player = m_env->getPlayer(m_disturber.c_str());
	// The default view lies 1000000 units away, which fails startShot's distance test and leads to
	// a random aim.
	if (!player)
		return view;
	const v3f difference = player->getPosition() - m_base_position;
	view.distance = difference.getLength();
	// Normalizes a copy, because normalize changes the vector it is called on.
	view.direction = v3f(difference).normalize();
	view.heading = headingOf(view.direction);
	return view;
}

// A shot has two phases: startShot aims, announces and sets the delay, and a later step fires once
// the delay has run out. The reload timer restarts at the announcement, so shots are announced at
// least 3 s apart within 15 s of a disturbance and 15 s apart after that.
void MobV2SAO::shootingStep(f32 dtime, const DisturberView &disturber)
{
	m_shot_delay_timer -= dtime;
	if (m_shot_delay_timer <= 0 && m_shooting) {
		m_shooting = false;
		fireShot();
	}
	m_reload_timer += dtime;
	const f32 reload_time = m_since_disturbed <= 15 ? 3 : 15;
	const bool mindless_rage = m_properties->getBool("mindless_rage");
	// A mob on its way to a node does not start a shot. After 60 undisturbed seconds only a mob
	// with "mindless_rage" still does.
	if (!m_shooting && m_reload_timer >= reload_time && !m_has_target_node &&
	    (m_since_disturbed <= 60 || mindless_rage))
		startShot(disturber);
}

void MobV2SAO::fireShot()
{
	const std::string shoot_type = m_properties->get("shoot_type");
	if (shoot_type != "fireball") {
		infostream << "MobV2SAO::step"
		           << ": Mob id=" << m_id << ": Unknown shoot_type=" << shoot_type
		           << std::endl;
		return;
	}
	const f32 yaw = m_yaw * irr::core::DEGTORAD;
	// The horizontal part has length 1 before m_aim_y is added, so it sets the slope: yaw 0 and
	// -0.3 give about (0.96,-0.29,0).
	const v3f direction = v3f(std::cos(yaw), m_aim_y, std::sin(yaw)).normalize();
	const v3f start = m_base_position + v3f(0, m_properties->getFloat("shoot_y") * BS, 0);
	const v3f speed = direction * 100;
	infostream << "MobV2SAO::step"
	           << ": Mob id=" << m_id << " shooting fireball from " << positionText(start)
	           << " at speed " << positionText(speed) << std::endl;

	Settings properties;
	properties.set("looks", "fireball");
	properties.setV3F("speed", speed);
	// At speed 100 this ends the flight after about 500 world units if nothing is hit.
	properties.setFloat("die_age", 5.0f);
	properties.set("move_type", "constant_speed");
	properties.setS32("hp", 1000);
	properties.set("lock_full_brightness", "true");
	properties.set("player_hit_damage", "9");
	properties.set("player_hit_distance", "2");
	properties.set("player_hit_interval", "1");
	m_env->addActiveObject(new MobV2SAO(m_env, start, &properties));
}

void MobV2SAO::startShot(const DisturberView &disturber)
{
	m_aim_y = 0;
	// The direction has length 1, so a Y of 0.8 or more means a disturber too steeply above or
	// below to aim at.
	if (m_since_disturbed < 60 && disturber.distance < DISTURB_DISTANCE &&
	    std::fabs(disturber.direction.Y) < 0.8f) {
		m_yaw = disturber.heading;
		sendPosition();
		m_aim_y += disturber.direction.Y;
	} else {
		// Gives a slope from -0.3 to 0.1, mostly downward.
		m_aim_y = myrand_range(-30, 10) * 0.01f;
	}
	m_reload_timer = 0;
	m_shooting = true;
	m_shot_delay_timer = SHOT_DELAY;
	queueShotAnnouncement();
}

void MobV2SAO::groundNodesStep(f32 dtime)
{
	// The walk timer stands still while a shot is pending. Walks last 1 to 5 s and pauses 3 to 7
	// s; a new mob starts walking in its first step, as its timer begins at 0.
	if (!m_shooting) {
		m_walk_timer -= dtime;
		if (m_walk_timer <= 0) {
			m_walking = !m_walking;
			m_walk_timer =
			    m_walking ? myrand_range(10, 50) * 0.1f : myrand_range(30, 70) * 0.1f;
		}
	}
	// Runs before the figures are taken, since it moves the mob and may clear the target that the
	// tests below depend on.
	if (m_has_target_node)
		followTargetNode(dtime);

	Map *map = &m_env->getMap();
	const MobNodeFigures f = figuresAt(m_base_position, m_size);
	if (!m_has_target_node) {
		const v3s16 below = f.node + v3s16(0, -1, 0);
		// Tested only without a target, so m_falling holds until the node below is reached. A fall
		// goes node by node, each landing testing the next one down.
		m_falling = mobSpaceIsFree(map, below + f.corner, f.size);
		if (m_falling) {
			m_target_node = below;
			m_has_target_node = true;
		}
	}
	if (m_walking && !m_has_target_node)
		wander(f.node, f.size, f.corner);
}

void MobV2SAO::followTargetNode(f32 dtime)
{
	const v3f target = nodePosToWorldPos(m_target_node);
	const v3f to = target - m_base_position;
	m_yaw = headingOf(to);
	const f32 speed = m_falling ? 30 : 5;
	const v3f step = v3f(to).normalize() * speed * dtime;
	bool arrived = false;
	// A step longer than the way left would overshoot, so the mob is put exactly on the target
	// instead.
	if (step.getLength() > to.getLength()) {
		m_base_position += to;
		arrived = true;
	} else {
		m_base_position += step;
	}
	if (arrived || m_base_position.getDistanceFrom(target) < 0.1f)
		m_has_target_node = false;
}

void MobV2SAO::wander(v3s16 node, v3s16 size, v3s16 corner)
{
	const std::vector<v3s16> &candidates = mobWanderCandidates();
	Map *map = &m_env->getMap();
	// Trying the steps in random order and taking the first that fits picks evenly among those
	// possible. If none fits, the mob stays without a target.
	for (u32 i : shuffledIndexArray(static_cast<u32>(candidates.size()))) {
		const v3s16 d = candidates[i];
		if (mobCanStand(map, node + d + corner, size)) {
			m_target_node = node + d;
			m_has_target_node = true;
			return;
		}
	}
}

bool MobV2SAO::constantSpeedStep(f32 dtime)
{
	m_base_position += m_velocity * dtime;
	Map *map = &m_env->getMap();
	const MobNodeFigures f = figuresAt(m_base_position, m_size);
	// Only the box at the new position is tested, not the path to it. Unloaded nodes are not free
	// either, so flying into them also ends the flight.
	if (mobSpaceIsFree(map, f.node + f.corner, f.size))
		return true;
	mobBlastCube(map, f.node, v3s16(3, 3, 3));
	m_removed = true;
	return false;
}

void MobV2SAO::punch(ServerActiveObject *puncher, f32 time_from_last_punch)
{
	if (!puncher)
		return;
	const v3f direction = (m_base_position - puncher->getBasePosition()).normalize();
	const std::string name = puncher->getDescription();
	actionstream << name << " punches mob id=" << m_id << " at "
	             << positionText(m_base_position / BS) << std::endl;
	m_since_disturbed = 0;
	m_disturber = name;
	// The target was chosen from the old position, so it is dropped and the next step picks anew.
	m_has_target_node = false;
	// `direction` points away from the puncher; adding 180 turns the mob to face it.
	m_yaw = wrapDegreesAroundZero(headingOf(direction) + 180);

	// The knock-back is one node long and is skipped when the box would not fit there.
	const v3f candidate = m_base_position + direction * BS;
	const MobNodeFigures f = figuresAt(candidate, m_size);
	if (mobSpaceIsFree(&m_env->getMap(), f.node + f.corner, f.size))
		m_base_position = candidate;
	sendPosition();

	const PunchOutcome outcome =
	    punchOutcome(puncher, time_from_last_punch, CREATURE_CRACKINESS, CREATURE_CUTTABILITY);
	doDamage(outcome.damage);
	puncher->damageWieldedItem(outcome.wear);
}

void MobV2SAO::doDamage(u16 amount)
{
	infostream << "MobV2 hp=" << m_hp << " damage=" << amount << std::endl;
	// Damage equal to the hit points kills: 5 against 5 ends in the other branch, which also keeps
	// m_hp from going negative.
	if (amount < m_hp) {
		m_hp -= amount;
	} else {
		actionstream << "A " << (isPeaceful() ? "peaceful" : "non-peaceful")
		             << " mob id=" << m_id << " dies at " << positionText(m_base_position)
		             << std::endl;
		m_hp = 0;
		m_removed = true;
	}
	queueMessage(damageMessage(amount));
}
