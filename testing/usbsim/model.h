#pragma once
// What a device model sees of the host: setup packets of class requests with
// their data stage, and reports on its endpoints. Nothing here knows which
// host API sent them.
#include <cstdint>
#include <vector>

struct SetupPacket {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
};

struct ControlReply {
    bool stall = false;
    std::vector<uint8_t> data;  // the IN data stage; ignored for OUT requests
};
