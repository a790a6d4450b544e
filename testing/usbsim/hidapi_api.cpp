// The hidapi calls (hidraw back-end semantics), served by the virtual bus.
#pragma GCC visibility push(default)
#include <hidapi/hidapi.h>
#pragma GCC visibility pop

#include "testing/usbsim/bus.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <thread>

// The handle handed out to callers: the bus hidraw file, the flag hid_read consults, the text
// hid_error returns for this device, and device info built on first request and freed in
// hid_close.
struct hid_device_ {
    HidrawFile* file = nullptr;
    bool nonblocking = false;
    std::wstring error;
    hid_device_info* info = nullptr;
};

// Marks a call that the real library makes with process-wide state. Each one
// stays inside a little while, so that two threads calling at once meet.
static std::atomic<int> globalCallers{0};
// Per thread, so a call made inside another on the same thread (hid_open calling hid_open_path)
// counts once and is never taken for an overlap.
static thread_local int globalCallDepth = 0;

// Only the outermost call on a thread touches the shared counter; finding it already above zero
// means another thread is inside and is reported. The 20 µs sleep widens the window in which two
// callers meet.
struct GlobalStateCall {
    GlobalStateCall() {
        if (globalCallDepth++ != 0) return;
        if (globalCallers.fetch_add(1) != 0) busNoteHidapiOverlap();
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    ~GlobalStateCall() {
        if (--globalCallDepth == 0) globalCallers.fetch_sub(1);
    }
};

// Guards the simulated global error text within the simulator itself.
static std::mutex globalErrorMutex;
static std::wstring globalError;

// Each char becomes one wchar_t.
static std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

static void setGlobalError(const std::string& text) {
    std::lock_guard lock(globalErrorMutex);
    globalError = widen(text);
}

// calloc supplies the terminator, and the memory can be released with std::free as
// hid_free_enumeration does; null when allocation fails.
static wchar_t* wideCopy(const std::string& text) {
    auto* out = static_cast<wchar_t*>(std::calloc(text.size() + 1, sizeof(wchar_t)));
    if (out)
        for (size_t i = 0; i < text.size(); ++i) out[i] = wchar_t(static_cast<unsigned char>(text[i]));
    return out;
}

// Everything is allocated with calloc, strdup or wideCopy to match the frees in
// hid_free_enumeration; null when the node itself cannot be allocated. The bus type is always USB.
static hid_device_info* makeInfo(const HidInfo& h) {
    auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    if (!info) return nullptr;
    info->path = strdup(h.path.c_str());
    info->vendor_id = h.vendorId;
    info->product_id = h.productId;
    info->serial_number = wideCopy(h.serial);
    info->release_number = h.release;
    info->manufacturer_string = wideCopy(h.manufacturer);
    info->product_string = wideCopy(h.product);
    info->usage_page = h.usagePage;
    info->usage = h.usage;
    info->interface_number = h.interfaceNumber;
    info->next = nullptr;
    info->bus_type = HID_API_BUS_USB;
    return info;
}

// The lock is taken and dropped at once; its purpose is busLock's first-call set-up.
int hid_init(void) {
    busLock();
    return 0;
}

int hid_exit(void) { return 0; }

// Nodes are appended through a tail pointer, so the list keeps the bus's order. An allocation
// failure ends the list early; an empty result sets the global error and returns null.
struct hid_device_info* hid_enumerate(unsigned short vendorId, unsigned short productId) {
    GlobalStateCall call;
    hid_device_info* first = nullptr;
    hid_device_info** tail = &first;
    for (const HidInfo& h : busHidEnumerate(vendorId, productId)) {
        hid_device_info* info = makeInfo(h);
        if (!info) break;
        *tail = info;
        tail = &info->next;
    }
    if (!first) setGlobalError("No HID devices found in the system.");
    return first;
}

// A null list does nothing.
void hid_free_enumeration(struct hid_device_info* devices) {
    while (devices) {
        hid_device_info* next = devices->next;
        std::free(devices->path);
        std::free(devices->serial_number);
        std::free(devices->manufacturer_string);
        std::free(devices->product_string);
        std::free(devices);
        devices = next;
    }
}

// A null path fails without touching the bus. nothrow new turns an allocation failure into a null
// return, after the opened file is closed again.
hid_device* hid_open_path(const char* path) {
    GlobalStateCall call;
    std::string error;
    HidrawFile* file = path ? busHidOpen(path, &error) : nullptr;
    if (!file) {
        setGlobalError(path ? error : "hid_open_path: no path");
        return nullptr;
    }
    auto* device = new (std::nothrow) hid_device_;
    if (!device) {
        busHidClose(file);
        setGlobalError("Out of memory");
        return nullptr;
    }
    device->file = file;
    return device;
}

// Opens the first node with the IDs and, when serial is given, a matching serial. The nested
// hid_open_path runs at depth 2 and is not counted again.
hid_device* hid_open(unsigned short vendorId, unsigned short productId, const wchar_t* serial) {
    GlobalStateCall call;
    std::string path;
    for (const HidInfo& h : busHidEnumerate(vendorId, productId)) {
        if (serial && widen(h.serial) != serial) continue;
        path = h.path;
        break;
    }
    if (path.empty()) {
        setGlobalError("Device with requested VID/PID/(SerialNumber) not found");
        return nullptr;
    }
    return hid_open_path(path.c_str());
}

// A null handle is ignored; cached info is freed with the handle.
void hid_close(hid_device* device) {
    GlobalStateCall call;
    if (!device) return;
    busHidClose(device->file);
    hid_free_enumeration(device->info);
    delete device;
}

// The per-device error is cleared on success, so hid_error describes the latest call only.
int hid_write(hid_device* device, const unsigned char* data, size_t length) {
    std::string error;
    int result = busHidWrite(device->file, data, length, &error);
    device->error = result < 0 ? widen(error) : std::wstring();
    return result;
}

int hid_read_timeout(hid_device* device, unsigned char* data, size_t length, int milliseconds) {
    std::string error;
    int result = busHidRead(device->file, data, length, milliseconds, &error);
    device->error = result < 0 ? widen(error) : std::wstring();
    return result;
}

// Non-blocking mode reads with 0 ms and returns 0 when nothing is queued; blocking mode passes -1,
// which waits for ever.
int hid_read(hid_device* device, unsigned char* data, size_t length) {
    return hid_read_timeout(device, data, length, device->nonblocking ? 0 : -1);
}

int hid_set_nonblocking(hid_device* device, int nonblock) {
    device->nonblocking = nonblock != 0;
    return 0;
}

int hid_send_feature_report(hid_device* device, const unsigned char* data, size_t length) {
    std::string error;
    int result = busHidSendFeature(device->file, data, length, &error);
    device->error = result < 0 ? widen(error) : std::wstring();
    return result;
}

// Type 3 is a feature report, type 1 below an input report.
int hid_get_feature_report(hid_device* device, unsigned char* data, size_t length) {
    std::string error;
    int result = busHidGetReport(device->file, 3, data, length, &error);
    device->error = result < 0 ? widen(error) : std::wstring();
    return result;
}

int hid_get_input_report(hid_device* device, unsigned char* data, size_t length) {
    std::string error;
    int result = busHidGetReport(device->file, 1, data, length, &error);
    device->error = result < 0 ? widen(error) : std::wstring();
    return result;
}

// Copies at most maxlen - 1 characters and always terminates: maxlen 4 with "Tiller" yields "Til".
// -1 when there is no buffer.
static int copyString(const std::string& text, wchar_t* out, size_t maxlen) {
    if (!out || maxlen == 0) return -1;
    size_t n = std::min(text.size(), maxlen - 1);
    for (size_t i = 0; i < n; ++i) out[i] = wchar_t(static_cast<unsigned char>(text[i]));
    out[n] = 0;
    return 0;
}

int hid_get_manufacturer_string(hid_device* device, wchar_t* string, size_t maxlen) {
    return copyString(busHidInfo(device->file).manufacturer, string, maxlen);
}

int hid_get_product_string(hid_device* device, wchar_t* string, size_t maxlen) {
    return copyString(busHidInfo(device->file).product, string, maxlen);
}

int hid_get_serial_number_string(hid_device* device, wchar_t* string, size_t maxlen) {
    return copyString(busHidInfo(device->file).serial, string, maxlen);
}

// Built once and owned by the handle; later calls return the same node.
struct hid_device_info* hid_get_device_info(hid_device* device) {
    if (!device->info) device->info = makeInfo(busHidInfo(device->file));
    return device->info;
}

// Always fails and sets the device's error text.
int hid_get_indexed_string(hid_device* device, int, wchar_t*, size_t) {
    device->error = L"hid_get_indexed_string: not supported by hidraw";
    return -1;
}

// A null handle reads the global error under its mutex; empty text reads as "Success".
const wchar_t* hid_error(hid_device* device) {
    if (device) return device->error.empty() ? L"Success" : device->error.c_str();
    std::lock_guard lock(globalErrorMutex);
    return globalError.empty() ? L"Success" : globalError.c_str();
}

// Reports the version of the hidapi header this was built against.
const struct hid_api_version* hid_version(void) {
    static const hid_api_version version = {HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR, HID_API_VERSION_PATCH};
    return &version;
}

const char* hid_version_str(void) { return HID_API_VERSION_STR; }
