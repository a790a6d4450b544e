/*
 * Serves the test-facing control calls of the simulator: plugging tillers and boot loaders into
 * new slots, unplugging and replugging them, setting faults and model inputs, and reading back
 * what the models recorded. Options are validated before the bus is locked, so a bad option never
 * leaves a half-built slot behind. Every entry takes the bus mutex through lockBusRaw, and many
 * first call advanceLocked with the current clock time so that events due by now are applied
 * before the change or the reading. Calls whose change a blocked read must see create a
 * WakeBlockedCalls guard before taking the lock.
 */
#include "testing/usbsim/slots.h"

#include <atomic>

// Builds the boot-loader model from the options before any lock is taken; on failure the message
// from bootLoaderCreate goes to *error when one is given, and the caller returns -1.
static bool checkBootLoader(const UsbsimBootLoaderOptions& options, BootLoaderModel& boot, std::string* error) {
    std::string message;
    if (!bootLoaderCreate(boot, options, &message)) {
        if (error) *error = message;
        return false;
    }
    return true;
}

// Atomic, so the setter below and readers need no bus mutex.
std::atomic<bool> usbsimUsbUnavailable{false};

void usbsimSetUsbUnavailable(bool unavailable) { usbsimUsbUnavailable.store(unavailable); }

std::atomic<bool> usbsimNoPortNumbers{false};

void usbsimSetNoPortNumbers(bool none) { usbsimNoPortNumbers.store(none); }

// Counts the overlaps the hidapi adapter reports; atomic because the adapter reports them without
// holding the bus lock.
static std::atomic<int> hidapiOverlaps{0};

void busNoteHidapiOverlap() { hidapiOverlaps.fetch_add(1); }

int usbsimHidapiOverlaps() { return hidapiOverlaps.load(); }

// The three flags are cleared before the lock is taken because they are atomics outside the bus;
// then the slots are emptied and the trace origin moves to the current time.
void usbsimReset() {
    usbsimUsbUnavailable.store(false);
    usbsimNoPortNumbers.store(false);
    hidapiOverlaps.store(0);
    auto lock = lockBusRaw();
    clearSlots();
    traceResetOrigin(clockNow());
}

int usbsimPlugTiller(const UsbsimTillerOptions& options, std::string* error) {
    uint8_t version[4];
    if (!parseVersion(options.version, version)) {
        if (error) *error = "bad version \"" + options.version + "\" (want four numbers 0-255 like 1.2.0.7)";
        return -1;
    }
    uint8_t after[4];
    if (!options.versionAfterUpdate.empty() && !parseVersion(options.versionAfterUpdate, after)) {
        if (error) *error = "bad version after update \"" + options.versionAfterUpdate + "\"";
        return -1;
    }
    BootLoaderModel boot;
    if (!checkBootLoader(options.bootLoader, boot, error)) return -1;
    auto lock = lockBusRaw();
    SteadyTime now = clockNow();
    // Events due before now are applied first, so they happen before this device appears on the
    // bus.
    advanceLocked(now);
    Slot& slot = newSlot();
    slot.origin = UsbsimKind::tiller;
    slot.port = options.port;
    slot.tillerOptions = options;
    std::copy(version, version + 4, slot.tillerVersion);
    slot.boot = std::move(boot);
    attachLocked(slot, UsbsimKind::tiller, now);
    return slot.id;
}

// returnsVersion is parsed only when the boot loader comes back as a tiller; otherwise the slot's
// tiller version stays all zeros.
int usbsimPlugBootLoader(const UsbsimBootLoaderOptions& options, std::string* error) {
    BootLoaderModel boot;
    if (!checkBootLoader(options, boot, error)) return -1;
    uint8_t version[4] = {};
    if (options.returnsAs == UsbsimKind::tiller && !parseVersion(options.returnsVersion, version)) {
        if (error) *error = "bad version \"" + options.returnsVersion + "\" for the returning tiller";
        return -1;
    }
    auto lock = lockBusRaw();
    SteadyTime now = clockNow();
    advanceLocked(now);
    Slot& slot = newSlot();
    slot.origin = UsbsimKind::bootLoader;
    slot.tillerOptions.model = options.returnsModel;
    slot.tillerOptions.version = options.returnsVersion;
    std::copy(version, version + 4, slot.tillerVersion);
    slot.boot = std::move(boot);
    slot.port = options.port;
    // With appearMs 0 the device attaches at once; otherwise the slot stays empty with nextKind
    // and appearAt set, e.g. appearMs 250 puts appearAt 250 ms after now.
    if (options.appearMs == 0) {
        attachLocked(slot, UsbsimKind::bootLoader, now);
    } else {
        slot.nextKind = UsbsimKind::bootLoader;
        slot.appearAt = now + std::chrono::milliseconds(options.appearMs);
    }
    return slot.id;
}

