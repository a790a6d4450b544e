// Scenario text: the lines the issue names work as written, every key reaches
// its device, and a bad file plugs nothing and says where it is wrong.
#include "tests/usbsim/usbsim_fixture.h"

using Scenario = Usbsim;

// Device lines plug slots 1, 2, 3 in file order. The comment and the blank line plug nothing and
// take no slot.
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
    // The test expects the axis to differ from 0x8000 after one second of the demo.
    EXPECT_NE(usbsimTillerState(1).axis, 0x8000) << "the demo axis moves";
}

// With pedal_ms=400, the disc starts pressed and toggles every 200 ms. Sampled at 0, 200, 400 and
// 600 ms it reads pressed, released, pressed, released. Setting it by hand stops the toggling, and
// a non-numeric period is rejected.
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

// The quoted layout value contains spaces and is still one value. 04*016Kg,01*064Kg means four 16
// KiB sectors plus one 64 KiB sector: 65536 + 65536 = 131072 bytes, starting at 0x08000000 and
// filled with 0xAB. short_status=4 makes the class status request (0xA1, request 3) return 4 bytes
// although 6 were asked.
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

// Where devices sit: ports (kept through a re-enumeration), a board plugged
// in later, and a system that reports no positions.
TEST_F(Scenario, PortsLateBoardsAndNoPositions) {
    std::string error;
    ASSERT_TRUE(usbsimLoadScenario("tiller cpt port=7 switch_delay_ms=0\n"
                                   "bootloader serial=LATE port=9 appear_ms=500 functional=foreign\n",
                                   &error))
        << error;
    // Each matching device adds one entry: its port when its path is one level deep, otherwise -1.
    auto portsOf = [](uint16_t productId) {
        std::vector<int> ports;
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(nullptr, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d;
            libusb_get_device_descriptor(list[i], &d);
            uint8_t numbers[7] = {};
            if (d.idProduct == productId)
                ports.push_back(libusb_get_port_numbers(list[i], numbers, 7) == 1 ? numbers[0] : -1);
        }
        libusb_free_device_list(list, 1);
        return ports;
    };
    EXPECT_EQ(portsOf(0x0102), std::vector<int>{7});
    EXPECT_TRUE(portsOf(0xDF11).empty()) << "the late board is not there yet";
    advance(499);
    EXPECT_TRUE(portsOf(0xDF11).empty());
    // appear_ms=500 is inclusive: the board is absent at 499 ms and present at 500 ms, on port 9.
    advance(1);
    EXPECT_EQ(portsOf(0xDF11), std::vector<int>{9});
    libusb_device_handle* h = open(0x0483, 0xDF11);
    ASSERT_NE(h, nullptr);
    unsigned char functional[9] = {};
    // GET_DESCRIPTOR for type 0x21 on the boot loader. The test expects byte 1 to be 0x22 under
    // functional=foreign.
    EXPECT_EQ(libusb_control_transfer(h, 0x81, 6, 0x2100, 0, functional, 9, 1000), 9);
    EXPECT_EQ(functional[1], 0x22) << "functional=foreign";
    libusb_close(h);

    usbsimReset();
    // no_ports makes every device report an empty port path and port number 0.
    ASSERT_TRUE(usbsimLoadScenario("no_ports\ntiller fo\n", &error)) << error;
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(nullptr, &list), 1);
    uint8_t numbers[7] = {};
    EXPECT_EQ(libusb_get_port_numbers(list[0], numbers, 7), 0);
    EXPECT_EQ(libusb_get_port_number(list[0]), 0);
    libusb_free_device_list(list, 1);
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
        {"tiller cpt port=0\n", "line 1: bad value \"0\" for port"},
        {"bootloader port=256\n", "line 1: bad value \"256\" for port"},
        {"bootloader appear_ms=soon\n", "line 1: bad value \"soon\" for appear_ms"},
        {"bootloader functional=half\n", "line 1: bad value \"half\" for functional"},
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
    // A file that cannot be opened gives this exact message rather than a line number.
    EXPECT_FALSE(usbsimLoadScenarioFile("/nonexistent/scenario", &error));
    EXPECT_EQ(error, "cannot open /nonexistent/scenario");
}

// The plug calls apply the same checks as the scenario parser and return -1 with a message. A boot
// loader needs at least one layout, and a 512 MiB layout exceeds the 64 MiB limit.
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
