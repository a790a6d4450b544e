/*
 * Simulates a steering tiller against simulated time that the caller passes in. tillerStart resets
 * the model from its options, and tillerDescriptors builds its descriptors from the model and
 * version. Commands arrive through tillerReceive, either directly from an OUT transfer or via a
 * SET_REPORT in tillerClassRequest. A command can change the backlight, start a recalibration,
 * queue a delayed version report or schedule the switch to the boot loader in `switchAt`.
 * tillerProduce drains the time-ordered `pending` queue and the periodic status reports up to a
 * given time, and tillerNextReport tells the bus when to call it next.
 */
#include "testing/usbsim/tiller.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

using std::chrono::milliseconds;

static constexpr uint16_t tillerVendor = 0x99DB;
static constexpr auto flashHalfPeriod = milliseconds(250);

bool parseVersion(const std::string& text, uint8_t out[4]) {
    unsigned parts[4];
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4) return false;
    for (int i = 0; i < 4; ++i) {
        if (parts[i] > 255) return false;
        out[i] = uint8_t(parts[i]);
    }
    return true;
}

// Requires a nonzero `statusHz`; every caller checks it first. For example, 250 Hz gives 4,000,000
// ns.
static std::chrono::nanoseconds statusPeriod(const TillerModel& tiller) {
    return std::chrono::nanoseconds(1000000000LL / tiller.options.statusHz);
}

void tillerStart(TillerModel& tiller, const UsbsimTillerOptions& options, const uint8_t version[4],
                 const std::string& serial, SteadyTime now) {
    // Resetting to a default model also clears queued reports, recalibration and any planned
    // switch.
    tiller = TillerModel{};
    tiller.options = options;
    std::memcpy(tiller.version, version, 4);
    tiller.serial = serial;
    tiller.axis = options.axis;
    tiller.pedalDisc = options.pedalDisc;
    tiller.backlight = options.backlight > 100 ? 100 : options.backlight;
    tiller.defaultBacklight = tiller.backlight;
    tiller.sweepOrigin = now;
    // The first status report is due one period after start. With `statusHz` 0 none is ever due.
    tiller.nextStatus = options.statusHz ? now + statusPeriod(tiller) : SteadyTime::max();
}

static std::vector<uint8_t> hidReportDescriptor() {
    // Vendor page; input reports 1 (status) and 2 (version), output report 3
    // (commands), each 32 bytes after the report ID.
    return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
            0x85, 0x01, 0x95, 0x20, 0x09, 0x02, 0x81, 0x02,
            0x85, 0x02, 0x95, 0x20, 0x09, 0x03, 0x81, 0x02,
            0x85, 0x03, 0x95, 0x20, 0x09, 0x04, 0x91, 0x02, 0xC0};
}

static void putEndpoint(std::vector<uint8_t>& c, uint8_t address) {
    put8(c, 7); put8(c, 5); put8(c, address); put8(c, 3); put16(c, 64); put8(c, 1);
}

