/*
 * Simulates a USB bus behind libusb-style calls: a global list of slots, each of which may hold
 * one current attachment (an enumerated tiller or boot loader), all guarded by one mutex. Each
 * public entry point takes busLock and calls enter, which first runs advanceLocked so every slot
 * catches up on unplugs, mode switches and re-enumerations up to now, and then checks that the
 * handle's attachment is still its slot's current device. Control requests go to standard handling
 * or to the tiller or boot loader model. Endpoint transfers feed OUT packets to the tiller and
 * take IN reports from the attachment's buffer, which produceLocked fills. Blocked calls drop the
 * lock only inside pause.
 */
#include "testing/usbsim/slots.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>

using std::chrono::milliseconds;

// Guards all the bus state below; each public bus call takes it through busLock and holds it for
// the whole call except inside pause.
static std::mutex busMutex;
// A slot's id is its 1-based index here (see newSlot), so findSlot indexes directly; unique_ptr
// keeps each Slot at a fixed address while the vector grows.
static std::vector<std::unique_ptr<Slot>> slots;
// Handles keep their own shared_ptr, so an attachment outlives its removal from this list; its
// attached flag then tells them it has gone.
static std::vector<std::shared_ptr<Attachment>> onBus;  // in the order they came onto the bus
// USB addresses run 1..127; attachLocked wraps back to 1 after 127.
static uint8_t nextAddress = 1;
// Compared with each attachment's epoch in slotOf, because clearSlots restarts slot ids at 1 and
// an old id could otherwise name an unrelated new slot.
static int busEpoch = 0;  // bumped by each reset, so old attachments never meet new slots

// The kernel's ring per open hidraw file has 64 places and keeps one free:
// 63 reports, newer ones dropped when it is full. The device itself buffers
// only a few.
static constexpr size_t hidrawQueueLimit = 63;
// When the device buffer grows past this, produceLocked drops the oldest report, whereas a full
// hidraw queue drops the newest.
static constexpr size_t deviceBufferLimit = 16;
// Blocked calls look at the bus at least this often, so that unplugs and
// commands from other threads are seen. On real time whatever changes the bus
// wakes them at once (busNotifyWaiters), so the step there only bounds what
// a missed wake-up could cost; it is long, because a blocked read of the
// application's poller would otherwise wake its process a thousand times a
// second and hide what the application itself costs.
static constexpr auto waitStep = milliseconds(1);
// Used by pause on the steady clock, where a notify normally ends the wait early; waitStep applies
// to other clocks.
static constexpr auto steadyWaitStep = milliseconds(20);

#ifdef USBSIM_DROPIN
// In the drop-in build this runs exactly once, on the first busLock.
void dropinStart();
static std::once_flag dropinOnce;
#endif

// Takes the bus mutex without the drop-in start-up that busLock adds.
std::unique_lock<std::mutex> lockBusRaw() { return std::unique_lock(busMutex); }

std::unique_lock<std::mutex> busLock() {
#ifdef USBSIM_DROPIN
    // call_once runs dropinStart before the lock is taken, and later callers wait until it has
    // finished.
    std::call_once(dropinOnce, dropinStart);
#endif
    return lockBusRaw();
}

// The slot an attachment came from, even after it left the bus; null after a reset.
static Slot* slotOf(const Attachment& a) {
    // An attachment from before the last clearSlots has a stale epoch and so finds no slot.
    Slot* slot = a.epoch == busEpoch ? findSlot(a.slot) : nullptr;
    return slot;
}

Slot* findSlot(int id) {
    // Ids start at 1; zero, negative or past-the-end ids give null.
    if (id < 1 || size_t(id) > slots.size()) return nullptr;
    return slots[size_t(id) - 1].get();
}

Slot& newSlot() {
    slots.push_back(std::make_unique<Slot>());
    // The id is the size after the push, so the first slot gets id 1.
    slots.back()->id = int(slots.size());
    return *slots.back();
}

void clearSlots() {
    SteadyTime now = clockNow();
    // Detaching first marks open hidraw files gone and drops interface claims before the slots
    // themselves are destroyed.
    for (auto& slot : slots) detachLocked(*slot, now);
    slots.clear();
    onBus.clear();
    // With every slot gone, addresses restart and the epoch bump makes surviving attachments
    // unreachable from slotOf.
    nextAddress = 1;
    ++busEpoch;
}

void writeAllFlashDumpsLocked() {
    for (auto& slot : slots) writeFlashDump(*slot);
}

// Linear search for the smallest minor no attachment on the bus holds; with minors 0 and 2 taken
// it returns 1. It always ends because onBus is finite.
static int lowestFreeMinor() {
    for (int minor = 0;; ++minor) {
        bool used = false;
        for (auto& a : onBus)
            if (a->hidrawMinor == minor) used = true;
        if (!used) return minor;
    }
}