// A change that a blocked read should see wakes it as the call returns.
struct WakeBlockedCalls {
    // Callers declare the guard before their lock, so the lock is destroyed first and waiters are
    // notified after the mutex is released, when the change is already in place.
    ~WakeBlockedCalls() { busNotifyWaiters(); }
};

// Nothing happens for an unknown slot or one whose device is still attached. A pending unplug is
// cancelled by pushing unplugAt to the end of time, and the device comes back as the kind it was
// first plugged as.
void usbsimReplug(int id) {
    WakeBlockedCalls wake;
    auto lock = lockBusRaw();
    SteadyTime now = clockNow();
    advanceLocked(now);
    Slot* slot = findSlot(id);
    if (!slot || slot->current) return;
    slot->unplugAt = SteadyTime::max();
    attachLocked(*slot, slot->origin, now);
}

void usbsimUnplug(int id) { usbsimUnplugAt(id, clockNow()); }

// Only the time is recorded; the advance that follows applies the unplug at once when it is
// already due.
void usbsimUnplugAt(int id, SteadyTime when) {
    WakeBlockedCalls wake;
    auto lock = lockBusRaw();
    Slot* slot = findSlot(id);
    if (!slot) return;
    slot->unplugAt = when;
    advanceLocked(clockNow());
}

// Zero or a negative count is stored as 0.
void usbsimUnplugAtCall(int id, int n) {
    auto lock = lockBusRaw();
    if (Slot* slot = findSlot(id)) slot->unplugAtCall = n > 0 ? n : 0;
}

void usbsimFailNextTransfer(int id, int libusbError) {
    WakeBlockedCalls wake;
    auto lock = lockBusRaw();
    if (Slot* slot = findSlot(id)) slot->failNext = libusbError;
}

void usbsimSetUnresponsive(int id, bool unresponsive) {
    WakeBlockedCalls wake;
    auto lock = lockBusRaw();
    if (Slot* slot = findSlot(id)) slot->unresponsive = unresponsive;
}

void usbsimSetDescriptorFails(int id, bool fails) {
    auto lock = lockBusRaw();
    if (Slot* slot = findSlot(id)) slot->descriptorFails = fails;
}

// 0 for an unknown slot.
int usbsimHeldTransfers(int id) {
    auto lock = lockBusRaw();
    Slot* slot = findSlot(id);
    return slot ? slot->heldTransfers : 0;
}

void usbsimSetNoPermission(int id, bool denied) {
    auto lock = lockBusRaw();
    if (Slot* slot = findSlot(id)) slot->noPermission = denied;
}

void usbsimSetShortStatus(int id, int bytes) {
    auto lock = lockBusRaw();
    if (Slot* slot = findSlot(id)) slot->boot.options.shortStatus = bytes;
}

// A count of zero or less is stored as 0, together with the status byte to report.
void usbsimSetStatusAt(int id, int n, uint8_t bStatus) {
    auto lock = lockBusRaw();
    if (Slot* slot = findSlot(id)) {
        slot->boot.statusFaultAt = n > 0 ? n : 0;
        slot->boot.statusFault = bStatus;
    }
}

void usbsimSetStaysBusy(int id, bool busy) {
    auto lock = lockBusRaw();
    if (Slot* slot = findSlot(id)) slot->boot.options.staysBusy = busy;
}

// Both the slot's stored options and the running model's own copy are set, so the two do not
// disagree.
void usbsimSetIgnoresSwitch(int id, bool ignores) {
    auto lock = lockBusRaw();
    if (Slot* slot = findSlot(id)) {
        slot->tillerOptions.ignoresSwitch = ignores;
        slot->tiller.options.ignoresSwitch = ignores;
    }
}

void usbsimSetSilent(int id, bool silent) {
    WakeBlockedCalls wake;
    auto lock = lockBusRaw();
    if (Slot* slot = findSlot(id)) {
        slot->tillerOptions.silent = silent;
        slot->tiller.options.silent = silent;
    }
}

// The slot if its tiller is on the bus, with everything due until now produced.
static Slot* presentTiller(int id) {
    advanceLocked(clockNow());
    Slot* slot = findSlot(id);
    return slot && slot->current && slot->current->kind == UsbsimKind::tiller ? slot : nullptr;
}

