#include "device/device_id.h"

#include "device/device_catalogue.h"

DeviceKind deviceKindOf(uint16_t vendorId, uint16_t productId) {
    if (vendorId == tillerVendorId && productId == cptProductId) return DeviceKind::cpt;
    if (vendorId == tillerVendorId && productId == foProductId) return DeviceKind::fo;
    if (vendorId == bootLoaderVendorId && productId == bootLoaderProductId) return DeviceKind::bootLoader;
    return DeviceKind::none;
}

DeviceKind deviceKindOf(const DeviceId& device) { return deviceKindOf(device.vendorId, device.productId); }

std::string modelName(DeviceKind kind) {
    if (kind == DeviceKind::cpt) return "CPT";
    if (kind == DeviceKind::fo) return "FO";
    return "";
}

DeviceKind modelKind(std::string_view name) {
    if (name == "CPT") return DeviceKind::cpt;
    if (name == "FO") return DeviceKind::fo;
    return DeviceKind::none;
}

DeviceId tillerOfModel(DeviceKind kind) {
    if (kind == DeviceKind::cpt) return {tillerVendorId, cptProductId, "", ""};
    if (kind == DeviceKind::fo) return {tillerVendorId, foProductId, "", ""};
    return {};
}
