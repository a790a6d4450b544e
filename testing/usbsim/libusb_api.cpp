// The libusb 1.0 calls, served by the virtual bus. Declared by the real header.
#pragma GCC visibility push(default)
#include <libusb-1.0/libusb.h>
#pragma GCC visibility pop

#include "testing/usbsim/bus.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <new>

// All state lives on the bus, so a context carries nothing.
struct libusb_context {
    int unused = 0;
};

// At most one object exists per attachment while it has references: deviceFor reuses the object
// stored in the attachment's device field, and the last unref clears that field. The attachment is
// shared, so it outlives an unplug for as long as the device object is held.
struct libusb_device {
    std::atomic<int> references{1};
    std::shared_ptr<Attachment> attachment;
};

// The handle holds one device reference, taken in libusb_open and dropped in libusb_close.
// autoDetach is read by claim and release.
struct libusb_device_handle {
    libusb_device* device = nullptr;
    bool autoDetach = false;
};

// Counts init calls with a null context minus the matching exit calls.
static std::atomic<int> defaultContextUsers{0};
extern std::atomic<bool> usbsimUsbUnavailable;

int libusb_init(libusb_context** context) {
    busLock();  // loads a drop-in scenario now rather than during the first transfer
    // Without a USB file system libusb 1.0.26 still starts; it just finds nothing.
    if (context) *context = new (std::nothrow) libusb_context;
    else defaultContextUsers.fetch_add(1);
    // Allocation uses nothrow new, so a failure leaves null here and is reported as NO_MEM instead
    // of throwing.
    if (context && !*context) return LIBUSB_ERROR_NO_MEM;
    return LIBUSB_SUCCESS;
}

void libusb_exit(libusb_context* context) {
    if (context) delete context;
    else defaultContextUsers.fetch_sub(1);
}

// Only the log level and no-device-discovery options are accepted, and their variadic arguments
// are never read. Any other option is NOT_SUPPORTED.
int libusb_set_option(libusb_context*, enum libusb_option option, ...) {
    switch (option) {
    case LIBUSB_OPTION_LOG_LEVEL:
    case LIBUSB_OPTION_NO_DEVICE_DISCOVERY:
        return LIBUSB_SUCCESS;
    default:
        return LIBUSB_ERROR_NOT_SUPPORTED;
    }
}

void libusb_set_debug(libusb_context*, int) {}

// Reports version 1.0.26.
const struct libusb_version* libusb_get_version(void) {
    static const libusb_version version = {1, 0, 26, 0, "", "usbsim virtual bus"};
    return &version;
}

// Only these two capabilities are claimed, so a caller asking about hotplug or HID access is told
// they are absent.
int libusb_has_capability(uint32_t capability) {
    return capability == LIBUSB_CAP_HAS_CAPABILITY || capability == LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER;
}

// Error codes are negative and transfer statuses are zero or positive, so one switch covers both.
// Zero is both success and LIBUSB_TRANSFER_COMPLETED, hence the joined name.
const char* libusb_error_name(int code) {
    switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    case LIBUSB_TRANSFER_ERROR: return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT: return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED: return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL: return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE: return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW: return "LIBUSB_TRANSFER_OVERFLOW";
    default: return "**UNKNOWN**";
    }
}

// Returns the code's name, not a descriptive sentence.
const char* libusb_strerror(int code) { return libusb_error_name(code); }

// ---- devices ----

