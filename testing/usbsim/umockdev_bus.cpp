// The bus shown to the real libusb and hidapi through a umockdev testbed.
//
// Threads: the testbed's own thread runs the ioctl, read and write handlers
// (they must not block); the mirror thread follows the bus and is the only
// one that changes the testbed; a worker per busy endpoint of an open usbfs
// node carries its URBs to the bus, one after the other. `mirrorMutex`
// guards every node and client record; it is taken before the bus lock,
// never after it, and never held while calling the testbed or waiting on
// the bus.
#include "testing/usbsim/umockdev_bus.h"

#include "testing/usbsim/bus.h"

#include <libusb-1.0/libusb.h>
#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

using std::chrono::milliseconds;

extern std::atomic<bool> usbsimUsbUnavailable;  // control.cpp

namespace {

constexpr int busNumber = 1;
constexpr unsigned hidrawMajor = 244;
constexpr auto mirrorStep = milliseconds(1);
// How long one look for an IN report waits on the bus before checking whether
// the URB was discarded.
constexpr unsigned inPollMs = 5;
// A control request never waits longer than this on the bus; a device that
// does not answer leaves its URB pending until libusb discards it.
constexpr unsigned controlLimitMs = 5000;
constexpr size_t hidReportMax = 4096;

struct Urb {
    UMockdevIoctlData* urb = nullptr;     // the program's usbdevfs_urb, kept until it is reaped
    UMockdevIoctlData* buffer = nullptr;  // its data buffer
    unsigned long address = 0;            // the URB's address in the program, as DISCARDURB names it
    uint8_t type = 0;
    uint8_t endpoint = 0;
    std::vector<uint8_t> bytes;  // what goes out (control: setup packet and data); what came in
    bool done = false;
    bool discarded = false;
    int status = 0;
    int actual = 0;
};

struct UsbNode;

struct UsbClient {
    UsbNode* node = nullptr;
    bool connected = true;
    std::deque<std::shared_ptr<Urb>> pending;    // submitted, not complete
    std::deque<std::shared_ptr<Urb>> completed;  // complete, not reaped, in completion order
    std::map<uint8_t, std::deque<std::shared_ptr<Urb>>> lanes;  // per endpoint, waiting for the bus
    std::map<uint8_t, bool> laneBusy;
};

struct UsbNode {
    std::shared_ptr<Attachment> attachment;
    std::string devNode;   // /dev/bus/usb/001/005
    std::string sysPath;
    std::string fifoPath;
    int fifo = -1;         // our end of the node's FIFO
    bool fifoFull = false;
    bool gone = false;
    bool descriptorsReadable = true;  // false: sysfs shows no descriptors, so libusb leaves it out
    bool permitted = true;
    int configurationShown = -1;
    UMockdevIoctlBase* handler = nullptr;
    std::map<UMockdevIoctlClient*, std::shared_ptr<UsbClient>> clients;
};

struct HidClient {
    HidrawFile* file = nullptr;
    int bells = 0;  // doorbell bytes written for it and not yet taken back: its reports waiting
};

struct HidNode {
    std::shared_ptr<Attachment> attachment;
    int minor = -1;
    std::string devNode;   // /dev/hidraw0
    std::string hidSysPath;
    std::string rawSysPath;
    std::string slavePath;
    bool permitted = true;
    int master = -1;       // the pty master: one doorbell byte per report waiting
    int slave = -1;        // our own opening of the slave side, to take doorbell bytes back
    bool gone = false;
    UMockdevIoctlBase* handler = nullptr;
    std::map<UMockdevIoctlClient*, std::shared_ptr<HidClient>> clients;
};

std::mutex mirrorMutex;
UMockdevTestbed* testbed = nullptr;  // written by start and stop only
std::string rootDir;
std::vector<std::unique_ptr<UsbNode>> usbNodes;  // kept until stop: handlers point at them
std::vector<std::unique_ptr<HidNode>> hidNodes;
std::map<std::string, UMockdevIoctlBase*> attachedHandlers;  // device node -> handler (mirror thread)
int hidSequence = 0;

std::thread mirrorThread;
std::atomic<bool> mirrorRunning{false};
std::mutex cycleMutex;
std::condition_variable cycleDone;
uint64_t cyclesCompleted = 0;  // guarded by cycleMutex; written by the mirror thread

std::mutex workersMutex;
std::condition_variable workersIdle;
int workersRunning = 0;  // guarded by workersMutex

std::string threeDigits(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%03d", value);
    return text;
}

std::string hexLower(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

std::string hexByte(unsigned value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02x", value & 0xFF);
    return text;
}

std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

uint16_t word(const std::vector<uint8_t>& d, size_t at) { return uint16_t(d[at] | d[at + 1] << 8); }

std::string stringAt(const Attachment& a, size_t index) {
    return index < a.descriptors.strings.size() ? a.descriptors.strings[index] : std::string();
}

int errnoOf(int libusbError) {
    switch (libusbError) {
    case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
    case LIBUSB_ERROR_BUSY: return EBUSY;
    case LIBUSB_ERROR_NOT_FOUND: return ENOENT;
    case LIBUSB_ERROR_INVALID_PARAM: return EINVAL;
    case LIBUSB_ERROR_PIPE: return EPIPE;
    case LIBUSB_ERROR_ACCESS: return EACCES;
    default: return EIO;
    }
}

// usbfs signals a reapable URB by making the node writable. The node is a
// FIFO: kept full it polls as not writable, drained it polls writable.
void syncFifoLocked(UsbNode& node) {
    if (node.fifo < 0) return;
    bool reapable = node.gone;
    for (auto& [client, state] : node.clients)
        if (!state->completed.empty()) reapable = true;
    char chunk[4096];
    if (reapable && node.fifoFull) {
        while (read(node.fifo, chunk, sizeof chunk) > 0) {
        }
        node.fifoFull = false;
    } else if (!reapable && !node.fifoFull) {
        std::memset(chunk, 0, sizeof chunk);
        while (write(node.fifo, chunk, sizeof chunk) > 0) {
        }
        // A pipe short of one page still polls writable: top it up byte by byte.
        while (write(node.fifo, chunk, 1) > 0) {
        }
        node.fifoFull = true;
    }
}

UsbClient& usbClientLocked(UsbNode& node, UMockdevIoctlClient* client) {
    auto& state = node.clients[client];
    if (!state) {
        state = std::make_shared<UsbClient>();
        state->node = &node;
    }
    return *state;
}

void releaseUrbLocked(Urb& urb) {
    if (urb.buffer) g_object_unref(urb.buffer);
    if (urb.urb) g_object_unref(urb.urb);
    urb.buffer = urb.urb = nullptr;
}

void completeUrbLocked(UsbClient& client, const std::shared_ptr<Urb>& urb, int status, int actual) {
    if (urb->done) return;
    urb->done = true;
    urb->status = status;
    urb->actual = actual;
    auto& pending = client.pending;
    pending.erase(std::remove(pending.begin(), pending.end(), urb), pending.end());
    client.completed.push_back(urb);
    syncFifoLocked(*client.node);
}

// Status of a URB the bus finished, as usbfs reports it. A device that left
// during the transfer ends it with a protocol error, as a host controller does.
int urbStatusOf(int result) {
    switch (result) {
    case LIBUSB_ERROR_PIPE: return -EPIPE;
    case LIBUSB_ERROR_OVERFLOW: return -EOVERFLOW;
    default: return -EPROTO;
    }
}

// Carries the URBs of one endpoint of one open node to the bus.
void laneWorker(std::shared_ptr<UsbClient> client, uint8_t endpoint) {
    for (;;) {
        std::shared_ptr<Urb> urb;
        std::shared_ptr<Attachment> attachment;
        {
            std::lock_guard lock(mirrorMutex);
            auto& lane = client->lanes[endpoint];
            while (!lane.empty() && lane.front()->done) lane.pop_front();
            if (lane.empty() || !client->connected) {
                client->laneBusy[endpoint] = false;
                break;
            }
            urb = lane.front();
            lane.pop_front();
            attachment = client->node->attachment;
        }
        const void* owner = client.get();
        int status = 0, actual = 0;
        bool finished = true;
        std::vector<uint8_t> data = urb->bytes;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            SetupPacket setup{data[0], data[1], word(data, 2), word(data, 4), word(data, 6)};
            int result = busControl(attachment, owner, setup, data.data() + 8, controlLimitMs);
            if (result == LIBUSB_ERROR_TIMEOUT) finished = false;
            else if (result < 0) status = urbStatusOf(result);
            else actual = result;
        } else {
            const char* kind = urb->type == USBDEVFS_URB_TYPE_BULK ? "bulk" : "intr";
            int transferred = 0;
            for (;;) {
                bool in = endpoint & 0x80;
                int result = busEndpointTransfer(attachment, owner, endpoint, data.data(), int(data.size()),
                                                 &transferred, in ? inPollMs : controlLimitMs, kind);
                if (result == LIBUSB_ERROR_TIMEOUT) {
                    std::lock_guard lock(mirrorMutex);
                    if (!in || urb->done || !client->connected) {
                        finished = false;
                        break;
                    }
                    continue;
                }
                if (result < 0) status = urbStatusOf(result);
                actual = transferred;
                break;
            }
        }
        std::lock_guard lock(mirrorMutex);
        if (finished && !urb->done && client->connected) {
            urb->bytes = std::move(data);
            completeUrbLocked(*client, urb, status, actual);
        }
    }
    std::lock_guard lock(workersMutex);
    --workersRunning;
    workersIdle.notify_all();
}

void startLaneLocked(const std::shared_ptr<UsbClient>& client, uint8_t endpoint) {
    if (client->laneBusy[endpoint]) return;
    client->laneBusy[endpoint] = true;
    {
        std::lock_guard lock(workersMutex);
        ++workersRunning;
    }
    std::thread(laneWorker, client, endpoint).detach();
}

bool submitUrbLocked(UsbNode& node, UMockdevIoctlClient* client, UMockdevIoctlData* arg, int* error) {
    auto state = node.clients[client];
    UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!urbData) {
        *error = EFAULT;
        return false;
    }
    auto* raw = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    if (raw->type != USBDEVFS_URB_TYPE_CONTROL && raw->type != USBDEVFS_URB_TYPE_INTERRUPT &&
        raw->type != USBDEVFS_URB_TYPE_BULK) {
        g_object_unref(urbData);
        *error = EINVAL;
        return false;
    }
    if (raw->buffer_length < 0 || (raw->type == USBDEVFS_URB_TYPE_CONTROL && raw->buffer_length < 8)) {
        g_object_unref(urbData);
        *error = EINVAL;
        return false;
    }
    UMockdevIoctlData* buffer = nullptr;
    if (raw->buffer_length > 0) {
        buffer = umockdev_ioctl_data_resolve(urbData, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                             size_t(raw->buffer_length), nullptr);
        if (!buffer) {
            g_object_unref(urbData);
            *error = EFAULT;
            return false;
        }
    }
    auto urb = std::make_shared<Urb>();
    urb->urb = urbData;
    urb->buffer = buffer;
    urb->address = urbData->client_addr;
    urb->type = raw->type;
    urb->endpoint = raw->type == USBDEVFS_URB_TYPE_CONTROL ? 0 : raw->endpoint;
    if (buffer) urb->bytes.assign(buffer->data, buffer->data + raw->buffer_length);
    // status and actual_length are written when the URB is reaped: umockdev
    // carries a later change of a field it already synced back unreliably.
    state->pending.push_back(urb);
    state->lanes[urb->endpoint].push_back(urb);
    startLaneLocked(state, urb->endpoint);
    return true;
}

