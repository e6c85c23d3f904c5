// The program entry's decisions that need no process of their own: the port and the world
// directory from the command line and the configuration.
#include <gtest/gtest.h>

#include "program.h"
#include "util/constants.h"

namespace
{

using Pairs = std::vector<std::pair<std::string, std::string>>;

void fill(Settings &settings, const Pairs &pairs)
{
	for (const auto &pair : pairs)
		settings.set(pair.first, pair.second);
}

} // namespace

TEST(ProgramPort, CommandLineBeatsConfigurationAndZeroMeansDefault)
{
	struct Row {
		Pairs cmd_args;
		Pairs config;
		u16 port;
	};
	// A port given on the command line settles the matter even when it is 0: the second row yields
	// the default 30000, not the configured 30011. Text without a number and negative numbers also
	// end at the default. 70000 is held at 65535 instead of wrapping to 4464, and a leading space
	// is skipped.
	const std::vector<Row> rows = {
	    {{}, {}, 30000},
	    {{{"port", "0"}}, {{"port", "30011"}}, 30000},
	    {{{"port", "abc"}}, {}, 30000},
	    {{{"port", "-1"}}, {}, 30000},
	    {{{"port", "70000"}}, {}, 65535},
	    {{{"port", " 30007"}}, {}, 30007},
	    {{}, {{"port", "0"}}, 30000},
	    {{}, {{"port", ""}}, 30000},
	    {{}, {{"port", "30011"}}, 30011},
	    {{{"port", "30007"}}, {{"port", "30011"}}, 30007},
	};
	for (const Row &row : rows) {
		// New objects for each row, so no setting leaks into the next one.
		Settings cmd_args, config;
		fill(cmd_args, row.cmd_args);
		fill(config, row.config);
		EXPECT_EQ(settlePort(cmd_args, config), row.port)
		    << "row with " << row.cmd_args.size() << " option(s), " << row.config.size()
		    << " setting(s)";
	}
}

TEST(ProgramWorldDir, OptionBeatsSettingAndEmptyCountsAsNotGiven)
{
	const std::string userdata = "/u";
	const std::string fallback = userdata + DIR_DELIM + "world";
	struct Row {
		Pairs cmd_args;
		Pairs config;
		std::string world;
	};
	// Unlike port 0, an empty option does not end the search: it falls through to the setting, and
	// an empty setting falls through to the "world" directory below the user data. An option with
	// text wins whatever the setting holds.
	const std::vector<Row> rows = {
	    {{}, {}, fallback},
	    {{{"map-dir", "/a"}}, {{"map-dir", "/b"}}, "/a"},
	    {{}, {{"map-dir", "/b"}}, "/b"},
	    {{{"map-dir", ""}}, {{"map-dir", "/b"}}, "/b"},
	    {{{"map-dir", ""}}, {}, fallback},
	    {{{"map-dir", ""}}, {{"map-dir", ""}}, fallback},
	    {{{"map-dir", "/a"}}, {{"map-dir", ""}}, "/a"},
	};
	for (const Row &row : rows) {
		Settings cmd_args, config;
		fill(cmd_args, row.cmd_args);
		fill(config, row.config);
		EXPECT_EQ(settleWorldDir(cmd_args, config, userdata), row.world);
	}
}
