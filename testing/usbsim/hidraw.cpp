// The kernel's side of a tiller's HID interface as hidapi's hidraw back-end
// sees it: hidraw nodes, one report queue per open file, output reports by
// the OUT endpoint or by SET_REPORT.
#include "testing/usbsim/slots.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

using std::chrono::milliseconds;

// The node name comes from the attachment's hidraw minor number, and busHidOpen finds a device by
// comparing against this same string, so enumeration and open always agree on paths.
static std::string hidrawPath(const Attachment& a) { return "/dev/hidraw" + std::to_string(a.hidrawMinor); }

// Vendor, product and release are read little-endian from device descriptor bytes 8 to 13; for
// example, byte 8 = 0x34 and byte 9 = 0x12 give vendor 0x1234. The strings are taken only when at
// least three are present, in manufacturer, product, serial order. Usage page, usage and interface
// number are fixed values, whatever the report descriptor says.
static HidInfo hidInfoOf(const Attachment& a) {
    HidInfo info;
    info.path = hidrawPath(a);
    const auto& d = a.descriptors.device;
    info.vendorId = uint16_t(d[8] | d[9] << 8);
    info.productId = uint16_t(d[10] | d[11] << 8);
    info.release = uint16_t(d[12] | d[13] << 8);
    const auto& s = a.descriptors.strings;
    if (s.size() >= 3) {
        info.manufacturer = s[0];
        info.product = s[1];
        info.serial = s[2];
    }
    info.usagePage = 0xFF00;
    info.usage = 1;
    info.interfaceNumber = 0;
    return info;
}

// Only tiller attachments whose interface 0 is bound to the kernel driver have a node. A zero
// vendorId or productId matches anything, so (0, 0) lists every node.
std::vector<HidInfo> busHidEnumerate(uint16_t vendorId, uint16_t productId) {
    auto lock = busLock();
    std::vector<HidInfo> out;
    for (auto& a : busAttachedLocked()) {
        if (a->kind != UsbsimKind::tiller || !a->kernelBound[0]) continue;
        HidInfo info = hidInfoOf(*a);
        if ((vendorId && vendorId != info.vendorId) || (productId && productId != info.productId)) continue;
        out.push_back(info);
    }
    return out;
}

// When enter returns null, the loop stops and the caller gets the same "No such file or directory"
// error as for an unknown path. Each file opened is appended to the attachment's hidraw list, and
// only busHidClose takes it off again.
HidrawFile* busHidOpen(const std::string& path, std::string* error) {
    auto lock = busLock();
    SteadyTime now = clockNow();
    for (auto& a : busAttachedLocked()) {
        if (a->kind != UsbsimKind::tiller || !a->kernelBound[0] || hidrawPath(*a) != path) continue;
        Slot* slot = enter(a, now);
        if (!slot) break;
        if (slot->noPermission) {
            if (error) *error = "Failed to open a device with path '" + path + "': Permission denied";
            return nullptr;
        }
        auto* file = new HidrawFile;
        file->attachment = a;
        // The driver starts reading the device as the first file opens.
        if (a->hidraw.empty()) {
            // Only reports that hidInputDeclared accepts for the report descriptor reach the
            // queue. A second or later open starts with an empty queue, because inBuffer has
            // already been cleared here.
            for (auto& report : a->inBuffer)
                if (hidInputDeclared(a->descriptors.hidReport, report)) file->queue.push_back(report);
            a->inBuffer.clear();
        }
        a->hidraw.push_back(file);
        return file;
    }
    if (error) *error = "Failed to open a device with path '" + path + "': No such file or directory";
    return nullptr;
}

// The file is removed from the attachment's list under the bus lock before it is deleted, so the
// list never holds a freed pointer.
void busHidClose(HidrawFile* file) {
    if (!file) return;
    auto lock = busLock();
    auto& list = file->attachment->hidraw;
    list.erase(std::remove(list.begin(), list.end(), file), list.end());
    delete file;
}

// The gone flag is not checked, so this still answers for a file whose device has left; the
// attachment is held through the file's shared_ptr.
HidInfo busHidInfo(HidrawFile* file) {
    auto lock = busLock();
    return hidInfoOf(*file->attachment);
}

