#include "tests/device/device_test_support.h"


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

TEST_F(SelectionTest, ListIsInCatalogueOrderWhateverThePlugOrder) {
    usbsimPlugBootLoader({});
    usbsimPlugTiller(tiller(UsbsimModel::fo));
    usbsimPlugTiller(tiller(UsbsimModel::cpt));
    usbsimPlugTiller(tiller(UsbsimModel::fo));  // a second FO is not listed again
    scanNow();
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"VOKA Steering Tiller CPT", "VOKA Steering Tiller FO", "Updating Firmware"}));
    EXPECT_EQ(selectedDeviceIndex.load(), 0);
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
        EXPECT_TRUE(pollerThreadExists()) << c.index;  // the boot loader gets a poller too
    }
}

TEST_F(SelectionTest, BootLoaderIsPolledOverLibusb) {
    int slot = usbsimPlugBootLoader({});
    scanNow();
    applyDeviceSelection();
    EXPECT_TRUE(isDfuMode);
    ASSERT_TRUE(eventually([] { return deviceConnected.load() && firmwareVersionCopy() == "Retrieving..."; }));
    // It has no endpoint 0x01: once the request of the 2 s mark has been tried
    // and refused, it still does not count as sent.
    ASSERT_TRUE(eventually([] {
        for (const std::string& line : usbsimTrace())
            if (line.find("0483:df11 intr ep=0x01") != std::string::npos) return true;
        return false;
    }));
    EXPECT_FALSE(versionRequestPending.load());
    EXPECT_EQ(firmwareVersionCopy(), "Retrieving...");
    usbsimUnplug(slot);
    EXPECT_TRUE(eventually([] { return !deviceConnected.load(); }));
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
