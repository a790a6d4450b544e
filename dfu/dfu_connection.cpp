#include "dfu/dfu_connection.h"

#include "device/device_catalogue.h"
#include "device/usb_session.h"
#include "dfu/dfu_log.h"
#include "dfu/dfu_protocol.h"
#include "dfu/dfu_status.h"
#include "dfu/dfu_wait.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstring>
#include <vector>

static constexpr int detectionAttempts = 20;
static constexpr int settleAfterSwitchMs = 2500;
static constexpr int detectionRetryWaitMs = 500;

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

// Whether this boot loader may be the one `target` names, by where it is.
static bool placeMatches(libusb_device* device, const BootLoaderTarget& target) {
    if (!target.busPosition.empty()) return busPositionOf(device) == target.busPosition;
    const std::vector<std::string>& before = target.presentBefore;
    return std::find(before.begin(), before.end(), busIdentityOf(device)) == before.end();
}

static void reportFailure(std::string* why, const std::string& text) {
    dfuError(text);
    if (why) *why = text;
}

enum class ScanOutcome { opened, notFound, ambiguous };

static ScanOutcome scanForBootLoader(DFUConnection& connection, const BootLoaderTarget& target, std::string* why) {
    libusb_device** list = nullptr;
    // Without a running libusb there is no list to get.
    ssize_t count = usbReady.load() ? libusb_get_device_list(nullptr, &list) : ssize_t(LIBUSB_ERROR_OTHER);
    if (count < 0) {
        reportFailure(why, "Failed to get device list.");
        return ScanOutcome::notFound;
    }
    dfuLog("Found " + std::to_string(count) + " USB devices");
    std::vector<libusb_device_handle*> matching;
    // Candidates that would not open: without a serial to tell them apart,
    // each could be the tiller's.
    size_t closedCandidates = 0;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != LIBUSB_SUCCESS) {
            dfuLog("  Device " + std::to_string(i) + ": Failed to get descriptor");
            continue;
        }
        dfuLog("  Device " + std::to_string(i) + ": VID=" + dfuHex(descriptor.idVendor) +
               " PID=" + dfuHex(descriptor.idProduct));
        if (descriptor.idVendor != bootLoaderVendorId || descriptor.idProduct != bootLoaderProductId) continue;
        dfuLog("    -> DFU PID/VID 0x0483/0xDF11 Detected!");
        if (!placeMatches(list[i], target)) {
            std::string position = busPositionOf(list[i]);
            dfuLog("    -> Not the tiller's boot loader (" +
                   (position.empty() ? "already on the bus before the switch" : "port " + position) + "), left alone");
            continue;
        }
        libusb_device_handle* handle = nullptr;
        int result = libusb_open(list[i], &handle);
        if (result != LIBUSB_SUCCESS) {
            dfuError(std::string("    -> Failed to open device: ") + libusb_error_name(result));
            if (why) *why = bootLoaderOpenProblem(result);
            if (target.serial.empty()) ++closedCandidates;
            continue;
        }
        if (target.serial.empty() || serialMatches(handle, descriptor.iSerialNumber, target.serial))
            matching.push_back(handle);
        else
            libusb_close(handle);
    }
    libusb_free_device_list(list, 1);
    if (matching.size() + closedCandidates > 1) {
        for (libusb_device_handle* handle : matching) libusb_close(handle);
        reportFailure(why, "Two boot loaders on the bus could be the tiller's and cannot be told apart: nothing is written. "
                  "Unplug the other STM32 boards, or name the tiller's boot loader by its serial number.");
        return ScanOutcome::ambiguous;
    }
    if (matching.empty()) return ScanOutcome::notFound;
    libusb_device_handle* taken = matching[0];

    connection.handle = taken;
    // Nothing of an earlier boot loader carries over to this one.
    connection.dfuVersion = 0;
    connection.attributes = 0;
    connection.detachTimeout = 0;
    connection.transferSize = 0;
    dfuLog("Device opened successfully, setting configuration...");
    int result = libusb_set_configuration(taken, connection.configuration);
    if (result < 0) {
        dfuError(std::string("Failed to set configuration: ") + libusb_error_name(result));
        closeDFUDevice(connection);
        return ScanOutcome::notFound;
    }
    dfuLog("Configuration set, claiming interface...");
    result = libusb_claim_interface(taken, connection.interfaceNumber);
    if (result < 0) {
        dfuError(std::string("Failed to claim interface: ") + libusb_error_name(result));
        closeDFUDevice(connection);
        return ScanOutcome::notFound;
    }
    dfuLog("Interface claimed successfully!");
    return ScanOutcome::opened;
}

bool openDFUDevice(DFUConnection& connection, const BootLoaderTarget& target, std::string* why) {
    return scanForBootLoader(connection, target, why) == ScanOutcome::opened;
}

// The waits add up to the figure the failure line gives: 12 s after a switch.
static int detectionSeconds(int settleMs) { return (settleMs + (detectionAttempts - 1) * detectionRetryWaitMs) / 1000; }

static bool stoppedDetecting(std::string* why) {
    reportFailure(why, "Stopped looking for the boot loader: the program is closing.");
    return false;
}

