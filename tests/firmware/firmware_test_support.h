#pragma once
// Hand-laid file bytes and a scratch folder for the firmware tests. The bytes
// are built here, not by voka-pack, so a fault shared by the writer and the
// readers cannot hide.
#include <gtest/gtest.h>

#include "testing/files/scratch_files.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline void put32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void putRaw(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

inline void putRaw(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

inline Bytes packageHeader(std::uint32_t formatVersion, std::uint32_t count) {
    Bytes out;
    putRaw(out, "VOKA");
    put32(out, formatVersion);
    put32(out, count);
    return out;
}

inline void putRecord(Bytes& out, std::string_view name, std::string_view version, const Bytes& data,
                      std::uint32_t crc) {
    put32(out, std::uint32_t(name.size()));
    putRaw(out, name);
    put32(out, std::uint32_t(version.size()));
    putRaw(out, version);
    put32(out, std::uint32_t(data.size()));
    putRaw(out, data);
    put32(out, crc);
}

inline Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Known CRC-32 values, so the tests do not compute CRCs with the code under test.
inline const Bytes cptData = {0x01, 0x02, 0x03, 0x04, 0x00, 0xFF};
constexpr std::uint32_t cptCrc = 0x38E0C9D9;
inline const Bytes foData = {'h', 'e', 'l', 'l', 'o'};
constexpr std::uint32_t foCrc = 0x3610A686;

// A fresh folder per test, removed afterwards.
class ScratchFolder : public ::testing::Test {
protected:
    void SetUp() override {
        std::string made = makeScratchFolder("voka-firmware-");
        ASSERT_NE(made, "");
        folder = made;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string path(std::string_view name) const { return (folder / name).string(); }
    std::string writeFile(std::string_view name, const Bytes& bytes) const {
        std::string where = path(name);
        std::ofstream(where, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return where;
    }
    // A named pipe with no writer: a plain open of it blocks until one comes.
    std::string makeFifo(std::string_view name) const {
        std::string made = makeIdlePipe(path(name));
        EXPECT_NE(made, "");
        return made;
    }
    // Releases a reader blocked in opening the pipe: a writer arrives and leaves at once.
    static void releaseFifoReader(const std::string& where) { releaseIdlePipe(where); }
    static Bytes readFile(const std::string& where) {
        std::ifstream in(where, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path folder;
};