// The object for an attachment: the same one while anybody holds it. Needs the bus lock.
static libusb_device* deviceFor(const std::shared_ptr<Attachment>& a) {
    // Reuse adds a reference. A new object starts at one reference from the field initializer and
    // is recorded in the attachment, so later lists return the same pointer.
    if (a->device) {
        a->device->references.fetch_add(1);
        return a->device;
    }
    auto* device = new libusb_device;
    device->attachment = a;
    a->device = device;
    return device;
}

ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list) {
    if (!list) return LIBUSB_ERROR_INVALID_PARAM;
    auto lock = busLock();
    // libusb reads the descriptors as it enumerates and leaves out a device
    // whose descriptors it cannot read; it keeps the newest device first.
    std::vector<std::shared_ptr<Attachment>> devices;
    // With USB marked unavailable, the list is empty, but the call still succeeds with a count of
    // 0.
    if (!usbsimUsbUnavailable.load()) {
        for (const auto& a : busAttachedLocked())
            if (busDescriptorsReadableLocked(*a)) devices.insert(devices.begin(), a);
    }
    // One extra slot holds the null terminator that libusb_free_device_list walks; two devices
    // give three entries. Each entry carries one reference.
    auto** out = new (std::nothrow) libusb_device*[devices.size() + 1];
    if (!out) return LIBUSB_ERROR_NO_MEM;
    for (size_t i = 0; i < devices.size(); ++i) out[i] = deviceFor(devices[i]);
    out[devices.size()] = nullptr;
    *list = out;
    return ssize_t(devices.size());
}

libusb_device* libusb_ref_device(libusb_device* device) {
    if (device) device->references.fetch_add(1);
    return device;
}

// The count is dropped under the bus lock so that deviceFor cannot hand out this object as it
// reaches zero. The attachment's pointer is cleared only if it still names this object. The delete
// happens after unlocking.
void libusb_unref_device(libusb_device* device) {
    if (!device) return;
    auto lock = busLock();
    if (device->references.fetch_sub(1) != 1) return;
    if (device->attachment->device == device) device->attachment->device = nullptr;
    lock.unlock();
    delete device;
}

void libusb_free_device_list(libusb_device** list, int unrefDevices) {
    if (!list) return;
    if (unrefDevices)
        for (libusb_device** d = list; *d; ++d) libusb_unref_device(*d);
    delete[] list;
}

uint8_t libusb_get_bus_number(libusb_device*) { return 1; }

extern std::atomic<bool> usbsimNoPortNumbers;

// usbsimNoPortNumbers makes every port query report none.
uint8_t libusb_get_port_number(libusb_device* device) {
    return usbsimNoPortNumbers.load() ? 0 : device->attachment->port;
}

int libusb_get_port_numbers(libusb_device* device, uint8_t* ports, int length) {
    if (usbsimNoPortNumbers.load()) return 0;
    // The path is always one level deep, so any buffer of at least one entry is enough.
    if (length < 1) return LIBUSB_ERROR_OVERFLOW;
    ports[0] = device->attachment->port;
    return 1;
}

// Always reports no parent.
libusb_device* libusb_get_parent(libusb_device*) { return nullptr; }

uint8_t libusb_get_device_address(libusb_device* device) { return device->attachment->address; }

int libusb_get_device_speed(libusb_device*) { return LIBUSB_SPEED_FULL; }

// Served from what was read at enumeration: it cannot fail.
int libusb_get_device_descriptor(libusb_device* device, struct libusb_device_descriptor* out) {
    const std::vector<uint8_t>& d = device->attachment->descriptors.device;
    // The device descriptor fields sit at fixed offsets, with 16-bit fields little-endian; for
    // example, d[2] = 0x00 and d[3] = 0x02 give bcdUSB 0x0200.
    out->bLength = d[0];
    out->bDescriptorType = d[1];
    out->bcdUSB = uint16_t(d[2] | d[3] << 8);
    out->bDeviceClass = d[4];
    out->bDeviceSubClass = d[5];
    out->bDeviceProtocol = d[6];
    out->bMaxPacketSize0 = d[7];
    out->idVendor = uint16_t(d[8] | d[9] << 8);
    out->idProduct = uint16_t(d[10] | d[11] << 8);
    out->bcdDevice = uint16_t(d[12] | d[13] << 8);
    out->iManufacturer = d[14];
    out->iProduct = d[15];
    out->iSerialNumber = d[16];
    out->bNumConfigurations = d[17];
    return LIBUSB_SUCCESS;
}

// Returns null for empty extra bytes; otherwise the caller owns the array and frees it with
// delete[].
static unsigned char* copyExtra(const std::vector<uint8_t>& extra) {
    if (extra.empty()) return nullptr;
    auto* bytes = new unsigned char[extra.size()];
    std::memcpy(bytes, extra.data(), extra.size());
    return bytes;
}

