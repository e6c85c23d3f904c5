// The server side of every object that moves or acts on its own (dropped items, creatures,
// scripted entities, players): the fields the environment keeps on it, the operations each
// kind may override, and the registry that turns a stored object back into a live one.
#pragma once

#include <string>
#include <vector>

#include "content/tooldef.h"
#include "environment/activeobject.h"
#include "util/constants.h"
#include "util/pointer.h"

class InventoryItem;
class ServerEnvironment;

// Used on the server thread with the environment mutex held. Positions are in world units
// (10 per node edge), times in seconds.
class ServerActiveObject : public ActiveObject
{
public:
	// A new object of the kind for the stored position and static data, owned by the
	// caller; NULL for data the kind refuses.
	typedef ServerActiveObject *(*Factory)(ServerEnvironment *env, v3f pos,
	                                       const std::string &data);

	// `env` is not owned; it is NULL only for the registering prototypes.
	ServerActiveObject(ServerEnvironment *env, v3f pos);
	~ServerActiveObject() override;
	ServerActiveObject(const ServerActiveObject &) = delete;
	ServerActiveObject &operator=(const ServerActiveObject &) = delete;

	// Right after the environment inserted the object.
	virtual void addedToEnvironment() {}
	// Just before the environment takes the object out.
	virtual void removingFromEnvironment() {}
	// Whether the environment deletes the object after taking it out.
	virtual bool environmentDeletes() const { return true; }
	// Whether clients get the object at any distance instead of within their object range.
	virtual bool unlimitedTransferDistance() const { return false; }
	virtual void setBasePosition(v3f pos) { m_base_position = pos; }
	// `continuous` asks for a smooth move; the base ignores it.
	virtual void moveTo(v3f pos, bool /*continuous*/) { m_base_position = pos; }
	// How far the object must move from its stored copy before the copy is rewritten.
	virtual f32 getMinimumSavedMovement() const { return 2.0f * BS; }
	virtual bool isPeaceful() const { return true; }
	// Names the object in log lines.
	virtual std::string getDescription() const { return "SAO"; }
	// `send_recommended`: position messages may be queued in this step.
	virtual void step(f32 /*dtime*/, bool /*send_recommended*/) {}
	// What a client needs to make its own copy of the object.
	virtual std::string getClientInitializationData() { return ""; }
	// Stored in the block with the type and position; only asked when isStaticAllowed
	// (an assertion otherwise).
	virtual std::string getStaticData();
	virtual bool isStaticAllowed() const { return true; }
	// `puncher` may be NULL.
	virtual void punch(ServerActiveObject * /*puncher*/, f32 /*time_from_last_punch*/) {}
	virtual void rightClick(ServerActiveObject * /*clicker*/) {}
	// Of what the object holds, used when it punches.
	virtual ToolDiggingSpec getWieldDiggingProperties() { return ToolDiggingSpec(); }
	virtual void damageWieldedItem(u16 /*amount*/) {}
	// True when the object took ownership of `item`; false leaves it with the caller.
	virtual bool addToInventory(InventoryItem * /*item*/) { return false; }
	// Adds `item` once the current interaction has finished; the base does not take it.
	virtual void addToInventoryLater(InventoryItem * /*item*/) {}
	virtual void setHP(s16 /*hp*/) {}
	virtual s16 getHP() { return 0; }

	v3f getBasePosition() const { return m_base_position; }
	ServerEnvironment *getEnv() const { return m_env; }

	// Adds the kind's factory unless the id has one already. Meant for static
	// initialisation: afterwards every call only looks the id up.
	static void registerType(u16 type, Factory f);
	// The factory's object for a stored one, NULL for data it refuses. An id without a
	// factory writes "WARNING: ServerActiveObject: No factory for type=<type>" to dstream
	// and gives NULL. A string cut short in `data` throws SerializationError.
	static ServerActiveObject *create(u8 type, ServerEnvironment *env, v3f pos,
	                                  const std::string &data);
	// The registered ids in ascending order, for tests; what static initialisation left.
	static std::vector<u16> registeredTypes();

	// How many clients know the object; it is deleted only while this is 0.
	u16 m_known_by_count = 0;
	// Asks the environment to remove the object.
	bool m_removed = false;
	// Stored back into its block; waits for clients to forget it.
	bool m_pending_deactivation = false;
	// Whether a stored copy exists, and in which block.
	bool m_static_exists = false;
	v3s16 m_static_block = v3s16(1337, 1337, 1337);
	// Oldest first; the environment collects them every step.
	Queue<ActiveObjectMessage> m_messages_out;

protected:
	// Appends a message from this object's id.
	void queueMessage(const std::string &data, bool reliable = false);

	ServerEnvironment *m_env;
	v3f m_base_position;
};