static void bindKernelDriver(Attachment& a, int interfaceNumber) {
    a.kernelBound[size_t(interfaceNumber)] = true;
    // A minor that is already assigned is kept, so binding a second time does not move the device
    // to another hidraw node.
    if (a.hidrawMinor < 0) a.hidrawMinor = lowestFreeMinor();
    sysfsShowHidrawLocked(a, true);
}

static void unbindKernelDriver(Attachment& a, int interfaceNumber) {
    sysfsShowHidrawLocked(a, false);
    a.kernelBound[size_t(interfaceNumber)] = false;
    // Open hidraw files are only flagged, not freed, so their readers see the device vanish; the
    // minor returns to the pool for lowestFreeMinor.
    for (HidrawFile* file : a.hidraw) file->gone = true;
    a.hidraw.clear();
    a.hidrawMinor = -1;
}

void attachLocked(Slot& slot, UsbsimKind kind, SteadyTime now) {
    auto a = std::make_shared<Attachment>();
    a->slot = slot.id;
    a->epoch = busEpoch;
    // Every enumeration is a new Attachment with the slot's next generation number, so a handle to
    // an earlier enumeration never matches slot.current.
    a->generation = ++slot.enumerations;
    a->address = nextAddress;
    nextAddress = nextAddress >= 127 ? 1 : uint8_t(nextAddress + 1);
    // A port of 0 on the slot means its id is used as the port number.
    a->port = slot.port ? slot.port : uint8_t(slot.id);
    a->kind = kind;
    if (kind == UsbsimKind::tiller) {
        std::string serial = slot.tillerOptions.serial;
        if (serial.empty()) {
            char text[16];
            // The default serial is built from the slot id: slot 3 gives "VT0003".
            std::snprintf(text, sizeof text, "VT%04d", slot.id);
            serial = text;
        }
        tillerStart(slot.tiller, slot.tillerOptions, slot.tillerVersion, serial, now);
        a->descriptors = tillerDescriptors(slot.tiller);
    } else {
        // Only the protocol state restarts; the boot loader's flash image stays as it was.
        bootLoaderRestart(slot.boot);
        a->descriptors = bootLoaderDescriptors(slot.boot);
    }
    parseConfig(a->descriptors.config, a->config);
    slot.current = a;
    slot.nextKind = UsbsimKind::none;
    // Clearing the pending kind and time keeps advanceSlot from attaching this device a second
    // time.
    slot.appearAt = SteadyTime::max();
    onBus.push_back(a);
    // Only interface 0 of a tiller is bound, and only when its options ask for the HID driver.
    if (kind == UsbsimKind::tiller && slot.tillerOptions.hidDriverBound) bindKernelDriver(*a, 0);
}

void detachLocked(Slot& slot, SteadyTime at) {
    std::shared_ptr<Attachment> a = slot.current;
    if (!a) return;
    // From here on enter and stillThere fail for this attachment, so handles get NO_DEVICE or IO.
    a->attached = false;
    unbindKernelDriver(*a, 0);
    a->owner = {};
    a->inBuffer.clear();
    onBus.erase(std::remove(onBus.begin(), onBus.end(), a), onBus.end());
    slot.current = nullptr;
    // The new device is timed from `at`, the moment the old one left, not from when the bus caught
    // up; tiller-to-boot-loader switches also use the boot loader's reenumMs.
    if (slot.nextKind != UsbsimKind::none) slot.appearAt = at + milliseconds(slot.boot.options.reenumMs);
}

// Reports the tiller produced up to `upTo` go to every open hidraw file while
// the kernel driver reads the device, else they wait in the device.
static void produceLocked(Slot& slot, SteadyTime upTo) {
    // Called only while the slot has a current device.
    Attachment& a = *slot.current;
    std::vector<std::vector<uint8_t>> reports;
    tillerProduce(slot.tiller, upTo, reports);
    // Reports reach hidraw files only when the driver is bound and at least one file is open; with
    // no open file they collect in the device buffer even if the driver is bound.
    bool kernelReading = a.kernelBound[0] && !a.hidraw.empty();
    for (auto& report : reports) {
        // Reports the HID report descriptor does not declare are dropped before any file sees
        // them.
        if (kernelReading && !hidInputDeclared(a.descriptors.hidReport, report)) continue;
        if (kernelReading) {
            for (HidrawFile* file : a.hidraw)
                if (file->queue.size() < hidrawQueueLimit) file->queue.push_back(report);
        } else if (!a.inBuffer.empty() && a.inBuffer.back()[0] == 1 && report[0] == 1) {
            // When the newest buffered report and the new one both begin with byte 1, the new one
            // overwrites it instead of taking another place.
            a.inBuffer.back() = report;  // the device keeps only its latest status
        } else {
            a.inBuffer.push_back(report);
            if (a.inBuffer.size() > deviceBufferLimit) a.inBuffer.pop_front();
        }
    }
}

