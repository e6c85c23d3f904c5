/*
 * Starts the server on mods written to disk, then checks which texture files a joining client is
 * told of and how requested ones come back in bunches. The mods must be written before
 * startServer, since the texture table is built during the start; a file is looked at again when a
 * client asks for it. A test joins a client, and request() sends the names and gathers the decoded
 * bunches, leaving the raw packets in the peer for byte comparisons. A login gets one answer, so
 * each case of the bunch table joins a new client.
 */
#include <gtest/gtest.h>

#include "support/commandfixture.h"
#include "support/filetext.h"
#include "support/logcapture.h"
#include "util/constants.h"
#include "util/filesys.h"

namespace
{

typedef std::vector<u8> Bytes;

// The digest announced for a file whose whole content is `abc`; a.png and the winning same.png are
// both checked against it.
const std::string ABC_DIGEST = "qZk+NkcGgWq6PiVxeFDCbJzQ2J0";
// Big enough to be refused as too large, both at the start and when a client asks.
const size_t NINE_MIB = 9 * 1024 * 1024;

Bytes bytesOf(const std::string &s)
{
	return Bytes(s.begin(), s.end());
}

} // namespace

class ServerTextureTest : public CommandTest
{
protected:
	std::string modDir(const std::string &mod) const
	{
		return tmp.sub("data") + DIR_DELIM + "mods" + DIR_DELIM + mod;
	}
	std::string texturePath(const std::string &mod, const std::string &name) const
	{
		return modDir(mod) + DIR_DELIM + "textures" + DIR_DELIM + name;
	}
	// The announcement a joining client gets.
	std::vector<AnnouncedTexture> announcement()
	{
		// The name takes the current size of `peers`, so clients joined one after another don't
		// share a name.
		RecordingPeer &peer = join("p" + std::to_string(peers.size()));
		const Bytes bytes = peer.waitFor(TOCLIENT_ANNOUNCE_TEXTURES);
		return decodeToClientAnnounceTextures(bytes.data(), bytes.size());
	}
	// A joined client's answer to a request of `names`: every bunch, in order.
	std::vector<ToClientTextures> request(RecordingPeer &peer,
	                                      const std::vector<std::string> &names)
	{
		// Takes in what is still on its way from the join and drops it, so the packets counted
		// below answer this request.
		peer.collect(50);
		peer.received.clear();
		send(peer, encodeToServerRequestTextures(names));
		std::vector<ToClientTextures> bunches;
		// Gives up after 100 rounds and returns an empty vector, which fails the callers' size
		// check instead of hanging the test.
		for (int i = 0; i < 100; i++) {
			peer.collect(20);
			const auto all = peer.all(TOCLIENT_TEXTURES);
			// Each bunch carries the total, so the first one to arrive tells how many to wait for.
			if (all.empty() ||
			    all.size() <
			        decodeToClientTextures(all[0].data(), all[0].size()).bunch_count)
				continue;
			for (const Bytes &bytes : all)
				bunches.push_back(
				    decodeToClientTextures(bytes.data(), bytes.size()));
			break;
		}
		return bunches;
	}
};