// REAPURB's argument points at the program's URB pointer: it is set to the URB.
bool reapUrbLocked(UsbNode& node, UMockdevIoctlClient* client, UMockdevIoctlData* arg, int* error) {
    auto& state = *node.clients[client];
    if (state.completed.empty()) {
        *error = node.gone ? ENODEV : EAGAIN;
        return false;
    }
    std::shared_ptr<Urb> urb = state.completed.front();
    state.completed.pop_front();
    auto* raw = reinterpret_cast<usbdevfs_urb*>(urb->urb->data);
    raw->status = urb->status;
    raw->actual_length = urb->actual;
    bool in = urb->type == USBDEVFS_URB_TYPE_CONTROL ? (urb->bytes[0] & 0x80) : (urb->endpoint & 0x80);
    if (in && urb->buffer && urb->status == 0) {
        size_t offset = urb->type == USBDEVFS_URB_TYPE_CONTROL ? 8 : 0;
        size_t n = std::min(urb->bytes.size(), size_t(urb->buffer->data_len));
        if (n > offset) std::memcpy(urb->buffer->data + offset, urb->bytes.data() + offset, n - offset);
    }
    UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (!pointer) {
        *error = EFAULT;
        return false;
    }
    umockdev_ioctl_data_set_ptr(pointer, 0, urb->urb);
    g_object_unref(pointer);
    releaseUrbLocked(*urb);
    syncFifoLocked(node);
    return true;
}

