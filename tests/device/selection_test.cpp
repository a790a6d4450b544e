#include "tests/device/device_test_support.h"

#include "device/boot_loader_watch.h"


#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

class SelectionTest : public DeviceLinkTest {
protected:
    void SetUp() override {
        DeviceLinkTest::SetUp();
        useScaledClock(20);  // the poller's 500 ms retry takes 25 ms
        lastScanTime = clockNow() - 1s;
    }
    // Scans now, whatever the last scan time.
    void scanNow() {
        lastScanTime = clockNow() - 1s;
        scanDevices();
    }
    std::vector<std::string> listedNames() {
        std::vector<std::string> names;
        for (const DeviceEntry& entry : connectedDevices) names.push_back(entry.name);
        return names;
    }
};

TEST_F(SelectionTest, NothingPluggedSelectsNothing) {
    scanNow();
    applyDeviceSelection();
    EXPECT_TRUE(connectedDevices.empty());
    EXPECT_EQ(selectedDeviceIndex.load(), -1);
    EXPECT_FALSE(deviceConnected.load());
    EXPECT_FALSE(pollerThreadExists());
}

// Each tiller is a row of its own; only two of one model say where they are.
// One row stands for every boot loader.
TEST_F(SelectionTest, ListIsInCatalogueOrderWhateverThePlugOrder) {
    for (bool noPositions : {false, true}) {
        SCOPED_TRACE(noPositions ? "no positions" : "positions");
        usbsimReset();
        resetDeviceLinkForTests();
        usbsimSetNoPortNumbers(noPositions);
        usbsimPlugBootLoader({});
        usbsimPlugTiller(tiller(UsbsimModel::fo));   // port 2
        usbsimPlugTiller(tiller(UsbsimModel::cpt));  // port 3
        usbsimPlugTiller(tiller(UsbsimModel::fo));   // port 4
        usbsimPlugBootLoader({});
        scanNow();
        std::vector<std::string> expected = {"VOKA Steering Tiller CPT", "VOKA Steering Tiller FO (port 1-2)",
                                             "VOKA Steering Tiller FO (port 1-4)", "Updating Firmware"};
        if (noPositions) {
            // Named by bus and address instead: this enumeration of each.
            ASSERT_EQ(connectedDevices.size(), 4u);
            for (size_t row : {1, 2}) {
                EXPECT_EQ(connectedDevices[row].name.rfind("VOKA Steering Tiller FO (bus/address 1@", 0), 0u)
                    << connectedDevices[row].name;
                EXPECT_EQ(connectedDevices[row].busIdentity, deviceOfRow(connectedDevices[row]).busIdentity);
            }
            EXPECT_NE(connectedDevices[1].name, connectedDevices[2].name);
            expected[1] = connectedDevices[1].name;
            expected[2] = connectedDevices[2].name;
        }
        EXPECT_EQ(listedNames(), expected);
        EXPECT_EQ(selectedDeviceIndex.load(), 0);
        stopPollerNow();
    }
}

// Two of one model are listed by port as numbers, whatever the plug order:
// port 2 before port 10, though "1-10" comes first as text.
TEST_F(SelectionTest, TwoOfOneModelAreListedByPortNumber) {
    for (uint8_t port : {10, 2, 3}) {
        UsbsimTillerOptions options = tiller(UsbsimModel::cpt);
        options.port = port;
        usbsimPlugTiller(options);
    }
    scanNow();
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"VOKA Steering Tiller CPT (port 1-2)",
                                                       "VOKA Steering Tiller CPT (port 1-3)",
                                                       "VOKA Steering Tiller CPT (port 1-10)"}));
    EXPECT_EQ(selectedDeviceIndex.load(), 0);
    stopPollerNow();
}