// A descriptor that fails parseConfig gives null, which the caller reports as IO. Each interface
// group holds its alternate settings. Every array is allocated with new[] and freed only by
// libusb_free_config_descriptor. An alt setting with no endpoints keeps a null endpoint pointer
// from value-initialisation.
static libusb_config_descriptor* buildConfig(const std::vector<uint8_t>& raw) {
    ConfigInfo info;
    if (!parseConfig(raw, info)) return nullptr;
    auto* config = new libusb_config_descriptor{};
    config->bLength = raw[0];
    config->bDescriptorType = raw[1];
    config->wTotalLength = uint16_t(raw[2] | raw[3] << 8);
    config->bNumInterfaces = uint8_t(info.interfaces.size());
    config->bConfigurationValue = info.value;
    config->iConfiguration = info.iConfiguration;
    config->bmAttributes = info.attributes;
    config->MaxPower = info.maxPower;
    config->extra = copyExtra(info.extra);
    config->extra_length = int(info.extra.size());
    auto* interfaces = new libusb_interface[info.interfaces.size()];
    for (size_t i = 0; i < info.interfaces.size(); ++i) {
        const auto& group = info.interfaces[i];
        auto* alts = new libusb_interface_descriptor[group.size()];
        for (size_t k = 0; k < group.size(); ++k) {
            const AltInfo& a = group[k];
            libusb_interface_descriptor& d = alts[k];
            d = libusb_interface_descriptor{};
            d.bLength = 9;
            d.bDescriptorType = LIBUSB_DT_INTERFACE;
            d.bInterfaceNumber = a.number;
            d.bAlternateSetting = a.alt;
            d.bNumEndpoints = uint8_t(a.endpoints.size());
            d.bInterfaceClass = a.interfaceClass;
            d.bInterfaceSubClass = a.interfaceSubClass;
            d.bInterfaceProtocol = a.interfaceProtocol;
            d.iInterface = a.iInterface;
            d.extra = copyExtra(a.extra);
            d.extra_length = int(a.extra.size());
            if (!a.endpoints.empty()) {
                auto* endpoints = new libusb_endpoint_descriptor[a.endpoints.size()];
                for (size_t e = 0; e < a.endpoints.size(); ++e) {
                    const EndpointInfo& ep = a.endpoints[e];
                    endpoints[e] = libusb_endpoint_descriptor{};
                    endpoints[e].bLength = 7;
                    endpoints[e].bDescriptorType = LIBUSB_DT_ENDPOINT;
                    endpoints[e].bEndpointAddress = ep.address;
                    endpoints[e].bmAttributes = ep.attributes;
                    endpoints[e].wMaxPacketSize = ep.maxPacket;
                    endpoints[e].bInterval = ep.interval;
                    endpoints[e].extra = copyExtra(ep.extra);
                    endpoints[e].extra_length = int(ep.extra.size());
                }
                d.endpoint = endpoints;
            }
        }
        interfaces[i].altsetting = alts;
        interfaces[i].num_altsetting = int(group.size());
    }
    config->interface = interfaces;
    return config;
}

void libusb_free_config_descriptor(struct libusb_config_descriptor* config) {
    if (!config) return;
    // The walk uses bNumInterfaces, num_altsetting and bNumEndpoints, which buildConfig set from
    // the same vectors it allocated from. delete[] on a null extra or endpoint pointer does
    // nothing.
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& group = config->interface[i];
        for (int k = 0; k < group.num_altsetting; ++k) {
            const libusb_interface_descriptor& alt = group.altsetting[k];
            for (int e = 0; e < alt.bNumEndpoints; ++e) delete[] alt.endpoint[e].extra;
            delete[] alt.endpoint;
            delete[] alt.extra;
        }
        delete[] group.altsetting;
    }
    delete[] config->interface;
    delete[] config->extra;
    delete config;
}

