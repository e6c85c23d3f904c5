/*
 * Takes the process from log set-up to its exit code. runMain reads the command line, opens the
 * debug file and passes the options to runConfigured, which fills g_settings, settles the port and
 * world directory from both sources and starts the server. Options from the command line win over
 * configured values, which are consulted only after loadConfiguration has succeeded. Scope objects
 * hold the logs and the debug file, so an early return undoes them in reverse order.
 */
#include "program.h"

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <locale>
#include <memory>

#include "map/mapblock.h"
#include "network/socket.h"
#include "server/dedicatedserver.h"
#include "server/server.h"
#include "test.h"
#include "util/constants.h"
#include "util/debug.h"
#include "util/defaultsettings.h"
#include "util/exceptions.h"
#include "util/filesys.h"
#include "util/log.h"
#include "util/porting.h"
#include "util/timer.h"
#include "util/utility.h"
#include "version.h"

namespace
{

constexpr const char *CONFIG_FILE_NAME = "voxelund.conf";
constexpr const char *DEBUG_FILE_NAME = "debug.txt";

// The program's two log outputs, registered for its whole run.
class ProgramLogOutputs
{
public:
	ProgramLogOutputs()
	{
		registerLogOutputUpToLevel(&m_stderr, LOGLEVEL_ACTION);
		registerLogOutputAllLevels(&m_debug_file);
	}
	~ProgramLogOutputs()
	{
		// The registrations refer to the two members by address, so they have to end before the
		// members are destroyed.
		unregisterLogOutput(&m_stderr);
		unregisterLogOutput(&m_debug_file);
	}
	ProgramLogOutputs(const ProgramLogOutputs &) = delete;
	ProgramLogOutputs &operator=(const ProgramLogOutputs &) = delete;

	void addInfoToStderr() { registerLogOutput(&m_stderr, LOGLEVEL_INFO); }

private:
	StderrLogOutput m_stderr;
	DstreamNoStderrLogOutput m_debug_file;
};

// debug.txt is open for the scope's lifetime, so every later exit closes it.
class DebugFileScope
{
public:
	explicit DebugFileScope(bool disable_stderr)
	{
		initDebugStreams(DEBUG_FILE_NAME, disable_stderr);
	}
	~DebugFileScope() { deinitDebugStreams(); }
	DebugFileScope(const DebugFileScope &) = delete;
	DebugFileScope &operator=(const DebugFileScope &) = delete;
};

// Decimal point "." whatever the system's locale; the character type is asked for but
// optional, since text conversion does not depend on it.
void setLocale()
{
	// Making the classic locale global also resets the C locale to "C", so the character type has
	// to be set afterwards. If en_US is not installed, setlocale changes nothing.
	std::locale::global(std::locale::classic());
	std::setlocale(LC_CTYPE, "en_US");
}

// A value given and not empty.
bool hasValue(const Settings &settings, const std::string &name)
{
	return settings.exists(name) && !settings.get(name).empty();
}

// Start-up failures of the server end the run with one line each; the server, when it
// was constructed, is destroyed normally so that what it loaded is saved again.
int runDedicatedServer(const std::string &world_dir, const std::string &configpath, u16 port)
{
	DebugStackScope stack("Dedicated server branch");
	// Static because g_time_source still points at it after this function has returned.
	static SimpleTimeGetter time_getter;
	g_time_source = &time_getter;

	// Declared outside the try so the loop below can use it. If start throws, the pointer is
	// already set and the return destroys the server; if the constructor throws, it is still null.
	std::unique_ptr<Server> server;
	try {
		server = std::make_unique<Server>(world_dir, configpath);
		server->start(port);
	} catch (SocketException &e) {
		errorstream << "Socket error (port already in use?) on port " << port << ": "
		            << e.what() << std::endl;
		return EXIT_FAILURE;
	} catch (ModError &e) {
		errorstream << e.what() << std::endl;
		return EXIT_FAILURE;
	} catch (std::exception &e) {
		errorstream << "ERROR: An unhandled exception occurred: " << e.what() << std::endl;
		return EXIT_FAILURE;
	}
	// A std::exception from the loop is not caught here: it destroys the server while unwinding
	// and ends in the handler of runMain.
	dedicated_server_loop(*server, porting::kill_requested);
	return EXIT_SUCCESS;
}

// Everything after debug.txt is open.
int runConfigured(const Settings &cmd_args)
{
	actionstream << "voxelund with SER_FMT_VER_HIGHEST=" << (int)MAPBLOCK_SER_VER_HIGHEST
	             << ", " << BUILD_INFO << std::endl;

	fillDefaultSettings(g_settings);
	// Has to come before the first DatagramSocket is made, whose constructor throws until this has
	// run.
	initializeSockets();

	std::string configpath;
	if (!loadConfiguration(cmd_args, g_settings, porting::path_userdata, configpath))
		return EXIT_FAILURE;

	// Both generators get the same seed in whole seconds, so two runs started within one second
	// are seeded alike.
	const u32 now = static_cast<u32>(time(nullptr));
	srand(now);
	mysrand(now);

	if (cmd_args.isFlagSet("enable-unittests"))
		run_tests();

	const u16 port = settlePort(cmd_args, g_settings);
	const std::string world_dir = settleWorldDir(cmd_args, g_settings, porting::path_userdata);

	if (cmd_args.isFlagSet("server"))
		return runDedicatedServer(world_dir, configpath, port);

	errorstream << "This build has no client yet; run with --server" << std::endl;
	return EXIT_FAILURE;
}

} // namespace