// A discarded URB still has to be reaped, with -ENOENT.
bool discardUrbLocked(UsbNode& node, UMockdevIoctlClient* client, UMockdevIoctlData* arg, int* error) {
    auto& state = *node.clients[client];
    unsigned long address = 0;
    std::memcpy(&address, arg->data, std::min(sizeof address, size_t(arg->data_len)));
    for (auto& urb : state.pending) {
        if (urb->address != address) continue;
        urb->discarded = true;
        completeUrbLocked(state, std::shared_ptr<Urb>(urb), -ENOENT, 0);
        return true;
    }
    *error = EINVAL;
    return false;
}

template <typename T>
T* resolveArg(UMockdevIoctlClient* client, UMockdevIoctlData** holder) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    *holder = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), nullptr);
    return *holder ? reinterpret_cast<T*>((*holder)->data) : nullptr;
}

struct Resolved {
    UMockdevIoctlData* data = nullptr;
    ~Resolved() {
        if (data) g_object_unref(data);
    }
};

// One usbfs ioctl. Returns the ioctl's result, or -1 with *error set.
long usbIoctlLocked(UsbNode& node, UMockdevIoctlClient* client, unsigned long request, int* error) {
    auto& state = usbClientLocked(node, client);
    const void* owner = node.clients[client].get();
    const std::shared_ptr<Attachment>& a = node.attachment;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    Resolved held;
    auto fail = [&](int result) -> long {
        if (result >= 0) return result;
        *error = errnoOf(result);
        return -1;
    };
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        auto* caps = resolveArg<uint32_t>(client, &held.data);
        if (!caps) return *error = EFAULT, -1;
        *caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        return 0;
    }
    case USBDEVFS_SUBMITURB:
        if (node.gone) return *error = ENODEV, -1;
        return submitUrbLocked(node, client, arg, error) ? 0 : -1;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        return reapUrbLocked(node, client, arg, error) ? 0 : -1;
    case USBDEVFS_DISCARDURB:
        return discardUrbLocked(node, client, arg, error) ? 0 : -1;
    default:
        break;
    }
    (void)state;
    if (node.gone) return *error = ENODEV, -1;
    switch (request) {
    case USBDEVFS_CLAIMINTERFACE: {
        auto* number = resolveArg<unsigned>(client, &held.data);
        if (!number) return *error = EFAULT, -1;
        return fail(busClaim(a, owner, int(*number), false, nullptr));
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
        auto* claim = resolveArg<usbdevfs_disconnect_claim>(client, &held.data);
        if (!claim) return *error = EFAULT, -1;
        bool detached = false;
        return fail(busClaim(a, owner, int(claim->interface), true, &detached));
    }
    case USBDEVFS_RELEASEINTERFACE: {
        auto* number = resolveArg<unsigned>(client, &held.data);
        if (!number) return *error = EFAULT, -1;
        int result = busRelease(a, owner, int(*number), false);
        return fail(result == LIBUSB_ERROR_NOT_FOUND ? LIBUSB_ERROR_INVALID_PARAM : result);
    }
    case USBDEVFS_SETCONFIGURATION: {
        auto* value = resolveArg<int>(client, &held.data);
        if (!value) return *error = EFAULT, -1;
        int result = busSetConfiguration(a, owner, *value);
        return fail(result == LIBUSB_ERROR_NOT_FOUND ? LIBUSB_ERROR_INVALID_PARAM : result);
    }
    case USBDEVFS_SETINTERFACE: {
        auto* setting = resolveArg<usbdevfs_setinterface>(client, &held.data);
        if (!setting) return *error = EFAULT, -1;
        int result = busSetAltSetting(a, owner, int(setting->interface), int(setting->altsetting));
        return fail(result == LIBUSB_ERROR_NOT_FOUND ? LIBUSB_ERROR_INVALID_PARAM : result);
    }
    case USBDEVFS_GETDRIVER: {
        auto* driver = resolveArg<usbdevfs_getdriver>(client, &held.data);
        if (!driver) return *error = EFAULT, -1;
        int result = busKernelDriver(a, int(driver->interface), 0);
        if (result < 0) return fail(result);
        bool claimed = false;
        {
            auto lock = busLock();
            if (driver->interface < unsigned(maxInterfaces)) claimed = a->owner[driver->interface] != nullptr;
        }
        if (result == 0 && !claimed) return *error = ENODATA, -1;
        std::snprintf(driver->driver, sizeof driver->driver, "%s", result == 1 ? "usbhid" : "usbfs");
        return 0;
    }
    case USBDEVFS_IOCTL: {
        auto* command = resolveArg<usbdevfs_ioctl>(client, &held.data);
        if (!command) return *error = EFAULT, -1;
        if (command->ioctl_code == int(USBDEVFS_DISCONNECT)) {
            int result = busKernelDriver(a, command->ifno, 1);
            if (result == LIBUSB_ERROR_NOT_FOUND) return *error = ENODATA, -1;
            return fail(result);
        }
        if (command->ioctl_code == int(USBDEVFS_CONNECT)) return fail(busKernelDriver(a, command->ifno, 2));
        return *error = ENOTTY, -1;
    }
    case USBDEVFS_RESET: {
        int result = busResetDevice(a, owner);
        return fail(result == LIBUSB_ERROR_NOT_FOUND ? LIBUSB_ERROR_NO_DEVICE : result);
    }
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
        return fail(busCheckHandle(a));
    case USBDEVFS_CONNECTINFO: {
        auto* info = resolveArg<usbdevfs_connectinfo>(client, &held.data);
        if (!info) return *error = EFAULT, -1;
        info->devnum = a->address;
        info->slow = 0;
        return 0;
    }
    default:
        return *error = ENOTTY, -1;
    }
}

