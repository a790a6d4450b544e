#pragma once
// Opens a web address in the user's browser (xdg-open, started without a shell).

void openUrl(const char* url);

// Tests put their own function here to see what would be opened; nullptr
// restores the browser. Written by tests only, read on the UI thread.
extern void (*openUrlHandler)(const char* url);
