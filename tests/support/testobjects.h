// Server objects for tests: a configurable object that keeps the base behaviour unless told
// otherwise, and a puncher that accepts or refuses the items offered to it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "content/inventory.h"
#include "environment/serverobject.h"

class TestObject : public ServerActiveObject
{
public:
	explicit TestObject(ServerEnvironment *env = nullptr, v3f pos = v3f(0, 0, 0))
	    : ServerActiveObject(env, pos)
	{
	}
	~TestObject() override
	{
		if (deleted != nullptr)
			(*deleted)++;
	}

	u8 getType() const override { return type; }
	bool environmentDeletes() const override { return environment_deletes; }
	bool isStaticAllowed() const override { return static_allowed; }
	std::string getStaticData() override
	{
		return static_data.empty() ? ServerActiveObject::getStaticData() : static_data;
	}
	void addedToEnvironment() override
	{
		added_calls++;
		if (on_added)
			on_added();
	}
	void removingFromEnvironment() override { removing_calls++; }

	// Queues a message through the base's path.
	void send(const std::string &data) { queueMessage(data); }

	u8 type = 42;
	bool environment_deletes = true;
	bool static_allowed = true;
	// "" uses the base answer.
	std::string static_data;
	int added_calls = 0;
	std::function<void()> on_added;
	int removing_calls = 0;
	// Counted up when the object is deleted; not owned.
	int *deleted = nullptr;
};

class TestPuncher : public TestObject
{
public:
	explicit TestPuncher(bool accepts_) : accepts(accepts_) {}

	bool addToInventory(InventoryItem *item) override
	{
		offered++;
		if (!accepts)
			return false;
		taken.emplace_back(item);
		return true;
	}

	bool accepts;
	int offered = 0;
	std::vector<std::unique_ptr<InventoryItem>> taken;
};
