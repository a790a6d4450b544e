#pragma once
// The readers under fuzz take a path: each input is written to one file of
// this process, replaced for every run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

inline const std::string& scratchFilePath(const char* name) {
    static const std::string path = [name] {
        const char* folder = std::getenv("TMPDIR");
        return std::string(folder && *folder ? folder : "/tmp") + "/voka-fuzz-" + name + "-" +
               std::to_string(getpid());
    }();
    return path;
}

inline void writeScratchFile(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    if (size && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);
}
