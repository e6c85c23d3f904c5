// What a mod hands the registration functions, on hostile input: the input encodes one
// call (which function, then a definition table of known field names and values of any
// Lua type, nested one level). A call may be refused with a Lua error; nothing may crash,
// and a registered node's record must be readable from its wire form.
#include <sstream>

#include <lua.hpp>

#include "content/nodedef.h"
#include "script/scriptapi.h"
#include "script/scriptcore.h"
#include "support/fakescriptserver.h"
#include "support/fuzztarget.h"
#include "util/exceptions.h"

namespace
{

const char *const FUNCTIONS[] = {
    "register_node",   "register_tool", "register_craftitem",       "register_craft",
    "register_entity", "register_abm",  "register_nodedef_defaults"};

const char *const FIELDS[] = {
    "drawtype",
    "visual_scale",
    "tile_images",
    "inventory_image",
    "special_materials",
    "alpha",
    "post_effect_color",
    "paramtype",
    "light_propagates",
    "walkable",
    "dug_item",
    "extra_dug_item_rarity",
    "liquidtype",
    "liquid_viscosity",
    "light_source",
    "damage_per_second",
    "selection_box",
    "material",
    "type",
    "fixed",
    "wall_top",
    "diggability",
    "image",
    "backface_culling",
    "basetime",
    "dt_weight",
    "on_drop",
    "on_use",
    "usable",
    "dropcount",
    "stack_max",
    "output",
    "recipe",
    "nodenames",
    "neighbors",
    "interval",
    "chance",
    "a",
    "x",
    "__index",
};
constexpr size_t FIELD_COUNT = sizeof(FIELDS) / sizeof(FIELDS[0]);

enum ValueKind : u8 { NIL, FALSE, TRUE, NUMBER, STRING, TABLE, FUNCTION, KIND_COUNT };

// Reads the input front to back; past its end every byte reads 0.
class Reader
{
public:
	explicit Reader(const std::string &input) : m_input(input) {}
	u8 byte() { return m_pos < m_input.size() ? static_cast<u8>(m_input[m_pos++]) : 0; }
	bool done() const { return m_pos >= m_input.size(); }
	std::string text(size_t length)
	{
		std::string out = m_input.substr(std::min(m_pos, m_input.size()), length);
		m_pos += length;
		return out;
	}

private:
	const std::string &m_input;
	size_t m_pos = 0;
};

void pushValue(lua_State *L, Reader &in, int depth);

// Up to 8 fields: a key (a field name, or a list index when the byte is high) and a value.
void pushTable(lua_State *L, Reader &in, int depth)
{
	lua_newtable(L);
	const int count = in.byte() % 9;
	for (int i = 0; i < count && !in.done(); i++) {
		const u8 key = in.byte();
		if (key >= 0x80)
			lua_pushinteger(L, key - 0x7f);
		else
			lua_pushstring(L, FIELDS[key % FIELD_COUNT]);
		pushValue(L, in, depth + 1);
		lua_settable(L, -3);
	}
}

void pushValue(lua_State *L, Reader &in, int depth)
{
	switch (in.byte() % KIND_COUNT) {
	case FALSE:
		lua_pushboolean(L, 0);
		return;
	case TRUE:
		lua_pushboolean(L, 1);
		return;
	case NUMBER:
		lua_pushnumber(L, static_cast<s8>(in.byte()) * 37.5 + in.byte() / 256.0);
		return;
	case STRING: {
		const std::string text = in.text(in.byte() % 32);
		lua_pushlstring(L, text.data(), text.size());
		return;
	}
	case TABLE:
		if (depth < 2) {
			pushTable(L, in, depth);
			return;
		}
		break;
	case FUNCTION:
		lua_getglobal(L, "tostring");
		return;
	}
	lua_pushnil(L);
}

// voxelund[function](name, definition), or (definition) for the one-argument functions.
int callRegistration(lua_State *L)
{
	Reader &in = *static_cast<Reader *>(lua_touserdata(L, 1));
	const char *function = FUNCTIONS[in.byte() % (sizeof(FUNCTIONS) / sizeof(FUNCTIONS[0]))];
	lua_getglobal(L, "voxelund");
	lua_getfield(L, -1, function);
	const std::string name(function);
	const bool named = name != "register_craft" && name != "register_abm" &&
	                   name != "register_nodedef_defaults";
	if (named)
		lua_pushstring(L, ":fuzzed");
	pushTable(L, in, 0);
	lua_call(L, named ? 2 : 1, 0);
	return 0;
}

void checkNodeWireForm(FakeScriptServer &server)
{
	const ContentFeatures &f = server.gamedef.ndef->get("fuzzed");
	if (f.name != "fuzzed")
		return;
	std::ostringstream os(std::ios::binary);
	f.serialize(os);
	ContentFeatures back;
	std::istringstream is(os.str(), std::ios::binary);
	try {
		back.deSerialize(is);
	} catch (const SerializationError &) {
		fuzzCheck(false, "a registered node's wire form cannot be read back");
	}
	fuzzCheck(back.name == f.name && back.drawtype == f.drawtype && back.alpha == f.alpha,
	          "a registered node changed through its wire form");
}

// Encodes a call the way the reader decodes it: function, then the definition's fields.
struct FieldSeed {
	u8 key;
	std::string value; // encoded value bytes
};

std::string encode(u8 function, const std::vector<FieldSeed> &fields)
{
	std::string out(1, static_cast<char>(function));
	out += static_cast<char>(fields.size());
	for (const FieldSeed &field : fields) {
		out += static_cast<char>(field.key);
		out += field.value;
	}
	return out;
}

u8 fieldKey(const std::string &name)
{
	for (size_t i = 0; i < FIELD_COUNT; i++)
		if (name == FIELDS[i])
			return static_cast<u8>(i);
	std::abort();
}

std::string stringValue(const std::string &text)
{
	return std::string(1, STRING) + static_cast<char>(text.size()) + text;
}

std::string numberValue(s8 whole)
{
	return std::string(1, NUMBER) + static_cast<char>(whole) + '\0';
}

// A list of up to eight encoded values.
std::string listValue(const std::vector<std::string> &values)
{
	std::string out(1, TABLE);
	out += static_cast<char>(values.size());
	for (size_t i = 0; i < values.size(); i++) {
		out += static_cast<char>(0x80 + i);
		out += values[i];
	}
	return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string input = fuzzInput(data, size);
	// Its definition managers are large: one serves every input, under the same names.
	static FakeScriptServer server;
	server.craftdef.clear();
	LuaStatePtr state = createLuaState();
	lua_State *L = state.get();
	scriptapi_export(L, &server);
	Reader in(input);
	{
		CurrentModNameScope scope(L, "fuzz");
		if (lua_cpcall(L, adapted<callRegistration>, &in) != 0)
			fuzzCheck(lua_isstring(L, -1), "a refused registration left no message");
	}
	checkNodeWireForm(server);
	return 0;
}

std::vector<std::string> fuzzSeeds()
{
	const std::string tiles = listValue({stringValue("stone.png"), stringValue("mud.png")});
	const std::string box = listValue({numberValue(-1), numberValue(-1), numberValue(-1),
	                                   numberValue(1), numberValue(0), numberValue(1)});
	std::string selection(1, TABLE);
	selection += '\2';
	selection += static_cast<char>(fieldKey("type")) + stringValue("fixed");
	selection += static_cast<char>(fieldKey("fixed")) + box;
	return {
	    encode(0, {{fieldKey("tile_images"), tiles},
	               {fieldKey("paramtype"), stringValue("mineral")},
	               {fieldKey("alpha"), numberValue(8)},
	               {fieldKey("selection_box"), selection}}),
	    encode(0, {{fieldKey("special_materials"),
	                listValue({listValue({}), numberValue(5), listValue({})})},
	               {fieldKey("liquidtype"), stringValue("source")}}),
	    encode(1, {{fieldKey("image"), stringValue("pick.png")},
	               {fieldKey("basetime"), numberValue(1)}}),
	    encode(2, {{fieldKey("on_drop"), std::string(1, FUNCTION)},
	               {fieldKey("dropcount"), numberValue(5)}}),
	    encode(3, {{fieldKey("output"), stringValue("node \"stone\" 1")},
	               {fieldKey("recipe"),
	                listValue({listValue({stringValue("a")}),
	                           listValue({stringValue("a"), stringValue("b")})})}}),
	    encode(5, {{fieldKey("nodenames"), listValue({stringValue("stone")})},
	               {fieldKey("interval"), numberValue(2)}}),
	};
}
