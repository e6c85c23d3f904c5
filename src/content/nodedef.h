// Node definitions: the feature record of one node type, its selection box, and the manager
// that maps content ids and node names to records and hands out ids for new names.
#pragma once

#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

#include <SColor.h>
#include <SMaterial.h>
#include <aabbox3d.h>

#include "content/content_ids.h"
#include "content/materials.h"
#include "content/nameidmapping.h"
#include "render/tile.h"
#include "util/irrlichttypes.h"

class ITextureSource;
struct MapNode;

// Enumerations are one byte wide so any received byte is representable.
enum ContentParamType : u8 {
	CPT_NONE = 0,
	CPT_LIGHT = 1,
	CPT_MINERAL = 2,
	CPT_FACEDIR_SIMPLE = 3,
};

enum LiquidType : u8 {
	LIQUID_NONE = 0,
	LIQUID_FLOWING = 1,
	LIQUID_SOURCE = 2,
};

enum NodeBoxType : u8 {
	NODEBOX_REGULAR = 0,
	NODEBOX_FIXED = 1,
	NODEBOX_WALLMOUNTED = 2,
};

// Unknown values draw as NDT_NORMAL.
enum NodeDrawType : u8 {
	NDT_NORMAL = 0,
	NDT_AIRLIKE = 1,
	NDT_LIQUID = 2,
	NDT_FLOWINGLIQUID = 3,
	NDT_GLASSLIKE = 4,
	NDT_ALLFACES = 5,
	NDT_ALLFACES_OPTIONAL = 6,
	NDT_TORCHLIKE = 7,
	NDT_SIGNLIKE = 8,
	NDT_PLANTLIKE = 9,
	NDT_FENCELIKE = 10,
	NDT_RAILLIKE = 11,
};

// Selection box of a node, in world units relative to the node centre (a node spans -5..5).
struct NodeBox {
	NodeBoxType type = NODEBOX_REGULAR;
	irr::core::aabbox3d<f32> fixed;
	irr::core::aabbox3d<f32> wall_top;
	irr::core::aabbox3d<f32> wall_bottom;
	irr::core::aabbox3d<f32> wall_side; // the wall is at -x

	NodeBox();
	void serialize(std::ostream &os) const;
	// Throws SerializationError. Coordinates keep 0.001, truncated towards zero.
	void deSerialize(std::istream &is);
};

// One extra material of a special draw type.
struct SpecialMaterialSpec {
	std::string image;
	bool backface_culling = true;

	SpecialMaterialSpec() = default;
	SpecialMaterialSpec(const std::string &image_, bool backface_culling_)
	    : image(image_), backface_culling(backface_culling_)
	{
	}
};

constexpr size_t CF_SPECIAL_COUNT = 2;

// Owning pointer whose copies start empty, so a copied record never shares the original's
// client-side objects.
template <typename T> class UnsharedPtr
{
public:
	UnsharedPtr() = default;
	UnsharedPtr(const UnsharedPtr &) {}
	UnsharedPtr &operator=(const UnsharedPtr &)
	{
		m_ptr.reset();
		return *this;
	}
	T *get() const { return m_ptr.get(); }
	void reset(T *p = nullptr) { m_ptr.reset(p); }
	explicit operator bool() const { return bool(m_ptr); }

private:
	std::unique_ptr<T> m_ptr;
};

// The definition of one node type. The definition half travels over the network; the
// client-side half (tiles, materials, solidness) is filled by updateTextures only.
struct ContentFeatures {
	// Client side. Texture handles are borrowed from the texture source.
	TileSpec tiles[6]; // faces up, down, right, left, back, front
	irr::video::ITexture *inventory_texture = nullptr;
	UnsharedPtr<irr::video::SMaterial> special_materials[CF_SPECIAL_COUNT];
	UnsharedPtr<AtlasPointer> special_aps[CF_SPECIAL_COUNT];
	u8 solidness = 2;        // 0 not solid, 1 see-through faces, 2 opaque block
	u8 visual_solidness = 0; // solidness for drawing only
	bool backface_culling = true;

	// Every name given to a tile by setTexture.
	std::set<std::string> used_texturenames;

	// Definition. An empty name marks a free content id.
	std::string name;
	NodeDrawType drawtype = NDT_NORMAL;
	float visual_scale = 1.0f;
	std::string tile_images[6];
	std::string inventory_image;
	SpecialMaterialSpec special_material_specs[CF_SPECIAL_COUNT];
	u8 alpha = 255;
	irr::video::SColor post_effect_color = irr::video::SColor(0, 0, 0, 0);
	ContentParamType paramtype = CPT_NONE;
	bool is_ground_content = false;
	bool light_propagates = false;
	bool sunlight_propagates = false;
	bool walkable = true;
	bool pointable = true;
	bool diggable = true;
	bool climbable = false;
	bool buildable_to = false;
	bool wall_mounted = false;
	bool often_contains_mineral = false;
	std::string dug_item;       // item string given when dug
	std::string extra_dug_item; // given in addition, one time in extra_dug_item_rarity
	s32 extra_dug_item_rarity = 2;
	std::string metadata_name;
	LiquidType liquid_type = LIQUID_NONE;
	std::string liquid_alternative_flowing;
	std::string liquid_alternative_source;
	u8 liquid_viscosity = 0;
	u8 light_source = 0;
	u32 damage_per_second = 0;
	NodeBox selection_box;
	MaterialProperties material;
	std::string cookresult_itemstring;
	float furnace_cooktime = 3.0f;  // seconds
	float furnace_burntime = -1.0f; // seconds of fuel; negative: not a fuel