static UsbsimKind kindAfterReset(const Slot& slot) {
    // A slot that started as a tiller always comes back as a tiller; otherwise the boot loader
    // options decide what it becomes.
    if (slot.origin == UsbsimKind::tiller) return UsbsimKind::tiller;
    return slot.boot.options.returnsAs;
}

static void advanceSlot(Slot& slot, SteadyTime now) {
    // Several rounds let one call chain transitions that all fell before now, such as a tiller
    // leaving for the boot loader and that boot loader appearing later; the count caps how many
    // happen per call.
    for (int round = 0; round < 8; ++round) {
        if (slot.current) {
            // A device leaves at the earlier of an unplug and its model's own exit: the tiller's
            // switch to the boot loader or the boot loader's reset after manifestation.
            SteadyTime modelLeave = slot.current->kind == UsbsimKind::tiller ? slot.tiller.switchAt : slot.boot.resetAt;
            SteadyTime leave = std::min(slot.unplugAt, modelLeave);
            // Reports are produced only up to the leave time, so a device that left produces
            // nothing after leaving.
            if (slot.current->kind == UsbsimKind::tiller) produceLocked(slot, std::min(now, leave));
            if (leave > now) return;
            // On a tie the unplug wins and nothing comes back.
            if (slot.unplugAt <= modelLeave) {
                slot.unplugAt = SteadyTime::max();
                slot.nextKind = UsbsimKind::none;
            } else if (slot.current->kind == UsbsimKind::tiller) {
                slot.nextKind = UsbsimKind::bootLoader;
            } else {
                slot.nextKind = kindAfterReset(slot);
                // A tiller returning from an update may take the configured new version before it
                // enumerates again.
                if (slot.origin == UsbsimKind::tiller && !slot.tillerOptions.versionAfterUpdate.empty())
                    parseVersion(slot.tillerOptions.versionAfterUpdate, slot.tillerVersion);
            }
            detachLocked(slot, leave);
        } else if (slot.nextKind != UsbsimKind::none && slot.unplugAt <= std::min(now, slot.appearAt)) {
            // Unplugged while re-enumerating: nothing comes back.
            slot.unplugAt = SteadyTime::max();
            slot.nextKind = UsbsimKind::none;
        } else if (slot.nextKind != UsbsimKind::none && slot.appearAt <= now) {
            // The device is attached as of its appearance time, so the tiller's clock starts then
            // and not at the later moment the bus noticed.
            attachLocked(slot, slot.nextKind, slot.appearAt);
        } else {
            return;
        }
    }
}

void advanceLocked(SteadyTime now) {
    for (auto& slot : slots) advanceSlot(*slot, now);
}

// The slot behind a handle's device, or null when that device has left. Counts
// the call for the unplug-at-call fault.
Slot* enter(const std::shared_ptr<Attachment>& a, SteadyTime now, bool counts) {
    // The whole bus catches up first, so the checks below see the state as of now.
    advanceLocked(now);
    if (!a->attached) return nullptr;
    Slot* slot = slotOf(*a);
    if (!slot || slot->current != a) return nullptr;
    // Only counted calls step the countdown; when it reaches zero the device unplugs at this
    // instant and this call already fails. With unplugAtCall 2, the first counted call passes and
    // the second unplugs.
    if (counts && slot->unplugAtCall > 0 && --slot->unplugAtCall == 0) {
        slot->unplugAt = now;
        advanceLocked(now);
        return nullptr;
    }
    return slot;
}

// Same check as enter but without advancing the bus or counting the call; used after pause, when
// the caller has just advanced.
Slot* stillThere(const std::shared_ptr<Attachment>& a) {
    if (!a->attached) return nullptr;
    Slot* slot = slotOf(*a);
    return slot && slot->current == a ? slot : nullptr;
}

// Sleeps until `wake` or the next wait step, whichever is first, without the lock.
// Woken when a device has something new for a blocked call (a queued report).
static std::condition_variable busChanged;

void busNotifyWaiters() { busChanged.notify_all(); }

// Callers must re-check everything after this returns, because other threads may have changed the
// bus while the lock was free.
void pause(std::unique_lock<std::mutex>& lock, SteadyTime wake) {
    SteadyTime now = clockNow();
    SteadyTime until = std::min(wake, now + waitStep);
    // On real time a blocked read returns as soon as its report is queued,
    // not at its next look; other clocks cannot be waited on here.
    if (clockIsSteady()) {
        // wait_until frees the lock while waiting and retakes it before returning; a notify or a
        // spurious wake can end it early.
        busChanged.wait_until(lock, std::min(wake, now + steadyWaitStep));
        return;
    }
    lock.unlock();
    // Other clocks are slept on without the lock for at most one waitStep, so the caller loops and
    // looks again.
    clockSleepUntil(until);
    lock.lock();
}