DeviceDescriptors tillerDescriptors(const TillerModel& tiller) {
    const UsbsimTillerOptions& o = tiller.options;
    DeviceDescriptors d;
    // The device release number is built from the major and minor version bytes, so version
    // 2.5.x.x gives 0x0205.
    d.device = deviceDescriptor(tillerVendor, o.model == UsbsimModel::cpt ? 0x0102 : 0x0103,
                                uint16_t(unsigned(tiller.version[0]) << 8 | tiller.version[1]));

    // The report descriptor is built first because the HID descriptor below records its length.
    d.hidReport = hidReportDescriptor();
    // Gives one of three endpoint layouts: OUT on interface 0, OUT on a second interface, or no
    // OUT at all. The second interface is added whenever `outOnLaterInterface` is set, even
    // together with `noOutEndpoint`.
    bool outOnZero = !o.noOutEndpoint && !o.outOnLaterInterface;
    auto& c = d.config;
    put8(c, 9); put8(c, 2); put16(c, 0); put8(c, 0); put8(c, 1); put8(c, 0); put8(c, 0x80); put8(c, 50);
    put8(c, 9); put8(c, 4); put8(c, 0); put8(c, 0); put8(c, outOnZero ? 2 : 1); put8(c, 3); put8(c, 0); put8(c, 0); put8(c, 0);
    put8(c, 9); put8(c, 0x21); put16(c, 0x0111); put8(c, 0); put8(c, 1); put8(c, 0x22); put16(c, unsigned(d.hidReport.size()));
    putEndpoint(c, 0x81);
    if (outOnZero) putEndpoint(c, 0x01);
    if (o.outOnLaterInterface) {
        put8(c, 9); put8(c, 4); put8(c, 1); put8(c, 0); put8(c, 1); put8(c, 0xFF); put8(c, 0); put8(c, 0); put8(c, 0);
        putEndpoint(c, 0x02);
    }
    finishConfig(c);
    d.strings = {"VOKA", o.model == UsbsimModel::cpt ? "VOKA Steering Tiller CPT" : "VOKA Steering Tiller FO", tiller.serial};
    return d;
}

static std::string printable(const uint8_t* data, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        uint8_t c = data[i];
        // The backslash is escaped along with non-printable bytes, so every `\x` in the text marks
        // an escape. For example, byte 0x0A becomes `\x0A`.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            text += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            text += buf;
        }
    }
    return text;
}

static std::vector<uint8_t> inputReport(uint8_t id, std::initializer_list<uint8_t> bytes) {
    // The report is the report ID followed by the given bytes, with the rest of the fixed length
    // zero-filled.
    std::vector<uint8_t> report(tillerReportLength, 0);
    report[0] = id;
    std::copy(bytes.begin(), bytes.end(), report.begin() + 1);
    return report;
}

static void queueReport(TillerModel& tiller, SteadyTime at, std::vector<uint8_t> bytes) {
    // upper_bound keeps `pending` sorted by time and puts a report after any others due at the
    // same moment.
    auto place = std::upper_bound(tiller.pending.begin(), tiller.pending.end(), at,
                                  [](SteadyTime t, const TimedReport& r) { return t < r.at; });
    tiller.pending.insert(place, TimedReport{at, std::move(bytes)});
}

// "SetB:" and one to three digits with a value of at most 100.
static bool parseBacklight(const std::string& text, uint8_t& level) {
    // `rfind` at position 0 is a prefix test. `SetB:075` gives 75, while `SetB:`, `SetB:1000` and
    // `SetB:101` are rejected.
    if (text.rfind("SetB:", 0) != 0) return false;
    std::string digits = text.substr(5);
    if (digits.empty() || digits.size() > 3) return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + unsigned(c - '0');
    }
    if (value > 100) return false;
    level = uint8_t(value);
    return true;
}

static void requestSwitch(TillerModel& tiller, SteadyTime now) {
    // Only the first request schedules a switch. Repeats while one is pending do not push it
    // later.
    if (tiller.options.ignoresSwitch || tiller.switchAt != SteadyTime::max()) return;
    tiller.switchAt = now + milliseconds(tiller.options.switchDelayMs);
}

