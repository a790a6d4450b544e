#include "dfu/update_job.h"

#include "dfu/update_state.h"

// Placeholder until the flasher lands: no boot loader is ever found.
bool performDFUUpdateAsync(const std::vector<uint8_t>&, const std::string&, const std::string&) {
    updateInProgress = false;
    return false;
}
