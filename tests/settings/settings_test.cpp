#include "tests/settings/settings_fixture.h"

#include "app/settings.h"
#include "app/testing_reset.h"
#include "platform/replace_file.h"
#include "testing/ui/ui_harness.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {


struct ReadCase {
    const char* name;
    const char* file;
    bool expectedFromFalse;  // the value after reading, starting from false
    bool expectedFromTrue;   // and starting from true: equal to the start when the key is absent
};

const ReadCase readCases[] = {
    {"one", "[AppSettings][General]\nFSDataCheckbox=1\n", true, true},
    {"upper case true", "[AppSettings][General]\nFSDataCheckbox=TRUE\n", true, true},
    {"zero", "[AppSettings][General]\nFSDataCheckbox=0\n", false, false},
    {"leading blank", "[AppSettings][General]\nFSDataCheckbox= 1\n", false, false},
    {"yes", "[AppSettings][General]\nFSDataCheckbox=yes\n", false, false},
    {"trailing blank", "[AppSettings][General]\nFSDataCheckbox=1 \n", false, false},
    {"empty line inside the section", "[AppSettings][General]\n\nFSDataCheckbox=1\n", true, true},
    {"section line with more after it", "[AppSettings][General]xyz\nFSDataCheckbox=1\n", true, true},
    {"key before the section", "FSDataCheckbox=1\n[AppSettings][General]\n", false, true},
    {"key in another section", "[Window][Main]\nFSDataCheckbox=1\n[AppSettings][General]\nX=1\n", false, true},
    {"section followed by another section", "[AppSettings][General]\n[Other][X]\nFSDataCheckbox=1\n", false, true},
    {"empty file", "", false, true},
    {"CR LF line ends", "[AppSettings][General]\r\nFSDataCheckbox=1\r\n", true, true},
};

TEST_F(SettingsFile, ReadsFsDataOnlyFromItsOwnSection) {
    for (const ReadCase& c : readCases) {
        SCOPED_TRACE(c.name);
        write(c.file);
        bool value = false;
        readFsDataSetting(value);
        EXPECT_EQ(value, c.expectedFromFalse);
        value = true;
        readFsDataSetting(value);
        EXPECT_EQ(value, c.expectedFromTrue);
    }
}

TEST_F(SettingsFile, ReadingWithoutFileOrPathLeavesTheValue) {
    bool value = true;
    readFsDataSetting(value);  // no file yet
    EXPECT_TRUE(value);
    write("[AppSettings][General]\nFSDataCheckbox=0\n");
    settingsPath.clear();
    readFsDataSetting(value);
    EXPECT_TRUE(value);
}

struct WriteCase {
    const char* name;
    const char* before;  // nullptr: no file
    bool value;
    const char* after;
};

const WriteCase writeCases[] = {
    {"no file", nullptr, true, "[AppSettings][General]\nFSDataCheckbox=1\n"},
    {"no section: appended at the end", "[Window][W]\nPos=1,2\n\n", true,
     "[Window][W]\nPos=1,2\n\n[AppSettings][General]\nFSDataCheckbox=1\n"},
    {"key replaced in place", "[AppSettings][General]\nA=1\nFSDataCheckbox=1\nB=2\n", false,
     "[AppSettings][General]\nA=1\nFSDataCheckbox=0\nB=2\n"},
    {"only the first key line is replaced", "[AppSettings][General]\nFSDataCheckbox=1\nFSDataCheckbox=1\n", false,
     "[AppSettings][General]\nFSDataCheckbox=0\nFSDataCheckbox=1\n"},
    {"empty section: inserted after the section line", "[AppSettings][General]\n[UserData][MainAppWindow]\nPos=3,4\n", true,
     "[AppSettings][General]\nFSDataCheckbox=1\n[UserData][MainAppWindow]\nPos=3,4\n"},
    {"key in a later section is not the key", "[AppSettings][General]\nA=1\n[Other][X]\nFSDataCheckbox=1\n", false,
     "[AppSettings][General]\nFSDataCheckbox=0\nA=1\n[Other][X]\nFSDataCheckbox=1\n"},
    {"key before the section is kept", "FSDataCheckbox=1\n[AppSettings][General]\n", false,
     "FSDataCheckbox=1\n[AppSettings][General]\nFSDataCheckbox=0\n"},
    {"last line without line end", "[AppSettings][General]\nFSDataCheckbox=0", true,
     "[AppSettings][General]\nFSDataCheckbox=1\n"},
    // The section the reader finds is the one written to, whatever the line ends.
    {"CR LF file: edited in place", "[AppSettings][General]\r\nFSDataCheckbox=1\r\n[UserData][MainAppWindow]\r\n", false,
     "[AppSettings][General]\r\nFSDataCheckbox=0\r\n[UserData][MainAppWindow]\r\n"},
    {"CR LF file without the key: the new line ends as the others do", "[AppSettings][General]\r\nA=1\r\n", true,
     "[AppSettings][General]\r\nFSDataCheckbox=1\r\nA=1\r\n"},
    {"CR LF file without the section", "[Window][W]\r\nPos=1,2\r\n", true,
     "[Window][W]\r\nPos=1,2\r\n[AppSettings][General]\r\nFSDataCheckbox=1\r\n"},
    {"section line with more after it", "[AppSettings][General]xyz\nFSDataCheckbox=1\n", false,
     "[AppSettings][General]xyz\nFSDataCheckbox=0\n"},
};

