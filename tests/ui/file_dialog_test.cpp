// Our file dialog, driven headless with the keyboard and the mouse over a
// scratch folder, and the folder listing underneath it.
#include "app/file_dialog.h"
#include "app/folder_listing.h"
#include "testing/files/scratch_files.h"
#include "testing/ui/ui_harness.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Tests the folder listing and the modal file dialog on a real scratch folder. ScratchTree creates
// two subfolders, files in mixed case and extensions, a hidden file and a named pipe. The Dialog
// fixture adds a headless ImGui and redraws the dialog through the draw lambda on every frame. The
// frame on which Display reports completion copies the result into the fixture's fields. Clicks
// use screen points computed from ImGui's internal layout data, so they follow the dialog's row
// height, spacing and button widths.
const char* const key = "TestDlgKey";

class ScratchTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string made = makeScratchFolder("voka-dialog-");
        ASSERT_NE(made, "");
        root = made;
        std::filesystem::create_directories(root / "beta");
        std::filesystem::create_directories(root / "alpha" / "inner");
        // "alpha/inner.voka" is a file beside the inner folder. Every file holds a single byte.
        for (const char* name : {"b.voka", "A.VOKA", "c.bin", ".hidden.voka", "alpha/inner.voka"})
            std::ofstream(root / name) << "x";
        // On Windows a pipe lives in its own namespace, not in the folder.
        ASSERT_NE(makeIdlePipe((root / "pipe.voka").string()), "");
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::filesystem::path root;
};

// Folders get a leading "/" so one comparison checks both the order and which entries are folders.
std::vector<std::string> shownNames(const FolderListing& listing) {
    std::vector<std::string> names;
    for (const FolderEntry& entry : listing.entries) names.push_back((entry.isFolder ? "/" : "") + entry.shown);
    return names;
}

// The filter matches extensions regardless of case: "A.VOKA" is listed under ".voka". An empty
// filter lists every visible regular file, but still no folder contents, hidden names or the pipe.
TEST_F(ScratchTree, ListingHasFoldersThenMatchingFilesByName) {
    FolderListing listing = listFolder(root.string(), ".voka");
    EXPECT_EQ(listing.error, "");
    // No hidden names, no other extensions, no pipe.
    EXPECT_EQ(shownNames(listing), (std::vector<std::string>{"/alpha", "/beta", "A.VOKA", "b.voka"}));
    EXPECT_EQ(shownNames(listFolder(root.string(), "")),
              (std::vector<std::string>{"/alpha", "/beta", "A.VOKA", "b.voka", "c.bin"}));
}

TEST_F(ScratchTree, NamesThatAreNotUtf8StillShow) {
    // The byte E9 is not valid UTF-8 on its own, so it is shown as the replacement character,
    // encoded as EF BF BD.
    std::string bad = "caf\xE9.voka";  // Latin-1 e acute
    std::ofstream(root / bad) << "x";
    std::ofstream(root / "\xC3\xA9t\xC3\xA9.voka") << "x";  // valid UTF-8 stays
    FolderListing listing = listFolder(root.string(), ".voka");
    std::vector<std::string> names = shownNames(listing);
    EXPECT_NE(std::find(names.begin(), names.end(), "caf\xEF\xBF\xBD.voka"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "\xC3\xA9t\xC3\xA9.voka"), names.end());
    bool kept = false;
    for (const FolderEntry& entry : listing.entries) kept = kept || entry.name == bad;
    EXPECT_TRUE(kept) << "the name on disk is kept for opening";
}

// Each bad byte gets its own replacement. The overlong pair gives two, the surrogate triple gives
// three, and the cut-short four-byte sequence after "a" gives three. Valid two- and four-byte
// sequences pass through unchanged.
TEST(FolderListing, DisplayableNamesReplaceEveryBadByte) {
    struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xE9", "\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong slash
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"a\xF0\x9F\x98", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (auto& c : cases) EXPECT_EQ(displayableName(c.in), c.out);
}

