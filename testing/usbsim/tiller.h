#pragma once
// The steering tiller: HID interface with report IDs, ASCII command reports
// (ID 3), status reports (ID 1) at its own rate and version reports (ID 2) on
// request, and the switch code that sends it into its boot loader.
#include "platform/clock.h"
#include "testing/usbsim/descriptors.h"
#include "testing/usbsim/model.h"
#include "testing/usbsim/usbsim.h"

#include <deque>

inline constexpr int tillerReportLength = 33;
inline constexpr char tillerSwitchCode[] = "r8td4qzv2m7kx1wp";

struct TimedReport {
    SteadyTime at;
    std::vector<uint8_t> bytes;
};

struct TillerModel {
    UsbsimTillerOptions options;
    uint8_t version[4] = {};
    std::string serial;
    uint16_t axis = 0;
    bool pedalDisc = false;
    uint8_t backlight = 0;
    uint8_t defaultBacklight = 0;
    bool recalibrating = false;
    SteadyTime recalibrationStart;
    SteadyTime sweepOrigin;
    SteadyTime nextStatus;              // when the next status report is due
    std::deque<TimedReport> pending;    // version answers and injected reports, by time
    SteadyTime switchAt = SteadyTime::max();  // when it leaves for the boot loader
};

// What a received report did, for the bus to record.
struct TillerReceipt {
    bool recorded = false;
    UsbsimCommand command;
};

// Parses "a.b.c.d" with parts 0..255.
bool parseVersion(const std::string& text, uint8_t out[4]);

void tillerStart(TillerModel& tiller, const UsbsimTillerOptions& options, const uint8_t version[4],
                 const std::string& serial, SteadyTime now);
DeviceDescriptors tillerDescriptors(const TillerModel& tiller);

// A command report arriving on an OUT endpoint or by SET_REPORT.
TillerReceipt tillerReceive(TillerModel& tiller, const uint8_t* data, size_t length, SteadyTime now);

// HID class requests on the tiller's interfaces; `receipt` is filled when a
// SET_REPORT carried a command.
ControlReply tillerClassRequest(TillerModel& tiller, const SetupPacket& setup, const std::vector<uint8_t>& out,
                                SteadyTime now, TillerReceipt& receipt);

// Appends the input reports that the device produced up to `upTo`, in order.
void tillerProduce(TillerModel& tiller, SteadyTime upTo, std::vector<std::vector<uint8_t>>& out);
// When the next input report will be ready (max() when none will be).
SteadyTime tillerNextReport(const TillerModel& tiller);

// Test inputs; they take effect for reports produced from `now` on.
void tillerSetAxis(TillerModel& tiller, uint16_t axis);
void tillerSetPedalDisc(TillerModel& tiller, bool pressed);
// The pedal-disc button at `at` (it may press and release on a period).
bool tillerPedalAt(const TillerModel& tiller, SteadyTime at);
void tillerQueueRaw(TillerModel& tiller, SteadyTime now, std::vector<uint8_t> report);
uint8_t tillerShownBacklight(const TillerModel& tiller, SteadyTime at);
uint16_t tillerAxisAt(const TillerModel& tiller, SteadyTime at);