TEST_F(SettingsFile, RewritesOnlyTheFsDataLine) {
    for (const WriteCase& c : writeCases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        if (c.before) write(c.before);
        writeFsDataSetting(c.value);
        EXPECT_EQ(read(), c.after);
        bool value = !c.value;
        readFsDataSetting(value);
        EXPECT_EQ(value, c.value) << "the written value must read back";
    }
}

struct PosCase {
    const char* name;
    const char* ini;
    int x, y;
};

const PosCase posCases[] = {
    {"valid", "[UserData][MainAppWindow]\nPos=120,-40\n", 120, -40},
    {"second number missing", "[UserData][MainAppWindow]\nPos=120,abc\n", -10000, -10000},
    {"bad line, then a valid one", "[UserData][MainAppWindow]\nPos=x\nPos=5,6\n", 5, 6},
    {"other section name", "[UserData][Other]\nPos=120,40\n", -10000, -10000},
    {"other section type", "[Window][MainAppWindow]\nPos=120,40\n", -10000, -10000},
    {"unsaved marker kept as read", "[UserData][MainAppWindow]\nPos=-10000,40\n", -10000, 40},
};

TEST_F(SettingsFile, ReadsThePositionLine) {
    registerUserDataHandler();
    for (const PosCase& c : posCases) {
        SCOPED_TRACE(c.name);
        savedWindowPos = SavedWindowPos{};
        ImGui::LoadIniSettingsFromMemory(c.ini);
        EXPECT_EQ(savedWindowPos.x, c.x);
        EXPECT_EQ(savedWindowPos.y, c.y);
    }
}

TEST_F(SettingsFile, HandlersWriteInRegistrationOrderAfterTheLibrary) {
    registerUserDataHandler();
    registerAppSettingsHandler();
    fsDataEnabled = fsDataSettingLoaded = true;  // as once the checkbox has read the file
    runUiFrame([] {
        ImGui::Begin("Some window");
        ImGui::End();
    });
    ASSERT_TRUE(saveSettingsFile());
    std::string text = readSaved();
    // Without a native window the position is not known, so UserData writes nothing.
    EXPECT_EQ(text.find("[UserData]"), std::string::npos);
    size_t library = text.find("[Window][Some window]");
    size_t app = text.find("[AppSettings][General]\nFSDataCheckbox=1\n");
    ASSERT_NE(library, std::string::npos);
    ASSERT_NE(app, std::string::npos);
    EXPECT_LT(library, app);
    EXPECT_EQ(text.substr(text.size() - 2), "1\n") << "the AppSettings section ends without an empty line";
}

// Dear ImGui 1.86 reads past the end of an empty file it loads from disk; a
// settings file left empty by a crash or a full disk must load as no settings.
TEST_F(SettingsFile, AnEmptyOrUnterminatedFileLoadsSafely) {
    registerUserDataHandler();
    for (const char* text : {"", "[UserData][MainAppWindow]\nPos=3,4"}) {
        SCOPED_TRACE(text);
        write(text);
        savedWindowPos = SavedWindowPos{};
        loadSettingsFile(path.c_str());
        EXPECT_EQ(savedWindowPos.x, *text ? 3 : -10000);
        EXPECT_EQ(savedWindowPos.y, *text ? 4 : -10000);
    }
    std::filesystem::remove(path);
    loadSettingsFile(path.c_str());  // a missing file is no settings either
    EXPECT_EQ(savedWindowPos.x, 3);
}

}  // namespace

namespace {

TEST(SettingsHandlers, ALoadAfterBothAreRegisteredKeepsThePositionAndSurvivesTheAppSection) {
    startHeadlessUi();
    registerUserDataHandler();
    registerAppSettingsHandler();
    resetAppForTests();
    ImGui::LoadIniSettingsFromMemory(
        "[UserData][MainAppWindow]\nPos=7,8\n\n[AppSettings][General]\nFSDataCheckbox=1\n");
    EXPECT_EQ(savedWindowPos.x, 7);
    EXPECT_EQ(savedWindowPos.y, 8);
    EXPECT_FALSE(fsDataEnabled) << "FS Data is read only by the checkbox";
    stopHeadlessUi();
}

}  // namespace

