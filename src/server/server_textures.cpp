// The mods' texture files: the table of names and digests made at start-up, its
// announcement to a joining client and the files it asks for, sent in bunches.
#include "server/server.h"

#include <fstream>

#include "server/protocol.h"
#include "util/base64.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/filesys.h"
#include "util/log.h"
#include "util/logescape.h"
#include "util/sha1.h"
#include "util/string.h"

namespace
{

constexpr size_t TEXTURE_READ_CHUNK = 1024;
// A bunch is closed once it has counted this many bytes.
constexpr u64 TEXTURE_BUNCH_BYTES = 5000;
// Larger files are never offered, so that a bunch (at most one such file beyond the bunch
// limit) always fits one message.
constexpr u64 TEXTURE_FILE_MAX = 8 * 1024 * 1024;

// Each value but OK gets its own error line in the callers, which then skip the file. `data` may
// already hold part of it.
enum class ReadResult { OK, OPEN_FAILED, READ_FAILED, TOO_LARGE };

// The whole file into `data` in chunks, each chunk's length added to `counted`. Stops
// with TOO_LARGE as soon as more than TEXTURE_FILE_MAX bytes were read.
ReadResult readTextureFile(const std::string &path, std::string &data, u64 &counted)
{
	std::ifstream is(path, std::ios::binary);
	if (!is.good())
		return ReadResult::OPEN_FAILED;
	char buf[TEXTURE_READ_CHUNK];
	for (;;) {
		// A short last chunk sets failbit along with eofbit, so gcount() tells what really
		// arrived: a 2500-byte file comes in as 1024, 1024 and 452 bytes.
		is.read(buf, sizeof(buf));
		const std::streamsize n = is.gcount();
		counted += static_cast<u64>(n);
		data.append(buf, static_cast<size_t>(n));
		// A file of exactly 8388608 bytes still passes. As the test follows each chunk, `data`
		// grows at most 1024 bytes past the limit.
		if (data.size() > TEXTURE_FILE_MAX)
			return ReadResult::TOO_LARGE;
		// Must come before the good() test, which is also false at a normal end of file and would
		// turn it into READ_FAILED.
		if (is.eof())
			return ReadResult::OK;
		if (!is.good())
			return ReadResult::READ_FAILED;
	}
}

// For names and paths in error lines: a requested name is text the client chose, so it is escaped
// before the quotes go round it.
std::string quoted(const std::string &text)
{
	return "\"" + escapeLogField(text) + "\"";
}

std::string sha1Base64(const std::string &data)
{
	SHA1 sha1;
	sha1.addBytes(data.data(), data.size());
	const Sha1Digest digest = sha1.getDigest();
	return base64Encode(digest.data(), digest.size());
}

} // namespace

// Goes through the mods in the order of m_mods. When two mods have a texture of the same name, the
// later one replaces the earlier entry.
void Server::PrepareTextures()
{
	DebugStackScope stack("Server::PrepareTextures");
	infostream << "Server::PrepareTextures(): Calculate sha1 sums of textures" << std::endl;
	for (const ModSpec &mod : m_mods) {
		const std::string dir = mod.path + DIR_DELIM + "textures";
		if (!fs::pathExists(dir))
			continue;
		for (const fs::DirEntry &entry : fs::listDirectory(dir))
			if (!entry.dir)
				addTextureFile(dir, entry.name);
	}
}

void Server::addTextureFile(const std::string &dir, const std::string &name)
{
	// Checked before the name is joined to a path or becomes a key of m_textures.
	if (!allCharsAllowed(name, TEXTURENAME_ALLOWED_CHARS)) {
		errorstream << "Server: ignoring illegal texture name: " << quoted(name)
		            << std::endl;
		return;
	}
	const std::string path = dir + DIR_DELIM + name;
	std::string data;
	u64 counted = 0;
	switch (readTextureFile(path, data, counted)) {
	case ReadResult::OPEN_FAILED:
		errorstream << "Server::PrepareTextures(): Could not open " << quoted(name)
		            << " for reading" << std::endl;
		return;
	case ReadResult::READ_FAILED:
		errorstream << "Server::PrepareTextures(): Failed to read " << quoted(name)
		            << std::endl;
		return;
	case ReadResult::TOO_LARGE:
		errorstream << "Server::PrepareTextures(): File too large: " << quoted(path)
		            << std::endl;
		return;
	case ReadResult::OK:
		break;
	}
	// An empty file reads as OK with no bytes, so it has to be refused separately.
	if (data.empty()) {
		errorstream << "Server::PrepareTextures(): Empty file " << quoted(path)
		            << std::endl;
		return;
	}
	// Only the path and the digest are kept; the bytes are read from disk again when a client asks
	// for them.
	m_textures[name] = TextureFileInfo{path, sha1Base64(data)};
	infostream << "Server::PrepareTextures(): added sha1 for " << name << std::endl;
}

