// The game protocol shared by server and client: every command number with its channel,
// reliability and the shortest length its reader takes, and the encoders and decoders of
// every command's fields. Nobody writes or reads command bytes by hand.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "map/mapblock.h"
#include "map/mapnode.h"
#include "util/irrlichttypes.h"
#include "util/pointedthing.h"
#include "util/pointer.h"

// The command set's version; the client announces it in TOSERVER_INIT.
constexpr u16 PROTOCOL_VERSION = 6;
// The highest map block and node format; a client gets the smaller of its own and this.
constexpr u8 SER_FMT_VER_HIGHEST = MAPBLOCK_SER_VER_HIGHEST;
// A client whose version is not agreed yet.
constexpr u8 SER_FMT_VER_INVALID = 255;

// Fixed text fields of TOSERVER_INIT and TOSERVER_PASSWORD: the bytes on the wire; the
// text is at most one byte shorter and ends at the first zero byte.
constexpr u32 PLAYERNAME_SIZE = 20;
constexpr u32 PASSWORD_SIZE = 28;

// The only characters a player name may contain.
constexpr const char PLAYERNAME_ALLOWED_CHARS[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
// The only characters a texture name may contain (so no path separator can occur).
constexpr const char TEXTURENAME_ALLOWED_CHARS[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.";

// Channel 1 carries the map-block traffic; everything else uses channel 0.
constexpr u8 CHANNEL_DEFAULT = 0;
constexpr u8 CHANNEL_BLOCKS = 1;

enum ToServerCommand : u16 {
	TOSERVER_INIT = 0x10,
	TOSERVER_INIT2 = 0x11,
	TOSERVER_PLAYERPOS = 0x23,
	TOSERVER_GOTBLOCKS = 0x24,
	TOSERVER_DELETEDBLOCKS = 0x25,
	TOSERVER_CLICK_OBJECT = 0x27,  // obsolete
	TOSERVER_GROUND_ACTION = 0x28, // obsolete
	TOSERVER_RELEASE = 0x29,       // obsolete
	TOSERVER_SIGNTEXT = 0x30,      // obsolete
	TOSERVER_INVENTORY_ACTION = 0x31,
	TOSERVER_CHAT_MESSAGE = 0x32,
	TOSERVER_SIGNNODETEXT = 0x33,
	TOSERVER_CLICK_ACTIVEOBJECT = 0x34, // obsolete
	TOSERVER_DAMAGE = 0x35,
	TOSERVER_PASSWORD = 0x36,
	TOSERVER_PLAYERITEM = 0x37,
	TOSERVER_RESPAWN = 0x38,
	TOSERVER_INTERACT = 0x39,
	TOSERVER_REQUEST_TEXTURES = 0x40,
};

enum ToClientCommand : u16 {
	TOCLIENT_INIT = 0x10,
	TOCLIENT_BLOCKDATA = 0x20,
	TOCLIENT_ADDNODE = 0x21,
	TOCLIENT_REMOVENODE = 0x22,
	TOCLIENT_INVENTORY = 0x27,
	TOCLIENT_TIME_OF_DAY = 0x29,
	TOCLIENT_CHAT_MESSAGE = 0x30,
	TOCLIENT_ACTIVE_OBJECT_REMOVE_ADD = 0x31,
	TOCLIENT_ACTIVE_OBJECT_MESSAGES = 0x32,
	TOCLIENT_HP = 0x33,
	TOCLIENT_MOVE_PLAYER = 0x34,
	TOCLIENT_ACCESS_DENIED = 0x35,
	TOCLIENT_PLAYERITEM = 0x36,
	TOCLIENT_DEATHSCREEN = 0x37,
	TOCLIENT_TEXTURES = 0x38,
	TOCLIENT_TOOLDEF = 0x39,
	TOCLIENT_NODEDEF = 0x3a,
	TOCLIENT_CRAFTITEMDEF = 0x3b,
	TOCLIENT_ANNOUNCE_TEXTURES = 0x3c,
};

// One row of a direction's command table. Sizes count the whole command, number included.
struct CommandSpec {
	u16 command;
	const char *name;
	u8 channel;
	// TOCLIENT_ACTIVE_OBJECT_MESSAGES goes both ways; its sender chooses.
	bool reliable;
	u32 min_size;
	// The size must be exactly min_size (TOSERVER_PASSWORD).
	bool exact_size;
	// TOCLIENT_ADDNODE: the minimum grows by the node's length in the agreed version.
	bool plus_node_size;
	// Non-null for a number no longer handled: the info-log line it is dropped with.
	const char *obsolete_text;
};

// The row of a number, or null for a number the direction does not know.
const CommandSpec *findToServerCommand(u16 command);
const CommandSpec *findToClientCommand(u16 command);
// The row of a known command.
const CommandSpec &commandSpec(ToServerCommand command);
const CommandSpec &commandSpec(ToClientCommand command);

// Whether a reader takes a command of `size` bytes. False means "ignored": the command is
// dropped without a message, which is not an error. `ser_version` is the agreed version;
// a version above SER_FMT_VER_HIGHEST is never accepted for a node-carrying command.
bool commandSizeAccepted(const CommandSpec &spec, u32 size, u8 ser_version);

// The u16 number at the start of a command of at least 2 bytes.
u16 commandNumber(const u8 *data);

// Every decoder takes the whole received command (number included) and never reads past
// `size`. std::nullopt (or false) means the command is below its minimum and is ignored.
// A field that lies past the end throws SerializationError "<NAME>: data too short" (or the
// string reader's own text), so a command is dropped whole and never used shortened.

// Client to server.

struct ToServerInit {
	u8 ser_version = 0;
	std::string name;
	// Empty below 51 bytes.
	std::string password;
	// 0 below 53 bytes.
	u16 protocol_version = 0;
};

// World units and degrees, as the hundredths on the wire give them (yaw is not wrapped).
struct ToServerPlayerPos {
	v3f position;
	v3f speed;
	f32 pitch = 0;
	f32 yaw = 0;
};

struct ToServerSignNodeText {
	v3s16 position;
	std::string text;
};

struct ToServerPassword {
	std::string old_password;
	std::string new_password;
};

struct ToServerInteract {
	u8 action = 0;
	u16 item = 0;
	PointedThing pointed;
};

// The name is cut to 19 bytes and the password to 27; 53 bytes.
SharedBuffer<u8> encodeToServerInit(u8 ser_version, const std::string &name,
                                    const std::string &password, u16 protocol_version);
SharedBuffer<u8> encodeToServerInit2();
// Hundredths truncated toward zero; a value beyond the s32 range (or NaN) becomes the s32
// minimum.
SharedBuffer<u8> encodeToServerPlayerPos(const ToServerPlayerPos &fields);
// At most 255 positions (the count is a u8); more is a programming error.
SharedBuffer<u8> encodeToServerGotBlocks(const std::vector<v3s16> &blocks);
SharedBuffer<u8> encodeToServerDeletedBlocks(const std::vector<v3s16> &blocks);
SharedBuffer<u8> encodeToServerInventoryAction(const std::string &action_text);
// SerializationError "String too long for serializeString" above 65535 code units.
SharedBuffer<u8> encodeToServerChatMessage(const std::wstring &message);
// SerializationError "String too long for serializeString" above 65535 bytes.
SharedBuffer<u8> encodeToServerSignNodeText(const ToServerSignNodeText &fields);
SharedBuffer<u8> encodeToServerDamage(u8 damage);
// Each password cut to 27 bytes; 58 bytes.
SharedBuffer<u8> encodeToServerPassword(const ToServerPassword &fields);
SharedBuffer<u8> encodeToServerPlayerItem(u16 item);
SharedBuffer<u8> encodeToServerRespawn();
SharedBuffer<u8> encodeToServerInteract(const ToServerInteract &fields);
// SerializationError "String too long for serializeString" for a name above 65535 bytes;
// at most 65535 names.
SharedBuffer<u8> encodeToServerRequestTextures(const std::vector<std::string> &names);

std::optional<ToServerInit> decodeToServerInit(const u8 *data, u32 size);
std::optional<ToServerPlayerPos> decodeToServerPlayerPos(const u8 *data, u32 size);
// Calls `each` with the positions in order. Before position i the command must be at least
// 9 + 6i bytes, else con::InvalidIncomingDataException "GOTBLOCKS length is too short" (or
// "DELETEDBLOCKS ...") after the earlier positions were handed over. False: ignored.
bool decodeToServerGotBlocks(const u8 *data, u32 size, const std::function<void(v3s16)> &each);
bool decodeToServerDeletedBlocks(const u8 *data, u32 size, const std::function<void(v3s16)> &each);
// The bytes after the number, possibly empty.
std::string decodeToServerInventoryAction(const u8 *data, u32 size);
std::wstring decodeToServerChatMessage(const u8 *data, u32 size);
ToServerSignNodeText decodeToServerSignNodeText(const u8 *data, u32 size);
u8 decodeToServerDamage(const u8 *data, u32 size);
std::optional<ToServerPassword> decodeToServerPassword(const u8 *data, u32 size);
std::optional<u16> decodeToServerPlayerItem(const u8 *data, u32 size);
// The pointed thing's own errors ("unsupported PointedThing version", ...) pass through.
ToServerInteract decodeToServerInteract(const u8 *data, u32 size);
std::vector<std::string> decodeToServerRequestTextures(const u8 *data, u32 size);

// Server to client.

struct ToClientInit {
	u8 ser_version = 0;
	// (0, 220, 0) below 9 bytes.
	v3s16 player_node = v3s16(0, 220, 0);
	// Absent below 17 bytes.
	std::optional<u64> map_seed;
};

struct ToClientBlockData {
	v3s16 position;
	// The block serialised in the agreed version.
	std::string block;
};

struct ToClientAddNode {
	v3s16 position;
	MapNode node;
};

struct AddedObject {
	u16 id = 0;
	u8 type = 0;
	std::string init_data;
};

struct ToClientObjectRemoveAdd {
	std::vector<u16> removed;
	std::vector<AddedObject> added;
};

struct ObjectMessage {
	u16 id = 0;
	std::string data;
};

// World units and degrees.
struct ToClientMovePlayer {
	v3f position;
	f32 pitch = 0;
	f32 yaw = 0;
};

struct PlayerItem {
	u16 peer_id = 0;
	// The wielded item's text form; empty for none.
	std::string item;
};

struct ToClientDeathscreen {
	bool set_camera_point_target = false;
	v3f camera_point_target;
};

struct TextureFile {
	std::string name;
	std::string data;
};

struct ToClientTextures {
	u16 bunch_count = 0;
	u16 bunch_index = 0;
	std::vector<TextureFile> files;
};

struct AnnouncedTexture {
	std::string name;
	// base64 of the SHA-1 digest of the file.
	std::string sha1_digest;
};

SharedBuffer<u8> encodeToClientInit(u8 ser_version, v3s16 player_node, u64 map_seed);
// `block`: the bytes MapBlock::serialize wrote for the client's version.
SharedBuffer<u8> encodeToClientBlockData(v3s16 blockpos, const std::string &block);
// The node in `ser_version` (1, 2 or 3 bytes); VersionMismatchException above 21.
SharedBuffer<u8> encodeToClientAddNode(v3s16 p, const MapNode &node, u8 ser_version);
SharedBuffer<u8> encodeToClientRemoveNode(v3s16 p);
// `inventory`: the text Inventory::serialize wrote.
SharedBuffer<u8> encodeToClientInventory(const std::string &inventory);
// The TOCLIENT_TIME_OF_DAY encoder: 4 bytes.
SharedBuffer<u8> makePacketTimeOfDay(u16 time);
// Cut to 65535 code units; a character above U+FFFF is written as U+FFFD.
SharedBuffer<u8> encodeToClientChatMessage(const std::wstring &message);
// At most 65535 of each.
SharedBuffer<u8> encodeToClientObjectRemoveAdd(const ToClientObjectRemoveAdd &fields);
// SerializationError "String too long for serializeString" for a message above 65535 bytes.
SharedBuffer<u8> encodeToClientObjectMessages(const std::vector<ObjectMessage> &messages);
SharedBuffer<u8> encodeToClientHP(u8 hp);
SharedBuffer<u8> encodeToClientMovePlayer(const ToClientMovePlayer &fields);
// Cut to 65535 code units.
SharedBuffer<u8> encodeToClientAccessDenied(const std::wstring &reason);
// At most 65535 entries.
SharedBuffer<u8> encodeToClientPlayerItems(const std::vector<PlayerItem> &items);
// The flag byte is always 0: the server never aims the client's camera.
SharedBuffer<u8> encodeToClientDeathscreen(v3f camera_point_target);
SharedBuffer<u8> encodeToClientTextures(const ToClientTextures &fields);
// TOCLIENT_TOOLDEF, TOCLIENT_NODEDEF or TOCLIENT_CRAFTITEMDEF around the bytes the
// manager's serialisation wrote.
SharedBuffer<u8> encodeToClientDefinitions(ToClientCommand command, const std::string &definitions);
// At most 65535 entries.
SharedBuffer<u8> encodeToClientAnnounceTextures(const std::vector<AnnouncedTexture> &list);

std::optional<ToClientInit> decodeToClientInit(const u8 *data, u32 size);
std::optional<ToClientBlockData> decodeToClientBlockData(const u8 *data, u32 size);
// `ser_version` is the agreed version; ignored when the command is too short for it.
std::optional<ToClientAddNode> decodeToClientAddNode(const u8 *data, u32 size, u8 ser_version);
std::optional<v3s16> decodeToClientRemoveNode(const u8 *data, u32 size);
std::optional<std::string> decodeToClientInventory(const u8 *data, u32 size);
// The raw u16; the client takes it modulo 24000.
std::optional<u16> decodeToClientTimeOfDay(const u8 *data, u32 size);
std::wstring decodeToClientChatMessage(const u8 *data, u32 size);
ToClientObjectRemoveAdd decodeToClientObjectRemoveAdd(const u8 *data, u32 size);
// Calls `each` for every complete record in order; a record the end cuts short ends the
// loop without being handed over. Never throws.
void decodeToClientObjectMessages(const u8 *data, u32 size,
                                  const std::function<void(const ObjectMessage &)> &each);
u8 decodeToClientHP(const u8 *data, u32 size);
ToClientMovePlayer decodeToClientMovePlayer(const u8 *data, u32 size);
// "Unknown" below 4 bytes.
std::wstring decodeToClientAccessDenied(const u8 *data, u32 size);
std::vector<PlayerItem> decodeToClientPlayerItems(const u8 *data, u32 size);
ToClientDeathscreen decodeToClientDeathscreen(const u8 *data, u32 size);
// SerializationError "TOCLIENT_TEXTURES: too many files" when the decoded entries would
// cost more than four times the command's bytes (no real image is that small).
ToClientTextures decodeToClientTextures(const u8 *data, u32 size);
std::string decodeToClientDefinitions(const u8 *data, u32 size);
std::vector<AnnouncedTexture> decodeToClientAnnounceTextures(const u8 *data, u32 size);
