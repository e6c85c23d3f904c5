// Constants every subsystem shares: the path separator, block size and world scale.
#pragma once

#include "util/irrlichttypes.h"

// The one path separator; every path the program builds is joined with it.
#define DIR_DELIM "/"
constexpr char DIR_DELIM_CHAR = '/';

// Nodes along each edge of a map block.
constexpr s16 MAP_BLOCKSIZE = 16;

// World units along one node edge.
constexpr f32 BS = 10.0f;