TEST_F(SelectionTest, FirstScanHoldsTheDeviceUntilThePollerTakesOver) {
    int slot = usbsimPlugTiller(tiller(UsbsimModel::cpt));
    scanNow();
    EXPECT_TRUE(pollerThreadExists());
    ASSERT_TRUE(eventually([] { return deviceConnected.load(); }));
    EXPECT_EQ(firmwareVersionCopy(), "Unknown");  // the holder does not talk to the device

    applyDeviceSelection();
    EXPECT_TRUE(isCptModel);
    EXPECT_FALSE(isFoModel);
    EXPECT_FALSE(isDfuMode);
    EXPECT_EQ(selectedVendorId, 0x99DB);
    EXPECT_EQ(selectedProductId, 0x0102);
    ASSERT_TRUE(eventually([] { return firmwareVersionCopy() == "1.2.0.7"; }));
    EXPECT_GE(countCommands(slot, "FirmwareVersionRequest"), 1);
}

TEST_F(SelectionTest, ModelFlagsFollowTheSelection) {
    usbsimPlugTiller(tiller(UsbsimModel::cpt));
    usbsimPlugTiller(tiller(UsbsimModel::fo));
    usbsimPlugBootLoader({});
    scanNow();
    struct Case {
        int index;
        bool cpt, fo, dfu;
        uint16_t product;
    };
    for (Case c : {Case{1, false, true, false, 0x0103}, Case{2, false, false, true, 0xDF11}, Case{0, true, false, false, 0x0102}}) {
        selectedDeviceIndex.exchange(c.index);
        applyDeviceSelection();
        EXPECT_EQ(isCptModel, c.cpt) << c.index;
        EXPECT_EQ(isFoModel, c.fo) << c.index;
        EXPECT_EQ(isDfuMode, c.dfu) << c.index;
        EXPECT_EQ(selectedProductId, c.product) << c.index;
        EXPECT_TRUE(pollerThreadExists()) << c.index << ": a boot loader gets the watch in the poller's place";
    }
}

// Transfers of any kind that reached this slot; `besides`: those without this text.
int transfersTo(int slot, const std::string& besides = "") {
    int n = 0;
    std::string device = " dev" + std::to_string(slot) + " ";
    for (const std::string& line : usbsimTrace())
        n += line.find(device) != std::string::npos && (besides.empty() || line.find(besides) == std::string::npos);
    return n;
}

// What reading a string descriptor (the serial) looks like in the trace.
const char stringDescriptorRead[] = " ctrl 80 06 03";

