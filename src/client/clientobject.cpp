#include "client/clientobject.h"

#include <map>

#include "util/debug.h"

namespace
{

// Function-local so that it exists before the first prototype's constructor runs, whatever
// the static initialisation order. Filled before main, read-only afterwards.
std::map<u16, ClientActiveObject::Factory> &factories()
{
	static std::map<u16, ClientActiveObject::Factory> table;
	return table;
}

} // namespace

ClientActiveObject::ClientActiveObject(u16 id, IGameDef *gamedef, ClientEnvironment *env)
    : ActiveObject(id), m_gamedef(gamedef), m_env(env)
{
}

ClientActiveObject::~ClientActiveObject() = default;

void ClientActiveObject::addToScene(irr::scene::ISceneManager * /*smgr*/, ITextureSource * /*tsrc*/,
                                    irr::IrrlichtDevice * /*irr*/)
{
}

void ClientActiveObject::updateLight(u8 /*light_at_pos*/) {}

void ClientActiveObject::step(float /*dtime*/, ClientEnvironment * /*env*/) {}

void ClientActiveObject::processMessage(const std::string & /*data*/) {}

void ClientActiveObject::initialize(const std::string & /*data*/) {}

bool ClientActiveObject::reportPunchLocally(const std::string & /*toolname*/, v3f /*dir*/)
{
	return false;
}

ClientActiveObject *ClientActiveObject::create(u8 type, IGameDef *gamedef, ClientEnvironment *env)
{
	const auto it = factories().find(type);
	if (it == factories().end()) {
		dstream << "WARNING: ClientActiveObject: No factory for type="
		        << static_cast<int>(type) << std::endl;
		return nullptr;
	}
	return it->second(gamedef, env);
}

void ClientActiveObject::registerType(u16 type, Factory f)
{
	factories().emplace(type, f);
}