static SteadyTime deadlineFor(unsigned timeoutMs, SteadyTime now) {
    // A time-out of 0 means wait forever, as in libusb.
    return timeoutMs == 0 ? SteadyTime::max() : now + milliseconds(timeoutMs);
}

// A fault injected with usbsimFailNextTransfer; a time-out first waits its time.
bool takeFault(std::unique_lock<std::mutex>& lock, Slot& slot, SteadyTime deadline, int& result) {
    // An unresponsive slot turns every transfer into a time-out, not just the next one.
    if (slot.unresponsive) slot.failNext = LIBUSB_ERROR_TIMEOUT;
    if (!slot.failNext) return false;
    result = slot.failNext;
    // Other injected faults are one-shot: the next transfer behaves normally.
    slot.failNext = 0;
    // A time-out with no deadline fails at once; with a deadline it first spends the full time, in
    // pause steps.
    if (result == LIBUSB_ERROR_TIMEOUT && deadline != SteadyTime::max()) {
        while (clockNow() < deadline) pause(lock, deadline);
    }
    return true;
}

static bool interfaceExists(const Attachment& a, int number) {
    // The interface must be in range, the device configured, and alternate setting 0 of that
    // number present in the configuration.
    return number >= 0 && number < maxInterfaces && a.configuration != 0 && findAlt(a.config, number, 0);
}

// usbfs: an interface nobody holds is claimed for the handle that uses it;
// one held by another handle or by a kernel driver refuses the request.
static int interfaceAccess(Attachment& a, const void* owner, int number) {
    if (!interfaceExists(a, number)) return LIBUSB_ERROR_NOT_FOUND;
    size_t i = size_t(number);
    // The owner that already holds the interface passes; a free one is claimed implicitly, as
    // usbfs does for a request on an unclaimed interface.
    if (a.owner[i] == owner) return 0;
    if (a.owner[i] || a.kernelBound[i]) return LIBUSB_ERROR_IO;
    a.owner[i] = owner;
    return 0;
}

// The interface whose selected alternate setting carries `endpoint`, or -1.
static int interfaceOfEndpoint(const Attachment& a, uint8_t endpoint, const EndpointInfo** info) {
    if (a.configuration == 0) return -1;
    for (const auto& group : a.config.interfaces) {
        int number = group.front().number;
        if (number >= maxInterfaces) continue;
        // Only the currently selected alternate setting counts, so an endpoint on another setting
        // is not found.
        const AltInfo* alt = findAlt(a.config, number, a.altSetting[size_t(number)]);
        if (!alt) continue;
        for (const auto& ep : alt->endpoints)
            if (ep.address == endpoint) {
                *info = &ep;
                return number;
            }
    }
    return -1;
}

std::string hex(unsigned value, int digits) {
    char text[16];
    // Zero-padded lower-case hex: hex(9, 4) gives "0009".
    std::snprintf(text, sizeof text, "%0*x", digits, value);
    return text;
}

std::string setupText(const SetupPacket& s) {
    // A class OUT request to interface 0 with request 1 and value 2 prints as "21 01 0002 0000".
    return hex(s.requestType, 2) + " " + hex(s.request, 2) + " " + hex(s.value, 4) + " " + hex(s.index, 4);
}

// What a DFU class request did, for the trace.
static std::string dfuText(const SetupPacket& s, int result, const uint8_t* data) {
    static const char* const requests[] = {"DFU_DETACH", "DFU_DNLOAD", "DFU_UPLOAD", "DFU_GETSTATUS",
                                           "DFU_CLRSTATUS", "DFU_GETSTATE", "DFU_ABORT"};
    static const char* const states[] = {"appIDLE", "appDETACH", "dfuIDLE", "dfuDNLOAD-SYNC", "dfuDNBUSY",
                                         "dfuDNLOAD-IDLE", "dfuMANIFEST-SYNC", "dfuMANIFEST",
                                         "dfuMANIFEST-WAIT-RESET", "dfuUPLOAD-IDLE", "dfuERROR"};
    // Only class requests with a known DFU request number get text; anything else traces without
    // any.
    if ((s.requestType & 0x60) != 0x20 || s.request > 6) return {};
    std::string text = requests[s.request];
    // GETSTATUS needs at least the five bytes holding the state; the poll time is three
    // little-endian bytes.
    if (s.request == 3 && result >= 5 && data[4] <= 10) {
        text += std::string(" ") + states[data[4]] + " status=" + std::to_string(data[0]) +
                " poll=" + std::to_string(data[1] | data[2] << 8 | data[3] << 16);
    } else if (s.request == 1 && s.value >= 2) {
        text += " block " + std::to_string(s.value);
    } else if (s.request == 1 && s.length == 1 && data[0] == 0x41) {
        text += " mass-erase";
    } else if (s.request == 1 && s.length == 5 && (data[0] == 0x41 || data[0] == 0x21)) {
        // The address is little-endian: bytes 00 40 00 08 after the command byte give 0x08004000.
        uint32_t address = uint32_t(data[1] | data[2] << 8 | data[3] << 16 | uint32_t(data[4]) << 24);
        text += (data[0] == 0x41 ? " page-erase 0x" : " set-address 0x") + hex(address, 8);
    } else if (s.request == 1 && s.length == 0) {
        text += " zero-length";
    }
    return text;
}

