// A dig and a placement handled by the server for a player with 19 other clients nearby,
// against the map's own removal and addition of the same nodes in a copy of the world.
#include <chrono>
#include <memory>

#include <benchmark/benchmark.h>

#include "content/inventory.h"
#include "content/nodedef.h"
#include "environment/serverenvironment.h"
#include "environment/serverremoteplayer.h"
#include "map/mapblock.h"
#include "map/servermap.h"
#include "network/conexceptions.h"
#include "network/socket.h"
#include "ratio_reporter.h"
#include "server/protocol.h"
#include "support/filetext.h"
#include "support/serverfixture.h"
#include "support/tempdir.h"
#include "util/constants.h"
#include "util/defaultsettings.h"
#include "util/filesys.h"
#include "util/porting.h"
#include "util/utility.h"

namespace
{

constexpr int CLIENTS = 20;
// The served world and its copy for the reference, 10 blocks apart along x.
const v3s16 WORLD(0, 0, 0);
// The ground reaches one block to each side, so the served one spans x from -16 to 31 and the copy
// 144 to 191; edits of one never touch the other.
const v3s16 COPY(10, 0, 0);
const s16 GROUND_Y = 7;

// A server driven from the benchmark's own thread. The digger has a real connection, while the
// other 19 clients exist only as records and players. Benchmarks send the digger's actions through
// interact() and reset the ground through map().
class BenchServer
{
public:
	BenchServer()
	{
		initializeSockets();
		fillDefaultSettings();
		porting::path_data = tmp.sub("data");
		porting::path_userdata = tmp.sub("user");
		fs::createAllDirectories(tmp.sub("data") + DIR_DELIM + "mods");
		fs::createAllDirectories(tmp.sub("user"));
		writeFile(tmp.sub("data") + DIR_DELIM + "builtin.lua", MINIMAL_BUILTIN_LUA);
		// Settings, paths and builtin.lua are set up before the server is constructed.
		server = std::make_unique<Server>(tmp.sub("world"), "");
		ContentFeatures dirt_features;
		dirt_features.name = "b:dirt";
		// Registered before buildGround, which fills the blocks with this node.
		dirt = MapNode(server->getWritableNodeDefManager()->set("b:dirt", dirt_features));
		for (v3s16 origin : {WORLD, COPY})
			buildGround(origin);
		connectDigger();
		addOtherClients();
	}

	// The ground top at column (x, z) of the block at `origin`, in nodes.
	v3s16 groundTop(v3s16 origin, s16 x, s16 z) const
	{
		// Y is taken as it stands, without origin.Y, which holds because both origins lie at block
		// height 0. Column (4, 5) of COPY gives (164, 7, 5).
		return v3s16(origin.X * MAP_BLOCKSIZE + x, GROUND_Y, origin.Z * MAP_BLOCKSIZE + z);
	}
	ServerMap &map() { return server->getEnv()->getServerMap(); }
	void interact(u8 action, v3s16 under, v3s16 above)
	{
		ToServerInteract fields;
		fields.action = action;
		fields.pointed.type = POINTEDTHING_NODE;
		fields.pointed.node_under = under;
		fields.pointed.node_above = above;
		// Encoding the packet is part of the time measured for a dig or a placement.
		const SharedBuffer<u8> data = encodeToServerInteract(fields);
		server->ProcessData(*data, data.getSize(), digger_peer);
	}

	TempDir tmp;
	std::unique_ptr<Server> server;
	std::unique_ptr<RecordingPeer> peer;
	ServerRemotePlayer *digger = nullptr;
	u16 digger_peer = 0;
	MapNode dirt;

private:
	// Dirt up to GROUND_Y, sunlit air above, in the 3 x 1 x 3 blocks around `origin`.
	void buildGround(v3s16 origin)
	{
		for (s16 bx = -1; bx <= 1; bx++)
			for (s16 bz = -1; bz <= 1; bz++) {
				MapBlock *block = map().createBlock(origin + v3s16(bx, 0, bz));
				for (s16 i = 0; i < MAP_BLOCKSIZE * MAP_BLOCKSIZE * MAP_BLOCKSIZE;
				     i++) {
					// Unpacks i with x running fastest: 300 gives (12, 2, 1). The literal 16 and
					// 256 need MAP_BLOCKSIZE to be 16.
					const v3s16 p(i % 16, i / 16 % 16, i / 256);
					block->setNodeNoCheck(
					    p, p.Y <= GROUND_Y ? dirt : MapNode(CONTENT_AIR, 15));
				}
			}
	}

	void connectDigger()
	{
		// Tries ports upwards from 41000. A SocketException leaves `peer` null, so the loop goes
		// on to the next port.
		for (u16 port = 41000; !peer; port++) {
			try {
				server->start(port);
				server->stop();
				peer = std::make_unique<RecordingPeer>(port);
			} catch (SocketException &) {
			}
		}
		auto &clients = ServerTestAccess::clients(*server);
		// With the server stopped, this thread receives and handles peer changes itself until the
		// digger's record appears. Having no data yet is normal here and just leads to another
		// round.
		while (clients.empty()) {
			try {
				server->Receive();
			} catch (con::NoIncomingDataException &) {
			}
			server->handlePeerChanges();
		}
		digger_peer = clients.begin()->first;
		// The version, player and auth entry are set directly instead of through a login exchange.
		clients.begin()->second->serialization_version = SER_FMT_VER_HIGHEST;
		digger = addPlayer("digger", digger_peer, v3f(8, GROUND_Y + 1, 8));
		ServerTestAccess::auth(*server).add("digger");
	}

