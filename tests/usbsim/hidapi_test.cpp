// The tiller through hidapi: hidraw semantics (many opens, one queue per open,
// reports with their ID in front), commands and the status and version reports.
#include "tests/usbsim/usbsim_fixture.h"

#include <cwchar>

using HidapiTiller = Usbsim;

namespace {

struct HidCloser {
    void operator()(hid_device* d) const { hid_close(d); }
};
using HidHandle = std::unique_ptr<hid_device, HidCloser>;

// Reads without waiting until a report with `id` turns up; empty when none.
std::vector<unsigned char> readUntil(hid_device* device, unsigned char id) {
    unsigned char buffer[64];
    for (;;) {
        // With a zero timeout a result of 0 means the queue is empty and a negative one is an
        // error, and both end the search. Reports with other IDs are taken off the queue and
        // dropped on the way, so the next read starts after the match.
        int n = hid_read_timeout(device, buffer, sizeof buffer, 0);
        if (n <= 0) return {};
        if (buffer[0] == id) return std::vector<unsigned char>(buffer, buffer + n);
    }
}

}  // namespace

// The CPT is plugged first and the FO second, and the list comes back in that order. hid_enumerate
// with product 0 matches every product of the vendor, so exactly these two entries are expected,
// each with its own path.
TEST_F(HidapiTiller, EnumeratesBothModelsWithTheirIdentity) {
    UsbsimTillerOptions fo;
    fo.model = UsbsimModel::fo;
    fo.serial = "FO-7";
    plugTiller();
    plugTiller(fo);
    hid_device_info* list = hid_enumerate(0x99DB, 0);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->next, nullptr);
    EXPECT_EQ(list->product_id, 0x0102);
    EXPECT_STREQ(list->product_string, L"VOKA Steering Tiller CPT");
    EXPECT_EQ(list->interface_number, 0);
    EXPECT_EQ(list->next->product_id, 0x0103);
    EXPECT_STREQ(list->next->serial_number, L"FO-7");
    EXPECT_STRNE(list->path, list->next->path);
    hid_free_enumeration(list);
    // Nothing with this vendor and product pair is plugged, so the enumeration is null.
    EXPECT_EQ(hid_enumerate(0x0483, 0xDF11), nullptr);
}

// Each hid_open gets its own queue, so both handles must see both reports. The status layout
// traced from the options: byte 0 is ID 1, bytes 1-2 are the axis low byte first (0x1234 gives
// 0x34, 0x12), byte 3 is the pedal disc (1), byte 4 is the backlight (42), 33 bytes in all.
TEST_F(HidapiTiller, TwoOpensBothGetEveryReport) {
    UsbsimTillerOptions options;
    options.axis = 0x1234;
    options.backlight = 42;
    options.pedalDisc = true;
    plugTiller(options);
    HidHandle first(hid_open(0x99DB, 0x0102, nullptr));
    HidHandle second(hid_open(0x99DB, 0x0102, nullptr));
    ASSERT_TRUE(first && second);
    advance(25);  // 100 Hz: two status reports due
    for (hid_device* d : {first.get(), second.get()}) {
        unsigned char buffer[64] = {};
        ASSERT_EQ(hid_read_timeout(d, buffer, sizeof buffer, 0), 33);
        EXPECT_EQ(buffer[0], 1);
        EXPECT_EQ(buffer[1], 0x34);
        EXPECT_EQ(buffer[2], 0x12);
        EXPECT_EQ(buffer[3], 1);
        EXPECT_EQ(buffer[4], 42);
        EXPECT_EQ(hid_read_timeout(d, buffer, sizeof buffer, 0), 33);
        // A third non-blocking read returns 0 because the queue is already drained.
        EXPECT_EQ(hid_read_timeout(d, buffer, sizeof buffer, 0), 0) << "only two were due";
    }
}

// The request goes out on one handle, yet the version reply (ID 2, then the four version parts 1,
// 2, 0, 255) must be queued on both, because each open file gets every input report.
TEST_F(HidapiTiller, VersionRequestIsAnsweredToEveryOpenFile) {
    UsbsimTillerOptions options;
    options.version = "1.2.0.255";
    int slot = plugTiller(options);
    HidHandle reader(hid_open(0x99DB, 0x0102, nullptr));
    HidHandle writer(hid_open(0x99DB, 0x0102, nullptr));
    auto request = command("FirmwareVersionRequest");
    ASSERT_EQ(hid_write(writer.get(), request.data(), request.size()), 33);
    for (hid_device* d : {reader.get(), writer.get()}) {
        auto version = readUntil(d, 2);
        ASSERT_GE(version.size(), 5u);
        EXPECT_EQ(std::vector<unsigned char>(version.begin() + 1, version.begin() + 5),
                  (std::vector<unsigned char>{1, 2, 0, 255}));
    }
    // Two readers still make one device-side command: it came over the interrupt route with output
    // report ID 3.
    ASSERT_EQ(usbsimCommands(slot).size(), 1u);
    EXPECT_EQ(usbsimCommands(slot)[0].text, "FirmwareVersionRequest");
    EXPECT_EQ(usbsimCommands(slot)[0].route, "interrupt");
    EXPECT_EQ(usbsimCommands(slot)[0].reportId, 3);
}

