// The commands players type as chat lines beginning with "/": the splitting of such a line
// and one handler per command word, each checking the caller's privileges and returning
// the reply text with how it is to be delivered.
#pragma once

#include <string>
#include <vector>

#include "util/irrlichttypes.h"

class Player;
class Server;
class ServerEnvironment;

// Bits of ChatCommandContext::flags.
enum ChatReplyFlags : u32 {
	REPLY_TO_SENDER = 0x1,
	REPLY_TO_OTHERS = 0x2,
	REPLY_WITHOUT_PREFIX = 0x4,
};

// One command line; lives until its reply is delivered. Everything is borrowed.
struct ChatCommandContext {
	// The words split at every single space, the command word first.
	std::vector<std::wstring> parms;
	// Everything after the first space, unchanged ("" without a space).
	std::wstring paramstring;
	Server *server = nullptr;
	ServerEnvironment *env = nullptr;
	Player *player = nullptr;
	// The caller's privileges as Server::getPlayerPrivs gives them.
	u64 privs = 0;
	u32 flags = 0;
};

// For a chat line beginning with "/": fills `parms` and `paramstring` from what follows the
// "/" and a "#" right after it, and returns true. Any other line gives false and changes
// nothing.
bool splitChatCommandLine(const std::wstring &line, ChatCommandContext &context);

// Runs the command and returns its reply; sets `flags` (REPLY_TO_SENDER at least). Every
// refusal is a reply. The server's environment and connection mutexes must be held
// (ServerThread).
std::wstring runChatCommand(ChatCommandContext *context);
