#include "platform/window_message.h"

#include <windows.h>

#include <atomic>

static std::atomic<PostMessageFunction> postFunction{nullptr};

void setPostMessageFunction(PostMessageFunction function) { postFunction.store(function); }

bool postWindowMessage(void* window, uint32_t message, uint64_t wParam, int64_t lParam) {
    if (PostMessageFunction function = postFunction.load()) return function(window, message, wParam, lParam);
    return PostMessageA(static_cast<HWND>(window), message, WPARAM(wParam), LPARAM(lParam));
}
