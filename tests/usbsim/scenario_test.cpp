// Scenario text: the lines the issue names work as written, every key reaches
// its device, and a bad file plugs nothing and says where it is wrong.
#include "tests/usbsim/usbsim_fixture.h"

using Scenario = Usbsim;

TEST_F(Scenario, TheDocumentedLinesPlugTheirDevices) {
    std::string error;
    ASSERT_TRUE(usbsimLoadScenario("tiller cpt version=1.2.0.7\n"
                                   "tiller fo version=1.2.0.7\n"
                                   "# a comment\n\n"
                                   "bootloader transfer_size=2048 poll_ms=5\n",
                                   &error))
        << error;
    EXPECT_EQ(usbsimDevice(1).productId, 0x0102);
    EXPECT_EQ(usbsimDevice(2).productId, 0x0103);
    EXPECT_EQ(usbsimDevice(3).productId, 0xDF11);
    EXPECT_EQ(usbsimTillerState(2).version, "1.2.0.7");
    EXPECT_TRUE(usbsimLoadScenario("", &error)) << "an empty file is an empty bus";
}

TEST_F(Scenario, TheDemoScenarioLoads) {
    std::string error;
    ASSERT_TRUE(usbsimLoadScenarioFile(USBSIM_SOURCE_DIR "/demo.scenario", &error)) << error;
    EXPECT_EQ(usbsimDevice(1).kind, UsbsimKind::tiller);
    advance(1000);
    EXPECT_NE(usbsimTillerState(1).axis, 0x8000) << "the demo axis moves";
}

TEST_F(Scenario, APeriodicPedalPressesAndReleases) {
    std::string error;
    ASSERT_TRUE(usbsimLoadScenario("tiller cpt pedal_ms=400\n", &error)) << error;
    for (bool pressed : {true, false, true, false}) {
        EXPECT_EQ(usbsimTillerState(1).pedalDisc, pressed);
        advance(200);
    }
    usbsimSetPedalDisc(1, false);
    advance(200);
    EXPECT_FALSE(usbsimTillerState(1).pedalDisc) << "setting the pedal by hand ends the period";
    EXPECT_FALSE(usbsimLoadScenario("tiller cpt pedal_ms=often\n", &error));
}

TEST_F(Scenario, KeysReachTheirDevices) {
    std::string error;
    ASSERT_TRUE(usbsimLoadScenario(
                    "tiller fo version=1.0.0.1 after=1.0.0.2 serial=X9 backlight=12 pedal=yes axis=0x1234 "
                    "status_hz=0 no_out=1 transfer_size=1024 dfu_serial=BL9\n"
                    "bootloader layout=\"@Internal Flash  /0x08000000/04*016Kg,01*064Kg\" flash_fill=0xAB "
                    "short_status=4 returns=cpt returns_version=3.0.0.0\n",
                    &error))
        << error;
    UsbsimTillerState tiller = usbsimTillerState(1);
    EXPECT_EQ(tiller.version, "1.0.0.1");
    EXPECT_EQ(tiller.backlight, 12);
    EXPECT_TRUE(tiller.pedalDisc);
    EXPECT_EQ(tiller.axis, 0x1234);
    libusb_device_handle* h = open(0x99DB, 0x0103);
    ASSERT_NE(h, nullptr);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(libusb_get_device(h), &config), 0);
    EXPECT_EQ(config->interface[0].altsetting[0].bNumEndpoints, 1) << "no_out";
    libusb_free_config_descriptor(config);
    libusb_close(h);
    UsbsimFlash flash = usbsimFlash(2);
    EXPECT_EQ(flash.base, 0x08000000u);
    EXPECT_EQ(flash.bytes.size(), 4u * 16384 + 65536);
    EXPECT_EQ(flash.bytes[0], 0xAB);
    h = libusb_open_device_with_vid_pid(nullptr, 0x0483, 0xDF11);
    unsigned char reply[6];
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 3, 0, 0, reply, 6, 1000), 4) << "short_status";
    libusb_close(h);
}

TEST_F(Scenario, BadFilesPlugNothingAndNameTheLine) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"tiller cpt\nmouse\n", "line 2: unknown device \"mouse\""},
        {"tiller xyz\n", "line 1: a tiller line starts with"},
        {"tiller cpt version=1.2.3\n", "line 1: bad version \"1.2.3\""},
        {"tiller cpt version=1.2.0.256\n", "line 1: bad version"},
        {"tiller cpt colour=red\n", "line 1: unknown key \"colour\""},
        {"tiller cpt backlight=101\n", "line 1: bad value \"101\" for backlight"},
        {"tiller cpt silent=maybe\n", "line 1: bad value \"maybe\" for silent"},
        {"tiller cpt switch_delay_ms=-5\n", "line 1: bad value"},
        {"bootloader transfer_size=70000\n", "line 1: bad value \"70000\" for transfer_size"},
        {"bootloader layout=\"@Flash /0x08000000/128*2Kz\"\n", "bad sector type"},
        {"bootloader layout=\"Flash /0x08000000/128*2Kg\"\n", "does not start with @"},
        {"bootloader layout=\"@Flash /0x08000000/128*2Kg\n", "line 1: unterminated quote"},
        {"bootloader returns=toaster\n", "line 1: bad value \"toaster\" for returns"},
        {"bootloader busy=sometimes\n", "line 1: bad value \"sometimes\" for busy"},
        {"bootloader after_write_state=11\n", "line 1: bad value \"11\" for after_write_state"},
        {"tiller cpt\ntiller fo verbose\n", "line 2: expected key=value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        usbsimReset();
        std::string error;
        EXPECT_FALSE(usbsimLoadScenario(c.text, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(usbsimDevice(1).kind, UsbsimKind::none) << "nothing plugged";
    }
    std::string error;
    EXPECT_FALSE(usbsimLoadScenarioFile("/nonexistent/scenario", &error));
    EXPECT_EQ(error, "cannot open /nonexistent/scenario");
}

TEST_F(Scenario, PlugRefusesBadOptions) {
    UsbsimTillerOptions tiller;
    tiller.version = "one.two";
    std::string error;
    EXPECT_EQ(usbsimPlugTiller(tiller, &error), -1);
    EXPECT_NE(error.find("bad version"), std::string::npos);
    UsbsimBootLoaderOptions boot;
    boot.layouts.clear();
    EXPECT_EQ(usbsimPlugBootLoader(boot, &error), -1);
    EXPECT_EQ(error, "a boot loader needs at least one memory layout");
    boot.layouts = {"@Huge /0x00000000/1*512Mg"};
    EXPECT_EQ(usbsimPlugBootLoader(boot, &error), -1);
    EXPECT_NE(error.find("larger than 64 MiB"), std::string::npos);
}