int libusb_get_config_descriptor(libusb_device* device, uint8_t index, struct libusb_config_descriptor** out) {
    *out = nullptr;
    std::vector<uint8_t> raw;
    // The raw descriptor is fetched first, so a bus error wins even when the index is also wrong.
    // Only index 0 exists.
    int result = busConfigDescriptor(*device->attachment, raw);
    if (result) return result;
    if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
    *out = buildConfig(raw);
    return *out ? LIBUSB_SUCCESS : LIBUSB_ERROR_IO;
}

int libusb_get_active_config_descriptor(libusb_device* device, struct libusb_config_descriptor** out) {
    return libusb_get_config_descriptor(device, 0, out);
}

int libusb_get_config_descriptor_by_value(libusb_device* device, uint8_t value, struct libusb_config_descriptor** out) {
    // Only configuration value 1 is served.
    if (value != 1) {
        *out = nullptr;
        return LIBUSB_ERROR_NOT_FOUND;
    }
    return libusb_get_config_descriptor(device, 0, out);
}

int libusb_get_max_packet_size(libusb_device* device, unsigned char endpoint) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(device, 0, &config)) return LIBUSB_ERROR_OTHER;
    int size = LIBUSB_ERROR_NOT_FOUND;
    // Only alt setting 0 of each interface is searched, and a later match overrides an earlier
    // one. A missing endpoint gives NOT_FOUND; a failure to read the config gives OTHER.
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface_descriptor& alt = config->interface[i].altsetting[0];
        for (int e = 0; e < alt.bNumEndpoints; ++e)
            if (alt.endpoint[e].bEndpointAddress == endpoint) size = alt.endpoint[e].wMaxPacketSize;
    }
    libusb_free_config_descriptor(config);
    return size;
}

// ---- handles ----

int libusb_open(libusb_device* device, libusb_device_handle** handle) {
    *handle = nullptr;
    // busOpen decides whether the open succeeds. The handle then takes its own reference, so it
    // stays valid after the caller frees the list.
    int result = busOpen(device->attachment);
    if (result) return result;
    auto* h = new libusb_device_handle;
    h->device = libusb_ref_device(device);
    *handle = h;
    return LIBUSB_SUCCESS;
}

libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context* context, uint16_t vendorId, uint16_t productId) {
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) return nullptr;
    libusb_device_handle* handle = nullptr;
    // The first match in list order wins, which is newest first. A failed open returns null.
    // Freeing the list with unref leaves the handle's own reference in place.
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d;
        if (libusb_get_device_descriptor(list[i], &d)) continue;
        if (d.idVendor == vendorId && d.idProduct == productId) {
            if (libusb_open(list[i], &handle)) handle = nullptr;
            break;
        }
    }
    libusb_free_device_list(list, 1);
    return handle;
}

void libusb_close(libusb_device_handle* handle) {
    if (!handle) return;
    // The bus is told about the close while the handle's reference still keeps the device alive.
    // Dropping that reference afterwards may delete the device.
    busClose(handle->device->attachment, handle);
    libusb_unref_device(handle->device);
    delete handle;
}

libusb_device* libusb_get_device(libusb_device_handle* handle) { return handle->device; }

int libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
    // Only stores the flag; it takes effect at the next claim and release.
    handle->autoDetach = enable != 0;
    return LIBUSB_SUCCESS;
}

int libusb_kernel_driver_active(libusb_device_handle* handle, int interfaceNumber) {
    // busKernelDriver's last argument selects the action: 0 asks, 1 detaches, 2 attaches.
    return busKernelDriver(handle->device->attachment, interfaceNumber, 0);
}

int libusb_detach_kernel_driver(libusb_device_handle* handle, int interfaceNumber) {
    return busKernelDriver(handle->device->attachment, interfaceNumber, 1);
}

int libusb_attach_kernel_driver(libusb_device_handle* handle, int interfaceNumber) {
    return busKernelDriver(handle->device->attachment, interfaceNumber, 2);
}

int libusb_get_configuration(libusb_device_handle* handle, int* value) {
    return busGetConfiguration(handle->device->attachment, value);
}

int libusb_set_configuration(libusb_device_handle* handle, int value) {
    return busSetConfiguration(handle->device->attachment, handle, value);
}

