// What a mod hands the item stack and inventory methods, on hostile input: each line of the
// input is one call, its first byte picking the method and the rest giving its text (an
// item string, a list entry or a number). A call may be refused with a Lua error; nothing
// may crash, and the inventory must stay within its limits and readable from its text.
#include <sstream>

#include <lua.hpp>

#include "content/inventory.h"
#include "script/scriptapi.h"
#include "script/scriptcore.h"
#include "support/fakescriptserver.h"
#include "support/fuzztarget.h"

namespace
{

enum Op : u8 {
	NEW_STACK,       // s = ItemStack(text)
	PUT_STACKSTRING, // s:put_stackstring(text)
	TAKE_ITEM,       // s:take_item()
	AUTOINSERT,      // inv:autoinsert_stackstring(text before the first space, the rest)
	SET_SIZE,        // inv:set_size("main", tonumber(text))
	SET_STACK,       // inv:set_stack("main", tonumber(text), s)
	SET_LIST,        // inv:set_list("main", {text, text})
	GET_STACK,       // s = inv:get_stack("main", tonumber(text))
	OP_COUNT
};

const char *const METHODS[] = {nullptr,    "put_stackstring", "take_item", "autoinsert_stackstring",
                               "set_size", "set_stack",       "set_list",  "get_stack"};

struct Call {
	Op op;
	std::string text;
};

void pushText(lua_State *L, const std::string &text)
{
	lua_pushlstring(L, text.data(), text.size());
}

void pushNumber(lua_State *L, const std::string &text)
{
	pushText(L, text);
	lua_Number n = lua_tonumber(L, -1);
	lua_pop(L, 1);
	lua_pushnumber(L, n);
}

// Globals "s" (the stack) and "inv" stay between calls.
int runCall(lua_State *L)
{
	const Call &call = *static_cast<const Call *>(lua_touserdata(L, 1));
	lua_settop(L, 0);
	if (call.op == NEW_STACK) {
		lua_getglobal(L, "ItemStack");
		pushText(L, call.text);
		lua_call(L, 1, 1);
		lua_setglobal(L, "s");
		return 0;
	}
	const bool on_stack = call.op == PUT_STACKSTRING || call.op == TAKE_ITEM;
	lua_getglobal(L, on_stack ? "s" : "inv");
	lua_getfield(L, 1, METHODS[call.op]);
	lua_pushvalue(L, 1);
	int nargs = 1;
	if (call.op == AUTOINSERT) {
		const size_t space = call.text.find(' ');
		pushText(L, call.text.substr(0, space));
		pushText(L, space == std::string::npos ? "" : call.text.substr(space + 1));
		nargs = 3;
	} else if (call.op == PUT_STACKSTRING) {
		pushText(L, call.text);
		nargs = 2;
	} else if (call.op != TAKE_ITEM) {
		lua_pushstring(L, "main");
		nargs = 2;
	}
	if (call.op == SET_SIZE || call.op == SET_STACK || call.op == GET_STACK) {
		pushNumber(L, call.text);
		nargs++;
	}
	if (call.op == SET_STACK) {
		lua_getglobal(L, "s");
		nargs++;
	}
	if (call.op == SET_LIST) {
		lua_createtable(L, 2, 0);
		for (int i = 1; i <= 2; i++) {
			pushText(L, call.text);
			lua_rawseti(L, -2, i);
		}
		nargs++;
	}
	lua_call(L, nargs, 1);
	if (call.op == GET_STACK)
		lua_setglobal(L, "s");
	return 0;
}

std::vector<Call> parseCalls(const std::string &input)
{
	std::vector<Call> calls;
	std::istringstream is(input);
	std::string line;
	while (calls.size() < 64 && std::getline(is, line)) {
		if (line.empty())
			continue;
		calls.push_back(
		    {static_cast<Op>(static_cast<u8>(line[0]) % OP_COUNT), line.substr(1)});
	}
	return calls;
}

void checkInventory(FakeScriptServer &server, Inventory &inv)
{
	u64 slots = 0;
	for (u32 i = 0; i < inv.getListCount(); i++)
		slots += inv.getListAt(i)->getSize();
	fuzzCheck(slots <= INVENTORY_SLOTS_MAX, "an inventory beyond its slot limit");
	std::ostringstream os(std::ios::binary);
	inv.serialize(os);
	std::istringstream is(os.str(), std::ios::binary);
	Inventory back;
	try {
		back.deSerialize(is, &server.gamedef);
	} catch (const std::exception &) {
		fuzzCheck(false, "an inventory a script changed cannot be read back");
	}
}

std::string line(Op op, const std::string &text)
{
	return std::string(1, static_cast<char>(op)) + text + "\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	FakeScriptServer server;
	Inventory &inv = server.inventories.players["p"];
	inv.addList("main", 32);
	inv.addList("craft", 9);
	LuaStatePtr state = createLuaState();
	lua_State *L = state.get();
	scriptapi_export(L, &server);
	if (luaL_dostring(L, "s = ItemStack() inv = voxelund.get_inventory({type = 'player', "
	                     "name = 'p'})") != 0)
		std::abort();
	for (const Call &call : parseCalls(fuzzInput(data, size))) {
		if (lua_cpcall(L, adapted<runCall>, const_cast<Call *>(&call)) != 0) {
			fuzzCheck(lua_isstring(L, -1), "a refused call left no message");
			lua_pop(L, 1);
		}
		checkInventory(server, inv);
	}
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	return {
	    line(NEW_STACK, "node \"dirt\" 5") + line(PUT_STACKSTRING, "node \"dirt\" 1") +
	        line(SET_STACK, "1") + line(AUTOINSERT, "main node \"stone\" 99") +
	        line(GET_STACK, "1") + line(TAKE_ITEM, ""),
	    line(SET_SIZE, "4096") + line(SET_LIST, "tool \"pick\" 300") + line(SET_SIZE, "-1") +
	        line(AUTOINSERT, "craft craft \"apple\" 3"),
	    line(NEW_STACK, "tool \"pick\" 0") + line(PUT_STACKSTRING, "bogus") +
	        line(SET_STACK, "33") + line(SET_LIST, "") + line(SET_SIZE, "0"),
	};
}