TEST_F(ServerTextureTest, TableFromTheModsTextureFolders)
{
	writeTextureMod("m1", {{"a.png", "abc"},
	                       {"B.png", "x"},
	                       {"a b.png", "x"},
	                       {"a-b.png", "x"},
	                       {"empty.png", ""},
	                       {"same.png", "first"}});
	// A directory with a texture's name, which must not be announced as a file.
	fs::createAllDirectories(texturePath("m1", "sub.png"));
	writeFile(texturePath("m1", "big.png"), std::string(NINE_MIB, 'b'));
	// The two same.png differ in content, so the announced digest tells which mod's file was
	// taken.
	writeTextureMod("m2", {{"same.png", "abc"}});
	// A mod without a textures folder.
	fs::createAllDirectories(modDir("m3"));
	writeFile(modDir("m3") + DIR_DELIM + "init.lua", "");

	// Made before the start, because the lines checked below are logged while the table is built.
	LogCapture log;
	startServer();
	for (const char *name : {"a b.png", "a-b.png"})
		EXPECT_TRUE(log.has(LOGLEVEL_ERROR,
		                    std::string("Server: ignoring illegal texture name: \"") +
		                        name + "\""));
	EXPECT_TRUE(log.has(LOGLEVEL_ERROR, "Server::PrepareTextures(): Empty file \"" +
	                                        texturePath("m1", "empty.png") + "\""));
	EXPECT_TRUE(log.has(LOGLEVEL_ERROR, "Server::PrepareTextures(): File too large: \"" +
	                                        texturePath("m1", "big.png") + "\""));

	const std::vector<AnnouncedTexture> list = announcement();
	// Of eight different names three remain: two are illegal, one file is empty, one is too large
	// and one is a directory. The list is in byte order, so the capital `B` comes before `a`.
	ASSERT_EQ(list.size(), 3u);
	EXPECT_EQ(list[0].name, "B.png");
	EXPECT_EQ(list[1].name, "a.png");
	EXPECT_EQ(list[1].sha1_digest, ABC_DIGEST);
	// The later mod's file wins.
	EXPECT_EQ(list[2].name, "same.png");
	EXPECT_EQ(list[2].sha1_digest, ABC_DIGEST);
}

TEST_F(ServerTextureTest, NoTexturesAnnounceAnEmptyList)
{
	startServer();
	RecordingPeer &peer = join("alice");
	// The command number 0x003c and a two-byte count of zero: an empty table is still announced.
	EXPECT_EQ(peer.waitFor(TOCLIENT_ANNOUNCE_TEXTURES), (Bytes{0x00, 0x3c, 0x00, 0x00}));
}