gboolean onUsbIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& node = *static_cast<UsbNode*>(data);
    int error = 0;
    long result;
    {
        std::lock_guard lock(mirrorMutex);
        usbClientLocked(node, client);
        result = usbIoctlLocked(node, client, umockdev_ioctl_client_get_request(client), &error);
    }
    umockdev_ioctl_client_complete(client, result, result < 0 ? error : 0);
    return TRUE;
}

// umockdev 0.17 never reports a closed node: its client's `connected` turns false.
void onUsbClientNotify(GObject* object, GParamSpec*, gpointer data) {
    auto* client = reinterpret_cast<UMockdevIoctlClient*>(object);
    if (umockdev_ioctl_client_get_connected(client)) return;
    auto& node = *static_cast<UsbNode*>(data);
    std::lock_guard lock(mirrorMutex);
    auto found = node.clients.find(client);
    if (found == node.clients.end()) return;
    std::shared_ptr<UsbClient> state = found->second;
    state->connected = false;
    for (auto& urb : state->pending) releaseUrbLocked(*urb);
    for (auto& urb : state->completed) releaseUrbLocked(*urb);
    state->pending.clear();
    state->completed.clear();
    node.clients.erase(found);
    busClose(node.attachment, state.get());
    syncFifoLocked(node);
}

void onUsbClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& node = *static_cast<UsbNode*>(data);
    {
        std::lock_guard lock(mirrorMutex);
        usbClientLocked(node, client);
        if (!node.gone) busOpen(node.attachment);  // counts as a call that reaches the device
    }
    g_signal_connect(client, "notify::connected", G_CALLBACK(onUsbClientNotify), &node);
}

// ---- hidraw ----

HidClient& hidClientLocked(HidNode& node, UMockdevIoctlClient* client) {
    auto& state = node.clients[client];
    if (!state) {
        state = std::make_shared<HidClient>();
        if (!node.gone) state->file = busHidOpen(node.devNode, nullptr);
    }
    return *state;
}

// One doorbell byte in the pty per report waiting in the open file's queue,
// so that poll() on the node sees what the kernel's ring holds.
void ringLocked(HidNode& node, HidClient& client) {
    if (node.gone || !client.file || node.master < 0) return;
    int queued = busHidQueued(client.file);
    char bell = 1;
    while (client.bells < queued && write(node.master, &bell, 1) == 1) ++client.bells;
}

void takeBellLocked(HidNode& node, HidClient& client) {
    char bell;
    if (client.bells > 0 && read(node.slave, &bell, 1) == 1) --client.bells;
}

int hidErrno(const std::string& message) {
    if (message.find("No such device") != std::string::npos) return ENODEV;
    if (message.find("Invalid argument") != std::string::npos) return EINVAL;
    if (message.find("Broken pipe") != std::string::npos) return EPIPE;
    return EIO;
}

gboolean onHidRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& node = *static_cast<HidNode*>(data);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    long result = -1;
    int error = ENODEV;
    {
        std::lock_guard lock(mirrorMutex);
        HidClient& state = hidClientLocked(node, client);
        if (!node.gone && state.file) {
            std::string message;
            result = busHidRead(state.file, arg->data, size_t(arg->data_len), 0, &message);
            if (result > 0) {
                takeBellLocked(node, state);
                error = 0;
            } else if (result == 0) {
                result = -1;
                error = EAGAIN;
            }
            ringLocked(node, state);
        }
    }
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
}

gboolean onHidWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& node = *static_cast<HidNode*>(data);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    long result = -1;
    int error = ENODEV;
    {
        std::lock_guard lock(mirrorMutex);
        HidClient& state = hidClientLocked(node, client);
        if (state.file) {
            std::string message;
            result = busHidWrite(state.file, arg->data, size_t(arg->data_len), &message);
            error = result < 0 ? hidErrno(message) : 0;
        }
    }
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
}

void copyText(UMockdevIoctlData* arg, size_t length, const std::string& text, long* result) {
    Resolved held;
    held.data = umockdev_ioctl_data_resolve(arg, 0, length, nullptr);
    if (!held.data || length == 0) return;
    size_t n = std::min(text.size(), length - 1);
    std::memcpy(held.data->data, text.data(), n);
    held.data->data[n] = 0;
    *result = long(n + 1);
}

