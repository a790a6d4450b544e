#include "tests/device/device_test_support.h"

#include "device/tiller_link.h"

#include <string>
#include <thread>

namespace {

class CommandsTest : public DeviceLinkTest {
protected:
    void SetUp() override {
        DeviceLinkTest::SetUp();
        useVirtual();  // nothing here sleeps
    }
};

TEST_F(CommandsTest, BrightnessGoesOutAsOneReport) {
    int slot = usbsimPlugTiller(tiller(UsbsimModel::fo));
    for (auto [level, text] : {std::pair{7, "SetB:007"}, std::pair{100, "SetB:100"}}) {
        usbsimClearCommands(slot);
        testing::internal::CaptureStderr();
        sendBrightness({0x99DB, 0x0103, "", ""}, level);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        std::vector<UsbsimCommand> commands = usbsimCommands(slot);
        ASSERT_EQ(commands.size(), 1u) << level;
        EXPECT_EQ(commands[0].text, text);
        EXPECT_EQ(commands[0].reportId, 3);
        EXPECT_EQ(commands[0].bytes.size(), 33u);
        EXPECT_EQ(usbsimBacklight(slot), level);
    }
}

TEST_F(CommandsTest, CommandsGoToTheDeviceNamed) {
    int cpt = usbsimPlugTiller(tiller(UsbsimModel::cpt));
    int foSlot = usbsimPlugTiller(tiller(UsbsimModel::fo));
    DeviceId fo = {0x99DB, 0x0103, "", ""};
    sendBrightness(fo, 30);
    sendDefaultBrightness(fo);
    sendRecalibration(fo);
    EXPECT_EQ(usbsimCommandTexts(foSlot), (std::vector<std::string>{"SetB:030", "SetLedToFlash", "GoToRecalibration"}));
    EXPECT_TRUE(usbsimCommandTexts(cpt).empty());
    UsbsimTillerState state = usbsimTillerState(foSlot);
    EXPECT_EQ(state.defaultBacklight, 30);
    EXPECT_TRUE(state.recalibrating);
}

TEST_F(CommandsTest, FailuresAreReportedOnlyForBrightness) {
    DeviceId cpt = {0x99DB, 0x0102, "", ""};
    testing::internal::CaptureStderr();
    sendBrightness(cpt, 50);
    sendDefaultBrightness(cpt);
    sendRecalibration(cpt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Failed to open device to send brightness.\n");

    int slot = usbsimPlugTiller(tiller(UsbsimModel::cpt));
    usbsimFailNextTransfer(slot, LIBUSB_ERROR_IO);
    testing::internal::CaptureStderr();
    sendBrightness({0x99DB, 0x0102, "", ""}, 50);
    std::string error = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error.rfind("Sent brightness error: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("Sent brightness error: \n").size()) << "the hidapi text is missing";
    EXPECT_EQ(error.back(), '\n');
    EXPECT_TRUE(usbsimCommandTexts(slot).empty());
}

// hidapi's open and close are not safe on two threads at once: a sender on the
// UI thread and the poller reconnecting must take turns.
TEST_F(CommandsTest, SendersAndThePollersOpensTakeTurnsInHidapi) {
    int slot = usbsimPlugTiller(tiller(UsbsimModel::cpt));
    const int rounds = 150;
    std::thread poller([] {
        for (int i = 0; i < rounds; ++i) {
            TillerLink link;
            if (openTillerLink(&link, {0x99DB, 0x0102, "", ""})) closeTillerLink(&link, false);
        }
    });
    for (int i = 0; i < rounds; ++i) sendBrightness({0x99DB, 0x0102, "", ""}, i % 101);
    poller.join();
    EXPECT_EQ(usbsimCommandTexts(slot).size(), size_t(rounds));
    EXPECT_EQ(usbsimHidapiOverlaps(), 0);
}

}  // namespace
