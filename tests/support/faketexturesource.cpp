/*
 * Numbers texture names in the order they are first requested. names maps id to name and m_ids
 * maps name to id, so both must grow together.
 */
#include "support/faketexturesource.h"

u32 FakeTextureSource::getTextureId(const std::string &name)
{
	if (name.empty())
		return 0;
	auto it = m_ids.find(name);
	if (it != m_ids.end())
		return it->second;
	names.push_back(name);
	// Taken after the push: the first name gets id 1 and sits at names[0].
	const u32 id = names.size();
	m_ids[name] = id;
	return id;
}

std::string FakeTextureSource::getTextureName(u32 id)
{
	if (id == 0 || id > names.size())
		return "";
	return names[id - 1];
}

AtlasPointer FakeTextureSource::getTexture(const std::string &name)
{
	return getTexture(getTextureId(name));
}

AtlasPointer FakeTextureSource::getTexture(u32 id)
{
	if (id == 0 || id > names.size())
		return AtlasPointer();
	return AtlasPointer(id);
}

irr::video::ITexture *FakeTextureSource::getSingleTexture(const std::string &name)
{
	single_requests.push_back(name + "^[forcesingle");
	// The suffixed name uses up an id of its own, which shifts the ids of names requested later.
	getTextureId(name + "^[forcesingle");
	return nullptr;
}
