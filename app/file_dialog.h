#pragma once
// Our own small file chooser on Dear ImGui: the current folder with its
// sub-folders and the files that match the filter, and a file-name field that
// takes any name or path. One dialog at a time, known by its key; UI thread only.
// Keyboard: the name field has the focus when the dialog opens; Enter there
// accepts, Escape cancels.
#include <imgui.h>

#include <string>

namespace FileDialog {

enum Flags : int {
    None = 0,
    Modal = 1 << 0,  // a modal popup of the window it is displayed in
};

// filter: one extension such as ".voka", matched in any case. startFolder "."
// is the working folder. Only one file is ever chosen (maxSelection is taken as 1).
void OpenDialog(const std::string& key, const std::string& title, const std::string& filter,
                const std::string& startFolder, int maxSelection, int flags);
bool IsOpened(const std::string& key);
// Draws the dialog when key is open. True once it has been closed with OK or
// Cancel; it then draws nothing until Close().
bool Display(const std::string& key, ImVec2 minSize, ImVec2 maxSize);
// The dialog was closed with OK on a regular file.
bool IsOk();
// The chosen file: full path, its folder and its name.
std::string GetFilePathName();
std::string GetCurrentPath();
std::string GetCurrentFileName();
void Close();

} // namespace FileDialog
