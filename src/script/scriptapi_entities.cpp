// The entry points the environment, its objects and the item code call: object references,
// scripted entities, craft item callbacks and the global step. (The recording fake of the
// tests defines exactly these, so a test links either this file or the fake.)
#include <string>

#include "environment/luaentityproperties.h"
#include "environment/serverobject.h"
#include "script/scriptapi.h"
#include "script/scriptcallbacks.h"
#include "script/scriptconvert.h"
#include "script/scriptcore.h"
#include "script/scriptrefs.h"
#include "script/scriptregister.h"
#include "util/exceptions.h"
#include "util/log.h"

namespace
{

void pushString(lua_State *L, const std::string &text)
{
	// The length goes along so that entity state with zero bytes arrives whole. Lua makes its own
	// copy of the bytes.
	lua_pushlstring(L, text.data(), text.size());
}

// A format for throw_script_error holding `text` literally.
std::string literalFormat(const std::string &text)
{
	// Doubling each percent sign makes the formatter print one. The name "a%s" becomes "a%%s" and
	// prints as "a%s", instead of consuming the argument meant for the error message.
	std::string escaped;
	for (char c : text) {
		escaped += c;
		if (c == '%')
			escaped += '%';
	}
	return escaped;
}

// Empties the reference at `index` when it is one.
void clearObjectRef(lua_State *L, int index)
{
	ObjectRef *ref = to_objectref(L, index);
	if (ref != nullptr)
		ref->clearObject();
}

// Pushes voxelund.luaentities[id], which must be a table.
void pushLuaEntity(lua_State *L, u16 id)
{
	push_voxelund_table(L, "luaentities");
	lua_rawgeti(L, -1, id);
	// Takes luaentities out from under the entity, so that exactly one value is left for the
	// caller.
	lua_remove(L, -2);
	if (!lua_istable(L, -1))
		luaL_error(L, "voxelund.luaentities[%d] is a %s value, not an entity",
		           static_cast<int>(id), luaL_typename(L, -1));
}

// Pushes the entity's function `name` and the entity as `self`; false, pushing nothing, when
// the field is nil.
bool pushEntityMethod(lua_State *L, u16 id, const char *name)
{
	pushLuaEntity(L, id);
	const int entity = lua_gettop(L);
	// A plain get rather than a raw one, so functions the entity finds through its metatable count
	// as well as its own.
	lua_getfield(L, entity, name);
	if (lua_isnil(L, -1)) {
		lua_settop(L, entity - 1);
		return false;
	}
	if (!lua_isfunction(L, -1))
		luaL_error(L, "entity field %s is a %s value, not a function", name,
		           luaL_typename(L, -1));
	// The stack holds entity, function; the insert turns this into function, entity. The entity is
	// then the first argument, and callers push the rest and count it in lua_call.
	lua_insert(L, entity);
	return true;
}

// Pushes the craft item's callback; false (with an error line where that is a fault) when
// there is none.
bool pushCraftItemCallback(lua_State *L, const std::string &name, const char *callback)
{
	// Unlike pushEntityMethod, this does not restore the stack when it returns false, so the
	// caller should leave its frame then. On true the function is on top, with the tables still
	// below it.
	push_voxelund_table(L, "registered_craftitems");
	pushString(L, name);
	lua_gettable(L, -2);
	if (!lua_istable(L, -1)) {
		errorstream << "CraftItem name \"" << name << "\" not defined" << std::endl;
		return false;
	}
	lua_getfield(L, -1, callback);
	if (lua_isfunction(L, -1))
		return true;
	// A callback that is simply absent is normal and stays silent; only a value of the wrong type
	// is logged.
	if (!lua_isnil(L, -1))
		errorstream << "CraftItem name \"" << name << "\" callback \"" << callback
		            << " is not a function" << std::endl;
	return false;
}

// The three craft item entry points: the callback with (name, object, third argument).
template <typename PushThird>
bool callCraftItem(lua_State *L, const std::string &name, const char *callback,
                   ServerActiveObject *object, PushThird push_third, bool &callback_exists)
{
	bool result = false;
	callback_exists = false;
	scriptEntryFrame(L, "error: %s", [&](lua_State *L) {
		if (!pushCraftItemCallback(L, name, callback))
			return;
		// Set before the arguments and the call, so the caller sees true even when the callback
		// fails and the error leaves as an exception.
		callback_exists = true;
		pushString(L, name);
		objectref_get_or_create(L, object);
		push_third(L);
		lua_call(L, 3, 1);
		// Lua truth applies: anything but nil and false counts as true, so a callback returning 0
		// also reports true.
		result = lua_toboolean(L, -1);
	});
	return result;
}

// Takes each field only if it has a usable type and otherwise leaves the member of `prop` alone.
// The caller therefore has to pass a record that already holds the values to keep.
void readProperties(lua_State *L, int entity, LuaEntityProperties *prop)
{
	lua_getfield(L, entity, "physical");
	// The type test separates an absent field from an explicit false, which lua_toboolean alone
	// would merge.
	if (lua_isboolean(L, -1))
		prop->physical = lua_toboolean(L, -1);
	lua_pop(L, 1);
	get_float_field(L, entity, "weight", prop->weight);
	lua_getfield(L, entity, "collisionbox");
	if (lua_istable(L, -1))
		prop->collisionbox = read_box(L, -1, 1.0f);
	lua_pop(L, 1);
	get_string_field(L, entity, "visual", prop->visual);
	lua_getfield(L, entity, "visual_size");
	if (lua_istable(L, -1))
		prop->visual_size = read_v2f(L, -1);
	lua_pop(L, 1);
	lua_getfield(L, entity, "textures");
	const int textures = lua_gettop(L);
	if (lua_istable(L, textures)) {
		// A textures table replaces the old list as a whole, so an empty table leaves no textures.
		prop->textures.clear();
		lua_pushnil(L);
		while (lua_next(L, textures) != 0) {
			// Compares the exact type, so a number is not taken as text here. Entries that are not
			// strings become empty names instead of being skipped, which keeps the number of
			// entries.
			const bool text = lua_type(L, -1) == LUA_TSTRING;
			prop->textures.push_back(
			    text ? std::string(lua_tostring(L, -1), lua_strlen(L, -1))
			         : std::string());
			lua_pop(L, 1);
		}
	}
	lua_settop(L, textures - 1);
	// Both fields are read the same way; each pair joins a field name with the member of `prop` it
	// fills.
	for (auto field :
	     {std::make_pair("spritediv", &prop->spritediv),
	      std::make_pair("initial_sprite_basepos", &prop->initial_sprite_basepos)}) {
		lua_getfield(L, entity, field.first);
		if (lua_istable(L, -1))
			*field.second = read_v2s16(L, -1);
		lua_pop(L, 1);
	}
}

} // namespace