// Returns null both when enter fails and when the file has been marked gone. Every HID call
// therefore treats both cases as "no device".
static Slot* enterHid(HidrawFile* file, SteadyTime now, bool counts = true) {
    Slot* slot = enter(file->attachment, now, counts);
    return slot && !file->gone ? slot : nullptr;
}

int busHidWrite(HidrawFile* file, const uint8_t* data, size_t length, std::string* error) {
    auto lock = busLock();
    SteadyTime now = clockNow();
    const std::shared_ptr<Attachment>& a = file->attachment;
    // The checks run in a fixed order: device first, then length, then fault injection. A one-byte
    // write on a present device gets "Invalid argument", not an injected fault.
    Slot* slot = enterHid(file, now);
    int fault = 0;
    if (!slot) {
        traceLocked(a.get(), "hid-write", "-", int(length), "-1");
        *error = "No such device";
        return -1;
    }
    if (length < 2) {
        *error = "Invalid argument";
        return -1;
    }
    if (takeFault(lock, *slot, now, fault)) {
        traceLocked(a.get(), "hid-write", "-", int(length), "-1");
        *error = "Input/output error";
        return -1;
    }
    // As the kernel's HID driver sends output reports: report ID 0 is not sent.
    const uint8_t* report = data[0] == 0 ? data + 1 : data;
    // For example, writing 9 bytes with ID 0 sends 8 bytes starting at data + 1; the return value
    // is still 9.
    size_t reportLength = data[0] == 0 ? length - 1 : length;
    const EndpointInfo* ep = nullptr;
    std::string text, target;
    // The last OUT endpoint (address bit 7 clear) in interface 0's current alt setting is used.
    // With no OUT endpoint, the report goes as a SET_REPORT control request instead.
    const AltInfo* alt = findAlt(a->config, 0, a->altSetting[0]);
    for (const auto& e : alt->endpoints)
        if (!(e.address & 0x80)) ep = &e;
    if (ep) {
        target = "ep=0x" + hex(ep->address, 2);
        // The report is cut into packets of maxPacket bytes, or 64 when that is zero; for example,
        // 100 bytes split into 64 and 36. text keeps the command from the last recorded packet.
        size_t packet = ep->maxPacket ? ep->maxPacket : 64;
        for (size_t at = 0; at < reportLength; at += packet) {
            TillerReceipt receipt = tillerReceive(slot->tiller, report + at, std::min(packet, reportLength - at), now);
            if (receipt.recorded) {
                record(*slot, receipt, "interrupt", ep->address);
                text = receipt.command.text;
            }
        }
    } else {
        // Class interface OUT request 9 is SET_REPORT. The value's high byte 2 marks an output
        // report and its low byte carries data[0] as the report ID. wLength excludes a stripped
        // zero ID.
        SetupPacket setup{0x21, 9, uint16_t(0x0200 | data[0]), 0, uint16_t(reportLength)};
        target = setupText(setup);
        // A copy is made because controlLocked takes a writable buffer while data is const.
        std::vector<uint8_t> copy(report, report + reportLength);
        int result = controlLocked(lock, a, slot, setup, copy.data(), now + milliseconds(5000), "set-report", &text);
        if (result < 0) {
            traceLocked(a.get(), "hid-write", target, int(length), "-1");
            *error = "Broken pipe";
            return -1;
        }
    }
    traceLocked(a.get(), "hid-write", target, int(length), std::to_string(length), text);
    busNotifyWaiters();
    return int(length);
}

