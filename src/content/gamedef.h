// What every world component needs from the running game: its definition managers, the
// client's texture source and ids for node names no definition knows.
#pragma once

#include <string>

#include "util/irrlichttypes.h"

class IToolDefManager;
class INodeDefManager;
class ICraftDefManager;
class ICraftItemDefManager;
class ITextureSource;

// Implemented by the server (no texture source) and the client. The managers stay owned
// by the implementation.
class IGameDef
{
public:
	virtual ~IGameDef() = default;
	virtual IToolDefManager *getToolDefManager() = 0;
	virtual INodeDefManager *getNodeDefManager() = 0;
	virtual ICraftDefManager *getCraftDefManager() = 0;
	virtual ICraftItemDefManager *getCraftItemDefManager() = 0;
	virtual ITextureSource *getTextureSource() = 0;
	// A content id for a node name found in stored data that no definition gives.
	virtual u16 allocateUnknownNodeId(const std::string &name) = 0;
};
