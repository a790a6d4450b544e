#include "app/file_dialog.h"

#include "app/folder_listing.h"

#include <algorithm>
#include <cstring>

namespace {

struct DialogState {
    std::string key;
    std::string windowName;  // title, then the key as hidden id
    std::string extension;
    bool modal = false;
    bool open = false;
    bool popupOpened = false;
    bool closed = false;  // OK or Cancel was taken
    bool ok = false;
    bool focusName = false;
    std::string folder;
    FolderListing listing;
    std::string message;  // the last refusal, shown above the name field
    char name[4096] = {};
    std::string chosenPath, chosenFolder, chosenName;
};

DialogState dialog;

const ImVec4 messageColour(0.9f, 0.45f, 0.4f, 1.0f);

void enterFolder(const std::string& folder) {
    dialog.folder = folder;
    dialog.listing = listFolder(folder, dialog.extension);
    dialog.name[0] = '\0';
    dialog.focusName = true;
}

void setName(const std::string& name) {
    std::size_t length = std::min(name.size(), sizeof dialog.name - 1);
    std::memcpy(dialog.name, name.data(), length);
    dialog.name[length] = '\0';
}

void finish(bool ok) {
    dialog.closed = true;
    dialog.ok = ok;
    ImGui::CloseCurrentPopup();
}

// OK on what the name field holds: a folder is entered, a regular file
// chosen; anything else is refused with a message and the dialog stays.
void accept() {
    std::string typed = dialog.name;
    if (typed.empty()) {
        dialog.message = "Type or pick a file name.";
        return;
    }
    std::string path = resolvePath(dialog.folder, typed);
    std::string reason;
    switch (pathKind(path, &reason)) {
    case PathKind::missing:
        dialog.message = "Cannot use " + displayableName(typed) + ": " + reason + ".";
        return;
    case PathKind::special:
        dialog.message = "Not a regular file: " + displayableName(typed) + ".";
        return;
    case PathKind::folder:
        dialog.message.clear();
        enterFolder(path);
        return;
    case PathKind::regularFile:
        break;
    }
    dialog.chosenPath = path;
    dialog.chosenFolder = parentFolder(path);
    dialog.chosenName = fileNameOf(path);
    finish(true);
}

bool keyPressed(ImGuiKey key) {
    int index = ImGui::GetKeyIndex(key);
    return index >= 0 && ImGui::IsKeyPressed(index, false);
}

void drawFolderLine() {
    if (ImGui::Button("Up")) {
        dialog.message.clear();
        enterFolder(parentFolder(dialog.folder));
    }
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(displayableName(dialog.folder).c_str());
}

void drawEntries(float height) {
    ImGui::BeginChild("##Entries", ImVec2(0, height), true);
    if (!dialog.listing.error.empty()) {
        ImGui::TextColored(messageColour, "Cannot read this folder: %s", dialog.listing.error.c_str());
    }
    std::string folderToEnter;
    bool acceptNow = false;
    float lineHeight = ImGui::GetTextLineHeight();
    for (std::size_t i = 0; i < dialog.listing.entries.size(); ++i) {
        const FolderEntry& entry = dialog.listing.entries[i];
        ImGui::PushID(int(i));
        ImVec2 at = ImGui::GetCursorScreenPos();
        bool selected = !entry.isFolder && entry.name == dialog.name;
        // The name is drawn as plain text: a "##" or "%" in it must show as it is.
        if (ImGui::Selectable("##entry", selected, ImGuiSelectableFlags_AllowDoubleClick, ImVec2(0, lineHeight))) {
            if (entry.isFolder) {
                folderToEnter = resolvePath(dialog.folder, entry.name);
            } else {
                setName(entry.name);
                dialog.message.clear();
                acceptNow = ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
            }
        }
        std::string label = entry.isFolder ? "[Folder] " + entry.shown : entry.shown;
        ImGui::GetWindowDrawList()->AddText(at, ImGui::GetColorU32(ImGuiCol_Text), label.c_str());
        ImGui::PopID();
    }
    ImGui::EndChild();
    if (!folderToEnter.empty()) {
        dialog.message.clear();
        enterFolder(folderToEnter);
    } else if (acceptNow) {
        accept();
    }
}

void drawNameLine() {
    const ImGuiStyle& style = ImGui::GetStyle();
    float buttonWidth = 80;
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("File Name:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 2 * (buttonWidth + style.ItemSpacing.x));
    if (dialog.focusName) {
        ImGui::SetKeyboardFocusHere();
        dialog.focusName = false;
    }
    bool entered = ImGui::InputText("##File Name", dialog.name, sizeof dialog.name,
                                    ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
    ImGui::SameLine();
    bool okPressed = ImGui::Button("OK", ImVec2(buttonWidth, 0));
    ImGui::SameLine();
    bool cancelPressed = ImGui::Button("Cancel", ImVec2(buttonWidth, 0));
    if (cancelPressed || keyPressed(ImGuiKey_Escape)) {
        finish(false);
    } else if (entered || okPressed) {
        accept();
        // Back to the field after a refusal or a folder change, so typing goes on.
        if (!dialog.closed)
            dialog.focusName = true;
    }
}

void drawBody() {
    const ImGuiStyle& style = ImGui::GetStyle();
    drawFolderLine();
    float below = ImGui::GetFrameHeightWithSpacing() + ImGui::GetTextLineHeightWithSpacing() + style.ItemSpacing.y;
    drawEntries(ImGui::GetContentRegionAvail().y - below);
    if (!dialog.message.empty())
        ImGui::TextColored(messageColour, "%s", dialog.message.c_str());
    else
        ImGui::NewLine();
    drawNameLine();
}

} // namespace

namespace FileDialog {

void OpenDialog(const std::string& key, const std::string& title, const std::string& filter,
                const std::string& startFolder, int, int flags) {
    dialog = DialogState{};
    dialog.key = key;
    dialog.windowName = title + "##" + key;
    dialog.extension = filter;
    dialog.modal = (flags & Modal) != 0;
    dialog.open = true;
    enterFolder(absoluteFolder(startFolder.empty() ? "." : startFolder));
}

bool IsOpened(const std::string& key) { return dialog.open && dialog.key == key; }

bool Display(const std::string& key, ImVec2 minSize, ImVec2 maxSize) {
    if (!IsOpened(key))
        return false;
    if (dialog.closed)
        return true;
    ImGui::SetNextWindowSizeConstraints(minSize, maxSize);
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                             ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
    if (dialog.modal) {
        if (!dialog.popupOpened) {
            ImGui::OpenPopup(dialog.windowName.c_str());
            dialog.popupOpened = true;
        }
        if (!ImGui::BeginPopupModal(dialog.windowName.c_str(), nullptr, flags)) {
            // Closed from outside: as good as Cancel.
            dialog.closed = true;
            dialog.ok = false;
            return true;
        }
        drawBody();
        ImGui::EndPopup();
    } else {
        bool visible = ImGui::Begin(dialog.windowName.c_str(), nullptr, flags);
        if (visible)
            drawBody();
        ImGui::End();
    }
    return dialog.closed;
}

bool IsOk() { return dialog.closed && dialog.ok; }
std::string GetFilePathName() { return IsOk() ? dialog.chosenPath : std::string(); }
std::string GetCurrentPath() { return IsOk() ? dialog.chosenFolder : dialog.folder; }
std::string GetCurrentFileName() { return IsOk() ? dialog.chosenName : std::string(); }

void Close() {
    // The choice stays readable after closing, as the page reads it afterwards.
    dialog.open = false;
    dialog.popupOpened = false;
}

} // namespace FileDialog