gboolean onHidIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& node = *static_cast<HidNode*>(data);
    unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    long result = -1;
    int error = 0;
    {
        std::lock_guard lock(mirrorMutex);
        HidClient& state = hidClientLocked(node, client);
        const Attachment& a = *node.attachment;
        size_t size = _IOC_SIZE(request);
        Resolved held;
        if (node.gone || !state.file) {
            error = ENODEV;
        } else if (request == HIDIOCGRDESCSIZE) {
            held.data = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
            if (held.data) *reinterpret_cast<int*>(held.data->data) = int(a.descriptors.hidReport.size());
            result = 0;
        } else if (request == HIDIOCGRDESC) {
            held.data = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), nullptr);
            if (held.data) {
                auto* descriptor = reinterpret_cast<hidraw_report_descriptor*>(held.data->data);
                size_t n = std::min<size_t>(descriptor->size, a.descriptors.hidReport.size());
                std::memcpy(descriptor->value, a.descriptors.hidReport.data(), n);
                descriptor->size = uint32_t(n);
            }
            result = 0;
        } else if (request == HIDIOCGRAWINFO) {
            held.data = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_devinfo), nullptr);
            if (held.data) {
                auto* info = reinterpret_cast<hidraw_devinfo*>(held.data->data);
                info->bustype = 3;  // BUS_USB
                info->vendor = int16_t(word(a.descriptors.device, 8));
                info->product = int16_t(word(a.descriptors.device, 10));
            }
            result = 0;
        } else if (_IOC_TYPE(request) == 'H' && _IOC_NR(request) == _IOC_NR(HIDIOCGRAWNAME(0))) {
            copyText(arg, size, stringAt(a, 0) + " " + stringAt(a, 1), &result);
        } else if (_IOC_TYPE(request) == 'H' && _IOC_NR(request) == _IOC_NR(HIDIOCGRAWPHYS(0))) {
            copyText(arg, size, "usb-0000:00:14.0-" + std::to_string(a.port) + "/input0", &result);
        } else if (_IOC_TYPE(request) == 'H' && _IOC_NR(request) == _IOC_NR(HIDIOCGRAWUNIQ(0))) {
            copyText(arg, size, stringAt(a, 2), &result);
        } else if (_IOC_TYPE(request) == 'H' && (_IOC_NR(request) == _IOC_NR(HIDIOCSFEATURE(0)) ||
                                                 _IOC_NR(request) == _IOC_NR(HIDIOCGFEATURE(0)) ||
                                                 _IOC_NR(request) == 0x0A)) {  // HIDIOCGINPUT
            held.data = umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
            std::string message;
            if (!held.data || size == 0) {
                error = EINVAL;
            } else if (_IOC_NR(request) == _IOC_NR(HIDIOCSFEATURE(0))) {
                result = busHidSendFeature(state.file, held.data->data, size, &message);
            } else {
                result = busHidGetReport(state.file, _IOC_NR(request) == 0x0A ? 1 : 3, held.data->data, size, &message);
            }
            if (result < 0 && !error) error = hidErrno(message);
        } else {
            error = ENOTTY;
        }
    }
    umockdev_ioctl_client_complete(client, result, result < 0 ? error : 0);
    return TRUE;
}

void onHidClientNotify(GObject* object, GParamSpec*, gpointer data) {
    auto* client = reinterpret_cast<UMockdevIoctlClient*>(object);
    if (umockdev_ioctl_client_get_connected(client)) return;
    auto& node = *static_cast<HidNode*>(data);
    std::lock_guard lock(mirrorMutex);
    auto found = node.clients.find(client);
    if (found == node.clients.end()) return;
    // Doorbells of reports nobody will read now.
    while (found->second->bells > 0) {
        int before = found->second->bells;
        takeBellLocked(node, *found->second);
        if (found->second->bells == before) break;
    }
    busHidClose(found->second->file);
    node.clients.erase(found);
}

void onHidClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& node = *static_cast<HidNode*>(data);
    {
        std::lock_guard lock(mirrorMutex);
        HidClient& state = hidClientLocked(node, client);
        ringLocked(node, state);
    }
    g_signal_connect(client, "notify::connected", G_CALLBACK(onHidClientNotify), &node);
}

// ---- the mirror: testbed entries for what is on the bus ----

struct Seen {
    std::shared_ptr<Attachment> attachment;
    bool descriptorsReadable = true;
    bool permitted = true;
    int configuration = 0;
    int hidrawMinor = -1;  // -1 when no hidraw node should exist
};

std::vector<Seen> lookAtBus() {
    auto lock = busLock();
    std::vector<Seen> seen;
    // As on a machine without a USB file system: nothing to show.
    if (usbsimUsbUnavailable.load()) return seen;
    for (auto& a : busAttachedLocked()) {
        Seen s;
        s.attachment = a;
        s.descriptorsReadable = busDescriptorsReadableLocked(*a);
        s.permitted = busPermittedLocked(*a);
        s.configuration = a->configuration;
        if (a->kind == UsbsimKind::tiller && a->kernelBound[0] && a->hidrawMinor >= 0) s.hidrawMinor = a->hidrawMinor;
        seen.push_back(s);
    }
    return seen;
}

gchar* addDevice(const char* subsystem, const std::string& name, const std::string& parent,
                 const std::vector<std::string>& attributes, const std::vector<std::string>& properties) {
    std::vector<gchar*> attrs, props;
    for (const auto& s : attributes) attrs.push_back(const_cast<gchar*>(s.c_str()));
    for (const auto& s : properties) props.push_back(const_cast<gchar*>(s.c_str()));
    attrs.push_back(nullptr);
    props.push_back(nullptr);
    return umockdev_testbed_add_devicev(testbed, subsystem, name.c_str(), parent.empty() ? nullptr : parent.c_str(),
                                        attrs.data(), props.data());
}