TillerReceipt tillerReceive(TillerModel& tiller, const uint8_t* data, size_t length, SteadyTime now) {
    TillerReceipt receipt;
    // An empty transfer is not recorded as a command.
    if (length == 0) return receipt;
    receipt.recorded = true;
    UsbsimCommand& command = receipt.command;
    command.bytes.assign(data, data + length);
    const size_t codeLength = sizeof tillerSwitchCode - 1;
    // The switch code is recognised at the very start of the data, with no report ID in front. The
    // terminating NUL of the array is excluded from the comparison.
    if (length >= codeLength && std::memcmp(data, tillerSwitchCode, codeLength) == 0) {
        command.text = tillerSwitchCode;
        requestSwitch(tiller, now);
        return receipt;
    }
    command.reportId = data[0];
    size_t end = 1;
    while (end < length && end < size_t(tillerReportLength) && data[end] != 0) ++end;
    command.text = printable(data + 1, end - 1);
    // Reports with other IDs are recorded but do nothing.
    if (data[0] != 3) return receipt;

    const std::string& text = command.text;
    uint8_t level = 0;
    if (text == tillerSwitchCode) {
        requestSwitch(tiller, now);
    } else if (text == "FirmwareVersionRequest") {
        if (!tiller.options.silent) {
            const uint8_t* v = tiller.version;
            // The answer is queued after `versionDelayMs`; it is not sent at once. A silent tiller
            // records the request and never answers.
            queueReport(tiller, now + milliseconds(tiller.options.versionDelayMs), inputReport(2, {v[0], v[1], v[2], v[3]}));
        }
    } else if (parseBacklight(text, level)) {
        tiller.backlight = level;
    } else if (text == "SetLedToFlash") {
        tiller.defaultBacklight = tiller.backlight;
    } else if (text == "GoToRecalibration") {
        tiller.recalibrating = true;
        tiller.recalibrationStart = now;
    }
    return receipt;
}

uint16_t tillerAxisAt(const TillerModel& tiller, SteadyTime at) {
    if (!tiller.options.axisSweepMs) return tiller.axis;
    auto period = milliseconds(tiller.options.axisSweepMs);
    // The phase is the fraction of the sweep period elapsed since `sweepOrigin`. Level rises from
    // 0 to 1 over the first half and falls back over the second.
    double phase = double((at - tiller.sweepOrigin) % period / std::chrono::nanoseconds(1)) / double(period / std::chrono::nanoseconds(1));
    double level = phase < 0.5 ? phase * 2 : (1 - phase) * 2;
    // The axis is signed: full left is -32768 (0x8000), centre 0, full right 32767.
    return uint16_t(int16_t(level * 65535.0 - 32768.0));
}

bool tillerPedalAt(const TillerModel& tiller, SteadyTime at) {
    if (!tiller.options.pedalPeriodMs) return tiller.pedalDisc;
    auto period = milliseconds(tiller.options.pedalPeriodMs);
    // The pedal is down for the first half of each period. With a period of 1000 ms it is down
    // from 0 to 499 ms after the origin.
    return (at - tiller.sweepOrigin) % period < period / 2;
}

// When the periodic pedal last went down, at or before `at`.
static SteadyTime lastPedalPress(const TillerModel& tiller, SteadyTime at) {
    auto period = milliseconds(tiller.options.pedalPeriodMs);
    // Goes back to the start of the current period, which is when the periodic pedal went down.
    return at - (at - tiller.sweepOrigin) % period;
}

uint8_t tillerShownBacklight(const TillerModel& tiller, SteadyTime at) {
    if (!tiller.recalibrating) return tiller.backlight;
    // While recalibrating the backlight flashes; the status report shows it.
    auto phase = (at - tiller.recalibrationStart) / flashHalfPeriod;
    return phase % 2 == 0 ? 100 : 0;
}

static std::vector<uint8_t> statusReport(const TillerModel& tiller, SteadyTime at) {
    uint16_t axis = tillerAxisAt(tiller, at);
    // The axis goes low byte first, followed by the pedal as 0 or 1 and the backlight as shown at
    // that time.
    return inputReport(1, {uint8_t(axis), uint8_t(axis >> 8), uint8_t(tillerPedalAt(tiller, at) ? 1 : 0),
                           tillerShownBacklight(tiller, at)});
}