bool scriptapi_craftitem_on_place_on_ground(lua_State *L, const std::string &name,
                                            ServerActiveObject *placer, v3f pos,
                                            bool &callback_exists)
{
	// One node is ten world units, so a world coordinate of 25 reaches the script as 2.5.
	return callCraftItem(
	    L, name, "on_place_on_ground", placer, [pos](lua_State *L) { push_v3f(L, pos * 0.1f); },
	    callback_exists);
}

bool scriptapi_craftitem_on_drop(lua_State *L, const std::string &name, ServerActiveObject *dropper,
                                 v3f pos, bool &callback_exists)
{
	return callCraftItem(
	    L, name, "on_drop", dropper, [pos](lua_State *L) { push_v3f(L, pos * 0.1f); },
	    callback_exists);
}

bool scriptapi_craftitem_on_use(lua_State *L, const std::string &name, ServerActiveObject *user,
                                const PointedThing &pointed, bool &callback_exists)
{
	// Capturing by reference works because the function runs inside callCraftItem, before
	// `pointed` can go out of scope.
	return callCraftItem(
	    L, name, "on_use", user, [&pointed](lua_State *L) { push_pointed_thing(L, pointed); },
	    callback_exists);
}

void scriptapi_environment_step(lua_State *L, f32 dtime)
{
	scriptEntryFrame(L, "error: %s", [dtime](lua_State *L) {
		lua_pushnumber(L, dtime);
		// The 1 counts the step time pushed just before.
		call_each(L, "registered_globalsteps", 1, CallbackRun::ALL);
	});
}

