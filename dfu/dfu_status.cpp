#include "dfu/dfu_status.h"

#include "dfu/dfu_log.h"
#include "dfu/dfu_protocol.h"
#include "dfu/dfu_wait.h"

const char* const dfuStateNames[11] = {
    "appIDLE",          "appDETACH",   "dfuIDLE",
    "dfuDNLOAD-SYNC",   "dfuDNBUSY",   "dfuDNLOAD-IDLE",
    "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET",
    "dfuUPLOAD-IDLE",   "dfuERROR",
};

const char* dfuStateName(uint8_t state) { return state < 11 ? dfuStateNames[state] : "unknown"; }

// bStatus 0x00 to 0x0F of DFU 1.1, name and meaning.
static const char* const dfuStatusNames[16][2] = {
    {"OK", "No error condition is present"},
    {"errTARGET", "the address or image is not for this device"},
    {"errFILE", "the image failed the device's own check"},
    {"errWRITE", "the flash could not be written"},
    {"errERASE", "the flash could not be erased"},
    {"errCHECK_ERASED", "the flash did not read as erased"},
    {"errPROG", "programming the flash failed"},
    {"errVERIFY", "the written flash did not verify"},
    {"errADDRESS", "the address is outside the device's memory"},
    {"errNOTDONE", "the device expected more data before the end"},
    {"errFIRMWARE", "the firmware on the device is corrupt and cannot run"},
    {"errVENDOR", "an error of the device's own kind"},
    {"errUSBR", "an unexpected USB reset"},
    {"errPOR", "an unexpected power-on reset"},
    {"errUNKNOWN", "an error the device cannot name"},
    {"errSTALLEDPKT", "the device refused a request it did not expect"},
};

const char* dfuStatusName(uint8_t status) { return status < 16 ? dfuStatusNames[status][0] : "unknown"; }

const char* dfuStatusText(uint8_t status) {
    return status < 16 ? dfuStatusNames[status][1] : "a status DFU 1.1 does not define";
}

std::string dfuStatusProblem(const DFUStatus& status) {
    std::string name = status.status < 16 ? dfuStatusName(status.status) : "status " + std::to_string(status.status);
    return name + " (" + dfuStatusText(status.status) + "), state " + dfuStateName(status.state);
}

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

bool readDFUStatus(DFUConnection& connection, DFUStatus& out, int& result) {
    unsigned char reply[dfuStatusLength] = {};
    result = dfuRequest(connection, dfuRequestIn, dfuGetStatusRequest, 0, reply, dfuStatusLength, getStatusTimeoutMs);
    if (result != dfuStatusLength) return false;
    out = decodeDFUStatus(reply);
    return true;
}

bool getDFUStatus(DFUConnection& connection, DFUStatus& out, int* transferResult) {
    int result = 0;
    bool read = readDFUStatus(connection, out, result);
    if (transferResult) *transferResult = result;
    if (read) return true;
    if (result < 0)
        dfuError(std::string("libusb error in Dfu Get Status: ") + libusb_error_name(result));
    else
        dfuError("Short read in Dfu Get Status: expected 6, got " + std::to_string(result));
    return false;
}

bool clearDFUStatus(DFUConnection& connection) {
    int result = dfuRequest(connection, dfuRequestOut, dfuClrStatusRequest, 0, nullptr, 0, clrStatusTimeoutMs);
    if (result < 0) {
        dfuError(std::string("libusb error in Dfu Clear Status: ") + libusb_error_name(result));
        return false;
    }
    return true;
}