// A boot loader may be any STM32 board: the poller's side never opens one,
// and a running tiller is picked before it, at the first scan or as soon as
// one comes while the scan's own pick is a boot loader.
TEST_F(SelectionTest, ABootLoaderIsNeverPolledAndATillerIsPickedBeforeIt) {
    struct {
        const char* name;
        bool tillerAtFirstScan;
    } cases[] = {{"board listed first, tiller there too", true}, {"board alone, then a tiller", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        resetDeviceLinkForTests();
        int board = usbsimPlugBootLoader({});
        if (c.tillerAtFirstScan) usbsimPlugTiller(tiller(UsbsimModel::cpt));
        scanNow();
        applyDeviceSelection();
        if (!c.tillerAtFirstScan) {
            EXPECT_TRUE(isDfuMode);
            EXPECT_FALSE(deviceConnected.load()) << "nothing holds a boot loader";
            usbsimPlugTiller(tiller(UsbsimModel::cpt));
            scanNow();
            applyDeviceSelection();
        }
        EXPECT_TRUE(isCptModel);
        EXPECT_FALSE(isDfuMode);
        // The tiller's poller reads it: had anything opened the board, it would show by now.
        ASSERT_TRUE(eventually([] { return deviceConnected.load() && firmwareVersionCopy() == "1.2.0.7"; }));
        EXPECT_EQ(transfersTo(board, stringDescriptorRead), 0) << "at most its serial was read";
        stopPollerNow();
    }
}

// A boot loader the user picks stays picked, and is not opened either.
TEST_F(SelectionTest, ABootLoaderPickedByTheUserStaysPicked) {
    int board = usbsimPlugBootLoader({});
    usbsimPlugTiller(tiller(UsbsimModel::cpt));
    scanNow();
    applyDeviceSelection();
    ASSERT_TRUE(isCptModel);
    selectedDeviceIndex.exchange(1);
    applyDeviceSelection();
    ASSERT_TRUE(isDfuMode);
    usbsimPlugTiller(tiller(UsbsimModel::fo));
    scanNow();
    applyDeviceSelection();
    EXPECT_TRUE(isDfuMode);
    EXPECT_EQ(connectedDevices[size_t(selectedDeviceIndex.load())].name, "Updating Firmware");
    EXPECT_FALSE(deviceConnected.load());
    EXPECT_EQ(transfersTo(board, stringDescriptorRead), 0);
}

// The watch reads each boot loader's serial once, when it appears, on its
// own thread; the list it hands out costs the bus nothing.
TEST_F(SelectionTest, ABootLoadersSerialIsReadOnceWhenItAppears) {
    UsbsimBootLoaderOptions first, second;
    first.serial = "FIRST0000001";
    second.serial = "SECOND000002";
    int firstSlot = usbsimPlugBootLoader(first);
    scanNow();
    applyDeviceSelection();
    ASSERT_TRUE(isDfuMode);
    auto serials = [] {
        std::vector<std::string> found;
        if (std::optional<std::vector<BootLoaderOnBus>> seen = watchedBootLoaders())
            for (const BootLoaderOnBus& loader : *seen) found.push_back(loader.serial);
        return found;
    };
    ASSERT_TRUE(eventually([&] { return serials() == std::vector<std::string>{"FIRST0000001"}; }));
    int firstReads = transfersTo(firstSlot);
    EXPECT_GT(firstReads, 0);
    // Two more looks at the bus, each seen in the list: a board comes, then goes.
    int secondSlot = usbsimPlugBootLoader(second);
    ASSERT_TRUE(eventually([&] { return serials().size() == 2; }));
    EXPECT_EQ(transfersTo(secondSlot), firstReads) << "read once, as the first";
    usbsimUnplug(secondSlot);
    ASSERT_TRUE(eventually([&] { return serials() == std::vector<std::string>{"FIRST0000001"}; }));
    EXPECT_EQ(transfersTo(firstSlot), firstReads) << "not read again";
    EXPECT_EQ(transfersTo(firstSlot, stringDescriptorRead), 0) << "nothing but its serial";
}

TEST_F(SelectionTest, UnpluggedFoBeyondTheListStaysStoppedUntilTheSelectionChanges) {
    int cpt = usbsimPlugTiller(tiller(UsbsimModel::cpt));
    int fo = usbsimPlugTiller(tiller(UsbsimModel::fo));
    scanNow();
    applyDeviceSelection();
    selectedDeviceIndex.exchange(1);
    applyDeviceSelection();
    ASSERT_TRUE(isFoModel);
    ASSERT_TRUE(eventually([] { return deviceConnected.load(); }));

    usbsimUnplug(fo);
    ASSERT_TRUE(eventually([] { return !deviceConnected.load(); }));
    scanNow();
    EXPECT_EQ(connectedDevices.size(), 1u);
    EXPECT_EQ(selectedDeviceIndex.load(), 1);
    applyDeviceSelection();
    EXPECT_FALSE(pollerThreadExists());
    EXPECT_TRUE(pollerRunning.load());

    usbsimClearCommands(cpt);
    usbsimReplug(fo);
    scanNow();
    EXPECT_EQ(connectedDevices.size(), 2u);
    applyDeviceSelection();
    EXPECT_FALSE(pollerThreadExists());

    releasePoller();
    applyDeviceSelection();
    EXPECT_FALSE(takePollerRelease()) << "taken once";
    EXPECT_TRUE(pollerThreadExists());
    ASSERT_TRUE(eventually([] { return deviceConnected.load(); }));
    ASSERT_TRUE(eventually([&] { return countCommands(fo, "FirmwareVersionRequest") > 0; }));
    EXPECT_EQ(countCommands(cpt, "FirmwareVersionRequest"), 0);
}

TEST_F(SelectionTest, LastDeviceUnpluggedStopsThePoller) {
    UsbsimTillerOptions options = tiller(UsbsimModel::cpt, 100);
    options.axis = 0x8000;  // off centre, so that the zeroing shows
    int slot = usbsimPlugTiller(options);
    scanNow();
    applyDeviceSelection();
    ASSERT_TRUE(eventually([] { return deviceConnected.load() && steeringAxis.load() == 0x8000; }));
    usbsimUnplug(slot);
    ASSERT_TRUE(eventually([] { return !deviceConnected.load(); }));
    EXPECT_EQ(steeringAxis.load(), 0);
    scanNow();
    EXPECT_EQ(selectedDeviceIndex.load(), -1);
    EXPECT_FALSE(pollerThreadExists());
    applyDeviceSelection();
    EXPECT_FALSE(isCptModel);
}

TEST_F(SelectionTest, SecondScanWithinASecondChangesNothing) {
    useVirtual();
    scanNow();
    usbsimPlugTiller(tiller(UsbsimModel::cpt));
    advanceVirtualClock(999ms);
    scanDevices();
    EXPECT_TRUE(connectedDevices.empty());
    EXPECT_EQ(selectedDeviceIndex.load(), -1);
    advanceVirtualClock(1ms);
    scanDevices();
    EXPECT_EQ(connectedDevices.size(), 1u);
}

TEST_F(SelectionTest, WithoutLibusbTheScanFindsNothing) {
    usbsimPlugTiller(tiller(UsbsimModel::cpt));
    stopUsb();
    scanNow();
    EXPECT_TRUE(connectedDevices.empty());
    EXPECT_EQ(selectedDeviceIndex.load(), -1);
}

TEST_F(SelectionTest, UnreadableDescriptorIsSkipped) {
    int first = usbsimPlugTiller(tiller(UsbsimModel::cpt));
    usbsimPlugTiller(tiller(UsbsimModel::fo));
    usbsimSetDescriptorFails(first, true);
    scanNow();
    ASSERT_EQ(connectedDevices.size(), 1u);
    EXPECT_EQ(connectedDevices[0].name, "VOKA Steering Tiller FO");
}

TEST_F(SelectionTest, AfterAScanTheIndexFollowsTheDeviceInUseUnlessASwitchStoppedThePoller) {
    struct {
        const char* name;
        bool switchStoppedPoller;  // as an update holds it off, until its outcome is taken
        int expectedIndex;
    } cases[] = {
        {"poller running", false, 1},
        {"poller stopped by a boot-loader switch", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        resetDeviceLinkForTests();
        int fo = usbsimPlugTiller(tiller(UsbsimModel::fo));
        scanNow();
        applyDeviceSelection();
        ASSERT_TRUE(isFoModel);
        ASSERT_TRUE(eventually([] { return firmwareVersionCopy() == "1.2.0.7"; }));

        // A CPT arrives and takes the first row: [CPT, FO].
        if (c.switchStoppedPoller) holdPollerOff();
        int cpt = usbsimPlugTiller(tiller(UsbsimModel::cpt));
        scanNow();
        applyDeviceSelection();
        ASSERT_EQ(listedNames(), (std::vector<std::string>{"VOKA Steering Tiller CPT", "VOKA Steering Tiller FO"}));
        EXPECT_EQ(selectedDeviceIndex.load(), c.expectedIndex);
        // Either way the poller is still on the FO it was set up for.
        EXPECT_TRUE(isFoModel);
        EXPECT_EQ(selectedProductId, 0x0103);
        if (c.expectedIndex != 1) continue;

        // The FO's poller was not restarted: its version stays read.
        EXPECT_EQ(firmwareVersionCopy(), "1.2.0.7");
        EXPECT_EQ(countCommands(cpt, "FirmwareVersionRequest"), 0);
        // Picking the CPT row now switches to it.
        usbsimClearCommands(fo);
        selectedDeviceIndex.exchange(0);
        applyDeviceSelection();
        EXPECT_TRUE(isCptModel);
        EXPECT_TRUE(eventually([&] { return countCommands(cpt, "FirmwareVersionRequest") > 0; }));
    }
}

// Two CPT tillers; the one at port 2, the first row, is updated. When the
// update gives the poller back, the selection is the device it was for:
// its boot loader after a failure, the tiller itself after a success; never
// the other tiller, which the rows moved into its place.
TEST_F(SelectionTest, AfterAnUpdateTheSelectionIsTheDeviceItWasFor) {
    struct {
        const char* name;
        bool strandedInBootLoader;
    } cases[] = {{"the update failed", true}, {"the tiller runs again", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        resetDeviceLinkForTests();
        int updated = -1;
        for (uint8_t port : {2, 3}) {
            UsbsimTillerOptions options = tiller(UsbsimModel::cpt);
            options.port = port;
            int slot = usbsimPlugTiller(options);
            if (port == 2) updated = slot;
        }
        scanNow();
        applyDeviceSelection();
        ASSERT_EQ(selectedDevice().busPosition, "1-2");

        holdPollerOff();
        usbsimUnplug(updated);
        if (c.strandedInBootLoader) {
            UsbsimBootLoaderOptions bootLoader;
            bootLoader.port = 2;
            usbsimPlugBootLoader(bootLoader);
        } else {
            usbsimReplug(updated);
        }
        scanNow();  // the rows: [CPT at port 3, boot loader] or [CPT at port 2, CPT at port 3]
        applyDeviceSelection();
        releasePoller();
        applyDeviceSelection();
        EXPECT_EQ(isDfuMode, c.strandedInBootLoader);
        EXPECT_EQ(isCptModel, !c.strandedInBootLoader);
        // One row stands for every boot loader; a tiller's row is that tiller.
        if (!c.strandedInBootLoader) {
            EXPECT_EQ(selectedDevice().busPosition, "1-2");
        }
        stopPollerNow();
    }
}

TEST_F(SelectionTest, AStopForADeviceNoLongerListedClearsWhatItShowed) {
    struct {
        const char* name;
        bool withCpt;  // [CPT] remains and the index points past it; otherwise the list empties
    } cases[] = {{"index past the end", true}, {"empty list", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        usbsimReset();
        resetDeviceLinkForTests();
        if (c.withCpt) usbsimPlugTiller(tiller(UsbsimModel::cpt));
        UsbsimTillerOptions options = tiller(UsbsimModel::fo, 100);
        options.axis = 0x8000;
        options.pedalDisc = true;
        options.backlight = 70;
        int fo = usbsimPlugTiller(options);
        scanNow();
        selectedDeviceIndex.exchange(int32_t(connectedDevices.size()) - 1);
        applyDeviceSelection();
        ASSERT_TRUE(isFoModel);
        ASSERT_TRUE(eventually([] {
            return deviceConnected.load() && steeringAxis.load() == 0x8000 && pedalDiscPressed.load() == 1 &&
                   deviceBrightness.load() == 70;
        }));

        // The FO still answers, but the scan no longer lists it.
        usbsimSetDescriptorFails(fo, true);
        scanNow();
        applyDeviceSelection();
        EXPECT_FALSE(pollerThreadExists());
        EXPECT_FALSE(deviceConnected.load());
        EXPECT_EQ(steeringAxis.load(), 0);
        EXPECT_EQ(pedalDiscPressed.load(), 0);
        EXPECT_EQ(deviceBrightness.load(), 0);
    }
}

TEST_F(SelectionTest, PickingAnotherDeviceDropsTheValuesOfTheFirst) {
    usbsimPlugTiller(tiller(UsbsimModel::cpt));  // sends no status reports of its own
    UsbsimTillerOptions options = tiller(UsbsimModel::fo, 100);
    options.axis = 0x8000;
    options.backlight = 70;
    usbsimPlugTiller(options);
    scanNow();
    selectedDeviceIndex.exchange(1);
    applyDeviceSelection();
    ASSERT_TRUE(eventually([] { return steeringAxis.load() == 0x8000 && deviceBrightness.load() == 70; }));

    selectedDeviceIndex.exchange(0);
    applyDeviceSelection();
    EXPECT_TRUE(isCptModel);
    EXPECT_EQ(steeringAxis.load(), 0);
    EXPECT_EQ(deviceBrightness.load(), 0);
}

}  // namespace
