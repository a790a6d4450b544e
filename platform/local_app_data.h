#pragma once
// The per-user folder for application data: $XDG_CONFIG_HOME, else $HOME/.config.
#include <string>

// Empty when neither can be had.
std::string localAppDataFolder();
