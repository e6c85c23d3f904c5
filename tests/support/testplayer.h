// A concrete player for tests: it never moves and is not the local one; it counts the
// move calls it gets.
#pragma once

#include "environment/player.h"

class TestPlayer : public Player
{
public:
	explicit TestPlayer(IGameDef *gamedef = nullptr, const char *name = nullptr, u16 peer = 0)
	    : Player(gamedef)
	{
		if (name != nullptr)
			updateName(name);
		peer_id = peer;
	}

	void move(f32 /*dtime*/, Map & /*map*/, f32 /*pos_max_d*/) override { moves++; }
	bool isLocal() const override { return false; }

	int moves = 0;
};