void record(Slot& slot, TillerReceipt& receipt, const char* route, uint8_t endpoint) {
    // Control requests are recorded with endpoint 0, interrupt packets with their endpoint.
    receipt.command.route = route;
    receipt.command.endpoint = endpoint;
    slot.commands.push_back(receipt.command);
}

static ControlReply standardRequest(Attachment& a, Slot& slot, const SetupPacket& setup) {
    ControlReply reply;
    const DeviceDescriptors& d = a.descriptors;
    unsigned type = setup.value >> 8, index = setup.value & 0xFF;
    int recipient = setup.requestType & 0x1F;
    switch (setup.request) {
    case 0:  // GET_STATUS
        // GET_STATUS always answers two zero bytes, whatever the recipient.
        reply.data = {0, 0};
        break;
    case 1:  // CLEAR_FEATURE
    case 3:  // SET_FEATURE
        break;
    case 6:  // GET_DESCRIPTOR
        if (type == 1 && recipient == 0) {
            reply.data = d.device;
        } else if (type == 2 && recipient == 0 && index == 0) {
            reply.data = d.config;
        } else if (type == 3 && index == 0) {
            // String index 0 is the language list, US English only.
            reply.data = {4, 3, 0x09, 0x04};
        } else if (type == 3 && index <= d.strings.size() && !d.strings[index - 1].empty()) {
            reply.data = stringDescriptor(d.strings[index - 1]);
        } else if (type == 0x21 && !d.dfuFunctional.empty()) {
            reply.data = d.dfuFunctional;
        } else if (type == 0x21 && recipient == 1 && !d.hidReport.empty()) {
            const AltInfo* alt = findAlt(a.config, setup.index & 0xFF, 0);
            if (alt && alt->extra.size() >= 9) reply.data.assign(alt->extra.begin(), alt->extra.begin() + 9);
            else reply.stall = true;
        } else if (type == 0x22 && recipient == 1 && (setup.index & 0xFF) == 0 && !d.hidReport.empty()) {
            reply.data = d.hidReport;
        } else {
            reply.stall = true;
        }
        break;
    case 8:  // GET_CONFIGURATION
        reply.data = {a.configuration};
        break;
    case 9:  // SET_CONFIGURATION
        // Configuration 0 or 1 is taken here without the claim check that busSetConfiguration
        // applies.
        if (setup.value > 1) reply.stall = true;
        else a.configuration = uint8_t(setup.value);
        break;
    case 10:  // GET_INTERFACE
        if (interfaceExists(a, setup.index & 0xFF)) reply.data = {a.altSetting[setup.index & 0xFF]};
        else reply.stall = true;
        break;
    case 11: {  // SET_INTERFACE
        int number = setup.index & 0xFF;
        if (!interfaceExists(a, number) || !findAlt(a.config, number, setup.value)) {
            reply.stall = true;
        } else {
            a.altSetting[size_t(number)] = uint8_t(setup.value);
            // Choosing an alternate setting on the boot loader also chooses which memory layout it
            // serves.
            if (a.kind == UsbsimKind::bootLoader) bootLoaderSelectAlt(slot.boot, uint8_t(setup.value));
        }
        break;
    }
    default:
        reply.stall = true;
    }
    return reply;
}

