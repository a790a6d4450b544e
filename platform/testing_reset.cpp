#include "platform/testing_reset.h"

#include "platform/clock.h"
#include "platform/open_url.h"
#include "platform/replace_file.h"
#include "platform/single_instance.h"
#include "platform/window_message.h"

#include <cstdint>

void resetPlatformForTests() {
    setClock(nullptr);
    openUrlHandler = nullptr;
    setPostMessageFunction(nullptr);
    releaseInstanceLock();
    limitReplaceFileWritesForTests(SIZE_MAX, 0);
}
