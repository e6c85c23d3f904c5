// The entry points the server and the emerge thread call: the world's arrival, players,
// chat, node edits and generated areas.
#include <string>

#include "content/gamedef.h"
#include "environment/player.h"
#include "environment/serverenvironment.h"
#include "script/luaabm.h"
#include "script/scriptapi.h"
#include "script/scriptcallbacks.h"
#include "script/scriptconvert.h"
#include "script/scriptcore.h"
#include "script/scriptrefs.h"
#include "script/scriptregister.h"
#include "script/scriptserver.h"
#include "util/log.h"

namespace
{

// Passes the length along, so a chat text with a zero byte inside reaches the callbacks whole;
// lua_pushstring would stop at that byte.
void pushString(lua_State *L, const std::string &text)
{
	lua_pushlstring(L, text.data(), text.size());
}

// Callbacks of one player.
bool callPlayerList(lua_State *L, const char *list, ServerActiveObject *player, CallbackRun run)
{
	bool result = false;
	// The lambda's own L hides the outer one, so every push lands on the state that the frame
	// hands in. The answer leaves through the captured `result`.
	scriptEntryFrame(L, "error: %s", [&](lua_State *L) {
		// A null player still pushes one value, nil, so the argument count of 1 below holds either
		// way.
		objectref_get_or_create(L, player);
		result = call_each(L, list, 1, run);
	});
	return result;
}

// Callbacks of a node edit: (pos, node, actor).
void callNodeList(lua_State *L, const char *list, v3s16 p, MapNode n, ServerActiveObject *actor)
{
	scriptEntryFrame(L, "error: %s", [&](lua_State *L) {
		// The push order is the parameter order the callbacks see, and the 3 passed to call_each
		// must match the number of pushes. A missing actor arrives as nil and keeps its place.
		push_v3s16(L, p);
		push_node(L, n, script_ndef(L));
		objectref_get_or_create(L, actor);
		call_each(L, list, 3, CallbackRun::ALL);
	});
}

// lua_cpcall passes a single pointer to the function it runs, so whatever fillCreative needs
// travels in this struct.
struct CreativeFill {
	Player *player;
};

int fillCreative(lua_State *L)
{
	const CreativeFill *fill = static_cast<const CreativeFill *>(lua_touserdata(L, 1));
	push_voxelund_table(L, "creative_inventory");
	// The -1 is the table pushed just above. The forced size keeps the list at 32 slots: of 40
	// strings the last 8 are ignored, while 5 strings leave 27 slots empty.
	inventory_set_list_from_table(L, &fill->player->inventory, "main", -1,
	                              get_server(L)->getGameDef(), 32);
	return 0;
}

} // namespace

void scriptapi_add_environment(lua_State *L, ServerEnvironment *env)
{
	infostream << "scriptapi_add_environment" << std::endl;
	scriptEntryFrame(L, "error: %s", [env](lua_State *L) {
		lua_getglobal(L, "voxelund");
		if (!lua_istable(L, -1))
			luaL_error(L, "voxelund is not a table");
		EnvRef::push(L, std::unique_ptr<EnvRef>(new EnvRef(env)));
		lua_setfield(L, -2, "env");
		// A light userdata is the bare pointer: Lua neither owns nor frees the environment through
		// it.
		lua_pushlightuserdata(L, env);
		lua_setfield(L, LUA_REGISTRYINDEX, REGISTRY_ENV);
		add_lua_abms(L, env);
	});
}

bool scriptapi_on_chat_message(lua_State *L, const std::string &name, const std::string &message)
{
	bool handled = false;
	scriptEntryFrame(L, "error: %s", [&](lua_State *L) {
		pushString(L, name);
		pushString(L, message);
		// The first callback that returns true ends the walk, so callbacks later in the list don't
		// see a message that was already handled.
		handled = call_each(L, "registered_on_chat_messages", 2, CallbackRun::UNTIL_TRUE);
	});
	return handled;
}

void scriptapi_on_newplayer(lua_State *L, ServerActiveObject *player)
{
	callPlayerList(L, "registered_on_newplayers", player, CallbackRun::ALL);
}

void scriptapi_on_dieplayer(lua_State *L, ServerActiveObject *player)
{
	callPlayerList(L, "registered_on_dieplayers", player, CallbackRun::ALL);
}

bool scriptapi_on_respawnplayer(lua_State *L, ServerActiveObject *player)
{
	// ALL runs the rest of the callbacks even after one returned true; the result still tells
	// whether at least one did.
	return callPlayerList(L, "registered_on_respawnplayers", player, CallbackRun::ALL);
}

void scriptapi_fill_creative_inventory(lua_State *L, Player *player)
{
	LuaStackRestorer restorer(L);
	// May live on this function's stack, since lua_cpcall has finished with the pointer when it
	// returns.
	CreativeFill fill{player};
	// On failure lua_cpcall leaves the error value on top, where -1 finds it; on success it leaves
	// nothing, as it discards results.
	if (lua_cpcall(L, adapted<fillCreative>, &fill) != 0)
		throw_script_error(L, "error: %s", luaErrorText(L, -1).c_str());
}

void scriptapi_environment_on_placenode(lua_State *L, v3s16 p, MapNode newnode,
                                        ServerActiveObject *placer)
{
	callNodeList(L, "registered_on_placenodes", p, newnode, placer);
}

void scriptapi_environment_on_dignode(lua_State *L, v3s16 p, MapNode oldnode,
                                      ServerActiveObject *digger)
{
	callNodeList(L, "registered_on_dignodes", p, oldnode, digger);
}

void scriptapi_environment_on_punchnode(lua_State *L, v3s16 p, MapNode node,
                                        ServerActiveObject *puncher)
{
	callNodeList(L, "registered_on_punchnodes", p, node, puncher);
}

void scriptapi_environment_on_generated(lua_State *L, v3s16 minp, v3s16 maxp)
{
	scriptEntryFrame(L, "error: %s", [&](lua_State *L) {
		// The corners go in as two separate tables, the minimum first, which makes the argument
		// count 2.
		push_v3s16(L, minp);
		push_v3s16(L, maxp);
		call_each(L, "registered_on_generateds", 2, CallbackRun::ALL);
	});
}
