// What the boot loader answers, decoded as the flasher decodes it: the first
// byte picks DFU_GETSTATUS (even) or the functional descriptor (odd), the rest
// is the reply with its length as received.
#include "dfu/dfu_status.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t* reply = data + 1;
    int length = int(std::min<size_t>(size - 1, 255));
    if ((data[0] & 1) == 0) {
        if (length < 6) return 0;  // getDFUStatus refuses a short reply before decoding
        DFUStatus status = decodeDFUStatus(reply);
        if (status.pollTimeout >= 1u << 24 || status.state != reply[4] || status.status != reply[0]) std::abort();
        const char* name = dfuStateName(status.state);
        const char* text = dfuStatusText(status.status);
        if (!name || !*name || !text || !*text) std::abort();
        if ((status.state <= 10) == (std::strcmp(name, "unknown") == 0)) std::abort();
        return 0;
    }
    DFUFunctionalDescriptor before;
    before.transferSize = 0xBEEF;
    DFUFunctionalDescriptor decoded = before;
    bool whole = decodeDFUFunctionalDescriptor(reply, length, decoded);
    if (whole != (length >= 9 && reply[0] >= 9 && reply[1] == 0x21)) std::abort();
    if (!whole && (decoded.transferSize != before.transferSize || decoded.dfuVersion != 0)) std::abort();
    if (whole && decoded.transferSize != uint16_t(reply[5] | reply[6] << 8)) std::abort();
    return 0;
}
