// The game definition the fuzz targets read with: the built-in nodes, one tool and a few
// craft items (a fuel, a cookable lump and its result), as a running server would have.
#pragma once

#include "support/fakegamedef.h"

// Built on first use and kept for the whole run. Readers that register placeholder nodes
// change it; targets that do so build their own FuzzGame per input.
class FuzzGame : public FakeGameDef
{
public:
	FuzzGame();
	static FuzzGame &shared();
};
