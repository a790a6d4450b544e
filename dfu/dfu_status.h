#pragma once
// DFU_GETSTATUS and DFU_CLRSTATUS, and the names of the DFU 1.1 states.
#include "dfu/dfu_connection.h"

#include <cstdint>
#include <string>

// The decoded 6-byte reply of DFU_GETSTATUS.
struct DFUStatus {
    uint8_t status = 0;        // bStatus, 0: no error
    uint32_t pollTimeout = 0;  // bwPollTimeout, ms (24 bits)
    uint8_t state = 0;         // bState
    uint8_t stringIndex = 0;   // iString
};

extern const char* const dfuStateNames[11];

// The name of a state number; "unknown" for numbers DFU 1.1 does not define.
const char* dfuStateName(uint8_t state);
// The name DFU 1.1 gives a bStatus ("OK", "errWRITE", ...); "unknown" beyond errSTALLEDPKT.
const char* dfuStatusName(uint8_t status);
// What a bStatus means, in words: "No error condition is present" for 0.
const char* dfuStatusText(uint8_t status);

// Decodes a whole reply.
DFUStatus decodeDFUStatus(const unsigned char reply[6]);
// An error status for a message: "errWRITE (the flash could not be written), state dfuERROR".
std::string dfuStatusProblem(const DFUStatus& status);

// The values of a DFU functional descriptor (9 bytes, type 0x21).
struct DFUFunctionalDescriptor {
    uint8_t attributes = 0;      // bmAttributes
    uint16_t detachTimeout = 0;  // wDetachTimeOut, ms
    uint16_t transferSize = 0;   // wTransferSize
    uint16_t dfuVersion = 0;     // bcdDFUVersion
};

// Decodes the `length` bytes a GET_DESCRIPTOR returned. False, with `out`
// untouched, for a reply too short to hold every field or of another type.
bool decodeDFUFunctionalDescriptor(const unsigned char* bytes, int length, DFUFunctionalDescriptor& out);

// One DFU_GETSTATUS without a line on failure, for a device that may have
// gone on purpose; `result` receives what the transfer returned.
bool readDFUStatus(DFUConnection& connection, DFUStatus& out, int& result);
// One DFU_GETSTATUS; `out` is left alone on failure. `result`, when given,
// receives what the transfer returned (bytes or a libusb error).
bool getDFUStatus(DFUConnection& connection, DFUStatus& out, int* result = nullptr);
// One DFU_CLRSTATUS.
bool clearDFUStatus(DFUConnection& connection);
