// The appearance and physics of a scripted entity: filled by the server from the entity's
// definition, sent to clients, which read it back to draw the entity.
#pragma once

#include <aabbox3d.h>
#include <iostream>
#include <string>
#include <vector>

#include "util/irrlichttypes.h"

struct LuaEntityProperties {
	bool physical = false; // collides with the map
	f32 weight = 5.0f;
	// In nodes, relative to the entity's position.
	irr::core::aabbox3d<f32> collisionbox{-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f};
	std::string visual = "sprite";
	v2f visual_size{1, 1};
	std::vector<std::string> textures{"unknown_object.png"};
	v2s16 spritediv{1, 1};
	v2s16 initial_sprite_basepos{0, 0};

	// One line for logs.
	std::string dump() const;
	void serialize(std::ostream &os) const;
	// Replaces every field, the texture list included. Throws SerializationError on another
	// version or data cut short.
	void deSerialize(std::istream &is);
};
