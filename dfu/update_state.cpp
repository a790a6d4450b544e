#include "dfu/update_state.h"

bool updateInProgress = false;
float updateProgress = 0.0f;
std::atomic<bool> updateFinished{false};
bool dfuLeft = false;
bool dfuRequestPending = false;