// One control request on the device, with the lock held; the lock is released
// while a busy boot loader holds the request off.
int controlLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Attachment>& a, Slot* slot,
                         const SetupPacket& setup, uint8_t* data, SteadyTime deadline, const char* route,
                         std::string* commandText) {
    // While the boot loader is erasing or writing it answers nothing, so the request waits, but no
    // longer than its deadline.
    while (a->kind == UsbsimKind::bootLoader && bootLoaderBusyUntil(slot->boot) > clockNow()) {
        if (clockNow() >= deadline) return LIBUSB_ERROR_TIMEOUT;
        ++slot->heldTransfers;
        pause(lock, std::min(deadline, bootLoaderBusyUntil(slot->boot)));
        --slot->heldTransfers;  // the slot outlives its device
        advanceLocked(clockNow());
        // The device may have left during the wait; the slot is looked up again because the old
        // pointer may now name a slot with a different device.
        slot = stillThere(a);
        // The host controller ends a transfer whose device vanished with a protocol error.
        if (!slot) return LIBUSB_ERROR_IO;
    }
    SteadyTime now = clockNow();
    bool in = setup.requestType & 0x80;
    std::vector<uint8_t> out;
    if (!in && setup.length) out.assign(data, data + setup.length);
    ControlReply reply;
    TillerReceipt receipt;
    // Type bits 0 are standard requests; class and vendor requests both go to the device's model.
    if ((setup.requestType & 0x60) == 0) reply = standardRequest(*a, *slot, setup);
    else if (a->kind == UsbsimKind::tiller) reply = tillerClassRequest(slot->tiller, setup, out, now, receipt);
    else reply = bootLoaderClassRequest(slot->boot, setup, out, now);
    if (receipt.recorded) {
        record(*slot, receipt, route, 0);
        if (commandText) *commandText = receipt.command.text;
    }
    // The flash dump is written once, when the boot loader starts manifesting.
    if (a->kind == UsbsimKind::bootLoader && slot->boot.manifestStarted) {
        slot->boot.manifestStarted = false;
        writeFlashDump(*slot);
    }
    if (reply.stall) return LIBUSB_ERROR_PIPE;
    // An OUT request reports its whole length as sent.
    if (!in) return setup.length;
    // An IN reply longer than the host asked for is cut to setup.length, and the call returns the
    // bytes copied.
    size_t n = std::min<size_t>(reply.data.size(), setup.length);
    if (n) std::memcpy(data, reply.data.data(), n);
    return int(n);
}

std::vector<std::shared_ptr<Attachment>> busAttachedLocked() {
    // Returns a copy taken after catching up, so the caller may walk it after the lock is
    // released.
    advanceLocked(clockNow());
    return onBus;
}

int busDeviceDescriptor(const Attachment& a, std::vector<uint8_t>& out) {
    auto lock = busLock();
    // Descriptors stay readable after the device has left; only an injected fault on its slot
    // makes the read fail.
    Slot* slot = slotOf(a);
    if (slot && slot->descriptorFails) return LIBUSB_ERROR_IO;
    out = a.descriptors.device;
    return 0;
}

bool busDescriptorsReadableLocked(const Attachment& a) {
    Slot* slot = slotOf(a);
    return !(slot && slot->descriptorFails);
}

bool busPermittedLocked(const Attachment& a) {
    Slot* slot = slotOf(a);
    return !(slot && slot->noPermission);
}

int busConfigDescriptor(const Attachment& a, std::vector<uint8_t>& out) {
    auto lock = busLock();
    Slot* slot = slotOf(a);
    if (slot && slot->descriptorFails) return LIBUSB_ERROR_IO;
    out = a.descriptors.config;
    return 0;
}

int busOpen(const std::shared_ptr<Attachment>& a) {
    auto lock = busLock();
    Slot* slot = enter(a, clockNow());
    if (!slot) return LIBUSB_ERROR_NO_DEVICE;
    // An open is refused when the slot denies permission, but only while the device is still
    // there.
    return slot->noPermission ? LIBUSB_ERROR_ACCESS : 0;
}

void busClose(const std::shared_ptr<Attachment>& a, const void* owner) {
    auto lock = busLock();
    // Every interface this owner claimed is released, without checking whether the device is still
    // there.
    for (auto& o : a->owner)
        if (o == owner) o = nullptr;
}

int busCheckHandle(const std::shared_ptr<Attachment>& a) {
    auto lock = busLock();
    return enter(a, clockNow()) ? 0 : LIBUSB_ERROR_NO_DEVICE;
}

int busClaim(const std::shared_ptr<Attachment>& a, const void* owner, int number, bool autoDetach, bool* detached) {
    auto lock = busLock();
    if (!enter(a, clockNow())) return LIBUSB_ERROR_NO_DEVICE;
    if (!interfaceExists(*a, number)) return LIBUSB_ERROR_NOT_FOUND;
    size_t i = size_t(number);
    if (a->owner[i] == owner) return 0;
    if (a->owner[i]) return LIBUSB_ERROR_BUSY;
    // A kernel driver holding the interface blocks the claim unless auto-detach is on; then it is
    // unbound, its hidraw files close, and the caller learns it happened.
    if (a->kernelBound[i]) {
        if (!autoDetach) return LIBUSB_ERROR_BUSY;
        unbindKernelDriver(*a, number);
        if (detached) *detached = true;
    }
    a->owner[i] = owner;
    return 0;
}

int busRelease(const std::shared_ptr<Attachment>& a, const void* owner, int number, bool reattach) {
    auto lock = busLock();
    if (!enter(a, clockNow())) return LIBUSB_ERROR_NO_DEVICE;
    if (number < 0 || number >= maxInterfaces || a->owner[size_t(number)] != owner) return LIBUSB_ERROR_NOT_FOUND;
    a->owner[size_t(number)] = nullptr;
    // With reattach the kernel driver is bound again, so a new hidraw node may appear.
    if (reattach) bindKernelDriver(*a, number);
    return 0;
}

