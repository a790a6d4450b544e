// usbfs for the real libusb: the node's ioctls, and its URBs carried to the
// bus by a worker per busy endpoint, one after the other. Handlers run on the
// testbed's thread and never wait on the bus.
#include "testing/usbsim/umockdev_nodes.h"

#include <libusb-1.0/libusb.h>
#include <linux/usbdevice_fs.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>

namespace umock {
namespace {

// How long one look for an IN report waits on the bus before checking whether
// the URB was discarded.
constexpr unsigned inPollMs = 5;
// A control request never waits longer than this on the bus; a device that
// does not answer leaves its URB pending until libusb discards it.
constexpr unsigned controlLimitMs = 5000;

// Counts the detached lane workers so that waitForUrbWorkers can tell when every one has returned;
// the count has its own mutex because a worker decrements it after it has let go of mirrorMutex.
std::mutex workersMutex;
std::condition_variable workersIdle;
int workersRunning = 0;  // guarded by workersMutex

// Turns a negative libusb result from the bus into the errno that the ioctl hands back. Any code
// not listed here, LIBUSB_ERROR_TIMEOUT and LIBUSB_ERROR_OVERFLOW among them, becomes EIO.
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

// Finds or creates the record of one open node. The first ioctl or the connect of a client creates
// it, so later handlers can dereference node.clients[client] without a null check.
UsbClient& usbClientLocked(UsbNode& node, UMockdevIoctlClient* client) {
    auto& state = node.clients[client];
    if (!state) {
        state = std::make_shared<UsbClient>();
        state->node = &node;
    }
    return *state;
}

// Drops the references to the program's URB and buffer memory. Nulling the pointers makes a second
// call do nothing, which matters when a URB is released both on reap and on disconnect.
void releaseUrbLocked(Urb& urb) {
    if (urb.buffer) g_object_unref(urb.buffer);
    if (urb.urb) g_object_unref(urb.urb);
    urb.buffer = urb.urb = nullptr;
}

// Moves a URB from pending to completed at most once, because `done` turns a later call from the
// worker or from DISCARDURB into a no-op. The completed queue is therefore in completion order,
// not submission order, and the FIFO is synced so that a poller sees the node become writable.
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
    // For example, a transfer the device stalls gives -EPIPE, and LIBUSB_ERROR_NO_DEVICE falls
    // through to -EPROTO.
    switch (result) {
    case LIBUSB_ERROR_PIPE: return -EPIPE;
    case LIBUSB_ERROR_OVERFLOW: return -EOVERFLOW;
    default: return -EPROTO;
    }
}

// Carries the URBs of one endpoint of one open node to the bus.
void laneWorker(std::shared_ptr<UsbClient> client, uint8_t endpoint) {
    // Each pass takes the first URB that is not yet done, under the lock, and runs it on the bus
    // with no lock held. When the lane is empty or the client has closed, laneBusy is cleared
    // under the same lock, so startLaneLocked either sees the flag still set and leaves the URB to
    // this worker, or starts a new worker.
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
        // The client record is the owner that the bus uses to match claims, and it is the same
        // pointer that busClose receives when the node is closed.
        const void* owner = client.get();
        int status = 0, actual = 0;
        bool finished = true;
        // The worker sends a copy of the bytes, so the URB's own bytes change only under the lock,
        // and only if the URB is still live.
        std::vector<uint8_t> data = urb->bytes;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            // The first 8 bytes are the setup packet, with little-endian wValue, wIndex and
            // wLength at offsets 2, 4 and 6. The data stage starts right after it.
            SetupPacket setup{data[0], data[1], word(data, 2), word(data, 4), word(data, 6)};
            int result = busControl(attachment, owner, setup, data.data() + 8, controlLimitMs);
            // A control request that times out is not completed. It stays pending until the
            // program discards it.
            if (result == LIBUSB_ERROR_TIMEOUT) finished = false;
            else if (result < 0) status = urbStatusOf(result);
            else actual = result;
        } else {
            const char* kind = urb->type == USBDEVFS_URB_TYPE_BULK ? "bulk" : "intr";
            int transferred = 0;
            for (;;) {
                // An IN transfer waits on the bus in slices of inPollMs and checks between slices
                // whether it was discarded or its client closed. An OUT transfer gets a single
                // controlLimitMs wait, and a timeout leaves it pending.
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
        // If DISCARDURB or a close came while the bus had the transfer, its result is dropped: the
        // URB was already completed with -ENOENT or released.
        if (finished && !urb->done && client->connected) {
            urb->bytes = std::move(data);
            completeUrbLocked(*client, urb, status, actual);
        }
    }
    std::lock_guard lock(workersMutex);
    --workersRunning;
    workersIdle.notify_all();
}

// The running count goes up before the thread exists, so waitForUrbWorkers cannot miss a worker
// that has not started yet. The thread holds its own shared_ptr to the client, which keeps the
// record alive after the node's map drops it.
void startLaneLocked(const std::shared_ptr<UsbClient>& client, uint8_t endpoint) {
    if (client->laneBusy[endpoint]) return;
    client->laneBusy[endpoint] = true;
    {
        std::lock_guard lock(workersMutex);
        ++workersRunning;
    }
    std::thread(laneWorker, client, endpoint).detach();
}

// Checks the program's URB, maps its buffer, copies out its bytes and queues it on its endpoint's
// lane. The URB and buffer references are kept until reap or close.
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
    // A control URB needs at least the 8-byte setup packet. A length of 0 is allowed for the other
    // types, and then no buffer is mapped.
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
    // Every control URB goes to lane 0, so control requests of one open node run one after another
    // whatever endpoint field the program set.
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
    // REAPURB is answered like REAPURBNDELAY: with nothing completed it fails at once, with
    // EAGAIN, or with ENODEV once the device is gone. The program waits by polling the FIFO.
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
    // The direction of a control URB comes from bit 7 of bmRequestType in its setup packet. For
    // the other types it comes from the endpoint address.
    bool in = urb->type == USBDEVFS_URB_TYPE_CONTROL ? (urb->bytes[0] & 0x80) : (urb->endpoint & 0x80);
    if (in && urb->buffer && urb->status == 0) {
        // Only the data stage goes back to the program. For example, a control IN with a buffer of
        // 8 + 18 bytes copies 18 bytes at offset 8 and leaves the setup packet as the program
        // wrote it.
        size_t offset = urb->type == USBDEVFS_URB_TYPE_CONTROL ? 8 : 0;
        size_t n = std::min(urb->bytes.size(), size_t(urb->buffer->data_len));
        if (n > offset) std::memcpy(urb->buffer->data + offset, urb->bytes.data() + offset, n - offset);
    }
    UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (!pointer) {
        *error = EFAULT;
        return false;
    }
    // The program's pointer is set to its own usbdevfs_urb, whose status and actual_length were
    // written above.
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
    // The argument's value is the URB address that the program passed. It is compared with the
    // client_addr recorded at submit.
    std::memcpy(&address, arg->data, std::min(sizeof address, size_t(arg->data_len)));
    for (auto& urb : state.pending) {
        if (urb->address != address) continue;
        urb->discarded = true;
        // A copy of the shared_ptr is passed because completeUrbLocked erases this very element
        // from pending. The loop returns at once, before the erased iterator could be used.
        completeUrbLocked(state, std::shared_ptr<Urb>(urb), -ENOENT, 0);
        return true;
    }
    *error = EINVAL;
    return false;
}

