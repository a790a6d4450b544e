// A program linked against the system libusb and hidapi, run with the drop-in
// libraries in their place: both APIs must see one bus. Prints what it saw and
// exits non-zero at the first surprise.
#include <hidapi/hidapi.h>
#include <libusb-1.0/libusb.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

static int fail(const char* what) {
    std::fprintf(stderr, "dropin_probe: %s\n", what);
    return 1;
}

int main() {
    if (libusb_init(nullptr) != 0 || hid_init() != 0) return fail("init failed");
    if (std::strcmp(libusb_get_version()->describe, "usbsim virtual bus") != 0) return fail("not the drop-in libusb");
    hid_device* tiller = hid_open(0x99DB, 0x0102, nullptr);
    if (!tiller) return fail("no CPT tiller through hidapi");
    unsigned char report[33] = {3};
    std::memcpy(report + 1, "r8td4qzv2m7kx1wp", 16);
    if (hid_write(tiller, report, sizeof report) != 33) return fail("switch code not written");
    hid_close(tiller);
    for (int i = 0; i < 200; ++i) {
        libusb_device_handle* h = libusb_open_device_with_vid_pid(nullptr, 0x0483, 0xDF11);
        if (h) {
            libusb_close(h);
            std::printf("the tiller switched through hidapi came back as the boot loader through libusb\n");
            libusb_exit(nullptr);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fail("no boot loader after the switch code");
}
