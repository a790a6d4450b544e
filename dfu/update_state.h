#pragma once
// The state of a firmware update, shared by the update page and the update job.
#include <atomic>

extern bool updateInProgress;
extern float updateProgress;
extern std::atomic<bool> updateFinished;
extern bool dfuLeft;
extern bool dfuRequestPending;
