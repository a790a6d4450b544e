#pragma once
// The STM32 system boot loader: one DFU interface (DFU 1.1 state machine with
// ST's DfuSe commands on block 0) over a flash image described by DfuSe
// memory layout strings, one per alternate setting.
#include "platform/clock.h"
#include "testing/usbsim/descriptors.h"
#include "testing/usbsim/model.h"
#include "testing/usbsim/usbsim.h"

enum DfuState : uint8_t {
    appIDLE = 0, appDETACH, dfuIDLE, dfuDNLOAD_SYNC, dfuDNBUSY, dfuDNLOAD_IDLE, dfuMANIFEST_SYNC,
    dfuMANIFEST, dfuMANIFEST_WAIT_RESET, dfuUPLOAD_IDLE, dfuERROR
};

enum DfuStatusCode : uint8_t {
    statusOK = 0x00, errTARGET = 0x01, errWRITE = 0x03, errERASE = 0x04, errADDRESS = 0x08,
    errCHECK_ERASED = 0x05, errUNKNOWN = 0x0E, errSTALLEDPKT = 0x0F
};

struct MemorySegment {
    uint32_t start = 0;
    uint32_t pageSize = 0;
    uint32_t pages = 0;
    char flags = 0;  // DfuSe letter: a readable, b erasable, d writeable, and their sums up to g
};

struct MemoryLayout {
    std::string name;
    std::vector<MemorySegment> segments;
};

bool parseMemoryLayout(const std::string& text, MemoryLayout& out, std::string* error);

struct BootLoaderModel {
    UsbsimBootLoaderOptions options;
    std::vector<MemoryLayout> layouts;
    uint32_t flashBase = 0;
    std::vector<uint8_t> flash;  // first region of the first layout; kept across resets
    uint8_t state = dfuIDLE;
    uint8_t status = statusOK;
    uint8_t alt = 0;
    uint32_t addressPointer = 0;
    bool blockPending = false;  // a download waits for the next GETSTATUS
    uint16_t block = 0;
    std::vector<uint8_t> blockData;
    SteadyTime busyUntil = SteadyTime::min();
    SteadyTime resetAt = SteadyTime::max();  // end of manifestation: the device resets
    bool manifestStarted = false;            // set when dfuMANIFEST begins, for the bus to note
    // Fault: the statusFaultAt-th DFU_GETSTATUS from now answers with this
    // bStatus, its state as it is (0: none pending).
    int statusFaultAt = 0;
    uint8_t statusFault = 0;
};

bool bootLoaderCreate(BootLoaderModel& boot, const UsbsimBootLoaderOptions& options, std::string* error);
// Fresh protocol state after a reset or re-enumeration; the flash stays.
void bootLoaderRestart(BootLoaderModel& boot);
DeviceDescriptors bootLoaderDescriptors(const BootLoaderModel& boot);
// The device answers no request before this time (it is erasing or writing).
SteadyTime bootLoaderBusyUntil(const BootLoaderModel& boot);
ControlReply bootLoaderClassRequest(BootLoaderModel& boot, const SetupPacket& setup, const std::vector<uint8_t>& out,
                                    SteadyTime now);
// SET_INTERFACE; false when the alternate setting does not exist.
bool bootLoaderSelectAlt(BootLoaderModel& boot, uint8_t alt);
