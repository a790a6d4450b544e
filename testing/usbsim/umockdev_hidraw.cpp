// hidraw for the real hidapi: a pty stands in for the node, one doorbell
// byte per report in the open file's queue; reads, writes and ioctls go to
// the bus. Handlers run on the testbed's thread.
#include "testing/usbsim/umockdev_nodes.h"

#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace umock {
namespace {

// Creates the state on a client's first request. A client of a node already gone gets no bus file,
// which every handler reports as ENODEV.
HidClient& hidClientLocked(HidNode& node, UMockdevIoctlClient* client) {
    auto& state = node.clients[client];
    if (!state) {
        state = std::make_shared<HidClient>();
        if (!node.gone) state->file = busHidOpen(node.devNode, nullptr);
    }
    return *state;
}

void takeBellLocked(HidNode& node, HidClient& client) {
    char bell;
    // The count drops only when a byte is actually read from the slave, so bells stays equal to
    // the bytes in the pty.
    if (client.bells > 0 && read(node.slave, &bell, 1) == 1) --client.bells;
}

int hidErrno(const std::string& message) {
    // Maps the bus's error text to errno by substring; any other text becomes EIO.
    if (message.find("No such device") != std::string::npos) return ENODEV;
    if (message.find("Invalid argument") != std::string::npos) return EINVAL;
    if (message.find("Broken pipe") != std::string::npos) return EPIPE;
    return EIO;
}

void copyText(UMockdevIoctlData* arg, size_t length, const std::string& text, long* result) {
    Resolved held;
    held.data = umockdev_ioctl_data_resolve(arg, 0, length, nullptr);
    if (!held.data || length == 0) return;
    // At most length-1 bytes plus a zero, returning the count with the zero. E.g. "abc" into 2
    // bytes gives "a" and 2. With length 0 or an unresolved buffer nothing is written and result
    // keeps the caller's -1.
    size_t n = std::min(text.size(), length - 1);
    std::memcpy(held.data->data, text.data(), n);
    held.data->data[n] = 0;
    *result = long(n + 1);
}

void onHidClientNotify(GObject* object, GParamSpec*, gpointer data) {
    auto* client = reinterpret_cast<UMockdevIoctlClient*>(object);
    // Runs on every change of the connected property but acts only on a disconnect.
    if (umockdev_ioctl_client_get_connected(client)) return;
    auto& node = *static_cast<HidNode*>(data);
    std::lock_guard lock(mirrorMutex);
    auto found = node.clients.find(client);
    if (found == node.clients.end()) return;
    // Doorbells of reports nobody will read now.
    while (found->second->bells > 0) {
        int before = found->second->bells;
        takeBellLocked(node, *found->second);
        // Stops once a read takes no byte, so the loop cannot spin forever.
        if (found->second->bells == before) break;
    }
    // The bus file is closed and the state erased, so a client reusing this pointer starts fresh.
    busHidClose(found->second->file);
    node.clients.erase(found);
}

}  // namespace

// One doorbell byte in the pty per report waiting in the open file's queue,
// so that poll() on the node sees what the kernel's ring holds.
void ringLocked(HidNode& node, HidClient& client) {
    // Does nothing for a gone node, a client with no file or a closed master. A failed write, e.g.
    // a full pty, stops early and later calls write the rest.
    if (node.gone || !client.file || node.master < 0) return;
    int queued = busHidQueued(client.file);
    char bell = 1;
    while (client.bells < queued && write(node.master, &bell, 1) == 1) ++client.bells;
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
            // A report consumes one bell. An empty queue becomes EAGAIN, and a negative result
            // keeps ENODEV.
            if (result > 0) {
                takeBellLocked(node, state);
                error = 0;
            } else if (result == 0) {
                result = -1;
                error = EAGAIN;
            }
            // Bells are topped up after every read, so poll still sees what the queue holds.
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
        // Unlike reads, writes are passed to the bus even on a gone node as long as the client has
        // a file.
        if (state.file) {
            std::string message;
            result = busHidWrite(state.file, arg->data, size_t(arg->data_len), &message);
            error = result < 0 ? hidErrno(message) : 0;
        }
    }
    umockdev_ioctl_client_complete(client, result, error);
    return TRUE;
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
        // The buffer size is encoded in the request, which is how the name, phys, uniq and report
        // requests learn the caller's length.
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
                // Copies no more than the size the caller put in the struct, then writes back the
                // amount copied.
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
                // Passes 1 for request number 0x0A and 3 for the feature get.
                result = busHidGetReport(state.file, _IOC_NR(request) == 0x0A ? 1 : 3, held.data->data, size, &message);
            }
            if (result < 0 && !error) error = hidErrno(message);
        } else {
            error = ENOTTY;
        }
    }
    // On success the errno passed is 0 whatever error holds.
    umockdev_ioctl_client_complete(client, result, result < 0 ? error : 0);
    return TRUE;
}

void onHidClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& node = *static_cast<HidNode*>(data);
    {
        std::lock_guard lock(mirrorMutex);
        HidClient& state = hidClientLocked(node, client);
        ringLocked(node, state);
    }
    // The node pointer is handed to the notify callback; nodes stay allocated until umockBusStop,
    // so it stays valid.
    g_signal_connect(client, "notify::connected", G_CALLBACK(onHidClientNotify), &node);
}

}  // namespace umock
