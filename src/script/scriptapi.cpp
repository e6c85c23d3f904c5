/*
 * Builds the server's Lua state and the global table voxelund, then runs builtin.lua and the mods
 * in it. startScripting sets the order: create the state, export the API, run the builtin script,
 * and only then find and run the mods. The export must come first, since it stores the server
 * pointer in the registry and creates the tables scripts use. The API functions here take their
 * arguments from the Lua stack and answer from the server or the global settings.
 */
#include "script/scriptapi.h"

#include <lua.hpp>

#include "content/inventorymanager.h"
#include "script/mods.h"
#include "script/scriptconvert.h"
#include "script/scriptcore.h"
#include "script/scriptrefs.h"
#include "script/scriptregister.h"
#include "script/scriptserver.h"
#include "server/auth.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/porting.h"
#include "util/settings.h"
#include "util/string.h"

namespace
{

const char MODNAME_ALLOWED_CHARS[] = "abcdefghijklmnopqrstuvwxyz0123456789_";

// Created empty during the export, so they exist before the first script runs.
const char *const VOXELUND_EMPTY_TABLES[] = {
    "registered_nodes", "registered_entities", "registered_craftitems",
    "registered_abms",  "object_refs",         "luaentities",
};

// A string argument (numbers count as text), embedded zero bytes included.
std::string checkString(lua_State *L, int narg)
{
	size_t length = 0;
	const char *text = luaL_checklstring(L, narg, &length);
	return std::string(text, length);
}

void pushString(lua_State *L, const std::string &text)
{
	// The explicit length keeps zero bytes inside the text, where lua_pushstring would stop at the
	// first one.
	lua_pushlstring(L, text.data(), text.size());
}

int l_setting_get(lua_State *L)
{
	const std::string name = checkString(L, 1);
	try {
		pushString(L, g_settings.get(name));
	} catch (const SettingNotFoundException &) {
		// An unknown setting gives nil, which a script can tell apart from a setting that holds an
		// empty text.
		lua_pushnil(L);
	}
	return 1;
}

int l_setting_getbool(lua_State *L)
{
	const std::string name = checkString(L, 1);
	try {
		lua_pushboolean(L, g_settings.getBool(name));
	} catch (const SettingNotFoundException &) {
		// Nil and false both fail a Lua condition; a script that must tell an unset setting from a
		// false one has to compare with nil.
		lua_pushnil(L);
	}
	return 1;
}

int l_chat_send_all(lua_State *L)
{
	const std::wstring text = narrowToWide(checkString(L, 1));
	get_server(L)->BroadcastChatMessage(text);
	return 0;
}

int l_chat_send_player(lua_State *L)
{
	const std::string name = checkString(L, 1);
	const std::wstring text = narrowToWide(checkString(L, 2));
	get_server(L)->tellPlayer(name, text);
	return 0;
}

// The local player of a single-player game holds every privilege.
bool isLocalPlayerName(const std::string &name)
{
	// Without a "name" setting no player matches. Testing for it first keeps get from throwing
	// SettingNotFoundException through the caller.
	return g_settings.exists("name") && g_settings.get("name") == name;
}

int l_get_player_privs(lua_State *L)
{
	const std::string name = checkString(L, 1);
	u64 privs = get_server(L)->getAuthPrivs(name);
	// The full set replaces the stored privileges, whatever the server has on record for this
	// name.
	if (isLocalPlayerName(name))
		privs = PRIV_ALL;
	// The result is a set: each privilege name is a key with the value true, so a script tests
	// membership by indexing instead of searching a list.
	lua_newtable(L);
	for (const std::string &priv : privilegeBitsToNames(privs)) {
		lua_pushboolean(L, 1);
		lua_setfield(L, -2, priv.c_str());
	}
	return 1;
}

// Reads a table with a "type" field: "player" also needs "name", and "node" needs "pos". Any other
// type raises no error here and leaves the location as constructed.
InventoryAddress checkInventoryLocation(lua_State *L, int table)
{
	luaL_checktype(L, table, LUA_TTABLE);
	const std::string type = get_string_field_required(L, table, "type");
	InventoryAddress location;
	if (type == "player") {
		location.kind = INVENTORY_ADDRESS_PLAYER;
		location.name = get_string_field_required(L, table, "name");
	} else if (type == "node") {
		location.kind = INVENTORY_ADDRESS_NODEMETA;
		lua_getfield(L, table, "pos");
		// Rounding lets a script pass a fractional position and still address a single node.
		location.position = round_to_node_position(check_v3f(L, -1));
		lua_pop(L, 1);
	}
	return location;
}

int l_get_inventory(lua_State *L)
{
	const InventoryAddress location = checkInventoryLocation(L, 1);
	// The lookup only decides between nil and a reference. The InvRef is built from the location,
	// not from the inventory pointer found here.
	if (get_server(L)->getInventoryManager()->getInventory(location) == nullptr) {
		lua_pushnil(L);
		return 1;
	}
	InvRef::push(L, std::unique_ptr<InvRef>(new InvRef(location)));
	return 1;
}

int l_get_modpath(lua_State *L)
{
	const ModSpec *mod = get_server(L)->findMod(checkString(L, 1));
	if (mod == nullptr)
		lua_pushnil(L);
	else
		pushString(L, mod->path);
	return 1;
}

// The null pair ends the list for luaL_register, so new functions go above it.
const luaL_Reg API_FUNCTIONS[] = {
    {"setting_get", adapted<l_setting_get>},
    {"setting_getbool", adapted<l_setting_getbool>},
    {"chat_send_all", adapted<l_chat_send_all>},
    {"chat_send_player", adapted<l_chat_send_player>},
    {"get_player_privs", adapted<l_get_player_privs>},
    {"get_inventory", adapted<l_get_inventory>},
    {"get_modpath", adapted<l_get_modpath>},
    {nullptr, nullptr},
};

void exportGlobalTable(lua_State *L)
{
	lua_newtable(L);
	// With a null library name luaL_register adds to the table on top of the stack. The second
	// call would therefore replace a function of the same name from the first.
	luaL_register(L, nullptr, REGISTRATION_FUNCTIONS);
	luaL_register(L, nullptr, API_FUNCTIONS);
	for (const char *name : VOXELUND_EMPTY_TABLES) {
		lua_newtable(L);
		lua_setfield(L, -2, name);
	}
	lua_setglobal(L, "voxelund");
}

int scriptPanic(lua_State *L)
{
	// Lua ends the process itself if a panic handler returns. This one has no return statement and
	// relies on assertionFailed not coming back.
	errorstream << "Lua panic: " << luaErrorText(L, -1) << std::endl;
	assertionFailed("Lua panic", __FILE__, __LINE__, "scriptPanic");
}

void runModScriptOrThrow(lua_State *L, const std::string &scriptpath, const std::string &modname)
{
	// Turns a false result into an exception, so that startup stops at the first script that
	// fails.
	if (scriptapi_run_mod_script(L, scriptpath, modname))
		return;
	errorstream << "Server: Failed to load and run " << scriptpath << std::endl;
	throw ModError("Failed to load and run " + scriptpath);
}

} // namespace

