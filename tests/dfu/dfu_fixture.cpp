#include "tests/dfu/dfu_fixture.h"

#include "device/device_link.h"
#include "device/testing_reset.h"
#include "device/usb_session.h"

#include <cstdlib>
#include <sstream>

DFUConnection DfuTest::connection;
std::atomic<bool> DfuTest::stopRequest{false};

void DfuTest::SetUp() {
    useVirtualClock();
    usbsimReset();
    ASSERT_TRUE(startUsb());
    resetDeviceLinkForTests();
    stopRequest.store(false);
    connection = DFUConnection{};
    connection.stop = &stopRequest;
    ticking = true;
    ticker = std::thread([this] {
        while (ticking.load()) {
            // One millisecond at a time, each time until the sleepers it woke are
            // up, so that no wait runs longer than it asked for.
            // The tests' own waits catch a sleeper that never wakes.
            if (virtualClockSleepers() > 0) (void)runVirtualClockFor(std::chrono::milliseconds(1), std::chrono::milliseconds(1), 0);
            else std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
}

void DfuTest::TearDown() {
    closeDFUDevice(connection);
    resetDeviceLinkForTests();
    ticking = false;
    ticker.join();
    usbsimReset();
    useSteadyClock();
}

std::vector<TracedRequest> DfuTest::bootLoaderRequests() {
    std::vector<TracedRequest> requests;
    for (const std::string& line : usbsimTrace()) {
        if (line.find(" 0483:df11 ctrl ") == std::string::npos) continue;
        TracedRequest r;
        std::istringstream in(line);
        std::string slot, ids, kind, a, b, c, d, length, arrow;
        in >> r.seconds >> slot >> ids >> kind >> a >> b >> c >> d >> length >> arrow >> r.result;
        r.setup = a + " " + b + " " + c + " " + d;
        r.length = std::atoi(length.c_str() + 4);
        size_t quote = line.find('"');
        if (quote != std::string::npos) r.text = line.substr(quote + 1, line.size() - quote - 2);
        requests.push_back(r);
    }
    return requests;
}

std::vector<std::string> DfuTest::requestTexts() {
    std::vector<std::string> texts;
    for (const TracedRequest& r : bootLoaderRequests()) {
        bool failed = r.result.rfind("LIBUSB_", 0) == 0;
        std::string text = r.text.empty() ? r.setup : r.text;
        texts.push_back(failed ? text + " -> " + r.result : text);
    }
    return texts;
}

int DfuTest::plugBootLoader(UsbsimBootLoaderOptions options) {
    std::string error;
    int slot = usbsimPlugBootLoader(options, &error);
    EXPECT_GT(slot, 0) << error;
    return slot;
}

void DfuTest::openBootLoader() {
    connection.configuration = 1;
    capture([] {
        closeDFUDevice(connection);  // a handle of an earlier case
        ASSERT_TRUE(openDFUDevice(connection, {}));
        ASSERT_TRUE(getDFUDescriptor(connection));
    });
}

std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t((i * 7 + seed) ^ (i >> 8));
    return bytes;
}


Captured capture(const std::function<void()>& fn) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    Captured c;
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}
