#include "dfu/testing_reset.h"

#include "dfu/dfu_download.h"
#include "dfu/update_job.h"
#include "dfu/update_state.h"

void resetDFUForTests() {
    stopDFUWorkerForExit();
    dfuStopRequested.store(false);
    dfuConnection = DFUConnection{};
    memoryErased = false;
    updateInProgress.store(false);
    updateProgress.store(0.0f);
    updateFinished.store(false);
    updateFailed.store(false);
    dfuLeft.store(false);
    dfuRequestPending = false;
}
