/*
 * Runs an object whose behaviour lives in Lua, while position, speed and yaw are held here. create
 * rebuilds it from what getStaticData wrote, addedToEnvironment then makes the Lua side, and step
 * moves it, runs the script and sends the position if it changed enough. m_registered tells
 * whether a Lua side exists; without one the object still moves and is saved, but its step and
 * click callbacks are skipped.
 */
#include "environment/luaentity_sao.h"

#include <cmath>
#include <sstream>

#include "environment/serverenvironment.h"
#include "map/collision.h"
#include "script/scriptapi.h"
#include "script/scripterrorlog.h"
#include "util/log.h"
#include "util/serialize.h"

namespace
{

constexpr f32 UPDATE_INTERVAL = 0.1f; // seconds, told to clients

// How far position or speed must have changed before a step sends them: less the longer
// nothing was sent.
f32 sendThreshold(f32 since_sent)
{
	if (since_sent > 1.0f)
		return 0.1f;
	if (since_sent > 0.2f)
		return 0.5f;
	return 2.0f;
}

} // namespace

LuaEntitySAO::LuaEntitySAO(ServerEnvironment *env, v3f pos, const std::string &name,
                           const std::string &state)
    : ServerActiveObject(env, pos), m_entity_name(name), m_initial_state(state),
      m_prop(new LuaEntityProperties)
{
	// Without an environment the instance serves only to register create as the factory for its
	// type.
	if (!env)
		registerType(getType(), create);
}

LuaEntitySAO::~LuaEntitySAO()
{
	if (m_registered)
		forgetLuaSide();
}

void LuaEntitySAO::forgetLuaSide()
{
	// Cleared before the script runs, so the destructor does not remove the Lua side a second
	// time, even if the removal fails.
	m_registered = false;
	runScriptUnit("LuaEntitySAO::removal",
	              [this] { scriptapi_luaentity_rm(luaState(), m_id); });
}

lua_State *LuaEntitySAO::luaState() const
{
	return m_env->getLua();
}

ServerActiveObject *LuaEntitySAO::create(ServerEnvironment *env, v3f pos, const std::string &data)
{
	if (data.empty() || static_cast<u8>(data[0]) != 0)
		return nullptr;
	std::istringstream is(data.substr(1), std::ios::binary);
	// Same order and string widths as getStaticData writes; a change to one needs the other.
	const std::string name = deSerializeString(is);
	const std::string state = deSerializeLongString(is);
	infostream << "LuaEntitySAO::create(name=\"" << name << "\" state=\"" << state << "\")"
	           << std::endl;
	return new LuaEntitySAO(env, pos, name, state);
}

void LuaEntitySAO::addedToEnvironment()
{
	const bool activated = runScriptUnit("LuaEntitySAO::activation", [this] {
		m_registered =
		    scriptapi_luaentity_add(luaState(), m_id, m_entity_name, m_initial_state);
	});
	// m_registered is not consulted, since a failed unit may have stopped before assigning it.
	if (!activated) {
		// As for an unregistered name: the object stays, without its Lua side.
		forgetLuaSide();
		return;
	}
	if (m_registered)
		runScriptUnit("LuaEntitySAO::properties", [this] {
			scriptapi_luaentity_get_properties(luaState(), m_id, m_prop.get());
		});
}

void LuaEntitySAO::move(f32 dtime)
{
	if (m_prop->physical) {
		irr::core::aabbox3d<f32> box = m_prop->collisionbox;
		box.MinEdge *= BS;
		box.MaxEdge *= BS;
		v3f pos = m_base_position;
		v3f velocity = m_velocity;
		moveWithCollisionStepped(&m_env->getMap(), m_env->getGameDef(), box, dtime, pos,
		                         velocity);
		m_base_position = pos;
		m_velocity = velocity;
	} else {
		// Uses the speed before this step's acceleration, which is why the speed is updated last:
		// speed 10, acceleration -10 and 0.1 s give 1 - 0.05 = 0.95.
		m_base_position += m_velocity * dtime + m_acceleration * 0.5f * dtime * dtime;
	}
	m_velocity += m_acceleration * dtime;
}

void LuaEntitySAO::step(f32 dtime, bool send_recommended)
{
	m_since_sent += dtime;
	move(dtime);
	// After the move: a speed the script sets here moves the object from the next step on, but can
	// already be sent in this one.
	if (m_registered)
		runScriptUnit("LuaEntitySAO::step",
		              [&] { scriptapi_luaentity_step(luaState(), m_id, dtime); });
	if (send_recommended && changedSinceSent())
		sendPosition(true, false);
}

