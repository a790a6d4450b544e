#include "platform/window_message.h"

#include <atomic>

static std::atomic<PostMessageFunction> postFunction{nullptr};

void setPostMessageFunction(PostMessageFunction function) { postFunction.store(function); }

bool postWindowMessage(void* window, uint32_t message, uint64_t wParam, int64_t lParam) {
    PostMessageFunction function = postFunction.load();
    return function && function(window, message, wParam, lParam);
}