// A handler for a device node; one that an earlier device left on the same node goes first.
void attachHandler(const std::string& devNode, UMockdevIoctlBase* handler) {
    auto old = attachedHandlers.find(devNode);
    if (old != attachedHandlers.end()) {
        umockdev_testbed_detach_ioctl(testbed, devNode.c_str(), nullptr);
        attachedHandlers.erase(old);
    }
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, devNode.c_str(), handler, &error)) {
        std::fprintf(stderr, "usbsim: cannot emulate %s: %s\n", devNode.c_str(), error ? error->message : "?");
        if (error) g_error_free(error);
        return;
    }
    attachedHandlers[devNode] = handler;
}

// umockdev's record of which device owns a node (dev/.node/bus_usb_001_002).
std::string devNodeRecord(const std::string& devNode) {
    std::string name = devNode.substr(std::strlen("/dev/"));
    std::replace(name.begin(), name.end(), '/', '_');
    return rootDir + "/dev/.node/" + name;
}

void addUsbNode(const Seen& seen) {
    const Attachment& a = *seen.attachment;
    auto node = std::make_unique<UsbNode>();
    node->attachment = seen.attachment;
    std::string bus = threeDigits(busNumber), dev = threeDigits(a.address);
    node->devNode = "/dev/bus/usb/" + bus + "/" + dev;
    node->fifoPath = rootDir + node->devNode;
    g_mkdir_with_parents((rootDir + "/dev/bus/usb/" + bus).c_str(), 0755);
    unlink(node->fifoPath.c_str());
    if (mkfifo(node->fifoPath.c_str(), 0666) == 0) node->fifo = open(node->fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    node->configurationShown = seen.configuration;
    node->descriptorsReadable = seen.descriptorsReadable;
    UsbNode* raw = node.get();
    {
        std::lock_guard lock(mirrorMutex);
        syncFifoLocked(*raw);
        usbNodes.push_back(std::move(node));
    }
    raw->handler = umockdev_ioctl_base_new();
    g_signal_connect(raw->handler, "handle-ioctl", G_CALLBACK(onUsbIoctl), raw);
    g_signal_connect(raw->handler, "client-connected", G_CALLBACK(onUsbClientConnected), raw);
    attachHandler(raw->devNode, raw->handler);

    const auto& d = a.descriptors.device;
    std::string name = std::to_string(busNumber) + "-" + std::to_string(a.port);
    char ids[64];
    std::snprintf(ids, sizeof ids, "%x/%x/%x", word(d, 8), word(d, 10), word(d, 12));
    std::vector<std::string> attributes = {
        "busnum", std::to_string(busNumber), "devnum", std::to_string(a.address),
        "devpath", std::to_string(a.port), "speed", "12",
        "bConfigurationValue", seen.configuration ? std::to_string(seen.configuration) : "",
        "bNumConfigurations", "1", "bNumInterfaces", std::to_string(a.config.interfaces.size()),
        "bDeviceClass", "00", "idVendor", hexLower(word(d, 8)), "idProduct", hexLower(word(d, 10)),
        "bcdDevice", hexLower(word(d, 12)), "manufacturer", stringAt(a, 0), "product", stringAt(a, 1),
        "serial", stringAt(a, 2)};
    std::vector<std::string> properties = {
        "SUBSYSTEM", "usb", "DEVNAME", raw->devNode, "DEVTYPE", "usb_device", "DRIVER", "usb", "BUSNUM", bus,
        "DEVNUM", dev, "PRODUCT", ids, "TYPE", "0/0/0"};
    // One description with the raw descriptors in it: libusb reads them as soon
    // as the add event arrives, so they must be there before it is sent.
    std::vector<uint8_t> descriptors;
    if (seen.descriptorsReadable) {
        descriptors = d;
        descriptors.insert(descriptors.end(), a.descriptors.config.begin(), a.descriptors.config.end());
    }
    std::string text = "P: /devices/" + name + "\n";
    for (size_t i = 0; i < properties.size(); i += 2) text += "E: " + properties[i] + "=" + properties[i + 1] + "\n";
    for (size_t i = 0; i < attributes.size(); i += 2) text += "A: " + attributes[i] + "=" + attributes[i + 1] + "\\n\n";
    text += "H: descriptors=";
    for (uint8_t byte : descriptors) text += hexByte(byte);
    text += "\n";
    // An earlier device on the same node may have left its record behind.
    std::string record = devNodeRecord(raw->devNode);
    unlink(record.c_str());
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, text.c_str(), &error)) {
        std::fprintf(stderr, "usbsim: cannot add %s: %s\n", name.c_str(), error ? error->message : "?");
        if (error) g_error_free(error);
        return;
    }
    std::string sysPathText = "/sys/devices/" + name;
    const gchar* sysPath = sysPathText.c_str();
    for (const auto& group : a.config.interfaces) {
        const AltInfo& alt = group.front();
        char number[8], klass[8];
        std::snprintf(number, sizeof number, "%02x", alt.number);
        std::snprintf(klass, sizeof klass, "%02x", alt.interfaceClass);
        std::string interfaceName = name + ":1." + std::to_string(alt.number);
        char interfaceIds[32];
        std::snprintf(interfaceIds, sizeof interfaceIds, "%u/%u/%u", alt.interfaceClass, alt.interfaceSubClass,
                      alt.interfaceProtocol);
        gchar* interfacePath = addDevice("usb", interfaceName, sysPath,
                                         {"bInterfaceNumber", number, "bInterfaceClass", klass, "bAlternateSetting", " 0"},
                                         {"DEVTYPE", "usb_interface", "INTERFACE", interfaceIds, "PRODUCT", ids});
        g_free(interfacePath);
    }
    std::lock_guard lock(mirrorMutex);
    raw->sysPath = sysPathText;
}

