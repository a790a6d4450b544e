#include "device/device_selection.h"

#include "device/boot_loader_watch.h"
#include "device/bus_device.h"
#include "device/bus_place_order.h"
#include "device/device_poller.h"
#include "device/device_state.h"
#include "device/provisional_holder.h"
#include "device/testing_reset.h"
#include "device/tiller_link.h"
#include "device/usb_session.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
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

// The selection the poller was last set up for, and the device it names.
static int32_t appliedDeviceIndex = -1;
static DeviceId appliedDevice;
// The scan picked the selection, not the user: a running tiller that comes
// later takes the place of a boot loader picked so.
static bool pickedByScan = false;
static int32_t scanPickedIndex = -1;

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
// When the device in use left and one of its model is on its row now (the
// same tiller back on another port, or enumerated anew where there are no
// positions), the selection step sets the poller up for that one.
static void followDeviceInUse() {
    if (!pollerThreadExists()) return;
    int32_t index = selectedDeviceIndex.load();
    if (index < 0 || index != appliedDeviceIndex) return;  // a pick not yet applied wins
    for (size_t row = 0; row < connectedDevices.size(); ++row) {
        if (deviceOfRow(connectedDevices[row]) != appliedDevice) continue;
        if (int32_t(row) != index) {
            selectedDeviceIndex.exchange(int32_t(row));
            appliedDeviceIndex = int32_t(row);  // same device: the poller carries on
        }
        return;
    }
    if (size_t(index) < connectedDevices.size() && connectedDevices[size_t(index)].vendorId == appliedDevice.vendorId &&
        connectedDevices[size_t(index)].productId == appliedDevice.productId)
        appliedDeviceIndex = -2;  // applied again at the next selection step
}

// Two of one model are told apart by where they are.
static std::string placeText(const DeviceEntry& row) {
    return row.busPosition.empty() ? " (bus/address " + row.busIdentity + ")" : " (port " + row.busPosition + ")";
}

// The catalogue's rows for what is on the bus: each tiller, and one row for
// every boot loader (the firmware page tells them apart).
static std::vector<DeviceEntry> listConnectedDevices() {
    std::vector<DeviceId> onBus = devicesOnBus();
    std::vector<DeviceEntry> rows;
    for (const DeviceEntry& entry : deviceCatalogue) {
        std::vector<DeviceEntry> ofModel;
        for (const DeviceId& device : onBus) {
            if (device.vendorId != entry.vendorId || device.productId != entry.productId) continue;
            DeviceEntry row = entry;
            if (deviceKindOf(device) != DeviceKind::bootLoader) {
                row.busPosition = device.busPosition;
                row.busIdentity = device.busIdentity;
            }
            ofModel.push_back(row);
            if (deviceKindOf(device) == DeviceKind::bootLoader) break;
        }
        std::sort(ofModel.begin(), ofModel.end(), [](const DeviceEntry& a, const DeviceEntry& b) {
            if (a.busPosition != b.busPosition) return busPlaceBefore(a.busPosition, b.busPosition);
            return busPlaceBefore(a.busIdentity, b.busIdentity);
        });
        for (DeviceEntry& row : ofModel) {
            if (ofModel.size() > 1) row.name += placeText(row);
            rows.push_back(row);
        }
    }
    return rows;
}

// The first running tiller's row, -1 when there is none.
static int32_t firstTillerRow() {
    for (size_t row = 0; row < connectedDevices.size(); ++row)
        if (deviceKindOf(connectedDevices[row].vendorId, connectedDevices[row].productId) != DeviceKind::bootLoader)
            return int32_t(row);
    return -1;
}

static void pickForTheUser(int32_t row) {
    selectedDeviceIndex.exchange(row);
    pickedByScan = true;
    scanPickedIndex = row;
    const DeviceEntry& picked = connectedDevices[size_t(row)];
    // A boot loader is never held: it is watched.
    if (deviceKindOf(picked.vendorId, picked.productId) == DeviceKind::bootLoader)
        startBootLoaderWatch(deviceOfRow(picked));
    else
        startProvisionalHolder(deviceOfRow(picked));
}

