// The settings file on a disk that is really full: a small tmpfs of the test's own.
#include "tests/settings/settings_fixture.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

class FullDisk : public SettingsFile {
protected:
    void SetUp() override {
        SettingsFile::SetUp();
        disk = folder / "disk";
        std::filesystem::create_directories(disk);
        if (mount("voka-full-disk", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "mounting a small tmpfs needs root (CAP_SYS_ADMIN): " << std::strerror(errno)
                         << "; SettingsFile.AFailedWriteKeepsTheOldFileAndIsSaidOnce covers it through the write seam";
        mounted = true;
        path = (disk / "VOKA-ZurozizAdudiv.ini").string();
        settingsPath = path;
    }
    void TearDown() override {
        if (mounted) umount2(disk.c_str(), MNT_DETACH);
        SettingsFile::TearDown();
    }
    // Fills what is left of the disk.
    void fill() {
        std::ofstream filler(disk / "filler", std::ios::binary);
        std::string block(4096, 'x');
        for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) filler.flush();
    }
    std::filesystem::path disk;
    bool mounted = false;
};

TEST_F(FullDisk, EveryWriterKeepsTheOldFile) {
    registerUserDataHandler();
    registerAppSettingsHandler();
    fsDataEnabled = fsDataSettingLoaded = true;
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.name);
        std::filesystem::remove(disk / "filler");
        ASSERT_TRUE(saveSettingsFile());  // a write that works: this writer's failure is news
        write(storedSettings);
        fill();
        ::testing::internal::CaptureStderr();
        writer.write();
        std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(read(), storedSettings);
        EXPECT_NE(said.find("Cannot save the settings to " + path), std::string::npos) << said;
        for (const auto& entry : std::filesystem::directory_iterator(disk))
            EXPECT_TRUE(entry.path().filename() == "VOKA-ZurozizAdudiv.ini" || entry.path().filename() == "filler")
                << entry.path();
    }
}

}  // namespace
