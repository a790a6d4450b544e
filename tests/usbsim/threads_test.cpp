// One bus used from several threads at once: readers on two hidraw files,
// a thread listing devices, a thread sending commands through libusb, and the
// test plugging, steering and unplugging meanwhile. Every thread must see the
// unplug and end; nothing may be lost or counted twice.
#include "tests/usbsim/usbsim_fixture.h"

#include <atomic>
#include <thread>

using Threads = Usbsim;

TEST_F(Threads, ConcurrentCallsOnOneBus) {
    useScaledClock(20);
    int cpt = plugTiller();
    UsbsimTillerOptions fo;
    fo.model = UsbsimModel::fo;
    fo.hidDriverBound = false;
    int foSlot = plugTiller(fo);

    std::atomic<bool> stop{false};
    std::atomic<int> reports{0}, lists{0}, sent{0};
    std::atomic<int> readersEnded{0};
    auto reader = [&] {
        hid_device* d = hid_open(0x99DB, 0x0102, nullptr);
        if (!d) return;
        unsigned char buffer[64];
        for (;;) {
            int n = hid_read_timeout(d, buffer, sizeof buffer, 50);
            if (n < 0) break;
            if (n > 0) reports.fetch_add(1);
        }
        hid_close(d);
        readersEnded.fetch_add(1);
    };
    std::thread readerA(reader), readerB(reader);
    std::thread lister([&] {
        while (!stop.load()) {
            libusb_device** list = nullptr;
            ssize_t n = libusb_get_device_list(nullptr, &list);
            for (ssize_t i = 0; i < n; ++i) {
                libusb_device_descriptor d;
                libusb_get_device_descriptor(list[i], &d);
            }
            libusb_free_device_list(list, 1);
            lists.fetch_add(1);
        }
    });
    std::thread sender([&] {
        libusb_device_handle* h = libusb_open_device_with_vid_pid(nullptr, 0x99DB, 0x0103);
        if (!h || libusb_claim_interface(h, 0) != 0) return;
        for (int level = 0;; level = (level + 1) % 101) {
            auto report = command("SetB:" + std::to_string(1000 + level).substr(1));
            int moved = 0;
            if (libusb_interrupt_transfer(h, 0x01, report.data(), 33, &moved, 100) != 0) break;
            sent.fetch_add(1);
        }
        libusb_close(h);
    });

    for (int i = 0; i < 50; ++i) {
        usbsimSetAxis(cpt, uint16_t(i * 1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    usbsimUnplug(cpt);
    usbsimUnplug(foSlot);
    readerA.join();
    readerB.join();
    sender.join();
    stop.store(true);
    lister.join();

    EXPECT_EQ(readersEnded.load(), 2) << "both readers saw the unplug";
    EXPECT_GT(reports.load(), 0);
    EXPECT_GT(lists.load(), 0);
    EXPECT_GT(sent.load(), 0);
    EXPECT_EQ(int(usbsimCommands(foSlot).size()), sent.load()) << "every command sent arrived once";
}