	// Records and players of clients the connection does not know: what they are sent is
	// built and queued, then dropped.
	void addOtherClients()
	{
		auto &clients = ServerTestAccess::clients(*server);
		// Starts at 1 because the digger is the first of the CLIENTS. Client 7 gets peer id 1007
		// and stands at (10, 8, 9), close to the edited columns.
		for (u16 i = 1; i < CLIENTS; i++) {
			const u16 peer_id = 1000 + i;
			auto client = std::make_unique<RemoteClient>();
			client->peer_id = peer_id;
			client->serialization_version = SER_FMT_VER_HIGHEST;
			clients[peer_id] = std::move(client);
			addPlayer(("other" + std::to_string(i)).c_str(), peer_id,
			          v3f(8 + i % 5, GROUND_Y + 1, 8 + i / 5));
		}
	}

	ServerRemotePlayer *addPlayer(const char *name, u16 peer_id, v3f node_pos)
	{
		ServerEnvironment &env = *server->getEnv();
		// `node_pos` is in nodes, so both positions are scaled by BS.
		auto *player = new ServerRemotePlayer(&env, node_pos * BS, peer_id, name);
		player->m_last_good_position = node_pos * BS;
		env.addPlayer(player);
		return player;
	}
};

BenchServer &bench()
{
	// Built on first use and never deleted, so all benchmarks, and repeated calls of one, share a
	// single world and see the edits of earlier runs.
	static BenchServer *instance = new BenchServer();
	return *instance;
}

// Times `edit` of ground tops walking over the block's columns; `restore` is untimed.
template <typename Edit, typename Restore>
void timeEdits(benchmark::State &state, v3s16 origin, Edit edit, Restore restore)
{
	BenchServer &b = bench();
	int column = 0;
	for (auto _ : state) {
		// Walks 64 columns, x and z from 4 to 11, then starts again; column 10 is x = 6, z = 5.
		// Since columns recur, `restore` has to prepare the node before every edit.
		const v3s16 p = b.groundTop(origin, 4 + column % 8, 4 + column / 8 % 8);
		column++;
		restore(p);
		const auto start = std::chrono::steady_clock::now();
		edit(p);
		// Only this manual time counts, so benchmarks using timeEdits must be registered with
		// UseManualTime.
		state.SetIterationTime(
		    std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
		        .count());
	}
}

void BM_ServerDig(benchmark::State &state)
{
	BenchServer &b = bench();
	timeEdits(
	    state, WORLD, [&](v3s16 p) { b.interact(2, p, p + v3s16(0, 1, 0)); },
	    [&](v3s16 p) { b.map().setNode(p, b.dirt); });
}
BENCHMARK(BM_ServerDig)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_MapRemoveNodeReference(benchmark::State &state)
{
	BenchServer &b = bench();
	timeEdits(
	    state, COPY,
	    [&](v3s16 p) {
		    // A fresh map for each edit keeps the blocks recorded by earlier edits from piling up.
		    MapBlockPtrMap modified;
		    b.map().removeNodeAndUpdate(p, modified);
	    },
	    [&](v3s16 p) { b.map().setNode(p, b.dirt); });
}
BENCHMARK(BM_MapRemoveNodeReference)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ServerPlace(benchmark::State &state)
{
	BenchServer &b = bench();
	timeEdits(
	    state, WORLD, [&](v3s16 p) { b.interact(3, p - v3s16(0, 1, 0), p); },
	    [&](v3s16 p) {
		    // Opens a hole at the ground top, below the digger's feet at y = 8, to be filled from
		    // the node beneath it.
		    b.map().setNode(p, MapNode(CONTENT_AIR, 15));
		    InventoryList *main = b.digger->inventory.getList("main");
		    // Slot 0 is refilled to 99 each time, so placements cannot run out of dirt. changeItem
		    // hands back the previous item, which is deleted here.
		    delete main->changeItem(0, new MaterialItem(b.server.get(), "b:dirt", 99));
	    });
}
BENCHMARK(BM_ServerPlace)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_MapAddNodeReference(benchmark::State &state)
{
	BenchServer &b = bench();
	timeEdits(
	    state, COPY,
	    [&](v3s16 p) {
		    MapBlockPtrMap modified;
		    b.map().addNodeAndUpdate(p, b.dirt, modified, "digger");
	    },
	    [&](v3s16 p) { b.map().setNode(p, MapNode(CONTENT_AIR, 15)); });
}
BENCHMARK(BM_MapAddNodeReference)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

// UseManualTime appends "/manual_time" to the reported names, so the targets must carry that
// suffix to match.
int main(int argc, char **argv)
{
	// At most 1.5 times the map's own edit.
	return runWithTargets(
	    argc, argv,
	    {{"BM_ServerDig/manual_time", "BM_MapRemoveNodeReference/manual_time", 1 / 1.5},
	     {"BM_ServerPlace/manual_time", "BM_MapAddNodeReference/manual_time", 1 / 1.5}});
}