// A path written with '/' in the system's own form ('\\' on Windows).
std::string native(const std::string& path) { return std::filesystem::path(path).make_preferred().string(); }

// A relative name is joined to the folder, and an absolute one replaces it. ".." and empty parts
// are folded and a trailing slash is dropped. "~x" is kept as a plain name.
TEST(FolderListing, PathsResolveByTheirText) {
    struct {
        const char *folder, *typed, *resolved;
    } cases[] = {
        {"/a/b", "c.voka", "/a/b/c.voka"},
        {"/a/b", "/x/y.bin", "/x/y.bin"},
        {"/a/b", "../c//d/", "/a/c/d"},
        {"/a", "..", "/"},
        {"/a", "~x", "/a/~x"},  // only the home folder itself
        {"/", "a/", "/a"},
    };
    for (auto& c : cases) EXPECT_EQ(resolvePath(native(c.folder), c.typed), native(c.resolved)) << c.typed;
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    if (!home.empty()) {
        // Both sides go through resolvePath, so only the expansion of "~" is compared, not how
        // HOME happens to be written.
        EXPECT_EQ(resolvePath("/a", "~/fw/x.voka"), resolvePath("/", home + "/fw/x.voka"));
        EXPECT_EQ(resolvePath("/a", "~"), resolvePath("/", home));
    }
    EXPECT_EQ(parentFolder(native("/a/b")), native("/a"));
    EXPECT_EQ(parentFolder(native("/a")), native("/"));
    // The parent of the root is the root itself.
    EXPECT_EQ(parentFolder(native("/")), native("/"));
    EXPECT_EQ(fileNameOf(native("/a/b.voka")), "b.voka");
    EXPECT_EQ(fileNameOf(resolvePath(native("/a"), "c/d.bin")), "d.bin");
}

TEST(FolderListing, AFolderThatCannotBeReadGivesAnError) {
    EXPECT_NE(listFolder("/nonexistent-voka-folder", ".voka").error, "");
    // A missing folder and a regular file both give a non-empty error.
    EXPECT_NE(listFolder("/etc/hostname", ".voka").error, "");
}

// The dialog as the page shows it: modal inside a full-size window.
class Dialog : public ScratchTree {
protected:
    // The scratch tree is built before the UI starts; TearDown undoes the two steps in reverse.
    void SetUp() override {
        ScratchTree::SetUp();
        startHeadlessUi();
        closed = false;
    }
    void TearDown() override {
        // A dialog left open by a failed test is closed before the UI stops.
        if (FileDialog::IsOpened(key)) FileDialog::Close();
        stopHeadlessUi();
        ScratchTree::TearDown();
    }

    void open(const std::string& folder) {
        FileDialog::OpenDialog(key, "Choose File", ".voka", folder, 1, FileDialog::Modal);
        // Two frames are run so the dialog has been drawn before a test looks up its windows or
        // clicks.
        runUiFrames(2, draw);
    }

