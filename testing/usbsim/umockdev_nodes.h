#pragma once
// What the umockdev adapter keeps per emulated node, shared by its files:
// umockdev_bus.cpp (the testbed and the mirror thread), umockdev_usbfs.cpp
// (usbfs ioctls and URBs) and umockdev_hidraw.cpp (hidraw reads, writes and
// ioctls). Every record here is guarded by `mirrorMutex`, which is taken
// before the bus lock, never after it, and never held while calling the
// testbed or waiting on the bus.
#include "testing/usbsim/bus.h"

#include <umockdev.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace umock {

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

extern std::mutex mirrorMutex;

// Memory of the program resolved for a handler, given back when it goes out of scope.
struct Resolved {
    UMockdevIoctlData* data = nullptr;
    ~Resolved() {
        if (data) g_object_unref(data);
    }
};


inline uint16_t word(const std::vector<uint8_t>& d, size_t at) { return uint16_t(d[at] | d[at + 1] << 8); }

inline std::string stringAt(const Attachment& a, size_t index) {
    return index < a.descriptors.strings.size() ? a.descriptors.strings[index] : std::string();
}

// usbfs (umockdev_usbfs.cpp). Handlers run on the testbed's thread.
// usbfs signals a reapable URB by making the node writable: brings the node's FIFO in line.
void syncFifoLocked(UsbNode& node);
gboolean onUsbIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer node);
void onUsbClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer node);
// Waits until every URB worker has ended; call after marking the clients disconnected.
void waitForUrbWorkers();

// hidraw (umockdev_hidraw.cpp).
// One doorbell byte in the node's pty per report waiting in the open file's queue.
void ringLocked(HidNode& node, HidClient& client);
gboolean onHidIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer node);
gboolean onHidRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer node);
gboolean onHidWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer node);
void onHidClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer node);

}  // namespace umock
