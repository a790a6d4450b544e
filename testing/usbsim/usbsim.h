#pragma once
// Test control of the virtual USB bus. Tests plug tillers and boot loaders,
// drive their inputs, inject faults and read back what the devices received;
// the code under test reaches the same devices through the libusb and hidapi
// calls that this library provides in place of the real ones.
//
// Every function here is safe to call from any thread while other threads use
// the libusb or hidapi side. Slots: each plugged device gets a slot number that
// stays the same while the device re-enumerates (tiller -> boot loader ->
// tiller), so commands and flash can be read across a firmware update.
#include "platform/clock.h"

#include <cstdint>
#include <string>
#include <vector>

enum class UsbsimModel { cpt, fo };

enum class UsbsimKind { none, tiller, bootLoader };

// How a boot loader treats requests while it erases or writes.
enum class UsbsimBusyMode {
    hold,    // answers nothing until done (the bus holds every request off)
    answer,  // answers DFU_GETSTATUS at once with dfuDNBUSY; other requests stall
    stall,   // stalls every request, its state unchanged
};

// What a boot loader answers to GET_DESCRIPTOR of its DFU functional descriptor.
enum class UsbsimFunctional {
    whole,    // 9 bytes of type 0x21
    missing,  // none: the request stalls and the configuration has none
    shortened,  // only its first 6 bytes
    foreign,  // 9 bytes of type 0x22
};

struct UsbsimBootLoaderOptions {
    uint16_t transferSize = 2048;  // wTransferSize of the functional descriptor
    uint32_t pollMs = 5;           // bwPollTimeout reported for each erase and write
    uint32_t eraseMs = 0;          // how long an erase really takes; 0: pollMs
    UsbsimBusyMode busyMode = UsbsimBusyMode::hold;
    int afterWriteState = -1;      // state a written data block ends in; -1: dfuDNLOAD-IDLE
    uint32_t manifestMs = 5;       // time in dfuMANIFEST before the device resets
    uint32_t reenumMs = 0;         // gap between leaving the bus and the next device appearing
    // One DfuSe memory layout per alternate setting; the first is the flash.
    std::vector<std::string> layouts = {"@Internal Flash  /0x08000000/128*0002Kg"};
    std::string serial = "205C36A1524B";
    uint8_t attributes = 0x0B;      // can download, can upload, will detach
    uint16_t detachTimeout = 255;
    uint16_t dfuVersion = 0x011A;
    uint8_t flashFill = 0x00;       // flash content before anything is erased
    bool staysBusy = false;         // GETSTATUS reports dfuDNBUSY for ever
    bool endsBusy = false;          // the end of the download leaves it in dfuDNBUSY for ever
    bool readProtected = false;     // read-out protection: every data upload stalls with errTARGET
    int shortStatus = -1;           // 0..5: GETSTATUS answers with only this many bytes
    // Model of the tiller that comes back after manifestation when the slot
    // was plugged as a boot loader; none means the boot loader comes back.
    UsbsimKind returnsAs = UsbsimKind::bootLoader;
    UsbsimModel returnsModel = UsbsimModel::cpt;
    std::string returnsVersion = "1.0.0.0";
    std::string flashDumpPath;      // when set, the flash is written there at each reset
    UsbsimFunctional functional = UsbsimFunctional::whole;
    // Plugged as a boot loader only:
    uint8_t port = 0;               // its port on bus 1; 0: the slot number
    uint32_t appearMs = 0;          // comes onto the bus this long after it is plugged
};

struct UsbsimTillerOptions {
    UsbsimModel model = UsbsimModel::cpt;
    std::string version = "1.2.0.7";
    std::string versionAfterUpdate;  // empty: the version stays the same
    std::string serial;              // empty: "VT" and the slot number
    bool silent = false;             // never answers "FirmwareVersionRequest"
    uint32_t versionDelayMs = 0;     // answers late by this much
    uint32_t statusHz = 100;         // status reports per second, 0 for none
    bool noOutEndpoint = false;      // interface 0 has only the IN endpoint
    bool outOnLaterInterface = false;// interface 0 has no OUT endpoint; interface 1 has OUT 0x02
    bool ignoresSwitch = false;      // takes the switch code and stays
    uint32_t switchDelayMs = 50;     // from the switch code until it leaves the bus
    bool hidDriverBound = true;      // the kernel's HID driver holds interface 0 (hidraw exists)
    uint8_t port = 0;                // its port on bus 1 (its boot loader's too); 0: the slot number
    uint16_t axis = 0;  // signed on the wire: 0 is the centre
    bool pedalDisc = false;
    uint8_t backlight = 50;
    uint32_t axisSweepMs = 0;        // non-zero: the axis sweeps 0..0xFFFF and back in this period
    uint32_t pedalPeriodMs = 0;      // non-zero: the pedal disc is pressed for the first half of each period
    UsbsimBootLoaderOptions bootLoader;  // the boot loader it turns into
};