// A report for a slot without a tiller on the bus is dropped silently.
void usbsimQueueInputReport(int id, const std::vector<uint8_t>& report) {
    auto lock = lockBusRaw();
    if (Slot* slot = presentTiller(id)) {
        tillerQueueRaw(slot->tiller, clockNow(), report);
        busNotifyWaiters();
    }
}

// The advance settles any sweep up to now; axisSweepMs is then zeroed so that no sweep replaces
// the fixed value.
void usbsimSetAxis(int id, uint16_t axis) {
    WakeBlockedCalls wake;
    auto lock = lockBusRaw();
    if (Slot* slot = findSlot(id)) {
        advanceLocked(clockNow());
        slot->tillerOptions.axis = axis;
        slot->tillerOptions.axisSweepMs = 0;
        tillerSetAxis(slot->tiller, axis);
    }
}

// As with the axis, the periodic pedal is stopped so that the fixed state holds.
void usbsimSetPedalDisc(int id, bool pressed) {
    WakeBlockedCalls wake;
    auto lock = lockBusRaw();
    if (Slot* slot = findSlot(id)) {
        advanceLocked(clockNow());
        slot->tillerOptions.pedalDisc = pressed;
        slot->tillerOptions.pedalPeriodMs = 0;
        tillerSetPedalDisc(slot->tiller, pressed);
    }
}

int usbsimReadCalls(int id) {
    auto lock = lockBusRaw();
    Slot* slot = findSlot(id);
    return slot ? slot->reads : 0;
}

// -1 for an unknown slot.
int usbsimBacklight(int id) {
    auto lock = lockBusRaw();
    Slot* slot = findSlot(id);
    return slot ? slot->tiller.backlight : -1;
}

// An unknown slot yields a default state. Time is advanced first so the axis and pedal reflect
// now.
UsbsimTillerState usbsimTillerState(int id) {
    auto lock = lockBusRaw();
    advanceLocked(clockNow());
    UsbsimTillerState state;
    Slot* slot = findSlot(id);
    if (!slot) return state;
    const TillerModel& t = slot->tiller;
    state.present = slot->current && slot->current->kind == UsbsimKind::tiller;
    state.axis = tillerAxisAt(t, clockNow());
    state.pedalDisc = tillerPedalAt(t, clockNow());
    state.backlight = t.backlight;
    state.defaultBacklight = t.defaultBacklight;
    state.recalibrating = t.recalibrating;
    char text[32];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", slot->tillerVersion[0], slot->tillerVersion[1],
                  slot->tillerVersion[2], slot->tillerVersion[3]);
    state.version = text;
    return state;
}

std::vector<UsbsimCommand> usbsimCommands(int id) {
    auto lock = lockBusRaw();
    Slot* slot = findSlot(id);
    return slot ? slot->commands : std::vector<UsbsimCommand>{};
}

// The commands are copied under usbsimCommands' lock, so this loop runs without it.
std::vector<std::string> usbsimCommandTexts(int id) {
    std::vector<std::string> texts;
    for (const auto& command : usbsimCommands(id)) texts.push_back(command.text);
    return texts;
}

void usbsimClearCommands(int id) {
    auto lock = lockBusRaw();
    if (Slot* slot = findSlot(id)) slot->commands.clear();
}

UsbsimFlash usbsimFlash(int id) {
    auto lock = lockBusRaw();
    Slot* slot = findSlot(id);
    if (!slot) return {};
    return UsbsimFlash{slot->boot.flashBase, slot->boot.flash};
}

// enumerations is filled even when the device has left; the rest only while one is attached.
UsbsimDeviceInfo usbsimDevice(int id) {
    auto lock = lockBusRaw();
    advanceLocked(clockNow());
    UsbsimDeviceInfo info;
    Slot* slot = findSlot(id);
    if (!slot) return info;
    info.enumerations = slot->enumerations;
    if (!slot->current) return info;
    const Attachment& a = *slot->current;
    info.kind = a.kind;
    // idVendor and idProduct sit little-endian at bytes 8 to 11, so bytes 0x34 0x12 give 0x1234.
    info.vendorId = uint16_t(a.descriptors.device[8] | a.descriptors.device[9] << 8);
    info.productId = uint16_t(a.descriptors.device[10] | a.descriptors.device[11] << 8);
    info.address = a.address;
    // DFU state and status are reported only while the slot shows the boot loader.
    if (a.kind == UsbsimKind::bootLoader) {
        info.dfuState = slot->boot.state;
        info.dfuStatus = slot->boot.status;
    }
    return info;
}