    // The dialog asks for 800x340, but Display is given 700x300 as both minimum and maximum, so it
    // ends up exactly 700x300 at (50, 24). On the frame Display returns true, the result is copied
    // out and the dialog is closed, so closed stays true until a test resets it.
    DrawFunction draw = [this] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 348));
        ImGui::Begin("host", nullptr, ImGuiWindowFlags_NoTitleBar);
        if (FileDialog::IsOpened(key)) {
            ImGui::SetNextWindowPos(ImVec2(50, 24));
            ImGui::SetNextWindowSize(ImVec2(800, 340), ImGuiCond_Appearing);
            if (FileDialog::Display(key, ImVec2(700, 300), ImVec2(700, 300))) {
                closed = true;
                ok = FileDialog::IsOk();
                path = FileDialog::GetFilePathName();
                folder = FileDialog::GetCurrentPath();
                name = FileDialog::GetCurrentFileName();
                FileDialog::Close();
            }
        }
        ImGui::End();
    };

    // ImGui shows only the part before "##"; the key after it makes the window name unique.
    ImGuiWindow* dialogWindow() { return ImGui::FindWindowByName("Choose File##TestDlgKey"); }
    ImGuiWindow* entriesWindow() {
        for (ImGuiWindow* window : GImGui->Windows)
            if (window->ParentWindow == dialogWindow() && (window->Flags & ImGuiWindowFlags_ChildWindow)) return window;
        return nullptr;
    }
    // Centre of the i-th line of the list.
    ImVec2 entry(int i) {
        ImGuiWindow* list = entriesWindow();
        float line = ImGui::GetTextLineHeight();
        // The point is 60 pixels into the list. Each row is one line height plus the item spacing.
        // With a 13-pixel line and 4-pixel spacing, entry(3) lies 3·17 + 6.5 = 57.5 pixels below
        // the list's start.
        return ImVec2(list->Pos.x + 60, list->DC.CursorStartPos.y + i * (line + ImGui::GetStyle().ItemSpacing.y) + line / 2);
    }
    ImVec2 bottomButton(int fromRight) {
        ImGuiWindow* window = dialogWindow();
        const ImGuiStyle& style = ImGui::GetStyle();
        float y = window->Pos.y + window->Size.y - style.WindowPadding.y - ImGui::GetFrameHeight() / 2;
        // Buttons are taken as 80 pixels wide and right-aligned, and x is each button's centre, 40
        // pixels in from its right edge. fromRight 0 is Cancel and 1 is OK.
        float x = window->Pos.x + window->Size.x - style.WindowPadding.x - 40 - fromRight * (80 + style.ItemSpacing.x);
        return ImVec2(x, y);
    }
    ImVec2 upButton() {
        ImGuiWindow* window = dialogWindow();
        // The up button is taken as the first item at the dialog's content start, 10 pixels in and
        // half a frame down.
        return ImVec2(window->DC.CursorStartPos.x + 10, window->DC.CursorStartPos.y + ImGui::GetFrameHeight() / 2);
    }
    void click(ImVec2 at) { clickAt(at.x, at.y, draw); }
    std::string current() { return FileDialog::GetCurrentPath(); }

    bool closed = false, ok = false;
    std::string path, folder, name;
};

TEST_F(Dialog, IsExactlyItsFixedSizeWhereItWasPlaced) {
    open(root.string());
    ImGuiWindow* window = dialogWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_FLOAT_EQ(window->Size.x, 700);
    EXPECT_FLOAT_EQ(window->Size.y, 300);
    EXPECT_FLOAT_EQ(window->Pos.x, 50);
    EXPECT_FLOAT_EQ(window->Pos.y, 24);
    EXPECT_EQ(current(), root.string());
}

TEST_F(Dialog, TypingANameAndEnterChoosesIt) {
    open(root.string());
    // Enter accepts a typed name even when it does not match the filter.
    typeText("c.bin", draw);  // any file can be typed, whatever the filter
    pressKey(ImGuiKey_Enter, draw);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(ok);
    EXPECT_EQ(path, (root / "c.bin").string());
    EXPECT_EQ(folder, root.string());
    EXPECT_EQ(name, "c.bin");
}

TEST_F(Dialog, TypingAFolderEntersItAndAPathElsewhereIsTaken) {
    open(root.string());
    typeText("alpha", draw);
    pressKey(ImGuiKey_Enter, draw);
    // Typing a folder's name and pressing Enter enters it and leaves the dialog open. The keypad
    // Enter then accepts an absolute path outside the shown folder.
    EXPECT_FALSE(closed);
    EXPECT_EQ(current(), (root / "alpha").string());
    runUiFrame(draw);  // the field has the focus again
    typeText((root / "b.voka").string().c_str(), draw);
    pressKey(ImGuiKey_KeyPadEnter, draw);
    ASSERT_TRUE(closed);
    EXPECT_EQ(path, (root / "b.voka").string());
    EXPECT_EQ(folder, root.string()) << "the folder of the chosen file";
    EXPECT_EQ(name, "b.voka");
}

