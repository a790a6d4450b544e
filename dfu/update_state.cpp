#include "dfu/update_state.h"

#include <mutex>

std::atomic<bool> updateInProgress{false};
std::atomic<float> updateProgress{0.0f};
std::atomic<bool> updateFinished{false};
std::atomic<bool> updateFailed{false};
std::atomic<bool> dfuLeft{false};
bool dfuRequestPending = false;

static std::mutex failureTextMutex;
static std::string failureText;  // under failureTextMutex

void setUpdateFailureText(const std::string& text) {
    std::lock_guard<std::mutex> lock(failureTextMutex);
    failureText = text;
}

std::string updateFailureText() {
    std::lock_guard<std::mutex> lock(failureTextMutex);
    return failureText;
}
