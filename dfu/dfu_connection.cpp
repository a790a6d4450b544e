#include "dfu/dfu_connection.h"

#include "device/device_catalogue.h"
#include "device/usb_session.h"
#include "dfu/dfu_log.h"
#include "dfu/dfu_protocol.h"
#include "dfu/dfu_status.h"
#include "platform/clock.h"

#include <cstring>

DFUConnection dfuConnection;

static constexpr int detectionAttempts = 20;
static constexpr int firstDetectionWaitMs = 2500;
static constexpr int detectionRetryWaitMs = 500;
// The waits add up to the figure the failure line gives.
static constexpr int detectionSeconds = (firstDetectionWaitMs + (detectionAttempts - 1) * detectionRetryWaitMs) / 1000;

void closeDFUDevice(DFUConnection& connection) {
    if (!connection.handle) return;
    libusb_release_interface(connection.handle, connection.interfaceNumber);
    libusb_close(connection.handle);
    connection.handle = nullptr;
}

// Whether the open boot loader's serial number is exactly `serialFilter`.
static bool serialMatches(libusb_device_handle* handle, uint8_t serialIndex, const std::string& serialFilter) {
    unsigned char text[256] = {};
    int length = libusb_get_string_descriptor_ascii(handle, serialIndex, text, sizeof text);
    if (length <= 0) {
        dfuLog(std::string("    -> Failed to get serial: ") + libusb_error_name(length));
        return false;
    }
    dfuLog("    -> Serial: " + std::string(reinterpret_cast<char*>(text), size_t(length)));
    return size_t(length) == serialFilter.size() && std::memcmp(text, serialFilter.data(), serialFilter.size()) == 0;
}

bool openDFUDevice(DFUConnection& connection, const std::string& serialFilter) {
    libusb_device** list = nullptr;
    // Without a running libusb there is no list to get.
    ssize_t count = usbReady.load() ? libusb_get_device_list(connection.context, &list) : ssize_t(LIBUSB_ERROR_OTHER);
    if (count < 0) {
        dfuError("Failed to get device list.");
        return false;
    }
    dfuLog("Found " + std::to_string(count) + " USB devices");
    libusb_device_handle* taken = nullptr;
    for (ssize_t i = 0; i < count && !taken; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) {
            dfuLog("  Device " + std::to_string(i) + ": Failed to get descriptor");
            continue;
        }
        dfuLog("  Device " + std::to_string(i) + ": VID=" + dfuHex(descriptor.idVendor) +
               " PID=" + dfuHex(descriptor.idProduct));
        if (descriptor.idVendor != bootLoaderVendorId || descriptor.idProduct != bootLoaderProductId) continue;
        dfuLog("    -> DFU PID/VID 0x0483/0xDF11 Detected!");
        libusb_device_handle* handle = nullptr;
        int result = libusb_open(list[i], &handle);
        if (result != LIBUSB_SUCCESS) {
            dfuError(std::string("    -> Failed to open device: ") + libusb_error_name(result));
            continue;
        }
        if (serialFilter.empty() || serialMatches(handle, descriptor.iSerialNumber, serialFilter)) taken = handle;
        else libusb_close(handle);
    }
    libusb_free_device_list(list, 1);
    if (!taken) return false;

    connection.handle = taken;
    dfuLog("Device opened successfully, setting configuration...");
    int result = libusb_set_configuration(taken, connection.configuration);
    if (result < 0) {
        dfuError(std::string("Failed to set configuration: ") + libusb_error_name(result));
        closeDFUDevice(connection);
        return false;
    }
    dfuLog("Configuration set, claiming interface...");
    result = libusb_claim_interface(taken, connection.interfaceNumber);
    if (result < 0) {
        dfuError(std::string("Failed to claim interface: ") + libusb_error_name(result));
        closeDFUDevice(connection);
        return false;
    }
    dfuLog("Interface claimed successfully!");
    return true;
}

