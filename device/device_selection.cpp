#include "device/device_selection.h"

#include "device/device_poller.h"
#include "device/device_state.h"
#include "device/provisional_holder.h"
#include "device/testing_reset.h"
#include "device/tiller_link.h"
#include "device/usb_session.h"

#include <libusb-1.0/libusb.h>

#include <chrono>

using namespace std::chrono_literals;

std::vector<DeviceEntry> connectedDevices;
std::atomic<int32_t> selectedDeviceIndex{-1};
uint16_t selectedVendorId = 0;
uint16_t selectedProductId = 0;
bool isCptModel = false;
bool isFoModel = false;
bool isDfuMode = false;
SteadyTime lastScanTime;

// The selection the poller was last set up for.
static int32_t appliedDeviceIndex = -1;

bool deviceOnBus(uint16_t vendorId, uint16_t productId) {
    // Without a running libusb the default context does not exist: nothing is found.
    if (!usbReady.load()) return false;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count < 0) return false;
    bool found = false;
    for (ssize_t i = 0; i < count && !found; ++i) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
        found = descriptor.idVendor == vendorId && descriptor.idProduct == productId;
    }
    libusb_free_device_list(list, 1);
    return found;
}

// A device arriving or leaving shifts the rows after it: keep the index on the
// row of the device the poller holds, so the selector shows what is in use.
// A boot-loader switch stops the poller before the tiller leaves the bus, and
// nothing restarts it until the update's result is dismissed: with no poller
// the index stays where it is, which the update relies on.
static void followDeviceInUse() {
    if (!pollerThreadExists()) return;
    int32_t index = selectedDeviceIndex.load();
    if (index < 0 || index != appliedDeviceIndex) return;  // a pick not yet applied wins
    for (size_t row = 0; row < connectedDevices.size(); ++row) {
        if (connectedDevices[row].vendorId != selectedVendorId || connectedDevices[row].productId != selectedProductId)
            continue;
        if (int32_t(row) != index) {
            selectedDeviceIndex.exchange(int32_t(row));
            appliedDeviceIndex = int32_t(row);  // same device: the poller carries on
        }
        return;
    }
}

void scanDevices() {
    SteadyTime now = clockNow();
    if (now - lastScanTime < 1s) return;
    lastScanTime = now;

    connectedDevices.clear();
    for (const DeviceEntry& entry : deviceCatalogue)
        if (deviceOnBus(entry.vendorId, entry.productId)) connectedDevices.push_back(entry);

    if (connectedDevices.empty()) {
        selectedDeviceIndex.exchange(-1);
        stopPoller();
        clearDeviceStatus();
        return;
    }
    if (selectedDeviceIndex.load() == -1) {
        selectedDeviceIndex.exchange(0);
        startProvisionalHolder(connectedDevices[0].vendorId, connectedDevices[0].productId);
        return;
    }
    followDeviceInUse();
}

DeviceId selectedDevice() { return {selectedVendorId, selectedProductId, ""}; }

static void setModelFlags(uint16_t vendorId, uint16_t productId) {
    isCptModel = vendorId == tillerVendorId && productId == cptProductId;
    isFoModel = vendorId == tillerVendorId && productId == foProductId;
    isDfuMode = vendorId == bootLoaderVendorId && productId == bootLoaderProductId;
}

void applyDeviceSelection() {
    int32_t index = selectedDeviceIndex.load();
    // After an update the selected row may hold another device now (the
    // tiller's boot loader after a failure): it is applied afresh.
    if (takePollerRelease()) appliedDeviceIndex = -1;
    bool valid = index >= 0 && size_t(index) < connectedDevices.size();
    // A tiller that turned into its boot loader (or back) between two scans
    // leaves its row to the other: the row is applied again, never while an
    // update holds the poller off.
    bool rowChanged = valid && !pollerHeldOff() &&
                      (connectedDevices[size_t(index)].vendorId != selectedVendorId ||
                       connectedDevices[size_t(index)].productId != selectedProductId);
    if (index != appliedDeviceIndex || rowChanged) {
        // What the stopped poller showed belongs to a device no longer selected.
        stopAndRearmPoller();
        clearDeviceStatus();
        if (valid) {
            selectedVendorId = connectedDevices[size_t(index)].vendorId;
            selectedProductId = connectedDevices[size_t(index)].productId;
            setModelFlags(selectedVendorId, selectedProductId);
            startPoller(selectedVendorId, selectedProductId);
        } else {
            isCptModel = isFoModel = isDfuMode = false;
        }
        appliedDeviceIndex = index;
    }
    if (!valid && pollerThreadExists()) {
        stopAndRearmPoller();
        clearDeviceStatus();
    }
}

void resetDeviceLinkForTests() {
    stopAndRearmPoller();
    resetNoPermissionReport();
    takePollerRelease();
    deviceConnected.exchange(false);
    connectedDevices.clear();
    selectedDeviceIndex.exchange(-1);
    appliedDeviceIndex = -1;
    selectedVendorId = selectedProductId = 0;
    isCptModel = isFoModel = isDfuMode = false;
    lastScanTime = clockNow() - 1s;
    steeringAxis.exchange(0);
    pedalDiscPressed.exchange(0);
    deviceBrightness.exchange(0);
    deviceStatusReceived.exchange(false);
    versionRequestPending.exchange(false);
    versionResolved.exchange(false);
    std::lock_guard<std::mutex> lock(firmwareVersionMutex);
    firmwareVersionText = "Unknown";
}
