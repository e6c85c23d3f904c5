// Shaped crafting recipes: their definitions and wire form, and the manager the server asks
// what a player's crafting grid makes. Only the server has one.
#pragma once

#include <iostream>
#include <string>
#include <vector>

#include "util/irrlichttypes.h"

class IGameDef;
class InventoryItem;

// Recipe cells row by row as item texts; "" is an empty cell. Rows: the number of items
// divided by width, rounded up.
struct CraftInput {
	u32 width = 0;
	std::vector<std::string> items;

	CraftInput() = default;
	CraftInput(u32 width_, const std::vector<std::string> &items_)
	    : width(width_), items(items_)
	{
	}
};

struct CraftDefinition {
	std::string output; // item text of the result
	CraftInput input;

	CraftDefinition() = default;
	CraftDefinition(const std::string &output_, u32 width,
	                const std::vector<std::string> &items)
	    : output(output_), input(width, items)
	{
	}

	// One line for logs; quotes inside the item texts are not escaped.
	std::string dump() const;
	void serialize(std::ostream &os) const;
	// Appends the items read to `input.items`. Throws SerializationError.
	void deSerialize(std::istream &is);
};

// A grid of items row by row, NULL for an empty cell. The items belong to whoever built the
// grid; the manager only reads them. A width of 0 is an empty grid.
struct CraftGrid {
	u32 width = 0;
	std::vector<InventoryItem *> items;

	CraftGrid() = default;
	CraftGrid(u32 width_, const std::vector<InventoryItem *> &items_)
	    : width(width_), items(items_)
	{
	}
};

class ICraftDefManager
{
public:
	virtual ~ICraftDefManager() = default;
	// The result of the first registered recipe the grid matches, a new item the caller
	// owns, or NULL. When `consumed` is given it is filled with one entry per cell of
	// `grid`: the count the matched recipe takes from that cell, 0 outside the pattern
	// (all 0 without a match). Crafting removes these counts from the grid's cells.
	virtual InventoryItem *getCraftResult(const CraftGrid &grid, IGameDef *gamedef,
	                                      std::vector<u16> *consumed) const = 0;
	InventoryItem *getCraftResult(const CraftGrid &grid, IGameDef *gamedef) const
	{
		return getCraftResult(grid, gamedef, nullptr);
	}
	virtual void serialize(std::ostream &os) const = 0;
};

class IWritableCraftDefManager : public ICraftDefManager
{
public:
	// Stores a copy at the end, also a duplicate. Recipes larger than 3 x 3 or of width 0
	// are logged and refused.
	virtual void registerCraft(const CraftDefinition &def) = 0;
	virtual void clear() = 0;
	// Replaces every recipe, registering each read one anew. Throws SerializationError;
	// recipes read before it stay.
	virtual void deSerialize(std::istream &is) = 0;
};

// Not thread-safe: filled at start-up, then only read.
class CCraftDefManager : public IWritableCraftDefManager
{
public:
	CCraftDefManager() = default;
	~CCraftDefManager() override = default;
	CCraftDefManager(const CCraftDefManager &) = delete;
	CCraftDefManager &operator=(const CCraftDefManager &) = delete;

	using ICraftDefManager::getCraftResult;
	InventoryItem *getCraftResult(const CraftGrid &grid, IGameDef *gamedef,
	                              std::vector<u16> *consumed) const override;
	void serialize(std::ostream &os) const override;
	void registerCraft(const CraftDefinition &def) override;
	void clear() override;
	void deSerialize(std::istream &is) override;

private:
	std::vector<CraftDefinition> m_craft_definitions;
};

// A new, empty manager; the caller owns it.
IWritableCraftDefManager *createCraftDefManager();