	ContentFeatures() = default;
	// Copies every definition field and the tiles, but none of the owned special materials.
	ContentFeatures(const ContentFeatures &) = default;
	ContentFeatures &operator=(const ContentFeatures &) = default;

	// Every field back to its default; releases the special materials, keeps the tiles.
	void reset();

	void serialize(std::ostream &os) const;
	// Overwrites the definition half; throws SerializationError, leaving it partly read.
	void deSerialize(std::istream &is);

	// Face 0..5; also fills an empty inventory image.
	void setTexture(u16 i, const std::string &name);
	void setAllTextures(const std::string &name);
	void setInventoryTexture(const std::string &imgname);
	void setInventoryTextureCube(std::string top, std::string left, std::string right);
	void setSpecialMaterial(u16 i, const SpecialMaterialSpec &mspec);
};

// The manager's own record of "air": drawn as nothing, passes all light, and nothing stands
// on, points at or digs it.
ContentFeatures airFeatures();

// Read access to the node definitions. Lookups by id are plain array indexes; lookups by
// name may run on any thread.
class INodeDefManager
{
public:
	virtual ~INodeDefManager() = default;
	// An undefined name gives the record of "ignore".
	virtual const ContentFeatures &get(const std::string &name) const = 0;
	// The record of the node's id; defined with the node cell in map/mapnode.h.
	const ContentFeatures &get(const MapNode &n) const;
	// The id must be at most MAX_CONTENT (assertion). The reference lives as long as the
	// manager.
	virtual const ContentFeatures &get(u16 c) const = 0;
	// CONTENT_IGNORE when undefined.
	virtual u16 getId(const std::string &name) const = 0;
	// Alias-resolved; leaves `result` untouched when undefined.
	virtual bool getId(const std::string &name, u16 &result) const = 0;
	// One step: the alias target, or the name itself.
	virtual std::string getAlias(const std::string &name) const = 0;
	virtual void serialize(std::ostream &os) const = 0;
};

class IWritableNodeDefManager : public INodeDefManager
{
public:
	// A new, separately owned copy of the records (not the aliases); the caller owns it.
	virtual IWritableNodeDefManager *clone() = 0;
	// Registers under the record's own name, reusing the name's id or allocating one.
	// Returns the id, or CONTENT_IGNORE when no id is free (nothing is stored then).
	virtual u16 set(const std::string &name, const ContentFeatures &def) = 0;
	// Refuses the built-in ids with a log line.
	virtual void set(u16 c, const ContentFeatures &def) = 0;
	// A placeholder definition for a node name that stored data uses but nothing defines.
	// An empty name registers nothing and gives CONTENT_IGNORE.
	virtual u16 allocateDummy(const std::string &name) = 0;
	// Refused (logged) when the name is already a node.
	virtual void setAlias(const std::string &name, const std::string &convert_to) = 0;
	// Client only, on the main thread: resolves every record's textures and materials.
	virtual void updateTextures(ITextureSource *tsrc) = 0;
	// Replaces everything; throws SerializationError, keeping what was read before it.
	virtual void deSerialize(std::istream &is) = 0;
};

// Always heap-allocated: 4096 records are megabytes.
//
// Threads: one reader-writer lock guards the name mapping and the aliases, so name lookups
// and registrations (a block load's allocateDummy) may run on different threads. A slot is
// written in full before its name is published. Lookups by id take no lock: an id learned
// from a name lookup, or one whose record was set before the reader started, is safe.
class CNodeDefManager final : public IWritableNodeDefManager
{
public:
	CNodeDefManager();
	~CNodeDefManager() override = default;
	CNodeDefManager(const CNodeDefManager &) = delete;
	CNodeDefManager &operator=(const CNodeDefManager &) = delete;

	using INodeDefManager::get;
	const ContentFeatures &get(const std::string &name) const override;
	const ContentFeatures &get(u16 c) const override;
	u16 getId(const std::string &name) const override;
	bool getId(const std::string &name, u16 &result) const override;
	std::string getAlias(const std::string &name) const override;
	void serialize(std::ostream &os) const override;

	IWritableNodeDefManager *clone() override;
	u16 set(const std::string &name, const ContentFeatures &def) override;
	void set(u16 c, const ContentFeatures &def) override;
	u16 allocateDummy(const std::string &name) override;
	void setAlias(const std::string &name, const std::string &convert_to) override;
	void updateTextures(ITextureSource *tsrc) override;
	void deSerialize(std::istream &is) override;

	// Back to air and ignore only.
	void clear();

private:
	void clearLocked();
	void setLocked(u16 c, const ContentFeatures &def);
	u16 allocateId(bool require_full_param2) const;
	bool getIdLocked(const std::string &name, u16 &result) const;
	void readEntries(std::istream &is);
	void readAliases(std::istream &is);

	ContentFeatures m_content_features[MAX_CONTENT + 1];
	NameIdMapping m_name_id_mapping;
	std::map<std::string, std::string> m_aliases;
	mutable std::shared_mutex m_names_mutex;
};
