#include "platform/open_url.h"

#include <windows.h>
#include <shellapi.h>

void (*openUrlHandler)(const char* url) = nullptr;

void openUrl(const char* url) {
    if (openUrlHandler) openUrlHandler(url);
    else ShellExecuteA(nullptr, "open", url, nullptr, nullptr, SW_SHOWNORMAL);  // the result is not examined
}
