#include "device/tiller_link.h"

#include "device/bus_device.h"
#include "device/device_catalogue.h"
#include "device/hidraw_match.h"
#include "device/usb_session.h"

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <mutex>

bool usesHidraw(uint16_t vendorId, uint16_t productId) {
    return vendorId == tillerVendorId && (productId == cptProductId || productId == foProductId);
}

// hidapi's open, close and enumerate change process-wide state (its global
// error text) without a lock; the poller and the UI thread's senders take turns.
static std::mutex hidapiGlobalMutex;

// Set by whichever thread first finds the device closed to it.
static std::atomic<bool> noPermissionReported{false};
// Written by whichever thread finds the device closed to it; every refusal counts.
static std::atomic<int> refusedOpens{0};

void reportNoPermissionOnce(uint16_t vendorId, uint16_t productId) {
    refusedOpens.fetch_add(1);
    if (noPermissionReported.exchange(true)) return;
    std::fprintf(stderr,
                 "No permission to open the device %04x:%04x. The udev rules %s/60-voka-tiller.rules "
                 "(packaging/60-voka-tiller.rules in the source) give it to the logged-in user: install them, "
                 "then unplug the device and plug it in again. Trying again every 0.5 s.\n",
                 unsigned(vendorId), unsigned(productId), VOKA_UDEV_RULES_DIR);
    std::fflush(stderr);
}

void resetNoPermissionReport() {
    noPermissionReported.store(false);
    refusedOpens.store(0);
}

int refusedOpenCount() { return refusedOpens.load(); }

bool openTillerLink(TillerLink* link, const DeviceId& device) {
    *link = {};
    if (usesHidraw(device.vendorId, device.productId)) {
        std::lock_guard<std::mutex> lock(hidapiGlobalMutex);
        std::string path = hidrawPathFor(device);
        link->hid = path.empty() ? nullptr : hid_open_path(path.c_str());
        if (link->hid) {
            hid_device_info* info = hid_get_device_info(link->hid);
            if (info && info->path) link->hidPath = info->path;
        } else if (!path.empty()) {
            // hidapi keeps only the text of why the node did not open.
            const wchar_t* error = hid_error(nullptr);
            link->denied = error && std::wcsstr(error, L"Permission denied");
        }
        return link->hid != nullptr;
    }
    // Without a running libusb the default context does not exist.
    if (!usbReady.load()) return false;
    int result = 0;
    link->usb = openDevice(device, &result);
    link->denied = result == LIBUSB_ERROR_ACCESS;
    return link->usb != nullptr;
}

int claimTillerLink(TillerLink* link) {
    if (link->hid) return 0;  // hidraw shares the interface with the kernel driver
    if (!link->usb) return LIBUSB_ERROR_NO_DEVICE;
    libusb_set_auto_detach_kernel_driver(link->usb, 1);
    return libusb_claim_interface(link->usb, 0);
}

void closeTillerLink(TillerLink* link, bool releaseInterface) {
    if (link->hid) {
        std::lock_guard<std::mutex> lock(hidapiGlobalMutex);
        hid_close(link->hid);
    }
    if (link->usb) {
        if (releaseInterface) libusb_release_interface(link->usb, 0);
        libusb_close(link->usb);
    }
    *link = {};
}

bool tillerLinkOpen(const TillerLink& link) { return link.hid || link.usb; }

int writeTillerReport(TillerLink* link, const CommandReport& report, unsigned timeoutMs) {
    if (link->hid) {
        int written = hid_write(link->hid, report.data(), report.size());
        return written < 0 ? LIBUSB_ERROR_IO : 0;
    }
    if (!link->usb) return LIBUSB_ERROR_NO_DEVICE;
    CommandReport copy = report;  // libusb takes a writable buffer
    int transferred = 0;
    return libusb_interrupt_transfer(link->usb, commandOutEndpoint, copy.data(), int(copy.size()), &transferred, timeoutMs);
}

// After a failed hidraw read: an unplug shows as hidapi's disconnect error or
// as the node leaving the list; an interrupted or transient error is neither.
static bool hidDeviceGone(TillerLink* link) {
    const wchar_t* text = hid_error(link->hid);
    if (text && (std::wcsstr(text, L"device disconnected") || std::wcsstr(text, L"No such device"))) return true;
    uint16_t vendorId = 0, productId = 0;
    if (hid_device_info* info = hid_get_device_info(link->hid)) {
        vendorId = info->vendor_id;
        productId = info->product_id;
    }
    bool listed = false;
    std::lock_guard<std::mutex> lock(hidapiGlobalMutex);
    hid_device_info* list = hid_enumerate(vendorId, productId);
    for (hid_device_info* entry = list; entry && !listed; entry = entry->next)
        listed = entry->path && link->hidPath == entry->path;
    hid_free_enumeration(list);
    return !listed;
}

TillerRead readTillerReport(TillerLink* link, uint8_t* buffer, int size, int timeoutMs, int* length) {
    *length = 0;
    if (link->hid) {
        int result = hid_read_timeout(link->hid, buffer, size_t(size), timeoutMs);
        if (result < 0) return hidDeviceGone(link) ? TillerRead::gone : TillerRead::ended;
        if (result == 0) return TillerRead::ended;  // hidapi's time-out
        *length = result;
        return TillerRead::report;
    }
    if (!link->usb) return TillerRead::gone;
    int transferred = 0;
    int result = libusb_interrupt_transfer(link->usb, statusInEndpoint, buffer, size, &transferred, unsigned(timeoutMs));
    if (result == LIBUSB_ERROR_NO_DEVICE) return TillerRead::gone;
    if (result != 0) return TillerRead::ended;
    if (transferred <= 0) return TillerRead::empty;
    *length = transferred;
    return TillerRead::report;
}

std::string tillerLinkErrorText(TillerLink* link, int result) {
    if (link->hid) {
        const wchar_t* text = hid_error(link->hid);
        if (!text) return "unknown hidapi error";
        std::string narrow;
        for (; *text; ++text) narrow += *text < 0x80 ? char(*text) : '?';
        return narrow;
    }
    return libusb_error_name(result);
}

std::vector<std::string> runningTillerSerials(uint16_t vendorId, uint16_t productId) {
    std::vector<std::string> serials;
    std::lock_guard<std::mutex> lock(hidapiGlobalMutex);
    hid_device_info* list = hid_enumerate(vendorId, productId);
    for (hid_device_info* entry = list; entry; entry = entry->next) {
        std::string narrow;
        for (const wchar_t* text = entry->serial_number; text && *text; ++text) narrow += *text < 0x80 ? char(*text) : '?';
        if (!narrow.empty()) serials.push_back(narrow);
    }
    hid_free_enumeration(list);
    return serials;
}
