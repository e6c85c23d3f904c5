// The server object behind every entity a mod defines: the engine moves it, stores it with
// its state text and sends its movement and looks; the entity's Lua table decides the rest
// through the scripting entry points.
#pragma once

#include <memory>
#include <string>

#include "environment/luaentityproperties.h"
#include "environment/serverobject.h"

struct lua_State;

// Positions, speeds and accelerations in world units, the heading in degrees. Used on the
// server thread with the environment mutex held.
class LuaEntitySAO : public ServerActiveObject
{
public:
	// Only a construction without an environment (the prototype) registers the factory.
	LuaEntitySAO(ServerEnvironment *env, v3f pos, const std::string &name,
	             const std::string &state);
	// Tells the scripts to forget a registered entity.
	~LuaEntitySAO() override;

	u8 getType() const override { return ACTIVEOBJECT_TYPE_LUAENTITY; }
	// NULL for data without version byte 0; throws SerializationError for a name or state
	// cut short.
	static ServerActiveObject *create(ServerEnvironment *env, v3f pos, const std::string &data);

	// Creates the Lua side of the entity; when its name is registered, reads its properties.
	void addedToEnvironment() override;
	void step(f32 dtime, bool send_recommended) override;
	std::string getClientInitializationData() override;
	// Version 0, the name and the state: the script's when registered, else the initial one.
	std::string getStaticData() override;
	// An unregistered entity disappears when punched.
	void punch(ServerActiveObject *puncher, f32 time_from_last_punch) override;
	void rightClick(ServerActiveObject *clicker) override;
	// A jump: sent at once, without interpolation.
	void setBasePosition(v3f pos) override;
	// A continuous move is sent by the step's change test; any other at once.
	void moveTo(v3f pos, bool continuous) override;
	f32 getMinimumSavedMovement() const override { return 1.0f; }

	void setVelocity(v3f velocity) { m_velocity = velocity; }
	v3f getVelocity() const { return m_velocity; }
	void setAcceleration(v3f acceleration) { m_acceleration = acceleration; }
	v3f getAcceleration() const { return m_acceleration; }
	void setYaw(f32 yaw) { m_yaw = yaw; }
	f32 getYaw() const { return m_yaw; }
	// Queue the texture modifier and sprite messages.
	void setTextureMod(const std::string &mod);
	void setSprite(v2s16 p, u16 num_frames, f32 framelength, bool select_horiz_by_yawpitch);
	const std::string &getName() const { return m_entity_name; }
	bool isRegistered() const { return m_registered; }
	const LuaEntityProperties &getProperties() const { return *m_prop; }

private:
	void move(f32 dtime);
	// Drops the entity's table from the scripts; a script failure there is logged.
	void forgetLuaSide();
	// The scripts' state text, or the initial state when there is none or it fails.
	std::string storedState();
	// Whether position, speed or heading moved far enough from what was sent last.
	bool changedSinceSent() const;
	void sendPosition(bool do_interpolate, bool is_movement_end);
	lua_State *luaState() const;

	std::string m_entity_name;
	std::string m_initial_state;
	bool m_registered = false;
	std::unique_ptr<LuaEntityProperties> m_prop;
	v3f m_velocity{0, 0, 0};
	v3f m_acceleration{0, 0, 0};
	f32 m_yaw = 0;
	f32 m_sent_yaw = 0;
	v3f m_sent_position{0, 0, 0};
	v3f m_sent_velocity{0, 0, 0};
	f32 m_since_sent = 0;
	f32 m_last_jump = 0;
};