bool waitForDFUDevice(DFUConnection& connection, const BootLoaderTarget& target, DFUSettle settle, std::string* why) {
    dfuLog("\n=== Starting DFU Device Detection ===");
    dfuLog("Waiting for device to enter DFU mode...");
    closeDFUDevice(connection);
    int settleMs = settle == DFUSettle::afterSwitch ? settleAfterSwitchMs : 0;
    if (!dfuSleepMs(connection, settleMs)) return stoppedDetecting(why);
    std::string reason;
    for (int attempt = 1; attempt <= detectionAttempts; ++attempt) {
        dfuLog("\nAttempt " + std::to_string(attempt) + "/" + std::to_string(detectionAttempts) +
               " to detect DFU device...");
        closeDFUDevice(connection);
        reason.clear();
        ScanOutcome outcome = scanForBootLoader(connection, target, &reason);
        // Two candidates do not become one by waiting.
        if (outcome == ScanOutcome::ambiguous) {
            if (why) *why = reason;
            return false;
        }
        if (outcome == ScanOutcome::opened) {
            dfuLog("✓ DFU device detected on attempt " + std::to_string(attempt) + " of " +
                   std::to_string(detectionAttempts));
            dfuLog("=== DFU Device Detection Successful ===");
            return true;
        }
        if (attempt < detectionAttempts) {
            dfuLog("Device not found, waiting " + std::to_string(detectionRetryWaitMs) + "ms before retry...");
            if (!dfuSleepMs(connection, detectionRetryWaitMs)) return stoppedDetecting(why);
        }
    }
    dfuError("\n✗ Failed to detect DFU device after " + std::to_string(detectionAttempts) + " attempts (~" +
             std::to_string(detectionSeconds(settleMs)) + "s)");
    dfuLog("=== DFU Device Detection Failed ===");
    closeDFUDevice(connection);
    // A boot loader that is there but does not open says more than "not found".
    if (why) *why = reason.empty() ? "The tiller's boot loader was not found." : reason;
    return false;
}

bool getDFUDescriptor(DFUConnection& connection, std::string* why) {
    dfuLog("\n=== Getting DFU Descriptor ===");
    if (!connection.handle) {
        reportFailure(why, "Device not opened.");
        return false;
    }
    dfuLog("Getting device descriptor...");
    libusb_device_descriptor device;
    if (libusb_get_device_descriptor(libusb_get_device(connection.handle), &device) != LIBUSB_SUCCESS) {
        reportFailure(why, "Failed to get device descriptor.");
        return false;
    }
    dfuLog("Device ID " + dfuHex(device.idVendor) + ":" + dfuHex(device.idProduct));

    dfuLog("Getting DFU functional descriptor...");
    unsigned char functional[dfuFunctionalDescriptorLength] = {};
    int received = dfuRequest(connection, getDescriptorRequestType, getDescriptorRequest, dfuFunctionalDescriptorValue, functional, dfuFunctionalDescriptorLength, descriptorTimeoutMs);
    const std::string untrusted = "The boot loader's DFU functional descriptor is missing, short or not of type "
                                  "0x21: its transfer size is unknown, so nothing is written.";
    if (received < 0) {
        reportFailure(why, std::string("Failed to get DFU functional descriptor. Error: ") + libusb_error_name(received));
        // A stall is the device saying it has none.
        if (received == LIBUSB_ERROR_PIPE) reportFailure(why, untrusted);
        return false;
    }
    DFUFunctionalDescriptor decoded;
    // Without its transfer size every block would go to a guessed address.
    if (!decodeDFUFunctionalDescriptor(functional, received, decoded)) {
        reportFailure(why, untrusted + " (" + std::to_string(received) + " bytes came back)");
        return false;
    }
    if (decoded.transferSize == 0) {
        reportFailure(why, "The boot loader's DFU functional descriptor gives a transfer size of 0: nothing is written.");
        return false;
    }
    uint16_t version = decoded.dfuVersion;
    std::string low = dfuHex(version & 0xFF);
    if (low.size() < 2) low = "0" + low;
    dfuLog("Device DFU version " + dfuHex(version >> 8) + low);

    dfuLog("Setting Alternate Interface #" + std::to_string(connection.altSetting) + " ...");
    int result = libusb_set_interface_alt_setting(connection.handle, connection.interfaceNumber, connection.altSetting);
    if (result < 0) {
        reportFailure(why, std::string("Failed to set alternate interface. Error: ") + libusb_error_name(result));
        return false;
    }

    dfuLog("Determining device status...");
    unsigned char reply[dfuStatusLength] = {};
    result = dfuRequest(connection, dfuRequestIn, dfuGetStatusRequest, 0, reply, dfuStatusLength, getStatusTimeoutMs);
    if (result < 0) {
        reportFailure(why, std::string("Failed to get device status. Error: ") + libusb_error_name(result));
        return false;
    }
    dfuLog("DFU state(" + std::to_string(reply[4]) + ") = " + dfuStateName(reply[4]) + ", status(" +
           std::to_string(reply[0]) + ") = " + dfuStatusText(reply[0]));
    dfuLog("=== DFU Descriptor Retrieved Successfully ===");

    connection.attributes = decoded.attributes;
    connection.detachTimeout = decoded.detachTimeout;
    connection.transferSize = decoded.transferSize;
    connection.dfuVersion = version;
    return true;
}
