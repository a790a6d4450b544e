#include "dfu/dfu_status.h"

#include "dfu/dfu_log.h"
#include "dfu/dfu_protocol.h"

const char* const dfuStateNames[11] = {
    "appIDLE",          "appDETACH",   "dfuIDLE",
    "dfuDNLOAD-SYNC",   "dfuDNBUSY",   "dfuDNLOAD-IDLE",
    "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET",
    "dfuUPLOAD-IDLE",   "dfuERROR",
};

const char* dfuStateName(uint8_t state) { return state < 11 ? dfuStateNames[state] : "unknown"; }

const char* dfuStatusText(uint8_t status) { return status == 0 ? "No error condition is present" : "Error condition"; }

DFUStatus decodeDFUStatus(const unsigned char reply[6]) {
    DFUStatus s;
    s.status = reply[0];
    s.pollTimeout = uint32_t(reply[1]) | uint32_t(reply[2]) << 8 | uint32_t(reply[3]) << 16;
    s.state = reply[4];
    s.stringIndex = reply[5];
    return s;
}

bool decodeDFUFunctionalDescriptor(const unsigned char* bytes, int length, DFUFunctionalDescriptor& out) {
    if (length < dfuFunctionalDescriptorLength || bytes[0] < dfuFunctionalDescriptorLength ||
        bytes[1] != dfuFunctionalDescriptorType)
        return false;
    out.attributes = bytes[2];
    out.detachTimeout = uint16_t(bytes[3] | bytes[4] << 8);
    out.transferSize = uint16_t(bytes[5] | bytes[6] << 8);
    out.dfuVersion = uint16_t(bytes[7] | bytes[8] << 8);
    return true;
}

bool getDFUStatus(DFUConnection& connection, DFUStatus& out, int* transferResult) {
    unsigned char reply[dfuStatusLength] = {};
    int result = libusb_control_transfer(connection.handle, dfuRequestIn, dfuGetStatusRequest, 0,
                                         uint16_t(connection.interfaceNumber), reply, dfuStatusLength,
                                         getStatusTimeoutMs);
    if (transferResult) *transferResult = result;
    if (result < 0) {
        dfuError(std::string("libusb error in Dfu Get Status: ") + libusb_error_name(result));
        return false;
    }
    if (result < dfuStatusLength) {
        dfuError("Short read in Dfu Get Status: expected 6, got " + std::to_string(result));
        return false;
    }
    out = decodeDFUStatus(reply);
    return true;
}

bool clearDFUStatus(DFUConnection& connection) {
    int result = libusb_control_transfer(connection.handle, dfuRequestOut, dfuClrStatusRequest, 0,
                                         uint16_t(connection.interfaceNumber), nullptr, 0, clrStatusTimeoutMs);
    if (result < 0) {
        dfuError(std::string("libusb error in Dfu Clear Status: ") + libusb_error_name(result));
        return false;
    }
    return true;
}