void LuaStateCloser::operator()(lua_State *L) const
{
	lua_close(L);
}

LuaStatePtr createLuaState()
{
	LuaStatePtr L(luaL_newstate());
	// luaL_newstate gives null when memory for the state cannot be had.
	if (!L)
		assertionFailed("m_lua", __FILE__, __LINE__, "createLuaState");
	lua_atpanic(L.get(), scriptPanic);
	luaL_openlibs(L.get());
	return L;
}

std::vector<std::string> getModSearchPaths(const std::string &world_dir)
{
	return {porting::path_data + DIR_DELIM + "mods", world_dir + DIR_DELIM + "worldmods",
	        porting::path_userdata + DIR_DELIM + "usermods"};
}

LuaStatePtr startScripting(IScriptServer *server, const std::string &world_dir,
                           std::vector<ModSpec> &mods)
{
	const std::string builtin_path = porting::path_data + DIR_DELIM + "builtin.lua";
	const std::vector<std::string> modspaths = getModSearchPaths(world_dir);
	infostream << "Mod search paths:" << std::endl;
	for (const std::string &path : modspaths)
		infostream << "    " << path << std::endl;

	infostream << "Server: Initializing scripting" << std::endl;
	// The owning pointer closes the state again if a later step throws.
	LuaStatePtr L = createLuaState();
	scriptapi_export(L.get(), server);

	infostream << "Server: Loading builtin Lua stuff from \"" << builtin_path << "\""
	           << std::endl;
	// The name passes the same check as a mod's name, since underscores and lower-case letters are
	// allowed.
	runModScriptOrThrow(L.get(), builtin_path, "__builtin");

	mods = collectModsInDependencyOrder(modspaths);
	for (const ModSpec &mod : mods) {
		infostream << "Server: Loading mod \"" << mod.name << "\"" << std::endl;
		runModScriptOrThrow(L.get(), mod.path + DIR_DELIM + "init.lua", mod.name);
	}
	return L;
}

void scriptapi_export(lua_State *L, IScriptServer *server)
{
	scriptEntryFrame(L, "error: %s", [server](lua_State *L) {
		infostream << "scriptapi_export" << std::endl;
		lua_pushlightuserdata(L, server);
		lua_setfield(L, LUA_REGISTRYINDEX, REGISTRY_SERVER);
		// Storing nil removes the key, so the state starts without a value there.
		lua_pushnil(L);
		lua_setfield(L, LUA_REGISTRYINDEX, REGISTRY_NODEDEF_DEFAULT);

		exportGlobalTable(L);

		// Entity definitions read what they lack from themselves.
		luaL_newmetatable(L, "voxelund.entity");
		// lua_setfield pops the value it stores, so a copy goes in and the metatable itself stays
		// on the stack.
		lua_pushvalue(L, -1);
		lua_setfield(L, -2, "__index");
		lua_pop(L, 1);

		registerReferenceClasses(L);
	});
}

bool scriptapi_run_mod_script(lua_State *L, const std::string &scriptpath,
                              const std::string &modname)
{
	// Lives until the function returns, so the name is in place for the script's whole top-level
	// run.
	CurrentModNameScope modname_scope(L, modname);
	if (!allCharsAllowed(modname, MODNAME_ALLOWED_CHARS)) {
		errorstream << "Error loading mod \"" << modname
		            << "\": modname does not follow naming conventions: "
		            << "Only chararacters [a-z0-9_] are allowed." << std::endl;
		return false;
	}
	try {
		return script_load_file(L, scriptpath);
	} catch (const LuaError &e) {
		errorstream << "Error loading mod \"" << modname << "\": " << e.what() << std::endl;
	}
	return false;
}