AllowedOptions allowedOptions()
{
	const OptionValueType value = OptionValueType::String;
	const OptionValueType flag = OptionValueType::Flag;
	AllowedOptions allowed;
	allowed["help"] = OptionSpec(flag);
	allowed["server"] = OptionSpec(flag, "Run server directly");
	allowed["config"] = OptionSpec(value, "Load configuration from specified file");
	allowed["port"] = OptionSpec(value);
	allowed["address"] = OptionSpec(value);
	allowed["random-input"] = OptionSpec(flag);
	allowed["disable-unittests"] = OptionSpec(flag);
	allowed["enable-unittests"] = OptionSpec(flag);
	allowed["map-dir"] = OptionSpec(value);
	allowed["dstream-on-stderr"] = OptionSpec(flag);
	allowed["speedtests"] = OptionSpec(flag);
	allowed["info-on-stderr"] = OptionSpec(flag);
	return allowed;
}

void printUsage(std::ostream &os, const AllowedOptions &allowed)
{
	os << "Allowed options:" << std::endl;
	for (const auto &option : allowed) {
		os << "  --" << option.first;
		if (option.second.type != OptionValueType::Flag)
			os << " <value>";
		os << std::endl;
		if (option.second.help)
			os << "      " << option.second.help << std::endl;
	}
}

std::vector<std::string> configCandidates(const std::string &path_userdata)
{
	// With "/u" as the user-data path and "/" as the delimiter this gives "/u/voxelund.conf", then
	// "/u/../voxelund.conf".
	return {path_userdata + DIR_DELIM + CONFIG_FILE_NAME,
	        path_userdata + DIR_DELIM ".." DIR_DELIM + CONFIG_FILE_NAME};
}

bool loadConfiguration(const Settings &cmd_args, Settings &settings,
                       const std::string &path_userdata, std::string &configpath)
{
	if (cmd_args.exists("config")) {
		const std::string path = cmd_args.get("config");
		if (!settings.loadConfigFile(path)) {
			errorstream << "Could not read configuration from \"" << path << "\""
			            << std::endl;
			return false;
		}
		configpath = path;
		return true;
	}
	const std::vector<std::string> candidates = configCandidates(path_userdata);
	// Set before the search so that a run without a loadable file still has a path to save to;
	// unlike with --config, that is no failure.
	configpath = candidates.front();
	for (const std::string &candidate : candidates) {
		if (settings.loadConfigFile(candidate)) {
			configpath = candidate;
			break;
		}
	}
	return true;
}

u16 settlePort(const Settings &cmd_args, const Settings &settings)
{
	u16 port = DEFAULT_PORT;
	if (cmd_args.exists("port"))
		port = cmd_args.getU16("port");
	else if (settings.exists("port"))
		port = settings.getU16("port");
	// Zero is replaced only after the source is chosen: --port 0 with a configured 30005 gives
	// 30000, not 30005.
	return port == 0 ? DEFAULT_PORT : port;
}

std::string settleWorldDir(const Settings &cmd_args, const Settings &settings,
                           const std::string &path_userdata)
{
	// An empty value falls through to the next source: an empty map-dir option with "/srv/w"
	// configured gives "/srv/w".
	if (hasValue(cmd_args, "map-dir"))
		return cmd_args.get("map-dir");
	if (hasValue(settings, "map-dir"))
		return settings.get("map-dir");
	return path_userdata + DIR_DELIM "world";
}

int runMain(int argc, char *argv[])
{
	// Declared first and so destroyed last, after debug_file has closed the debug streams.
	ProgramLogOutputs log_outputs;
	registerLogThread("main");
	setLocale();

	const AllowedOptions allowed = allowedOptions();
	Settings cmd_args;
	const bool parsed = cmd_args.readCommandLine(argc, argv, allowed);
	if (!parsed || cmd_args.isFlagSet("help")) {
		printUsage(dstream, allowed);
		// The help flag decides the exit code even when parsing failed, provided it was set by
		// then.
		return cmd_args.isFlagSet("help") ? EXIT_SUCCESS : EXIT_FAILURE;
	}

	const bool disable_stderr = !cmd_args.isFlagSet("dstream-on-stderr");
	if (cmd_args.isFlagSet("info-on-stderr"))
		log_outputs.addInfoToStderr();

	signal_handler_init();
	porting::initializePaths();
	fs::createDirectory(porting::path_userdata);

	DebugFileScope debug_file(disable_stderr);
	initDebugStacks();
	DebugStackScope stack("main");
	installTransFunc();
	try {
		return runConfigured(cmd_args);
	} catch (std::exception &e) {
		// debug_file and log_outputs are still alive in this handler, so the error line can reach
		// debug.txt.
		errorstream << "ERROR: An unhandled exception occurred: " << e.what() << std::endl;
		assertionFailed("0", __FILE__, __LINE__, __FUNCTION__);
	}
}
