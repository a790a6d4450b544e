/*
 * Builds and reads raw USB descriptor bytes. The put helpers append little-endian fields;
 * deviceDescriptor and stringDescriptor build fixed forms; finishConfig patches the header of a
 * configuration assembled by appending; parseConfig turns such bytes back into ConfigInfo;
 * hidInputDeclared scans a HID report descriptor for input items.
 */
#include "testing/usbsim/descriptors.h"

// Keeps only the low byte of the value.
void put8(std::vector<uint8_t>& out, unsigned value) { out.push_back(uint8_t(value)); }

std::vector<uint8_t> deviceDescriptor(uint16_t vendorId, uint16_t productId, uint16_t bcdDevice) {
    std::vector<uint8_t> dev;
    // bDeviceClass, subclass and protocol are 0, which in USB means the class is given per
    // interface.
    put8(dev, 18); put8(dev, 1); put16(dev, 0x0200);
    put8(dev, 0); put8(dev, 0); put8(dev, 0); put8(dev, 64);
    put16(dev, vendorId); put16(dev, productId); put16(dev, bcdDevice);
    put8(dev, 1); put8(dev, 2); put8(dev, 3); put8(dev, 1);
    return dev;
}

// Low byte first: 0x0200 is appended as 00 02.
void put16(std::vector<uint8_t>& out, unsigned value) {
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// Anything shorter than the 9-byte header is left unchanged.
void finishConfig(std::vector<uint8_t>& config) {
    if (config.size() < 9) return;
    config[2] = uint8_t(config.size());
    config[3] = uint8_t(config.size() >> 8);
    // Count distinct interface numbers among the interface descriptors.
    std::vector<bool> seen(256, false);
    unsigned count = 0;
    // Walks descriptor by descriptor using each bLength; a zero length stops the walk, which would
    // otherwise never advance.
    for (size_t at = 0; at + 1 < config.size() && config[at] != 0; at += config[at]) {
        // Alternate settings share their interface number, so interface 0 with alts 0 and 1 plus
        // interface 1 counts as 2.
        if (config[at + 1] == 4 && at + 2 < config.size() && !seen[config[at + 2]]) {
            seen[config[at + 2]] = true;
            ++count;
        }
    }
    config[4] = uint8_t(count);
}

// out is reset first and may hold partial results when false is returned. Bytes past wTotalLength
// are ignored.
bool parseConfig(const std::vector<uint8_t>& bytes, ConfigInfo& out) {
    out = ConfigInfo{};
    if (bytes.size() < 9 || bytes[0] < 9 || bytes[1] != 2) return false;
    size_t total = size_t(bytes[2]) | (size_t(bytes[3]) << 8);
    if (total > bytes.size()) return false;
    out.value = bytes[5];
    out.iConfiguration = bytes[6];
    out.attributes = bytes[7];
    out.maxPower = bytes[8];
    AltInfo* alt = nullptr;
    EndpointInfo* endpoint = nullptr;
    for (size_t at = bytes[0]; at < total;) {
        size_t length = bytes[at];
        if (length < 2 || at + length > total) return false;
        const uint8_t* d = &bytes[at];
        uint8_t type = d[1];
        // Interface descriptors are grouped by bInterfaceNumber, so a later alternate setting
        // joins the group of its interface.
        if (type == 4) {
            if (length < 9) return false;
            AltInfo info;
            info.number = d[2];
            info.alt = d[3];
            info.interfaceClass = d[5];
            info.interfaceSubClass = d[6];
            info.interfaceProtocol = d[7];
            info.iInterface = d[8];
            std::vector<AltInfo>* group = nullptr;
            for (auto& g : out.interfaces)
                if (g.front().number == info.number) group = &g;
            if (!group) group = &out.interfaces.emplace_back();
            group->push_back(info);
            alt = &group->back();
            endpoint = nullptr;
        } else if (type == 5) {
            // An endpoint before any interface descriptor makes the configuration invalid.
            if (length < 7 || !alt) return false;
            EndpointInfo info;
            info.address = d[2];
            info.attributes = d[3];
            info.maxPacket = uint16_t(d[4] | (d[5] << 8));
            info.interval = d[6];
            alt->endpoints.push_back(info);
            endpoint = &alt->endpoints.back();
        } else {
            // Other descriptors, such as class descriptors, attach to the latest endpoint, else to
            // the latest alternate setting, else to the configuration itself.
            std::vector<uint8_t>& extra = endpoint ? endpoint->extra : alt ? alt->extra : out.extra;
            extra.insert(extra.end(), d, d + length);
        }
        at += length;
    }
    return true;
}

const AltInfo* findAlt(const ConfigInfo& config, int number, int alt) {
    for (const auto& group : config.interfaces)
        for (const auto& a : group)
            if (a.number == number && a.alt == alt) return &a;
    return nullptr;
}

// Text is cut at 126 characters so bLength, 2 + 2 × 126 = 254, fits one byte. Each byte becomes
// one UTF-16 unit with a zero high byte: "AB" gives 06 03 41 00 42 00.
std::vector<uint8_t> stringDescriptor(const std::string& text) {
    std::vector<uint8_t> out;
    size_t chars = text.size() > 126 ? 126 : text.size();
    put8(out, unsigned(2 + 2 * chars));
    put8(out, 3);
    for (size_t i = 0; i < chars; ++i) put16(out, uint8_t(text[i]));
    return out;
}

// Long items (0xFE) are skipped by their data size byte. For short items the low two bits give the
// data size 0, 1, 2 or 4, and masking them off leaves the tag and type: 0x85 is a Report ID with
// one byte, 0x81 an Input with one byte.
bool hidInputDeclared(const std::vector<uint8_t>& descriptor, const std::vector<uint8_t>& report) {
    constexpr uint8_t reportIdItem = 0x84, inputItem = 0x80, longItem = 0xFE;
    bool usesIds = false;
    int currentId = 0;
    for (size_t at = 0; at < descriptor.size();) {
        uint8_t prefix = descriptor[at];
        if (prefix == longItem) {
            if (at + 1 >= descriptor.size()) break;
            at += 3 + descriptor[at + 1];
            continue;
        }
        size_t size = (prefix & 3) == 3 ? 4 : prefix & 3;
        uint8_t item = prefix & 0xFC;
        if (item == reportIdItem && size >= 1 && at + 1 < descriptor.size()) {
            usesIds = true;
            currentId = descriptor[at + 1];
        } else if (item == inputItem && !report.empty() && currentId == report[0]) {
            return true;
        }
        at += 1 + size;
    }
    return !usesIds && !report.empty();
}