// One command report as the tiller received it.
struct UsbsimCommand {
    std::string text;      // command text; bytes outside printable ASCII as \xNN
    int reportId = -1;     // 3 for a normal command, -1 for a switch code sent without report ID
    std::string route;     // "interrupt" (OUT endpoint) or "set-report" (control)
    uint8_t endpoint = 0;  // OUT endpoint for the interrupt route
    std::vector<uint8_t> bytes;  // the report as received
};

struct UsbsimTillerState {
    bool present = false;  // a tiller of this slot is on the bus right now
    uint16_t axis = 0;
    bool pedalDisc = false;
    uint8_t backlight = 0;
    uint8_t defaultBacklight = 0;
    bool recalibrating = false;
    std::string version;
};

struct UsbsimDeviceInfo {
    UsbsimKind kind = UsbsimKind::none;  // what is on the bus for this slot now
    uint16_t vendorId = 0, productId = 0;
    uint8_t address = 0;
    int dfuState = -1;   // boot loader only
    int dfuStatus = -1;  // boot loader only
    int enumerations = 0;  // how many times this slot came onto the bus
};

struct UsbsimFlash {
    uint32_t base = 0;
    std::vector<uint8_t> bytes;
};

// Empties the bus, the trace and every fault; open handles of earlier devices
// report that their device is gone. The trace clock restarts at zero.
void usbsimReset();

// Plug devices. Return the slot, or -1 with a message in *error for bad options.
int usbsimPlugTiller(const UsbsimTillerOptions& options, std::string* error = nullptr);
int usbsimPlugBootLoader(const UsbsimBootLoaderOptions& options, std::string* error = nullptr);
// Plugs an unplugged slot back in, as the device it was first plugged as.
void usbsimReplug(int slot);

// Faults.
// A machine without a USB file system: libusb_init still succeeds and finds nothing.
void usbsimSetUsbUnavailable(bool unavailable);
// A system that reports no bus positions: libusb_get_port_numbers returns 0.
void usbsimSetNoPortNumbers(bool none);
void usbsimUnplug(int slot);
void usbsimUnplugAtCall(int slot, int n);  // the n-th call on this device from now (1 = next) finds it gone
void usbsimUnplugAt(int slot, SteadyTime when);
void usbsimFailNextTransfer(int slot, int libusbError);  // the next transfer fails with this error
// Every control transfer to it waits out its time-out and fails with LIBUSB_ERROR_TIMEOUT.
void usbsimSetUnresponsive(int slot, bool unresponsive);
void usbsimSetDescriptorFails(int slot, bool fails);     // device and configuration descriptors cannot be read
// Its usbfs and hidraw nodes cannot be opened by this user: libusb_open fails
// with LIBUSB_ERROR_ACCESS, hid_open_path fails, hid_enumerate still lists it.
void usbsimSetNoPermission(int slot, bool denied);
int usbsimHeldTransfers(int slot);  // control transfers held now while the boot loader is busy
void usbsimSetShortStatus(int slot, int bytes);           // -1 for full DFU_GETSTATUS replies
// The n-th DFU_GETSTATUS from now (1 = next) answers with this bStatus, its state unchanged.
void usbsimSetStatusAt(int slot, int n, uint8_t bStatus);
void usbsimSetStaysBusy(int slot, bool busy);
void usbsimSetIgnoresSwitch(int slot, bool ignores);
void usbsimSetSilent(int slot, bool silent);
// Queues a raw input report, delivered before the next status report.
void usbsimQueueInputReport(int slot, const std::vector<uint8_t>& report);

// Tiller inputs and state.
void usbsimSetAxis(int slot, uint16_t axis);
void usbsimSetPedalDisc(int slot, bool pressed);
int usbsimBacklight(int slot);
// Input reads the device was asked for so far, reads that timed out included.
int usbsimReadCalls(int slot);
UsbsimTillerState usbsimTillerState(int slot);
std::vector<UsbsimCommand> usbsimCommands(int slot);  // every command received, in order
std::vector<std::string> usbsimCommandTexts(int slot);
void usbsimClearCommands(int slot);

// Boot loader.
UsbsimFlash usbsimFlash(int slot);  // first memory region of the first layout
UsbsimDeviceInfo usbsimDevice(int slot);

// How many times since the reset a hidapi open, close or enumerate began while
// another thread was inside one (the real library is not safe for that).
int usbsimHidapiOverlaps();
// A folder laid out as sysfs for the bus's hidraw nodes (class/hidraw/hidrawN
// links naming their place on the bus), for code that looks there.
std::string usbsimSysfsRoot();

// Trace: one line per transfer (format in testing/usbsim/README.md).
std::vector<std::string> usbsimTrace();
// DFU class requests (to or from the DFU interface) in the trace that reached this slot.
int usbsimDfuRequests(int slot);
void usbsimClearTrace();
// Appends the trace to a file as well; empty path stops it.
bool usbsimTraceToFile(const std::string& path);

// Scenario text (format in README.md): plugs the devices it lists.
bool usbsimLoadScenario(const std::string& text, std::string* error);
bool usbsimLoadScenarioFile(const std::string& path, std::string* error);
