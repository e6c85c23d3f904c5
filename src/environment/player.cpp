#include "environment/player.h"

#include <cstdio>

Player::Player()
{
	updateName("<not set>");
}

void Player::updateName(const char *name)
{
	std::snprintf(m_name, PLAYERNAME_SIZE, "%s", name);
}
