// The smallest builtin.lua a server starts with: it creates the tables the engine reads.
// For test, benchmark and fuzz servers.
#pragma once

extern const char *const MINIMAL_BUILTIN_LUA;
