// The built-in block modifiers: grass growing on lit dirt and dying in the
// dark, rats near trees, monsters in dark caves, saplings growing into trees.
#pragma once

class ServerEnvironment;
class Settings;

// Appends the five built-in rules, in their fixed order, to the environment,
// which owns them. Called once, after the scripts' rules.
void addBuiltinABMs(ServerEnvironment *env);

// The properties of a cave monster; about 1 in 101 is in mindless rage (drawn
// from myrand).
void setDungeonMasterProperties(Settings *properties);