// umockdev 0.17 leaves the bus and class links of a removed device behind,
// and refuses to add a device of the same name again while they are there.
void removeDanglingLinks() {
    for (const char* folder : {"/sys/bus/usb/devices", "/sys/bus/hid/devices", "/sys/class/hidraw", "/sys/class/usb", "/sys/dev/char"}) {
        std::string path = rootDir + folder;
        GDir* dir = g_dir_open(path.c_str(), 0, nullptr);
        if (!dir) continue;
        while (const gchar* name = g_dir_read_name(dir)) {
            std::string link = path + "/" + name;
            struct stat target;
            if (stat(link.c_str(), &target) != 0) unlink(link.c_str());
        }
        g_dir_close(dir);
    }
}

void removeUsbNode(UsbNode& node) {
    std::string sysPath;
    {
        std::lock_guard lock(mirrorMutex);
        node.gone = true;
        syncFifoLocked(node);
        sysPath = node.sysPath;
    }
    // umockdev 0.17 sends no event when it removes a device: libusb learns of
    // the departure from this one, sent while the device's properties are there.
    if (!sysPath.empty()) {
        umockdev_testbed_uevent(testbed, sysPath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed, sysPath.c_str());
    }
    unlink(node.fifoPath.c_str());
    removeDanglingLinks();
}

void addHidNode(const Seen& seen) {
    const Attachment& a = *seen.attachment;
    auto node = std::make_unique<HidNode>();
    node->attachment = seen.attachment;
    node->minor = seen.hidrawMinor;
    node->devNode = "/dev/hidraw" + std::to_string(seen.hidrawMinor);
    node->master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (node->master < 0 || grantpt(node->master) != 0 || unlockpt(node->master) != 0) {
        std::fprintf(stderr, "usbsim: no pseudo terminal for %s: %s\n", node->devNode.c_str(), std::strerror(errno));
        if (node->master >= 0) close(node->master);
        return;
    }
    std::string slavePath = ptsname(node->master);
    node->slavePath = slavePath;
    node->slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios raw{};
    if (node->slave >= 0 && tcgetattr(node->slave, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(node->slave, TCSANOW, &raw);
    }
    std::string link = rootDir + node->devNode;
    g_mkdir_with_parents((rootDir + "/dev").c_str(), 0755);
    unlink(link.c_str());
    if (symlink(slavePath.c_str(), link.c_str()) != 0)
        std::fprintf(stderr, "usbsim: cannot make %s: %s\n", link.c_str(), std::strerror(errno));
    HidNode* rawNode = node.get();
    std::string parent;
    {
        std::lock_guard lock(mirrorMutex);
        hidNodes.push_back(std::move(node));
        for (auto& usb : usbNodes)
            if (usb->attachment == seen.attachment && !usb->gone) parent = usb->sysPath;
    }
    rawNode->handler = umockdev_ioctl_base_new();
    g_signal_connect(rawNode->handler, "handle-ioctl", G_CALLBACK(onHidIoctl), rawNode);
    g_signal_connect(rawNode->handler, "handle-read", G_CALLBACK(onHidRead), rawNode);
    g_signal_connect(rawNode->handler, "handle-write", G_CALLBACK(onHidWrite), rawNode);
    g_signal_connect(rawNode->handler, "client-connected", G_CALLBACK(onHidClientConnected), rawNode);
    attachHandler(rawNode->devNode, rawNode->handler);

    const auto& d = a.descriptors.device;
    std::string interfacePath = parent + "/" + std::to_string(busNumber) + "-" + std::to_string(a.port) + ":1.0";
    std::string hidName = "0003:" + hex4(word(d, 8)) + ":" + hex4(word(d, 10)) + "." + hex4(unsigned(++hidSequence));
    char hidId[40];
    std::snprintf(hidId, sizeof hidId, "0003:%08X:%08X", word(d, 8), word(d, 10));
    unlink(devNodeRecord(rawNode->devNode).c_str());
    gchar* hidPath = addDevice("hid", hidName, interfacePath, {},
                               {"DRIVER", "hid-generic", "HID_ID", hidId, "HID_NAME", stringAt(a, 0) + " " + stringAt(a, 1),
                                "HID_PHYS", "usb-0000:00:14.0-" + std::to_string(a.port) + "/input0",
                                "HID_UNIQ", stringAt(a, 2)});
    std::vector<uint8_t> report = a.descriptors.hidReport;
    umockdev_testbed_set_attribute_binary(testbed, hidPath, "report_descriptor", report.data(), int(report.size()));
    gchar* rawPath = addDevice("hidraw", "hidraw" + std::to_string(seen.hidrawMinor), hidPath,
                               {"dev", std::to_string(hidrawMajor) + ":" + std::to_string(seen.hidrawMinor)},
                               {"DEVNAME", rawNode->devNode, "MAJOR", std::to_string(hidrawMajor),
                                "MINOR", std::to_string(seen.hidrawMinor)});
    // hidapi finds the report descriptor through the hidraw device's link to its HID parent.
    umockdev_testbed_set_attribute_link(testbed, rawPath, "device", "..");
    std::lock_guard lock(mirrorMutex);
    rawNode->rawSysPath = rawPath;
    g_free(rawPath);
    rawNode->hidSysPath = hidPath;
    g_free(hidPath);
}

void removeHidNode(HidNode& node) {
    std::string sysPath, rawPath;
    {
        std::lock_guard lock(mirrorMutex);
        node.gone = true;
        // Open files see a hang-up at once, before any report still waiting.
        if (node.master >= 0) close(node.master);
        node.master = -1;
        sysPath = node.hidSysPath;
        rawPath = node.rawSysPath;
    }
    // The hidraw child first: removing only its parent leaves its /sys/dev/char link behind.
    if (!rawPath.empty()) umockdev_testbed_remove_device(testbed, rawPath.c_str());
    if (!sysPath.empty()) umockdev_testbed_remove_device(testbed, sysPath.c_str());
    unlink((rootDir + node.devNode).c_str());
    removeDanglingLinks();
}

void mirrorOnce() {
    std::vector<Seen> seen = lookAtBus();
    // A device whose descriptors turned unreadable (or readable) is shown anew.
    auto present = [&](const std::shared_ptr<Attachment>& a, int minor, bool readable) {
        for (const auto& s : seen)
            if (s.attachment == a && s.descriptorsReadable == readable && (minor < -1 || s.hidrawMinor == minor))
                return true;
        return false;
    };
    std::vector<HidNode*> hidGone;
    std::vector<UsbNode*> usbGone;
    std::vector<Seen> usbNew, hidNew;
    std::vector<std::pair<std::string, int>> configurations;
    {
        std::lock_guard lock(mirrorMutex);
        auto readableShown = [&](const std::shared_ptr<Attachment>& a) {
            for (auto& node : usbNodes)
                if (!node->gone && node->attachment == a) return node->descriptorsReadable;
            return true;
        };
        for (auto& node : hidNodes)
            if (!node->gone && !present(node->attachment, node->minor, readableShown(node->attachment)))
                hidGone.push_back(node.get());
        for (auto& node : usbNodes)
            if (!node->gone && !present(node->attachment, -2, node->descriptorsReadable)) usbGone.push_back(node.get());
        for (const auto& s : seen) {
            bool haveUsb = false, haveHid = false;
            for (auto& node : usbNodes)
                if (!node->gone && node->attachment == s.attachment &&
                    node->descriptorsReadable == s.descriptorsReadable) {
                    haveUsb = true;
                    if (node->configurationShown != s.configuration && !node->sysPath.empty()) {
                        node->configurationShown = s.configuration;
                        configurations.emplace_back(node->sysPath, s.configuration);
                    }
                }
            for (auto& node : hidNodes)
                if (!node->gone && node->attachment == s.attachment && node->minor == s.hidrawMinor &&
                    std::find(hidGone.begin(), hidGone.end(), node.get()) == hidGone.end())
                    haveHid = true;
            if (!haveUsb) usbNew.push_back(s);
            if (s.hidrawMinor >= 0 && !haveHid) hidNew.push_back(s);
        }
    }
    for (HidNode* node : hidGone) removeHidNode(*node);
    for (UsbNode* node : usbGone) removeUsbNode(*node);
    for (const auto& s : usbNew) addUsbNode(s);
    for (const auto& s : hidNew) addHidNode(s);
    // A device this user may not open: its nodes lose their permissions (only
    // a user other than root then sees the refusal).
    {
        std::lock_guard lock(mirrorMutex);
        for (const auto& s : seen) {
            for (auto& node : usbNodes)
                if (!node->gone && node->attachment == s.attachment && node->permitted != s.permitted) {
                    node->permitted = s.permitted;
                    chmod(node->fifoPath.c_str(), s.permitted ? 0666 : 0);
                }
            for (auto& node : hidNodes)
                if (!node->gone && node->attachment == s.attachment && node->permitted != s.permitted) {
                    node->permitted = s.permitted;
                    chmod(node->slavePath.c_str(), s.permitted ? 0666 : 0);
                }
        }
    }
    for (const auto& [path, value] : configurations)
        umockdev_testbed_set_attribute(testbed, path.c_str(), "bConfigurationValue",
                                       value ? std::to_string(value).c_str() : "");
    std::lock_guard lock(mirrorMutex);
    for (auto& node : hidNodes)
        for (auto& [client, state] : node->clients) ringLocked(*node, *state);
}

void mirrorLoop() {
    while (mirrorRunning.load()) {
        mirrorOnce();
        {
            std::lock_guard lock(cycleMutex);
            ++cyclesCompleted;
        }
        cycleDone.notify_all();
        std::this_thread::sleep_for(mirrorStep);
    }
}

}  // namespace