int libusb_claim_interface(libusb_device_handle* handle, int interfaceNumber) {
    bool detached = false;
    // The bus reports through detached whether it took the driver off; that report is discarded
    // here.
    return busClaim(handle->device->attachment, handle, interfaceNumber, handle->autoDetach, &detached);
}

// With auto-detach on, libusb asks the kernel to re-attach its driver after
// every release, whoever detached it.
int libusb_release_interface(libusb_device_handle* handle, int interfaceNumber) {
    int result = busRelease(handle->device->attachment, handle, interfaceNumber, false);
    // The result of the re-attach is ignored; the caller sees only the release result.
    if (result == 0 && handle->autoDetach) busKernelDriver(handle->device->attachment, interfaceNumber, 2);
    return result;
}

int libusb_set_interface_alt_setting(libusb_device_handle* handle, int interfaceNumber, int alt) {
    return busSetAltSetting(handle->device->attachment, handle, interfaceNumber, alt);
}

int libusb_clear_halt(libusb_device_handle* handle, unsigned char) {
    // The endpoint is ignored; the call only checks the handle through busCheckHandle.
    return busCheckHandle(handle->device->attachment);
}

int libusb_reset_device(libusb_device_handle* handle) {
    return busResetDevice(handle->device->attachment, handle);
}

// ---- transfers ----

int libusb_control_transfer(libusb_device_handle* handle, uint8_t requestType, uint8_t request, uint16_t value,
                            uint16_t index, unsigned char* data, uint16_t length, unsigned int timeout) {
    // A zero-length request may pass a null buffer; a nonzero length may not.
    if (length && !data) return LIBUSB_ERROR_INVALID_PARAM;
    SetupPacket setup{requestType, request, value, index, length};
    return busControl(handle->device->attachment, handle, setup, data, timeout);
}

int libusb_interrupt_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                              int* transferred, unsigned int timeout) {
    int moved = 0;
    // transferred is written even on error, so a caller sees 0 when nothing moved.
    int result = busEndpointTransfer(handle->device->attachment, handle, endpoint, data, length, &moved, timeout, "intr");
    if (transferred) *transferred = moved;
    return result;
}

int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                         int* transferred, unsigned int timeout) {
    int moved = 0;
    int result = busEndpointTransfer(handle->device->attachment, handle, endpoint, data, length, &moved, timeout, "bulk");
    if (transferred) *transferred = moved;
    return result;
}

int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index, unsigned char* data, int length) {
    // Index 0 is the language table, not a string, so it is refused.
    if (index == 0) return LIBUSB_ERROR_INVALID_PARAM;
    if (length < 0) return LIBUSB_ERROR_INVALID_PARAM;
    unsigned char buffer[255];
    // The language table is asked for with a length of 4: only the first language counts.
    int result = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                         LIBUSB_DT_STRING << 8, 0, buffer, 4, 1000);
    if (result < 0) return result;
    // Fewer than 4 bytes carry no language ID to ask with.
    if (result < 4) return LIBUSB_ERROR_IO;
    uint16_t language = uint16_t(buffer[2] | buffer[3] << 8);
    result = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                     uint16_t(LIBUSB_DT_STRING << 8 | index), language, buffer, sizeof buffer, 1000);
    if (result < 0) return result;
    // The reply must be a string descriptor whose own length does not exceed the bytes received.
    if (result < 2 || buffer[1] != LIBUSB_DT_STRING || buffer[0] > result) return LIBUSB_ERROR_IO;
    int out = 0;
    // Each UTF-16LE unit with a nonzero high byte or a low byte of 0x80 or above becomes '?'.
    // Copying stops with room for the terminator; for example, length 5 holds at most 4 characters
    // plus the null. The count returned excludes the terminator, and length 0 writes nothing.
    for (int at = 2; at + 1 < buffer[0] && out + 1 < length; at += 2)
        data[out++] = (buffer[at + 1] || buffer[at] & 0x80) ? '?' : buffer[at];
    if (length > 0) data[out] = 0;
    return out;
}