// The resolved memory is stored in *holder, and the caller's Resolved object gives it back when it
// leaves scope.
template <typename T>
T* resolveArg(UMockdevIoctlClient* client, UMockdevIoctlData** holder) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    *holder = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), nullptr);
    return *holder ? reinterpret_cast<T*>((*holder)->data) : nullptr;
}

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
    // These requests are answered even after the device has left. This lets the program reap and
    // discard what it submitted, in line with the REAP_AFTER_DISCONNECT capability reported here.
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
    // Every request below this point reaches the device, so a node whose device is gone refuses it
    // with ENODEV.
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
        // A bus NOT_FOUND becomes INVALID_PARAM, which reaches the program as EINVAL.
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
        // The bus is asked with mode 0, which only queries. A result of 1 is reported as the
        // usbhid driver, and a claimed interface as usbfs. An unclaimed interface with no kernel
        // driver gives ENODATA.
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
            // Mode 1 detaches the kernel driver and mode 2 reattaches it. An interface with no
            // driver to detach gives ENODATA.
            int result = busKernelDriver(a, command->ifno, 1);
            if (result == LIBUSB_ERROR_NOT_FOUND) return *error = ENODATA, -1;
            return fail(result);
        }
        if (command->ioctl_code == int(USBDEVFS_CONNECT)) return fail(busKernelDriver(a, command->ifno, 2));
        return *error = ENOTTY, -1;
    }
    case USBDEVFS_RESET: {
        int result = busResetDevice(a, owner);
        // For a reset, a bus NOT_FOUND is reported as a lost device, ENODEV.
        return fail(result == LIBUSB_ERROR_NOT_FOUND ? LIBUSB_ERROR_NO_DEVICE : result);
    }
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
        // A halt clear or endpoint reset changes nothing on the bus. It only confirms that the
        // device is still there.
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

// umockdev 0.17 never reports a closed node: its client's `connected` turns false.
void onUsbClientNotify(GObject* object, GParamSpec*, gpointer data) {
    // The handler runs on every change of `connected` and acts only when it turns false. It marks
    // the record closed so that the workers stop, drops every held URB, then gives up this owner's
    // claims on the bus.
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

}  // namespace

// usbfs signals a reapable URB by making the node writable. The node is a
// FIFO: kept full it polls as not writable, drained it polls writable.
void syncFifoLocked(UsbNode& node) {
    // The FIFO is left full while nothing can be reaped and drained when something can. A node
    // whose device is gone stays writable, so pollers wake and learn of the ENODEV.
    if (node.fifo < 0) return;
    bool reapable = node.gone;
    for (auto& [client, state] : node.clients)
        if (!state->completed.empty()) reapable = true;
    char chunk[4096];
    if (reapable && node.fifoFull) {
        // Each loop runs until read or write stops moving bytes.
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

// The bus work is done under mirrorMutex, but the ioctl is completed to umockdev after the lock is
// released, so the lock is never held while calling the testbed.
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

// The record is created on open so that later handlers find it. The signal is connected outside
// the lock.
void onUsbClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto& node = *static_cast<UsbNode*>(data);
    {
        std::lock_guard lock(mirrorMutex);
        usbClientLocked(node, client);
        if (!node.gone) busOpen(node.attachment);  // counts as a call that reaches the device
    }
    g_signal_connect(client, "notify::connected", G_CALLBACK(onUsbClientNotify), &node);
}

// The caller must mark the clients disconnected first, since until then a worker with queued URBs
// keeps running.
void waitForUrbWorkers() {
    std::unique_lock lock(workersMutex);
    workersIdle.wait(lock, [] { return workersRunning == 0; });
}

}  // namespace umock
