#include "dfu/dfu_wait.h"

#include <algorithm>

// Quitting ends a wait within this; well under the second a user waits for.
static constexpr std::chrono::milliseconds stopSlice{100};

bool dfuStopRequested(const DFUConnection& connection) { return connection.stop && connection.stop->load(); }

bool dfuSleepUntil(const DFUConnection& connection, SteadyTime deadline) {
    for (;;) {
        if (dfuStopRequested(connection)) return false;
        SteadyTime now = clockNow();
        if (now >= deadline) return true;
        // One sleep to the deadline: with the fine timer slack of the download
        // it wakes within tens of microseconds. Spinning or yielding instead
        // hands the core to whatever else runs and comes back milliseconds
        // late on a busy machine.
        clockSleepUntil(std::min(deadline, now + stopSlice));
    }
}

bool dfuSleepMs(const DFUConnection& connection, long long ms) {
    return dfuSleepUntil(connection, clockNow() + std::chrono::milliseconds(ms));
}

// A USB request in flight is cut into time-outs this long.
static constexpr unsigned requestSliceMs = 500;

int dfuRequest(const DFUConnection& connection, uint8_t requestType, uint8_t request, uint16_t value,
               unsigned char* data, uint16_t length, unsigned limitMs) {
    SteadyTime deadline = clockNow() + std::chrono::milliseconds(limitMs);
    for (;;) {
        if (dfuStopRequested(connection)) return LIBUSB_ERROR_INTERRUPTED;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clockNow()).count();
        unsigned slice = unsigned(std::max<long long>(1, std::min<long long>(left, requestSliceMs)));
        int result = libusb_control_transfer(connection.handle, requestType, request, value,
                                             uint16_t(connection.interfaceNumber), data, length, slice);
        if (result != LIBUSB_ERROR_TIMEOUT || clockNow() >= deadline) return result;
    }
}