int busKernelDriver(const std::shared_ptr<Attachment>& a, int number, int action) {
    auto lock = busLock();
    // These queries do not step the unplug-at-call countdown.
    if (!enter(a, clockNow(), false)) return LIBUSB_ERROR_NO_DEVICE;
    if (!interfaceExists(*a, number)) return LIBUSB_ERROR_NOT_FOUND;
    size_t i = size_t(number);
    bool hid = findAlt(a->config, number, 0)->interfaceClass == 3;
    switch (action) {
    // Action 0 asks whether a driver is bound (1 or 0), action 1 detaches, and any other value
    // attaches, which only HID-class interfaces (class 3) that nobody holds accept.
    case 0:
        return a->kernelBound[i] ? 1 : 0;
    case 1:
        if (!a->kernelBound[i]) return LIBUSB_ERROR_NOT_FOUND;
        unbindKernelDriver(*a, number);
        return 0;
    default:
        if (a->kernelBound[i] || a->owner[i]) return LIBUSB_ERROR_BUSY;
        if (!hid) return LIBUSB_ERROR_NOT_FOUND;
        bindKernelDriver(*a, number);
        return 0;
    }
}

int busSetConfiguration(const std::shared_ptr<Attachment>& a, const void* owner, int value) {
    (void)owner;
    auto lock = busLock();
    // Traced as a standard SET_CONFIGURATION; a negative value counts as 0.
    SetupPacket setup{0x00, 9, uint16_t(value < 0 ? 0 : value), 0, 0};
    int result;
    if (!enter(a, clockNow())) {
        result = LIBUSB_ERROR_NO_DEVICE;
    } else if (value > 1) {
        result = LIBUSB_ERROR_NOT_FOUND;
    } else {
        // The kernel refuses while any interface is held, by a program or by a driver.
        result = 0;
        for (int i = 0; i < maxInterfaces; ++i)
            if (a->owner[size_t(i)] || a->kernelBound[size_t(i)]) result = LIBUSB_ERROR_BUSY;
        if (result == 0) {
            a->configuration = uint8_t(value < 0 ? 0 : value);
            // A new configuration drops every selected alternate setting back to 0.
            a->altSetting = {};
        }
    }
    traceLocked(a.get(), "ctrl", setupText(setup), 0, resultText(result));
    return result;
}

int busGetConfiguration(const std::shared_ptr<Attachment>& a, int* value) {
    auto lock = busLock();
    if (!enter(a, clockNow(), false)) return LIBUSB_ERROR_NO_DEVICE;
    *value = a->configuration;
    return 0;
}

int busSetAltSetting(const std::shared_ptr<Attachment>& a, const void* owner, int number, int alt) {
    auto lock = busLock();
    SetupPacket setup{0x01, 11, uint16_t(alt), uint16_t(number), 0};
    int result = 0;
    Slot* slot = enter(a, clockNow());
    if (!slot) result = LIBUSB_ERROR_NO_DEVICE;
    else if (number < 0 || number >= maxInterfaces || a->owner[size_t(number)] != owner) result = LIBUSB_ERROR_NOT_FOUND;
    else result = controlLocked(lock, a, slot, setup, nullptr, SteadyTime::max(), "", nullptr);
    // A stalled SET_INTERFACE, meaning the setting does not exist, is reported as not found.
    if (result == LIBUSB_ERROR_PIPE) result = LIBUSB_ERROR_NOT_FOUND;
    traceLocked(a.get(), "ctrl", setupText(setup), 0, resultText(result));
    return result;
}

int busResetDevice(const std::shared_ptr<Attachment>& a, const void* owner) {
    (void)owner;
    auto lock = busLock();
    SteadyTime now = clockNow();
    Slot* slot = enter(a, now);
    int result = 0;
    if (!slot) {
        result = LIBUSB_ERROR_NO_DEVICE;
    } else if (a->kind == UsbsimKind::bootLoader &&
               (slot->boot.state == dfuMANIFEST || slot->boot.state == dfuMANIFEST_WAIT_RESET)) {
        // The reset ends manifestation: the device comes back as something else.
        slot->boot.resetAt = now;
        advanceLocked(now);
        // The old handle cannot follow the device, which re-enumerates, so the call reports not
        // found.
        result = LIBUSB_ERROR_NOT_FOUND;
    } else if (a->kind == UsbsimKind::bootLoader) {
        // Any other boot loader reset only restarts its protocol state and alternate settings; a
        // tiller reset changes nothing beyond the trace.
        bootLoaderRestart(slot->boot);
        a->altSetting = {};
    }
    traceLocked(a.get(), "reset", "-", 0, resultText(result));
    return result;
}

