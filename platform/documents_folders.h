#pragma once
// The folders that take the place of the Windows Documents folders.
// Each returns "" when the folder cannot be had.
#include <string>

// Shared by all users: the first folder of $XDG_CONFIG_DIRS, else /etc/xdg.
std::string sharedDocumentsFolder();

// The user's own: XDG_DOCUMENTS_DIR from user-dirs.dirs (in $XDG_CONFIG_HOME,
// else ~/.config), else ~/Documents.
std::string userDocumentsFolder();

// The process's current directory.
std::string currentFolder();

// The user's home folder: $HOME, else the password database.
std::string homeFolder();

// folder + "/" + name, without doubling a trailing slash.
std::string joinPath(const std::string& folder, const std::string& name);
