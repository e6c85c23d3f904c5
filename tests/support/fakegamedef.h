// A game definition for tests: owns empty tool, node and craft item managers; the craft
// definitions and the texture source are whatever the test sets.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "content/craftitemdef.h"
#include "content/gamedef.h"
#include "content/nodedef.h"
#include "content/tooldef.h"

class FakeGameDef : public IGameDef
{
public:
	FakeGameDef();

	IToolDefManager *getToolDefManager() override { return tdef.get(); }
	INodeDefManager *getNodeDefManager() override { return ndef.get(); }
	ICraftDefManager *getCraftDefManager() override { return craftdef; }
	ICraftItemDefManager *getCraftItemDefManager() override { return cidef.get(); }
	ITextureSource *getTextureSource() override { return tsrc; }
	// Records the name; answers from `unknown_ids`, else with the node manager's
	// placeholder allocation.
	u16 allocateUnknownNodeId(const std::string &name) override;

	std::unique_ptr<CToolDefManager> tdef;
	std::unique_ptr<CNodeDefManager> ndef;
	std::unique_ptr<CCraftItemDefManager> cidef;
	ICraftDefManager *craftdef = nullptr;
	ITextureSource *tsrc = nullptr;

	std::map<std::string, u16> unknown_ids;
	std::vector<std::string> unknown_names;
};