void scriptapi_add_object_reference(lua_State *L, ServerActiveObject *cobj)
{
	// A script error is logged and goes no further, so the caller carries on without learning that
	// the reference is missing.
	try {
		scriptEntryFrame(L, "error: %s", [cobj](lua_State *L) {
			ObjectRef::push(L, std::unique_ptr<ObjectRef>(new ObjectRef(cobj)));
			// The same reference goes into two tables: the registry's own and the script-visible
			// object_refs. lua_rawseti pops what it stores, hence a copy for each.
			const int ref = lua_gettop(L);
			push_objectref_registry(L);
			lua_pushvalue(L, ref);
			lua_rawseti(L, -2, cobj->getId());
			push_voxelund_table(L, "object_refs");
			lua_pushvalue(L, ref);
			lua_rawseti(L, -2, cobj->getId());
		});
	} catch (const LuaError &e) {
		errorstream << "scriptapi_add_object_reference: id=" << cobj->getId() << ": "
		            << e.what() << std::endl;
	}
}

void scriptapi_rm_object_reference(lua_State *L, ServerActiveObject *cobj)
{
	// Errors are only logged, so trouble in the scripts' tables does not interrupt the removal of
	// the object.
	try {
		scriptEntryFrame(L, "error: %s", [cobj](lua_State *L) {
			// The registry first: it empties the reference even when the scripts
			// broke their own table.
			push_objectref_registry(L);
			lua_rawgeti(L, -1, cobj->getId());
			// Deleting the table entry would not be enough, because a script may keep the
			// reference in a variable of its own. Emptying it first cuts that copy off from the
			// object too.
			clearObjectRef(L, -1);
			lua_pop(L, 1);
			lua_pushnil(L);
			lua_rawseti(L, -2, cobj->getId());
			push_voxelund_table(L, "object_refs");
			lua_rawgeti(L, -1, cobj->getId());
			// Normally this is the reference just emptied. It differs when a script has put
			// another one under this id, and that one is emptied as well.
			clearObjectRef(L, -1);
			lua_pop(L, 1);
			lua_pushnil(L);
			lua_rawseti(L, -2, cobj->getId());
		});
	} catch (const LuaError &e) {
		errorstream << "scriptapi_rm_object_reference: id=" << cobj->getId() << ": "
		            << e.what() << std::endl;
	}
}

bool scriptapi_luaentity_add(lua_State *L, u16 id, const std::string &name,
                             const std::string &staticdata)
{
	infostream << "scriptapi_luaentity_add: id=" << id << " name=\"" << name << "\""
	           << std::endl;
	bool registered = false;
	// The name becomes part of a format, so its percent signs must be escaped. The string is a
	// local because the frame below uses its characters through a plain pointer.
	const std::string format =
	    "error running function " + literalFormat(name) + ":on_activate: %s\n";
	scriptEntryFrame(L, format.c_str(), [&](lua_State *L) {
		push_voxelund_table(L, "registered_entities");
		pushString(L, name);
		lua_gettable(L, -2);
		if (!lua_istable(L, -1)) {
			errorstream << "LuaEntity name \"" << name << "\" not defined" << std::endl;
			return;
		}
		const int def = lua_gettop(L);
		lua_newtable(L);
		const int entity = lua_gettop(L);
		lua_pushvalue(L, def);
		// The entity starts as an empty table with the definition as its metatable. Values a
		// script assigns land in this entity and leave the shared definition as it was.
		lua_setmetatable(L, entity);
		push_voxelund_table(L, "object_refs");
		lua_rawgeti(L, -1, id);
		// Requires scriptapi_add_object_reference to have run for this id. That function only logs
		// its errors, so a failure there shows up here.
		if (to_objectref(L, -1) == nullptr)
			luaL_error(L, "voxelund.object_refs[%d] is not an ObjectRef",
			           static_cast<int>(id));
		lua_setfield(L, entity, "object");
		// The entity is stored under its id before on_activate runs, so the callback can already
		// find it there. An error in the callback does not take the entry out again.
		push_voxelund_table(L, "luaentities");
		lua_pushvalue(L, entity);
		lua_rawseti(L, -2, id);
		registered = true;
		lua_getfield(L, entity, "on_activate");
		// A definition without on_activate is complete: the function still returns true.
		if (lua_isnil(L, -1))
			return;
		luaL_checktype(L, -1, LUA_TFUNCTION);
		lua_pushvalue(L, entity);
		pushString(L, staticdata);
		lua_call(L, 2, 0);
	});
	return registered;
}

