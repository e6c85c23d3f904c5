// Texture references and face tiles held by node definitions and drawn by the mesh builder;
// the texture source interface that hands them out on the client.
#pragma once

#include <string>

#include "util/irrlichttypes.h"

namespace irr
{
namespace video
{
class ITexture;
}
} // namespace irr

// One texture, or a region of the shared atlas, copied as a whole value.
struct AtlasPointer {
	u32 id = 0; // texture id; 0 is the empty name and means no texture
	irr::video::ITexture *texture = nullptr; // borrowed from the texture source
	v2f pos = v2f(0, 0);  // top-left corner of the region, texture coordinates 0..1
	v2f size = v2f(1, 1); // extent of the region, texture coordinates
	u16 tiled = 1;        // copies of the image side by side in its atlas row

	AtlasPointer() = default;
	explicit AtlasPointer(u32 a_id, irr::video::ITexture *a_texture = nullptr,
	                      v2f a_pos = v2f(0, 0), v2f a_size = v2f(1, 1), u16 a_tiled = 1)
	    : id(a_id), texture(a_texture), pos(a_pos), size(a_size), tiled(a_tiled)
	{
	}
};

// Turns texture names into texture references. The client's texture source implements it;
// every body here is the "nothing available" answer.
class ITextureSource
{
public:
	virtual ~ITextureSource() = default;
	virtual u32 getTextureId(const std::string & /*name*/) { return 0; }
	virtual u32 getTextureIdDirect(const std::string & /*name*/) { return 0; }
	virtual std::string getTextureName(u32 /*id*/) { return ""; }
	virtual AtlasPointer getTexture(const std::string & /*name*/) { return AtlasPointer(); }
	virtual AtlasPointer getTexture(u32 /*id*/) { return AtlasPointer(); }
	// A texture of its own for the name, never an atlas region.
	virtual irr::video::ITexture *getSingleTexture(const std::string & /*name*/)
	{
		return nullptr;
	}
	// Holders call this after the atlas was rebuilt.
	virtual void refreshAtlasPointer(AtlasPointer & /*ap*/) {}
};

enum MaterialType : u8 {
	MATERIAL_OPAQUE = 0,
	MATERIAL_ALPHA_VERTEX = 1,
	MATERIAL_ALPHA_SIMPLE = 2, // alpha test
	MATERIAL_ALPHA_BLEND = 3,
};

constexpr u8 MATERIAL_FLAG_BACKFACE_CULLING = 0x01;

// How one node face is drawn.
struct TileSpec {
	AtlasPointer texture;
	u8 alpha = 255;
	u8 material_type = MATERIAL_ALPHA_SIMPLE;
	u8 material_flags = MATERIAL_FLAG_BACKFACE_CULLING;

	// Texture pointer, position and size take no part: faces with the same id merge.
	bool operator==(const TileSpec &other) const
	{
		return texture.id == other.texture.id && alpha == other.alpha &&
		       material_type == other.material_type &&
		       material_flags == other.material_flags;
	}
	bool operator!=(const TileSpec &other) const { return !(*this == other); }
};
