// The built-in default of every configuration key, stored as defaults so that the
// configuration file only ever holds what the user changed.
#pragma once

#include "util/settings.h"

// Stores every built-in default with setDefault; set values are left alone.
void fillDefaultSettings(Settings &settings = g_settings);