TEST_F(Dialog, EscapeCancels) {
    open(root.string());
    typeText("b.voka", draw);
    pressKey(ImGuiKey_Escape, draw);
    ASSERT_TRUE(closed);
    EXPECT_FALSE(ok);
    EXPECT_EQ(path, "");
    EXPECT_EQ(name, "");
}

TEST_F(Dialog, PipesMissingFilesAndEmptyNamesAreRefusedAndTheDialogStays) {
    open(root.string());
    // The pipe, a missing file, a device and an empty name are each refused. The dialog stays open
    // and IsOk stays false.
    for (const char* typed : {"pipe.voka", "missing.voka", "/dev/null", ""}) {
        SCOPED_TRACE(typed);
        typeText(typed, draw);
        pressKey(ImGuiKey_Enter, draw);
        EXPECT_FALSE(closed);
        EXPECT_TRUE(FileDialog::IsOpened(key));
        EXPECT_FALSE(FileDialog::IsOk());
        // This frame gives the field back its focus, which selects all its text, so the Backspace
        // that follows empties it.
        runUiFrame(draw);
        // Clear the field for the next name: everything is selected when it takes the focus.
        pressKey(ImGuiKey_Backspace, draw);
    }
    // Still usable.
    typeText("b.voka", draw);
    pressKey(ImGuiKey_Enter, draw);
    EXPECT_TRUE(ok);
}

TEST_F(Dialog, TheMouseGoesIntoFoldersUpAndPicksAFile) {
    open(root.string());
    // In root, row 0 is "alpha". Inside alpha, row 0 is "inner", since folders come before
    // "inner.voka".
    click(entry(0));  // "alpha"
    EXPECT_EQ(current(), (root / "alpha").string());
    click(entry(0));  // "inner"
    EXPECT_EQ(current(), (root / "alpha" / "inner").string());
    click(upButton());
    click(upButton());
    EXPECT_EQ(current(), root.string());
    click(entry(3));  // "b.voka", after two folders and "A.VOKA"
    // A single click on a file only selects it; the OK button is what closes the dialog.
    EXPECT_FALSE(closed);
    click(bottomButton(1));  // OK
    ASSERT_TRUE(closed);
    EXPECT_TRUE(ok);
    EXPECT_EQ(path, (root / "b.voka").string());
}

TEST_F(Dialog, DoubleClickOnAFileChoosesItAndCancelClosesWithoutChoice) {
    open(root.string());
    // Row 2 is "A.VOKA", the first file after the two folders; a double click chooses it at once.
    doubleClickAt(entry(2).x, entry(2).y, draw);
    ASSERT_TRUE(closed);
    EXPECT_EQ(name, "A.VOKA");

    // Reset by hand, because the fixture's SetUp runs only once per test.
    closed = false;
    open(root.string());
    click(entry(3));
    click(bottomButton(0));  // Cancel
    ASSERT_TRUE(closed);
    EXPECT_FALSE(ok);
}

TEST_F(Dialog, AnUnreadableFolderShowsAnErrorAndTheDialogGoesOn) {
    // The folder does not exist. The dialog stays open, shows the error text, and the up button
    // still goes to its parent, root.
    open((root / "gone").string());
    EXPECT_TRUE(FileDialog::IsOpened(key));
    EXPECT_FALSE(closed);
    runUiFrame(draw);
    EXPECT_TRUE(drewText("Cannot read this folder: ")) << drawnTextWithoutSpaces();
    click(upButton());
    EXPECT_EQ(current(), root.string());
    runUiFrame(draw);  // the field takes the focus back
    typeText("b.voka", draw);
    pressKey(ImGuiKey_Enter, draw);
    EXPECT_TRUE(ok);
}

} // namespace
