// A texture source for tests: hands out texture ids without any images and records what
// was asked for.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "render/tile.h"

// The empty name is id 0; every other name gets the next id from 1 on its first request.
// Textures stay null.
class FakeTextureSource : public ITextureSource
{
public:
	u32 getTextureId(const std::string &name) override;
	u32 getTextureIdDirect(const std::string &name) override { return getTextureId(name); }
	std::string getTextureName(u32 id) override;
	AtlasPointer getTexture(const std::string &name) override;
	AtlasPointer getTexture(u32 id) override;
	// Records the name with "^[forcesingle" appended; returns null.
	irr::video::ITexture *getSingleTexture(const std::string &name) override;

	// Names in first-request order; index + 1 is the id.
	std::vector<std::string> names;
	std::vector<std::string> single_requests;

private:
	std::map<std::string, u32> m_ids;
};