bool LuaEntitySAO::changedSinceSent() const
{
	const f32 threshold = sendThreshold(m_since_sent);
	// The last jump is added so that an object that stops is sent once more: after a jump of 3 the
	// sum still exceeds 2 with no further movement, and that send sets the jump to 0.
	if (m_base_position.getDistanceFrom(m_sent_position) + m_last_jump > threshold)
		return true;
	if (m_velocity.getDistanceFrom(m_sent_velocity) > threshold)
		return true;
	return std::fabs(m_yaw - m_sent_yaw) > 1.0f;
}

void LuaEntitySAO::sendPosition(bool do_interpolate, bool is_movement_end)
{
	// Measured before m_sent_position is overwritten, or it would always be 0.
	m_last_jump = m_base_position.getDistanceFrom(m_sent_position);
	m_sent_yaw = m_yaw;
	m_since_sent = 0;
	m_sent_position = m_base_position;
	m_sent_velocity = m_velocity;

	std::ostringstream os(std::ios::binary);
	writeU8(os, 0); // command: position
	writeU8(os, do_interpolate ? 1 : 0);
	writeV3FMilli(os, m_base_position);
	writeV3FMilli(os, m_velocity);
	writeV3FMilli(os, m_acceleration);
	writeFloatMilli(os, m_yaw);
	writeU8(os, is_movement_end ? 1 : 0);
	writeFloatMilli(os, UPDATE_INTERVAL);
	queueMessage(os.str());
}

std::string LuaEntitySAO::getClientInitializationData()
{
	std::ostringstream props(std::ios::binary);
	m_prop->serialize(props);
	std::ostringstream os(std::ios::binary);
	writeU8(os, 0); // version
	writeV3FMilli(os, m_base_position);
	writeFloatMilli(os, m_yaw);
	os << serializeLongString(props.str());
	return os.str();
}

std::string LuaEntitySAO::getStaticData()
{
	infostream << "LuaEntitySAO::getStaticData" << std::endl;
	std::ostringstream os(std::ios::binary);
	writeU8(os, 0); // version
	os << serializeString(m_entity_name);
	os << serializeLongString(storedState());
	return os.str();
}

std::string LuaEntitySAO::storedState()
{
	// The loaded state stands in when there is no Lua side or the call fails, so an entity whose
	// name is not registered keeps its data through saving.
	std::string state = m_initial_state;
	// Saving and shutdown must not fail on a script.
	if (m_registered)
		runScriptUnit("LuaEntitySAO::getStaticData", [&] {
			state = scriptapi_luaentity_get_staticdata(luaState(), m_id);
		});
	return state;
}

void LuaEntitySAO::punch(ServerActiveObject *puncher, f32 time_from_last_punch)
{
	if (!m_registered) {
		// With no script to decide, a punch simply removes the object.
		m_removed = true;
		return;
	}
	runScriptUnit("LuaEntitySAO::punch", [&] {
		scriptapi_luaentity_punch(luaState(), m_id, puncher, time_from_last_punch);
	});
}

void LuaEntitySAO::rightClick(ServerActiveObject *clicker)
{
	if (m_registered)
		runScriptUnit("LuaEntitySAO::rightClick",
		              [&] { scriptapi_luaentity_rightclick(luaState(), m_id, clicker); });
}

void LuaEntitySAO::setBasePosition(v3f pos)
{
	m_base_position = pos;
	sendPosition(false, true);
}

void LuaEntitySAO::moveTo(v3f pos, bool continuous)
{
	m_base_position = pos;
	// A continuous move is left to step, which sends it once the change exceeds the threshold.
	if (!continuous)
		sendPosition(true, true);
}

void LuaEntitySAO::setTextureMod(const std::string &mod)
{
	std::ostringstream os(std::ios::binary);
	writeU8(os, 1); // command: texture modifier
	os << serializeString(mod);
	queueMessage(os.str());
}

void LuaEntitySAO::setSprite(v2s16 p, u16 num_frames, f32 framelength,
                             bool select_horiz_by_yawpitch)
{
	std::ostringstream os(std::ios::binary);
	writeU8(os, 2); // command: sprite
	writeV2S16(os, p);
	writeU16(os, num_frames);
	writeFloatMilli(os, framelength);
	writeU8(os, select_horiz_by_yawpitch ? 1 : 0);
	queueMessage(os.str());
}