namespace {

// The checkbox reads the file only when first drawn: a save before that must
// not replace the stored choice with the unread default.
TEST_F(SettingsFile, ASaveBeforeTheCheckboxReadTheFileKeepsTheStoredChoice) {
    struct {
        const char* name;
        const char* before;  // nullptr: no file
        bool loaded;         // the checkbox has read the file
        bool enabled;        // fsDataEnabled at the save
        const char* expected;
    } cases[] = {
        {"stored 1, not read yet", "[AppSettings][General]\nFSDataCheckbox=1\n", false, false, "FSDataCheckbox=1\n"},
        {"stored true, not read yet", "[AppSettings][General]\nFSDataCheckbox=true\n", false, false,
         "FSDataCheckbox=1\n"},
        {"stored 0, not read yet", "[AppSettings][General]\nFSDataCheckbox=0\n", false, true, "FSDataCheckbox=0\n"},
        {"nothing stored, not read yet", nullptr, false, true, "FSDataCheckbox=0\n"},
        {"stored 1, read and unticked", "[AppSettings][General]\nFSDataCheckbox=1\n", true, false, "FSDataCheckbox=0\n"},
        {"stored 0, read and ticked", "[AppSettings][General]\nFSDataCheckbox=0\n", true, true, "FSDataCheckbox=1\n"},
    };
    registerUserDataHandler();
    registerAppSettingsHandler();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        if (c.before) write(c.before);
        fsDataSettingLoaded = c.loaded;
        fsDataEnabled = c.enabled;
        ASSERT_TRUE(saveSettingsFile());
        std::string text = readSaved();
        EXPECT_NE(text.find(std::string("[AppSettings][General]\n") + c.expected), std::string::npos) << text;
        EXPECT_EQ(fsDataEnabled, c.enabled) << "saving does not change what the bridge follows";
    }
    fsDataSettingLoaded = false;
}

}  // namespace

// The first run has no settings file; a close before the first frame must still write one.
TEST_F(SettingsFile, ACloseBeforeTheFirstFrameWritesTheFileWhenThereWasNone) {
    registerUserDataHandler();
    loadSettingsFile(path.c_str());
    registerAppSettingsHandler();
    ASSERT_TRUE(saveSettingsFile());  // as the shutdown does
    std::string text = readSaved();
    EXPECT_NE(text.find("[AppSettings][General]\nFSDataCheckbox=0\n"), std::string::npos) << text;
}

namespace {

// A write that fails on the way (the disk fills up, the drive fails) leaves
// the file as it was, says so once, and leaves no temporary file behind. The
// library never writes the file itself: it would write in place.
TEST_F(SettingsFile, AFailedWriteKeepsTheOldFileAndIsSaidOnce) {
    registerUserDataHandler();
    registerAppSettingsHandler();
    fsDataEnabled = fsDataSettingLoaded = true;
    struct {
        const char* name;
        size_t bytes;
        int error;
    } faults[] = {{"a full disk", 0, ENOSPC}, {"a write cut short", 10, EIO}};
    for (const Writer& writer : writers) {
        for (const auto& fault : faults) {
            SCOPED_TRACE(std::string(writer.name) + ", " + fault.name);
            write(storedSettings);
            limitReplaceFileWritesForTests(fault.bytes, fault.error);
            ::testing::internal::CaptureStderr();
            writer.write();
            writer.write();  // the second failure in a row says nothing more
            std::string said = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(read(), storedSettings);
            EXPECT_TRUE(onlyTheSettingsFileIn(folder));
            EXPECT_EQ(said, "Cannot save the settings to " + path + " (" + std::strerror(fault.error) +
                                "): the file keeps its earlier contents.\n");

            // Once writing works again, the file is written, and a later failure is said again.
            limitReplaceFileWritesForTests(SIZE_MAX, 0);
            write("[Other][Stale]\n");
            writer.write();
            EXPECT_NE(read(), "[Other][Stale]\n");
            limitReplaceFileWritesForTests(0, ENOSPC);
            ::testing::internal::CaptureStderr();
            writer.write();
            EXPECT_NE(::testing::internal::GetCapturedStderr(), "");
            limitReplaceFileWritesForTests(SIZE_MAX, 0);
            writer.write();  // a write that works: the next case's failure is news again
        }
    }
}

}  // namespace
