#pragma once
// Bus internals shared by bus.cpp, control.cpp, trace.cpp and scenario.cpp.
// Everything here needs the bus lock (lockBusRaw, or busLock from adapters).
#include "testing/usbsim/bus.h"

#include <cstdio>

struct Slot {
    int id = 0;
    uint8_t port = 0;  // its port on bus 1, the same for every device it becomes
    UsbsimKind origin = UsbsimKind::none;
    UsbsimTillerOptions tillerOptions;
    uint8_t tillerVersion[4] = {};
    std::shared_ptr<Attachment> current;  // null while off the bus
    UsbsimKind nextKind = UsbsimKind::none;
    SteadyTime unplugAt = SteadyTime::max();  // a planned unplug
    SteadyTime appearAt = SteadyTime::max();  // when nextKind comes onto the bus
    int enumerations = 0;
    TillerModel tiller;
    BootLoaderModel boot;
    // faults
    int unplugAtCall = 0;
    int failNext = 0;
    bool unresponsive = false;  // every control transfer waits out its time-out
    bool descriptorFails = false;
    bool noPermission = false;  // its nodes cannot be opened (no udev rule for the user)
    int heldTransfers = 0;      // control transfers waiting for a busy boot loader
    std::vector<UsbsimCommand> commands;
    int reads = 0;  // input reads started, those that timed out included
};

std::unique_lock<std::mutex> lockBusRaw();
Slot* findSlot(int id);
Slot& newSlot();
void clearSlots();
// Processes everything due by `now`: departures, arrivals, reports.
void advanceLocked(SteadyTime now);
// Brings a slot's device onto the bus now.
void attachLocked(Slot& slot, UsbsimKind kind, SteadyTime now);
void detachLocked(Slot& slot, SteadyTime at);

// Shared by bus.cpp and hidraw.cpp.
// The slot behind an attachment if it is still on the bus; counts the call
// for the unplug-at-call fault when `counts`.
Slot* enter(const std::shared_ptr<Attachment>& a, SteadyTime now, bool counts = true);
Slot* stillThere(const std::shared_ptr<Attachment>& a);
// Sleeps without the lock until `wake` or the next wait step; on the steady
// clock busNotifyWaiters() ends the sleep early.
void pause(std::unique_lock<std::mutex>& lock, SteadyTime wake);
// Wakes calls blocked in pause() to look at the bus again. Needs the lock.
void busNotifyWaiters();
// Takes a fault injected for the next transfer; a time-out first waits until `deadline`.
bool takeFault(std::unique_lock<std::mutex>& lock, Slot& slot, SteadyTime deadline, int& result);
int controlLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Attachment>& a, Slot* slot,
                  const SetupPacket& setup, uint8_t* data, SteadyTime deadline, const char* route,
                  std::string* commandText);
void record(Slot& slot, TillerReceipt& receipt, const char* route, uint8_t endpoint);
std::string hex(unsigned value, int digits);
std::string setupText(const SetupPacket& setup);

// The bus's sysfs view of a hidraw node (hidraw.cpp).
void sysfsShowHidrawLocked(const Attachment& a, bool present);

// Trace (trace.cpp).
void traceResetOrigin(SteadyTime now);
void traceLocked(const Attachment* a, const char* kind, const std::string& target, int length,
                 const std::string& result, const std::string& text = {});
std::string resultText(int code);  // bytes as a number, errors by libusb name
std::string errorName(int code);
void writeFlashDump(const Slot& slot);
void writeAllFlashDumpsLocked();
