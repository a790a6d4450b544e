#pragma once
// Byte layout of the messages exchanged with the simulator. All words are
// little-endian; every message starts with size, version, type (or kind) and
// send id.
#include <cstdint>
#include <cstring>

constexpr uint32_t WIRE_VERSION = 5;
constexpr uint32_t HEADER_SIZE = 16;
// The header words, in both directions.
constexpr uint32_t MESSAGE_SIZE_WORD = 0;
constexpr uint32_t MESSAGE_VERSION_WORD = 4;
constexpr uint32_t MESSAGE_TYPE_WORD = 8;  // type of a sent message, kind of a received one
constexpr uint32_t MESSAGE_SEND_ID_WORD = 12;
constexpr uint32_t MIN_RECEIVED_SIZE = 12;  // smaller messages are dropped unseen

// Sent by the client.
constexpr uint32_t TYPE_OPEN = 0xF0000001u;
constexpr uint32_t TYPE_ADD_DEFINITION_FIELD = 0xF000000Cu;
constexpr uint32_t TYPE_REQUEST_OBJECT_DATA = 0xF000000Eu;

constexpr uint32_t OPEN_SIZE = 296;
constexpr uint32_t OPEN_NAME = 16;
constexpr uint32_t OPEN_TRAILER = 272;  // six words, see writeOpenTrailer()

constexpr uint32_t ADD_FIELD_SIZE = 544;
constexpr uint32_t ADD_FIELD_DEFINITION = 16;
constexpr uint32_t ADD_FIELD_VARIABLE = 20;
constexpr uint32_t ADD_FIELD_UNIT = 276;
constexpr uint32_t ADD_FIELD_DATA_TYPE = 532;
constexpr uint32_t ADD_FIELD_EPSILON = 536;
constexpr uint32_t ADD_FIELD_FIELD_ID = 540;

constexpr uint32_t REQUEST_SIZE = 48;
constexpr uint32_t REQUEST_REQUEST_ID = 16;  // then definition, object, period, flags, origin, interval, limit

constexpr uint32_t NAME_FIELD_SIZE = 256;  // names: at most 255 characters and a zero

// Received by the client.
constexpr uint32_t KIND_EXCEPTION = 1;
constexpr uint32_t KIND_OPEN_REPLY = 2;
constexpr uint32_t KIND_OBJECT_DATA = 8;
constexpr uint32_t OPEN_REPLY_SIZE = 308;
constexpr uint32_t OPEN_REPLY_HOST_ID = 300;
constexpr uint32_t EXCEPTION_CODE = 12;
constexpr uint32_t EXCEPTION_SEND_ID = 16;
constexpr uint32_t OBJECT_DATA_REQUEST_ID = 12;
constexpr uint32_t OBJECT_DATA_VALUES = 40;

constexpr uint32_t EXCEPTION_NAME_UNRECOGNIZED = 7;

inline uint32_t getU32(const void* base, uint32_t offset) {
    const auto* p = static_cast<const uint8_t*>(base) + offset;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void putU32(void* base, uint32_t offset, uint32_t value) {
    auto* p = static_cast<uint8_t*>(base) + offset;
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = uint8_t(value >> 24);
}

inline double getF64(const void* base, uint32_t offset) {
    uint64_t bits = uint64_t(getU32(base, offset)) | uint64_t(getU32(base, offset + 4)) << 32;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline void putF64(void* base, uint32_t offset, double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    putU32(base, offset, uint32_t(bits));
    putU32(base, offset + 4, uint32_t(bits >> 32));
}

inline void putF32(void* base, uint32_t offset, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    putU32(base, offset, bits);
}

inline float getF32(const void* base, uint32_t offset) {
    uint32_t bits = getU32(base, offset);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}