void tillerProduce(TillerModel& tiller, SteadyTime upTo, std::vector<std::vector<uint8_t>>& out) {
    if (tiller.options.statusHz && tiller.nextStatus <= upTo) {
        // A reader that was away for long only ever sees the last few; skip the rest.
        auto period = statusPeriod(tiller);
        // For example, at 1000 Hz a reader away for one second is 1000 periods behind. The
        // schedule moves forward 872 periods, leaving 129 status reports. Queued reports are never
        // skipped.
        auto behind = (upTo - tiller.nextStatus) / period;
        if (behind > 128) tiller.nextStatus += period * (behind - 128);
    }
    for (;;) {
        SteadyTime pendingAt = tiller.pending.empty() ? SteadyTime::max() : tiller.pending.front().at;
        // A queued report due at the same time as a status report goes out first.
        if (pendingAt <= upTo && pendingAt <= tiller.nextStatus) {
            out.push_back(std::move(tiller.pending.front().bytes));
            tiller.pending.pop_front();
        } else if (tiller.nextStatus <= upTo) {
            // A press of the periodic pedal ends a recalibration, as a real press does.
            if (tiller.recalibrating && tiller.options.pedalPeriodMs &&
                lastPedalPress(tiller, tiller.nextStatus) > tiller.recalibrationStart)
                tiller.recalibrating = false;
            out.push_back(statusReport(tiller, tiller.nextStatus));
            tiller.nextStatus += statusPeriod(tiller);
        } else {
            return;
        }
    }
}

SteadyTime tillerNextReport(const TillerModel& tiller) {
    SteadyTime pendingAt = tiller.pending.empty() ? SteadyTime::max() : tiller.pending.front().at;
    return std::min(pendingAt, tiller.nextStatus);
}

void tillerSetAxis(TillerModel& tiller, uint16_t axis) {
    tiller.axis = axis;
    // Setting a fixed axis stops any sweep, so the value holds.
    tiller.options.axisSweepMs = 0;
}

void tillerSetPedalDisc(TillerModel& tiller, bool pressed) {
    // A press of the pedal-disc button ends a recalibration.
    if (pressed && !tiller.pedalDisc) tiller.recalibrating = false;
    tiller.pedalDisc = pressed;
    // The periodic pedal is turned off so the set state holds.
    tiller.options.pedalPeriodMs = 0;
}

void tillerQueueRaw(TillerModel& tiller, SteadyTime now, std::vector<uint8_t> report) {
    // The report is due at `now`, so it goes out on the next produce that reaches `now`.
    queueReport(tiller, now, std::move(report));
}

ControlReply tillerClassRequest(TillerModel& tiller, const SetupPacket& setup, const std::vector<uint8_t>& out,
                                SteadyTime now, TillerReceipt& receipt) {
    ControlReply reply;
    // Only requests whose recipient is interface 0 are answered. Anything sent to the second
    // interface stalls.
    bool toHidInterface = (setup.requestType & 0x1F) == 1 && (setup.index & 0xFF) == 0;
    if (!toHidInterface) {
        reply.stall = true;
        return reply;
    }
    // In HID requests the high byte of wValue is the report type and the low byte is the report
    // ID.
    uint8_t reportType = uint8_t(setup.value >> 8);
    uint8_t reportId = uint8_t(setup.value);
    switch ((setup.requestType << 8) | setup.request) {
    case 0x2109:  // SET_REPORT
        // SET_REPORT is accepted for output (2) and feature (3) reports, and its data stage is
        // handled as a command.
        if (reportType != 2 && reportType != 3) reply.stall = true;
        else receipt = tillerReceive(tiller, out.data(), out.size(), now);
        break;
    case 0xA101:  // GET_REPORT
        // Status is computed for `now`. The version is answered at once, even by a silent tiller.
        if (reportType == 1 && reportId == 1) reply.data = statusReport(tiller, now);
        else if (reportType == 1 && reportId == 2) reply.data = inputReport(2, {tiller.version[0], tiller.version[1], tiller.version[2], tiller.version[3]});
        else reply.stall = true;
        break;
    case 0x210A:  // SET_IDLE
    case 0x210B:  // SET_PROTOCOL
        break;
    case 0xA102:  // GET_IDLE
        // Reports idle rate 0 and the report protocol (1). SET_IDLE and SET_PROTOCOL are accepted
        // with no effect.
        reply.data = {0};
        break;
    case 0xA103:  // GET_PROTOCOL
        reply.data = {1};
        break;
    default:
        reply.stall = true;
    }
    return reply;
}