// umockdev_in_mock_environment() answers from UMOCKDEV_DIR, which a testbed sets:
// whether the preload is loaded shows in the environment the process started with.
bool umockBusPreloaded() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "umockdev-preload");
}

bool umockBusStart(std::string* error) {
    if (testbed) return true;
    testbed = umockdev_testbed_new();
    if (!testbed) {
        if (error) *error = "umockdev cannot make a testbed";
        return false;
    }
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    rootDir = root;
    g_free(root);
    mirrorRunning.store(true);
    mirrorThread = std::thread(mirrorLoop);
    umockBusSync();
    return true;
}

void umockBusSync() {
    if (!mirrorRunning.load()) return;
    std::unique_lock lock(cycleMutex);
    // A cycle that started after this call has to finish: wait for two.
    uint64_t target = cyclesCompleted + 2;
    cycleDone.wait(lock, [&] { return cyclesCompleted >= target || !mirrorRunning.load(); });
}

void umockBusStop() {
    if (!testbed) return;
    mirrorRunning.store(false);
    if (mirrorThread.joinable()) mirrorThread.join();
    {
        std::lock_guard lock(mirrorMutex);
        for (auto& node : usbNodes) {
            node->gone = true;
            for (auto& [client, state] : node->clients) state->connected = false;
        }
    }
    {
        std::unique_lock lock(workersMutex);
        workersIdle.wait(lock, [] { return workersRunning == 0; });
    }
    for (auto& node : hidNodes)
        if (node->master >= 0) close(node->master);
    for (auto& node : usbNodes)
        if (node->fifo >= 0) close(node->fifo);
    g_object_unref(testbed);
    testbed = nullptr;
}
