// The client's counterpart of a server object: the base every kind derives from, with the
// process-wide registry through which the environment creates a kind from its type id.
#pragma once

#include <string>

#include <aabbox3d.h>

#include "environment/activeobject.h"
#include "util/irrlichttypes.h"

class ClientEnvironment;
class IGameDef;
class ITextureSource;

namespace irr
{
class IrrlichtDevice;
namespace scene
{
class ISceneManager;
}
} // namespace irr

// Main thread only. Positions in world units, yaw in degrees. Every operation that touches
// the scene copes with being called before addToScene.
class ClientActiveObject : public ActiveObject
{
public:
	// A new object of one kind; the caller owns it.
	typedef ClientActiveObject *(*Factory)(IGameDef *gamedef, ClientEnvironment *env);

	// Neither is owned; both may be null (the prototypes that register the kinds).
	ClientActiveObject(u16 id, IGameDef *gamedef, ClientEnvironment *env);
	~ClientActiveObject() override;

	// The handles are borrowed from the client.
	virtual void addToScene(irr::scene::ISceneManager *smgr, ITextureSource *tsrc,
	                        irr::IrrlichtDevice *irr);
	virtual void removeFromScene() {}
	// The light level (0..15) at getLightPosition.
	virtual void updateLight(u8 light_at_pos);
	// A node position.
	virtual v3s16 getLightPosition() { return v3s16(0, 0, 0); }
	// Relative to the position and owned by the object; null when it cannot be pointed at.
	virtual irr::core::aabbox3d<f32> *getSelectionBox() { return nullptr; }
	virtual irr::core::aabbox3d<f32> *getCollisionBox() { return nullptr; }
	virtual v3f getPosition() { return v3f(0, 0, 0); }
	virtual bool doShowSelectionBox() { return true; }
	virtual void step(float dtime, ClientEnvironment *env);
	// A message from the server object.
	virtual void processMessage(const std::string &data);
	virtual std::string getInfoText() { return ""; }
	// The server object's initialisation data.
	virtual void initialize(const std::string &data);
	// Lets the object show a punch at once; false when the punch is only for the server.
	virtual bool reportPunchLocally(const std::string &toolname, v3f dir);

	// A new object of the kind registered for `type`, or null (with a warning on dstream).
	static ClientActiveObject *create(u8 type, IGameDef *gamedef, ClientEnvironment *env);
	// The first factory registered for a type stays.
	static void registerType(u16 type, Factory f);

protected:
	IGameDef *m_gamedef;
	ClientEnvironment *m_env;
};
