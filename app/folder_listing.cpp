#include "app/folder_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// Length of the valid UTF-8 sequence at text[i], 0 when there is none.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    unsigned int minimum;
    unsigned int value;
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, value = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not valid.
    if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        return 0;
    return length;
}

} // namespace

std::string displayableName(std::string_view name) {
    std::string shown;
    shown.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        std::size_t length = utf8SequenceLength(name, i);
        if (length == 0) {
            shown += "\xEF\xBF\xBD";
            ++i;
        } else {
            shown.append(name.substr(i, length));
            i += length;
        }
    }
    return shown;
}

bool nameHasExtension(std::string_view name, std::string_view extension) {
    if (name.size() < extension.size())
        return false;
    std::string_view tail = name.substr(name.size() - extension.size());
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(tail[i])) != std::tolower(static_cast<unsigned char>(extension[i])))
            return false;
    return true;
}

PathKind pathKind(const std::string& path, std::string* error) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        if (error)
            *error = std::strerror(errno);
        return PathKind::missing;
    }
    if (S_ISDIR(info.st_mode))
        return PathKind::folder;
    return S_ISREG(info.st_mode) ? PathKind::regularFile : PathKind::special;
}

FolderListing listFolder(const std::string& folder, std::string_view extension) {
    FolderListing listing;
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        listing.error = std::strerror(errno);
        return listing;
    }
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        PathKind kind = pathKind((std::filesystem::path(folder) / name).string());
        if (kind == PathKind::folder)
            listing.entries.push_back({name, displayableName(name), true});
        else if (kind == PathKind::regularFile && nameHasExtension(name, extension))
            listing.entries.push_back({name, displayableName(name), false});
    }
    closedir(dir);
    std::sort(listing.entries.begin(), listing.entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
        if (a.isFolder != b.isFolder)
            return a.isFolder;
        return a.name < b.name;
    });
    return listing;
}

std::string resolvePath(const std::string& folder, const std::string& typed) {
    std::filesystem::path path = typed;
    // "~" and "~/..." name the home folder, as in a shell.
    const char* home = std::getenv("HOME");
    if (home && *home && (typed == "~" || typed.starts_with("~/")))
        path = std::string(home) + typed.substr(1);
    if (path.is_relative())
        path = std::filesystem::path(folder) / path;
    path = path.lexically_normal();
    // A trailing separator names the same folder; a root keeps its own.
    if (!path.has_filename() && path.has_relative_path())
        path = path.parent_path();
    std::string text = path.string();
    return text.empty() ? "/" : text;
}

std::string parentFolder(const std::string& folder) {
    std::filesystem::path path = folder;
    if (!path.has_relative_path())
        return folder;
    std::string parent = path.parent_path().string();
    return parent.empty() ? "/" : parent;
}

std::string fileNameOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string absoluteFolder(const std::string& folder) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(folder, error);
    if (error)
        return folder;
    return resolvePath("/", absolute.string());
}
