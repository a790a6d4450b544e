#pragma once
// Posting a message to a window. On Windows it goes to the window's queue
// (PostMessageA) unless a function is installed; elsewhere there is no queue to post
// into, so delivery goes through that one replaceable function; without one,
// posting fails.
#include <cstdint>

using PostMessageFunction = bool (*)(void* window, uint32_t message, uint64_t wParam, int64_t lParam);

// Installs the delivering function for the whole process; nullptr removes it.
// Set by tests (and whoever hosts the client) from any thread; it is an atomic.
void setPostMessageFunction(PostMessageFunction function);

bool postWindowMessage(void* window, uint32_t message, uint64_t wParam, int64_t lParam);