TEST_F(ServerTextureTest, RequestsAreAnsweredInBunches)
{
	writeTextureMod("m", {{"a.png", "abc"},
	                      {"t1.png", std::string(3000, '1')},
	                      {"t2.png", std::string(3000, '2')},
	                      {"t3.png", std::string(3000, '3')},
	                      {"h1.png", std::string(2500, 'h')},
	                      {"h2.png", std::string(2500, 'i')},
	                      {"six.png", std::string(6000, 's')}});
	startServer();

	// A bunch closes once its data reaches a limit, and a new one is opened at once, even with
	// nothing left to fill it. 3000 bytes leave it open and 5000 close it: t1 and t2 (6000) fill
	// the first bunch and t3 goes alone into the second, while h1 and h2 (5000) are followed by an
	// empty bunch. An unknown name is left out, and a name repeated 30000 times is sent once.
	const struct {
		const char *what;
		std::vector<std::string> names;
		// Names per bunch.
		std::vector<std::vector<std::string>> bunches;
	} cases[] = {
	    {"none", {}, {{}}},
	    {"one", {"a.png"}, {{"a.png"}}},
	    {"three of 3000", {"t1.png", "t2.png", "t3.png"}, {{"t1.png", "t2.png"}, {"t3.png"}}},
	    {"two of 2500", {"h1.png", "h2.png"}, {{"h1.png", "h2.png"}, {}}},
	    {"one of 6000", {"six.png"}, {{"six.png"}, {}}},
	    {"unknown", {"x.png", "a.png"}, {{"a.png"}}},
	    {"flood", std::vector<std::string>(30000, "a.png"), {{"a.png"}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// A new login for each case, since a second request from the same one would be ignored.
		RecordingPeer &peer = join(std::string("p") + std::to_string(peers.size()));
		LogCapture log;
		const std::vector<ToClientTextures> bunches = request(peer, c.names);
		ASSERT_EQ(bunches.size(), c.bunches.size());
		for (size_t i = 0; i < bunches.size(); i++) {
			EXPECT_EQ(bunches[i].bunch_count, bunches.size());
			EXPECT_EQ(bunches[i].bunch_index, i);
			std::vector<std::string> names;
			for (const TextureFile &file : bunches[i].files)
				names.push_back(file.name);
			EXPECT_EQ(names, c.bunches[i]);
			// The logged size is that of the whole packet with its command number, not of the
			// texture data alone.
			const Bytes bytes = peer.all(TOCLIENT_TEXTURES)[i];
			EXPECT_TRUE(
			    log.has(LOGLEVEL_INFO, "Server::SendTexturesRequested(): bunch " +
			                               std::to_string(i) + "/" +
			                               std::to_string(bunches.size()) +
			                               " textures=" + std::to_string(names.size()) +
			                               " size=" + std::to_string(bytes.size())));
		}
		// Set in each case, also when no names were asked for.
		EXPECT_TRUE(client(peer).definitions_sent);
	}

	RecordingPeer &peer = join("exact");
	request(peer, {});
	// Command 0x0038, bunch count 1, bunch index 0, then a four-byte file count of 0.
	EXPECT_EQ(peer.all(TOCLIENT_TEXTURES)[0],
	          (Bytes{0x00, 0x38, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
	RecordingPeer &one = join("exactone");
	request(one, {"a.png"});
	// The same header with a file count of 1, then the name behind a two-byte length (5) and the
	// data behind a four-byte length (3).
	Bytes expected = {0x00, 0x38, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05};
	for (u8 b : bytesOf("a.png"))
		expected.push_back(b);
	for (u8 b : {0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63})
		expected.push_back(b);
	EXPECT_EQ(one.all(TOCLIENT_TEXTURES)[0], expected);
}

TEST_F(ServerTextureTest, UnknownNamesAndRepeatedRequests)
{
	writeTextureMod("m", {{"a.png", "abc"}, {"grown.png", "small"}});
	startServer();
	RecordingPeer &peer = join("alice");

	// Small at the start and so in the table, but too large by the time it is asked for: the size
	// has to be checked again on request.
	writeFile(texturePath("m", "grown.png"), std::string(NINE_MIB, 'g'));
	LogCapture log;
	// The unknown name twice, its line once; a name is logged escaped.
	const std::vector<ToClientTextures> bunches =
	    request(peer, {"x\n.png", "a.png", "x\n.png", "grown.png"});
	ASSERT_EQ(bunches.size(), 1u);
	ASSERT_EQ(bunches[0].files.size(), 1u);
	EXPECT_EQ(bunches[0].files[0].name, "a.png");
	EXPECT_EQ(bunches[0].files[0].data, "abc");
	// Compares whole lines with the newline written as `\x0a`, so both a repeated line and an
	// unescaped name would change the count.
	int unknown_lines = 0;
	for (const std::string &text : log.texts())
		unknown_lines += text ==
		                 "Server::SendTexturesRequested(): Client asked for unknown "
		                 "texture \"x\\x0a.png\"";
	EXPECT_EQ(unknown_lines, 1);
	EXPECT_TRUE(log.has(LOGLEVEL_ERROR, "Server::SendTexturesRequested(): File too large: \"" +
	                                        texturePath("m", "grown.png") + "\""));
	EXPECT_FALSE(log.textContains("x\n"));

	// Once per login.
	peer.received.clear();
	// Without this the answer and log lines of the first request would be mistaken for those of
	// the second.
	log.clear();
	send(peer, encodeToServerRequestTextures({"a.png"}));
	// Leaves time for an answer to arrive; checking at once would pass even if one were on its
	// way.
	peer.collect(200);
	EXPECT_FALSE(peer.has(TOCLIENT_TEXTURES));
	EXPECT_TRUE(log.has(LOGLEVEL_INFO, "Server: Ignoring TOSERVER_REQUEST_TEXTURES from " +
	                                       std::to_string(peer.server_peer_id) +
	                                       " (already answered)"));
}
