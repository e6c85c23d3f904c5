// A player as both halves of the game know it. For now only its name: the inventory
// actions need to say whose inventory "current_player" is.
#pragma once

#include <string>

class Player
{
public:
	// Room for a name of up to 19 bytes and its terminating zero.
	static constexpr size_t PLAYERNAME_SIZE = 20;

	Player();
	virtual ~Player() = default;

	// Keeps at most PLAYERNAME_SIZE - 1 bytes of `name`.
	virtual void updateName(const char *name);
	const char *getName() const { return m_name; }

private:
	char m_name[PLAYERNAME_SIZE];
};