// A negative ms waits with no deadline, and zero checks the queue once. An injected timeout
// returns 0 without a trace line, like an empty poll; other faults give -1.
int busHidRead(HidrawFile* file, uint8_t* data, size_t length, int ms, std::string* error) {
    auto lock = busLock();
    SteadyTime now = clockNow();
    SteadyTime deadline = ms < 0 ? SteadyTime::max() : now + milliseconds(ms);
    const std::shared_ptr<Attachment>& a = file->attachment;
    Slot* slot = enterHid(file, now);
    if (slot) ++slot->reads;
    int fault = 0;
    if (slot && takeFault(lock, *slot, deadline, fault)) {
        if (fault == LIBUSB_ERROR_TIMEOUT) return 0;
        *error = "Input/output error";
        traceLocked(a.get(), "hid-read", "-", int(length), "-1", errorName(fault));
        return -1;
    }
    for (;;) {
        // An unplug shows as a hang-up of the node, before any report still queued.
        if (!slot || file->gone) {
            *error = "hid_read_timeout: unexpected poll error (device disconnected)";
            traceLocked(a.get(), "hid-read", "-", int(length), "-1");
            return -1;
        }
        // A report longer than the caller's buffer is cut short and the rest is lost. For example,
        // a 64-byte report read into 32 bytes returns 32.
        if (!file->queue.empty()) {
            std::vector<uint8_t> report = std::move(file->queue.front());
            file->queue.pop_front();
            size_t n = std::min(report.size(), length);
            if (n) std::memcpy(data, report.data(), n);
            traceLocked(a.get(), "hid-read", "-", int(length), std::to_string(n));
            return int(n);
        }
        now = clockNow();
        // Otherwise it sleeps until the earlier of the deadline and the tiller's next report time.
        // It then advances the bus to the present, which may queue reports, and looks the slot up
        // again. A null slot from stillThere ends the next pass with the disconnect error.
        if (now >= deadline) return 0;
        pause(lock, std::min(deadline, tillerNextReport(slot->tiller)));
        advanceLocked(clockNow());
        slot = stillThere(a);
    }
}

int busHidQueued(HidrawFile* file) {
    auto lock = busLock();
    // The bus is advanced first, so reports due by now are counted. -1 means the file or its
    // device is gone.
    advanceLocked(clockNow());
    if (file->gone || !stillThere(file->attachment)) return -1;
    return int(file->queue.size());
}

int busHidGetReport(HidrawFile* file, int type, uint8_t* data, size_t length, std::string* error) {
    auto lock = busLock();
    SteadyTime now = clockNow();
    const std::shared_ptr<Attachment>& a = file->attachment;
    Slot* slot = enterHid(file, now);
    if (!slot || length < 1) {
        *error = slot ? "Invalid argument" : "No such device";
        return -1;
    }
    // GET_REPORT is class interface IN request 1 with value type << 8 | report ID. The ID is read
    // from data[0], and the reply overwrites the buffer. wLength is capped at 0xFFFF.
    SetupPacket setup{0xA1, 1, uint16_t(type << 8 | data[0]), 0, uint16_t(std::min<size_t>(length, 0xFFFF))};
    int result = controlLocked(lock, a, slot, setup, data, now + milliseconds(5000), "set-report", nullptr);
    traceLocked(a.get(), "hid-get-report", setupText(setup), int(length), result < 0 ? "-1" : std::to_string(result));
    if (result < 0) {
        *error = "Broken pipe";
        return -1;
    }
    return result;
}

// The report ID is stripped the same way as in busHidWrite, but the request always goes by
// control, with type 3 (feature), whatever endpoints exist. Here a one-byte call is accepted.
// Success returns the caller's full length.
int busHidSendFeature(HidrawFile* file, const uint8_t* data, size_t length, std::string* error) {
    auto lock = busLock();
    SteadyTime now = clockNow();
    const std::shared_ptr<Attachment>& a = file->attachment;
    Slot* slot = enterHid(file, now);
    if (!slot || length < 1) {
        *error = slot ? "Invalid argument" : "No such device";
        return -1;
    }
    const uint8_t* report = data[0] == 0 ? data + 1 : data;
    size_t reportLength = data[0] == 0 ? length - 1 : length;
    SetupPacket setup{0x21, 9, uint16_t(0x0300 | data[0]), 0, uint16_t(reportLength)};
    std::vector<uint8_t> copy(report, report + reportLength);
    std::string text;
    int result = controlLocked(lock, a, slot, setup, copy.data(), now + milliseconds(5000), "set-report", &text);
    traceLocked(a.get(), "hid-feature", setupText(setup), int(length), result < 0 ? "-1" : std::to_string(length), text);
    if (result < 0) {
        *error = "Broken pipe";
        return -1;
    }
    busNotifyWaiters();
    return int(length);
}
