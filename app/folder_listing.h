#pragma once
// What the file dialog needs from the file system: a folder's sub-folders and
// matching files, and what a typed path names. Nothing here opens a file, so
// pipes and device nodes cannot block the UI.
#include <string>
#include <string_view>
#include <vector>

struct FolderEntry {
    std::string name;   // as on disk
    std::string shown;  // name with bytes that are not UTF-8 replaced
    bool isFolder = false;
};

struct FolderListing {
    std::vector<FolderEntry> entries;  // folders, then files, each sorted by name
    std::string error;                 // set when the folder could not be read
};

// Sub-folders and the regular files whose name ends in extension (any case;
// an empty extension takes every file). Hidden names are left out.
FolderListing listFolder(const std::string& folder, std::string_view extension);

bool nameHasExtension(std::string_view name, std::string_view extension);

// Valid UTF-8 as it is; every byte that does not start a valid sequence
// becomes U+FFFD.
std::string displayableName(std::string_view name);

enum class PathKind { missing, folder, regularFile, special };
// Follows links; *error gets the reason for missing.
PathKind pathKind(const std::string& path, std::string* error = nullptr);

// An absolute path stays; "~" at the start is the home folder; any other
// relative path is taken inside folder. ".", ".." and repeated or trailing
// slashes are resolved by the text alone.
std::string resolvePath(const std::string& folder, const std::string& typed);
// A root ("/", "C:\\") stays as it is.
std::string parentFolder(const std::string& folder);
// The last part of a path, after the system's separators.
std::string fileNameOf(const std::string& path);
// The absolute form of folder ("." is the working folder).
std::string absoluteFolder(const std::string& folder);
