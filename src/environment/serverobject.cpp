#include "environment/serverobject.h"

#include <map>

#include "environment/content_sao.h"
#include "util/debug.h"

namespace
{
typedef std::map<u16, ServerActiveObject::Factory> FactoryTable;

// Function-local so that it exists before the first prototype registers, whatever order
// the static objects of other files are built in.
FactoryTable &factories()
{
	static FactoryTable table;
	return table;
}
} // namespace

ServerActiveObject::ServerActiveObject(ServerEnvironment *env, v3f pos)
    : ActiveObject(0), m_env(env), m_base_position(pos)
{
}

ServerActiveObject::~ServerActiveObject() = default;

std::string ServerActiveObject::getStaticData()
{
	ASSERT(isStaticAllowed());
	return "";
}

void ServerActiveObject::queueMessage(const std::string &data, bool reliable)
{
	m_messages_out.pushBack(ActiveObjectMessage(getId(), reliable, data));
}

void ServerActiveObject::registerType(u16 type, Factory f)
{
	// Looked up first, so that later constructions never modify the table.
	FactoryTable &table = factories();
	if (table.find(type) == table.end())
		table.emplace(type, f);
}

ServerActiveObject *ServerActiveObject::create(u8 type, ServerEnvironment *env, v3f pos,
                                               const std::string &data)
{
	ensureBuiltinServerObjects();
	const FactoryTable &table = factories();
	auto it = table.find(type);
	if (it == table.end()) {
		dstream << "WARNING: ServerActiveObject: No factory for type="
		        << static_cast<int>(type) << std::endl;
		return nullptr;
	}
	return it->second(env, pos, data);
}

std::vector<u16> ServerActiveObject::registeredTypes()
{
	std::vector<u16> ids;
	for (const auto &entry : factories())
		ids.push_back(entry.first);
	return ids;
}
