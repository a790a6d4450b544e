#pragma once
// The virtual bus: the slots with their device models, the attachments that
// libusb devices and hidraw files refer to, faults, and the trace. One mutex
// guards it all; waits for device data or time-outs release it and sleep on
// the project clock.
//
// The API adapters (libusb_api.cpp, hidapi_api.cpp) call only the functions
// declared here. In the drop-in build the hidapi library lives in its own
// shared object and reaches these through the libusb one, hence the exports.
#include "platform/clock.h"
#include "testing/usbsim/bootloader.h"
#include "testing/usbsim/descriptors.h"
#include "testing/usbsim/tiller.h"
#include "testing/usbsim/usbsim.h"

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#define USBSIM_EXPORT __attribute__((visibility("default")))

struct libusb_device;
struct HidrawFile;

inline constexpr int maxInterfaces = 8;

// One appearance of a device on the bus, from enumeration until it leaves.
struct Attachment {
    int slot = 0;
    int epoch = 0;       // which life of the bus (usbsimReset starts a new one)
    int generation = 0;
    uint8_t address = 0;
    uint8_t port = 0;
    UsbsimKind kind = UsbsimKind::none;
    bool attached = true;
    DeviceDescriptors descriptors;
    ConfigInfo config;
    uint8_t configuration = 1;
    std::array<const void*, maxInterfaces> owner{};     // the handle that claimed each interface
    std::array<bool, maxInterfaces> kernelBound{};      // the kernel's HID driver holds it
    std::array<uint8_t, maxInterfaces> altSetting{};
    libusb_device* device = nullptr;  // the libusb side's object for it, made on first listing
    std::vector<HidrawFile*> hidraw;   // open hidraw files
    int hidrawMinor = -1;
    std::deque<std::vector<uint8_t>> inBuffer;  // reports waiting in the device for an IN transfer
};

// An open hidraw node: its own queue of input reports, as the kernel keeps one per open file.
struct HidrawFile {
    std::shared_ptr<Attachment> attachment;
    std::deque<std::vector<uint8_t>> queue;
    bool gone = false;
    int interfaceNumber = 0;
};

struct HidInfo {
    std::string path;
    uint16_t vendorId = 0, productId = 0, release = 0;
    std::string serial, manufacturer, product;
    uint16_t usagePage = 0, usage = 0;
    int interfaceNumber = 0;
};

// hidapi's open, close and enumerate change process-wide state (its global
// error text) without a lock, so the real library must not be entered by two
// threads at once there. The adapter reports each such overlap.
USBSIM_EXPORT void busNoteHidapiOverlap();

// Locks the bus; in the drop-in build the first call also loads the scenario.
USBSIM_EXPORT std::unique_lock<std::mutex> busLock();

// Devices on the bus now, in the order they came onto it. Needs the lock.
USBSIM_EXPORT std::vector<std::shared_ptr<Attachment>> busAttachedLocked();
// Cached descriptors (they stay readable after the device left). 0 or a libusb error.
USBSIM_EXPORT int busDeviceDescriptor(const Attachment& a, std::vector<uint8_t>& out);
USBSIM_EXPORT int busConfigDescriptor(const Attachment& a, std::vector<uint8_t>& out);
// Whether the host can read the device's descriptors at enumeration. Needs the lock.
USBSIM_EXPORT bool busDescriptorsReadableLocked(const Attachment& a);
// Whether this user may open the device's nodes. Needs the lock.
USBSIM_EXPORT bool busPermittedLocked(const Attachment& a);

// Handle operations; `owner` identifies the handle. Results are libusb codes.
USBSIM_EXPORT int busOpen(const std::shared_ptr<Attachment>& a);
USBSIM_EXPORT void busClose(const std::shared_ptr<Attachment>& a, const void* owner);
USBSIM_EXPORT int busClaim(const std::shared_ptr<Attachment>& a, const void* owner, int interfaceNumber, bool autoDetach, bool* detached);
USBSIM_EXPORT int busRelease(const std::shared_ptr<Attachment>& a, const void* owner, int interfaceNumber, bool reattach);
USBSIM_EXPORT int busKernelDriver(const std::shared_ptr<Attachment>& a, int interfaceNumber, int action);  // 0 query, 1 detach, 2 attach
USBSIM_EXPORT int busSetConfiguration(const std::shared_ptr<Attachment>& a, const void* owner, int value);
USBSIM_EXPORT int busGetConfiguration(const std::shared_ptr<Attachment>& a, int* value);
USBSIM_EXPORT int busSetAltSetting(const std::shared_ptr<Attachment>& a, const void* owner, int interfaceNumber, int alt);
USBSIM_EXPORT int busResetDevice(const std::shared_ptr<Attachment>& a, const void* owner);
USBSIM_EXPORT int busCheckHandle(const std::shared_ptr<Attachment>& a);
// A control transfer; returns the bytes moved or a libusb error.
USBSIM_EXPORT int busControl(const std::shared_ptr<Attachment>& a, const void* owner, const SetupPacket& setup,
                             uint8_t* data, unsigned timeoutMs);
// An interrupt or bulk transfer; returns 0 or a libusb error, bytes moved in *transferred.
USBSIM_EXPORT int busEndpointTransfer(const std::shared_ptr<Attachment>& a, const void* owner, uint8_t endpoint,
                                      uint8_t* data, int length, int* transferred, unsigned timeoutMs, const char* kind);

// hidraw nodes of the tillers whose HID interface the kernel driver holds.
USBSIM_EXPORT std::vector<HidInfo> busHidEnumerate(uint16_t vendorId, uint16_t productId);
USBSIM_EXPORT HidrawFile* busHidOpen(const std::string& path, std::string* error);
USBSIM_EXPORT void busHidClose(HidrawFile* file);
// Both return bytes or -1 with a message in *error; read returns 0 on time-out (ms < 0 waits for ever).
USBSIM_EXPORT int busHidWrite(HidrawFile* file, const uint8_t* data, size_t length, std::string* error);
USBSIM_EXPORT int busHidRead(HidrawFile* file, uint8_t* data, size_t length, int ms, std::string* error);
// Reports waiting in an open file's queue; -1 once the node is gone (a hang-up).
USBSIM_EXPORT int busHidQueued(HidrawFile* file);
// Feature and input reports by control request (type 1 input, 3 feature).
USBSIM_EXPORT int busHidGetReport(HidrawFile* file, int type, uint8_t* data, size_t length, std::string* error);
USBSIM_EXPORT int busHidSendFeature(HidrawFile* file, const uint8_t* data, size_t length, std::string* error);
USBSIM_EXPORT HidInfo busHidInfo(HidrawFile* file);