void scanDevices() {
    SteadyTime now = clockNow();
    if (now - lastScanTime < 1s) return;
    lastScanTime = now;

    connectedDevices = listConnectedDevices();

    if (connectedDevices.empty()) {
        selectedDeviceIndex.exchange(-1);
        stopPoller();
        clearDeviceStatus();
        return;
    }
    // A running tiller comes before any boot loader, which may be any STM32 board.
    int32_t tiller = firstTillerRow();
    if (selectedDeviceIndex.load() == -1) {
        pickForTheUser(tiller >= 0 ? tiller : 0);
        return;
    }
    followDeviceInUse();
    if (pickedByScan && isDfuMode && tiller >= 0 && selectedDeviceIndex.load() == appliedDeviceIndex) {
        appliedDeviceIndex = -2;  // applied again, though the row number may be the same
        pickForTheUser(tiller);
    }
}

DeviceId deviceOfRow(const DeviceEntry& row) { return {row.vendorId, row.productId, row.busPosition, row.busIdentity}; }

DeviceId selectedDevice() {
    return {selectedVendorId, selectedProductId, appliedDevice.busPosition, appliedDevice.busIdentity};
}

static void setModelFlags(uint16_t vendorId, uint16_t productId) {
    isCptModel = vendorId == tillerVendorId && productId == cptProductId;
    isFoModel = vendorId == tillerVendorId && productId == foProductId;
    isDfuMode = vendorId == bootLoaderVendorId && productId == bootLoaderProductId;
}

// The poller reads a running tiller only: a boot loader, which may be any
// STM32 board, is watched, never polled.
static void pollSelected() {
    if (deviceKindOf(appliedDevice) == DeviceKind::bootLoader)
        startBootLoaderWatch(appliedDevice);
    else
        startPoller(appliedDevice);
}

// The same device as far as the bus tells: its IDs, and its position, or
// without one its identity (which a re-enumeration changes).
static bool sameDevice(const DeviceId& row, const DeviceId& device) {
    if (row.vendorId != device.vendorId || row.productId != device.productId) return false;
    return !device.busPosition.empty() ? row.busPosition == device.busPosition : row.busIdentity == device.busIdentity;
}

// After an update, the row of the device it was for: its own when it runs
// again, else the boot loaders' (it may be stranded there), never another
// tiller's that the rows moved into its place.
static int32_t rowAfterUpdate(int32_t index) {
    connectedDevices = listConnectedDevices();
    for (size_t row = 0; row < connectedDevices.size(); ++row)
        if (sameDevice(deviceOfRow(connectedDevices[row]), appliedDevice)) return int32_t(row);
    for (size_t row = 0; row < connectedDevices.size(); ++row)
        if (deviceKindOf(connectedDevices[row].vendorId, connectedDevices[row].productId) == DeviceKind::bootLoader)
            return int32_t(row);
    // Nothing of it is on the bus: the next scan picks afresh.
    return connectedDevices.empty() ? -1 : index;
}

void applyDeviceSelection() {
    int32_t index = selectedDeviceIndex.load();
    // After an update the rows may have moved and the device may be another
    // (the tiller's boot loader after a failure): it is found and applied afresh.
    if (takePollerRelease()) {
        index = rowAfterUpdate(index);
        selectedDeviceIndex.exchange(index);
        appliedDeviceIndex = -1;
    }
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
        if (index != scanPickedIndex) pickedByScan = false;  // the user's pick
        if (valid) {
            appliedDevice = deviceOfRow(connectedDevices[size_t(index)]);
            selectedVendorId = appliedDevice.vendorId;
            selectedProductId = appliedDevice.productId;
            setModelFlags(selectedVendorId, selectedProductId);
            pollSelected();
        } else {
            appliedDevice = DeviceId{};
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
    resetBootLoaderWatch();
    takePollerRelease();
    deviceConnected.exchange(false);
    connectedDevices.clear();
    selectedDeviceIndex.exchange(-1);
    appliedDeviceIndex = -1;
    appliedDevice = DeviceId{};
    pickedByScan = false;
    scanPickedIndex = -1;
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
