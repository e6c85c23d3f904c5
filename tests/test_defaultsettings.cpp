/*
 * Checks the defaults that fillDefaultSettings puts into a Settings object: their texts, how they
 * read through the typed getters, and how they rank against values that were set. Defaults form a
 * layer beneath the set values: `get` falls back on them, a set value hides them, and writeAll
 * leaves them out. The same function fills either a Settings passed to it or, without an argument,
 * the process-wide g_settings, which keeps its defaults after the test has ended.
 */
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "util/defaultsettings.h"
#include "util/settings.h"

TEST(DefaultSettings, EveryKeyHasItsDefaultText)
{
	// The texts are spelled out here so that a changed default fails the test. The loop walks this
	// table, so a new default is checked once it has a row here.
	const std::pair<const char *, const char *> expected[] = {
	    {"port", ""},
	    {"name", ""},
	    {"footprints", "false"},
	    {"keymap_forward", "KEY_KEY_W"},
	    {"keymap_backward", "KEY_KEY_S"},
	    {"keymap_left", "KEY_KEY_A"},
	    {"keymap_right", "KEY_KEY_D"},
	    {"keymap_jump", "KEY_SPACE"},
	    {"keymap_sneak", "KEY_LSHIFT"},
	    {"keymap_drop", "KEY_KEY_Q"},
	    {"keymap_inventory", "KEY_KEY_I"},
	    {"keymap_special1", "KEY_KEY_E"},
	    {"keymap_chat", "KEY_KEY_T"},
	    {"keymap_cmd", "/"},
	    {"keymap_rangeselect", "KEY_KEY_R"},
	    {"keymap_freemove", "KEY_KEY_K"},
	    {"keymap_fastmove", "KEY_KEY_J"},
	    {"keymap_frametime_graph", "KEY_F1"},
	    {"keymap_screenshot", "KEY_F12"},
	    {"keymap_toggle_profiler", "KEY_F2"},
	    {"keymap_toggle_force_fog_off", "KEY_F3"},
	    {"keymap_toggle_update_camera", "KEY_F4"},
	    {"keymap_print_debug_stacks", "KEY_KEY_P"},
	    {"wanted_fps", "30"},
	    {"fps_max", "60"},
	    {"viewing_range_nodes_max", "300"},
	    {"viewing_range_nodes_min", "15"},
	    {"screenW", "800"},
	    {"screenH", "600"},
	    {"address", ""},
	    {"random_input", "false"},
	    {"client_unload_unused_data_timeout", "600"},
	    {"enable_fog", "true"},
	    {"fov", "72"},
	    {"view_bobbing", "true"},
	    {"new_style_water", "false"},
	    {"new_style_leaves", "false"},
	    {"smooth_lighting", "true"},
	    {"frametime_graph", "false"},
	    {"enable_texture_atlas", "true"},
	    {"texture_path", ""},
	    {"video_driver", "opengl"},
	    {"free_move", "false"},
	    {"continuous_forward", "false"},
	    {"fast_move", "false"},
	    {"invert_mouse", "false"},
	    {"enable_farmesh", "false"},
	    {"enable_clouds", "true"},
	    {"screenshot_path", "."},
	    {"view_bobbing_amount", "1.0"},
	    {"enable_3d_clouds", "false"},
	    {"opaque_water", "false"},
	    {"motd", ""},
	    {"max_users", "20"},
	    {"strict_protocol_version_checking", "true"},
	    {"creative_mode", "false"},
	    {"enable_damage", "true"},
	    {"only_peaceful_mobs", "false"},
	    {"fixed_map_seed", ""},
	    {"give_initial_stuff", "false"},
	    {"default_password", ""},
	    {"default_privs", "build, shout"},
	    {"unlimited_player_transfer_distance", "true"},
	    {"enable_pvp", "true"},
	    {"profiler_print_interval", "0"},
	    {"enable_mapgen_debug_info", "false"},
	    {"active_object_send_range_blocks", "3"},
	    {"active_block_range", "2"},
	    {"max_simultaneous_block_sends_per_client", "2"},
	    {"max_simultaneous_block_sends_server_total", "8"},
	    {"max_block_send_distance", "7"},
	    {"max_block_generate_distance", "5"},
	    {"time_send_interval", "20"},
	    {"time_speed", "96"},
	    {"server_unload_unused_data_timeout", "29"},
	    {"server_map_save_interval", "5.3"},
	    {"full_block_send_enable_min_time_from_building", "2.0"},
	    {"enable_experimental", "false"},
	};
	Settings s;
	fillDefaultSettings(s);
	for (const auto &e : expected) {
		// Names the key in a failure message, since all rows share the same two checks.
		SCOPED_TRACE(e.first);
		// Presence is checked apart from the text because several defaults, such as that of
		// `motd`, are empty but must still exist.
		ASSERT_TRUE(s.exists(e.first));
		EXPECT_EQ(s.get(e.first), e.second);
	}
}

TEST(DefaultSettings, ReadThroughTheTypedGetters)
{
	Settings s;
	fillDefaultSettings(s);
	// Defaults are held as text and converted on reading: "7" comes back as the number 7, "5.3" as
	// a float and "true" as a bool.
	EXPECT_EQ(s.getS16("max_block_send_distance"), 7);
	EXPECT_FLOAT_EQ(s.getFloat("server_map_save_interval"), 5.3f);
	EXPECT_TRUE(s.getBool("enable_damage"));
	EXPECT_FALSE(s.getBool("creative_mode"));
	EXPECT_EQ(s.getU16("screenW"), 800);
	EXPECT_EQ(s.get("default_privs"), "build, shout");
}

TEST(DefaultSettings, AreNeverWrittenAndYieldToSetValues)
{
	Settings s;
	// Set before the filling on purpose: a fill that overwrote existing values would turn "30001"
	// into the empty default of `port`.
	s.set("port", "30001");
	fillDefaultSettings(s);
	EXPECT_EQ(s.get("port"), "30001");
	std::ostringstream os;
	s.writeAll(os);
	// One line comes out although dozens of keys now have a default, so the output shows exactly
	// what was set.
	EXPECT_EQ(os.str(), "port = 30001\n");

	// With nothing set the output is empty, not a list of defaults.
	Settings empty;
	fillDefaultSettings(empty);
	std::ostringstream none;
	empty.writeAll(none);
	EXPECT_EQ(none.str(), "");
}

TEST(DefaultSettings, FillTheProcessWideSettingsByDefault)
{
	fillDefaultSettings();
	EXPECT_EQ(g_settings.get("video_driver"), "opengl");
	std::ostringstream os;
	g_settings.writeAll(os);
	EXPECT_EQ(os.str(), "");
}
