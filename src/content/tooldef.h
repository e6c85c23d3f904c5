// Tool definitions: a tool name's inventory image and the digging numbers it brings to a
// node's material. The server fills a writable manager from the mods and sends it to clients.
#pragma once

#include <iostream>
#include <map>
#include <string>

#include "content/definitionset.h"
#include "util/irrlichttypes.h"

// Digging factors of a tool; times in seconds.
struct ToolDiggingSpec {
	f32 full_punch_interval = 2.0f; // seconds between punches for full effect
	f32 basetime = 0.75f;
	f32 dt_weight = 0;
	f32 dt_crackiness = 0;
	f32 dt_crumbliness = 0;
	f32 dt_cuttability = 0;
	f32 basedurability = 50;
	f32 dd_weight = 0;
	f32 dd_crackiness = 0;
	f32 dd_crumbliness = 0;
	f32 dd_cuttability = 0;
};

struct ToolDefinition {
	std::string imagename;
	ToolDiggingSpec properties;

	ToolDefinition() = default;
	ToolDefinition(const std::string &imagename_, const ToolDiggingSpec &properties_)
	    : imagename(imagename_), properties(properties_)
	{
	}

	void serialize(std::ostream &os) const;
	// Throws SerializationError. Data without the last field keeps full_punch_interval.
	void deSerialize(std::istream &is);
};

class IToolDefManager
{
public:
	virtual ~IToolDefManager() = default;
	// Borrowed; valid until the tool is replaced or the manager cleared. Null when undefined.
	virtual const ToolDefinition *getToolDefinition(const std::string &toolname) const = 0;
	virtual std::string getImagename(const std::string &toolname) const = 0;
	// Falls back to the tool named "" and then to the default spec.
	virtual ToolDiggingSpec getDiggingProperties(const std::string &toolname) const = 0;
	// One step: the alias target, or the name itself.
	virtual std::string getAlias(const std::string &name) const = 0;
	virtual void serialize(std::ostream &os) const = 0;
};

class IWritableToolDefManager : public IToolDefManager
{
public:
	virtual bool registerTool(std::string toolname, const ToolDefinition &def) = 0;
	virtual void clear() = 0;
	// Refused (logged) when the name is already a tool.
	virtual void setAlias(const std::string &name, const std::string &convert_to) = 0;
	// Replaces everything; throws SerializationError, keeping the tools read before it.
	virtual void deSerialize(std::istream &is) = 0;
};

// Not thread-safe: filled at start-up or on arrival from the server, then only read.
class CToolDefManager : public IWritableToolDefManager
{
public:
	CToolDefManager();
	~CToolDefManager() override;
	CToolDefManager(const CToolDefManager &) = delete;
	CToolDefManager &operator=(const CToolDefManager &) = delete;

	const ToolDefinition *getToolDefinition(const std::string &toolname) const override;
	std::string getImagename(const std::string &toolname) const override;
	ToolDiggingSpec getDiggingProperties(const std::string &toolname) const override;
	std::string getAlias(const std::string &name) const override;
	void serialize(std::ostream &os) const override;

	bool registerTool(std::string toolname, const ToolDefinition &def) override;
	void clear() override;
	void setAlias(const std::string &name, const std::string &convert_to) override;
	void deSerialize(std::istream &is) override;

private:
	DefinitionSet<ToolDefinition> m_definitions;
};
