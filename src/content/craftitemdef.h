// Craft item definitions: image, furnace behaviour, use and stacking of items that are
// neither nodes nor tools. The server fills a writable manager and sends it to clients.
#pragma once

#include <iostream>
#include <map>
#include <string>

#include "content/definitionset.h"
#include "util/irrlichttypes.h"

struct CraftItemDefinition {
	std::string imagename;
	std::string cookresult_item;
	f32 furnace_cooktime = 3.0f;  // seconds
	f32 furnace_burntime = -1.0f; // seconds of fuel; negative: not a fuel
	bool usable = false;
	bool liquids_pointable = false;
	s16 dropcount = -1; // negative leaves it to the item code
	u16 stack_max = 99;

	void serialize(std::ostream &os) const;
	// Throws SerializationError.
	void deSerialize(std::istream &is);
};

class ICraftItemDefManager
{
public:
	virtual ~ICraftItemDefManager() = default;
	// Borrowed; valid until the item is replaced or the manager cleared. Null when undefined.
	virtual const CraftItemDefinition *
	getCraftItemDefinition(const std::string &itemname) const = 0;
	virtual std::string getImagename(const std::string &itemname) const = 0;
	// One step: the alias target, or the name itself.
	virtual std::string getAlias(const std::string &name) const = 0;
	virtual void serialize(std::ostream &os) const = 0;
};

class IWritableCraftItemDefManager : public ICraftItemDefManager
{
public:
	virtual bool registerCraftItem(std::string itemname, const CraftItemDefinition &def) = 0;
	virtual void clear() = 0;
	// Refused (logged) when the name is already a craft item.
	virtual void setAlias(const std::string &name, const std::string &convert_to) = 0;
	// Replaces everything; throws SerializationError, keeping the items read before it.
	virtual void deSerialize(std::istream &is) = 0;
};

// Not thread-safe: filled at start-up or on arrival from the server, then only read.
class CCraftItemDefManager : public IWritableCraftItemDefManager
{
public:
	CCraftItemDefManager();
	~CCraftItemDefManager() override;
	CCraftItemDefManager(const CCraftItemDefManager &) = delete;
	CCraftItemDefManager &operator=(const CCraftItemDefManager &) = delete;

	const CraftItemDefinition *
	getCraftItemDefinition(const std::string &itemname) const override;
	std::string getImagename(const std::string &itemname) const override;
	std::string getAlias(const std::string &name) const override;
	void serialize(std::ostream &os) const override;

	bool registerCraftItem(std::string itemname, const CraftItemDefinition &def) override;
	void clear() override;
	void setAlias(const std::string &name, const std::string &convert_to) override;
	void deSerialize(std::istream &is) override;

private:
	DefinitionSet<CraftItemDefinition> m_definitions;
};