int busControl(const std::shared_ptr<Attachment>& a, const void* owner, const SetupPacket& setup, uint8_t* data,
               unsigned timeoutMs) {
    auto lock = busLock();
    SteadyTime now = clockNow();
    SteadyTime deadline = deadlineFor(timeoutMs, now);
    std::string text;
    int result = 0;
    Slot* slot = enter(a, now);
    int recipient = setup.requestType & 0x1F;
    bool vendor = (setup.requestType & 0x60) == 0x40;
    const EndpointInfo* ep = nullptr;
    if (!slot) {
        result = LIBUSB_ERROR_NO_DEVICE;
    } else if (!vendor && recipient == 1 && (result = interfaceAccess(*a, owner, setup.index & 0xFF)) != 0) {
        result = LIBUSB_ERROR_IO;
    } else if (!vendor && recipient == 2 && interfaceOfEndpoint(*a, uint8_t(setup.index), &ep) < 0) {
        result = LIBUSB_ERROR_IO;
    } else if (!takeFault(lock, *slot, deadline, result)) {
        result = controlLocked(lock, a, slot, setup, data, deadline, "set-report", &text);
        // Boot loader trace text comes from decoding the DFU request and its reply rather than
        // from the model.
        if (a->kind == UsbsimKind::bootLoader) text = dfuText(setup, result, data);
    }
    traceLocked(a.get(), "ctrl", setupText(setup), setup.length, resultText(result), text);
    // Blocked readers are woken because the request may have made the device queue reports.
    busNotifyWaiters();
    return result;
}

int busEndpointTransfer(const std::shared_ptr<Attachment>& a, const void* owner, uint8_t endpoint, uint8_t* data,
                        int length, int* transferred, unsigned timeoutMs, const char* kind) {
    *transferred = 0;
    auto lock = busLock();
    SteadyTime now = clockNow();
    SteadyTime deadline = deadlineFor(timeoutMs, now);
    std::string target = "ep=0x" + hex(endpoint, 2);
    Slot* slot = enter(a, now);
    const EndpointInfo* ep = nullptr;
    int result = 0;
    // An endpoint is usable only if the selected alternate setting of a configured device carries
    // it.
    int number = slot ? interfaceOfEndpoint(*a, endpoint, &ep) : -1;
    bool faulted = false;
    if (!slot) result = LIBUSB_ERROR_NO_DEVICE;
    else if (number < 0 || length < 0) result = LIBUSB_ERROR_IO;
    else if (interfaceAccess(*a, owner, number) != 0) result = LIBUSB_ERROR_IO;
    else faulted = takeFault(lock, *slot, deadline, result);
    if (!slot || result != 0 || faulted) {
        traceLocked(a.get(), kind, target, length, resultText(result));
        return result;
    }
    if (!(endpoint & 0x80)) {
        // OUT: the device sees one report per packet.
        std::string text;
        // A maxPacket of 0 counts as 64 bytes: 100 bytes then reach the device as packets of 64
        // and 36.
        size_t packet = ep->maxPacket ? ep->maxPacket : 64;
        for (size_t at = 0; at < size_t(length); at += packet) {
            size_t n = std::min(packet, size_t(length) - at);
            TillerReceipt receipt = tillerReceive(slot->tiller, data + at, n, now);
            if (receipt.recorded) {
                record(*slot, receipt, "interrupt", endpoint);
                text = receipt.command.text;
            }
        }
        *transferred = length;
        traceLocked(a.get(), kind, target, length, resultText(length), text);
        busNotifyWaiters();
        return 0;
    }
    // IN: wait for the device to have a report, up to the time-out.
    ++slot->reads;
    for (;;) {
        if (!a->inBuffer.empty()) {
            // Reports come out oldest first, one per transfer.
            std::vector<uint8_t> report = std::move(a->inBuffer.front());
            a->inBuffer.pop_front();
            size_t n = std::min(report.size(), size_t(length));
            if (n) std::memcpy(data, report.data(), n);
            *transferred = int(n);
            // A report longer than the buffer still fills the buffer and sets the count, but the
            // call returns OVERFLOW.
            result = report.size() > size_t(length) ? LIBUSB_ERROR_OVERFLOW : 0;
            traceLocked(a.get(), kind, target, length, resultText(result == 0 ? int(n) : result));
            return result;
        }
        now = clockNow();
        // A time-out returns without a trace entry.
        if (now >= deadline) return LIBUSB_ERROR_TIMEOUT;
        // The wait ends early when the tiller's next report is due, so it can be produced and
        // returned.
        pause(lock, std::min(deadline, tillerNextReport(slot->tiller)));
        advanceLocked(clockNow());
        slot = stillThere(a);
        if (!slot) {
            // The host controller ends a transfer whose device vanished with a protocol error.
            traceLocked(a.get(), kind, target, length, resultText(LIBUSB_ERROR_IO));
            return LIBUSB_ERROR_IO;
        }
    }
}