// statusHz is 0 because at the 100 Hz that the two-handle test relies on, 3000 ms would queue 300
// status reports, more than the 63 the queue holds, and the late version reply would be dropped.
// The delay boundary is inclusive: 2999 ms gives no answer and 3000 ms does. A silent tiller never
// answers, even after 10 s.
TEST_F(HidapiTiller, LateAndSilentTillers) {
    struct Case {
        const char* name;
        bool silent;
        uint32_t delayMs;
        int advanceMs;
        bool answered;
    } cases[] = {
        {"prompt", false, 0, 0, true},
        {"late, not yet", false, 3000, 2999, false},
        {"late, in time", false, 3000, 3000, true},
        {"silent", true, 0, 10000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty bus, so every case plugs a fresh tiller.
        usbsimReset();
        UsbsimTillerOptions options;
        options.silent = c.silent;
        options.versionDelayMs = c.delayMs;
        options.statusHz = 0;
        plugTiller(options);
        HidHandle d(hid_open(0x99DB, 0x0102, nullptr));
        auto request = command("FirmwareVersionRequest");
        ASSERT_EQ(hid_write(d.get(), request.data(), request.size()), 33);
        advance(c.advanceMs);
        EXPECT_EQ(!readUntil(d.get(), 2).empty(), c.answered);
    }
}

// Every text is logged, including the rejected levels and the unknown command. The level ends at
// 100 from the last accepted SetB, while the default level stays at 7, the value of the first
// SetB.
TEST_F(HidapiTiller, CommandsChangeTheDeviceAndItsStatusReports) {
    int slot = plugTiller();
    HidHandle d(hid_open(0x99DB, 0x0102, nullptr));
    for (const char* text : {"SetB:007", "SetLedToFlash", "SetB:100", "SetB:101", "SetB:abc", "Bogus"}) {
        auto report = command(text);
        ASSERT_EQ(hid_write(d.get(), report.data(), report.size()), 33);
    }
    EXPECT_EQ(usbsimBacklight(slot), 100) << "101 and abc are no levels";
    EXPECT_EQ(usbsimTillerState(slot).defaultBacklight, 7);
    EXPECT_EQ(usbsimCommandTexts(slot),
              (std::vector<std::string>{"SetB:007", "SetLedToFlash", "SetB:100", "SetB:101", "SetB:abc", "Bogus"}));
    // 10 ms brings one status report, whose byte 4 carries the level now in force.
    advance(10);
    auto status = readUntil(d.get(), 1);
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(status[4], 100);
}

// A report takes its values when it is generated. The report at 10 ms comes before the changes and
// the one at 20 ms comes after, so only the second shows axis 0xBEEF (0xEF | 0xBE << 8) and the
// pressed disc.
TEST_F(HidapiTiller, AxisAndButtonShowInLaterReportsOnly) {
    int slot = plugTiller();
    HidHandle d(hid_open(0x99DB, 0x0102, nullptr));
    advance(10);
    usbsimSetAxis(slot, 0xBEEF);
    usbsimSetPedalDisc(slot, true);
    advance(10);
    unsigned char before[64], after[64];
    ASSERT_EQ(hid_read_timeout(d.get(), before, sizeof before, 0), 33);
    ASSERT_EQ(hid_read_timeout(d.get(), after, sizeof after, 0), 33);
    EXPECT_EQ(before[1] | before[2] << 8, 0);
    EXPECT_EQ(before[3], 0);
    EXPECT_EQ(after[1] | after[2] << 8, 0xBEEF);
    EXPECT_EQ(after[3], 1);
}

// The status queue is drained after each 250 ms step. At 100 Hz that is about 25 reports a step,
// which stays under the queue limit, so every level the flashing produced is seen. Both 0 and 100
// must occur, and pressing the pedal disc ends recalibration.
TEST_F(HidapiTiller, RecalibrationFlashesUntilThePedalDiscIsPressed) {
    int slot = plugTiller();
    HidHandle d(hid_open(0x99DB, 0x0102, nullptr));
    auto report = command("GoToRecalibration");
    hid_write(d.get(), report.data(), report.size());
    EXPECT_TRUE(usbsimTillerState(slot).recalibrating);
    std::vector<int> levels;
    for (int i = 0; i < 4; ++i) {
        advance(250);
        auto status = readUntil(d.get(), 1);
        while (!status.empty()) {
            levels.push_back(status[4]);
            status = readUntil(d.get(), 1);
        }
    }
    EXPECT_NE(std::find(levels.begin(), levels.end(), 0), levels.end());
    EXPECT_NE(std::find(levels.begin(), levels.end(), 100), levels.end());
    usbsimSetPedalDisc(slot, true);
    EXPECT_FALSE(usbsimTillerState(slot).recalibrating);
}

// 500 ms at 1000 Hz produces 500 status reports. The queue fills at 63 and keeps the oldest, so
// the version report injected after that point is never read.
TEST_F(HidapiTiller, AFullQueueDropsNewReports) {
    UsbsimTillerOptions options;
    options.statusHz = 1000;
    int slot = plugTiller(options);
    HidHandle d(hid_open(0x99DB, 0x0102, nullptr));
    advance(500);
    usbsimQueueInputReport(slot, {2, 9, 9, 9, 9});
    advance(1);
    int count = 0;
    unsigned char buffer[64];
    bool sawVersion = false;
    while (hid_read_timeout(d.get(), buffer, sizeof buffer, 0) > 0) {
        ++count;
        sawVersion |= buffer[0] == 2;
    }
    EXPECT_EQ(count, 63) << "the kernel's ring keeps one of its 64 places free";
    EXPECT_FALSE(sawVersion) << "the kernel drops what does not fit";
}

TEST_F(HidapiTiller, UnplugEndsReadsBeforeTheQueuedReports) {
    int slot = plugTiller();
    HidHandle d(hid_open(0x99DB, 0x0102, nullptr));
    advance(10);
    usbsimUnplug(slot);
    unsigned char buffer[64];
    // The node hangs up: poll() reports it before any queued report is read.
    EXPECT_EQ(hid_read_timeout(d.get(), buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(std::wstring(hid_error(d.get())), L"hid_read_timeout: unexpected poll error (device disconnected)");
    auto report = command("SetB:010");
    EXPECT_EQ(hid_write(d.get(), report.data(), report.size()), -1);
    EXPECT_EQ(std::wstring(hid_error(d.get())), L"No such device");
    // After the unplug no tiller is present, so a new open finds nothing.
    EXPECT_EQ(hid_open(0x99DB, 0x0102, nullptr), nullptr);
}

// No advance calls are made here; the test relies on the clock passing on its own once the ticker
// runs. At 1 Hz the first report is due at 1000 ms, so the 100 ms read returns 0, and the next
// read blocks until that report arrives.
TEST_F(HidapiTiller, BlockingReadWaitsForTheNextReport) {
    startTicker();
    UsbsimTillerOptions options;
    options.statusHz = 1;
    plugTiller(options);
    HidHandle d(hid_open(0x99DB, 0x0102, nullptr));
    unsigned char buffer[64];
    SteadyTime start = clockNow();
    EXPECT_EQ(hid_read_timeout(d.get(), buffer, sizeof buffer, 100), 0);
    EXPECT_GE(clockNow() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(hid_read_timeout(d.get(), buffer, sizeof buffer, 5000), 33);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_GE(clockNow() - start, std::chrono::milliseconds(1000)) << "the first report is due after a second";
}

// With no OUT endpoint, hidapi sends the output report as a control SET_REPORT. The command log
// records that route, and the command still takes effect.
TEST_F(HidapiTiller, WithoutAnOutEndpointWritesGoBySetReport) {
    UsbsimTillerOptions options;
    options.noOutEndpoint = true;
    int slot = plugTiller(options);
    HidHandle d(hid_open(0x99DB, 0x0102, nullptr));
    auto report = command("SetB:055");
    ASSERT_EQ(hid_write(d.get(), report.data(), report.size()), 33);
    ASSERT_EQ(usbsimCommands(slot).size(), 1u);
    EXPECT_EQ(usbsimCommands(slot)[0].route, "set-report");
    EXPECT_EQ(usbsimBacklight(slot), 55);
}

// The injected error fails only the next transfer. The failed write is not logged, and the retry
// goes through, so the log holds one entry.
TEST_F(HidapiTiller, InjectedFailureHitsOneTransfer) {
    int slot = plugTiller();
    HidHandle d(hid_open(0x99DB, 0x0102, nullptr));
    auto report = command("SetB:020");
    usbsimFailNextTransfer(slot, LIBUSB_ERROR_IO);
    EXPECT_EQ(hid_write(d.get(), report.data(), report.size()), -1);
    EXPECT_EQ(hid_write(d.get(), report.data(), report.size()), 33);
    EXPECT_EQ(usbsimCommandTexts(slot), std::vector<std::string>{"SetB:020"});
}