bool waitForDFUDevice(DFUConnection& connection, const std::string& serialFilter) {
    dfuLog("\n=== Starting DFU Device Detection ===");
    dfuLog("Waiting for device to enter DFU mode...");
    clockSleepMs(firstDetectionWaitMs);
    for (int attempt = 1; attempt <= detectionAttempts; ++attempt) {
        dfuLog("\nAttempt " + std::to_string(attempt) + "/" + std::to_string(detectionAttempts) +
               " to detect DFU device...");
        closeDFUDevice(connection);
        if (openDFUDevice(connection, serialFilter)) {
            dfuLog("✓ DFU device detected on attempt " + std::to_string(attempt) + " of " +
                   std::to_string(detectionAttempts));
            dfuLog("=== DFU Device Detection Successful ===");
            return true;
        }
        if (attempt < detectionAttempts) {
            dfuLog("Device not found, waiting " + std::to_string(detectionRetryWaitMs) + "ms before retry...");
            clockSleepMs(detectionRetryWaitMs);
        }
    }
    dfuError("\n✗ Failed to detect DFU device after " + std::to_string(detectionAttempts) + " attempts (~" +
             std::to_string(detectionSeconds) + "s)");
    dfuLog("=== DFU Device Detection Failed ===");
    closeDFUDevice(connection);
    return false;
}

bool getDFUDescriptor(DFUConnection& connection) {
    dfuLog("\n=== Getting DFU Descriptor ===");
    if (!connection.handle) {
        dfuError("Device not opened.");
        return false;
    }
    dfuLog("Getting device descriptor...");
    libusb_device_descriptor device;
    if (libusb_get_device_descriptor(libusb_get_device(connection.handle), &device) != LIBUSB_SUCCESS) {
        dfuError("Failed to get device descriptor.");
        return false;
    }
    dfuLog("Device ID " + dfuHex(device.idVendor) + ":" + dfuHex(device.idProduct));

    dfuLog("Getting DFU functional descriptor...");
    unsigned char functional[dfuFunctionalDescriptorLength] = {};
    int received = libusb_control_transfer(connection.handle, getDescriptorRequestType, getDescriptorRequest,
                                           dfuFunctionalDescriptorValue, uint16_t(connection.interfaceNumber),
                                           functional, dfuFunctionalDescriptorLength, descriptorTimeoutMs);
    if (received < 0) {
        dfuError(std::string("Failed to get DFU functional descriptor. Error: ") + libusb_error_name(received));
        return false;
    }
    DFUFunctionalDescriptor decoded;
    bool whole = decodeDFUFunctionalDescriptor(functional, received, decoded);
    // A short or foreign descriptor has no version of its own: show the one kept from before.
    uint16_t version = whole ? decoded.dfuVersion : connection.dfuVersion;
    std::string low = dfuHex(version & 0xFF);
    if (low.size() < 2) low = "0" + low;
    dfuLog("Device DFU version " + dfuHex(version >> 8) + low);

    dfuLog("Setting Alternate Interface #" + std::to_string(connection.altSetting) + " ...");
    int result = libusb_set_interface_alt_setting(connection.handle, connection.interfaceNumber, connection.altSetting);
    if (result < 0) {
        dfuError(std::string("Failed to set alternate interface. Error: ") + libusb_error_name(result));
        return false;
    }

    dfuLog("Determining device status...");
    unsigned char reply[dfuStatusLength] = {};
    result = libusb_control_transfer(connection.handle, dfuRequestIn, dfuGetStatusRequest, 0,
                                     uint16_t(connection.interfaceNumber), reply, dfuStatusLength, getStatusTimeoutMs);
    if (result < 0) {
        dfuError(std::string("Failed to get device status. Error: ") + libusb_error_name(result));
        return false;
    }
    dfuLog("DFU state(" + std::to_string(reply[4]) + ") = " + dfuStateName(reply[4]) + ", status(" +
           std::to_string(reply[0]) + ") = " + dfuStatusText(reply[0]));
    dfuLog("=== DFU Descriptor Retrieved Successfully ===");

    if (whole) {
        connection.attributes = decoded.attributes;
        connection.detachTimeout = decoded.detachTimeout;
        connection.transferSize = decoded.transferSize;
        connection.dfuVersion = version;
    }
    return true;
}
