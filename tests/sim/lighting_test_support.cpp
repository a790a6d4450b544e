#include "tests/sim/lighting_test_support.h"

#include "sim/testing_reset.h"

void LightingTest::SetUp() {
    useVirtualClock();
    usbsimReset();
    resetDeviceLinkForTests();
    resetLightingForTests();
}

void LightingTest::TearDown() {
    resetLightingForTests();
    resetDeviceLinkForTests();
    usbsimReset();
}

int plugSelectedTiller(UsbsimModel model, int backlight) {
    UsbsimTillerOptions options;
    options.model = model;
    options.backlight = uint8_t(backlight);
    options.statusHz = 0;
    int slot = usbsimPlugTiller(options);
    const DeviceEntry& entry = deviceCatalogue[model == UsbsimModel::cpt ? 0 : 1];
    connectedDevices = {entry};
    selectedDeviceIndex.store(0);
    selectedVendorId = entry.vendorId;
    selectedProductId = entry.productId;
    deviceBrightness.store(uint8_t(backlight));
    deviceConnected.store(true);
    return slot;
}

std::vector<int> sentLevels(int slot) {
    std::vector<int> levels;
    for (const std::string& text : usbsimCommandTexts(slot)) {
        if (text.rfind("SetB:", 0) == 0) levels.push_back(std::stoi(text.substr(5)));
    }
    return levels;
}

::testing::AssertionResult appearInOrder(const std::string& text, const std::vector<std::string>& pieces) {
    size_t at = 0;
    for (const std::string& piece : pieces) {
        size_t found = text.find(piece, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in this order): \"" << piece << "\"\nin:\n" << text;
        at = found + piece.size();
    }
    return ::testing::AssertionSuccess();
}
