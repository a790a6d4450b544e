#include "device/device_catalogue.h"

const std::vector<DeviceEntry> deviceCatalogue = {
    {tillerVendorId, cptProductId, "VOKA Steering Tiller CPT", "", ""},
    {tillerVendorId, foProductId, "VOKA Steering Tiller FO", "", ""},
    {bootLoaderVendorId, bootLoaderProductId, "Updating Firmware", "", ""},
};
