#include "dfu/update_state.h"

std::atomic<bool> updateInProgress{false};
std::atomic<float> updateProgress{0.0f};
std::atomic<bool> updateFinished{false};
std::atomic<bool> updateFailed{false};
std::atomic<bool> dfuLeft{false};
bool dfuRequestPending = false;