void Server::SendTextureAnnouncement(u16 peer_id)
{
	DebugStackScope stack("Server::SendTextureAnnouncement");
	infostream << "Server::SendTextureAnnouncement()" << std::endl;
	std::vector<AnnouncedTexture> list;
	for (const auto &entry : m_textures)
		list.push_back(AnnouncedTexture{entry.first, entry.second.sha1_digest});
	infostream << "Server::SendTextureAnnouncement(): Send to client" << std::endl;
	m_con.Send(peer_id, CHANNEL_DEFAULT, encodeToClientAnnounceTextures(list), true);
}

// Looks up and reads the requested files, groups them into bunches by size, then sends one message
// per bunch. A request that fails is logged and left out, and the others still go.
void Server::SendTexturesRequested(u16 peer_id, const std::vector<TextureRequest> &requests)
{
	DebugStackScope stack("Server::SendTexturesRequested");
	infostream << "Server::SendTexturesRequested(): Sending textures to client" << std::endl;
	// One bunch exists from the start, so back() is valid. If no file can be sent, the client
	// still gets one message, with no files in it.
	std::vector<std::vector<SendableTexture>> bunches(1);
	u64 counted = 0;
	for (const TextureRequest &request : requests) {
		// The request supplies only a key. The path comes from the table, so a name that was not
		// entered there opens no file.
		auto it = m_textures.find(request.name);
		if (it == m_textures.end()) {
			errorstream << "Server::SendTexturesRequested(): Client asked for "
			            << "unknown texture " << quoted(request.name) << std::endl;
			continue;
		}
		const std::string &path = it->second.path;
		std::string data;
		switch (readTextureFile(path, data, counted)) {
		case ReadResult::OPEN_FAILED:
			errorstream << "Server::SendTexturesRequested(): Could not open "
			            << quoted(path) << " for reading" << std::endl;
			// Inside the switch, `continue` goes on to the next request, while the `break` under
			// OK leaves only the switch.
			continue;
		case ReadResult::READ_FAILED:
			errorstream << "Server::SendTexturesRequested(): Failed to read "
			            << quoted(request.name) << std::endl;
			continue;
		case ReadResult::TOO_LARGE:
			errorstream
			    << "Server::SendTexturesRequested(): File too large: " << quoted(path)
			    << std::endl;
			continue;
		case ReadResult::OK:
			break;
		}
		bunches.back().push_back(SendableTexture{request.name, path, std::move(data)});
		// Tested after the file is added, so a file is never split. Files of 3000, 2500 and 100
		// bytes: the count reaches 5500 at the second and closes the bunch, and the third starts a
		// new one. If the last file closes a bunch, an empty one follows.
		if (counted >= TEXTURE_BUNCH_BYTES) {
			bunches.emplace_back();
			counted = 0;
		}
	}

	// Every message carries the total, so sending can start only after all files have been read
	// and grouped.
	const u16 count = static_cast<u16>(bunches.size());
	for (u16 i = 0; i < count; i++) {
		ToClientTextures fields;
		fields.bunch_count = count;
		fields.bunch_index = i;
		for (SendableTexture &texture : bunches[i])
			fields.files.push_back(TextureFile{texture.name, std::move(texture.data)});
		const SharedBuffer<u8> data = encodeToClientTextures(fields);
		infostream << "Server::SendTexturesRequested(): bunch " << i << "/" << count
		           << " textures=" << fields.files.size() << " size=" << data.getSize()
		           << std::endl;
		m_con.Send(peer_id, CHANNEL_DEFAULT, data, true);
	}
}
