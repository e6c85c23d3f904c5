/*
 * Holds Lua source that gives ten named fields of voxelund an empty table each; voxelund itself
 * must exist before the chunk runs.
 */
#include "support/minimalbuiltin.h"

const char *const MINIMAL_BUILTIN_LUA =
    "for _, name in ipairs({'registered_globalsteps', 'registered_on_chat_messages',\n"
    "    'registered_on_newplayers', 'registered_on_dieplayers',\n"
    "    'registered_on_respawnplayers', 'registered_on_placenodes', 'registered_on_dignodes',\n"
    "    'registered_on_punchnodes', 'registered_on_generateds', 'creative_inventory'}) do\n"
    "  voxelund[name] = {}\n"
    "end\n";