void scriptapi_luaentity_rm(lua_State *L, u16 id)
{
	infostream << "scriptapi_luaentity_rm: id=" << id << std::endl;
	scriptEntryFrame(L, "error: %s", [id](lua_State *L) {
		push_voxelund_table(L, "luaentities");
		lua_pushnil(L);
		// Storing nil drops the table's hold on the entity; for an id that is not present it
		// changes nothing. The object reference is handled separately by
		// scriptapi_rm_object_reference.
		lua_rawseti(L, -2, id);
	});
}

std::string scriptapi_luaentity_get_staticdata(lua_State *L, u16 id)
{
	infostream << "scriptapi_luaentity_get_staticdata: id=" << id << std::endl;
	std::string state;
	scriptEntryFrame(L, "error running function get_staticdata: %s\n", [&](lua_State *L) {
		if (!pushEntityMethod(L, id, "get_staticdata"))
			return;
		lua_call(L, 1, 1);
		// A number is accepted and becomes its text. Any other result, such as nil or a table,
		// leaves the state empty.
		if (lua_isstring(L, -1))
			state.assign(lua_tostring(L, -1), lua_strlen(L, -1));
	});
	return state;
}

void scriptapi_luaentity_get_properties(lua_State *L, u16 id, LuaEntityProperties *prop)
{
	infostream << "scriptapi_luaentity_get_properties: id=" << id << std::endl;
	// Read into a copy: a failure half-way leaves the record as it was.
	LuaEntityProperties read = *prop;
	scriptEntryFrame(L, "error: %s", [&](lua_State *L) {
		pushLuaEntity(L, id);
		// The index is absolute, since readProperties pushes fields on top of the entity while it
		// reads.
		readProperties(L, lua_gettop(L), &read);
	});
	*prop = read;
}

void scriptapi_luaentity_step(lua_State *L, u16 id, f32 dtime)
{
	scriptEntryFrame(L, "error running function 'on_step': %s\n", [&](lua_State *L) {
		// An entity without on_step is skipped without an error, while a field of another type
		// raises one.
		if (!pushEntityMethod(L, id, "on_step"))
			return;
		lua_pushnumber(L, dtime);
		// The 2 counts the entity, pushed by pushEntityMethod, and the step time.
		lua_call(L, 2, 0);
	});
}

void scriptapi_luaentity_punch(lua_State *L, u16 id, ServerActiveObject *puncher,
                               f32 time_from_last_punch)
{
	scriptEntryFrame(L, "error running function 'on_punch': %s\n", [&](lua_State *L) {
		if (!pushEntityMethod(L, id, "on_punch"))
			return;
		// Arguments must follow pushEntityMethod directly, as the function and `self` are already
		// in place below them.
		objectref_get_or_create(L, puncher);
		lua_pushnumber(L, time_from_last_punch);
		lua_call(L, 3, 0);
	});
}

void scriptapi_luaentity_rightclick(lua_State *L, u16 id, ServerActiveObject *clicker)
{
	scriptEntryFrame(L, "error running function 'on_rightclick': %s\n", [&](lua_State *L) {
		if (!pushEntityMethod(L, id, "on_rightclick"))
			return;
		objectref_get_or_create(L, clicker);
		// Passes the entity and the clicker; a return value is not asked for, so the callback
		// cannot report anything back.
		lua_call(L, 2, 0);
	});
}
